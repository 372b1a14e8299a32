// The GNSS API over a location layer of the test's own: session ids that
// wrap past 255, reports of the handle's own session only, the callback
// guard of disable, and an NMEA start that fails after the fix started.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "nimb_gnss.h"
#include "nimb_os_env.h"

namespace {

nimb_gnss_ind_fn g_ind;
void *g_ind_user;
int g_client;
std::vector<std::pair<uint32_t, uint8_t>> g_sent;  // message, first byte
bool g_nmea_fails;
int g_nmea_running;

void *loc_open(nimb_gnss_ind_fn ind, void *user) {
  g_ind = ind;
  g_ind_user = user;
  return &g_client;
}
void loc_close(void *) { g_ind = nullptr; }
int32_t loc_send(void *, uint32_t msg, const void *req, uint32_t len) {
  g_sent.push_back({msg, len ? *static_cast<const uint8_t *>(req) : 0});
  return 0;
}
int32_t nmea_start(void (*)(const char *, uint32_t), uint32_t *session) {
  if (g_nmea_fails) return -1;
  *session = 7;
  g_nmea_running++;
  return 0;
}
int32_t nmea_stop(uint32_t) {
  g_nmea_running--;
  return 0;
}
const nimb_gnss_location_ops kLoc = {
    .open = loc_open, .close = loc_close, .send = loc_send, .nmea_start = nmea_start, .nmea_stop = nmea_stop};

std::vector<double> g_latitudes;
bool g_disable_inside;
uint32_t g_disable_result = 9;
void on_event(nimb_gnss_handle h, uint32_t event, uint32_t size, void *data, void *) {
  if (event != NIMB_GNSS_EVENT_POSITION || size != NIMB_GNSS_REPORT_BYTES) return;
  double lat;
  memcpy(&lat, static_cast<uint8_t *>(data) + 8, sizeof lat);
  g_latitudes.push_back(lat);
  if (g_disable_inside) g_disable_result = nimb_gnss_disable(h, NIMB_GNSS_SERVICE_POSITION);
}

void report(uint8_t session, double lat) {
  uint8_t ind[192] = {};
  ind[4] = session;
  ind[5] = 1;
  memcpy(ind + 8, &lat, sizeof lat);
  g_ind(g_ind_user, NIMB_LOC_POSITION_REPORT, ind, sizeof ind);
}

void gnss_boot(const std::function<void(nimb_gnss_handle)> &body) {
  nimbt::boot([&] {
    nimb_gnss_reset_state();
    g_sent.clear();
    g_latitudes.clear();
    g_nmea_fails = false;
    g_nmea_running = 0;
    g_disable_inside = false;
    nimb_gnss_handle h = nullptr;
    nimb_gnss_location_set(nullptr);
    EXPECT_EQ(nimb_gnss_init(&h, on_event, nullptr), 0u) << "no location layer";
    nimb_gnss_location_set(&kLoc);
    ASSERT_EQ(nimb_gnss_init(&h, on_event, nullptr), 1u);
    body(h);
    nimb_gnss_location_set(nullptr);
  });
}

TEST(NimbGnss, SessionIdsWrapPast255AndStartsGoOn) {
  gnss_boot([](nimb_gnss_handle h) {
    ASSERT_EQ(nimb_gnss_enable(h, NIMB_GNSS_SERVICE_POSITION), 1u);
    std::vector<uint8_t> sessions;
    for (int i = 0; i < 258; i++) {
      g_sent.clear();
      ASSERT_EQ(nimb_gnss_start(h), 1u) << "start " << i + 1;
      ASSERT_EQ(g_sent.size(), 1u);
      EXPECT_EQ(g_sent[0].first, NIMB_LOC_START);
      sessions.push_back(g_sent[0].second);
    }
    EXPECT_EQ(sessions[0], 0u);
    EXPECT_EQ(sessions[255], 255u);
    EXPECT_EQ(sessions[256], 0u) << "the 257th start";
    EXPECT_EQ(sessions[257], 1u);
    // A report of the session now running comes; another one's does not.
    report(1, 45.5);
    report(0, 12.0);
    EXPECT_EQ(g_latitudes, std::vector<double>{45.5});
    EXPECT_EQ(nimb_gnss_deinit(h), 1u);
  });
}

TEST(NimbGnss, DisableInsideThePositionCallbackIsRefused) {
  gnss_boot([](nimb_gnss_handle h) {
    ASSERT_EQ(nimb_gnss_enable(h, NIMB_GNSS_SERVICE_POSITION), 1u);
    ASSERT_EQ(nimb_gnss_start(h), 1u);
    g_disable_inside = true;
    report(0, 1.0);
    EXPECT_EQ(g_disable_result, 0u);
    g_disable_inside = false;
    EXPECT_EQ(nimb_gnss_disable(h, NIMB_GNSS_SERVICE_POSITION), 1u);
    report(0, 2.0);
    EXPECT_EQ(g_latitudes.size(), 1u) << "disabled: no more reports";
    EXPECT_EQ(nimb_gnss_deinit(h), 1u);
  });
}

TEST(NimbGnss, AFailedNmeaStartStopsTheFixItStarted) {
  gnss_boot([](nimb_gnss_handle h) {
    ASSERT_EQ(nimb_gnss_enable(h, NIMB_GNSS_SERVICE_POSITION), 1u);
    ASSERT_EQ(nimb_gnss_enable(h, NIMB_GNSS_SERVICE_NMEA), 1u);
    g_nmea_fails = true;
    g_sent.clear();
    EXPECT_EQ(nimb_gnss_start(h), 0u);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].first, NIMB_LOC_START);
    EXPECT_EQ(g_sent[1].first, NIMB_LOC_STOP);
    g_nmea_fails = false;
    EXPECT_EQ(nimb_gnss_start(h), 1u);
    EXPECT_EQ(g_nmea_running, 1);
    EXPECT_EQ(nimb_gnss_deinit(h), 1u);
    EXPECT_EQ(g_nmea_running, 0) << "deinit stops the tracking";
  });
}

}  // namespace
