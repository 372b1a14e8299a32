// The version query as an application makes it: index 2 is 1.3.0, and the
// other ids, an index past the table and a record outside the caller's
// memory answer -1 with nothing written.
#include <gtest/gtest.h>
#include <string.h>

#include "kernel_fixture.h"
#include "zubo_registry.h"
#include "zubo_test_app.h"
#include "zubo_version.h"

namespace {

struct app_memory {
  zubo_request_args args;
  zubo_version_record record;
};

TEST(ZuboVersion, IndexTwoIsOneThreeZeroAndBadQueriesWriteNothing) {
  kt::run([] {
    zubo_registry_init();
    register_zubo_version_handler_txm();
    static app_memory mem;
    zbt::data_module app(&mem, sizeof mem);
    const uint32_t out = zbt::addr(&mem.record);
    EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_VERSION_ID_BASE, 0x102, out, {}), 0) << "the index's low byte";
    EXPECT_EQ(mem.record.major, 1);
    EXPECT_EQ(mem.record.minor, 3);
    EXPECT_EQ(mem.record.patch, 0);
    EXPECT_STREQ(mem.record.text, "1.3.0");
    EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_VERSION_ID_BASE, 0, out, {}), 0);
    EXPECT_STREQ(mem.record.text, "1.5.0");
    memset(&mem.record, 0x5A, sizeof mem.record);
    zubo_version_record firmware{};
    struct {
      uint32_t id, index, out;
    } bad[] = {{ZUBO_VERSION_ID_BASE + 1, 2, out},
               {ZUBO_VERSION_ID_BASE, 5, out},
               {ZUBO_VERSION_ID_BASE, 2, 0},
               {ZUBO_VERSION_ID_BASE, 2, zbt::addr(&firmware)},
               {ZUBO_VERSION_ID_BASE, 2, zbt::addr(&mem) + sizeof mem - 4}};
    for (const auto &b : bad)
      EXPECT_EQ(zbt::call(&app, &mem.args, b.id, b.index, b.out, {}), -1) << std::hex << b.id << " " << b.index;
    EXPECT_EQ(mem.record.major, 0x5A5A);
    EXPECT_EQ(firmware.major, 0);
  });
}

}  // namespace
