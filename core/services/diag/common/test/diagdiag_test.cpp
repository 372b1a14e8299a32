// The common diagnostic commands and the F3 trace ring's command, answered
// through the dispatcher as a host tool sees them.
#include "diagdiag.h"

#include <gtest/gtest.h>

#include <cstring>

#include "diag_test_env.h"
#include "f3_trace.h"

namespace {

using dgt::bytes;

TEST(DiagDiag, VersionAnswersWith55BytesOfTheBuildsIdentification) {
  dgt::isolated([] {
    dgt::send({0});
    bytes r = dgt::wait_prefix({0});
    ASSERT_EQ(r.size(), 55u);
    EXPECT_EQ(std::string(r.begin() + 1, r.begin() + 12), std::string(__DATE__));
    EXPECT_EQ(r[14], ':');  // "hh:mm:ss"
    EXPECT_EQ(r[17], ':');
    EXPECT_EQ(std::string(r.begin() + 20, r.begin() + 31), std::string(__DATE__));
    EXPECT_EQ(r[47], 0);
    EXPECT_EQ(r[48], 0);
    EXPECT_EQ(r[49], 0xFF);
    EXPECT_EQ(r[50] | r[51] | r[52], 0);
  });
}

TEST(DiagDiag, SubsystemCommandsAnswerTheirSizesAndLengthsAreChecked) {
  dgt::isolated([] {
    // 18/85: the largest response.
    dgt::send({75, 18, 85, 0});
    bytes r = dgt::wait_prefix({75, 18, 85, 0});
    ASSERT_EQ(r.size(), 8u);
    uint32_t v;
    memcpy(&v, &r[4], 4);
    EXPECT_EQ(v, 16384u);
    // 18/40: the request's bytes behind a time stamp, then a 0.
    dgt::send({75, 18, 40, 0, 0xAB, 0xCD});
    r = dgt::wait_prefix({75, 18, 40, 0});
    ASSERT_EQ(r.size(), 6u + 9u);
    EXPECT_EQ(r[12], 0xAB);
    EXPECT_EQ(r[13], 0xCD);
    EXPECT_EQ(r[14], 0);
    // 50/6 takes exactly 4 bytes.
    dgt::send({75, 50, 6, 0, 1});
    r = dgt::wait_prefix({21});
    EXPECT_EQ(r, (bytes{21, 75, 50, 6, 0, 1}));
    dgt::send({75, 50, 3, 0});
    r = dgt::wait_prefix({75, 50, 3, 0});
    EXPECT_EQ(r, (bytes{75, 50, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  });
}

bytes trace_cmd(uint32_t sub, uint32_t control, uint32_t detail, size_t length = 16) {
  bytes r = {75, 18, 0x0E, 0x02};
  for (uint32_t w : {sub, control, detail})
    for (int i = 0; i < 4; i++) r.push_back((uint8_t)(w >> (8 * i)));
  r.resize(length);
  return r;
}

TEST(DiagDiag, TheTraceRingCommandSetsTheConfigurationAndRefusesBadRequests) {
  dgt::isolated([] {
    diag_f3_trace();
    dgt::send(trace_cmd(0, 0x09, 0x13));
    EXPECT_EQ(dgt::wait_prefix({75, 18, 0x0E, 0x02}), (bytes{75, 18, 0x0E, 0x02, 0, 0, 0, 0}));
    EXPECT_EQ(f3_trace_ctl.control, 0x09);
    EXPECT_EQ(f3_trace_ctl.detail, 0x13);
    EXPECT_EQ(f3_trace_ctl.level_filter, 0x2u);
    EXPECT_EQ(f3_trace_ctl.config_source, F3_TRACE_SOURCE_DIAG);
    // Too short for a sub-command, a sub-command other than 0, too short
    // for the values: none of them changes the configuration.
    dgt::send(trace_cmd(0, 1, 0xFF, 7));
    EXPECT_EQ(dgt::wait_prefix({21})[0], 21);
    dgt::send(trace_cmd(1, 1, 0xFF));
    EXPECT_EQ(dgt::wait_prefix({20})[0], 20);
    dgt::send(trace_cmd(0, 1, 0xFF, 12));
    EXPECT_EQ(dgt::wait_prefix({20})[0], 20);
    EXPECT_EQ(f3_trace_ctl.control, 0x09);
  });
}

}  // namespace
