// The IoT application's modem clients and its data calls against the modem
// peer: each client's operations answer from the peer's scenario, a client
// lives as long as its users, the modem's reports become device-information
// indications and network events, and a data call comes up through the
// gateway, carries TCP to the host's loopback, and comes back after the
// network has gone and returned.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "call_path_env.h"
#include "ds_log_lines.h"
#include "err.h"
#include "host_echo.h"
#include "iot_dss.h"
#include "iotapp_nexo.h"
#include "net_socket.h"
#include "net_test_env.h"
#include "smem.h"
#include "zubo_device_info.h"

namespace {

using cpe::ask;
using cpe::eventually;
using cpe::run_on_thread;

// Guards both record vectors below. The callbacks append under it while a test polls through
// dss_saw and info_saw from another thread, so new access to either vector has to take it too.
std::mutex g_m;
std::vector<uint32_t> g_dss_events;
std::vector<std::pair<uint8_t, std::string>> g_infos;

void on_dss(iot_dss_entry *, void *, uint32_t event) {
  std::lock_guard<std::mutex> l(g_m);
  g_dss_events.push_back(event);
}
// The text is built from its stated length, so it need not end in a zero byte. A raw value is kept
// as the decimal text of its first element, which is why tests compare with strings such as "0"
// and "1".
void on_info(const device_info_rec *r) {
  std::lock_guard<std::mutex> l(g_m);
  // The network indication carries its value raw, the others as text.
  g_infos.emplace_back(r->item_id, r->type == DEVICE_INFO_TYPE_TEXT
                                       ? std::string(r->value.text.text, r->value.text.length)
                                       : std::to_string(r->value.raw[0]));
}
// Searches what has arrived since the last clear and tells neither order nor count. A test that
// waits for the same event twice has to call dss_clear in between, or the old event satisfies the
// second wait.
bool dss_saw(uint32_t event) {
  std::lock_guard<std::mutex> l(g_m);
  for (uint32_t e : g_dss_events)
    if (e == event) return true;
  return false;
}
void dss_clear() {
  std::lock_guard<std::mutex> l(g_m);
  g_dss_events.clear();
}
bool info_saw(uint8_t item, const std::string &text) {
  std::lock_guard<std::mutex> l(g_m);
  for (const auto &i : g_infos)
    if (i.first == item && i.second == text) return true;
  return false;
}

// Takes ownership of a heap string from a getter and frees it. A null result becomes "(none)",
// which keeps it apart from an empty string and avoids building a std::string from null.
std::string take(char *text) {
  std::string s = text ? text : "(none)";
  free(text);
  return s;
}

// Runs body with the call path up on the given scenario and the application's clients initialised
// once. State is reset on both sides of the body because the modules keep it in globals. A failed
// ASSERT directly in body returns from that lambda alone, so the closing resets still run.
void with_clients(const std::string &scenario, const std::function<void()> &body) {
  {
    // The inner block drops the lock before the call path starts; holding it longer would block
    // the callbacks, which take the same mutex.
    std::lock_guard<std::mutex> l(g_m);
    g_dss_events.clear();
    g_infos.clear();
  }
  ds_log_lines::clear();
  cpe::with_call_path({"hx300-iotapp-peer-", scenario, ds_log_lines::tap, 0x3000}, [&] {
    iotapp_nexo_reset();
    iot_dss_reset();
    device_info_reset_state();
    run_on_thread([] { iotapp_nexo_init_all(); }, "iotapp init");
    body();
    iotapp_nexo_reset();
    device_info_reset_state();
  });
}

// The module has one version, its running image's: what the image put in
// the shared-memory image-version table is the firmware version (/3/0/3)
// and the clean software version (/3/0/19) the modem answers, with neither
// a line feed nor a carriage return in it.
TEST(IotappNexoPeer, FirmwareAndSoftwareVersionsAreTheVersionTheImagePublished) {
  // The scenario is empty and names no version, so the text expected below can come only from what
  // this test publishes.
  with_clients("", [] {
    run_on_thread([] {
      char saved[sizeof err_crash_record.image_version];
      memcpy(saved, err_crash_record.image_version, sizeof saved);
      // The getters are expected to return the text after the equals sign, so the key in front has
      // to be dropped on the way.
      snprintf(err_crash_record.image_version, sizeof saved, "KX_IMAGE_VERSION_STRING=%s", "HX300.42.07");
      uint32_t size = 0;
      // The table may already exist in shared memory, so it is made only when the lookup finds
      // none.
      if (!smem_find_item(SMEM_IMAGE_VERSION_TABLE, &size)) {
        ASSERT_EQ(smem_image_version_table_init(), 0u);
      }
      ASSERT_EQ(smem_image_version_set(SMEM_IMAGE_INDEX_APPS), 0u);
      // Put back before the getters run, which also shows that they answer from the published
      // table and not from the crash record.
      memcpy(err_crash_record.image_version, saved, sizeof saved);
      EXPECT_EQ(take(get_device_fw_version()), "HX300.42.07");
      EXPECT_EQ(take(get_device_sw_version()), "HX300.42.07");
    });
  });
}

TEST(IotappNexoPeer, EachClientAnswersFromTheModemsScenario) {
  // The opening scenario serves the first block of checks; later blocks change single keys while
  // the clients stay up. The changed answers that follow show that values such as the software
  // version are asked for again and not remembered.
  with_clients(
      "imei 356938035643809\nmanufacturer ACME\nnas.mcc 310\nnas.mnc 15\nnas.rsrp -101\nnas.rsrq -11\n"
      "nas.cell_id 0xABCDE\nnas.tac 0x2A\nnas.lte_mode 3\ndsd.systems 3/0/0x2000\n"
      "wds.profiles 1,internet,0,7 2,ims,0 3,iot,0,7\niccid 89014103211118510720\nimsi 310150123456789\n"
      "nas.mdn 15550001111\nnas.time_zone -8\nnas.dst 1\nhw_version HX300 rev B\npower_status 1\n"
      "battery_level 80\nsw_version_ext M01.00.7 ext\nimages 4:BOOT.1;9:MPSS.HX.2.1;9:MPSS.OLD\n",
      [] {
        run_on_thread([] {
          EXPECT_EQ(take(get_device_serial_number()), "356938035643809");
          EXPECT_EQ(take(get_device_manufacturer()), "ACME");
          EXPECT_EQ(take(get_device_hw_version()), "HX300 rev B");
          // Packs two scenario values into one number: power_status 1 times 256 plus battery_level
          // 80 gives 336.
          EXPECT_EQ(get_device_power_state(), 1 * 256 + 80);
          EXPECT_EQ(take(get_device_sw_version()), "M01.00.7 ext") << "the extended text when there is one";
          EXPECT_EQ(take(get_device_modem_build_id()), "MPSS.HX.2.1") << "the first image of type 9";
          EXPECT_EQ(iotapp_nexo_get_service_status(), 1);
          EXPECT_EQ(iotapp_nexo_current_rat(), IOTAPP_RAT_LTE);
          EXPECT_EQ(iotapp_nexo_bearer_hint(), IOTAPP_BEARER_NB_IOT) << "LTE NB1";
          EXPECT_EQ(nexo_nas_get_lte_op_mode(), 3);
          // The quantity is chosen by its name. An unknown name gives -1, the same value as a
          // refused request further down, so a caller cannot tell the two apart.
          EXPECT_EQ(nas_get_signal_strength("4G Signal Strength"), -101);
          EXPECT_EQ(nas_get_signal_strength("RSRQ"), -11);
          EXPECT_EQ(nas_get_signal_strength("other"), -1);
          EXPECT_EQ(take(get_mcc_mnc_info("MCC")), "310");
          EXPECT_EQ(take(get_mcc_mnc_info("MNC")), "15") << "a two-digit MNC";
          EXPECT_EQ(nas_get_ue_info("MNC"), 15);
          EXPECT_EQ(nas_get_ue_info("Base Station ID"), 0xABCDE);
          EXPECT_EQ(nas_get_ue_info("TAC"), 0x2A);
          EXPECT_EQ(nas_get_ue_info("LAC"), -1) << "LTE has no LAC";
          EXPECT_EQ(nas_get_ue_info("RoamStatus"), 0);
          // The scenario sets neither a PCI nor an EARFCN, so 101 and 6300 are what the peer
          // answers without being told.
          EXPECT_EQ(iotapp_nexo_get_cell_loc_info("SERVING_PCI"), 101);
          EXPECT_EQ(iotapp_nexo_get_cell_loc_info("SERVING_EARFCN"), 6300);
          EXPECT_EQ(nas_get_neighbour_intra_cell_measurement_info("PCI"), 101);
          iotapp_connectivity_info ci{};
          uint32_t mask = 0;
          EXPECT_EQ(m2m_get_connectivity_info(&ci, &mask), 0);
          EXPECT_EQ(mask, 0u);
          EXPECT_EQ(ci.radio_signal_strength, -101);
          EXPECT_EQ(ci.mcc, 310);
          EXPECT_EQ(ci.mnc, 15);
          ASSERT_EQ(ask("scenario set nas.cell_id -"), "OK");
          // Cleared again so that the bit expected next is known to come from this call. The call
          // still returns 0 with a value missing: a caller has to look at the mask, not just the
          // result.
          mask = 0;
          EXPECT_EQ(m2m_get_connectivity_info(&ci, &mask), 0);
          EXPECT_EQ(mask, IOTAPP_NO_CELL_ID) << "only the cell id is missing";
          ASSERT_EQ(ask("scenario set nas.cell_id 0xABCDE"), "OK");
          EXPECT_EQ(nexo_nas_set_edrx_params(0x35), 0);
          uint8_t edrx = 0;
          EXPECT_EQ(nexo_nas_get_edrx_params(&edrx), 0);
          EXPECT_EQ(edrx, 0x35) << "the cycle and the paging window as set";
          // This bearer follows dsd.systems, while the hint above followed nas.lte_mode. The two
          // sources are separate, so one says LTE TDD while the other says NB-IoT.
          EXPECT_EQ(iotapp_nexo_dsd_get_network_bearer(), (int)IOTAPP_BEARER_LTE_TDD);
          iotapp_bearer_record b{};
          EXPECT_EQ(iotapp_nexo_dsd_update_network_bearer(&b), 0);
          EXPECT_EQ(b.network_bearer, IOTAPP_BEARER_LTE_TDD);
          EXPECT_EQ(iotapp_nexo_wds_get_profile_id("ims"), 2);
          EXPECT_EQ(iotapp_nexo_wds_get_profile_id("none"), -1);
          // Profiles 1 and 3 both carry the number 7, and the higher index wins.
          EXPECT_EQ(iotapp_nexo_wds_get_profile_by_number(7), 3) << "the last profile with the number";
          iotapp_nexo_wds_set_profile_apn(2, "ims.example");
          EXPECT_EQ(iotapp_nexo_wds_get_profile_id("ims.example"), 2);
          // An APN profile made, changed and renamed; a change of a profile
          // that is not there fails.
          iotapp_apn_profile_request req{};
          strcpy(req.apn, "m2m.example");
          req.enable = 1;
          req.pdn_code = 0;
          strcpy(req.user, "dev");
          req.user_set = 1;
          // profile_index is still 0 here, since the index is assigned on creation: profiles 1 to
          // 3 exist, so the new one becomes 4. The modify call below needs that index filled in.
          EXPECT_EQ(iotapp_nexo_wds_create_apn_profile(&req), 0);
          EXPECT_EQ(iotapp_nexo_wds_get_profile_id("m2m.example"), 4) << "the next profile";
          strcpy(req.apn, "m2m.changed");
          req.profile_index = 4;
          EXPECT_EQ(iotapp_nexo_wds_modify_apn_profile(&req), 0);
          EXPECT_EQ(iotapp_nexo_wds_get_profile_id("m2m.changed"), 4);
          req.profile_index = 9;
          EXPECT_EQ(iotapp_nexo_wds_modify_apn_profile(&req), -1);
          EXPECT_EQ(iotapp_nexo_wds_update_apn_name(4, "m2m.renamed"), 0);
          EXPECT_EQ(iotapp_nexo_wds_get_profile_id("m2m.renamed"), 4);
          EXPECT_EQ(iotapp_nexo_wds_update_apn_name(9, "x"), -1);
          EXPECT_EQ(take(get_iccid_frm_physical_slot()), "89014103211118510720");
          EXPECT_EQ(take(get_imsi_frm_physical_slot()), "310150123456789");
          EXPECT_EQ(take(iotapp_nexo_nas_get_mdn_info()), "15550001111");
          // Starts at 9 so that the 1 expected afterwards proves the flag was written.
          uint8_t dst = 9;
          // The zone counts quarter hours and the result is in minutes: -8 times 15 is -120. A
          // negative result is therefore a valid offset here and not by itself a failure.
          EXPECT_EQ(nexo_nas_get_network_time(&dst), -8 * 15);
          EXPECT_EQ(dst, 1);
          EXPECT_EQ(iotapp_nexo_get_mode_pref(), 0x18);
          const uint32_t order[] = {8, 5, 4};
          EXPECT_EQ(nexo_nas_set_sys_sel_pref(IOTAPP_SEL_ORDER, 3, order), 0);
          iotapp_sys_sel_pref *p = nexo_nas_get_sys_sel_pref(IOTAPP_SEL_ORDER);
          ASSERT_NE(p, nullptr);
          // Three values were set but five come back, the unused places filled with zeros; a
          // reader has to stop at the zeros and not trust count as the number set. The record is
          // on the heap and is freed by the caller.
          EXPECT_EQ(p->count, 5u);
          EXPECT_EQ(std::vector<uint32_t>(p->values, p->values + 5), (std::vector<uint32_t>{8, 5, 4, 0, 0}));
          free(p);
          const uint32_t band = 0x1000;
          EXPECT_EQ(nexo_nas_set_sys_sel_pref(IOTAPP_SEL_M1_BAND, 1, &band), 0);
          p = nexo_nas_get_sys_sel_pref(IOTAPP_SEL_M1_BAND);
          ASSERT_NE(p, nullptr);
          EXPECT_EQ(p->count, 1u);
          EXPECT_EQ(p->values[0], 0x1000u);
          free(p);
          EXPECT_EQ(nexo_nas_get_sys_sel_pref(IOTAPP_SEL_PREF_45), nullptr) << "set only";
          EXPECT_EQ(nexo_nas_set_sys_sel_pref(IOTAPP_SEL_PREF_45, 0, nullptr), 0);
          // An item that cannot be set gives -2, whether or not a value comes with it. That
          // differs from the -1 and -8 given below when the modem itself refuses.
          EXPECT_EQ(nexo_nas_set_sys_sel_pref(47, 0, nullptr), -2);
          EXPECT_EQ(nexo_nas_set_sys_sel_pref(39, 1, &band), -2);
          EXPECT_EQ(register_psm_cfg_change(), 0);
          dms_get_psm_config_resp *psm = get_psm_params();
          EXPECT_NE(psm, nullptr);
          free(psm);
        });
        // An IMSI whose digits end in a nibble other than 0xF is none; the
        // software version without its extended text is the plain one.
        ASSERT_EQ(ask("scenario set imsi 31015012:45"), "OK");
        // A key given without a value empties it, which makes the getter fall back to sw_version,
        // set next.
        ASSERT_EQ(ask("scenario set sw_version_ext"), "OK");
        ASSERT_EQ(ask("scenario set sw_version HX300 plain"), "OK");
        run_on_thread([] {
          EXPECT_EQ(get_imsi_frm_physical_slot(), nullptr);
          EXPECT_EQ(take(get_device_sw_version()), "HX300 plain");
        });
        // The modem refusing: the operations fail, text results are none.
        ASSERT_EQ(ask("scenario set nas.error 3"), "OK");
        run_on_thread([] {
          EXPECT_EQ(iotapp_nexo_get_cell_loc_info("SERVING_PCI"), -1);
          const uint32_t mode = 0x10;
          EXPECT_EQ(nexo_nas_set_sys_sel_pref(IOTAPP_SEL_MODE, 1, &mode), -1);
          EXPECT_EQ(nas_get_signal_strength("RSRQ"), -1);
        });
        // The same request as under error 3, but this error has its own result, -8 in place of -1,
        // so callers can tell "not allowed" from a plain failure.
        ASSERT_EQ(ask("scenario set nas.error 25"), "OK");
        run_on_thread([] {
          const uint32_t mode = 0x10;
          EXPECT_EQ(nexo_nas_set_sys_sel_pref(IOTAPP_SEL_MODE, 1, &mode), -8) << "not allowed";
        });
      });
}

// The profile search an APN write starts from, and the state query of a
// profile's enable flag: which profile fits each PDN code, a dual-stack
// request made from single-family profiles, a disabled profile, and a
// broken answer failing rather than reading as a result.
TEST(IotappNexoPeer, TheApnProfileSearchAndStateQueryAnswerFromTheModemsProfiles) {
  // Each profile reads index, APN, type; in the cases below type 0 is IPv4, 2 is IPv6 and 3 is
  // dual-stack. Indexes 1 to 5 are taken, so a profile created later in this test becomes 6.
  with_clients("wds.profiles 1,internet,0 2,dual,3 3,v4only,0 4,both,0 5,both,2\n", [] {
    run_on_thread([] {
      // A result of 0 means a fitting profile, 1 an IPv4 profile that has to be made dual-stack
      // first, and 2 no fit. The index and type are checked for results 0 and 1 alone.
      struct search_case {
        uint8_t pdn;
        const char *apn;
        int result;
        uint8_t index, type;
      };
      // "Internet" is expected to miss profile 1, so APNs are compared with regard to case.
      // "v4only" shows all three results: it fits nothing for code 2, needs a change for code 3,
      // and its type stays 0 until that change is made.
      const search_case kCases[] = {
          {0, "internet", 0, 1, 0},  // the same PDN code
          {0, "dual", 0, 2, 3},      // a dual-stack profile carries IPv4
          {2, "dual", 0, 2, 3},      // and IPv6
          {3, "dual", 0, 2, 3},
          {3, "v4only", 1, 3, 0},    // to be made dual-stack
          {2, "v4only", 2, 0, 0},    // an IPv4 profile carries no IPv6
          {4, "internet", 2, 0, 0},  // nor non-IP
          {0, "Internet", 2, 0, 0},
          {0, "nothing", 2, 0, 0},
      };
      for (const search_case &c : kCases) {
        uint8_t index = 0, type = 0;
        // The unary plus turns the uint8_t into an int, so the failure message prints the code as
        // a number and not as a character.
        EXPECT_EQ(iotapp_nexo_wds_find_apn_profile(c.pdn, c.apn, &index, &type), c.result) << c.apn << " " << +c.pdn;
        if (c.result > 1) continue;
        EXPECT_EQ(index, c.index) << c.apn << " " << +c.pdn;
        EXPECT_EQ(type, c.type) << c.apn << " " << +c.pdn;
      }
      // Both single families: the IPv4 one is to be made dual-stack and
      // the IPv6 one lets the APN go.
      uint8_t index = 0, type = 9;
      // This search writes to the modem: profile 5 loses its APN so that profile 4 can take both
      // families. The IPv6 search two checks below has to come after it, since its result of 2
      // depends on that change.
      EXPECT_EQ(iotapp_nexo_wds_find_apn_profile(3, "both", &index, &type), 1);
      EXPECT_EQ(index, 4);
      EXPECT_EQ(type, 0);
      EXPECT_EQ(iotapp_nexo_wds_find_apn_profile(2, "both", &index, &type), 2) << "profile 5 holds no APN now";
      EXPECT_EQ(iotapp_nexo_wds_find_apn_profile(0, nullptr, &index, &type), -1);

      iotapp_apn_profile_request req{};
      strcpy(req.apn, "off.example");
      req.enable = 0;
      req.pdn_code = 0;
      ASSERT_EQ(iotapp_nexo_wds_create_apn_profile(&req), 0);
      // The query gives 1 for disabled, 0 for enabled and -1 when no profile matches. A null APN
      // also reads as 1, whereas the search above answers -1 for it.
      EXPECT_EQ(iotapp_nexo_wds_apn_profile_disabled(0, "off.example"), 1);
      EXPECT_EQ(iotapp_nexo_wds_apn_profile_disabled(0, "internet"), 0);
      EXPECT_EQ(iotapp_nexo_wds_apn_profile_disabled(2, "dual"), 0) << "the dual-stack profile";
      EXPECT_EQ(iotapp_nexo_wds_apn_profile_disabled(2, "internet"), -1) << "no such profile: nothing is known";
      EXPECT_EQ(iotapp_nexo_wds_apn_profile_disabled(0, nullptr), 1);
      req.profile_index = 6;
      req.enable = 1;
      ASSERT_EQ(iotapp_nexo_wds_modify_apn_profile(&req), 0);
      EXPECT_EQ(iotapp_nexo_wds_apn_profile_disabled(0, "off.example"), 0) << "enabled again";
    });
    // With broken answers both operations give -1, although the same calls gave 0 before. Once the
    // answers are sound again the search works on the same client, so one failed exchange does not
    // spoil it.
    ASSERT_EQ(ask("scenario set wds.apn.malformed 1"), "OK");
    run_on_thread([] {
      uint8_t index = 0, type = 0;
      EXPECT_EQ(iotapp_nexo_wds_find_apn_profile(0, "internet", &index, &type), -1);
      EXPECT_EQ(iotapp_nexo_wds_apn_profile_disabled(0, "internet"), -1);
    });
    ASSERT_EQ(ask("scenario set wds.apn.malformed 0"), "OK");
    run_on_thread([] {
      uint8_t index = 0, type = 0;
      EXPECT_EQ(iotapp_nexo_wds_find_apn_profile(0, "internet", &index, &type), 0);
      // The set-up took one use of the client, so a single release ends it. The state query then
      // gives 1, not the -1 of a broken answer, so 1 alone does not prove that a disabled profile
      // exists.
      iotapp_nexo_wds_release();
      EXPECT_EQ(iotapp_nexo_wds_find_apn_profile(0, "internet", &index, &type), -1) << "no client";
      EXPECT_EQ(iotapp_nexo_wds_apn_profile_disabled(0, "internet"), 1) << "no client";
    });
  });
}

TEST(IotappNexoPeer, AClientLivesUntilAsManyReleasesAsInitsAndGsmHasNoLteSignal) {
  // LTE is absent and GSM is in service, so the same names as in the LTE test take their GSM
  // meaning or fail: "4G Signal Strength" gives nas.gsm_rssi, and TAC gives -1.
  with_clients("nas.lte none\nnas.gsm 2\nnas.gsm_rssi -70\nnas.ber 300\n", [] {
    run_on_thread([] {
      EXPECT_EQ(iotapp_nexo_get_service_status(), 1);
      EXPECT_EQ(iotapp_nexo_current_rat(), IOTAPP_RAT_GSM);
      EXPECT_EQ(nas_get_signal_strength("4G Signal Strength"), -70) << "GSM's RSSI";
      EXPECT_EQ(nas_get_rxqual_gsm(), 3);
      EXPECT_EQ(nas_get_ue_info("TAC"), -1) << "TAC is LTE's";
      // Uses are counted: the set-up made it one and this makes it two. The first release leaves
      // one and the client still answers; the second leaves none and the status becomes -1.
      iotapp_nexo_nas_init();  // a second user
      iotapp_nexo_nas_release();
      EXPECT_EQ(iotapp_nexo_get_service_status(), 1) << "one user left";
      iotapp_nexo_nas_release();
      EXPECT_EQ(iotapp_nexo_get_service_status(), -1) << "released with its last user";
    });
  });
}

// The network going and coming: the NAS report of no service tells the data
// calls and the device information, the data-system report of a system
// tells them it is back, with the new bearer.
TEST(IotappNexoPeer, TheModemsReportsBecomeNetworkEventsAndDeviceInformation) {
  with_clients("nas.mcc 310\nnas.mnc 150\nnas.cell_id 4660\n", [] {
    ASSERT_EQ(iot_dss_init(), 0);
    iot_dss_request r{};
    r.callback = on_dss;
    r.apn = "internet";
    r.family = IOT_DSS_FAMILY_V4;
    iot_dss_entry *e = nullptr;
    run_on_thread([&] { e = iot_dss_register(&r); });
    ASSERT_NE(e, nullptr);
    // One registration is enough: the cell id, MCC, MNC and bearer checked below arrive through
    // the same callback, though only the network indication is named here.
    ASSERT_EQ(device_info_register_ind(DEVICE_INFO_NETWORK_IND, on_info), 0);
    ASSERT_EQ(ask("scenario set nas.lte 0"), "OK");
    ASSERT_TRUE(eventually([] { return dss_saw(IOT_DSS_EV_NO_SERVICE); })) << ask("nas");
    // Checked without a wait, so the test relies on the device information being told before the
    // data calls hear of the loss. Swapping that order in the module could make this check fail.
    EXPECT_TRUE(info_saw(DEVICE_INFO_NETWORK_IND, "0"));
    ASSERT_EQ(ask("scenario set nas.lte 2"), "OK");
    // The cell id is the one waited for; the MCC and MNC are then expected to be there already, so
    // they have to be delivered no later than it.
    ASSERT_TRUE(eventually([] { return info_saw(DEVICE_INFO_CELL_ID, "4660"); }));
    EXPECT_TRUE(info_saw(DEVICE_INFO_MCC, "310"));
    EXPECT_TRUE(info_saw(DEVICE_INFO_MNC, "150"));
    ASSERT_EQ(ask("scenario set dsd.systems 2/0/0"), "OK");
    ASSERT_TRUE(eventually([] { return dss_saw(IOT_DSS_EV_SERVICE); })) << ask("dsd");
    EXPECT_TRUE(info_saw(DEVICE_INFO_NETWORK_BEARER, "0")) << "GSM";
    EXPECT_TRUE(info_saw(DEVICE_INFO_NETWORK_IND, "1"));
    // nas.lte is still 2 at this point, so the current RAT follows the data-system report, which
    // came last.
    EXPECT_EQ(iotapp_nexo_current_rat(), IOTAPP_RAT_GSM);
    run_on_thread([&] { iot_dss_release(e); });
  });
}

// The modem's report of a changed power-saving configuration, which object
// 10 registers for, gives the device-information clients the active timer
// (48) and the PSM timer (47), in order; a report with PSM off gives none.
TEST(IotappNexoPeer, APsmConfigurationChangeGivesItsTimersAsDeviceInformation) {
  with_clients("psm.enabled 1\n", [] {
    ASSERT_EQ(device_info_register_ind(DEVICE_INFO_NETWORK_IND, on_info), 0);
    // Starts at a value the call is not expected to return, so a thread that never ran cannot pass
    // as success.
    int registered = -9;
    run_on_thread([&] { registered = register_psm_cfg_change(); });
    ASSERT_EQ(registered, 0);
    // rfind with position 0 looks at the start of the text alone, so a result of 0 means the reply
    // begins with "OK sent 1" whatever follows.
    EXPECT_EQ(ask("psm config enabled 0 active 5 tau 50").rfind("OK sent 1", 0), 0u);
    EXPECT_EQ(ask("psm config enabled 1 active 60 tau 3600").rfind("OK sent 1", 0), 0u);
    // The PSM timer comes after the active timer, so once it is seen the active one can be checked
    // without a wait. The report with PSM off was sent earlier, so anything it gave would be
    // recorded by now too.
    ASSERT_TRUE(eventually([] { return info_saw(DEVICE_INFO_PSM_TIMER, "3600"); })) << ask("psm");
    EXPECT_TRUE(info_saw(DEVICE_INFO_ACTIVE_TIMER, "60"));
    EXPECT_FALSE(info_saw(DEVICE_INFO_ACTIVE_TIMER, "5")) << "PSM was off";
    EXPECT_FALSE(info_saw(DEVICE_INFO_PSM_TIMER, "50"));
  });
}

// The stack's side of an exchange: connects to the gateway's host address,
// sends the bytes and reads them back.
std::string round_trip(uint16_t port, const std::string &out) {
  std::string back;
  sock_record *so = sock_create(2, 1, 0);
  if (!so) return "no socket";
  // The port goes in network byte order, so its two bytes are swapped: 0x1F90 becomes 0x901F.
  net_sockaddr_in there{2, (uint16_t)(port >> 8 | port << 8), net_test::ip("10.0.2.2"), {}};
  // Each failing step closes the socket and returns its own text, so the comparison in exchange
  // shows which step failed.
  if (sock_connect(so, &there, sizeof there) != 0) {
    sock_close(so);
    return "no connection";
  }
  if (sock_send(so, out.data(), (int32_t)out.size(), 0, nullptr, 0) != (int32_t)out.size()) {
    sock_close(so);
    return "not sent";
  }
  char buf[512];
  // TCP keeps no message borders, so the echo may come in pieces; reading goes on until as many
  // bytes are back as were sent. An error or a closed connection ends the loop early, and the
  // short text then fails the comparison.
  while (back.size() < out.size()) {
    const int32_t n = sock_recv(so, buf, sizeof buf, 0, nullptr, nullptr);
    if (n <= 0) break;
    back.append(buf, (size_t)n);
  }
  sock_close(so);
  return back;
}

void exchange(const std::string &text) {
  // The server is held until the function returns, so it outlives the client's exchange, which
  // run_on_thread completes before the comparison.
  host_echo_ptr server = host_echo_start();
  ASSERT_TRUE(server);
  std::string back;
  run_on_thread([&] { back = round_trip(host_echo_port(server.get()), text); }, "tcp client");
  EXPECT_EQ(back, text) << ask("gateway");
}

TEST(IotappNexoPeer, ACallComesUpCarriesDataAndComesBackAfterTheNetworkWent) {
  with_clients("", [] {
    ASSERT_EQ(iot_dss_init(), 0);
    iot_dss_request r{};
    r.callback = on_dss;
    r.apn = "internet";
    r.family = IOT_DSS_FAMILY_V4;
    // Static so that the lambdas without captures below can name it. A static is initialised once,
    // hence the separate assignment that clears it on each run.
    static iot_dss_entry *e;
    e = nullptr;
    run_on_thread([&] { e = iot_dss_register(&r); });
    ASSERT_NE(e, nullptr);
    // A result of 0 says that the request was taken, not that the call is up; the connection is
    // told later through on_dss.
    run_on_thread([] { EXPECT_EQ(iot_dss_start(e), 0); });
    ASSERT_TRUE(eventually([] { return dss_saw(IOT_DSS_EV_CONNECTED); })) << ask("netsvc");
    char name[32] = {};
    run_on_thread([&] { EXPECT_EQ(iot_dss_get_iface_name(e, name, sizeof name), 0); });
    EXPECT_STREQ(name, "rmnet_data0");
    exchange("through the gateway and back");
    // The network goes: no service, and the modem drops the call.
    dss_clear();
    ASSERT_EQ(ask("scenario set nas.lte 0"), "OK");
    ASSERT_TRUE(eventually([] { return dss_saw(IOT_DSS_EV_NO_SERVICE); }));
    // The modem's drop is given separately from the loss of service. No stop was requested, so the
    // end has to be told as LOST and not as STOPPED.
    ASSERT_EQ(ask("netsvc wds status 1"), "OK");
    ASSERT_TRUE(eventually([] { return dss_saw(IOT_DSS_EV_LOST); })) << ask("netsvc");
    // The client asks again: the module waits for full service first.
    dss_clear();
    // The events were cleared just before, so the NO_SERVICE awaited next answers this start and
    // is not the one from the outage. The start itself still returns 0: without service the
    // request is kept, not refused.
    run_on_thread([] { EXPECT_EQ(iot_dss_start(e), 0); });
    ASSERT_TRUE(eventually([] { return dss_saw(IOT_DSS_EV_NO_SERVICE); })) << "the module's own report";
    EXPECT_FALSE(dss_saw(IOT_DSS_EV_CONNECTED)) << "no start without service";
    // No second start follows: the pending request has to go ahead by itself once the NAS and
    // data-system reports show service again.
    ASSERT_EQ(ask("scenario set nas.lte 2"), "OK");
    ASSERT_EQ(ask("scenario set dsd.systems 3/0/0x1000"), "OK");
    ASSERT_TRUE(eventually([] { return dss_saw(IOT_DSS_EV_CONNECTED); })) << ask("netsvc");
    exchange("again after the network came back");
    run_on_thread([] { EXPECT_EQ(iot_dss_stop(e), 0); });
    // Waits for the end of the call before the entry is released, so that the event still finds
    // its entry registered.
    ASSERT_TRUE(eventually([] { return dss_saw(IOT_DSS_EV_STOPPED); })) << ask("netsvc");
    run_on_thread([] { iot_dss_release(e); });
  });
}

}  // namespace
