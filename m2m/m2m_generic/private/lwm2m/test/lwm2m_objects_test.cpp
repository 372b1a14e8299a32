// The module maker's objects and the agent utilities: device data and its
// boundaries, application data, update markers, the radio-disable period
// on the RTC, state clean-up; the device object's reads and its clock;
// every writable resource refusing out-of-range values; the firmware
// object's state machine on the download results; the AT command object
// on an AT instance whose parser side the test plays.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>

#include "lwm2m_agent_client.h"
#include "lwm2m_agent_env.h"
#include "lwm2m_observers.h"
#include "nimb_ati.h"
#include "nimb_info.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_utils_files.h"
#include "ostra_lwm2m_utils_os.h"
#include "ostra_objects.h"
#include "tx_api.h"

namespace {

std::map<uint32_t, std::string> g_info;
uint32_t info_source(uint32_t selector, const char **text) {
  auto it = g_info.find(selector);
  if (it == g_info.end()) return 0;
  *text = it->second.c_str();
  return 1;
}

struct modes {
  int calls = 0;
  uint8_t last = 0xFF;
} g_modes;
int32_t record_mode(uint32_t, uint8_t mode, uint8_t) {
  ++g_modes.calls;
  g_modes.last = mode;
  return 0;
}

// The parser side of AT instance 2: every attach succeeds.
uint32_t port_map(uint32_t, uint32_t *available) {
  *available = 1;
  return 1;
}
int32_t attach(uint32_t, uint32_t) { return 0; }
uint32_t attached(uint32_t) { return 0; }
const nimb_ati_stack_ops kStack = {port_map, attach, attach, attached};
int g_notified;
void notified(uint32_t, uint32_t) { ++g_notified; }

// An agent client of the calling task with the objects of a customisation.
struct agent {
  lwm2m_client_config cfg{};
  lwm2m_client_record rec{};
  Lwm2mAgentClient *a = nullptr;
  Lwm2mStaticClient *sc = nullptr;
  Lwm2mCore *core = nullptr;
  explicit agent(uint8_t customisation) {
    lwm2m_config_defaults(&cfg);
    cfg.customization = customisation;
    snprintf(cfg.dm_binding_mode, sizeof cfg.dm_binding_mode, "UQ");
    rec.values = &cfg;
    setTaskClientRecord(0, &rec);
    setTaskIdentifier(0, 0);
    setTaskCustomizationIDForTask(0, "KRV");
    ostra_lwm2m_utils_info_source_set(info_source);
    a = lwm2m_agent_client_new("hx-agent", "lwm2m/KRV/", nullptr, 0, customisation, &cfg);
    EXPECT_NE(a, nullptr);
    rec.client_instance = a;
    sc = a->Static;
    core = lwm2m_agent_client_core(a);
    ostra_lwm2m_objects_define(sc);
  }
  ~agent() {
    rec.client_instance = nullptr;
    lwm2m_agent_client_free(a);
    setTaskClientRecord(0, nullptr);
    ostra_lwm2m_utils_reset_state();
    ostra_firmware_object_reset_state();
    ostra_device_object_reset_state();
    ostra_conn_stats_object_reset_state();
    ostra_lwm2m_utils_gnss_reset_state();
  }
  // A read through the handler: the code and the bytes.
  int read(int32_t o, int32_t i, int32_t r, int32_t ri, std::string *out) {
    const void *v = nullptr;
    uint16_t n = 0;
    if (Lwm2mCore_GetResourceInstanceValue(core, o, i, r, ri, &v, &n) < 0) return core_last_result();
    out->assign(static_cast<const char *>(v), n);
    return 205;
  }
  int32_t read_int(int32_t o, int32_t r, int32_t ri = 0) {
    std::string v;
    EXPECT_EQ(read(o, 0, r, ri, &v), 205) << o << "/0/" << r;
    int32_t x = 0;
    int64_t y = 0;
    if (v.size() == 4) memcpy(&x, v.data(), 4);
    if (v.size() == 8) memcpy(&y, v.data(), 8), x = static_cast<int32_t>(y);
    return x;
  }
  // The APN profile's default instance is its context's cid (1 here).
  static int32_t instance_of(int32_t o) { return o == 11 ? 1 : 0; }
  int write(int32_t o, int32_t r, const void *v, uint16_t n, int32_t ri = 0) {
    return Lwm2mCore_SetResourceInstanceValue(core, o, instance_of(o), r, ri, v, n) == 0 ? 204 : core_last_result();
  }
  int write(int32_t o, int32_t r, const std::string &text, int32_t ri = 0) {
    return write(o, r, text.data(), (uint16_t)text.size(), ri);
  }
  int execute(int32_t o, int32_t r) { return Lwm2mCore_Execute(core, o, instance_of(o), r, nullptr, 0); }
  void fw(uint32_t *state, uint32_t *result) { ASSERT_EQ(ostra_firmware_object_get_state_result(sc, state, result), 0); }
};

std::string i64(int64_t v) { return std::string(reinterpret_cast<const char *>(&v), 8); }

void on_agent(const std::function<void()> &body) {
  lat::boot([&] { lat::on_task("KRV", body); });
}

TEST(Lwm2mUtils, DeviceDataAtItsBoundaries) {
  on_agent([] {
    ostra_lwm2m_utils_info_source_set(info_source);
    g_info = {{NIMB_INFO_MODEL, "HX300"}, {NIMB_INFO_MSISDN, "393401234567"},
              {NIMB_INFO_TERMINAL_ID, std::string(32, 'a') + ",2"}};
    char buf[8];
    EXPECT_EQ(ostra_lwm2m_utils_get_info(buf, sizeof buf, 14, nullptr), -2);
    EXPECT_EQ(ostra_lwm2m_utils_get_info(buf, 6, NIMB_INFO_MODEL, nullptr), 0) << "five characters fit six";
    EXPECT_STREQ(buf, "HX300");
    EXPECT_EQ(ostra_lwm2m_utils_get_info(buf, 5, NIMB_INFO_MODEL, nullptr), -1);
    EXPECT_TRUE(lat::traced("LEN ERROR"));
    for (auto [in, out] : {std::pair<const char *, const char *>{"", "0"}, {"7", "07"}, {"12", "12"}}) {
      g_info[NIMB_INFO_IMEISV] = in;
      ASSERT_EQ(ostra_lwm2m_utils_get_svn(buf, sizeof buf), 0);
      EXPECT_STREQ(buf, out) << in;
    }
    uint8_t type = 9;
    EXPECT_EQ(ostra_lwm2m_utils_get_tid_type(&type), -1) << "type 2 is none";
    char tid[33];
    EXPECT_EQ(ostra_lwm2m_utils_get_tid_value(tid, 32), -2);
    ASSERT_EQ(ostra_lwm2m_utils_get_tid_value(tid, 33), 0);
    EXPECT_EQ(std::string(tid), std::string(32, 'a'));
    char msisdn[50];
    ASSERT_EQ(ostra_lwm2m_utils_get_msisdn(msisdn, sizeof msisdn, 0), 0);
    EXPECT_STREQ(msisdn, "393401234567") << "not the VZW agent: unchanged";
    EXPECT_EQ(ostra_lwm2m_utils_get_msisdn(msisdn, 12, 0), -1) << "no room for the terminator";
    g_info.erase(NIMB_INFO_MSISDN);
    EXPECT_EQ(ostra_lwm2m_utils_get_msisdn(msisdn, sizeof msisdn, 0), -2);
    ostra_lwm2m_utils_reset_state();
  });
}

TEST(Lwm2mUtils, ApplicationDataBlocksAndTheirLimits) {
  on_agent([] {
    std::string full(512, 'x');
    EXPECT_EQ(ostra_lwm2m_utils_set_appdata(0, full.data(), 512, 9), 0);
    EXPECT_EQ(ostra_lwm2m_utils_set_appdata(0, (full + "y").data(), 513, 9), -1);
    EXPECT_EQ(ostra_lwm2m_utils_set_appdata(2, "a", 1, 0), -1) << "kind";
    EXPECT_EQ(ostra_lwm2m_utils_set_appdata(1, "a", 1, 10), -1) << "instance";
    lwm2m_generic_data out = {0, nullptr};
    ASSERT_EQ(ostra_lwm2m_utils_get_appdata(0, &out, 9), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data), out.length), full) << "the refused write changed nothing";
    ASSERT_EQ(ostra_lwm2m_utils_get_appdata(1, &out, 9), 0);
    EXPECT_EQ(out.length, 0u) << "the other kind is its own";
    ostra_lwm2m_utils_free_generic_data(&out);
    ostra_lwm2m_utils_reset_state();
  });
}

TEST(Lwm2mUtils, UpdateMarkersAndStateDirectories) {
  on_agent([] {
    ASSERT_EQ(lat::put("/FOTA_SUCCESS", "1"), 0);
    uint8_t flag = 9;
    ASSERT_EQ(ostra_lwm2m_utils_fota_success_check(&flag, 0), 0);
    EXPECT_EQ(flag, 0) << "success alone names no agent";
    ASSERT_EQ(lat::put("/FOTA_LWM2M_KRV", "1"), 0);
    ASSERT_EQ(lat::put("/FOTA_LWM2M_CAR", "1"), 0);
    ASSERT_EQ(ostra_lwm2m_utils_fota_success_check(&flag, 0), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(ostra_lwm2m_utils_fota_success_remove(2), 0);
    for (const char *m : {"FOTA_SUCCESS", "FOTA_LWM2M_KRV", "FOTA_LWM2M_CAR"})
      EXPECT_NE(ostra_lwm2m_utils_files_exists(m), 0) << m;
    EXPECT_EQ(ostra_lwm2m_utils_remove_state_dirs(std::string(114, 'd').c_str()), -2);
    // After an update both this agent and the module maker's own lose their
    // state; the marker goes when both succeeded.
    for (const char *f : {"/lwm2m/ATT/CUR/3_0", "/lwm2m/ATT/BST/3_0", "/lwm2m/ATT/custom/x", "/lwm2m/KRV/CUR/3_0",
                          "/lwm2m/KRV/custom/x", "/lwm2m/fwUpdated", "/lwm2m/KRV/DEF/3_0"})
      ASSERT_EQ(lat::put(f, "x"), 0);
    ASSERT_EQ(ostra_lwm2m_utils_check_factory_reset(1, "ATT"), 0);
    for (const char *d : {"lwm2m/ATT/CUR", "lwm2m/ATT/BST", "lwm2m/ATT/custom", "lwm2m/KRV/CUR", "lwm2m/KRV/custom",
                          "lwm2m/fwUpdated"})
      EXPECT_NE(ostra_lwm2m_utils_files_exists(d), 0) << d;
    EXPECT_EQ(ostra_lwm2m_utils_files_exists("lwm2m/KRV/DEF/3_0"), 0) << "the defaults stay";
    ostra_lwm2m_utils_reset_state();
  });
}

TEST(Lwm2mUtils, TheRadioDisablePeriodEndsAtItsDeadline) {
  on_agent([] {
    g_modes = {};
    ostra_lwm2m_utils_operating_mode_set(record_mode);
    lat::set_clock(1700000000);
    EXPECT_EQ(ostra_lwm2m_utils_check_disable_radio_state(0), 4) << "none active";
    ASSERT_EQ(ostra_lwm2m_utils_set_disable_radio_period(0, 5), 0);
    EXPECT_EQ(g_modes.last, 1) << "radio off";
    ASSERT_EQ(ostra_lwm2m_utils_set_disable_radio_period(0, 5), 0) << "a second set keeps its one timer";
    uint16_t minutes = 0;
    ASSERT_EQ(ostra_lwm2m_utils_get_disable_radio_period(&minutes), 0);
    EXPECT_EQ(minutes, 5);
    lat::set_clock(1700000000 + 299);
    EXPECT_EQ(ostra_lwm2m_utils_check_disable_radio_state(0), 2);
    lat::set_clock(1700000000 + 300);
    EXPECT_EQ(ostra_lwm2m_utils_check_disable_radio_state(0), 1);
    EXPECT_EQ(g_modes.last, 0) << "radio on again";
    EXPECT_EQ(ostra_lwm2m_utils_check_disable_radio_state(0), 4);
    ASSERT_EQ(ostra_lwm2m_utils_get_disable_radio_period(&minutes), 0);
    EXPECT_EQ(minutes, 0);
    ostra_lwm2m_utils_reset_state();
  });
}

TEST(Lwm2mObjects, TheDeviceObjectReadsTheModuleAndItsClock) {
  on_agent([] {
    g_info = {{NIMB_INFO_MANUFACTURER, "Ostra"}, {NIMB_INFO_MODEL, "HX300"}, {NIMB_INFO_SERIAL, "356938035643809"},
              {NIMB_INFO_FW_VERSION, "1.2.3"}, {NIMB_INFO_SW_VERSION, "A01\r\n"}, {NIMB_INFO_HW_REVISION, "1.0"}};
    agent g(LWM2M_CUSTOM_VZW);
    std::string v;
    for (auto [r, text] : std::initializer_list<std::pair<int32_t, const char *>>{
             {0, "Ostra"}, {1, "HX300"}, {2, "356938035643809"}, {3, "1.2.3"}, {18, "1.0"}, {16, "UQ"}}) {
      ASSERT_EQ(g.read(3, 0, r, 0, &v), 205) << r;
      EXPECT_EQ(v, text) << r;
    }
    // The software version is the version alone: the modem's string is a
    // title line and the version up to a carriage return.
    for (auto [text, version] : std::initializer_list<std::pair<const char *, const char *>>{
             {"HX300 modem\n1.2.3\r", "1.2.3"}, {"A01\r\n", "A01"}, {"A02", "A02"}}) {
      g_info[NIMB_INFO_SW_VERSION] = text;
      ASSERT_EQ(g.read(3, 0, 19, 0, &v), 205);
      EXPECT_EQ(v, version) << text;
    }
    // A scenario change shows in the next read.
    g_info[NIMB_INFO_FW_VERSION] = "1.2.4";
    ASSERT_EQ(g.read(3, 0, 3, 0, &v), 205);
    EXPECT_EQ(v, "1.2.4");
    EXPECT_EQ(g.read_int(3, 9), 100) << "the value store's battery level";
    EXPECT_GT(g.read_int(3, 21), 0) << "total file-system space";
    ASSERT_EQ(g.write(3, 14, "UTC-00:45"), 204);
    ASSERT_EQ(g.read(3, 0, 14, 0, &v), 205);
    EXPECT_EQ(v, "UTC-00:45");
    ASSERT_EQ(g.write(3, 14, "UTC+05:30"), 204);
    ASSERT_EQ(g.read(3, 0, 14, 0, &v), 205);
    EXPECT_EQ(v, "UTC+05:30");
    int64_t t = 1700000000;
    ASSERT_EQ(g.write(3, 13, &t, 8), 204);
    ASSERT_EQ(g.read(3, 0, 13, 0, &v), 205);
    int64_t back = 0;
    memcpy(&back, v.data(), 8);
    EXPECT_GE(back, t);
    EXPECT_LT(back, t + 5);
    // The whole instance reads though the battery's handler has nothing.
    TreeNode *tree = nullptr;
    const int32_t oir[2] = {3, 0};
    EXPECT_EQ(tree_build_from_path(&tree, &g.core->Data, Lwm2mRequestOrigin_Server, oir, 2, TreeBuilderFilter_Read),
              200);
    tree_node_delete(tree);
    EXPECT_EQ(g.execute(3, 12), 204) << "error codes cleared";
  });
}

// Every writable resource, a value it must not take: the answer, and the
// value that stays.
TEST(Lwm2mObjects, OutOfRangeWritesAreRefusedAndChangeNothing) {
  on_agent([] {
    g_info = {{NIMB_INFO_SW_VERSION, "A01"}};
    struct row {
      uint8_t customisation;
      int32_t object, resource;
      std::string value;
      int code;
      int32_t ri = 0;
    } rows[] = {
        {LWM2M_CUSTOM_VZW, 3, 13, std::string(9, '\1'), 500},   // a time of nine bytes
        {LWM2M_CUSTOM_VZW, 3, 14, "UTC+05:20", 400},           // minutes not quarter hours
        {LWM2M_CUSTOM_VZW, 3, 14, "UTC+25:00", 400},           // beyond a day
        {LWM2M_CUSTOM_OSTRA, 3, 14, "+05:30 and more", 400},   // text behind the zone
        {LWM2M_CUSTOM_OSTRA, 3, 14, "05:30", 400},             // no sign
        {LWM2M_CUSTOM_VZW, 5, 4, std::string("\2\0\0\0\0\0\0\0", 8), 400},  // no boolean
        {LWM2M_CUSTOM_OSTRA, 5, 0, "package bytes", 500},       // pull only
        {LWM2M_CUSTOM_OSTRA, 5, 1, std::string(255, 'h'), 500}, // a URI too long
        {LWM2M_CUSTOM_OSTRA, 33206, 0, "+CGMR", 400},           // no AT prefix
        {LWM2M_CUSTOM_OSTRA, 33206, 0, "AT;AT", 400},           // two commands
        {LWM2M_CUSTOM_OSTRA, 33206, 0, "AT\r\nATD1", 400},      // two lines
        {LWM2M_CUSTOM_OSTRA, 11, 0, std::string(33, 'p'), 500},  // a profile name too long
        {LWM2M_CUSTOM_ATT, 11, 4, std::string("\2\0\0\0\0\0\0\0", 8), 500},  // authentication 2
        {LWM2M_CUSTOM_TMO, 11, 4, std::string("\1\1\0\0\0\0\0\0", 8), 500},  // 257 is no 1
        {LWM2M_CUSTOM_OSTRA, 11, 24, std::string(8, '\0'), 500},  // PDN type 0
        {LWM2M_CUSTOM_ATT, 11, 3, std::string("\2", 1), 500},   // no boolean (nor an APN here)
        {LWM2M_CUSTOM_OSTRA, 7, 8, i64(-1), 500},                // a negative collection period
        {LWM2M_CUSTOM_ATT, 7, 8, i64(4294968), 500},             // a period past 32 bits of milliseconds
        {LWM2M_CUSTOM_OSTRA, 33211, 0, "\2", 400},               // Service Enable: no boolean
        {LWM2M_CUSTOM_OSTRA, 33211, 0, std::string("\1\0", 2), 400},  // nor two bytes
        {LWM2M_CUSTOM_OSTRA, 33211, 2, i64(1), 400},             // a polling period below 2
        {LWM2M_CUSTOM_OSTRA, 33211, 3, "/0/0/0", 400},           // object 0 is no observation
        {LWM2M_CUSTOM_OSTRA, 33211, 3, "/3/0", 400},             // no resource
        {LWM2M_CUSTOM_OSTRA, 33211, 3, "/3/0/13x", 400},         // text behind the path
        {LWM2M_CUSTOM_OSTRA, 33211, 3, "/65535/0/1", 400},       // object beyond 65534
        {LWM2M_CUSTOM_OSTRA, 33211, 3, "/3/0/13", 400, 10},      // slot 10 does not exist
        {LWM2M_CUSTOM_OSTRA, 10, 0, std::string(22, '1'), 500},  // a service centre too long
        {LWM2M_CUSTOM_OSTRA, 10, 1, i64(65536), 500},            // radio-off minutes past 16 bits
        {LWM2M_CUSTOM_TMO, 10, 4, i64(599), 500},                // PSM timer below 600
        {LWM2M_CUSTOM_TMO, 10, 4, i64(85708801), 500},           // and above its top
        {LWM2M_CUSTOM_OSTRA, 10, 5, i64(1), 500},                // active timer below 2
        {LWM2M_CUSTOM_TESTFEST, 10, 5, i64(1861), 500},          // and above 1860
        {LWM2M_CUSTOM_OSTRA, 10, 8, std::string(2, '\5'), 500},  // eDRX is one byte
        {LWM2M_CUSTOM_OSTRA, 10, 9, "", 500},
        {LWM2M_CUSTOM_OSTRA, 10, 14, i64(4), 500},               // modes beyond PSM and eDRX
        {LWM2M_CUSTOM_VZW, 4, 30000, std::string(64, 'a'), 500, 1},  // an APN too long
        {LWM2M_CUSTOM_VZW, 4, 30000, "apn", 500, 3},             // no such APN instance
        {LWM2M_CUSTOM_OSTRA, 4, 30000, "apn", 404},              // undefined but under "VZW"
        {LWM2M_CUSTOM_TMO, 33209, 10, std::string(2, '\1'), 500},  // a float of two bytes
        {LWM2M_CUSTOM_TMO, 33209, 12, i64(1ll << 33), 500},      // an accuracy past 32 bits
        {LWM2M_CUSTOM_TMO, 33209, 14, std::string(3, '\1'), 500},  // a time of three bytes
        {LWM2M_CUSTOM_TMO, 33209, 11, std::string(16, '\1'), 500},  // a float of sixteen bytes
        {LWM2M_CUSTOM_TMO, 33209, 13, i64(-(1ll << 40)), 500},   // a fix type past 32 bits
        {LWM2M_CUSTOM_TMO, 33209, 15, std::string(3, '\1'), 500},  // no integer width
        {LWM2M_CUSTOM_OSTRA, 33205, 1, std::string(513, 'd'), 500},  // a block beyond 512 bytes
        {LWM2M_CUSTOM_OSTRA, 33205, 2, i64(-2), 500},            // a negative application id
        {LWM2M_CUSTOM_OSTRA, 33205, 0, "up", 405},               // uplink is the module's
        {LWM2M_CUSTOM_ATT, 16, 0, std::string(255, 'i'), 500},   // an identity too long
        {LWM2M_CUSTOM_ATT, 10308, 4, i64(-1), 500},              // negative retries
        {LWM2M_CUSTOM_ATT, 10308, 6, i64(1ll << 32), 500},       // a back-off past 32 bits
        {LWM2M_CUSTOM_ATT, 10308, 5, i64(-30), 500},             // a negative retry period
    };
    for (const row &w : rows) {
      agent g(w.customisation);
      std::string before, after;
      int32_t i = agent::instance_of(w.object);
      int readable = g.read(w.object, i, w.resource, w.ri, &before);
      EXPECT_EQ(g.write(w.object, w.resource, w.value, w.ri), w.code)
          << w.object << "/0/" << w.resource << "/" << w.ri << " " << w.value.substr(0, 16);
      if (readable == 205) {
        ASSERT_EQ(g.read(w.object, i, w.resource, w.ri, &after), 205);
        EXPECT_EQ(after, before) << w.object << "/0/" << w.resource;
      }
    }
  });
}

TEST(Lwm2mObjects, TheApnProfileKeepsItsNameAndStandsForAContext) {
  on_agent([] {
    agent g(LWM2M_CUSTOM_OSTRA);
    std::string v;
    ASSERT_EQ(g.write(11, 0, std::string(32, 'p')), 204) << "32 characters fit";
    ASSERT_EQ(g.read(11, 1, 0, 0, &v), 205);
    EXPECT_EQ(v, std::string(32, 'p'));
    EXPECT_NE(g.read(11, 1, 9, 0, &v), 205) << "connection times only under ATT";
    EXPECT_EQ(g.execute(11, 0), 405);
  });
}

TEST(Lwm2mObjects, TheFirmwareObjectFollowsItsUriAndDownloadResults) {
  on_agent([] {
    g_info = {{NIMB_INFO_SW_VERSION, "A01\r\nB"}};
    agent g(LWM2M_CUSTOM_OSTRA);
    uint32_t s = 9, r = 9;
    std::string v;
    ASSERT_EQ(g.read(5, 0, 7, 0, &v), 205);
    EXPECT_EQ(v, "A01") << "cut at the line end";
    EXPECT_EQ(g.read_int(5, 8, 0), 2);
    EXPECT_EQ(g.read_int(5, 8, 1), 3);
    struct step {
      const char *uri;
      uint32_t state, result;
    } steps[] = {
        {"ftp://u:p@host/pkg", 0, 9},      // FTP is not in force
        {"gopher://host/pkg", 0, 7},       // no scheme of the table
        {"http://host", 0, 8},             // no path: not parsed
        {"http://host:99999/pkg", 0, 8},   // no port
        {"http://127.0.0.1/pkg", 0, 4},    // no FOTA handle from here on
        {"", 0, 0},                        // cleaned
    };
    for (const step &st : steps) {
      // No download leaves this test.
      if (strcmp(st.uri, "http://127.0.0.1/pkg") == 0) ostra_lwm2m_utils_fota_deinit();
      EXPECT_EQ(g.write(5, 1, st.uri), 204) << st.uri;
      g.fw(&s, &r);
      EXPECT_EQ(s, st.state) << st.uri;
      EXPECT_EQ(r, st.result) << st.uri;
    }
    ASSERT_EQ(g.read(5, 0, 1, 0, &v), 205);
    EXPECT_EQ(v, "");
    EXPECT_EQ(g.execute(5, 2), 400) << "nothing downloaded";
    // The download's end, by its result code.
    auto *rec = reinterpret_cast<void *>(*getTaskLwm2mHandleData(0, LWM2M_HND_FOTA));
    ASSERT_NE(rec, nullptr);
    struct end {
      uint32_t event;
      uint8_t code;
      uint32_t state, result;
    } ends[] = {
        {FOTA_EVENT_HTTP, 2, 0, 7}, {FOTA_EVENT_HTTP, 3, 2, 8}, {FOTA_EVENT_FTP, 3, 0, 8},
        {FOTA_EVENT_HTTP, 7, 0, 4}, {FOTA_EVENT_FTP, 8, 0, 2},  {FOTA_EVENT_HTTP, 11, 2, 8},
    };
    for (const end &e : ends) {
      ASSERT_EQ(g.write(5, 1, "http://127.0.0.1/pkg"), 204);
      nimb_fota_download_response resp = {e.code, 0};
      ostra_firmware_object_fota_cb(nullptr, e.event, 8, &resp, rec);
      g.fw(&s, &r);
      EXPECT_EQ(s, e.state) << (int)e.code;
      EXPECT_EQ(r, e.result) << (int)e.code;
      ASSERT_EQ(g.write(5, 1, ""), 204);
    }
    // A cleaned URI ignores a late result.
    nimb_fota_download_response late = {3, 0};
    ostra_firmware_object_fota_cb(nullptr, FOTA_EVENT_HTTP, 8, &late, rec);
    g.fw(&s, &r);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(r, 0u);
  });
}

TEST(Lwm2mObjects, TheFirmwareObjectReportsAnUpdateItOrderedAfterTheRestart) {
  on_agent([] {
    ASSERT_EQ(lat::put("/FOTA_SUCCESS", "1"), 0);
    ASSERT_EQ(lat::put("/FOTA_LWM2M_KRV", "1"), 0);
    agent g(LWM2M_CUSTOM_OSTRA);
    EXPECT_EQ(g.read_int(5, 5), 1);
  });
}

TEST(Lwm2mObjects, TheAtCommandObjectRunsALineAndCollectsItsAnswer) {
  on_agent([] {
    nimb_ati_stack_set(&kStack);
    {
      agent g(LWM2M_CUSTOM_OSTRA);
      ASSERT_NE(getTaskLwm2mHandle(0, LWM2M_HND_ATI), 0u) << "the agent's AT instance";
      ASSERT_EQ(nimb_ati_set_notify(2, notified), 0);
      std::string v;
      EXPECT_EQ(g.execute(33206, 4), 500) << "no command yet";
      ASSERT_EQ(g.write(33206, 0, "at+cgmr"), 204);
      ASSERT_EQ(g.write(33206, 0, "AT"), 204);
      ASSERT_EQ(g.execute(33206, 4), 204);
      char line[16] = {};
      ASSERT_EQ(nimb_ati_read_cmd(2, line, sizeof line), 3);
      EXPECT_STREQ(line, "AT\r");
      ASSERT_EQ(g.read(33206, 0, 2, 0, &v), 205);
      EXPECT_EQ(v, "RUNNING");
      EXPECT_EQ(g.write(33206, 0, "ATI"), 500) << "running";
      EXPECT_EQ(g.execute(33206, 4), 500) << "running";
      EXPECT_EQ(nimb_ati_read_cmd(2, line, sizeof line), 0) << "nothing sent twice";
      // The parser answers: 600 bytes fill response 0 and part of 1; its
      // states come as the instance's events.
      std::string answer = std::string(594, 'r') + "\r\nOK\r\n";
      ASSERT_EQ(nimb_ati_running_state(2, 1), 0);
      ASSERT_EQ(nimb_ati_write_resp(2, answer.data(), (uint32_t)answer.size()), 600);
      ASSERT_EQ(g.read(33206, 0, 2, 0, &v), 205);
      EXPECT_EQ(v, "IDLE") << "the final result code ends the run";
      ASSERT_EQ(nimb_ati_running_state(2, 0), 0);
      ASSERT_EQ(g.read(33206, 0, 2, 0, &v), 205);
      EXPECT_EQ(v, "IDLE");
      ASSERT_EQ(g.read(33206, 0, 1, 0, &v), 205);
      EXPECT_EQ(v, answer.substr(0, 512));
      ASSERT_EQ(g.read(33206, 0, 1, 1, &v), 205);
      EXPECT_EQ(v, answer.substr(512));
      ASSERT_EQ(g.read(33206, 0, 1, 5, &v), 205);
      EXPECT_EQ(v, "") << "nothing filled there";
      // A new command clears the answer of the last.
      ASSERT_EQ(g.write(33206, 0, "ATE0"), 204);
      ASSERT_EQ(g.read(33206, 0, 1, 0, &v), 205);
      EXPECT_EQ(v, "");
    }
    nimb_ati_stack_set(nullptr);
  });
}

}  // namespace

// Start and Stop: SMSS values 250 then 3 count 9 sent messages; Stop with a
// collection period changes nothing; the counts stay readable after Stop
// and the next Start clears them.
TEST(Lwm2mObjects, ConnectivityStatisticsCountBetweenStartAndStop) {
  on_agent([] {
    g_info = {{NIMB_INFO_SMS_REF, "250"}};
    agent g(LWM2M_CUSTOM_OSTRA);
    EXPECT_EQ(g.execute(7, 6), 204);
    g_info[NIMB_INFO_SMS_REF] = "3";
    EXPECT_EQ(g.read_int(7, 0), 9) << "counted modulo 256";
    ASSERT_EQ(g.write(7, 8, i64(400)), 204);
    EXPECT_EQ(g.execute(7, 7), 204) << "Stop answers with a period too";
    g_info[NIMB_INFO_SMS_REF] = "5";
    EXPECT_EQ(g.read_int(7, 0), 11) << "a period keeps the collection going";
    ASSERT_EQ(g.write(7, 8, i64(0)), 204);
    EXPECT_EQ(g.execute(7, 7), 204);
    g_info[NIMB_INFO_SMS_REF] = "9";
    EXPECT_EQ(g.read_int(7, 0), 11) << "nothing counted after Stop";
    EXPECT_EQ(g.read_int(7, 2), 0) << "no PDP counters here";
    EXPECT_EQ(g.execute(7, 6), 204);
    EXPECT_EQ(g.read_int(7, 0), 0) << "Start clears";
    std::string v;
    EXPECT_EQ(g.read(7, 0, 6, 0, &v), 500) << "Start is no value";
    EXPECT_EQ(g.execute(7, 7), 204);
  });
}

// The critical observations read back as their paths, an empty write clears
// a slot, and URCs cannot be switched during a bootstrap.
TEST(Lwm2mObjects, ServicesManagementKeepsItsObservationsAndSettings) {
  on_agent([] {
    agent g(LWM2M_CUSTOM_OSTRA);
    EXPECT_EQ(g.read_int(33211, 2), 1800) << "the polling period a new instance starts from";
    ASSERT_EQ(g.write(33211, 3, std::string("/3/0/13"), 0), 204);
    ASSERT_EQ(g.write(33211, 3, std::string("/4/0/2"), 4), 204);
    std::string v;
    ASSERT_EQ(g.read(33211, 0, 3, 4, &v), 205);
    EXPECT_EQ(v, "/4/0/2");
    uint32_t n = 0;
    const ostra_critical_observation *list = ostra_service_mgmt_object_get_critical(g.sc, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(list[0].ObjectId, 3);
    EXPECT_EQ(list[0].ResourceId, 13);
    EXPECT_EQ(list[1].ObjectId, 4);
    ASSERT_EQ(g.write(33211, 3, std::string(""), 0), 204);
    ostra_service_mgmt_object_get_critical(g.sc, &n);
    EXPECT_EQ(n, 1u) << "an empty value clears its slot";
    ASSERT_EQ(g.read(33211, 0, 3, 0, &v), 205);
    EXPECT_EQ(v, "");
    ASSERT_EQ(g.write(33211, 2, i64(10)), 204);
    EXPECT_EQ(getClientConfig()->polling_period, 10u);
    ASSERT_EQ(g.write(33211, 0, std::string("\1"), 1), 204);
    EXPECT_EQ(ostra_lwm2m_utils_get_agent_flag(), 1) << "URCs switched on";
    EXPECT_EQ(g.read_int(33211, 1, 1), 1) << "and reported";
    Lwm2mCore_SetBootstrapState(g.core, 1);
    EXPECT_EQ(g.write(33211, 0, std::string(1, '\0'), 1), 400) << "not during a bootstrap";
    EXPECT_EQ(ostra_lwm2m_utils_get_agent_flag(), 1);
    Lwm2mCore_SetBootstrapState(g.core, 5);
    EXPECT_EQ(g.execute(33211, 0), 405);
  });
}

// A fix as the GNSS service reports it: each value behind its valid byte;
// a bearing of 300 degrees and a speed of 20 encode as 01 2C 14 00; the
// timestamp in seconds.
TEST(Lwm2mObjects, TheLocationObjectReadsTheLastFix) {
  on_agent([] {
    agent g(LWM2M_CUSTOM_OSTRA);
    std::string v;
    ASSERT_EQ(g.read(6, 0, 0, 0, &v), 205) << "no fix yet: zeros";
    uint8_t rep[LWM2M_GNSS_REPORT_BYTES] = {};
    auto put = [&](uint32_t at, double d) { memcpy(rep + at, &d, 8); };
    rep[0] = 1, put(8, 45.5);
    rep[16] = 0, put(24, 9.25);  // not valid
    rep[64] = 1, put(80, 19.6), put(88, 299.7);
    rep[96] = 1;
    uint64_t ms = 1700000000999ull;
    memcpy(rep + 104, &ms, 8);
    ostra_lwm2m_utils_gnss_set_report(rep);
    double d = 0;
    ASSERT_EQ(g.read(6, 0, 0, 0, &v), 205);
    ASSERT_EQ(v.size(), 8u);
    memcpy(&d, v.data(), 8);
    EXPECT_EQ(d, 45.5);
    ASSERT_EQ(g.read(6, 0, 1, 0, &v), 205);
    memcpy(&d, v.data(), 8);
    EXPECT_EQ(d, 0) << "a value without its valid byte";
    ASSERT_EQ(g.read(6, 0, 4, 0, &v), 205);
    EXPECT_EQ(v, std::string("\x01\x2C\x14\x00", 4));
    EXPECT_EQ(g.read_int(6, 5), 1700000000);
    rep[72] = 1;  // a velocity type other than horizontal
    ostra_lwm2m_utils_gnss_set_report(rep);
    EXPECT_EQ(g.read(6, 0, 4, 0, &v), 500);
    EXPECT_EQ(g.write(6, 0, i64(1)), 405);
  });
}

// The server's cell-based position: a 4-byte latitude reads back as 8
// bytes; a 4-byte time is sign-extended.
TEST(Lwm2mObjects, CellBasedLocationKeepsWhatTheServerWrote) {
  on_agent([] {
    agent g(LWM2M_CUSTOM_TMO);
    float f = 45.25f;
    ASSERT_EQ(g.write(33209, 10, &f, 4), 204);
    std::string v;
    ASSERT_EQ(g.read(33209, 0, 10, 0, &v), 205);
    ASSERT_EQ(v.size(), 8u);
    double d = 0;
    memcpy(&d, v.data(), 8);
    EXPECT_EQ(d, 45.25);
    int32_t t = -5;
    ASSERT_EQ(g.write(33209, 14, &t, 4), 204);
    EXPECT_EQ(g.read_int(33209, 14), -5);
  });
}

// Uplink never filled reads " "; a downlink write is the instance's block;
// the serial number is empty while the IMEI is the factory's; a new AT&T
// extension instance has its defaults; the portfolio under the ACL test
// reads the host items but does not take a write.
TEST(Lwm2mObjects, TheSmallObjectsAnswerFromTheirSources) {
  on_agent([] {
    g_info = {{NIMB_INFO_SERIAL, "356938035643809"}, {NIMB_INFO_FACTORY_SERIAL, "356938035643809"},
              {NIMB_INFO_ICCID, "89014103211118510720"}, {NIMB_INFO_IMSI, "310150123456789"}};
    {
      agent g(LWM2M_CUSTOM_OSTRA);
      std::string v;
      ASSERT_EQ(g.read(33205, 0, 0, 0, &v), 205);
      EXPECT_EQ(v, " ");
      ASSERT_EQ(g.write(33205, 1, std::string("\0\1down", 6)), 204);
      ASSERT_EQ(g.read(33205, 0, 1, 0, &v), 205);
      EXPECT_EQ(v, std::string("\0\1down", 6));
      lwm2m_generic_data block{};
      ASSERT_EQ(ostra_lwm2m_utils_get_appdata(1, &block, 0), 0);
      EXPECT_EQ(block.length, 6u) << "the application's block";
      ostra_lwm2m_utils_free_generic_data(&block);
      ASSERT_EQ(g.read(33207, 0, 2, 0, &v), 205);
      EXPECT_EQ(v, "356938035643809");
      ASSERT_EQ(g.read(33207, 0, 3, 0, &v), 205);
      EXPECT_EQ(v, "") << "the factory IMEI";
      g_info[NIMB_INFO_SERIAL] = "356938035643817";
      ASSERT_EQ(g.read(33207, 0, 3, 0, &v), 205);
      EXPECT_EQ(v, "356938035643817") << "a changed IMEI";
      EXPECT_EQ(g.write(33207, 2, "1"), 405);
    }
    {
      agent g(LWM2M_CUSTOM_ATT);
      EXPECT_EQ(g.read_int(10308, 4), 2);
      EXPECT_EQ(g.read_int(10308, 5), 0);
      EXPECT_EQ(g.read_int(10308, 6), 86400);
      std::string v;
      ASSERT_EQ(g.read(10308, 0, 1, 0, &v), 205);
      EXPECT_EQ(v, "89014103211118510720");
      ASSERT_EQ(g.read(10308, 0, 9, 0, &v), 205);
      EXPECT_EQ(v, "Mode A");
      ASSERT_EQ(g.write(10308, 5, i64(30)), 204);
      EXPECT_EQ(g.read_int(10308, 5), 30);
    }
    {
      agent g(LWM2M_CUSTOM_OSTRA);
      g.cfg.acl_test_active = 1;
      ostra_portfolio_object_define(g.sc);
      ostra_portfolio_object_create_default(g.sc);
      std::string v;
      ASSERT_EQ(g.read(16, 1, 0, 2, &v), 205) << "the host's model (its NV item waits)";
      EXPECT_EQ(v, "");
      EXPECT_EQ(g.write(16, 0, "model"), 500) << "only under ATT";
    }
  });
}

// The modem's PSM settings as its family keeps them: a set changes what the
// next get answers.
struct psm_settings {
  lwm2m_family_cb cb = nullptr;
  void *user = nullptr;
  uint32_t periodic = 3600, active = 60;
  uint8_t enabled = 0;
} g_psm;
int32_t p_init(uint32_t *h, lwm2m_family_cb cb, void *user) {
  g_psm.cb = cb, g_psm.user = user, *h = 0x77;
  return 1;
}
int32_t p_deinit(uint32_t) { return 1; }
void p_answer(uint32_t h, uint32_t event, uint32_t value) {
  uint8_t a[8] = {0, static_cast<uint8_t>(value ? 1 : 0)};
  memcpy(a + 4, &value, 4);
  g_psm.cb(h, event, sizeof a, a, g_psm.user);
}
int32_t p_get_enabled(uint32_t h) { return p_answer(h, 1, g_psm.enabled), 1; }
int32_t p_set_enabled(uint32_t h, uint8_t v) { return g_psm.enabled = v, p_answer(h, 2, 1), 1; }
int32_t p_get_active(uint32_t h) { return p_answer(h, 3, g_psm.active), 1; }
int32_t p_set_active(uint32_t h, uint32_t v) { return g_psm.active = v, p_answer(h, 4, 1), 1; }
int32_t p_get_periodic(uint32_t h) { return p_answer(h, 5, g_psm.periodic), 1; }
int32_t p_set_periodic(uint32_t h, uint32_t v) { return g_psm.periodic = v, p_answer(h, 6, 1), 1; }
const lwm2m_psm_family_ops kPsmFamily = {p_init,       p_deinit,     p_get_enabled,  p_set_enabled,
                                         p_get_active, p_set_active, p_get_periodic, p_set_periodic};

// The power-saving timers at their bounds: what is refused leaves the
// modem's value, what is taken reads back.
TEST(Lwm2mObjects, TheCellularConnectivityTimersKeepTheirBounds) {
  on_agent([] {
    g_psm = psm_settings{};
    ostra_lwm2m_utils_psm_family_set(&kPsmFamily);
    {
      agent g(LWM2M_CUSTOM_OSTRA);
      EXPECT_EQ(g.read_int(10, 4), 3600);
      struct bound {
        int32_t resource;
        int64_t value;
        int code;
      } bounds[] = {{4, 599, 500}, {4, 600, 204}, {4, 0, 204}, {4, 85708800, 204}, {4, 85708801, 500},
                    {5, 1, 500},   {5, 2, 204},   {5, 1860, 204}, {5, 1861, 500}, {5, 0, 204}};
      for (const bound &b : bounds) {
        int32_t before = g.read_int(10, b.resource);
        EXPECT_EQ(g.write(10, b.resource, i64(b.value)), b.code) << b.resource << " " << b.value;
        EXPECT_EQ(g.read_int(10, b.resource), b.code == 204 ? b.value : before) << b.resource << " " << b.value;
      }
    }
    ostra_lwm2m_utils_psm_family_set(nullptr);
  });
}

// The radio goes off on the timer's thread 4 s after the write, not at the
// write; a 0 switches it on at once.
std::atomic<int> g_radio_calls{0}, g_radio_mode{-1};
TX_SEMAPHORE g_radio_switched;
int32_t radio_mode(uint32_t, uint8_t mode, uint8_t) {
  g_radio_mode = mode;
  ++g_radio_calls;
  tx_semaphore_put(&g_radio_switched);
  return 0;
}

TEST(Lwm2mObjects, TheDisableRadioPeriodTakesEffectOnTheTimersThread) {
  on_agent([] {
    ostra_lwm2m_utils_operating_mode_set(radio_mode);
    lat::set_clock(1700000000);
    {
      agent g(LWM2M_CUSTOM_OSTRA);
      g_radio_calls = 0;
      tx_semaphore_create(&g_radio_switched, const_cast<CHAR *>("radio"), 0);
      ASSERT_EQ(g.write(10, 1, i64(10)), 204);
      EXPECT_EQ(g_radio_calls, 0) << "not at the write";
      ASSERT_EQ(tx_semaphore_get(&g_radio_switched, 30000), static_cast<UINT>(TX_SUCCESS));
      ASSERT_EQ(g_radio_calls, 1) << "switched off by the timer";
      EXPECT_EQ(g_radio_mode, 1);
      EXPECT_EQ(g.read_int(10, 1), 10);
      ASSERT_EQ(g.write(10, 1, i64(0)), 204);
      EXPECT_EQ(g_radio_mode, 0) << "on again at once";
      EXPECT_EQ(g.read_int(10, 1), 0);
      // A 0 written while a period waits drops it: the kernel's clock runs
      // past the 4 s and the radio stays on.
      ASSERT_EQ(tx_semaphore_get(&g_radio_switched, TX_NO_WAIT), static_cast<UINT>(TX_SUCCESS));
      ASSERT_EQ(g.write(10, 1, i64(7)), 204);
      ASSERT_EQ(g.write(10, 1, i64(0)), 204);
      ASSERT_EQ(tx_semaphore_get(&g_radio_switched, TX_NO_WAIT), static_cast<UINT>(TX_SUCCESS));
      EXPECT_NE(tx_semaphore_get(&g_radio_switched, 10000), static_cast<UINT>(TX_SUCCESS)) << "no radio-off after the 0";
      EXPECT_EQ(g_radio_mode, 0);
      tx_semaphore_delete(&g_radio_switched);
    }
    ostra_lwm2m_utils_reset_state();
  });
}

// The observation polling over five cycles 2 s apart with a period of 10:
// one of them announces every observation, the others only the critical
// ones; cycles closer than 2 s announce nothing.
TEST(Lwm2mObjects, ThePollingAnnouncesAllObservationsOnceAPeriodAndTheCriticalOnesBetween) {
  on_agent([] {
    agent g(LWM2M_CUSTOM_OSTRA);
    ASSERT_EQ(Lwm2mCore_AddServer(g.core, 1, "coap://127.0.0.1:5683", 60, "U"), 0);
    PeerAddress peer = g.core->Servers[0].Peer;
    const uint8_t token[1] = {5};
    // The device's current time changes with the clock, which the client
    // core is never told of.
    ASSERT_EQ(Lwm2m_Observe(&g.core->Observers, &peer, token, 1, 3, 0, 13, 0,
                            [](Lwm2mObserveStore *, const PeerAddress *, uint32_t, const uint8_t *, uint32_t, int32_t,
                               int32_t, int32_t, int, void *) {},
                            nullptr),
              0);
    Lwm2mObserver *ob = LookupObserver(&g.core->Observers, &peer, 3, 0, 13);
    ASSERT_NE(ob, nullptr);
    ASSERT_EQ(g.write(33211, 2, i64(10)), 204);
    uint32_t clock = 1700000000;
    auto cycles = [&](int n) {
      int marked = 0;
      for (int k = 0; k < n; ++k) {
        lat::set_clock(clock += 2);
        ob->changed = 0;
        ostra_lwm2m_utils_polling_cycle(g.sc);
        marked += ob->changed;
      }
      return marked;
    };
    EXPECT_EQ(cycles(5), 1) << "one full announcement in P/2 cycles";
    ob->changed = 0;
    lat::set_clock(clock + 1);
    ostra_lwm2m_utils_polling_cycle(g.sc);
    EXPECT_EQ(ob->changed, 0) << "1 s after the last cycle";
    ASSERT_EQ(g.write(33211, 3, std::string("/3/0/13"), 0), 204);
    EXPECT_EQ(cycles(5), 5) << "a critical observation on every cycle";
    ASSERT_EQ(g.write(33211, 3, std::string(""), 0), 204);
    // A clock set back does not stop the polling.
    clock -= 3600;
    EXPECT_EQ(cycles(5), 1);
  });
}
