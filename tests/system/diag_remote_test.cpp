// Both processors' diagnostics on the one host port: with the image on
// scripts/run's map, hxdiag on UART2 reaches the command the modem peer
// registered over its control channel, gets the modem's answer and the F3
// messages, event and log the modem sends, with good check sequences, and
// in threshold buffering inside the compressed blocks a drain sends; the
// processor's mask commands go to the modem once its feature mask takes
// them, the modem's answer replacing the one dropped here.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "modem_client.h"
#include "system_boot.h"

namespace {

using sysboot::hxdiag;
using sysboot::put_run_map;
using sysboot::run_result;
using sysboot::wait_version;

TEST(DiagRemote, HxdiagReachesTheModemsCommandsAndSeesItsTrafficBesideTheProcessors) {
  std::string state = harness::fresh_state_dir("diag-remote");
  ASSERT_NO_FATAL_FAILURE(put_run_map(state));
  harness::image_process image;
  ASSERT_TRUE(image.start({"--clock", "real", "--state", state}));
  std::string last;
  ASSERT_TRUE(wait_version(state, &last)) << last;
  const std::string sock = state + "/modem/control.sock";
  // The processor's control server answered the modem's feature mask.
  std::string st = modem_client::ask_until(sock, "diag", "OK ctrl up data up announced 1");
  ASSERT_EQ(st.rfind("OK ctrl up data up announced 1", 0), 0u) << st;
  st = modem_client::ask_until(sock, "diag", "OK ctrl up data up announced 1 tables 1 served 0 unserved 0 ctrl_msgs");
  for (int i = 0; i < 100 && st.find("ap_mask 77 2a") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    st = modem_client::ask(sock, "diag");
  }
  EXPECT_NE(st.find("ap_mask 77 2a"), std::string::npos) << st;

  // The modem's own command: its answer, then three F3 messages, an event
  // and a log of its own, framed here with good check sequences.
  run_result hello = hxdiag("-s " + state + " '4b 21 00 00'");
  EXPECT_EQ(hello.status, 0) << hello.out;
  EXPECT_NE(hello.out.find("subsys 33 code 0: 01 00 00 00"), std::string::npos) << hello.out;
  run_result traffic = hxdiag("-s " + state + " '4b 21 01 00 03 00' version -l 2");
  EXPECT_EQ(traffic.status, 0) << traffic.out;
  EXPECT_NE(traffic.out.find("subsys 33 code 1: 03 00"), std::string::npos) << traffic.out;
  for (int i = 0; i < 3; i++)
    EXPECT_NE(traffic.out.find("modem_diag.cpp:"), std::string::npos) << traffic.out;
  for (int i = 0; i < 3; i++)
    EXPECT_NE(traffic.out.find(": modem message " + std::to_string(i) + " of 3"), std::string::npos) << traffic.out;
  EXPECT_NE(traffic.out.find("event 291"), std::string::npos) << traffic.out;
  EXPECT_NE(traffic.out.find("log 0x1234"), std::string::npos) << traffic.out;
  EXPECT_NE(traffic.out.find("version: compiled "), std::string::npos) << traffic.out; // the processor's own answer
  EXPECT_EQ(traffic.out.find("bad frames"), std::string::npos) << traffic.out;

  // Threshold buffering: the modem hears of the mode; its traffic is
  // compressed with the processor's and reaches the tool in the block a
  // drain sends; streaming again, the modem hears that too.
  run_result buffered = hxdiag("-s " + state + " buffer-threshold '4b 21 01 00 02 00'");
  EXPECT_EQ(buffered.status, 0) << buffered.out;
  EXPECT_NE(buffered.out.find("subsys 33 code 1: 02 00"), std::string::npos) << buffered.out;
  // The modem's datagram comes after its answer: drained until it showed.
  for (int i = 0; i < 30 && buffered.out.find(": modem message 1 of 2") == std::string::npos; i++)
    buffered.out += hxdiag("-s " + state + " buffer-drain -l 1").out;
  const size_t block = buffered.out.find("compressed block of");
  ASSERT_NE(block, std::string::npos) << buffered.out;
  EXPECT_NE(buffered.out.find(": modem message 1 of 2", block), std::string::npos) << buffered.out;
  EXPECT_NE(buffered.out.find("log 0x1234", block), std::string::npos) << buffered.out;
  EXPECT_NE(modem_client::ask(sock, "diag").find(" mode 0 "), std::string::npos);
  EXPECT_EQ(hxdiag("-s " + state + " buffer-stream").status, 0);
  st = modem_client::ask(sock, "diag");
  for (int i = 0; i < 50 && st.find(" mode 1 ") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    st = modem_client::ask(sock, "diag");
  }
  EXPECT_NE(st.find(" mode 1 "), std::string::npos) << st;

  // A command the modem registers at run time, and takes back.
  EXPECT_EQ(modem_client::ask(sock, "diag register 34 5 5"), "OK");
  run_result echo;
  for (int i = 0; i < 50; i++) {
    echo = hxdiag("-s " + state + " '4b 22 05 00 aa'");
    if (echo.out.find("subsys 34 code 5: aa") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(echo.out.find("subsys 34 code 5: aa"), std::string::npos) << echo.out;
  EXPECT_EQ(modem_client::ask(sock, "diag deregister 34 5 5"), "OK");
  for (int i = 0; i < 50; i++) {
    echo = hxdiag("-s " + state + " '4b 22 05 00 aa'");
    if (echo.out.find("error 19") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(echo.out.find("error 19 (command not registered): request 4b 22 05 00 aa"), std::string::npos)
      << echo.out;

  // The modem's event mask message sets the mask here: all off, all on.
  auto first_mask_byte = [&] {
    run_result r = hxdiag("-s " + state + " event-mask");
    const size_t at = r.out.find("command 129: ");
    if (at == std::string::npos || r.out.size() < at + 13 + 5 * 3 + 2) return std::string("none: " + r.out);
    return r.out.substr(at + 13 + 5 * 3, 2);
  };
  EXPECT_EQ(modem_client::ask(sock, "diag event-mask off"), "OK");
  std::string byte;
  for (int i = 0; i < 50 && (byte = first_mask_byte()) != "00"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(byte, "00");
  EXPECT_EQ(modem_client::ask(sock, "diag event-mask on"), "OK");
  for (int i = 0; i < 50 && (byte = first_mask_byte()) != "ff"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(byte, "ff");

  // The event mask read stays here while the modem's feature mask keeps
  // the mask commands here; once it takes them, the modem answers it.
  run_result here = hxdiag("-s " + state + " event-mask");
  EXPECT_NE(here.out.find("command 129:"), std::string::npos) << here.out;
  EXPECT_EQ(modem_client::ask(sock, "scenario set diag.feature 0x2277"), "OK");
  run_result there;
  for (int i = 0; i < 50; i++) {
    there = hxdiag("-s " + state + " event-mask");
    if (there.out.find("error 19") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(there.out.find("error 19 (command not registered): request 81"), std::string::npos) << there.out;
  EXPECT_EQ(there.out.find("command 129:"), std::string::npos) << there.out;
  st = modem_client::ask(sock, "diag");
  EXPECT_NE(st.find("last [81]"), std::string::npos) << st;

  kill(image.pid(), SIGTERM);
  harness::image_result r = image.wait();
  EXPECT_EQ(r.exit_status, 0) << r.console;
}

// A busy modem refuses the processor's control datagrams for a while:
// what was refused, and the feature mask that answers the modem's next one,
// reach the modem once it takes data again, and hxdiag reaches the modem's
// command as before.
TEST(DiagRemote, HxdiagReachesTheModemsCommandAfterAControlSendTheModemHadNoRoomFor) {
  std::string state = harness::fresh_state_dir("diag-remote-busy");
  ASSERT_NO_FATAL_FAILURE(put_run_map(state));
  harness::image_process image;
  ASSERT_TRUE(image.start({"--clock", "real", "--state", state}));
  std::string last;
  ASSERT_TRUE(wait_version(state, &last)) << last;
  const std::string sock = state + "/modem/control.sock";
  std::string st = modem_client::ask_until(sock, "diag", "OK ctrl up data up announced 1");
  for (int i = 0; i < 100 && st.find("ap_mask 77 2a") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    st = modem_client::ask(sock, "diag");
  }
  ASSERT_NE(st.find("ap_mask 77 2a"), std::string::npos) << st;

  // Each event mask the tool sets goes to the modem at once; the modem
  // confirms none of them, so the router refuses the processor's sends
  // past its quota.
  EXPECT_EQ(modem_client::ask(sock, "diag hold on"), "OK");
  std::string sets;
  for (int i = 0; i < 24; i++) sets += i % 2 ? " '82 00 00 00 10 00 02 02'" : " '82 00 00 00 10 00 00 02'";
  run_result set = hxdiag("-s " + state + sets);
  EXPECT_EQ(set.status, 0) << set.out;
  // The modem's feature mask again (as after its restart): the answer
  // waits behind the refused messages.
  EXPECT_EQ(modem_client::ask(sock, "diag announce"), "OK");
  run_result refused = hxdiag("-s " + state + " version");
  EXPECT_EQ(refused.status, 0) << refused.out;
  EXPECT_NE(modem_client::ask(sock, "diag").find("ap_mask 00 00"), std::string::npos);

  EXPECT_EQ(modem_client::ask(sock, "diag hold off"), "OK");
  st = modem_client::ask(sock, "diag");
  for (int i = 0; i < 100 && st.find("ap_mask 77 2a") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    st = modem_client::ask(sock, "diag");
  }
  EXPECT_NE(st.find("ap_mask 77 2a"), std::string::npos) << st;
  run_result hello = hxdiag("-s " + state + " '4b 21 00 00'");
  EXPECT_EQ(hello.status, 0) << hello.out;
  EXPECT_NE(hello.out.find("subsys 33 code 0: "), std::string::npos) << hello.out;
  EXPECT_EQ(hello.out.find("error 19"), std::string::npos) << hello.out;

  kill(image.pid(), SIGTERM);
  harness::image_result r = image.wait();
  EXPECT_EQ(r.exit_status, 0) << r.console;
}

}  // namespace
