// The device object over the IoT application's modem clients, against the
// modem peer: each modem-backed resource serves the peer's scenario and
// follows a change of it at run time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "batt.h"
#include "call_path_env.h"
#include "ds_log_lines.h"
#include "iotapp_nexo.h"
#include "lwm2m_core.h"
#include "lwm2m_device_objects.h"

namespace {

using cpe::ask;
using cpe::run_on_thread;

// Turns a record into text so the test can compare with plain strings. A multiple resource
// recurses over its children into one bracketed list, so two integers 4 and 6 become "[4,6]"; a
// type not handled here gives "?".
std::string value_text(const lwm2m_data_t *d) {
  switch (d->type) {
    case LWM2M_TYPE_STRING: return std::string(reinterpret_cast<char *>(d->value.asBuffer.buffer), d->value.asBuffer.length);
    case LWM2M_TYPE_INTEGER: return std::to_string(d->value.asInteger);
    case LWM2M_TYPE_MULTIPLE_RESOURCE: {
      std::string s;
      for (uint32_t k = 0; k < d->value.asChildren.count; k++)
        s += (k ? "," : "") + value_text(&d->value.asChildren.array[k]);
      return "[" + s + "]";
    }
    default: return "?";
  }
}

// Asks the object for one resource of instance 0 and folds the outcome into a string: the value on
// 2.05, otherwise the numeric CoAP code. A 5.00 answer has the byte value 160 (5 times 32), hence
// the "code 160" expected further down.
std::string read(lwm2m_object_t *o, uint16_t res) {
  int n = 1;
  lwm2m_data_t *d = lwm2m_data_new(1);
  d[0].id = res;
  lwm2m_server_t server{};
  server.version = 1.1f;
  // The array goes in by address and the count too, so the callback may change both; the free
  // below therefore uses n and d as they stand after the call, once the text has been copied out.
  const uint8_t rc = o->readFunc(0, &n, &d, o, LWM2M_NO_RES_INST, &server);
  std::string s = rc == COAP_205_CONTENT ? value_text(&d[0]) : "code " + std::to_string(rc);
  lwm2m_data_free(n, d);
  return s;
}

TEST(Lwm2mDevicePeer, ModemBackedResourcesServeTheScenarioAndFollowItsChanges) {
  ds_log_lines::clear();
  cpe::with_call_path(
      {"hx300-lwm2m-device-peer-",
       "imei 356938035643809\nmanufacturer ACME\nmodel HX300-EU\nrevision HX300.R07\nhw_version HX300 rev B\n"
       "sw_version_ext M01.00.7 ext\nnas.rsrp -101\nnas.lte_mode 3\ndsd.systems 3/0/0x2000\nnas.time_zone -14\nnas.dst 0\n",
       ds_log_lines::tap, 0x3000},
      [] {
        iotapp_nexo_reset();
        run_on_thread([] { iotapp_nexo_init_all(); }, "iotapp init");
        run_on_thread(
            [] {
              lwm2m_device_sources_defaults();
              lwm2m_object_t *o = object_device_new();
              // A failed ASSERT returns only from this lambda, which is why the closing reset
              // stands outside it.
              ASSERT_NE(o, nullptr);
              EXPECT_EQ(read(o, 0), "ACME");
              EXPECT_EQ(read(o, 1), "HX300-EU");
              EXPECT_EQ(read(o, 2), "356938035643809");
              EXPECT_EQ(read(o, 3), "HX300.R07");
              EXPECT_EQ(read(o, 18), "HX300 rev B");
              EXPECT_EQ(read(o, 19), "M01.00.7 ext");
              EXPECT_EQ(read(o, 17), "Smart Device");
              // -14 quarter hours: -210 minutes, Newfoundland.
              EXPECT_EQ(read(o, 14), "-03:30");
              EXPECT_EQ(read(o, 15), "America/St_Johns");
              // The battery figures are the board's battery driver's; a
              // failing battery fails the error codes too.
              uint8_t level = 0;
              // The driver is asked directly first, so the expectation follows whatever this board
              // reports: the level itself, "0" when there is no battery, or the error code.
              const int rc = batt_level_get(&level);
              EXPECT_EQ(read(o, 9), rc == BATT_OK                  ? std::to_string(level)
                                    : rc == BATT_ERR_NOT_AVAILABLE ? "0"
                                                                   : "code 160");
              if (rc != BATT_OK && rc != BATT_ERR_NOT_AVAILABLE) {
                EXPECT_EQ(read(o, 11), "code 160");
                // The failure has been checked by now. Replacing the source with one that reports
                // no battery lets the following reads of resource 11 get past it and reach the
                // signal check.
                lwm2m_device_sources.battery_level = [](uint8_t *) { return BATT_ERR_NOT_AVAILABLE; };
              }
              // -101 dBm is below the low-signal threshold: error 4.
              EXPECT_NE(read(o, 11).find("4"), std::string::npos) << read(o, 11);
              // 22 quarter hours are 330 minutes, which gives +05:30. The same object is read
              // again without being rebuilt, so a value kept from the first reads would fail here.
              ASSERT_EQ(ask("scenario set nas.time_zone 22"), "OK");
              ASSERT_EQ(ask("scenario set nas.rsrp -70"), "OK");
              EXPECT_EQ(read(o, 14), "+05:30");
              EXPECT_EQ(read(o, 15), "Asia/kolkata");
              EXPECT_EQ(read(o, 11).find("4"), std::string::npos) << "the signal is good again";
              ASSERT_EQ(ask("scenario set nas.dst 1"), "OK");
              // -10 quarter hours are -150 minutes, so -02:30: the offset is shown as given, with
              // no further hour for daylight saving. The flag matters for the zone name, which
              // must again be St John's although the offset differs from the -03:30 above.
              ASSERT_EQ(ask("scenario set nas.time_zone -10"), "OK");
              EXPECT_EQ(read(o, 14), "-02:30");
              EXPECT_EQ(read(o, 15), "America/St_Johns") << "the daylight-saving table";
              free_object_device(o);
            },
            "lwm2m device");
        iotapp_nexo_reset();
      });
}

}  // namespace
