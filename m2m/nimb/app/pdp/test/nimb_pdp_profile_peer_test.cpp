// The modem's packet-data profiles through the PDP and non-IP APIs against
// the modem peer's wireless data service: reads, writes, creation, the cid
// lookups, the attach APN, an activation's profile write and a non-IP call
// brought up from its profile.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>

#include "call_path_env.h"
#include "ds_log_lines.h"
#include "nimb_nipd.h"
#include "nimb_os.h"
#include "nimb_pdp.h"

namespace {

using cpe::ask;
using cpe::eventually;
using cpe::run_on_thread;

std::atomic<int> g_pdp_ups, g_nipd_ups;

std::string apn_of(uint8_t cid, uint16_t length = 64) {
  char apn[160] = "unchanged";
  int32_t r = -9;
  run_on_thread([&] { r = nimb_pdp_APN_get(nullptr, cid, apn, length); });
  return std::to_string(r) + ":" + apn;
}

TEST(NimbPdpProfilePeer, ProfilesAreReadWrittenCreatedAndFoundAndANonIpCallComesUpFromOne) {
  alignas(8) static uint8_t pool[NIMB_OS_MEM_POOL_SIZE];
  ds_log_lines::clear();
  g_pdp_ups = 0;
  g_nipd_ups = 0;
  const std::string scenario =
      "wds.apns internet iot\n"
      "wds.profiles 1,internet,0 2,iot,4 3,,0\n"
      "wds.attach_apn attach.example\n";
  cpe::with_call_path({"hx300-nimb-profile-", scenario, ds_log_lines::tap, 0x3000}, [] {
    ASSERT_EQ(nimb_os_mem_pool_init(pool, sizeof pool), 0u);
    EXPECT_EQ(apn_of(1), "1:internet");
    EXPECT_EQ(apn_of(2), "1:iot");
    EXPECT_EQ(apn_of(1, 8), "0:unchanged") << "an APN of exactly the length does not fit";
    EXPECT_EQ(apn_of(9), "1:") << "a cid past the list reads as no APN";

    int32_t r = -9;
    uint8_t value = 0;
    run_on_thread([&] { r = nimb_pdp_type_get(nullptr, 2, &value); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(value, 4) << "profile 2 is non-IP";
    run_on_thread([&] { r = nimb_pdp_APN_set(nullptr, 3, "other"); });
    EXPECT_EQ(r, 1);
    run_on_thread([&] { r = nimb_pdp_authtype_set(nullptr, 3, 2); });
    EXPECT_EQ(r, 1);
    run_on_thread([&] { r = nimb_pdp_authtype_get(nullptr, 3, &value); });
    EXPECT_EQ(value, 2);
    EXPECT_EQ(ask("netsvc wds profile 3"), "OK other 0 3 0 - 2 0");
    EXPECT_EQ(ask("netsvc wds profile 1"), "OK internet 0 1 0 - 0 0") << "a write names its own profile";
    run_on_thread([&] { r = nimb_pdp_type_set(nullptr, 3, 1); });
    EXPECT_EQ(r, -1) << "type 1 is refused before any request";

    // A new profile for cid 7 is found by its PDP context number.
    uint8_t profile = 0;
    run_on_thread([&] { r = nimb_pdp_createProfile(nullptr, 7, &profile); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(profile, 4);
    run_on_thread([&] { r = nimb_pdp_cid2Profile(nullptr, 7, &profile); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(profile, 4);
    profile = 9;
    run_on_thread([&] { r = nimb_pdp_cid2Profile(nullptr, 15, &profile); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(profile, 0);

    char attach[32] = {};
    run_on_thread([&] { r = nimb_pdp_get_attach_APN(nullptr, attach, sizeof attach); });
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(attach, "attach.example");
    run_on_thread([&] { r = nimb_pdp_get_attach_APN(nullptr, attach, 14); });
    EXPECT_EQ(r, 0) << "the text does not fit";

    // An activation writes its APN, user name and password to the cid's
    // profile and the call takes the APN the list then names.
    nimb_pdp_handle h = nullptr;
    ASSERT_EQ(nimb_pdp_init(&h, [](nimb_pdp_handle, uint32_t e, uint8_t, void *) {
      if (e == NIMB_PDP_UP) g_pdp_ups++;
    }, nullptr), 1);
    run_on_thread([&] { r = nimb_pdp_activate(h, 3, "internet", "user", "secret", NIMB_PDP_IPV4); });
    ASSERT_EQ(r, 1);
    ASSERT_TRUE(eventually([] { return g_pdp_ups.load() == 1; })) << ask("netsvc");
    EXPECT_EQ(ask("netsvc wds profile 3"), "OK internet 0 3 0 user 2 1");
    for (const std::string &line : ds_log_lines::lines())
      EXPECT_EQ(line.find("secret"), std::string::npos) << "no log line holds the password: " << line;
    run_on_thread([&] { nimb_pdp_deactivate(h, 3); });

    // Profile 2 is non-IP: its call comes up and takes data; profile 1 is not.
    nimb_nipd_handle n = nullptr;
    ASSERT_EQ(nimb_nipd_init(&n, [](nimb_nipd_handle, uint32_t e, const void *, uint32_t, uint8_t, void *) {
      if (e == NIMB_NIPD_EVENT_UP) g_nipd_ups++;
    }, nullptr), 1);
    run_on_thread([&] { r = nimb_nipd_activate(n, 1, nullptr, nullptr, 0); });
    EXPECT_EQ(r, 0) << "profile 1 is IPv4";
    run_on_thread([&] { r = nimb_nipd_activate(n, 2, nullptr, nullptr, 0); });
    ASSERT_EQ(r, 1);
    ASSERT_TRUE(eventually([] { return g_nipd_ups.load() == 1; })) << ask("netsvc");
    const char data[] = "hello non-ip";
    run_on_thread([&] { r = nimb_nipd_send(n, 2, data, sizeof data - 1); });
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(eventually([] { return ask("netsvc nipd ul").rfind("OK 1 hello non-ip", 0) == 0; }))
        << ask("netsvc nipd ul");
    run_on_thread([&] { nimb_nipd_deactivate(n, 2); });
    EXPECT_EQ(nimb_pdp_deinit(h), 1);
  });
  if (testing::Test::HasFailure()) ds_log_lines::print_to_stderr();
}

}  // namespace
