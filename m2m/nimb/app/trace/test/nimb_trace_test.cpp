// Family 22: classes enabled and disabled by the application, its print
// prefixed with its context, a line only for an enabled class, an output
// that cannot open taking no user, and a missing response answered 5.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include "nimb_os_env.h"
#include "nimb_rm.h"
#include "nimb_trace.h"

namespace {

TEST(NimbTrace, ClassesGateTheApplicationsLinesWhichCarryItsContext) {
  nimbt::boot([] {
    nimb_trace_reset_state();
    nimb_rm_context ctx{};
    uint32_t answer = 0;
    auto call = [&](uint16_t sub, nimb_trace_req q) {
      q.size = sizeof q;
      nimb_rm_word_resp resp{sizeof resp, 0, 0xEEEEEEEEu};
      answer = nimb_trace_dispatcher_req_priv(sub, &q, &resp, &ctx);
      return resp.result;
    };
    nimb_trace_req none{};
    EXPECT_EQ(nimb_trace_dispatcher_req_priv(0, &none, nullptr, &ctx), 5u);
    EXPECT_EQ(call(2, nimb_trace_req{0, 0, 3, 0, 0, 0, 0, 0, 0}), 1u);
    EXPECT_EQ(nimb_trace_class_enabled(3), 1u);
    EXPECT_EQ(nimb_trace_class_enabled(4), 0u);
    EXPECT_EQ(call(2, nimb_trace_req{0, 0, NIMB_TRACE_CLASSES, 0, 0, 0, 0, 0, 0}), 0u);
    char text[] = "_____________hello";
    static char file[] = "app.c";
    nimb_trace_req print{0, 0, 3, 2, 0, 0, reinterpret_cast<uint32_t>(file), 42, reinterpret_cast<uint32_t>(text)};
    EXPECT_EQ(call(4, print), 1u);
    char prefix[16];
    snprintf(prefix, sizeof prefix, "QV[%08X]:", static_cast<unsigned>(reinterpret_cast<uintptr_t>(&ctx)));
    EXPECT_EQ(std::string(text), std::string(prefix) + "hello");
    EXPECT_EQ(call(3, nimb_trace_req{0, 0, 3, 0, 0, 0, 0, 0, 0}), 1u);
    EXPECT_EQ(call(4, print), 0u) << "class 3 is disabled";
    EXPECT_EQ(call(0, none), 1u);
    EXPECT_EQ(nimb_trace_class_enabled(NIMB_TRACE_CLASSES - 1), 1u);
    EXPECT_EQ(call(4, print), 1u);
    print.output = 4;
    EXPECT_EQ(call(4, print), 0u) << "no output 4";
    print.output = NIMB_TRACE_OUTPUT_USB1;
    EXPECT_EQ(call(4, print), 0u) << "the output is not taken";
    char short_text[] = "QV[1234]";
    print.text = reinterpret_cast<uint32_t>(short_text);
    call(4, print);
    EXPECT_EQ(answer, NIMB_REQIND_ERROR_INVALID_PARAMETER) << "no room for the prefix";
    EXPECT_STREQ(short_text, "QV[1234]");
    // No USB device opens before the USB device stack: the output takes no
    // user, and a release finds none.
    EXPECT_EQ(call(0, nimb_trace_req{0, 0, 0, NIMB_TRACE_OUTPUT_USB1, 0, 0, 0, 0, 0}), 0u);
    EXPECT_EQ(call(1, nimb_trace_req{0, 0, 0, NIMB_TRACE_OUTPUT_USB1, 0, 0, 0, 0, 0}), 0u);
    EXPECT_EQ(call(5, none), 0xEEEEEEEEu);
    EXPECT_EQ(answer, NIMB_REQIND_ERROR_SUBFAMILY);
    nimb_trace_reset_state();
  });
}

}  // namespace
