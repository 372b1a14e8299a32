// The PMIC's NPA resources against the board's RPM and PMIC models: a mode
// on a client resource becomes the regulators' key-value requests, which
// the RPM applies to the LDOs; the class aggregation over clients.
#include <gtest/gtest.h>
#include <string.h>

#include "board_pmic.h"
#include "board_rpm.h"
#include "npa.h"
#include "npa_resource.h"
#include "pm.h"
#include "rpm_test_env.h"

namespace {

// Packs up to four characters into a word, the first in the lowest byte, and stops at the
// terminator: "uv" is 0x75, 0x76 and gives 0x7675, with the upper bytes left zero.
constexpr uint32_t key(const char *s) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && s[i]; i++) v |= (uint32_t)(uint8_t)s[i] << (8 * i);
  return v;
}
const uint32_t kLdoa = key("ldoa");

uint32_t rpm(uint32_t id, const char *k, uint32_t set = 0) { return board_rpm_value32(set, kLdoa, id, key(k), 0xDEAD); }

// Builds the PMIC state afresh before the body and clears it again after. An ASSERT that fails
// inside the body returns from the body only, so the closing reset still runs; if the availability
// check fails, the body is not run at all.
void with_pmic_npa(const std::function<void()> &body) {
  rpm_test::run([&] {
    pm_reset_state();
    pm_init();
    rpm_test::settle();
    ASSERT_EQ(npa_query_resource_available("/pmic/client/usb_hs1"), NPA_QUERY_SUCCESS);
    body();
    pm_reset_state();
  });
}

TEST(PmicNpa, UsbModeOneSendsTheLdoVoltagesAndTheModelsLdoTakesThem) {
  with_pmic_npa([] {
    npa_client_handle c = npa_create_sync_client("/pmic/client/usb_hs1", "usb", NPA_CLIENT_REQUIRED, 0, nullptr);
    ASSERT_NE(c, nullptr);
    npa_issue_request(c, 1);
    rpm_test::settle();
    EXPECT_EQ(rpm(2, "swen"), 1u);
    EXPECT_EQ(rpm(2, "lsmd"), 1u);
    EXPECT_EQ(rpm(2, "uv"), 1200000u);
    EXPECT_EQ(rpm(5, "uv"), 1800000u);
    board_pmic_regulator_state ldo2{};
    // Looks past the RPM's stored request to the regulator model itself, so a request that the RPM
    // kept but never applied fails here.
    ASSERT_EQ(board_pmic_regulator(1, 2, &ldo2), 0);
    EXPECT_TRUE(ldo2.enabled);
    EXPECT_EQ(ldo2.uv, 1200000u) << "the LDO shows 1.2 V";
    npa_issue_request(c, 7);
    rpm_test::settle();
    EXPECT_EQ(rpm(2, "lsmd"), 0u) << "capped at mode 2: on, not in low-power mode";
    EXPECT_EQ(rpm(2, "swen"), 1u);
    npa_issue_request(c, 0);
    rpm_test::settle();
    EXPECT_EQ(rpm(2, "swen"), 0u);
    npa_destroy_client(c);
  });
}

TEST(PmicNpa, TwoClientsOfAnLdoAggregateByItsRules) {
  with_pmic_npa([] {
    npa_client_handle a = npa_create_sync_client("/pmic/device/ldo/A/ldo5/vec", "a", NPA_CLIENT_VECTOR, 0, nullptr);
    npa_client_handle b = npa_create_sync_client("/pmic/device/ldo/A/ldo5/vec", "b", NPA_CLIENT_VECTOR, 0, nullptr);
    npa_client_handle s =
        npa_create_sync_client("/pmic/device/ldo/A/ldo5/vec", "s", NPA_CLIENT_SUPPRESSIBLE_VECTOR, 0, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(s, nullptr);
    // Builds the request as 12 triples of key, length 4 and value. Triple i has its value at 3 * i
    // + 2, so "swen" is at 2, "uv" (i = 4) at 14 and "ma" (i = 5) at 17; the other values stay 0.
    auto vec = [](uint32_t uv, uint32_t ma, uint32_t swen) {
      std::vector<npa_resource_state> v(36, 0);
      const char *keys[] = {"swen", "lsmd", "pcen", "pcmd", "uv", "ma", "hr", "bypa", "corn", "vfc", "vlvl", "vfl"};
      for (int i = 0; i < 12; i++) v[3 * i] = key(keys[i]), v[3 * i + 1] = 4;
      v[2] = swen, v[14] = uv, v[17] = ma;
      return v;
    };
    auto va = vec(1200000, 10, 1), vb = vec(1800000, 20, 1), vs = vec(2000000, 5, 1);
    npa_issue_vector_request(a, 36, va.data());
    npa_issue_vector_request(b, 36, vb.data());
    rpm_test::settle();
    // The voltage is the larger of the two votes, the current their sum: 10 + 20 = 30.
    EXPECT_EQ(rpm(5, "uv"), 1800000u);
    EXPECT_EQ(rpm(5, "ma"), 30u);
    npa_issue_vector_request(s, 36, vs.data());
    rpm_test::settle();
    EXPECT_EQ(rpm(5, "uv"), 2000000u) << "the active set takes the suppressible vote";
    // Reads the resource's own required vector, where index 14 is again the "uv" value.
    npa_resource *r = npa_find_resource("/pmic/device/ldo/A/ldo5/vec");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->required_state_vector[14], 1800000u) << "the required set does not";
    npa_destroy_client(s);
    npa_destroy_client(b);
    npa_destroy_client(a);
  });
}

}  // namespace
