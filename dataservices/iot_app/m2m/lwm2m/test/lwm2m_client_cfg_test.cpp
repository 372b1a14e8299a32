// The client's configuration, carrier APN and bootstrap files, the JSON
// reader, the persistence files across a restart and a power cut, and the
// security and server objects through the core's dispatch.
#include "lwm2m_client_cfg.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "efs.h"
#include "f3_msg_sink.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "kernel_fixture.h"
#include "lwm2m_fake_objects.h"
#include "lwm2m_service.h"
#include "test_fs.h"
#include "tx_api.h"
#include "vekt.h"

namespace {

// Exercises the client's file readers and its security and server objects inside one process.
// SetUp puts the global settings, hooks and change marks back before each test; tests that touch
// files run their body through with_fs and call restart to see what survives. Object tests either
// call an object's callbacks directly through create, write and the read helpers, or build a
// dm_client, whose context dispatches by path. Log texts arrive through kSink in g_logs, and
// on_sprintf and logged take this mutex around it.
std::mutex g_log_mutex;
// Grows over a whole test, so a text found by logged may stem from any earlier step. Tables that
// tie a text to one row clear it before that row.
std::vector<std::string> g_logs;

void no_send(const f3_msg_const *, uint32_t, uint32_t, const uint32_t *) {}
void no_var(const f3_msg_const *, uint32_t, va_list) {}
void no_log(const f3_msg_const_full *, uint32_t, uint32_t, uint32_t) {}
// Keeps the first variable argument as the text, which relies on that argument being a string. It
// reads from a copy, so the caller's va_list stays where it was.
void on_sprintf(const f3_msg_const_full *, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const char *text = va_arg(copy, const char *);
  va_end(copy);
  std::lock_guard<std::mutex> g(g_log_mutex);
  if (text != nullptr) g_logs.emplace_back(text);
}
void no_ext(const f3_msg_const_full *, uint32_t, const void *, uint32_t, const uint32_t *) {}
void no_ext_var(const f3_msg_const_full *, uint32_t, const void *, uint32_t, va_list) {}
// The entries are matched by position, so their order has to follow the members of f3_msg_sink. Of
// all the callbacks, on_sprintf alone keeps anything; the others drop their message.
const f3_msg_sink kSink = {no_send, no_var, no_log, on_sprintf, no_ext, no_ext_var, nullptr};

// Matches any substring of any stored text, so a test can name just the telling part of a message.
bool logged(const std::string &part) {
  std::lock_guard<std::mutex> g(g_log_mutex);
  for (const std::string &l : g_logs)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// Runs body inside kt::run after resetting the file system's layers and booting it, in that order,
// so no state of an earlier test carries over. An ASSERT that fails in body returns from that
// lambda alone; the code after with_fs still runs.
void with_fs(const std::function<void()> &body) {
  kt::run([&] {
    // a fresh boot's thread-local keys: the file system's errno takes one
    // per run, and there are sixteen
    vekt_tls_init();
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    tfs::boot();
    // The parent has to exist before the directory below it can be made, and both before body
    // writes its files there.
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/lwm2m", 0755);
    body();
  });
}

// The same files after a power cut: a new front end over what the flash holds.
void restart() {
  // Objects and globals in memory are untouched by this. To see what was really stored, a test has
  // to build new objects afterwards and load them.
  tfs::reboot();
}

// An absent file comes back as the text "<missing>", so it can be told from an empty one.
std::string file(const char *path) { return tfs::read_file(path); }

// The code under test keeps its settings, service tables, hooks and context in globals, so the
// tests are independent of each other just as far as this fixture puts those back.
class ClientCfg : public testing::Test {
 protected:
  void SetUp() override {
    g_logs.clear();
    // Set before the defaults are loaded, so that messages of that call go to the test's sink too.
    f3_msg_sink_set(&kSink);
    lwm2m_cfg_defaults();
    lwm2m_services = lwm2m_core_services{};
    lwm2m_neighbours = lwm2m_service_neighbours{};
    lwm2m_cfg_hooks = lwm2m_client_cfg_hooks{};
    lwm2m_client_context = nullptr;
    lwm2m_changed_server_id = 0;
    lwm2m_changed_server_bits = 0;
  }
  // Hooks a test has installed are not put back here but by the next SetUp. The sink is detached
  // first, so the final loading of defaults adds nothing to g_logs.
  void TearDown() override {
    f3_msg_sink_set(nullptr);
    lwm2m_cfg_defaults();
    lwm2m_client_context = nullptr;
  }
};

// Passes the length without the terminator, so the reader has to work by length.
int parse(const std::string &text) { return lwm2m_cfg_parse(text.data(), static_cast<uint32_t>(text.size())); }

// ---- "/datatx/lwm2m_cfg" ----

TEST_F(ClientCfg, SettingsKeepTheirDefaultsOutsideTheirRange) {
  // One row: the text to parse, a function that fetches the setting, and the expected value. A
  // function is used because the settings live in several globals with different types; flags and
  // comparisons come out as 0 or 1.
  struct c {
    const char *text;
    std::function<uint32_t()> field;
    uint32_t want;
  };
  // A value out of range falls back to the default and not to the nearest bound:
  // BATTERY_LEVEL_THRESHOLD=150 gives 20, while 100 is accepted. 4294967296 is one more than 32
  // bits hold and is treated like the non-number 12x. MAX_BOOTSTRAP_WAIT_TIME=300 is expected in
  // one byte, 300 & 0xFF = 44. Keys are case sensitive, IP_FAMILY values are not, and the last
  // entry needs its semicolon too.
  const std::vector<c> cases = {
      {"{APN=internet;}", [] { return strcmp(lwm2m_service_cfg.apnName, "internet") == 0; }, 1},
      {"{APN=internet}", [] { return lwm2m_service_cfg.apnName[0] == '\0'; }, 1},
      {"{ACK_TIMEOUT=-5;}", [] { return lwm2m_service_cfg.ACK_TIMEOUT; }, 60},
      {"{ACK_TIMEOUT=90;}", [] { return lwm2m_service_cfg.ACK_TIMEOUT; }, 90},
      {"{ACK_TIMEOUT=4294967296;}", [] { return lwm2m_service_cfg.ACK_TIMEOUT; }, 60},
      {"{ACK_TIMEOUT=12x;}", [] { return lwm2m_service_cfg.ACK_TIMEOUT; }, 60},
      {"{BATTERY_LEVEL_THRESHOLD=150;}", [] { return lwm2m_client_settings.battery_level_threshold; }, 20},
      {"{BATTERY_LEVEL_THRESHOLD=100;}", [] { return lwm2m_client_settings.battery_level_threshold; }, 100},
      {"{REG_EP_NAME=5;}", [] { return lwm2m_config.REG_EP_NAME; }, 4},
      {"{REG_EP_NAME=9;}", [] { return lwm2m_config.REG_EP_NAME; }, 9},
      {"{REG_EP_NAME=11;}", [] { return lwm2m_config.REG_EP_NAME; }, 4},
      {"{BOOTSTRAP_EP_NAME=5;}", [] { return lwm2m_config.BOOTSTRAP_EP_NAME; }, 7},
      {"{BOOTSTRAP_EP_NAME=8;}", [] { return lwm2m_config.BOOTSTRAP_EP_NAME; }, 8},
      {"{STARTUP_MODE=2;}", [] { return lwm2m_client_settings.lwm2m_startup_mode; }, 0},
      {"{STARTUP_MODE=1;}", [] { return lwm2m_client_settings.lwm2m_startup_mode; }, 1},
      {"{LIFETIME_DELTA=4;}", [] { return lwm2m_service_cfg.LIFETIME_DELTA; }, 5},
      {"{SESSION_TIMEOUT=59;}", [] { return lwm2m_client_settings.session_resumption_time; }, 60},
      {"{BOOT_UP_SLEEP_TIME=0;}", [] { return lwm2m_service_cfg.BOOT_UP_SLEEP_TIME; }, 5},
      {"{ROOTCA_SUPPORT_MODE=3;}", [] { return lwm2m_client_settings.lwm2m_rootca_support_mode; }, 3},
      {"{NOTIFICATIONS_STORE=0;}", [] { return lwm2m_service_cfg.NOTIFICATIONS_STORE; }, 5},
      {"{NOTIFICATIONS_STORE=256;}", [] { return lwm2m_service_cfg.NOTIFICATIONS_STORE; }, 5},
      {"{CONNECTION_COUNT=0;}", [] { return lwm2m_service_cfg.CONNECTION_COUNT; }, 5},
      {"{MAX_BOOTSTRAP_WAIT_TIME=300;}", [] { return lwm2m_config.MAX_BOOTSTRAP_WAIT_TIME; }, 300 & 0xFF},
      {"{MAX_NO_OF_REG_UPDATE_PER_HOUR_BY_SMS=65537;}", [] { return lwm2m_client_settings.reg_update_limit; }, 1},
      {"{ENABLE_PSM=0;}", [] { return lwm2m_service_cfg.ENABLE_PSM; }, 0},
      {"{ENABLE_PSM=7;}", [] { return lwm2m_service_cfg.ENABLE_PSM; }, 1},
      {"{ROAMING_FEAT=-1;}", [] { return lwm2m_client_settings.roaming_feat_enabled; }, 1},
      {"{enable_psm=0;}", [] { return lwm2m_service_cfg.ENABLE_PSM; }, 1},
      {"{VERSION=1.1;}", [] { return lwm2m_config.VERSION == 1.1f; }, 1},
      {"{VERSION=2.0;}", [] { return lwm2m_config.VERSION == 1.0f; }, 1},
      {"{IP_FAMILY=V6;}", [] { return lwm2m_service_cfg.ipFamily; }, 3},
      {"{IP_FAMILY=v4v6;}", [] { return lwm2m_service_cfg.ipFamily; }, 4},
      {"{IP_FAMILY=ipx;}", [] { return lwm2m_service_cfg.ipFamily; }, 2},
      {"{BINDINGS=NONIP;}", [] { return lwm2m_service_cfg.ipSupported * 10 + lwm2m_service_cfg.nonIpSupported; }, 1},
      {"{BINDINGS=other;}", [] { return lwm2m_service_cfg.ipSupported * 10 + lwm2m_service_cfg.nonIpSupported; }, 11},
      // the first malformed entry puts back what came before it too
      {"{ACK_TIMEOUT=90; APN=x}", [] { return lwm2m_service_cfg.ACK_TIMEOUT; }, 60},
      {"{ ACK_TIMEOUT = 90 ;}", [] { return lwm2m_service_cfg.ACK_TIMEOUT; }, 60},
      {"\n{\n\tACK_TIMEOUT=90;\r\n ENABLE_PSM=0;\n}\n", [] { return lwm2m_service_cfg.ACK_TIMEOUT; }, 90},
      {"{}", [] { return lwm2m_service_cfg.ACK_TIMEOUT; }, 60},
      {"ACK_TIMEOUT=90;", [] { return lwm2m_service_cfg.ACK_TIMEOUT; }, 60},
      // a value past the 63 characters of its buffer is left out, the rest applies
      {"{APN=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;ACK_TIMEOUT=90;}",
       [] { return lwm2m_service_cfg.apnName[0] == '\0' && lwm2m_service_cfg.ACK_TIMEOUT == 90; }, 1},
  };
  // Nothing is reset between the rows, so they also show that each parse starts from the defaults:
  // the row with ACK_TIMEOUT=90 is followed by one that expects 60.
  for (const c &t : cases) {
    // Malformed text counts as success here, because the reader falls back to its defaults.
    EXPECT_EQ(parse(t.text), 0) << t.text;
    // The BINDINGS rows pack two flags in one number, IP support as the tens and non-IP support as
    // the ones: 1 is non-IP alone, 11 is both.
    EXPECT_EQ(t.field(), t.want) << t.text;
  }
}

TEST_F(ClientCfg, MalformedFilesLeaveTheirTrace) {
  // The trace has to match the log text letter by letter, its spelling included. The table also
  // holds well-formed texts, whose trace is the accepted setting or the default taken for an
  // absent BINDINGS.
  struct c {
    const char *text;
    const char *trace;
  };
  const c cases[] = {
      {"{}", "parsing of lwm2m cfg file failed load proper cfg file"},
      {"no braces", "parsing of lwm2m cfg file failed load proper cfg file"},
      {"{APN=internet}", "Parsing of LwM2M cfg file failed, reload default value!"},
      {"{APN;=x;}", "Can't find \";\" or \"=\" after charater[A]"},
      {"{ACK_TIMEOUT=90;}", "in config file: ACK_TIMEOUT=90"},
      {"{APN=internet;}", "in config file: APN=internet"},
      {"{ENABLE_PSM=1;}", "Default BINDINGS to IP + NON_IP (BINDINGS not configured)"},
  };
  for (const c &t : cases) {
    // Cleared for each row, since the first two expect the same text and the second would
    // otherwise pass on the trace of the first.
    g_logs.clear();
    parse(t.text);
    EXPECT_TRUE(logged(t.trace)) << t.text;
  }
}

TEST_F(ClientCfg, RetryListFromTheFourSettings) {
  ASSERT_EQ(parse("{ACK_TIMEOUT=60;}"), 0);
  // The schedule is an array of fixed size, of which the first reconnectCount entries are
  // meaningful.
  std::vector<uint32_t> got(lwm2m_service_cfg.reconnectSchedule,
                            lwm2m_service_cfg.reconnectSchedule + lwm2m_service_cfg.reconnectCount);
  // None of the four retry settings is in the text, so this is the default list: it starts at 30
  // and doubles up to five entries.
  EXPECT_EQ(got, (std::vector<uint32_t>{30, 60, 120, 240, 480}));
  ASSERT_EQ(parse("{RETRY_TIMEOUT=100;RETRY_EXPONENT_VAL=3;MAX_RETRY_TIMEOUT=500;MAX_NO_RETRIES=4;}"), 0);
  got.assign(lwm2m_service_cfg.reconnectSchedule, lwm2m_service_cfg.reconnectSchedule + lwm2m_service_cfg.reconnectCount);
  // Starting at 100 with factor 3, the second entry is 300. The third would be 900 and is cut to
  // the maximum of 500, where the list stays until its fourth entry.
  EXPECT_EQ(got, (std::vector<uint32_t>{100, 300, 500, 500}));
  // a product that would overflow 32 bits is capped, not wrapped
  ASSERT_EQ(parse("{RETRY_TIMEOUT=4000000000;RETRY_EXPONENT_VAL=4000000000;MAX_RETRY_TIMEOUT=4294967295;}"), 0);
  // The product is 16 followed by 18 zeros. As the maximum is set to the largest 32-bit value, the
  // second entry shows the cap itself.
  EXPECT_EQ(lwm2m_service_cfg.reconnectSchedule[1], 4294967295u);
  ASSERT_EQ(parse("{MAX_NO_RETRIES=1000;}"), 0);
  // Too many retries are cut to the capacity of the schedule and are not an error, unlike zero.
  EXPECT_EQ(lwm2m_service_cfg.reconnectCount, LWM2M_CFG_MAX_RETRIES);
  // A zero in any of the four settings leaves no usable schedule. This is reported as -1, whereas
  // malformed text falls back to the defaults and returns 0.
  for (const char *zero : {"{RETRY_TIMEOUT=0;}", "{RETRY_EXPONENT_VAL=0;}", "{MAX_RETRY_TIMEOUT=0;}", "{MAX_NO_RETRIES=0;}"}) {
    g_logs.clear();
    EXPECT_EQ(parse(zero), -1) << zero;
    EXPECT_TRUE(logged("Generating retry counter list from the config items failed")) << zero;
  }
}

TEST_F(ClientCfg, MissingFileKeepsDefaultsAndAFileIsReadWhole) {
  with_fs([] {
    lwm2m_service_cfg.ACK_TIMEOUT = 7;  // a previous build's value
    // A missing file is a normal start, so the result is 0 and the stale 7 is replaced by the
    // default 60.
    EXPECT_EQ(lwm2m_cfg_load(), 0);
    EXPECT_EQ(lwm2m_service_cfg.ACK_TIMEOUT, 60u);
    EXPECT_TRUE(logged("can't read config file :/datatx/lwm2m_cfg"));
    ASSERT_EQ(tfs::write_file(LWM2M_CFG_FILE, "{ACK_TIMEOUT=120;CARRIER_TYPE=1;PER_REGSTATUS_FEAT=0;}"), 0);
    EXPECT_EQ(lwm2m_cfg_load(), 0);
    EXPECT_EQ(lwm2m_service_cfg.ACK_TIMEOUT, 120u);
    EXPECT_EQ(lwm2m_client_settings.carrier_type, 1);
    EXPECT_EQ(lwm2m_config.PER_REGSTATUS_FEAT, 0);
    // An empty file has to undo the 120 of the previous load, not leave it in place.
    ASSERT_EQ(tfs::write_file(LWM2M_CFG_FILE, ""), 0);
    EXPECT_EQ(lwm2m_cfg_load(), 0);
    EXPECT_EQ(lwm2m_service_cfg.ACK_TIMEOUT, 60u);
  });
}

// ---- "/datatx/carrier_apn_cfg" ----

std::vector<std::string> apn_list(carrier_apn_cfg *l) {
  // Writes each record as id:name:class: followed by the bootstrap and the server flag, so
  // "101:a:3:01" is server 101 with APN a, class 3, not bootstrap but server. The order of the
  // list is kept, which lets the tests check the sorting.
  std::vector<std::string> out;
  for (; l != nullptr; l = l->next)
    out.push_back(std::to_string(l->short_server_id) + ":" + l->apnName + ":" + std::to_string(l->apnClass) + ":" +
                  std::to_string(l->isBootstrap) + std::to_string(l->isServer));
  return out;
}

TEST_F(ClientCfg, CarrierApnRecordsAndTheirRefusals) {
  parse("{APN=factory;}");
  struct c {
    const char *text;
    int rc;
    std::vector<std::string> want;
  };
  // A semicolon ends a record, and the last record may go without one. The first text names server
  // 200 before 101, and the list comes out sorted by id; a class left out becomes 3. Unknown keys
  // and lines without a key or an equals sign are skipped. A missing server id, the id 70000,
  // which is above 65535, or a second non-IP record with the same APN refuses the whole text, so
  // the good record before the duplicate is dropped too.
  const std::vector<c> cases = {
      {"APN_NAME=b\r\nSHORT_SERVER_ID1=200\nAPN_CLASS=4\n;APN_NAME=a\nSHORT_SERVER_ID1=101\n;\n", 0,
       {"101:a:3:01", "200:b:4:01"}},
      {"APN_NAME=a\nAPN_CLASS=4\n;", -1, {}},
      {"APN_NAME=a\nSHORT_SERVER_ID1=70000\n;", -1, {}},
      {"APN_NAME=n\nSHORT_SERVER_ID1=101\nBINDINGS=nonip\n;APN_NAME=n\nSHORT_SERVER_ID1=102\nBINDINGS=NONIP\n;", -1, {}},
      {"=x\nnoequals\nUNKNOWN=1\nAPN_NAME=a\nSHORT_SERVER_ID1=7\n", 0, {"7:a:3:01"}},
      {"   \n ; \n", 0, {}},
  };
  for (const c &t : cases) {
    carrier_apn_cfg *list = nullptr;
    EXPECT_EQ(lwm2m_carrier_apn_parse(t.text, static_cast<uint32_t>(strlen(t.text)), &list), t.rc) << t.text;
    EXPECT_EQ(apn_list(list), t.want) << t.text;
    // The list is null for the refused texts and for the one with blank records, which is a
    // success without entries.
    if (list != nullptr) {
      EXPECT_EQ(list->reconnectCount, 5u);
      EXPECT_EQ(list->ipSupported + list->nonIpSupported, t.text[0] == '=' ? 2 : list->ipSupported + list->nonIpSupported);
    }
    lwm2m_free_apn_list(list);
  }
  // The log is not cleared between rows, so one look after the loop finds the message of the
  // duplicate row.
  EXPECT_TRUE(logged("LWM2M_ERROR : Invalid configuration - duplicates for Non-IP APN found"));
}

TEST_F(ClientCfg, CarrierApnLoadAddsTheDefaultRecords) {
  with_fs([] {
    parse("{APN=factory;}");
    int dummy = 0;
    lwm2m_context_t *ctx = lwm2m_init(&dummy);
    ASSERT_NE(ctx, nullptr);
    // Linked into the context by hand, as no server object exists here. Nothing in the test frees
    // it apart from lwm2m_close.
    auto *s = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
    s->shortID = 101;
    ctx->serverList = s;
    // a faulty file: only the default records, one per known server
    ASSERT_EQ(tfs::write_file(LWM2M_CARRIER_APN_CFG_FILE, "APN_NAME=x\n;"), 0);
    // The record without a server id makes the file faulty, yet the load succeeds on default
    // records: 100 for bootstrap and 101 for the server linked above.
    ASSERT_EQ(lwm2m_carrier_apn_load(ctx), 0);
    EXPECT_EQ(apn_list(ctx->factoryApnConfigList), (std::vector<std::string>{"100:factory:2:10", "101:factory:2:01"}));
    ASSERT_EQ(tfs::write_file(LWM2M_CARRIER_APN_CFG_FILE, "APN_NAME=x\nSHORT_SERVER_ID1=101\n;"), 0);
    ASSERT_EQ(lwm2m_carrier_apn_load(ctx), 0);
    // Server 101 now has a record from the file, which takes the place of its default, while 100
    // still gets one. The list of the previous load is replaced, not extended.
    EXPECT_EQ(apn_list(ctx->factoryApnConfigList), (std::vector<std::string>{"100:factory:2:10", "101:x:3:01"}));
    lwm2m_close(ctx);  // the list goes with the context
  });
}

// ---- JSON ----

lwm2m_uri_t path(const std::vector<uint16_t> &ids) {
  // One flag bit per path level, in the order of the fields below. path({1, 0, 7}) sets 1 + 2 + 4
  // = 7, which marks the object, the instance and the resource as given. The arrays have four
  // places, so ids may hold four entries at the most.
  static const uint32_t bits[] = {1, 2, 4, 8};
  lwm2m_uri_t u{};
  uint16_t *f[] = {&u.objectId, &u.instanceId, &u.resourceId, &u.resourceInstanceId};
  int i = 0;
  for (uint16_t id : ids) {
    *f[i] = id;
    u.flag |= bits[i++];
  }
  return u;
}

int json(const std::string &text, const lwm2m_uri_t *uri, lwm2m_data_t **out) {
  return json_read_payload(uri, reinterpret_cast<const uint8_t *>(text.data()), text.size(), out);
}

TEST_F(ClientCfg, JsonValuesAtTheRequestedLevel) {
  lwm2m_uri_t inst = path({3, 0});
  lwm2m_data_t *d = nullptr;
  // A document with a base name and no element list is valid but empty: the result is 0 with no
  // records, not -1.
  EXPECT_EQ(json("{\"bn\":\"/3/0/\"}", &inst, &d), 0);
  EXPECT_EQ(d, nullptr);

  ASSERT_EQ(json("{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"1\",\"v\":300}]}", &inst, &d), 1);
  EXPECT_EQ(d[0].id, 1);
  EXPECT_EQ(d[0].type, LWM2M_TYPE_INTEGER);
  EXPECT_EQ(d[0].value.asInteger, 300);
  lwm2m_data_free(1, d);

  // The type follows from how each number is written, record by record: 1.5 becomes a float, and
  // 15 beside it stays an integer.
  ASSERT_EQ(json("{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"1\",\"v\":1.5},{\"n\":\"2\",\"v\":15}]}", &inst, &d), 2);
  EXPECT_EQ(d[0].type, LWM2M_TYPE_FLOAT);
  EXPECT_DOUBLE_EQ(d[0].value.asFloat, 1.5);
  EXPECT_EQ(d[1].type, LWM2M_TYPE_INTEGER);
  lwm2m_data_free(2, d);

  // Two names below resource 7 are gathered in one record with two children, hence a result of 1.
  // The second text contains a comma and a brace, which must not end its element.
  ASSERT_EQ(json("{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"7/0\",\"sv\":\"x\"},{\"n\":\"7/1\",\"sv\":\"y,}\"}]}", &inst, &d), 1);
  ASSERT_EQ(d[0].type, LWM2M_TYPE_MULTIPLE_RESOURCE);
  ASSERT_EQ(d[0].value.asChildren.count, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(d[0].value.asChildren.array[1].value.asBuffer.buffer),
                        d[0].value.asChildren.array[1].value.asBuffer.length),
            "y,}");
  lwm2m_data_free(1, d);

  ASSERT_EQ(json("{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"5\",\"ov\":\"11:0\"},{\"n\":\"6\",\"bv\":true}]}", &inst, &d), 2);
  EXPECT_EQ(d[0].type, LWM2M_TYPE_OBJECT_LINK);
  // A link packs the object id in the upper 16 bits and the instance id in the lower ones, so
  // "11:0" is 11 * 65536 = 720896.
  EXPECT_EQ(d[0].value.asObjLink, 11u << 16);
  EXPECT_EQ(d[1].value.asBoolean, 1);
  lwm2m_data_free(2, d);

  // no base and no request: the whole tree
  ASSERT_EQ(json("{\"e\":[{\"n\":\"/0/1/3\",\"v\":1},{\"n\":\"0/1/4\",\"v\":2},{\"n\":\"1/0/0\",\"v\":3}]}", nullptr, &d), 2);
  // Three values under objects 0 and 1 give two roots. The names 0/1/3 and 0/1/4 share instance 1,
  // so object 0 has one child with two resources of its own. A leading slash in a name makes no
  // difference.
  EXPECT_EQ(d[0].id, 0);
  ASSERT_EQ(d[0].value.asChildren.count, 1u);
  EXPECT_EQ(d[0].value.asChildren.array[0].id, 1);
  EXPECT_EQ(d[0].value.asChildren.array[0].value.asChildren.count, 2u);
  lwm2m_data_free(2, d);
}

// A string holding an escaped quote, with the separators an element is
// counted by behind it, is one value taken whole (its text between the
// outer quotes); an escaped backslash before the closing quote ends it.
TEST_F(ClientCfg, JsonStringsWithEscapesAreCountedAndTakenWhole) {
  lwm2m_uri_t inst = path({3, 0});
  struct json_case {
    std::string text;  // the "sv" value as it stands between its quotes
    std::string after; // a key of the same element after it
  } cases[] = {
      {R"(a\"},{\"n\":\"2\",\"v\":9}b)", ""},
      {R"(a\"b)", R"(,"t":1)"},
      {R"(a\\)", ""},
      {R"(a\\)", R"(,"t":1)"},
      {R"(\\\"x)", ""},
  };
  for (const json_case &x : cases) {
    const std::string payload =
        R"({"bn":"/3/0/","e":[{"n":"1","sv":")" + x.text + "\"" + x.after + R"(},{"n":"2","v":5}]})";
    lwm2m_data_t *d = nullptr;
    // Some texts contain what looks like the border between two elements. Taking it for a real one
    // would change the count or lose the second record, so the number 2 and the value 5 behind the
    // string are both checked.
    ASSERT_EQ(json(payload, &inst, &d), 2) << payload;
    EXPECT_EQ(d[0].id, 1) << payload;
    ASSERT_EQ(d[0].type, LWM2M_TYPE_STRING) << payload;
    // Compared with the raw text: the backslashes stay in the value, and nothing is unescaped.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d[0].value.asBuffer.buffer), d[0].value.asBuffer.length), x.text)
        << payload;
    EXPECT_EQ(d[1].id, 2) << payload;
    EXPECT_EQ(d[1].value.asInteger, 5) << payload;
    lwm2m_data_free(2, d);
  }
}

TEST_F(ClientCfg, JsonRefusals) {
  lwm2m_uri_t inst = path({3, 0});
  // Each text breaks one rule, among them a second "e" list, two values in one element, an element
  // without a value, a repeated id, a base name that contradicts the requested /3/0, and an empty
  // list. The numeric ones lie past a limit: 65536 and 70000 do not fit 16 bits, and the number
  // with twenty nines does not fit 64.
  const char *bad[] = {
      "{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"1\",\"v\":1}],\"e\":[{\"n\":\"2\",\"v\":1}]}",
      "{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"1\",\"v\":1,\"sv\":\"a\"}]}",
      "{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"1\",\"v\":{\"a\":1}}]}",
      "{\"e\":[{\"n\":\"1\"}]}",
      "{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"5\",\"ov\":\"70000:0\"}]}",
      "{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"5\",\"ov\":\"110\"}]}",
      "{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"1\",\"v\":99999999999999999999}]}",
      "{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"1\",\"sv\":\"unterminated}]}",
      "{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"1\",\"v\":1}",
      "{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"1\",\"v\":1} {\"n\":\"2\",\"v\":1}]}",
      "{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"1\",\"v\":1},{\"n\":\"1\",\"v\":2}]}",
      "{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"1/2/3/4/5\",\"v\":1}]}",
      "{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"65536\",\"v\":1}]}",
      "{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"1\",\"bv\":yes}]}",
      "{\"bn\":\"/3/0/\",\"x\":1,\"e\":[{\"n\":\"1\",\"v\":1}]}",
      "{\"bn\":\"/4/0/\",\"e\":[{\"n\":\"1\",\"v\":1}]}",
      "{\"bn\":\"/3/0/\",\"e\":[]}",
      "[]",
  };
  for (const char *t : bad) {
    // Starts as a pointer that is not null and must never be followed, so the check below proves
    // that the reader itself sets it to null on refusal.
    lwm2m_data_t *d = reinterpret_cast<lwm2m_data_t *>(1);
    EXPECT_EQ(json(t, &inst, &d), -1) << t;
    EXPECT_EQ(d, nullptr) << t;
  }
  EXPECT_TRUE(logged("Invalid object ID - expected to be within the range of (0-65535)"));
  EXPECT_TRUE(logged("Invalid object link format - expected 65535:65535"));
  // "e" and a short array: fewer than 21 characters from the key on
  lwm2m_data_t *d = nullptr;
  EXPECT_EQ(json("{\"e\":[{\"n\":\"1\"}]}", &inst, &d), -1);
}

// ---- persistence frame ----

TEST_F(ClientCfg, AWriteCutBeforeItsRenameLeavesTheOldContent) {
  with_fs([] {
    ASSERT_EQ(lwm2m_pr_write_file(LWM2M_SERVER_PR_FILE, reinterpret_cast<const uint8_t *>("old"), 3), 0);
    // What a cut between the temporary write and the rename leaves.
    ASSERT_EQ(tfs::write_file(LWM2M_SERVER_PR_FILE ".new", "ne"), 0);
    restart();
    uint8_t *data = nullptr;
    // The result is the length of the content. The buffer belongs to the caller and goes back
    // through lwm2m_free.
    ASSERT_EQ(lwm2m_pr_read_file(LWM2M_SERVER_PR_FILE, &data), 3);
    EXPECT_EQ(memcmp(data, "old", 3), 0);
    lwm2m_free(data);
    // the next write replaces the leftover and the file
    ASSERT_EQ(lwm2m_pr_put_record(LWM2M_SERVER_PR_FILE, 5, "xy", 2), 0);
    // The record is put at offset 5 of a file of 3 bytes, so bytes 3 and 4 are filled with zeros
    // and the file ends at 5 + 2 = 7. The explicit length is needed because the expected string
    // contains those zeros.
    EXPECT_EQ(file(LWM2M_SERVER_PR_FILE), std::string("old\0\0xy", 7));
    EXPECT_EQ(file(LWM2M_SERVER_PR_FILE ".new"), "<missing>");
    restart();
    EXPECT_EQ(file(LWM2M_SERVER_PR_FILE), std::string("old\0\0xy", 7));
  });
}

TEST_F(ClientCfg, PurgeRemovesTheListedFilesOnly) {
  with_fs([] {
    // Both groups are created before the purge, so a file that is gone afterwards was removed by
    // it, and the second group shows that the purge does not sweep everything the client has
    // stored.
    const char *purged[] = {LWM2M_VERSION_PR_FILE, LWM2M_SECURITY_PR_FILE, LWM2M_SERVER_PR_FILE, LWM2M_EXTOBJ_FILE,
                            LWM2M_REGSTATUS_FILE, LWM2M_DEVICE_DELETE_PR_FILE};
    const char *kept[] = {LWM2M_SMS_RATE_PR_FILE, LWM2M_CONN_MON_PR_FILE, LWM2M_BSSTATUS_FILE, LWM2M_APP_OBJ_PR_FILE,
                          LWM2M_APP_REBOOTSTRAP_PR_FILE};
    for (const char *f : purged) ASSERT_EQ(lwm2m_pr_mark(f), 0);
    for (const char *f : kept) ASSERT_EQ(lwm2m_pr_mark(f), 0);
    lwm2m_purge_persistence();
    for (const char *f : purged) EXPECT_FALSE(lwm2m_pr_exists(f)) << f;
    for (const char *f : kept) EXPECT_TRUE(lwm2m_pr_exists(f)) << f;
  });
}

TEST_F(ClientCfg, VersionRecordsTheLastOneOfAServerWins) {
  with_fs([] {
    ASSERT_EQ(lwm2m_store_persisted_version(101, 1.0f), 0);
    ASSERT_EQ(lwm2m_store_persisted_version(102, 1.0f), 0);
    ASSERT_EQ(lwm2m_store_persisted_version(101, 1.1f), 0);
    restart();
    float v = 0;
    lwm2m_read_persisted_version(101, &v);
    EXPECT_EQ(v, 1.1f);
    // Zero is set beforehand because an unknown server leaves the variable as it was.
    v = 0;
    lwm2m_read_persisted_version(103, &v);
    EXPECT_EQ(v, 0.0f);
    // Three stores add up to 24 bytes, so a record takes 8 and the second store for server 101
    // adds one instead of overwriting the first.
    EXPECT_EQ(file(LWM2M_VERSION_PR_FILE).size(), 24u);
  });
}

// ---- security and server objects ----

lwm2m_data_t *records(std::initializer_list<std::function<void(lwm2m_data_t *)>> fills, int *n) {
  *n = static_cast<int>(fills.size());
  // The array belongs to the caller, who frees it with the count returned through n.
  lwm2m_data_t *d = lwm2m_data_new(*n);
  int i = 0;
  for (auto &f : fills) f(&d[i++]);
  return d;
}
// Returns a function that fills a blank record later, when records has allocated the array. The
// values are captured by copy, as the arguments are gone by then.
std::function<void(lwm2m_data_t *)> i64(uint16_t id, int64_t v) {
  return [=](lwm2m_data_t *d) {
    d->id = id;
    lwm2m_data_encode_int(v, d);
  };
}
// Captures the pointer and not the characters, so the text has to live until records has run; a
// string literal does.
std::function<void(lwm2m_data_t *)> str(uint16_t id, const char *v) {
  return [=](lwm2m_data_t *d) {
    d->id = id;
    lwm2m_data_encode_string(v, d);
  };
}
std::function<void(lwm2m_data_t *)> boolean(uint16_t id, bool v) {
  return [=](lwm2m_data_t *d) {
    d->id = id;
    lwm2m_data_encode_bool(v, d);
  };
}
// The length is taken with strlen, so a value with a zero byte in it would be cut short.
std::function<void(lwm2m_data_t *)> opaque(uint16_t id, const char *v) {
  return [=](lwm2m_data_t *d) {
    d->id = id;
    lwm2m_data_encode_opaque(reinterpret_cast<const uint8_t *>(v), strlen(v), d);
  };
}

// Calls the object's own callback and so bypasses the core's dispatch. The create counts as one of
// the client itself by default; with bootstrap set to 0 it is judged as a server's, for which the
// server object demands more resources.
uint8_t create(lwm2m_object_t *o, uint16_t id, std::initializer_list<std::function<void(lwm2m_data_t *)>> fills,
               uint32_t bootstrap = 1) {
  int n;
  lwm2m_data_t *d = records(fills, &n);
  uint8_t rc = o->createFunc(id, n, d, o, bootstrap);
  lwm2m_data_free(n, d);
  return rc;
}

// Reaches the callback directly, like create, so results here are the object's own and not those
// of the core's path handling.
uint8_t write(lwm2m_object_t *o, uint16_t id, std::initializer_list<std::function<void(lwm2m_data_t *)>> fills,
              uint32_t arg1 = 0) {
  int n;
  lwm2m_data_t *d = records(fills, &n);
  uint8_t rc = o->writeFunc(id, n, d, o, LWM2M_NO_RES_INST, arg1, LWM2M_WRITE_PARTIAL);
  lwm2m_data_free(n, d);
  return rc;
}

// Returns -1 when the read fails or the value is no number. A caller that has to tell the reason
// passes rc, as the refusal code is otherwise lost.
int64_t read_int(lwm2m_object_t *o, uint16_t inst, uint16_t res, uint8_t *rc = nullptr) {
  int n = 1;
  lwm2m_data_t *d = lwm2m_data_new(1);
  d->id = res;
  // Count and array are passed by address and may be changed by the callback, so the free below
  // uses what they hold afterwards.
  uint8_t r = o->readFunc(inst, &n, &d, o, LWM2M_NO_RES_INST, nullptr);
  if (rc != nullptr) *rc = r;
  int64_t v = -1;
  if (r == COAP_205_CONTENT && d->type == LWM2M_TYPE_BOOLEAN) v = d->value.asBoolean;
  if (r == COAP_205_CONTENT && d->type != LWM2M_TYPE_BOOLEAN) lwm2m_data_decode_int(d, &v);
  lwm2m_data_free(n, d);
  return v;
}

// "<error>" stands for a refused read, as opposed to an empty result, which is a resource that can
// be read but holds nothing. It takes the buffer without looking at the type, so it suits text and
// opaque resources.
std::string read_text(lwm2m_object_t *o, uint16_t inst, uint16_t res) {
  int n = 1;
  lwm2m_data_t *d = lwm2m_data_new(1);
  d->id = res;
  std::string out = "<error>";
  if (o->readFunc(inst, &n, &d, o, LWM2M_NO_RES_INST, nullptr) == COAP_205_CONTENT)
    out.assign(reinterpret_cast<char *>(d->value.asBuffer.buffer), d->value.asBuffer.length);
  lwm2m_data_free(n, d);
  return out;
}

std::vector<uint16_t> ids(lwm2m_object_t *o) {
  std::vector<uint16_t> out;
  for (lwm2m_list_t *p = o->instanceList; p != nullptr; p = p->next) out.push_back(p->id);
  return out;
}

TEST_F(ClientCfg, SecurityInstancesAcrossARestartWithoutTheirKeys) {
  with_fs([] {
    lwm2m_object_t *sec = object_security_new();
    ASSERT_EQ(create(sec, 2, {str(0, "coaps://127.0.0.1:5684"), boolean(1, false), i64(2, 0), opaque(3, "identity"),
                              opaque(5, "secret-key-bytes"), i64(10, 101), i64(11, 30), str(9, "+4917012345")}),
              COAP_201_CREATED);
    // The record's place follows from the instance id: a single instance with id 2 makes the file
    // three records long, with the places of 0 and 1 before it.
    EXPECT_EQ(file(LWM2M_SECURITY_PR_FILE).size(), 3 * LWM2M_SECURITY_RECORD_SIZE);
    EXPECT_EQ(file(LWM2M_SECURITY_PR_FILE).find("secret-key-bytes"), std::string::npos);
    EXPECT_EQ(file(LWM2M_SECURITY_PR_FILE).find("identity"), std::string::npos);
    EXPECT_FALSE(logged("secret-key-bytes"));
    // without a credential store the keys stay in memory only
    EXPECT_EQ(read_text(sec, 2, 5), "secret-key-bytes");
    // Freed before the restart, so the values read below can come from nowhere but the file.
    free_object_security(sec);
    restart();

    sec = object_security_new();
    ASSERT_EQ(security_load_persistent_info(sec), 0);
    EXPECT_EQ(ids(sec), std::vector<uint16_t>{2});
    EXPECT_EQ(read_text(sec, 2, 0), "coaps://127.0.0.1:5684");
    EXPECT_EQ(read_text(sec, 2, 9), "+4917012345");
    EXPECT_EQ(read_int(sec, 2, 10), 101);
    EXPECT_EQ(read_int(sec, 2, 11), 30);
    // The key was never written, so after the restart the resource is readable but empty, while
    // the address and the numbers are back.
    EXPECT_EQ(read_text(sec, 2, 5), "");
    EXPECT_EQ(prv_security_delete(2, sec), COAP_202_DELETED);
    EXPECT_EQ(prv_security_delete(2, sec), COAP_404_NOT_FOUND);
    free_object_security(sec);
    sec = object_security_new();
    // Loads once more after the delete. The result is 0 with no instance, which shows that the
    // delete reached the file and not just the list in memory.
    EXPECT_EQ(security_load_persistent_info(sec), 0);
    EXPECT_TRUE(ids(sec).empty());
    free_object_security(sec);
  });
}

TEST_F(ClientCfg, SecurityCredentialStoreReleasesTheKeys) {
  with_fs([] {
    int dummy = 0;
    lwm2m_client_context = lwm2m_init(&dummy);
    // Static, because the hook is a plain function pointer and its lambda cannot capture. It is
    // cleared so that a repeated run does not see the previous value.
    static std::string handed;
    handed.clear();
    lwm2m_security_store_hook = [](security_instance *s, uint16_t ssid) {
      handed = std::string(reinterpret_cast<char *>(s->secretKey), s->secretKeyLen) + "@" + std::to_string(ssid);
      return 0;
    };
    lwm2m_object_t *sec = object_security_new();
    ASSERT_EQ(create(sec, 0, {str(0, "coaps://127.0.0.1:5684"), i64(2, 0), opaque(3, "id"), opaque(5, "key"),
                              i64(10, 101)}),
              COAP_201_CREATED);
    EXPECT_EQ(handed, "key@101");
    // The hook returned 0 for taken over, so the object has let go of identity and key. Without a
    // hook they stay readable, as the previous test shows.
    EXPECT_EQ(read_text(sec, 0, 5), "");
    EXPECT_EQ(read_text(sec, 0, 3), "");
    // The instance begins with its list node, which is why the head of the list can be cast to the
    // whole instance.
    EXPECT_EQ(reinterpret_cast<security_instance *>(sec->instanceList)->credentialOrigin, LWM2M_SEC_ORIGIN_NETWORK);
    // The fixture does not reset this hook, so the test has to, or later tests would hand their
    // keys to it.
    lwm2m_security_store_hook = nullptr;
    free_object_security(sec);
    lwm2m_close(lwm2m_client_context);
    lwm2m_client_context = nullptr;
  });
}

TEST_F(ClientCfg, SecurityWritesAndTheirRefusals) {
  with_fs([] {
    // Turns on the carrier resource, which is read further down and adds one entry to the full
    // read.
    lwm2m_client_settings.carrier_type = 1;
    lwm2m_object_t *sec = object_security_new();
    ASSERT_EQ(create(sec, 0, {str(0, "coap://127.0.0.1:5683"), i64(10, 101)}), COAP_201_CREATED);
    struct c {
      std::function<void(lwm2m_data_t *)> rec;
      int n;
      uint8_t want;
    };
    // Mode 3 is the highest one accepted. 65536 does not fit a 16-bit server id, -1 is refused as
    // negative, and text for a boolean is a bad request rather than a missing resource.
    const std::vector<c> cases = {
        {i64(2, 4), 1, COAP_400_BAD_REQUEST},   {i64(2, 3), 1, COAP_204_CHANGED},
        {i64(10, 65536), 1, COAP_400_BAD_REQUEST}, {i64(11, -1), 1, COAP_400_BAD_REQUEST},
        {i64(42, 1), 1, COAP_404_NOT_FOUND},    {str(1, "x"), 1, COAP_400_BAD_REQUEST},
    };
    for (const c &t : cases) {
      int n;
      lwm2m_data_t *d = records({t.rec}, &n);
      EXPECT_EQ(sec->writeFunc(0, n, d, sec, LWM2M_NO_RES_INST, 1, 3), t.want);
      lwm2m_data_free(n, d);
    }
    // An unknown resource is ignored when it comes along with a known one; written alone, in the
    // table above, it gives 404.
    EXPECT_EQ(write(sec, 0, {str(0, "coap://127.0.0.1:5690"), i64(42, 1)}), COAP_204_CHANGED);
    // a refused write stores nothing: the file still holds mode 3 from before
    EXPECT_EQ(write(sec, 0, {i64(2, 4)}), COAP_400_BAD_REQUEST);
    // Instance 0 has the first record of the file, so 286 is also the offset within the record.
    EXPECT_EQ(static_cast<uint8_t>(file(LWM2M_SECURITY_PR_FILE)[286]), 3);
    EXPECT_EQ(write(sec, 0, {boolean(1, true)}), COAP_204_CHANGED);
    int n = 1;
    lwm2m_data_t *d = lwm2m_data_new(1);
    d->id = LWM2M_CARRIER_RES;
    ASSERT_EQ(sec->readFunc(0, &n, &d, sec, 0, nullptr), COAP_205_CONTENT);
    // Nothing in this test has written this resource, so 10 is the value an instance starts with.
    EXPECT_EQ(d->value.asInteger, 10);
    lwm2m_data_free(n, d);
    EXPECT_EQ(get_serverobj_isbootstrapped(sec, 0), 0);
    update_isbootstrap_feild_for_security_instance(sec, 0);
    EXPECT_EQ(get_serverobj_isbootstrapped(sec, 0), 1);
    // A count of 0 with a null array asks for everything, and the callback supplies the array. The
    // carrier resource comes last as the thirteenth entry; outside carrier mode there are 12.
    n = 0;
    d = nullptr;
    ASSERT_EQ(sec->readFunc(0, &n, &d, sec, LWM2M_NO_RES_INST, nullptr), COAP_205_CONTENT);
    EXPECT_EQ(n, 13);
    EXPECT_EQ(d[12].type, LWM2M_TYPE_MULTIPLE_RESOURCE);
    EXPECT_EQ(d[12].value.asChildren.count, 2u);
    lwm2m_data_free(n, d);
    // The string is allocated for the caller, who frees it with lwm2m_free.
    char *uri = get_server_uri(sec, 0);
    EXPECT_STREQ(uri, "coap://127.0.0.1:5690");
    lwm2m_free(uri);
    free_object_security(sec);
    // a record of another version empties the purged files
    restart();
    std::string rec = file(LWM2M_SECURITY_PR_FILE);
    rec[14] = '1';
    ASSERT_EQ(tfs::write_file(LWM2M_SECURITY_PR_FILE, rec), 0);
    // These two files are created so that the reset can be judged: the server file has to go with
    // the security file, while the SMS rate file is not part of the purge and has to stay.
    ASSERT_EQ(lwm2m_pr_mark(LWM2M_SMS_RATE_PR_FILE), 0);
    ASSERT_EQ(lwm2m_pr_mark(LWM2M_SERVER_PR_FILE), 0);
    sec = object_security_new();
    EXPECT_EQ(security_load_persistent_info(sec), -1);
    EXPECT_TRUE(logged("Security persistence doesn't match. So resetting persistence files"));
    EXPECT_TRUE(ids(sec).empty());
    EXPECT_FALSE(lwm2m_pr_exists(LWM2M_SECURITY_PR_FILE));
    EXPECT_FALSE(lwm2m_pr_exists(LWM2M_SERVER_PR_FILE));
    EXPECT_TRUE(lwm2m_pr_exists(LWM2M_SMS_RATE_PR_FILE));
    free_object_security(sec);
  });
}

// A client context with security, server, access control, device and APN
// objects, and one registered server 101 of version v.
struct dm_client {
  lwm2m_object_t *sec = object_security_new();
  lwm2m_object_t *srv = object_server_new();
  lwm2m_fake::object acl{2}, device{3}, apn{11};
  lwm2m_context_t *ctx = nullptr;
  int dummy = 0;
  // The order matters. The objects are handed to the context first, then get one instance each,
  // and object_getServers builds the account from the two, which share the server id 101. Until
  // then account() finds nothing. The states are then set by hand, as no registration takes place
  // here.
  explicit dm_client(float version = 1.0f) {
    lwm2m_services.sms_report_register = [] { return 0; };
    ctx = lwm2m_init(&dummy);
    lwm2m_client_context = ctx;
    lwm2m_object_t *objs[] = {sec, srv, &acl.rec, &device.rec, &apn.rec};
    lwm2m_configure(ctx, nullptr, 5, objs);
    EXPECT_EQ(create(sec, 0, {str(0, "coap://127.0.0.1:5683"), boolean(1, false), i64(2, 3), i64(10, 101)}),
              COAP_201_CREATED);
    EXPECT_EQ(create(srv, 0, {i64(0, 101), i64(1, 86400), boolean(6, false), str(7, "U")}), COAP_201_CREATED);
    EXPECT_EQ(object_getServers(ctx), 0);
    account()->version = version;
    account()->status = STATE_REGISTERED;
    ctx->state = STATE_READY;
  }
  // The context is closed first, because it still refers to the objects that are freed after it.
  ~dm_client() {
    lwm2m_close(ctx);
    lwm2m_client_context = nullptr;
    free_object_security(sec);
    free_object_server(srv);
  }
  // Looked up on each call and not kept, since a test may delete the server list and have it built
  // anew.
  lwm2m_server_t *account() { return lwm2m_find_server(ctx->serverList, 101); }
  // Takes the path a server's plain text write takes, so number parsing and access by path are
  // tested along with the object.
  uint8_t write_text(const std::vector<uint16_t> &p, const char *text) {
    lwm2m_uri_t u = path(p);
    return object_write(ctx, &u, LWM2M_CONTENT_TEXT, reinterpret_cast<uint8_t *>(const_cast<char *>(text)),
                        strlen(text), nullptr, 0, LWM2M_WRITE_PARTIAL);
  }
};

TEST_F(ClientCfg, ServerWritesThroughTheDispatch) {
  with_fs([] {
    dm_client c;
    ASSERT_NE(c.account(), nullptr);
    struct w {
      std::vector<uint16_t> p;
      const char *text;
      uint8_t want;
    };
    // The account has version 1.0. A lifetime of 0 is refused, and so is 4294967296, which would
    // wrap to 0 in 32 bits. Resource 0 cannot be written and resource 4 is for execution, hence
    // 405 for both. Instance 7 does not exist and gives 404. The binding rows after "UQ" are all
    // refused.
    const std::vector<w> cases = {
        {{1, 0, 1}, "0", COAP_400_BAD_REQUEST},
        {{1, 0, 0}, "102", COAP_405_METHOD_NOT_ALLOWED},
        {{1, 0, 4}, "1", COAP_405_METHOD_NOT_ALLOWED},
        {{1, 0, 1}, "4294967296", COAP_400_BAD_REQUEST},
        {{1, 0, 7}, "UQ", COAP_204_CHANGED},
        {{1, 0, 7}, "UT", COAP_400_BAD_REQUEST},
        {{1, 0, 7}, "UQSNT", COAP_400_BAD_REQUEST},
        {{1, 0, 22}, "Q", COAP_400_BAD_REQUEST},
        {{1, 0, 6}, "maybe", COAP_400_BAD_REQUEST},
        {{1, 0, 2}, "10", COAP_204_CHANGED},
        {{1, 7, 2}, "10", COAP_404_NOT_FOUND},
    };
    for (const w &t : cases) {
      lwm2m_changed_server_bits = 0;
      EXPECT_EQ(c.write_text(t.p, t.text), t.want) << t.text;
    }
    // Still the value of the accepted "UQ" row: the refused bindings after it have not touched the
    // account.
    EXPECT_EQ(c.account()->binding, LWM2M_BINDING_U | LWM2M_BINDING_Q);
    lwm2m_changed_server_bits = 0;
    EXPECT_EQ(c.write_text({1, 0, 7}, "U"), COAP_204_CHANGED);
    EXPECT_EQ(lwm2m_changed_server_bits, LWM2M_UPDATE_BINDING | LWM2M_UPDATE_REGISTRATION)
        << "a 1.0 account sends its new binding in an update";
    // Set by the row that wrote 10 to resource 2, which shows that the write reaches the account
    // and not just the object.
    EXPECT_EQ(c.account()->defaultMinPeriod, 10u);
    lwm2m_changed_server_bits = 0;
    EXPECT_EQ(c.write_text({1, 0, 1}, "3600"), COAP_204_CHANGED);
    EXPECT_EQ(c.account()->lifetime, 3600u);
    EXPECT_EQ(lwm2m_changed_server_id, 101);
    EXPECT_EQ(lwm2m_changed_server_bits, LWM2M_UPDATE_LIFETIME | LWM2M_UPDATE_REGISTRATION);
    lwm2m_changed_server_bits = 0;
    EXPECT_EQ(c.write_text({1, 0, 1}, "3600"), COAP_204_CHANGED);
    EXPECT_EQ(lwm2m_changed_server_bits, 0) << "an unchanged lifetime asks for no update";
    EXPECT_TRUE(logged("is same as previous."));
    // the APN link: object 3 is refused, 0 stands for none
    int n;
    lwm2m_data_t *d = records({[](lwm2m_data_t *r) {
                                r->id = 10;
                                lwm2m_data_encode_objlink(3u << 16, r);
                              }},
                              &n);
    EXPECT_EQ(c.srv->writeFunc(0, n, d, c.srv, LWM2M_NO_RES_INST, 0, 2), COAP_400_BAD_REQUEST);
    // The same record is used again with another value; its id of 10 stays.
    d[0].value.asObjLink = 0;
    EXPECT_EQ(c.srv->writeFunc(0, n, d, c.srv, LWM2M_NO_RES_INST, 0, 2), COAP_204_CHANGED);
    lwm2m_data_free(n, d);
    n = 1;
    d = lwm2m_data_new(1);
    d->id = 10;
    ASSERT_EQ(c.srv->readFunc(0, &n, &d, c.srv, LWM2M_NO_RES_INST, nullptr), COAP_205_CONTENT);
    EXPECT_EQ(d->value.asObjLink, 0xFFFFFFFFu) << "a link of 0 is kept as none";
    lwm2m_data_free(n, d);
  });
}

TEST_F(ClientCfg, ValueChangeByPathNeedsAnObjectListAndAPath) {
  // Static, as the hook below cannot capture. It holds what the hook was last called with.
  static std::string seen;
  seen.clear();
  lwm2m_cfg_hooks.value_changed = [](void *, const lwm2m_uri_t *u, const char *v, size_t len) {
    seen = std::to_string(u->objectId) + "/" + std::to_string(u->instanceId) + "/" + std::to_string(u->resourceId) +
           "=" + std::string(v, len);
    return 1;
  };
  // Stands in for an object list. Its address is all that is needed, as the hook ignores its first
  // argument.
  int list = 0;
  EXPECT_EQ(lwm2m_change_value_by_path("/3/0/1", "x", 1), 0) << "no object list yet";
  lwm2m_set_object_list(&list);
  // The instance part is no number, so the path is refused even though an object list is now set.
  EXPECT_EQ(lwm2m_change_value_by_path("/3/a/1", "x", 1), 0);
  EXPECT_EQ(lwm2m_change_value_by_path("/3/0/1", "xy", 2), 1);
  EXPECT_EQ(seen, "3/0/1=xy");
  lwm2m_clear_object_list();
  EXPECT_EQ(lwm2m_change_value_by_path("/3/0/1", "x", 1), 0);
}

TEST_F(ClientCfg, ServerCarrierValuesAcrossARestart) {
  with_fs([] {
    lwm2m_client_settings.carrier_type = 1;
    {
      // Lives in a block of its own, so that the context and its objects are gone before the
      // restart.
      dm_client c;
      update_isRegistered_for_server(c.srv, 101, 1);
      int n;
      lwm2m_data_t *d = records({i64(LWM2M_CARRIER_RES, 15)}, &n);
      // The fifth argument picks the resource instance: 1 is the hold-off time written here, and
      // 0, read after the restart, is the registered flag.
      ASSERT_EQ(c.srv->writeFunc(0, n, d, c.srv, 1, 0, LWM2M_WRITE_PARTIAL), COAP_204_CHANGED);
      lwm2m_data_free(n, d);
      EXPECT_EQ(get_serverobj_hold_off_time(c.srv, 0), 15);
    }
    restart();
    lwm2m_object_t *srv = object_server_new();
    ASSERT_EQ(server_load_persistent_info(srv), 0);
    EXPECT_EQ(get_serverobj_hold_off_time(srv, 0), 15);
    int n = 1;
    lwm2m_data_t *d = lwm2m_data_new(1);
    d->id = LWM2M_CARRIER_RES;
    ASSERT_EQ(srv->readFunc(0, &n, &d, srv, 0, nullptr), COAP_205_CONTENT);
    EXPECT_EQ(d->value.asInteger, 1) << "registered";
    lwm2m_data_free(n, d);
    free_object_server(srv);
  });
}

TEST_F(ClientCfg, ServerDiscoverListsItsResources) {
  with_fs([] {
    dm_client c;
    int n = 0;
    lwm2m_data_t *d = nullptr;
    ASSERT_EQ(prv_server_discover(0, &n, &d, c.srv), COAP_205_CONTENT);
    std::vector<uint16_t> got;
    for (int i = 0; i < n; i++) got.push_back(d[i].id);
    // Resource 9 and the carrier resource are absent from the list, even with no filter given. The
    // loop below asks for them by id and gets 404 for each.
    EXPECT_EQ(got, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 21, 22}));
    lwm2m_data_free(n, d);
    for (uint16_t id : {uint16_t{9}, uint16_t{LWM2M_CARRIER_RES}}) {
      n = 1;
      d = lwm2m_data_new(1);
      d->id = id;
      EXPECT_EQ(prv_server_discover(0, &n, &d, c.srv), COAP_404_NOT_FOUND) << id;
      lwm2m_data_free(n, d);
    }
    n = 0;
    EXPECT_EQ(prv_server_discover(3, &n, &d, c.srv), COAP_404_NOT_FOUND);
  });
}

TEST_F(ClientCfg, ServerBindingFollowsTheAccountsVersion) {
  with_fs([] {
    dm_client c(1.1f);
    // The same text was accepted for the 1.0 account in the earlier test. The rules follow the
    // version of the account, not the object.
    EXPECT_EQ(c.write_text({1, 0, 7}, "UQ"), COAP_400_BAD_REQUEST);
    lwm2m_changed_server_bits = 0;
    EXPECT_EQ(c.write_text({1, 0, 7}, "UN"), COAP_204_CHANGED);
    EXPECT_EQ(c.account()->binding, LWM2M_BINDING_U | LWM2M_BINDING_N);
    EXPECT_EQ(lwm2m_changed_server_bits & LWM2M_UPDATE_BINDING, 0) << "a 1.1 account carries its binding otherwise";
  });
}

TEST_F(ClientCfg, ServerExecuteCreateAndDeleteThroughTheDispatch) {
  with_fs([] {
    dm_client c(1.1f);
    lwm2m_uri_t trigger = path({1, 0, 8});
    lwm2m_changed_server_bits = 0;
    EXPECT_EQ(object_execute(c.ctx, &trigger, nullptr, 0), COAP_204_CHANGED);
    EXPECT_EQ(lwm2m_changed_server_bits, LWM2M_UPDATE_REGISTRATION);
    // One array serves two calls by its length: with 2 the argument is "UU" and is refused, with 1
    // it is "U" and is accepted as the transport for the update.
    uint8_t arg[] = {'U', 'U'};
    EXPECT_EQ(object_execute(c.ctx, &trigger, arg, 2), COAP_400_BAD_REQUEST);
    uint8_t x[] = {'X'};
    EXPECT_EQ(object_execute(c.ctx, &trigger, x, 1), COAP_400_BAD_REQUEST);
    EXPECT_EQ(object_execute(c.ctx, &trigger, arg, 1), COAP_204_CHANGED);
    uint8_t t = 0, p = 0;
    // The last argument asks for the trigger to be cleared as it is read, so the second call finds
    // none.
    lwm2m_server_reg_trigger(101, &t, &p, 1);
    EXPECT_EQ(t, 1);
    EXPECT_EQ(p, LWM2M_BINDING_U);
    lwm2m_server_reg_trigger(101, &t, &p, 1);
    EXPECT_EQ(t, 0) << "the trigger is cleared once read";
    lwm2m_uri_t disable = path({1, 0, 4});
    lwm2m_changed_server_bits = 0;
    EXPECT_EQ(object_execute(c.ctx, &disable, nullptr, 0), COAP_204_CHANGED);
    EXPECT_EQ(lwm2m_changed_server_bits, LWM2M_UPDATE_DISABLED);
    lwm2m_uri_t lifetimeRes = path({1, 0, 1});
    // The lifetime can be written but not executed, so the refusal is 405 and not 400.
    EXPECT_EQ(object_execute(c.ctx, &lifetimeRes, nullptr, 0), COAP_405_METHOD_NOT_ALLOWED);
    c.account()->status = STATE_DEREGISTERED;
    // The same execution succeeded above. With the account no longer registered there is nothing
    // to update, and it becomes a bad request.
    EXPECT_EQ(object_execute(c.ctx, &trigger, nullptr, 0), COAP_400_BAD_REQUEST);

    // a server's create needs resources 0, 1, 6 and 7; the client's does not
    EXPECT_EQ(create(c.srv, 1, {i64(0, 102), i64(1, 300), str(7, "U")}, 0), COAP_400_BAD_REQUEST);
    EXPECT_EQ(create(c.srv, 1, {i64(0, 102), i64(1, 300), str(7, "U")}, 1), COAP_201_CREATED);
    EXPECT_EQ(read_int(c.srv, 1, 21), 1);
    // All four required resources are present this time, and the lifetime of 0 alone causes the
    // refusal. The list of ids below shows that no half-made instance 2 is left.
    EXPECT_EQ(create(c.srv, 2, {i64(0, 103), i64(1, 0), boolean(6, true), str(7, "U")}, 0), COAP_400_BAD_REQUEST);
    EXPECT_EQ(ids(c.srv), (std::vector<uint16_t>{0, 1}));
    lwm2m_uri_t inst1 = path({1, 1});
    EXPECT_EQ(object_delete(c.ctx, &inst1), COAP_202_DELETED);
    std::string f = file(LWM2M_SERVER_PR_FILE);
    ASSERT_EQ(f.size(), 3 * LWM2M_SERVER_RECORD_SIZE);
    // Instance 1 has the second record, which starts one record size into the file. Deleting
    // changes this mark and leaves the record in place, so the file does not shrink.
    EXPECT_EQ(f[LWM2M_SERVER_RECORD_SIZE + 29], 0) << "a deleted instance's record is marked";
    restart();
    lwm2m_object_t *again = object_server_new();
    ASSERT_EQ(server_load_persistent_info(again), 0);
    EXPECT_EQ(ids(again), std::vector<uint16_t>{0});
    EXPECT_EQ(read_int(again, 0, 1), 86400);
    EXPECT_EQ(read_text(again, 0, 7), "U");
    uint8_t rc = 0;
    // The value is of no interest; resource 4 is for execution, and reading it has to give 405.
    read_int(again, 0, 4, &rc);
    EXPECT_EQ(rc, COAP_405_METHOD_NOT_ALLOWED);
    free_object_server(again);
  });
}

// The lifetime write changes the account and the pending request inside the
// client mutex: while another thread holds the mutex, the write waits at it
// and has changed nothing; once released, both change.
TX_MUTEX g_client_mutex;

TEST_F(ClientCfg, LifetimeWriteWaitsForTheClientMutex) {
  with_fs([] {
    dm_client c;
    ASSERT_EQ(tx_mutex_create(&g_client_mutex, const_cast<char *>("client"), TX_NO_INHERIT), TX_SUCCESS);
    // The hooks are plain function pointers, which is why the mutex is a global and not a local of
    // the test.
    lwm2m_cfg_hooks.client_lock = [] { tx_mutex_get(&g_client_mutex, TX_WAIT_FOREVER); };
    lwm2m_cfg_hooks.client_unlock = [] { tx_mutex_put(&g_client_mutex); };
    // Taken before the writer exists, so the writer cannot get past the lock first.
    ASSERT_EQ(tx_mutex_get(&g_client_mutex, TX_NO_WAIT), TX_SUCCESS);
    // -1 is no response code and stands for a write that has not returned yet.
    std::atomic<int> rc{-1};
    kt::thread writer;
    // In ThreadX a lower number is a higher priority, so the writer runs ahead of this thread
    // until it has to wait.
    writer.create("writer", kt::kMainPriority - 1, [&] { rc = c.write_text({1, 0, 1}, "3600"); });
    while (g_client_mutex.tx_mutex_suspended_count == 0 && rc == -1) tx_thread_sleep(1);
    // The loop ends when a thread waits at the mutex or when the write has returned. Still -1
    // means it was the first.
    ASSERT_EQ(rc, -1) << "the write did not wait for the client mutex";
    EXPECT_EQ(c.account()->lifetime, 86400u);
    EXPECT_EQ(lwm2m_changed_server_bits, 0);
    tx_mutex_put(&g_client_mutex);
    while (rc == -1) tx_thread_sleep(1);
    EXPECT_EQ(rc, COAP_204_CHANGED);
    EXPECT_EQ(c.account()->lifetime, 3600u);
    EXPECT_EQ(lwm2m_changed_server_bits, LWM2M_UPDATE_LIFETIME | LWM2M_UPDATE_REGISTRATION);
    // a refused value releases the mutex too
    EXPECT_EQ(c.write_text({1, 0, 1}, "0"), COAP_400_BAD_REQUEST);
    EXPECT_EQ(tx_mutex_get(&g_client_mutex, TX_NO_WAIT), TX_SUCCESS);
    tx_mutex_put(&g_client_mutex);
    tx_mutex_delete(&g_client_mutex);
    // Dropped before c is destroyed at the end of the body, so that its destructor cannot reach
    // the deleted mutex through them.
    lwm2m_cfg_hooks = lwm2m_client_cfg_hooks{};
  });
}

TEST_F(ClientCfg, SecurityCreateReadAndDeleteThroughTheDispatch) {
  with_fs([] {
    dm_client c;
    // a bootstrap write of a new /0/5 creates instance 5
    lwm2m_data_t *inst = lwm2m_data_new(1);
    inst->id = 5;
    int n;
    lwm2m_data_t *kids = records({str(0, "coap://127.0.0.1:5685"), boolean(1, true), i64(2, 3)}, &n);
    // Wraps the resource records in the instance record, which owns them from here on. The single
    // free of inst below therefore covers both.
    lwm2m_data_encode_instances(kids, static_cast<size_t>(n), inst);
    lwm2m_uri_t obj = path({0});
    // The path names just the object; the new instance's id of 5 comes from the record.
    EXPECT_EQ(object_createInstance(c.ctx, &obj, inst), COAP_201_CREATED);
    lwm2m_data_free(1, inst);
    EXPECT_EQ(ids(c.sec), (std::vector<uint16_t>{0, 5}));
    lwm2m_uri_t res = path({0, 5, 0});
    lwm2m_data_t *d = nullptr;
    ASSERT_EQ(object_readData(c.ctx, &res, &n, &d, nullptr), COAP_205_CONTENT);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d->value.asBuffer.buffer), d->value.asBuffer.length),
              "coap://127.0.0.1:5685");
    lwm2m_data_free(n, d);
    lwm2m_uri_t whole = path({0, 5});
    ASSERT_EQ(object_readData(c.ctx, &whole, &n, &d, nullptr), COAP_205_CONTENT);
    EXPECT_EQ(n, 12) << "no carrier values outside carrier mode";
    lwm2m_data_free(n, d);
    lwm2m_uri_t missing = path({0, 6, 0});
    EXPECT_EQ(object_readData(c.ctx, &missing, &n, &d, nullptr), COAP_404_NOT_FOUND);
    lwm2m_uri_t exec = path({0, 5, 1});
    EXPECT_EQ(object_execute(c.ctx, &exec, nullptr, 0), COAP_405_METHOD_NOT_ALLOWED);
    // Deletes by path through the core, and instance 0 has to be left alone.
    EXPECT_EQ(lwm2m_object_delete_instances(c.ctx, c.sec, &whole), COAP_202_DELETED);
    EXPECT_EQ(ids(c.sec), std::vector<uint16_t>{0});
  });
}

TEST_F(ClientCfg, StartRequestRaisesTheStartOnce) {
  with_fs([] {
    dm_client c;
    // Requests from the application need mode 1; with mode 0 they are refused.
    lwm2m_client_settings.lwm2m_startup_mode = 1;
    lwm2m_client_config_req req{};
    req.kind = LWM2M_CFG_REQ_START;
    EXPECT_EQ(lwm2m_client_config_request(&req), -13) << "no client thread to start";
    // The hook table keeps the address of the flag, and the lambda below cannot capture, so both
    // are static. They are set again for a repeated run.
    static uint8_t started = 0;
    static int starts = 0;
    started = 0;
    starts = 0;
    lwm2m_cfg_hooks.started = &started;
    lwm2m_cfg_hooks.raise_start = [] { starts++; };
    // The first request sets the flag and raises the start. The second finds the flag set and
    // returns -13 without raising it again, so the counter stays at 1.
    EXPECT_EQ(lwm2m_client_config_request(&req), 0);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(lwm2m_client_config_request(&req), -13);
    EXPECT_TRUE(logged("Can't start LwM2M due to it is already started"));
    EXPECT_EQ(starts, 1);
    // without instances and without "/datatx/bootstrap.ini" the start fails
    started = 0;
    lwm2m_bootstrap_objects_clear(c.sec, c.srv, &c.acl.rec, &c.apn.rec);
    // The flag was put back, so this is not the refusal for a client already started but the lack
    // of anything to start from. The start is not raised.
    EXPECT_EQ(lwm2m_client_config_request(&req), -7);
    EXPECT_EQ(starts, 1);
    // Drops the pointer to the local flag and the start hook, so nothing that runs later in this
    // test can use them.
    lwm2m_cfg_hooks = lwm2m_client_cfg_hooks{};
  });
}

// ---- the bootstrap information ----

const char kBootstrapIni[] =
    "{\"bn\":\"/0/0/\",\"e\":[{\"n\":\"0\",\"sv\":\"coap://127.0.0.1:5683\"},{\"n\":\"1\",\"bv\":false},"
    "{\"n\":\"2\",\"v\":3},{\"n\":\"10\",\"v\":101}]}\n"
    "{\"bn\":\"/1/0/\",\"e\":[{\"n\":\"0\",\"v\":101},{\"n\":\"1\",\"v\":600},{\"n\":\"6\",\"bv\":false},"
    "{\"n\":\"7\",\"sv\":\"U\"}]}\n"
    "{\"bn\":\"/3/0/\",\"e\":[{\"n\":\"1\",\"sv\":\"skipped\"}]}\n";

TEST_F(ClientCfg, BootstrapFileFillsTheObjectsInFileOrder) {
  with_fs([] {
    lwm2m_object_t *sec = object_security_new();
    lwm2m_object_t *srv = object_server_new();
    lwm2m_fake::object acl{2}, apn{11};
    ASSERT_EQ(tfs::write_file(LWM2M_BOOTSTRAP_INI_FILE, kBootstrapIni), 0);
    // The file holds three documents one after the other. The one for object 3 is none of the four
    // objects' business and is skipped without making the load fail.
    ASSERT_EQ(lwm2m_bootstrap_ini_load(sec, srv, &acl.rec, &apn.rec), 1);
    EXPECT_EQ(ids(sec), std::vector<uint16_t>{0});
    EXPECT_EQ(ids(srv), std::vector<uint16_t>{0});
    EXPECT_EQ(read_int(srv, 0, 1), 600);
    EXPECT_EQ(read_int(sec, 0, 10), 101);

    // a faulty document removes every instance of the four objects
    std::string bad = std::string(kBootstrapIni) + "{\"bn\":\"/1/1/\",\"e\":[{\"n\":\"1\",\"v\":0}]}";
    // The objects are emptied first; otherwise the instances 0 of the good documents would exist
    // already when the file is loaded again.
    clean_security_object(sec);
    clean_server_object(srv);
    ASSERT_EQ(tfs::write_file(LWM2M_BOOTSTRAP_INI_FILE, bad), 0);
    // The good documents come first and create their instances, then the last one fails on a
    // lifetime of 0. The empty lists below show that the earlier instances are taken back.
    EXPECT_EQ(lwm2m_bootstrap_ini_load(sec, srv, &acl.rec, &apn.rec), 0);
    EXPECT_TRUE(logged("failed to create SERVER obj instance"));
    EXPECT_TRUE(ids(sec).empty());
    EXPECT_TRUE(ids(srv).empty());
    // The comma between the two members is missing, so this fails while the text is parsed and not
    // while an instance is created, and leaves another message.
    ASSERT_EQ(tfs::write_file(LWM2M_BOOTSTRAP_INI_FILE, "{\"bn\":\"/0/0/\",\"e\":[{\"n\":\"0\" \"v\":1}]}"), 0);
    EXPECT_EQ(lwm2m_bootstrap_ini_load(sec, srv, &acl.rec, &apn.rec), 0);
    EXPECT_TRUE(logged("Failed to parse factorybootstrap config"));
    free_object_security(sec);
    free_object_server(srv);
  });
}

TEST_F(ClientCfg, ApplicationBootstrapInformationAndTheRequestKinds) {
  with_fs([] {
    dm_client c;
    lwm2m_client_config_req req{};
    req.kind = LWM2M_CFG_REQ_BOOTSTRAP_INFO;
    EXPECT_EQ(lwm2m_client_config_request(&req), -8) << "STARTUP_MODE 0 refuses";
    lwm2m_client_settings.lwm2m_startup_mode = 1;
    EXPECT_EQ(lwm2m_client_config_request(&req), -12) << "instances exist already";
    lwm2m_bootstrap_objects_clear(c.sec, c.srv, &c.acl.rec, &c.apn.rec);
    lwm2m_deregister(c.ctx);
    // The account built by dm_client has to go as well, so that the one found below can come only
    // from the new records.
    prv_deleteServerList(c.ctx);

    // one security and one server instance from the application's records
    const char *uri = "coap://127.0.0.1:5683";
    // All members start as zero: the two boolean records keep false without being set, and the
    // last record of each list has no successor.
    lwm2m_resource_info r[4]{}, v[4]{};
    // Chains neighbouring array elements and leaves the last one's next pointer null, which ends
    // the list.
    auto link = [](lwm2m_resource_info *list, int n) {
      for (int i = 0; i + 1 < n; i++) list[i].next = &list[i + 1];
    };
    r[0].resource_id = 0;
    r[0].type = LWM2M_TYPE_STRING;
    // The length leaves out the terminator, as these buffers are taken by length.
    r[0].value.as_buffer.length = static_cast<uint32_t>(strlen(uri));
    r[0].value.as_buffer.buffer = reinterpret_cast<uint8_t *>(const_cast<char *>(uri));
    r[1].resource_id = 1;
    r[1].type = LWM2M_TYPE_BOOLEAN;
    r[2].resource_id = 2;
    r[2].type = LWM2M_TYPE_INTEGER;
    r[2].value.as_integer = 3;
    r[3].resource_id = 10;
    r[3].type = LWM2M_TYPE_INTEGER;
    r[3].value.as_integer = 101;
    link(r, 4);
    v[0].resource_id = 0;
    v[0].type = LWM2M_TYPE_INTEGER;
    v[0].value.as_integer = 101;
    v[1].resource_id = 1;
    v[1].type = LWM2M_TYPE_INTEGER;
    v[1].value.as_integer = 900;
    v[2].resource_id = 6;
    v[2].type = LWM2M_TYPE_BOOLEAN;
    v[3].resource_id = 7;
    v[3].type = LWM2M_TYPE_STRING;
    v[3].value.as_buffer.length = 1;
    v[3].value.as_buffer.buffer = reinterpret_cast<uint8_t *>(const_cast<char *>("U"));
    link(v, 4);
    lwm2m_instance_info_v2 si{nullptr, 0, 4, r};
    lwm2m_instance_info_v2 vi{nullptr, 0, 4, v};
    lwm2m_object_info_v2 server{nullptr, 1, 1, &vi};
    // The objects form a list as well, security first with server behind it, which is why server
    // has to be declared before it.
    lwm2m_object_info_v2 security{&server, 0, 1, &si};
    req.objects = &security;
    EXPECT_EQ(lwm2m_client_config_request(&req), 0);
    EXPECT_EQ(ids(c.sec), std::vector<uint16_t>{0});
    EXPECT_EQ(read_int(c.srv, 0, 1), 900);
    ASSERT_NE(c.account(), nullptr);
    // 900 comes from the second server record, so the request has built the account too and not
    // just the instances.
    EXPECT_EQ(c.account()->lifetime, 900u);

    // an instance count past the list is refused and leaves nothing
    lwm2m_bootstrap_objects_clear(c.sec, c.srv, &c.acl.rec, &c.apn.rec);
    // The count now promises a second security instance while the list ends after the first. The
    // request has to notice this and remove the instance it has already made.
    security.no_instances = 2;
    EXPECT_EQ(lwm2m_client_config_request(&req), -2);
    EXPECT_TRUE(logged("instance number(2) but No.2 is empty"));
    EXPECT_TRUE(ids(c.sec).empty());

    req.kind = 9;
    // An unknown kind shares its code with the refusal in mode 0 above; the mode is 1 by now, so
    // it is the kind that is refused.
    EXPECT_EQ(lwm2m_client_config_request(&req), -8);
    req.kind = LWM2M_CFG_REQ_RESTART;
    EXPECT_EQ(lwm2m_client_config_request(&req), -13) << "no client thread to restart";
    static int restarts;
    restarts = 0;  // a repeated run starts from none
    lwm2m_cfg_hooks.raise_restart = [] { restarts++; };
    EXPECT_EQ(lwm2m_client_config_request(&req), 0);
    EXPECT_EQ(restarts, 1);
    // Without a context the request is refused even though the restart hook is still set.
    lwm2m_client_context = nullptr;
    EXPECT_EQ(lwm2m_client_config_request(&req), -13);
    lwm2m_client_context = c.ctx;
  });
}

}  // namespace
