// The GNSS API's NMEA tracking over the location API: one tracking session
// for the sentences, against the location tests' stand-in engine.
#include <gtest/gtest.h>

#include <string>

#include "loc_api_fixture.h"
#include "nimb_gnss_nexo.h"

namespace {

std::string g_sentences;
void on_sentence(const char *nmea, uint32_t length) { g_sentences.append(nmea, length); }

TEST(NimbGnssNmea, NmeaTrackingIsOneLocationSessionWhoseSentencesReachTheGnssApi) {
  loca::boot([] {
    g_sentences.clear();
    const nimb_gnss_location_ops *ops = nimb_gnss_nexo_location();
    ASSERT_NE(ops->nmea_start, nullptr);
    uint32_t first = 0, second = 0;
    ASSERT_EQ(ops->nmea_start(on_sentence, &first), 0);
    ASSERT_EQ(ops->nmea_start(on_sentence, &second), 0);
    EXPECT_EQ(first, second);
    loca::engine()->onTask([] {});
    EXPECT_EQ(loca::engine()->calls.back(), "startTracking 1000");
    static const char kGga[] = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
    loca::engine()->onTask([] { loca::engine()->reportNmea(kGga, sizeof kGga - 1); });
    EXPECT_EQ(g_sentences, kGga);
    EXPECT_EQ(ops->nmea_stop(first), 0);
    loca::engine()->onTask([] {});
    EXPECT_EQ(loca::engine()->calls.back(), "startTracking 1000");  // the second handle still tracks
    EXPECT_EQ(ops->nmea_stop(second), 0);
    EXPECT_EQ(ops->nmea_stop(second), -1);
    // The last one went: its session stopped with its client.
    EXPECT_EQ(loca::engine()->calls.back(), "stopFix");
  });
}

TEST(NimbGnssNmea, WithLocationDisabledAnNmeaStartFails) {
  loca::boot([] {
    loct::write_file("/location/location.conf", "LOCATION_ENABLED=0\n");
    uint32_t session = 0;
    EXPECT_EQ(nimb_gnss_nexo_location()->nmea_start(on_sentence, &session), -1);
  });
}

}  // namespace
