// The location API's NMEA sentences judged by Debian's gpsd: gnss_nmea_app
// writes them on UART1 as a receiver would, gpsd reads that pty, and what
// gpspipe -w reports (positions with their times) is the modem scenario's
// track.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "system_boot.h"

namespace {

namespace fs = std::filesystem;
using namespace sysboot;

struct point {
  double lat, lon;
  int sats;
};
// One point a second; the last holds once the track is over.
const point kTrack[] = {{51.5, -0.12, 6},         {51.5012, -0.1185, 7}, {51.5024, -0.117, 8},
                        {51.5036, -0.1155, 9},    {51.5048, -0.114, 10}, {51.506, -0.1125, 11}};

std::string track_text() {
  std::string t;
  for (size_t i = 0; i < sizeof kTrack / sizeof kTrack[0]; i++) {
    char b[96];
    snprintf(b, sizeof b, "%s%zu:%.4f:%.4f:30:1.5:45:5:%d", i ? ";" : "", i, kTrack[i].lat, kTrack[i].lon,
             kTrack[i].sats);
    t += b;
  }
  return t;
}

int free_loopback_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

double number_after(const std::string &line, const std::string &key) {
  size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return NAN;
  return atof(line.c_str() + at + key.size() + 3);
}

TEST(GnssGpsd, GpsdReportsTheTracksPositionsAndTimesFromTheNmeaSentences) {
  ASSERT_EQ(access("/usr/sbin/gpsd", X_OK), 0) << "gpsd is not installed (scripts/setup installs it)";
  ASSERT_EQ(access("/usr/bin/gpspipe", X_OK), 0) << "gpspipe is not installed (scripts/setup installs it)";
  std::string state = harness::fresh_state_dir("gnss-gpsd");
  ASSERT_NO_FATAL_FAILURE(leave_uart1_to_the_application(state));
  fs::create_directories(state + "/modem");
  std::ofstream(state + "/modem/scenario") << "gnss.track " << track_text() << "\ngnss.time 1767225600000\n";
  ASSERT_EQ(install_app(state, "gnss_nmea_app"), 0);
  const int port = free_loopback_port();
  ASSERT_GT(port, 0);
  std::string report;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"txm: module gnss_nmea_app.mbn started"},
      {[&](int pid, const std::string &) {
        const std::string pty = uart1_pty_of_ports(state);
        pid_t gpsd = fork();
        if (gpsd == 0) {
          const std::string p = std::to_string(port), sock = state + "/gpsd.sock";
          execl("/usr/sbin/gpsd", "gpsd", "-N", "-n", "-b", "-S", p.c_str(), "-F", sock.c_str(), pty.c_str(),
                (char *)nullptr);
          _exit(127);
        }
        // Ten seconds of reports: the track's six points and the last one
        // held after them.
        const std::string cmd = "timeout 20 gpspipe -w -n 40 127.0.0.1:" + std::to_string(port) + " 2>&1";
        for (int attempt = 0; attempt < 50 && report.find("\"class\":\"TPV\"") == std::string::npos; attempt++) {
          report.clear();
          if (FILE *f = popen(cmd.c_str(), "r")) {
            char buf[4096];
            while (fgets(buf, sizeof buf, f)) report += buf;
            pclose(f);
          }
          if (report.find("\"class\":\"TPV\"") == std::string::npos) usleep(200000);
        }
        kill(gpsd, SIGTERM);
        waitpid(gpsd, nullptr, 0);
        kill(pid, SIGTERM);
      }});
  EXPECT_EQ(r.exit_status, 0) << r.console;
  std::map<int, std::pair<double, double>> fixes;  // second of the track: lat, lon
  size_t at = 0;
  while (at < report.size()) {
    size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    const std::string line = report.substr(at, end - at);
    at = end + 1;
    const size_t t = line.find("\"time\":\"2026-01-01T00:00:");
    if (line.find("\"class\":\"TPV\"") == std::string::npos || t == std::string::npos) continue;
    if (line.find("\"lat\":") == std::string::npos) continue;
    fixes[atoi(line.c_str() + t + 25)] = {number_after(line, "lat"), number_after(line, "lon")};
  }
  ASSERT_GE(fixes.size(), 4u) << report << "\n" << r.console;
  const int last = (int)(sizeof kTrack / sizeof kTrack[0]) - 1;
  for (const auto &[second, ll] : fixes) {
    SCOPED_TRACE(second);
    const point &p = kTrack[second < last ? second : last];
    // The sentences carry ten-thousandths of a minute.
    EXPECT_NEAR(ll.first, p.lat, 2e-6);
    EXPECT_NEAR(ll.second, p.lon, 2e-6);
  }
  // gpsd gives a sky for each satellite report, and from the second on
  // (the first comes before any GSA) it marks the satellites the GSA used.
  size_t skies = 0, used = 0;
  for (size_t at = report.find("\"class\":\"SKY\""); at != std::string::npos;
       at = report.find("\"class\":\"SKY\"", at + 1)) {
    skies++;
    const std::string line = report.substr(at, report.find('\n', at) - at);
    if (line.find("\"used\":true") != std::string::npos) used++;
  }
  EXPECT_GE(skies, 3u) << report;
  EXPECT_GE(used, skies - 1) << report;
  fs::remove_all(state);
}

}  // namespace
