// The AT forwarding kernel calls' checks of what an application hands in,
// made before anything is queued: texts must lie whole in the calling
// module's memory, and a name is answered, used for URCs and deregistered
// only by the application that registered it.
#include <gtest/gtest.h>
#include <string.h>

#include "atfwd.h"
#include "atfwd_kcall.h"
#include "kernel_fixture.h"
#include "zubo_atfwd.h"
#include "zubo_test_app.h"

namespace {

TEST(AtfwdKcall, TextsOutsideTheCallerAndNamesOfOthersAreRefused) {
  kt::run([] {
    atfwd_kcall_reset();
    alignas(8) static char mem[256];
    zbt::data_module app(mem, sizeof mem);
    static char firmware_names[] = "+HXFWD";
    char *names = mem, *text = mem + 32;
    strcpy(names, "+HXFWD");
    strcpy(text, "answer");
    // The last bytes of the module with no NUL among them: the text would
    // run on into memory that is not the module's.
    char *tail = mem + sizeof mem - 4;
    memcpy(tail, "+ABC", 4);
    struct row {
      uint32_t id, a1, a2, w0;
      int32_t want;
    };
    const row rows[] = {
        {ZUBO_ATFWD_REGISTER, zbt::addr(firmware_names), 0x1000, 0, ZUBO_ATFWD_ERR_ADDRESS},
        {ZUBO_ATFWD_REGISTER, zbt::addr(tail), 0x1000, 0, ZUBO_ATFWD_ERR_ADDRESS},
        {ZUBO_ATFWD_REGISTER, zbt::addr(names), 0, 0, -2},
        {ZUBO_ATFWD_DEREGISTER, zbt::addr(firmware_names), 0, 0, ZUBO_ATFWD_ERR_ADDRESS},
        {ZUBO_ATFWD_DEREGISTER, zbt::addr(names), 0, 0, ZUBO_ATFWD_ERR_NOT_OWNER},
        {ZUBO_ATFWD_SEND_RESPONSE, zbt::addr(names), zbt::addr(tail), 1, ZUBO_ATFWD_ERR_ADDRESS},
        {ZUBO_ATFWD_SEND_RESPONSE, zbt::addr(names), zbt::addr(firmware_names), 1, ZUBO_ATFWD_ERR_ADDRESS},
        {ZUBO_ATFWD_SEND_RESPONSE, zbt::addr(names), zbt::addr(text), 1, ZUBO_ATFWD_ERR_NOT_OWNER},
        {ZUBO_ATFWD_SEND_URC, zbt::addr(names), zbt::addr(text), 0, ZUBO_ATFWD_ERR_NOT_OWNER},
        {ZUBO_ATFWD_SEND_URC, zbt::addr(names), 0, 0, ZUBO_ATFWD_ERR_NOT_OWNER},
        {ZUBO_ATFWD_ID_BASE + 4, zbt::addr(names), 0, 0, -1},
    };
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << std::hex << r.id << " " << r.a1 << " " << r.a2);
      zbt::enter(&app);
      const int32_t got = zubo_atfwd_dispatch(r.id, r.a1, r.a2, r.w0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
      zbt::leave();
      EXPECT_EQ(got, r.want);
    }
  });
}

}  // namespace
