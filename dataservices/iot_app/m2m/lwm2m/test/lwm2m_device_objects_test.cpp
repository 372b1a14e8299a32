// The device, firmware update and software management objects through the
// core's dispatch, over a fresh in-memory file system, with the modem,
// battery and clock values of a scenario the test controls.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "batt.h"
#include "dal.h"
#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "intctl.h"
#include "kernel_fixture.h"
#include "lwm2m_app.h"
#include "lwm2m_client.h"
#include "lwm2m_client_cfg.h"
#include "lwm2m_core.h"
#include "lwm2m_device_objects.h"
#include "lwm2m_fake_objects.h"
#include "lwm2m_formats.h"
#include "lwm2m_service.h"
#include "test_fs.h"
#include "time_genoff.h"
#include "timer_env.h"

namespace {

// The scenario: what the modem, the battery, the heap and the clock say.
struct scenario {
  std::string text[DEVICE_TXT_COUNT];
  int battery_rc = BATT_OK;
  uint8_t battery = 80;
  int signal = -70;
  int offset = 60;
  uint8_t dst = 0;
  uint32_t free_bytes = 512 * 1024, total_bytes = 2048 * 1024;
  std::vector<uint32_t> set_times;
  std::vector<uint32_t> signals;
};
scenario g;

char *dup(int k) {
  if (g.text[k].empty()) return nullptr;
  return strdup(g.text[k].c_str());  // the modem clients' texts are C heap
}
template <int K>
char *text_of() {
  return dup(K);
}

void install_scenario() {
  g = scenario{};
  g.text[DEVICE_TXT_MANUFACTURER] = "Hexa Modules";
  g.text[DEVICE_TXT_MODEL] = "HX300";
  g.text[DEVICE_TXT_SERIAL] = "SN-0042";
  g.text[DEVICE_TXT_FW_VERSION] = "FW 1.2.3";
  g.text[DEVICE_TXT_HW_VERSION] = "";  // the modem does not know it
  g.text[DEVICE_TXT_SW_VERSION] = "SW 9";
  lwm2m_device_sources = lwm2m_device_sources_t{};
  lwm2m_device_sources.text[DEVICE_TXT_SERIAL] = text_of<DEVICE_TXT_SERIAL>;
  lwm2m_device_sources.text[DEVICE_TXT_HW_VERSION] = text_of<DEVICE_TXT_HW_VERSION>;
  lwm2m_device_sources.text[DEVICE_TXT_SW_VERSION] = text_of<DEVICE_TXT_SW_VERSION>;
  lwm2m_device_sources.text[DEVICE_TXT_FW_VERSION] = text_of<DEVICE_TXT_FW_VERSION>;
  lwm2m_device_sources.text[DEVICE_TXT_MANUFACTURER] = text_of<DEVICE_TXT_MANUFACTURER>;
  lwm2m_device_sources.text[DEVICE_TXT_MODEL] = text_of<DEVICE_TXT_MODEL>;
  lwm2m_device_sources.battery_level = [](uint8_t *out) {
    *out = g.battery;
    return g.battery_rc;
  };
  lwm2m_device_sources.signal_strength = [](const char *) { return g.signal; };
  lwm2m_device_sources.network_time = [](uint8_t *dst) {
    *dst = g.dst;
    return g.offset;
  };
  lwm2m_device_sources.heap_stats = [](uint32_t *f, uint32_t *t) {
    *f = g.free_bytes;
    *t = g.total_bytes;
  };
  lwm2m_device_sources.set_time = [](uint32_t s) { g.set_times.push_back(s); };
  lwm2m_services = lwm2m_core_services{};
  lwm2m_neighbours = lwm2m_service_neighbours{};
  lwm2m_core_config_defaults();
  lwm2m_services.gettime = [] { return 1000u; };
  lwm2m_services.sms_report_register = [] { return 0; };
  lwm2m_services.signal = [](uint32_t bits) { g.signals.push_back(bits); };
  lwm2m_device_objects_install();
  lwm2m_fw_package_complete = 0;
  lwm2m_sw_last_block_received = 0;
  lwm2m_sw_uri_download_pending = 0;
}

void with_fs(const std::function<void()> &body) {
  tmt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    tfs::boot();
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/lwm2m", 0755);
    install_scenario();
    body();
  });
}

lwm2m_uri_t path(std::initializer_list<uint16_t> ids) {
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

// A client over the real objects 3, 5 and 9 (0 and 1 are the test's).
struct client {
  lwm2m_fake::object security{0}, server{1};
  lwm2m_object_t *device = object_device_new();
  lwm2m_object_t *firmware = object_firmware_new();
  lwm2m_object_t *software = softwaremgnt_object_new();
  lwm2m_context_t *ctx = nullptr;
  int dummy = 0;
  lwm2m_server_t srv{};
  client() {
    ctx = lwm2m_init(&dummy);
    lwm2m_client_context = ctx;
    lwm2m_object_t *objs[] = {&security.rec, &server.rec, device, firmware, software};
    EXPECT_EQ(lwm2m_configure(ctx, nullptr, 5, objs), COAP_NO_ERROR);
    srv.version = 1.1f;
  }
  ~client() {
    lwm2m_remove_object(ctx, 3);
    lwm2m_remove_object(ctx, 5);
    lwm2m_remove_object(ctx, 9);
    lwm2m_close(ctx);
    lwm2m_client_context = nullptr;
    free_object_device(device);
    free_object_firmware(firmware);
    free_object_softwaremgnt(software);
  }
  // One resource read through the dispatch: its code, and the value as text.
  uint8_t read(std::initializer_list<uint16_t> ids, std::string *out, lwm2m_server_t *server = nullptr) {
    lwm2m_uri_t u = path(ids);
    int n = 0;
    lwm2m_data_t *d = nullptr;
    uint8_t rc = object_readData(ctx, &u, &n, &d, server != nullptr ? server : &srv);
    if (rc == COAP_205_CONTENT && out != nullptr) *out = text(n == 1 ? &d[0] : nullptr);
    lwm2m_data_free(n, d);
    return rc;
  }
  static std::string text(const lwm2m_data_t *d) {
    if (d == nullptr) return "?";
    switch (d->type) {
      case LWM2M_TYPE_STRING:
      case LWM2M_TYPE_OPAQUE:
        return std::string(reinterpret_cast<char *>(d->value.asBuffer.buffer), d->value.asBuffer.length);
      case LWM2M_TYPE_INTEGER: return std::to_string(d->value.asInteger);
      case LWM2M_TYPE_BOOLEAN: return d->value.asBoolean ? "true" : "false";
      case LWM2M_TYPE_OBJECT_LINK:
        return std::to_string(d->value.asObjLink >> 16) + ":" + std::to_string(d->value.asObjLink & 0xFFFF);
      case LWM2M_TYPE_MULTIPLE_RESOURCE: {
        std::string s;
        for (uint32_t k = 0; k < d->value.asChildren.count; k++)
          s += (k ? "," : "") + std::to_string(d->value.asChildren.array[k].id) + "=" +
               text(&d->value.asChildren.array[k]);
        return "[" + s + "]";
      }
      default: return "?";
    }
  }
  uint8_t write(std::initializer_list<uint16_t> ids, const std::string &payload, uint32_t origin = 0) {
    lwm2m_uri_t u = path(ids);
    std::string p = payload;
    return object_write(ctx, &u, LWM2M_CONTENT_TEXT, reinterpret_cast<uint8_t *>(p.data()), p.size(), nullptr,
                        origin, LWM2M_WRITE_REPLACE);
  }
  uint8_t write_opaque(std::initializer_list<uint16_t> ids, const std::string &payload) {
    lwm2m_uri_t u = path(ids);
    std::string p = payload;
    return object_write(ctx, &u, LWM2M_CONTENT_OPAQUE, reinterpret_cast<uint8_t *>(p.data()), p.size(), nullptr,
                        0, LWM2M_WRITE_REPLACE);
  }
  uint8_t execute(std::initializer_list<uint16_t> ids) {
    lwm2m_uri_t u = path(ids);
    return object_execute(ctx, &u, nullptr, 0);
  }
};

// An application's one-resource set.
struct app_value {
  lwm2m_object_info_v2 o{};
  lwm2m_instance_info_v2 i{};
  lwm2m_resource_info r{};
  app_value(uint16_t objectId, uint16_t instanceId, uint16_t resourceId) {
    o.object_ID = objectId;
    o.no_instances = 1;
    o.instance_info = &i;
    i.instance_ID = instanceId;
    i.no_resources = 1;
    i.resource_info = &r;
    r.resource_id = resourceId;
  }
  lwm2m_object_info_v2 *integer(int64_t v) {
    r.type = ZUBO_LWM2M_TYPE_INTEGER;
    r.value.as_integer = v;
    return &o;
  }
  lwm2m_object_info_v2 *boolean(bool v) {
    r.type = ZUBO_LWM2M_TYPE_BOOLEAN;
    r.value.as_boolean = v;
    return &o;
  }
  std::string keep;
  lwm2m_object_info_v2 *text(const std::string &t) {
    keep = t;
    r.type = ZUBO_LWM2M_TYPE_STRING;
    r.value.as_buffer.length = static_cast<uint32_t>(keep.size());
    r.value.as_buffer.buffer = reinterpret_cast<uint8_t *>(keep.data());
    return &o;
  }
  lwm2m_object_info_v2 *link(uint16_t obj, uint16_t inst) {
    r.type = ZUBO_LWM2M_TYPE_OBJLINK;
    r.value.as_objlink = static_cast<uint32_t>(obj) << 16 | inst;
    return &o;
  }
};

std::string file_bytes(const char *name) {
  int fd = efs_open(name, EFS_O_RDONLY);
  if (fd < 0) return {};
  std::string bytes(8192, '\0');
  const int32_t n = efs_read(fd, bytes.data(), static_cast<uint32_t>(bytes.size()));
  efs_close(fd);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

void put_file(const char *name, const std::string &bytes) {
  int fd = efs_open(name, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(efs_write(fd, bytes.data(), static_cast<uint32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
  efs_close(fd);
}

// ---- device ----

TEST(Lwm2mDeviceObjects, DeviceServesTheScenarioAndFollowsItsChanges) {
  with_fs([] {
    client k;
    struct row {
      uint16_t res;
      std::string want;
    };
    const std::vector<row> rows = {
        {0, "Hexa Modules"}, {1, "HX300"},        {2, "SN-0042"},      {3, "FW 1.2.3"},
        {9, "80"},           {10, "512"},         {11, "[0=0]"},       {13, std::to_string(1000 + 315964800)},
        {14, "+01:00"},      {15, "Africa/Algiers"}, {16, "UN"},       {17, "Smart Device"},
        {18, " "},           {19, "SW 9"},        {20, "0"},           {21, "2048"},
        {22, "[0=65535:65535]"}};
    for (const row &r : rows) {
      std::string got;
      ASSERT_EQ(k.read({3, 0, r.res}, &got), COAP_205_CONTENT) << r.res;
      EXPECT_EQ(got, r.want) << "resource " << r.res;
    }
    for (uint16_t res : {6, 7, 8, 23}) EXPECT_EQ(k.read({3, 0, res}, nullptr), COAP_404_NOT_FOUND) << res;
    EXPECT_EQ(k.read({3, 0, 4}, nullptr), COAP_405_METHOD_NOT_ALLOWED);
    lwm2m_server_t v10{};
    v10.version = 1.0f;
    std::string got;
    ASSERT_EQ(k.read({3, 0, 16}, &got, &v10), COAP_205_CONTENT);
    EXPECT_EQ(got, "UQS");

    // The scenario changes at run time: the reads follow.
    g.battery = 10;
    g.signal = -95;
    g.free_bytes = 100 * 1024;
    g.offset = -210;
    const std::vector<row> after = {{9, "10"},   {10, "100"},   {11, "[0=4,1=1]"}, {14, "-03:30"},
                                    {15, "America/St_Johns"}, {20, "4"}};
    for (const row &r : after) {
      ASSERT_EQ(k.read({3, 0, r.res}, &got), COAP_205_CONTENT) << r.res;
      EXPECT_EQ(got, r.want) << "resource " << r.res;
    }
    // The low-battery boundary: the threshold itself is not low.
    g.battery = 20;
    ASSERT_EQ(k.read({3, 0, 20}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "0");
    g.battery = 19;
    ASSERT_EQ(k.read({3, 0, 20}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "4");
    g.battery = 10;
    g.offset = -330;  // no row holds -05:30
    ASSERT_EQ(k.read({3, 0, 15}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, " ");
    g.offset = -150;
    g.dst = 1;  // the daylight-saving table
    ASSERT_EQ(k.read({3, 0, 15}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "America/St_Johns");

    // A client-side error code comes first; Reset Error Code clears it.
    lwm2m_data_t code{};
    code.id = 11;
    lwm2m_data_encode_string("7", &code);
    EXPECT_EQ(device_change(&code, k.device), COAP_204_CHANGED);
    lwm2m_free(code.value.asBuffer.buffer);
    ASSERT_EQ(k.read({3, 0, 11}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "[0=7,1=4,2=1]");
    EXPECT_EQ(k.execute({3, 0, 12}), COAP_204_CHANGED);
    ASSERT_EQ(k.read({3, 0, 11}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "[0=4,1=1]");

    // No battery: level 0, status 5; a failing battery is an error.
    g.battery_rc = BATT_ERR_NOT_AVAILABLE;
    ASSERT_EQ(k.read({3, 0, 9}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "0");
    ASSERT_EQ(k.read({3, 0, 20}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "5");
    g.battery_rc = BATT_ERR_READ;
    for (uint16_t res : {9, 11, 20}) EXPECT_EQ(k.read({3, 0, res}, nullptr), COAP_500_INTERNAL_SERVER_ERROR) << res;
    g.battery_rc = BATT_OK;

    // The whole instance: 17 resources.
    lwm2m_uri_t u = path({3, 0});
    int n = 0;
    lwm2m_data_t *d = nullptr;
    ASSERT_EQ(object_readData(k.ctx, &u, &n, &d, &k.srv), COAP_205_CONTENT);
    EXPECT_EQ(n, 17);
    lwm2m_data_free(n, d);
    EXPECT_EQ(k.read({3, 1, 0}, nullptr), COAP_404_NOT_FOUND);
    ASSERT_EQ(k.read({3, 0, 22, 0}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "[0=65535:65535]") << "the empty list's one instance";
    EXPECT_EQ(k.read({3, 0, 22, 1}, nullptr), COAP_404_NOT_FOUND);

    // Discover: 20 resources, 11 and 22 marked multiple with their counts.
    n = 0;
    d = nullptr;
    ASSERT_EQ(k.device->discoverFunc(0, &n, &d, k.device), COAP_205_CONTENT);
    ASSERT_EQ(n, 20);
    for (int i = 0; i < n; i++) {
      if (d[i].id != 11 && d[i].id != 22) continue;
      EXPECT_EQ(d[i].type, LWM2M_TYPE_MULTIPLE_RESOURCE);
      EXPECT_EQ(d[i].value.asChildren.count, d[i].id == 11 ? 2u : 1u) << "11: low signal and low battery";
    }
    lwm2m_data_free(n, d);
    lwm2m_data_t *ask = lwm2m_data_new(2);
    ask[0].id = 13;
    ask[1].id = 7;
    n = 2;
    EXPECT_EQ(k.device->discoverFunc(0, &n, &ask, k.device), COAP_404_NOT_FOUND) << "7 is not served";
    lwm2m_data_free(n, ask);
  });
}

TEST(Lwm2mDeviceObjects, RebootAndFactoryResetRaiseTheirSignalsAndAnswerAtOnce) {
  with_fs([] {
    client k;
    EXPECT_EQ(k.execute({3, 0, 4}), COAP_204_CHANGED);
    EXPECT_EQ(k.execute({3, 0, 5}), COAP_204_CHANGED);
    EXPECT_EQ(g.signals, (std::vector<uint32_t>{LWM2M_SIG_REBOOT, LWM2M_SIG_FACTORY_RESET}));
    EXPECT_EQ(k.execute({3, 0, 0}), COAP_405_METHOD_NOT_ALLOWED);
    EXPECT_EQ(k.execute({3, 0, 7}), COAP_404_NOT_FOUND);
    device_battery_timer_cb(0);
    EXPECT_EQ(g.signals.back(), LWM2M_SIG_BATTERY_READ);
  });
}

// The time and memory refreshes write their figures by path, as the
// client's other local changes do: Unix seconds to 13, free kilobytes to 10.
TEST(Lwm2mDeviceObjects, TheTimeAndMemoryRefreshesWriteTheirValuesByPath) {
  with_fs([] {
    client k;
    static std::vector<std::string> writes;
    writes.clear();
    lwm2m_set_object_list(k.ctx->objectList);
    lwm2m_cfg_hooks.value_changed = [](void *, const lwm2m_uri_t *uri, const char *value, size_t length) {
      writes.push_back(std::to_string(uri->objectId) + "/" + std::to_string(uri->instanceId) + "/" +
                       std::to_string(uri->resourceId) + "=" + std::string(value, length));
      return 1;
    };
    g.free_bytes = 300 * 1024 + 1023;
    device_memory_timer_cb(0);
    const uint64_t before = time_get_secs() + LWM2M_GPS_TO_UNIX_OFFSET;
    device_time_timer_cb(0);
    const uint64_t after = time_get_secs() + LWM2M_GPS_TO_UNIX_OFFSET;
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], "3/0/10=300");
    const std::string t = writes[1].substr(writes[1].find('=') + 1);
    EXPECT_EQ(writes[1].substr(0, writes[1].find('=')), "3/0/13");
    EXPECT_GE(std::stoull(t), before);
    EXPECT_LE(std::stoull(t), after);
    lwm2m_cfg_hooks.value_changed = nullptr;
    lwm2m_clear_object_list();
  });
}

// Every writable resource of the three objects refuses what it cannot take
// and keeps its value.
TEST(Lwm2mDeviceObjects, OutOfRangeWritesAreRefusedAndChangeNothing) {
  with_fs([] {
    client k;
    lwm2m_data_t create[5] = {};
    const uint16_t ids[] = {0, 1, 7, 9, 12};
    for (int i = 0; i < 5; i++) create[i].id = ids[i];
    lwm2m_data_encode_string("pkg", &create[0]);
    lwm2m_data_encode_string("1.0", &create[1]);
    lwm2m_data_encode_int(0, &create[2]);
    lwm2m_data_encode_int(0, &create[3]);
    lwm2m_data_encode_bool(0, &create[4]);
    ASSERT_EQ(k.software->createFunc(0, 5, create, k.software, 0), COAP_201_CREATED);
    for (auto &c : create)
      if (c.type == LWM2M_TYPE_STRING) lwm2m_free(c.value.asBuffer.buffer);

    struct row {
      uint16_t o, i, r;
      std::string payload;
      uint8_t want;
    };
    const std::string long_name(256, 'u');
    const std::vector<row> rows = {
        {3, 0, 13, "315964799", COAP_400_BAD_REQUEST},  // one before 6 January 1980
        {3, 0, 13, "noon", COAP_400_BAD_REQUEST},
        {3, 0, 13, "99999999999999", COAP_400_BAD_REQUEST},  // past the clock's range
        {3, 0, 0, "Other", COAP_405_METHOD_NOT_ALLOWED},
        {3, 0, 9, "50", COAP_405_METHOD_NOT_ALLOWED},
        {3, 0, 6, "1", COAP_405_METHOD_NOT_ALLOWED},  // refused before it is looked up
        {5, 0, 3, "2", COAP_405_METHOD_NOT_ALLOWED},
        {5, 0, 5, "1", COAP_405_METHOD_NOT_ALLOWED},
        {5, 0, 10, "1", COAP_405_METHOD_NOT_ALLOWED},
        {9, 0, 7, "4", COAP_405_METHOD_NOT_ALLOWED},
        {9, 0, 14, long_name, COAP_400_BAD_REQUEST},
        {9, 0, 15, long_name, COAP_400_BAD_REQUEST},
        {9, 0, 8, "1", COAP_404_NOT_FOUND},
        {9, 0, 3, std::string(300, 'x'), COAP_400_BAD_REQUEST},
        {5, 0, 1, "coap://127.0.0.1/" + std::string(111, 'f'), COAP_400_BAD_REQUEST},  // 128 characters
    };
    for (const row &r : rows) EXPECT_EQ(k.write({r.o, r.i, r.r}, r.payload), r.want) << r.payload.substr(0, 20);
    EXPECT_TRUE(g.set_times.empty()) << "no refused time reached the clock";
    std::string got;
    ASSERT_EQ(k.read({9, 0, 7}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "0");
    ASSERT_EQ(k.read({5, 0, 1}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "");
    EXPECT_EQ(k.write({5, 0, 1}, "coap://127.0.0.1/" + std::string(110, 'f')), COAP_204_CHANGED) << "127 fit";
    EXPECT_EQ(k.write({5, 0, 1}, ""), COAP_204_CHANGED);
    EXPECT_EQ(lwm2m_sw_uri_download_pending, 0) << "a refused URI leaves no download pending";

    // The boundary itself is taken: 6 January 1980 is clock second 0.
    EXPECT_EQ(k.write({3, 0, 13}, "315964800"), COAP_204_CHANGED);
    EXPECT_EQ(g.set_times, (std::vector<uint32_t>{0}));

    // The state-gated writes, in a state that refuses them.
    app_value st(5, 0, 3);
    ASSERT_EQ(firmware_app_set(st.integer(2), k.firmware), 1);
    EXPECT_EQ(k.write({5, 0, 1}, "coap://127.0.0.1/fw"), COAP_405_METHOD_NOT_ALLOWED);
    EXPECT_EQ(k.write_opaque({5, 0, 0}, "block"), COAP_405_METHOD_NOT_ALLOWED);
    ASSERT_EQ(k.read({5, 0, 1}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "");
    app_value sst(9, 0, 7);
    ASSERT_EQ(softwaremgnt_app_set(sst.integer(2), k.software), 1);
    EXPECT_EQ(k.write_opaque({9, 0, 2}, "chunk"), COAP_400_BAD_REQUEST);
    EXPECT_EQ(k.write({9, 0, 3}, "coap://127.0.0.1/sw"), COAP_400_BAD_REQUEST);

    // Application sets out of range change nothing.
    EXPECT_EQ(firmware_app_set(st.integer(4), k.firmware), 0);
    app_value res(5, 0, 5), proto(5, 0, 8), dm(5, 0, 9);
    EXPECT_EQ(firmware_app_set(res.integer(10), k.firmware), 0);
    EXPECT_EQ(firmware_app_set(proto.integer(16), k.firmware), 0);
    EXPECT_EQ(firmware_app_set(dm.integer(3), k.firmware), 0);
    EXPECT_EQ(lwm2m_firmware_instance->state, 2);
    EXPECT_EQ(softwaremgnt_app_set(sst.integer(5), k.software), 0);
    app_value sres(9, 0, 9), sact(9, 0, 12);
    EXPECT_EQ(softwaremgnt_app_set(sres.integer(201), k.software), 0);
    EXPECT_EQ(softwaremgnt_app_set(sact.integer(1), k.software), 0) << "a boolean only";
    ASSERT_EQ(k.read({9, 0, 7}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "2");
    lwm2m_data_t battery{};
    battery.id = 9;
    lwm2m_data_encode_int(101, &battery);
    EXPECT_EQ(device_change(&battery, k.device), COAP_400_BAD_REQUEST);
  });
}

TEST(Lwm2mDeviceObjects, ApplicationTextsSurviveARestartAndADamagedFileIsDropped) {
  with_fs([] {
    {
      client k;
      app_value serial(3, 0, 2);
      ASSERT_EQ(device_app_set(serial.text("APP-SERIAL"), k.device), 1);
      app_value type(3, 0, 17);
      ASSERT_EQ(device_app_set(type.text("Tracker"), k.device), 1);
      app_value battery(3, 0, 9);
      EXPECT_EQ(device_app_set(battery.integer(5), k.device), 0);
      // An application reads it back, one resource and the whole instance.
      lwm2m_resource_info one{};
      one.resource_id = 2;
      lwm2m_instance_info_v2 inst{};
      inst.resource_info = &one;
      lwm2m_object_info_v2 out{};
      out.instance_info = &inst;
      ASSERT_EQ(device_app_get(0, LWM2M_URI_FLAG_RESOURCE_ID, 0, 2, &out, k.device), 0);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(one.value.as_buffer.buffer), one.value.as_buffer.length),
                "APP-SERIAL");
      lwm2m_free(one.value.as_buffer.buffer);
      lwm2m_instance_info_v2 whole{};
      lwm2m_object_info_v2 out2{};
      out2.instance_info = &whole;
      ASSERT_EQ(device_app_get(0, LWM2M_URI_FLAG_INSTANCE_ID, 0, 0, &out2, k.device), 0);
      EXPECT_EQ(whole.no_resources, 17);
      void *t = lwm2m_calloc(1, sizeof(lwm2m_object_info_v2));
      static_cast<lwm2m_object_info_v2 *>(t)->instance_info =
          static_cast<lwm2m_instance_info_v2 *>(lwm2m_calloc(1, sizeof(lwm2m_instance_info_v2)));
      *static_cast<lwm2m_object_info_v2 *>(t)->instance_info = whole;
      lwm2m_object_data_free(nullptr, &t, 0);
    }
    g.text[DEVICE_TXT_SERIAL] = "SN-NEW";
    {
      client k;
      std::string got;
      ASSERT_EQ(k.read({3, 0, 2}, &got), COAP_205_CONTENT);
      EXPECT_EQ(got, "APP-SERIAL") << "the application's text outlives the restart";
      ASSERT_EQ(k.read({3, 0, 17}, &got), COAP_205_CONTENT);
      EXPECT_EQ(got, "Tracker");
      ASSERT_EQ(k.read({3, 0, 0}, &got), COAP_205_CONTENT);
      EXPECT_EQ(got, "Hexa Modules");
    }
    // Cut the file inside its second record: every loaded text goes.
    std::string bytes = file_bytes(DEVICE_OBJ_FILE);
    ASSERT_GT(bytes.size(), 16u);
    put_file(DEVICE_OBJ_FILE, bytes.substr(0, bytes.size() - 3));
    {
      client k;
      std::string got;
      ASSERT_EQ(k.read({3, 0, 2}, &got), COAP_205_CONTENT);
      EXPECT_EQ(got, "SN-NEW");
      ASSERT_EQ(k.read({3, 0, 17}, &got), COAP_205_CONTENT);
      EXPECT_EQ(got, "Smart Device");
      EXPECT_TRUE(file_bytes(DEVICE_OBJ_FILE).empty()) << "the damaged file is deleted";
    }
  });
}

// Applications add and remove their links on their own thread while the
// client thread serves /3/0/22: every read sees a whole list.
TEST(Lwm2mDeviceObjects, ExtDevInfoLinksStayWholeUnderAnApplicationThread) {
  with_fs([] {
    client k;
    std::atomic<bool> done{false};
    kt::thread app;
    app.create("app", 16, [&] {
      for (uint16_t i = 0; i < 200; i++) {
        app_value v(3, 0, 22);
        device_app_set(v.link(1000, i), k.device);
        device_app_set(v.link(1000, i), k.device);  // a duplicate changes nothing
        if (i % 2) device_ext_info_remove(1000, static_cast<uint16_t>(i - 1));
        tx_thread_relinquish();
      }
      done = true;
    });
    int reads = 0;
    while (!done) {
      std::string got;
      ASSERT_EQ(k.read({3, 0, 22}, &got), COAP_205_CONTENT);
      ASSERT_EQ(got.front(), '[');
      reads++;
      tx_thread_relinquish();
    }
    EXPECT_GT(reads, 0);
    std::string got;
    ASSERT_EQ(k.read({3, 0, 22}, &got), COAP_205_CONTENT);
    std::string want;
    for (int i = 1, n = 0; i < 200; i += 2, n++) want += (n ? "," : "") + std::to_string(n) + "=1000:" + std::to_string(i);
    EXPECT_EQ(got, "[" + want + "]") << "odd links stay, in insertion order";
    ASSERT_EQ(k.read({3, 0, 22, 1}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "[1=1000:3]");
    EXPECT_EQ(k.read({3, 0, 22, 100}, nullptr), COAP_404_NOT_FOUND);
  });
}

// An application drops its link while the client shuts down: the client
// thread, woken just as the application asks for the device mutex, closes
// its context and frees the device object. The application finds the
// object under the mutex or not at all, never through a freed one.
TEST(Lwm2mDeviceObjects, ALinkDroppedWhileTheClientFreesTheObjectIsLookedUpUnderTheLock) {
  with_fs([] {
    client k;
    app_value v(3, 0, 22);
    ASSERT_EQ(device_app_set(v.link(1000, 1), k.device), 1);
    bool freed = false;
    kt::thread closer;
    closer.create("client", 10, [&] {
      lwm2m_client_context = nullptr;
      lwm2m_remove_object(k.ctx, 3);
      free_object_device(k.device);
      k.device = nullptr;
      freed = true;
    }, 0xFFFF, TX_DONT_START);
    // The interrupt controller owns the processor's entry here: the test
    // line is taken through it.
    static TX_THREAD *wake;
    wake = &closer.tcb;
    DalDeviceHandle *intc = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &intc), 0);
    ASSERT_EQ(IntCtl_RegisterIsr(intc, kt::kTestIrq, [](void *) { tx_thread_resume(wake); }, nullptr,
                                 INTCTL_TRIGGER_RISING),
              0);
    kt::thread app;
    app.create("app", 12, [&] {
      kt::raise_test_irq();  // taken at the application's next kernel call
      device_ext_info_remove(1000, 1);
    });
    // Both run above the body: they are done when the create returns.
    ASSERT_EQ(kt::state_of(&app.tcb), TX_COMPLETED);
    IntCtl_DeregisterIsr(intc, kt::kTestIrq);
    DalDev_Detach(intc);
    EXPECT_TRUE(freed) << "the client thread ran inside the application's call";
    tx_thread_delete(&app.tcb);
    tx_thread_delete(&closer.tcb);
    lwm2m_client_context = k.ctx;
  });
}

// ---- firmware update ----

TEST(Lwm2mDeviceObjects, FirmwareStateMachineFromUriToUpdateAndItsPackageBlocks) {
  with_fs([] {
    client k;
    std::string got;
    EXPECT_EQ(k.write({5, 0, 1}, "coap://127.0.0.1:5683/fw.pkg"), COAP_204_CHANGED);
    ASSERT_EQ(k.read({5, 0, 1}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "coap://127.0.0.1:5683/fw.pkg");
    ASSERT_EQ(k.read({5, 0, 3}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "0") << "the state is the application's to move";
    EXPECT_EQ(k.execute({5, 0, 2}), COAP_405_METHOD_NOT_ALLOWED);
    app_value st(5, 0, 3);
    ASSERT_EQ(firmware_app_set(st.integer(1), k.firmware), 1);
    EXPECT_EQ(k.execute({5, 0, 2}), COAP_405_METHOD_NOT_ALLOWED) << "downloading";
    ASSERT_EQ(firmware_app_set(st.integer(2), k.firmware), 1);
    EXPECT_EQ(k.execute({5, 0, 2}), COAP_204_CHANGED);
    ASSERT_EQ(firmware_app_set(st.integer(3), k.firmware), 1);
    app_value res(5, 0, 5);
    ASSERT_EQ(firmware_app_set(res.integer(1), k.firmware), 1);
    ASSERT_EQ(firmware_app_set(st.integer(0), k.firmware), 1);

    // A pushed package: blocks keep it downloading, the last one completes.
    EXPECT_EQ(k.write_opaque({5, 0, 0}, "first"), COAP_NO_ERROR);
    ASSERT_EQ(k.read({5, 0, 3}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "1");
    lwm2m_services.mark_package_complete(5);
    EXPECT_EQ(k.write_opaque({5, 0, 0}, "last"), COAP_204_CHANGED);
    ASSERT_EQ(k.read({5, 0, 3}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "2");
    // The next package's first block is not taken for a whole one.
    ASSERT_EQ(firmware_app_set(st.integer(0), k.firmware), 1);
    EXPECT_EQ(k.write_opaque({5, 0, 0}, "next"), COAP_NO_ERROR);
    EXPECT_EQ(lwm2m_firmware_instance->state, 1);
    EXPECT_EQ(k.execute({5, 0, 2}), COAP_405_METHOD_NOT_ALLOWED) << "half a package is never applied";

    // Protocols: 5 is CoAP and HTTP 1.1, listed in the order switched on.
    app_value proto(5, 0, 8);
    ASSERT_EQ(firmware_app_set(proto.integer(4), k.firmware), 1);
    ASSERT_EQ(firmware_app_set(proto.integer(5), k.firmware), 1);
    ASSERT_EQ(k.read({5, 0, 8}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "[0=2,1=0]");
    ASSERT_EQ(firmware_app_set(proto.integer(1), k.firmware), 1);
    ASSERT_EQ(firmware_app_set(proto.integer(3), k.firmware), 1);
    ASSERT_EQ(k.read({5, 0, 8}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got, "[1=0,2=1]") << "a freed id is not reused while another holds it";
    app_value name(5, 0, 6), ver(5, 0, 7), dm(5, 0, 9);
    ASSERT_EQ(firmware_app_set(name.text(std::string(200, 'n')), k.firmware), 1);
    ASSERT_EQ(firmware_app_set(ver.text("2.0"), k.firmware), 1);
    ASSERT_EQ(firmware_app_set(dm.integer(2), k.firmware), 1);
    ASSERT_EQ(k.read({5, 0, 6}, &got), COAP_205_CONTENT);
    EXPECT_EQ(got.size(), 127u);
  });
  // The values persist across a restart; a damaged file starts idle.
  with_fs([] {
    {
      client k;
      app_value st(5, 0, 3), ver(5, 0, 7), proto(5, 0, 8);
      ASSERT_EQ(firmware_app_set(st.integer(2), k.firmware), 1);
      ASSERT_EQ(firmware_app_set(ver.text("3.1"), k.firmware), 1);
      ASSERT_EQ(firmware_app_set(proto.integer(8), k.firmware), 1);
    }
    {
      client k;
      std::string got;
      ASSERT_EQ(k.read({5, 0, 3}, &got), COAP_205_CONTENT);
      EXPECT_EQ(got, "2");
      ASSERT_EQ(k.read({5, 0, 7}, &got), COAP_205_CONTENT);
      EXPECT_EQ(got, "3.1");
      ASSERT_EQ(k.read({5, 0, 8}, &got), COAP_205_CONTENT);
      EXPECT_EQ(got, "[0=3]");
    }
    std::string bytes = file_bytes(FIRMWARE_OBJ_FILE);
    // The state record holds a value no state has.
    const size_t at = bytes.find(std::string("\x03\x00\x00\x00\x01", 5));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 5] = 9;
    put_file(FIRMWARE_OBJ_FILE, bytes);
    {
      client k;
      EXPECT_EQ(lwm2m_firmware_instance->state, 0);
      // Deleted, the instance stays away across a restart until created.
      EXPECT_EQ(k.firmware->deleteFunc(0, k.firmware), COAP_202_DELETED);
      EXPECT_EQ(lwm2m_firmware_instance, nullptr);
      EXPECT_EQ(k.read({5, 0, 3}, nullptr), COAP_404_NOT_FOUND);
    }
    {
      client k;
      EXPECT_EQ(k.firmware->instanceList, nullptr) << "the delete marker holds";
      EXPECT_EQ(k.firmware->createFunc(0, 0, nullptr, k.firmware, 1), COAP_201_CREATED);
      EXPECT_EQ(k.firmware->createFunc(0, 0, nullptr, k.firmware, 1), COAP_400_BAD_REQUEST) << "one instance";
    }
    {
      client k;
      ASSERT_NE(k.firmware->instanceList, nullptr) << "the marker went with the create";
      EXPECT_EQ(lwm2m_firmware_instance->packageVersion[0], 0);
      EXPECT_EQ(lwm2m_firmware_instance->protocols, nullptr);
      EXPECT_TRUE(file_bytes(FIRMWARE_OBJ_FILE).empty());
    }
  });
}

// ---- software management ----

TEST(Lwm2mDeviceObjects, SoftwarePackageInstallUninstallGatesAndItsFile) {
  with_fs([] {
    {
      client k;
      lwm2m_data_t c[5] = {};
      const uint16_t ids[] = {0, 1, 7, 9, 12};
      for (int i = 0; i < 5; i++) c[i].id = ids[i];
      lwm2m_data_encode_string("app", &c[0]);
      lwm2m_data_encode_string("1.0", &c[1]);
      lwm2m_data_encode_int(0, &c[2]);
      lwm2m_data_encode_int(0, &c[3]);
      lwm2m_data_encode_bool(0, &c[4]);
      EXPECT_EQ(k.software->createFunc(1, 4, c, k.software, 0), COAP_400_BAD_REQUEST) << "12 is mandatory";
      ASSERT_EQ(k.software->createFunc(1, 5, c, k.software, 0), COAP_201_CREATED);
      ASSERT_EQ(k.software->createFunc(2, 5, c, k.software, 0), COAP_201_CREATED);
      for (auto &r : c)
        if (r.type == LWM2M_TYPE_STRING) lwm2m_free(r.value.asBuffer.buffer);

      std::string got;
      EXPECT_EQ(k.write({9, 1, 3}, "coap://127.0.0.1/app.pkg"), COAP_204_CHANGED);
      EXPECT_EQ(k.write_opaque({9, 1, 2}, "chunk"), COAP_400_BAD_REQUEST) << "a URI download is pending";
      EXPECT_EQ(k.write({9, 1, 3}, "coap://127.0.0.1/other.pkg"), COAP_204_CHANGED) << "state 0 takes another URI";
      app_value st(9, 1, 7);
      ASSERT_EQ(softwaremgnt_app_set(st.integer(0), k.software), 1);
      EXPECT_EQ(k.write_opaque({9, 1, 2}, "chunk"), COAP_204_CHANGED);
      ASSERT_EQ(k.read({9, 1, 7}, &got), COAP_205_CONTENT);
      EXPECT_EQ(got, "1");
      lwm2m_services.mark_package_complete(9);
      EXPECT_EQ(k.write_opaque({9, 1, 2}, "last"), COAP_204_CHANGED);
      ASSERT_EQ(k.read({9, 1, 7}, &got), COAP_205_CONTENT);
      EXPECT_EQ(got, "2");
      EXPECT_EQ(k.execute({9, 1, 4}), COAP_405_METHOD_NOT_ALLOWED) << "install needs delivered";
      ASSERT_EQ(softwaremgnt_app_set(st.integer(3), k.software), 1);
      EXPECT_EQ(k.execute({9, 1, 4}), COAP_204_CHANGED);
      ASSERT_EQ(k.read({9, 1, 7}, &got), COAP_205_CONTENT);
      EXPECT_EQ(got, "3") << "the application reports the install";
      EXPECT_EQ(k.execute({9, 1, 10}), COAP_405_METHOD_NOT_ALLOWED);
      ASSERT_EQ(softwaremgnt_app_set(st.integer(4), k.software), 1);
      EXPECT_EQ(k.execute({9, 1, 10}), COAP_204_CHANGED);
      app_value act(9, 1, 12);
      ASSERT_EQ(softwaremgnt_app_set(act.boolean(true), k.software), 1);
      EXPECT_EQ(k.execute({9, 1, 10}), COAP_405_METHOD_NOT_ALLOWED) << "already active";
      EXPECT_EQ(k.execute({9, 1, 11}), COAP_204_CHANGED);
      EXPECT_EQ(k.execute({9, 1, 6}), COAP_204_CHANGED);
      EXPECT_EQ(k.execute({9, 1, 5}), COAP_404_NOT_FOUND);

      // 8 with 14: 8 skipped, the name kept; the password never in the file.
      lwm2m_uri_t u = path({9, 1});
      lwm2m_data_t two[2] = {};
      two[0].id = 8;
      lwm2m_data_encode_int(1, &two[0]);
      two[1].id = 14;
      lwm2m_data_encode_string("operator", &two[1]);
      EXPECT_EQ(k.software->writeFunc(1, 2, two, k.software, LWM2M_NO_RES_INST, 0, 2), COAP_204_CHANGED);
      lwm2m_free(two[1].value.asBuffer.buffer);
      EXPECT_EQ(k.write({9, 1, 15}, "pa55-word-of-sw"), COAP_204_CHANGED);
      EXPECT_EQ(file_bytes(SOFTWARE_MGNT_OBJ_FILE).find("pa55"), std::string::npos);
      EXPECT_NE(file_bytes(SOFTWARE_MGNT_OBJ_FILE).find("operator"), std::string::npos);
      (void)u;

      // Delete and create 1 again: the same slot, the file does not grow.
      const size_t size = file_bytes(SOFTWARE_MGNT_OBJ_FILE).size();
      EXPECT_EQ(size, 2u * SOFTWARE_MGNT_RECORD_SIZE);
      EXPECT_EQ(k.software->deleteFunc(2, k.software), COAP_202_DELETED);
      EXPECT_EQ(k.software->deleteFunc(2, k.software), COAP_404_NOT_FOUND);
      lwm2m_data_t again[5] = {};
      for (int i = 0; i < 5; i++) again[i].id = ids[i];
      lwm2m_data_encode_string("app2", &again[0]);
      lwm2m_data_encode_string("2.0", &again[1]);
      lwm2m_data_encode_int(4, &again[2]);
      lwm2m_data_encode_int(0, &again[3]);
      lwm2m_data_encode_bool(1, &again[4]);
      ASSERT_EQ(k.software->createFunc(2, 5, again, k.software, 0), COAP_201_CREATED);
      for (auto &r : again)
        if (r.type == LWM2M_TYPE_STRING) lwm2m_free(r.value.asBuffer.buffer);
      EXPECT_EQ(file_bytes(SOFTWARE_MGNT_OBJ_FILE).size(), size);
      // What a restart restores: valid records only.
      lwm2m_object_t *loaded = softwaremgnt_object_new();
      ASSERT_EQ(load_software_mgnt_persistent_info(loaded), 0);
      EXPECT_EQ(lwm2m_list_count(loaded->instanceList), 2);
      auto *two_back = reinterpret_cast<software_mgnt_instance *>(lwm2m_list_find(loaded->instanceList, 2));
      ASSERT_NE(two_back, nullptr);
      EXPECT_STREQ(two_back->packageName, "app2");
      EXPECT_EQ(two_back->updateState, 4);
      EXPECT_EQ(two_back->activationState, 1);
      auto *one_back = reinterpret_cast<software_mgnt_instance *>(lwm2m_list_find(loaded->instanceList, 1));
      ASSERT_NE(one_back, nullptr);
      EXPECT_STREQ(one_back->userName, "operator");
      EXPECT_STREQ(one_back->password, "") << "the server writes it again";
      // Freed copies mark their records deleted, as a shutdown does.
      free_object_softwaremgnt(loaded);
    }
    lwm2m_object_t *after = softwaremgnt_object_new();
    ASSERT_EQ(load_software_mgnt_persistent_info(after), 0);
    EXPECT_EQ(after->instanceList, nullptr) << "a record whose in-use byte is 0 is not restored";
    free_object_softwaremgnt(after);
  });
}

}  // namespace

namespace {

// A kernel application that observes object 5 receives the server's URI
// and Update, and reports its progress through the application interface.
std::vector<std::string> g_fota_seen;

TEST(Lwm2mDeviceObjects, AnObservingApplicationReceivesTheUriAndTheUpdateAndReportsBack) {
  with_fs([] {
    lwm2m_app_callback_rest_ms = 0;
    lwm2m_app_state = lwm2m_app_service{};
    lwm2m_app_set_random([] {
      static uint32_t next = 0x7100;
      return next += 0x13;
    });
    lwm2m_app_service_start();
    {
      client k;
      uint32_t h = 0;
      ASSERT_EQ(zubo_Net_LWM2M_Register_App(&h), 0);
      const uint8_t mask = ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE | ZUBO_LWM2M_MASK_RESOURCE;
      lwm2m_id_info_v2 uri{nullptr, mask, 0, 5, 0, 1};
      lwm2m_id_info_v2 update{nullptr, mask, 0, 5, 0, 2};
      uri.next = &update;
      lwm2m_object_req_v2 req{2, {}, &uri};
      g_fota_seen.clear();
      auto cb = [](uint32_t, lwm2m_object_info_v2 *d, int32_t *status) {
        const lwm2m_resource_info *r = d->instance_info->resource_info;
        std::string v = r->type == ZUBO_LWM2M_TYPE_STRING || r->type == ZUBO_LWM2M_TYPE_OPAQUE
                            ? std::string(reinterpret_cast<char *>(r->value.as_buffer.buffer), r->value.as_buffer.length)
                            : "";
        g_fota_seen.push_back(std::to_string(r->resource_id) + " " + v);
        *status = 0;
      };
      ASSERT_EQ(zubo_Net_LWM2M_Observe_v2(h, cb, &req), 0);
      EXPECT_EQ(k.write({5, 0, 1}, "coap://127.0.0.1:5683/fw.pkg"), COAP_204_CHANGED);
      EXPECT_EQ(k.execute({5, 0, 2}), COAP_405_METHOD_NOT_ALLOWED);
      // The application reports the download done through the interface.
      app_value st(5, 0, 3);
      ASSERT_EQ(zubo_Net_LWM2M_Set_v2(h, st.integer(2)), 0);
      EXPECT_EQ(zubo_Net_LWM2M_Set_v2(h, st.integer(7)), -1) << "no such state";
      EXPECT_EQ(k.execute({5, 0, 2}), COAP_204_CHANGED);
      EXPECT_EQ(g_fota_seen, (std::vector<std::string>{"1 coap://127.0.0.1:5683/fw.pkg", "2 "}));
      // And the device object's identity texts, which a server cannot write.
      app_value model(3, 0, 1);
      ASSERT_EQ(zubo_Net_LWM2M_Set_v2(h, model.text("HX300-T")), 0);
      std::string got;
      ASSERT_EQ(k.read({3, 0, 1}, &got), COAP_205_CONTENT);
      EXPECT_EQ(got, "HX300-T");
    }
    lwm2m_info reset{};
    reset.msgType = LWM2M_MSG_CLIENT_EVENT;
    reset.eventCode = ZUBO_LWM2M_EV_CLIENT_RESET;
    lwm2m_client_application_notification(&reset);
  });
}

// A change the client makes by path reaches the device object's change
// routine for resources a server may not write (the battery level, the
// error code); a value the routine refuses changes nothing.
TEST(Lwm2mDeviceObjects, TheClientsOwnChangesOfReadOnlyResourcesReachTheObjectsChangeRoutine) {
  with_fs([] {
    client k;
    lwm2m_client.context = k.ctx;
    auto *d = reinterpret_cast<device_instance *>(lwm2m_list_find(k.device->instanceList, 0));
    ASSERT_NE(d, nullptr);
    struct row {
      const char *path;
      const char *value;
      int battery;
      int64_t error;
    } rows[] = {
        {"/3/0/9", "42", 42, 0},
        {"/3/0/9", "101", 42, 0},  // out of range: kept
        {"/3/0/11", "7", 42, 7},
        {"/3/0/11", "x", 42, 7},  // not a number: kept
    };
    for (const row &r : rows) {
      lwm2m_uri_t uri{};
      ASSERT_NE(uri_from_text(r.path, strlen(r.path), &uri), 0u);
      handle_value_changed(k.ctx, &uri, r.value, strlen(r.value));
      EXPECT_EQ(d->batteryLevel, r.battery) << r.path << " " << r.value;
      EXPECT_EQ(d->errorCode, r.error) << r.path << " " << r.value;
    }
    lwm2m_client.context = nullptr;
  });
}

}  // namespace
