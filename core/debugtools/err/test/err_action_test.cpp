// The error action, the item groups without a root file system, and
// the error log's rows.
#include "err_action.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "appsfw_image.h"
#include "kernel_fixture.h"
#include "scm.h"
#include "secure_peer_env.h"

namespace {

// The secure world and the item group, reached as the image reaches them.
struct image_hooks {
  image_hooks() { err_fatal_hooks_set(&err_fatal_image_hooks); }
  ~image_hooks() { err_fatal_hooks_set(nullptr); }
};

// The cookie is the secure world's register: every write goes there.
TEST(ErrAction, ActionsBelowThreeAreStoredAndTheCookieFollowsThem) {
  image_hooks hooks;
  secure_peer::state_dir dir;
  secure_peer::use();
  kt::run([] {
    ASSERT_EQ(tz_dload_cookie_write_nolock(0x10), 0);
    err_action_set(ERR_ACTION_KEEP);
    EXPECT_EQ(err_action_get(), ERR_ACTION_KEEP);
    err_action_apply_nolock();
    EXPECT_EQ(tz_dload_cookie_read(), 0x10u);  // 2 leaves the cookie alone
    err_action_set(7);
    EXPECT_EQ(err_action_get(), ERR_ACTION_KEEP);  // not stored
    err_action_set(ERR_ACTION_REBOOT);
    err_action_apply_nolock();
    EXPECT_EQ(tz_dload_cookie_read(), ERR_DLOAD_COOKIE_NORMAL);
    err_action_set(ERR_ACTION_DLOAD);
    err_action_apply_nolock();
    EXPECT_EQ(tz_dload_cookie_read(), ERR_DLOAD_COOKIE_DLOAD);
  });
  secure_peer::none();
}

// Without a root file system no item file can be read or written: the
// registration fails, the action item reads as the byte 0 and the boot's
// 0x10 stays in the cookie.
TEST(ErrAction, WithoutItemFilesTheActionIsZeroAndTheBootCookieStays) {
  image_hooks hooks;
  secure_peer::state_dir dir;
  secure_peer::use();
  kt::run([] {
    err_action_set(ERR_ACTION_DLOAD);
    dloadwritemagic();
    err_action_init();
    EXPECT_EQ(err_action_get(), ERR_ACTION_REBOOT);
    EXPECT_EQ(tz_dload_cookie_read(), ERR_DLOAD_COOKIE_DLOAD);
    uint8_t byte = 0xEE;
    EXPECT_EQ(err_nv_read(0, 1, &byte), 1u);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(err_nv_read(1, 1, &byte), 0u);
    EXPECT_EQ(nv_group_read(&nv_group_err, 0, 1, &byte), NV_GROUP_READ_BAD);
    static const nv_item_entry items[] = {{"x", 1, 0}};
    EXPECT_EQ(nv_group_register(&nv_group_err, 1, 0, 0, items, "err"), 0u);  // slot 1 refused
    EXPECT_EQ(nv_group_register(&nv_group_err, 0, 0, 0, items, "err"), 0u);  // no list file written
  });
  secure_peer::none();
}

std::string name_of(const err_log_row &r) { return std::string(r.name, strnlen(r.name, 8)); }

TEST(ErrLog, RowsCountRecurringPairsAndAFullLogCountsFailures) {
  kt::run([] {
    err_log = err_log_type{1, 0, 0, 0, {}};
    EXPECT_EQ(err_log_put(1, "a.c"), 0u);  // before init
    err_log_init();
    EXPECT_EQ(err_log_put(120, "/core/a/b/sio_mdd.c"), 1u);
    EXPECT_EQ(err_log_put(120, "\\core\\x\\sio_mdd.cpp"), 1u);
    EXPECT_EQ(err_log.rows[0].count, 2);
    EXPECT_EQ(name_of(err_log.rows[0]), "sio_mdd");
    EXPECT_EQ(err_log.rows[0].name[7], 0);
    EXPECT_EQ(err_log.rows[0].line, 120);
    // An eight-letter name fills the field without a terminator.
    err_log_put(5, "longname_x.c");
    EXPECT_EQ(std::string(err_log.rows[1].name, 8), "longname");
    for (uint16_t line = 200; line < 218; line++) err_log_put(line, "f.c");
    EXPECT_EQ(err_log.stored, 20u);
    EXPECT_EQ(err_log_put(999, "f.c"), 0u);  // the 21st pair
    EXPECT_EQ(err_log.failures, 1u);
    EXPECT_EQ(err_log_put(120, "sio_mdd.c"), 1u);  // existing rows keep counting
    EXPECT_EQ(err_log.rows[0].count, 3);
    err_log_disable();
    err_log_put(120, "sio_mdd.c");
    EXPECT_EQ(err_log.rows[0].count, 3);
    err_log_enable();
  });
}

TEST(ErrLog, TwoThreadsCountOneRowAndTheCountSaturates) {
  kt::run([] {
    err_log = err_log_type{1, 0, 0, 0, {}};
    err_log_init();
    kt::thread a, b;
    auto put = [] {
      for (int i = 0; i < 150; i++) {
        err_log_put(7, "both.c");
        if (i % 3 == 0) kt::preemption_point();
      }
    };
    a.create("a", 16, put, 16, TX_AUTO_START, 1);
    b.create("b", 16, put, 16, TX_AUTO_START, 1);
    tx_thread_sleep(1000);
    EXPECT_EQ(err_log.rows[0].count, 255);
    EXPECT_EQ(err_log.rows[1].count, 0);
    EXPECT_EQ(err_log.failures, 300u - 255u);
    EXPECT_EQ(err_log_put(7, "both.c"), 0u);
  });
}

}  // namespace
