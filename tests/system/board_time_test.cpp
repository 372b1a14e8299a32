// The image on the board's clock as a user runs it: long idle stretches of
// virtual board time, and Ctrl-C or SIGTERM taking the orderly shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "image.h"
#include "modem_client.h"

namespace {

// An hour of idle board time jumps from expiry to expiry instead of ticking
// through it (the sleep test idles a whole day). An hour waited out on the
// host's clock would never end within the test's bound; how fast the jumps
// are is a benchmark's figure.
TEST(BoardTime, AnHourOfVirtualBoardTimeJumpsFromExpiryToExpiry) {
  std::string state = harness::fresh_state_dir("idle");
  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "1h", "--console", "--state", state});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  EXPECT_NE(r.console.find("[ 3600.000000] board: --for time reached"), std::string::npos) << r.console;
}

struct signal_case {
  int signal;
  const char *name;
};

TEST(BoardTime, ASignalTakesTheOrderlyShutdownAndExitsZero) {
  for (const signal_case c : {signal_case{SIGINT, "SIGINT"}, signal_case{SIGTERM, "SIGTERM"}}) {
    SCOPED_TRACE(c.name);
    std::string state = harness::fresh_state_dir("signal");
    harness::image_result r = harness::run_image_signalled({"--clock", "real", "--console", "--state", state},
                                                           {"rcinit: initialization ends"}, {c.signal});
    ASSERT_EQ(r.exit_status, 0) << r.console;
    std::string said = std::string("board: ") + c.name + ", shutting down";
    size_t at = r.console.find(said);
    ASSERT_NE(at, std::string::npos) << r.console;
    size_t begins = r.console.find("rcinit: termination begins", at);
    ASSERT_NE(begins, std::string::npos) << r.console;
    EXPECT_NE(r.console.find("rcinit: termination ends", begins), std::string::npos) << r.console;
  }
}

TEST(BoardTime, ASecondSignalEndsTheProcessAtOnce) {
  std::string state = harness::fresh_state_dir("signal2");
  // The second must arrive while the first one's shutdown is under way,
  // however loaded the host: the modem peer is stopped first, so the end
  // waits for it (for seconds) until the second signal cuts it short.
  int modem = -1;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state},
      {"rcinit: initialization ends", "board: SIGINT, shutting down"},
      {[&modem](int pid, const std::string &console) {
         size_t at = console.find("board: modem up, pid ");
         if (at != std::string::npos) modem = std::atoi(console.c_str() + at + 21);
         if (modem > 0) kill(modem, SIGSTOP);
         kill(pid, SIGINT);
       },
       [](int pid, const std::string &) { kill(pid, SIGINT); }});
  ASSERT_GT(modem, 0) << r.console;
  EXPECT_EQ(r.exit_status, 130) << r.console;
  EXPECT_TRUE(modem_client::wait_gone(modem)) << "the stopped peer goes with the image";
}

TEST(BoardTime, APeerThatDoesNotEndIsKilledAndTheImageEndsInOrder) {
  std::string state = harness::fresh_state_dir("peer-hung");
  int modem = -1;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"rcinit: initialization ends"},
      {[&modem](int pid, const std::string &console) {
        size_t at = console.find("board: modem up, pid ");
        if (at != std::string::npos) modem = std::atoi(console.c_str() + at + 21);
        if (modem > 0) kill(modem, SIGSTOP);
        kill(pid, SIGTERM);
      }});
  ASSERT_GT(modem, 0) << r.console;
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_NE(r.console.find("board: the modem peer did not end, killed"), std::string::npos) << r.console;
  EXPECT_TRUE(modem_client::wait_gone(modem));
}

}  // namespace
