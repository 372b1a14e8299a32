// The agent's configuration file: defaults for what it lacks, the keys it
// gives, and every refused line (unknown key, no number, out of range, a
// value or a line too long) leaving its field as it was, with a trace.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lwm2m_agent_env.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "test_fs.h"

namespace {

struct refusal {
  int32_t line;
  int32_t why;
};

void collect(void *user, int32_t line, int32_t why, const char *, const char *) {
  static_cast<std::vector<refusal> *>(user)->push_back({line, why});
}

// Begins with the defaults, so a field of the result holds either its default or what text gave.
// The "---" passed to lwm2m_config_finish is not "VZW", which keeps the own agent's Verizon APN
// class out of the tests that use this helper.
lwm2m_client_config parse(const std::string &text, std::vector<refusal> *refused = nullptr, int32_t *result = nullptr) {
  lwm2m_client_config v;
  lwm2m_config_defaults(&v);
  int32_t r = lwm2m_config_parse(&v, text.data(), text.size(), refused ? collect : nullptr, refused);
  if (result) *result = r;
  lwm2m_config_finish(&v, "---");
  return v;
}

TEST(Lwm2mConfig, OneKeyChangesOnlyItsFieldAndEveryDefaultStands) {
  lwm2m_client_config want;
  lwm2m_config_defaults(&want);
  want.apn_class = 4;
  lwm2m_client_config got = parse("[GENERAL]\nAPN_CLASS=4\n");
  // memcmp sees padding too, so this holds only if lwm2m_config_defaults sets every byte. want
  // never went through lwm2m_config_finish, so that step must change nothing when the text names
  // no operator.
  EXPECT_EQ(memcmp(&got, &want, sizeof got), 0);
  EXPECT_EQ(want.dm_lifetime, 300u);
  EXPECT_EQ(want.dm_default_max_period, 86400u);
  EXPECT_STREQ(want.misc_dev_type, "Cellular module");
  EXPECT_STREQ(want.boot_short_server_id, "102");
  EXPECT_STREQ(want.dm_binding_mode, "UQ");
  EXPECT_EQ(want.dtls_max_alerts, 12);
  EXPECT_EQ(want.agent_id, 7);
}

TEST(Lwm2mConfig, NumbersAreReadAsTheFileGivesThemOrRefused) {
  // A number is read up to the first character that does not belong to it, so "86400x" gives
  // 86400, while no digit at all is a bad number. 4294967295 is the largest uint32_t and one more
  // is out of range. Keys match by case. A refused row leaves the default, 300.
  struct row {
    const char *line;
    uint32_t want;
    int32_t why;  // 0 accepted
  } rows[] = {
      {"DM_LIFETIME=86400x", 86400, 0},
      {"DM_LIFETIME=  +77", 77, 0},
      {"DM_LIFETIME=4294967295", 4294967295u, 0},
      {"DM_LIFETIME=abc", 300, LWM2M_CFG_BAD_NUMBER},
      {"DM_LIFETIME=", 300, LWM2M_CFG_BAD_NUMBER},
      {"DM_LIFETIME=4294967296", 300, LWM2M_CFG_OUT_OF_RANGE},
      {"DM_LIFETIME=-5", 300, LWM2M_CFG_OUT_OF_RANGE},
      {"DM_LIFETIME=99999999999999999999999", 300, LWM2M_CFG_OUT_OF_RANGE},
      {"DM_LIFETIMEX=5", 300, LWM2M_CFG_UNKNOWN_KEY},
      {"dm_lifetime=5", 300, LWM2M_CFG_UNKNOWN_KEY},
  };
  for (const auto &r : rows) {
    std::vector<refusal> refused;
    lwm2m_client_config v = parse(std::string("[SERVER_OBJECT]\n") + r.line + "\n", &refused);
    EXPECT_EQ(v.dm_lifetime, r.want) << r.line;
    if (r.why == 0) {
      EXPECT_TRUE(refused.empty()) << r.line;
    } else {
      ASSERT_EQ(refused.size(), 1u) << r.line;
      EXPECT_EQ(refused[0].line, 2) << r.line;
      EXPECT_EQ(refused[0].why, r.why) << r.line;
    }
  }
  // A byte field takes 0 to 255 only: 263 is refused, not cut to 7.
  std::vector<refusal> refused;
  // 263 cut to a byte is 263 - 256 = 7, the same as the default, so the value alone proves
  // nothing; the refusal checked next does. That it is the single one shows that 255 was accepted.
  EXPECT_EQ(parse("[GENERAL]\nAGENT_ID=263\nAPN_CLASS=255\n", &refused).agent_id, 7);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].why, LWM2M_CFG_OUT_OF_RANGE);
  // Cut to 16 bits, 65536 would read as 0; the field keeps its default 7 instead.
  EXPECT_EQ(parse("[POWER]\nPW_RELEASE_TIME=65535\nPW_ADVANCE_TIME=65536\n").pw_advance_time, 7);
}

TEST(Lwm2mConfig, AStringTooLongForItsFieldAndAnOverlongLineAreRefusedWhole) {
  std::vector<refusal> refused;
  std::string text = "[GENERAL]\nOPERATOR=ABCDEFGHIJK\nEP_NAME=" + std::string(128, 'e') + "\n" +
                     "SECRET=" + std::string(300, 's') + "\nAPN_CLASS=5\n";
  int32_t result = 0;
  lwm2m_client_config v = parse(text, &refused, &result);
  EXPECT_STREQ(v.operator_name, "VZW") << "11 characters do not fit char[11]";
  EXPECT_EQ(std::string(v.ep_name), std::string(128, 'e')) << "128 fit char[129]";
  EXPECT_STREQ(v.secret, "") << "no part of an over-long line is taken";
  EXPECT_EQ(v.apn_class, 5) << "the line after the long one is read as it stands";
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].why, LWM2M_CFG_TOO_LONG);
  EXPECT_EQ(refused[0].line, 2);
  EXPECT_EQ(refused[1].why, LWM2M_CFG_TOO_LONG);
  EXPECT_EQ(refused[1].line, 4);
  // This 2 is a line number, that of OPERATOR, and only by chance equals the number of refusals.
  EXPECT_EQ(result, 2) << "inih names the first refused line";
}

TEST(Lwm2mConfig, OperatorPicksTheCustomisationAndTheOwnAgentTakesItsVerizonApnClass) {
  EXPECT_EQ(parse("[GENERAL]\nOPERATOR=ATT\n").customization, LWM2M_CUSTOM_ATT);
  EXPECT_EQ(parse("[GENERAL]\nOPERATOR=att\n").customization, LWM2M_CUSTOM_VZW);
  EXPECT_STREQ(parse("[GENERAL]\r\nOPERATOR=TMO\r\n").operator_name, "TMO");
  lwm2m_client_config v;
  lwm2m_config_defaults(&v);
  std::string t = "[GENERAL]\nOPERATOR=OSTRA\nAPN_CLASS_KRV_VZW=5\n";
  lwm2m_config_parse(&v, t.data(), t.size(), nullptr, nullptr);
  // Copied before lwm2m_config_finish changes v in place, so one parsed record is finished for two
  // carriers: with "VZW" the class 5 from the file replaces apn_class, with "ATT" the default 2
  // stays.
  lwm2m_client_config other = v;
  lwm2m_config_finish(&v, "VZW");
  EXPECT_EQ(v.customization, LWM2M_CUSTOM_OSTRA);
  EXPECT_EQ(v.apn_class, 5);
  lwm2m_config_finish(&other, "ATT");
  EXPECT_EQ(other.apn_class, 2);
}

// The agent task's load: from the file system, a missing file traced and
// defaulted, the refused line traced without its value.
TEST(Lwm2mConfig, TheAgentTaskLoadsItsFileAndAMissingOneLeavesTheDefaults) {
  lat::boot([] {
    ASSERT_EQ(lat::put("/lwm2m/KRV/lwm2m_KRV.ini",
                              "[GENERAL]\nOPERATOR=OSTRA\nSECRET=" + std::string(70, 'q') + "\n[SERVER_OBJECT]\n"
                              "DM_LIFETIME=600\n"),
              0);
    lat::on_task("KRV", [] {
      // Has to come before the load, which combines it with OPERATOR=OSTRA to pick the Verizon APN
      // class. The file gives no class, so the 3 expected below is a default.
      setDefaultCustomizationID("VZW");
      lwm2m_client_record *r = getClientRecord();
      ASSERT_NE(r, nullptr);
      // The task's index is added to the base port, so agents in different slots get different
      // local ports.
      EXPECT_EQ(r->coap_local_port, LWM2M_COAP_BASE_PORT + getTaskIndex(0));
      EXPECT_EQ(getClientDmAttemptTimeout(), 30u);
      // 1 is neither the default 300 nor the file's 600, so the 600 below must come from the load.
      // The later load of a missing file must bring back 300, which shows that a load resets the
      // record first and keeps nothing of the one before.
      r->values->dm_lifetime = 1;
      loadClientConfig(r->values, "lwm2m/KRV/lwm2m_KRV.ini");
      EXPECT_EQ(r->values->dm_lifetime, 600u);
      EXPECT_EQ(getClientCustomization(), LWM2M_CUSTOM_OSTRA);
      EXPECT_EQ(r->values->apn_class, 3) << "the own agent on a Verizon device";
      EXPECT_TRUE(lat::traced("Special APN Class management: class 3 used(APN_CLASS overwritten)"));
      EXPECT_TRUE(lat::traced("SECRET"));
      EXPECT_FALSE(lat::traced("qqqq")) << "a refused secret is never traced";
      loadClientConfig(r->values, "lwm2m/VZW/lwm2m_VZW.ini");
      EXPECT_EQ(r->values->dm_lifetime, 300u);
      EXPECT_TRUE(lat::traced("Can't load lwm2m/VZW/lwm2m_VZW.ini, default values will be used! (-1)"));
      EXPECT_EQ(resetTaskDetails(0), 0);
    });
    // A task with no record answers the fallbacks.
    lat::on_task("other", [] {
      EXPECT_EQ(getClientDmAttemptTimeout(), 30000u);
      EXPECT_EQ(getClientAtCmdInstance(), 2);
      // The bare base port: without a record no task index is added.
      EXPECT_EQ(getCoapLocalPort(), LWM2M_COAP_BASE_PORT);
    });
  });
}

}  // namespace
