// The error settings over a mounted file system: written through the
// diagnostic file-system commands, kept over a restart of the front end,
// and what a missing or damaged item leaves of the action and the cookie.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "appsfw_image.h"
#include "efs.h"
#include "err_action.h"
#include "fs_diag_test_env.h"
#include "fs_lib.h"
#include "scm.h"
#include "secure_peer_env.h"
#include "test_fs.h"

namespace {

using namespace fdt;

constexpr char kActionItem[] = "/nv/item_files/dnt/err/err_fatal_action";

// A boot with the secure world the cookie lives in, reached as the image
// reaches it.
void boot(const std::function<void()> &body) {
  secure_peer::state_dir dir;
  secure_peer::use();
  err_fatal_hooks_set(&err_fatal_image_hooks);
  run(body);
  secure_peer::none();
}

// The start-up's order: the boot's cookie, then err_init's action.
void start_up() {
  dloadwritemagic();
  err_action_init();
}

TEST(ErrNvFs, AnActionWrittenOverDiagnosticsHoldsAfterARestart) {
  struct row {
    char value;
    uint8_t action;
    uint32_t cookie;
  };
  const row rows[] = {
      {'1', ERR_ACTION_DLOAD, ERR_DLOAD_COOKIE_DLOAD},
      {'0', ERR_ACTION_REBOOT, ERR_DLOAD_COOKIE_NORMAL},
      {'2', ERR_ACTION_KEEP, ERR_DLOAD_COOKIE_DLOAD},
      {'7', ERR_ACTION_REBOOT, ERR_DLOAD_COOKIE_DLOAD},  // not an action: nothing stored, no cookie write
  };
  for (const row &r : rows) {
    boot([&] {
      start_up();  // the first boot writes the defaults and the list files
      EXPECT_EQ(file_text(kActionItem), "0");
      EXPECT_EQ(file_text("/nv/item_files/conf/dnt_err0.conf"), kActionItem);
      EXPECT_EQ(file_text("/nv/item_files/conf/dnt_err2.conf"), "/nv/item_files/dnt/err/err_hw_reset_detect_enable");
      bytes put = ask(sub(26, cat({le32(1), le32(0), bytes{(uint8_t)r.value}, cstr(kActionItem)})));
      ASSERT_EQ(u32_at(put, 4), 0u) << r.value;

      tfs::reboot();
      start_up();
      EXPECT_EQ(err_action_get(), r.action) << r.value;
      EXPECT_EQ(tz_dload_cookie_read(), r.cookie) << r.value;
      EXPECT_EQ(file_text(kActionItem), std::string(1, r.value));  // a stored setting is not reset to its default
    });
  }
}

TEST(ErrNvFs, AMissingOrDamagedItemTakesTheDefaultOrCountsAsUnread) {
  struct row {
    const char *what;
    void (*damage)();
    uint8_t action;
    uint32_t cookie;
    const char *after;
  };
  const row rows[] = {
      // Missing, and of the wrong size: the default "0" is written and read.
      {"missing", [] {}, ERR_ACTION_REBOOT, ERR_DLOAD_COOKIE_NORMAL, "0"},
      {"two bytes", [] { ASSERT_EQ(make_file(kActionItem, "11"), 0); }, ERR_ACTION_REBOOT, ERR_DLOAD_COOKIE_NORMAL,
       "0"},
      {"empty", [] { ASSERT_EQ(make_file(kActionItem, ""), 0); }, ERR_ACTION_REBOOT, ERR_DLOAD_COOKIE_NORMAL, "0"},
      // Unreadable and not replaceable: the byte 0, an action of 208 that is
      // not stored, and the boot's 0x10 stays.
      {"directory", [] { ASSERT_EQ(efs_mkdir(kActionItem, 0755), 0); }, ERR_ACTION_REBOOT, ERR_DLOAD_COOKIE_DLOAD,
       nullptr},
  };
  for (const row &r : rows) {
    boot([&] {
      ASSERT_EQ(efs_auto_mkdir(kActionItem), 0);
      r.damage();
      err_action_set(ERR_ACTION_DLOAD);  // what a previous start left
      start_up();
      EXPECT_EQ(err_action_get(), r.action) << r.what;
      EXPECT_EQ(tz_dload_cookie_read(), r.cookie) << r.what;
      if (r.after) {
        EXPECT_EQ(file_text(kActionItem), r.after) << r.what;
      } else {
        efs_stat_type st{};
        EXPECT_EQ(efs_stat(kActionItem, &st), 0);
        EXPECT_EQ(st.st_mode & EFS_S_IFMT, EFS_S_IFDIR) << r.what;
      }
    });
  }
}

TEST(ErrNvFs, AnExistingListFileIsLeftAsItIs) {
  boot([] {
    ASSERT_EQ(efs_auto_mkdir("/nv/item_files/conf/dnt_err1.conf"), 0);
    ASSERT_EQ(make_file("/nv/item_files/conf/dnt_err1.conf", "something else"), 0);
    start_up();
    EXPECT_EQ(file_text("/nv/item_files/conf/dnt_err1.conf"), "something else");
    EXPECT_EQ(file_text("/nv/item_files/conf/dnt_err0.conf"), kActionItem);
    EXPECT_EQ(file_text("/nv/item_files/dnt/err/err_fatal_mproc_timeout_value"), "0");
    // The group is registered: a read with the wrong size is refused, the
    // right one reads the stored byte.
    uint8_t byte = 0;
    EXPECT_EQ(nv_group_read(&nv_group_err, 1, 2, &byte), NV_GROUP_READ_BAD);
    EXPECT_EQ(nv_group_read(&nv_group_err, 1, 1, &byte), NV_GROUP_READ_OK);
    EXPECT_EQ(byte, '0');
  });
}

}  // namespace
