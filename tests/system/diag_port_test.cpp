// The diagnostic port a user reaches on the running image: hxdiag finds
// UART2's pty in <state>/ports, the diagnostic service asks the device
// mapper for UART2 (which scripts/run's map gives it and the port
// configuration takes at every start) once start-up is over, and the tool's requests, an F3
// session and the file commands work over it; a file put there is still
// there after a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "system_boot.h"

namespace {

using sysboot::hxdiag;
using sysboot::put_run_map;
using sysboot::run_result;
using sysboot::wait_version;

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DiagPort, HxdiagReachesTheLiveImageOnUart2AndItsFilesOutliveARestart) {
  std::string state = harness::fresh_state_dir("diag-port");
  std::string local = state + "-file.bin", back = state + "-back.bin";
  std::string data(100 * 1024, '\0');
  std::mt19937 gen(38);
  for (char &c : data) c = static_cast<char>(gen());
  // Every byte value the framing escapes is in it.
  data[0] = 0x7E, data[1] = 0x7D, data[2] = 0x7E;
  std::ofstream(local, std::ios::binary) << data;

  ASSERT_NO_FATAL_FAILURE(put_run_map(state));
  {
    harness::image_process image;
    ASSERT_TRUE(image.start({"--clock", "real", "--state", state}));
    std::string last;
    ASSERT_TRUE(wait_version(state, &last)) << last;

    // An F3 session: every message mask on, then the stress command's thread
    // sends five messages, streamed as text.
    run_result f3 = hxdiag("-s " + state +
                           " '7d 05 00 00 ff ff ff ff' '7d 03 12 00 12 00'"
                           " '4b 12 06 00 01 00 00 00 01 00 01 00 01 00 00 00 05 00 00 00 0a 00 00 00' -l 3");
    EXPECT_EQ(f3.status, 0) << f3.out;
    EXPECT_NE(f3.out.find("command 125: 03 12 00 12 00 01 00 ff ff ff ff"), std::string::npos) << f3.out;
    for (int i = 0; i < 5; i++)
      EXPECT_NE(f3.out.find("diagdiag_stress.cpp:84: stress 1 " + std::to_string(i)), std::string::npos) << f3.out;

    // The flow-off counts of the host port (subsystem 18 code 512).
    run_result flow = hxdiag("-s " + state + " '4b 12 00 02'");
    EXPECT_NE(flow.out.find("subsys 18 code 512: 01"), std::string::npos) << flow.out;

    run_result put = hxdiag("-s " + state + " -t 5000 fs-put " + local + " /diag_port.bin");
    ASSERT_EQ(put.status, 0) << put.out;
    run_result ls = hxdiag("-s " + state + " fs-ls /");
    EXPECT_EQ(ls.status, 0) << ls.out;
    EXPECT_NE(ls.out.find("102400 diag_port.bin"), std::string::npos) << ls.out;
    run_result get = hxdiag("-s " + state + " -t 5000 fs-get /diag_port.bin " + back);
    ASSERT_EQ(get.status, 0) << get.out;
    EXPECT_TRUE(read_file(back) == data);
    // An empty file comes back empty (the tool once wrote from no buffer).
    std::string empty = state + "-empty.bin";
    std::ofstream(empty, std::ios::binary).close();
    EXPECT_EQ(hxdiag("-s " + state + " fs-put " + empty + " /empty.bin").status, 0);
    run_result got_empty = hxdiag("-s " + state + " fs-get /empty.bin " + back);
    EXPECT_EQ(got_empty.status, 0) << got_empty.out;
    EXPECT_EQ(read_file(back), "");
    unlink(empty.c_str());
    kill(image.pid(), SIGTERM);
    harness::image_result r = image.wait();
    EXPECT_EQ(r.exit_status, 0) << r.console;
  }
  unlink(back.c_str());

  harness::image_process image;
  ASSERT_TRUE(image.start({"--clock", "real", "--state", state}));
  std::string last;
  ASSERT_TRUE(wait_version(state, &last)) << last;
  run_result get = hxdiag("-s " + state + " -t 5000 fs-get /diag_port.bin " + back);
  ASSERT_EQ(get.status, 0) << get.out;
  EXPECT_TRUE(read_file(back) == data);
  kill(image.pid(), SIGTERM);
  harness::image_result r = image.wait();
  EXPECT_EQ(r.exit_status, 0) << r.console;
  unlink(local.c_str());
  unlink(back.c_str());
}

}  // namespace
