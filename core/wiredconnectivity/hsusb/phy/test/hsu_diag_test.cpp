// The USB health commands through the diagnostic task, as the host tool
// sends them: each answers with the subsystem header and status 0 (an
// unknown action too), the counters' report is 28 bytes.
#include <gtest/gtest.h>
#include <string.h>

#include "diag_test_env.h"
#include "hsu_phy_init.h"

namespace {

dgt::bytes cmd(uint16_t code, std::initializer_list<uint8_t> tail = {}) {
  dgt::bytes b = {75, 75, (uint8_t)code, (uint8_t)(code >> 8)};
  b.insert(b.end(), tail);
  return b;
}

TEST(HsuDiag, HealthCommandsAnswerThroughTheDiagnosticTask) {
  dgt::isolated([] {
    hsu_diag_reset();
    hsu_diag_register();
    struct row { uint16_t code; std::initializer_list<uint8_t> tail; size_t size; };
    const row rows[] = {{2260, {}, 5}, {2261, {7}, 5}, {2261, {2}, 5}, {2261, {0}, 5},
                        {2258, {1, 0, 0, 0}, 5}, {2258, {1, 0, 0, 0}, 5}, {2262, {}, 28}};
    for (const row &r : rows) {
      dgt::send(cmd(r.code, r.tail));
      const dgt::bytes rsp = dgt::wait_prefix(cmd(r.code));
      ASSERT_EQ(rsp.size(), r.size) << r.code;
      if (r.size == 5) {
        EXPECT_EQ(rsp[4], 0) << r.code;
      }
    }
  });
}

}  // namespace
