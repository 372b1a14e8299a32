// The remote file-system service on a booted image, driven by the modem
// peer's client from its control socket: a file written and read back, the
// listing of "/core", paths the access rule keeps from the modem; after the
// orderly shutdown hxfs finds what the modem wrote. The data-context
// command starts and stops a data call on the modem.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "image.h"
#include "modem_client.h"

namespace {

namespace fs = std::filesystem;

struct peer {
  std::string sock;
  std::string ask(const std::string &line) const { return modem_client::ask(sock, line); }
  // Sends one request and waits for its answer: "open result 0 ..." and the like.
  std::string call(const std::string &line) const {
    const std::string sent = ask(line);
    if (sent.rfind("OK txn ", 0) != 0) return sent;
    const std::string txn = sent.substr(7);
    const std::string want = "OK " + txn + " ";
    std::string last;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2); std::chrono::steady_clock::now() < end;) {
      last = ask("rfs last");
      if (last.rfind(want, 0) == 0 && last != want + "pending") return last.substr(want.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return last;
  }
  // The handle an open answered, or -1.
  int open(const std::string &path, const std::string &flags) const {
    const std::string a = call("rfs open " + path + " " + flags);
    EXPECT_EQ(a.rfind("open result 0 ", 0), 0u) << path << ": " << a;
    const size_t at = a.find(" handle ");
    return a.rfind("open result 0 ", 0) == 0 && at != std::string::npos ? std::stoi(a.substr(at + 8)) : -1;
  }
};

std::string hex(const std::string &s) {
  std::string h;
  char b[3];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

// Boots the image and waits for the service: it is up once its name
// reached the modem's router.
bool boot(harness::image_process *image, const std::string &state, peer *p) {
  if (!image->start({"--clock", "real", "--for", "600s", "--state", state})) return false;
  p->sock = state + "/modem/control.sock";
  return modem_client::ask_until(p->sock, "router find 229", "OK 1 ", 180).rfind("OK 1 229:257@2:", 0) == 0;
}

TEST(SystemRemoteFs, ThePeersClientWorksOnFilesThatOutliveTheRun) {
  const std::string state = harness::fresh_state_dir("remote-fs");
  harness::image_process image;
  peer p;
  ASSERT_TRUE(boot(&image, state, &p));

  const std::string text = "written by the modem";
  const int w = p.open("./core/note.txt", "0x241");  // create, write only, truncate
  ASSERT_GE(w, 0);
  EXPECT_EQ(p.call("rfs write " + std::to_string(w) + " " + text), "write result 0 error 0");
  EXPECT_EQ(p.call("rfs close " + std::to_string(w)), "close result 0 error 0");
  EXPECT_EQ(p.call("rfs size ./core/note.txt"), "size result 0 error 0 size " + std::to_string(text.size()));

  const int r = p.open("./core/note.txt", "0");
  ASSERT_GE(r, 0);
  EXPECT_EQ(p.call("rfs read " + std::to_string(r) + " 0"),
            "read result 0 error 0 count " + std::to_string(text.size()) + " data " + hex(text));
  EXPECT_EQ(p.call("rfs read " + std::to_string(r) + " 0"), "read result 2 error 0 count 0 data ");
  EXPECT_EQ(p.call("rfs close " + std::to_string(r)), "close result 0 error 0");

  const int l = p.open("./m2m_dir_utils/m2m-list", "0x42");  // create, read and write
  ASSERT_GE(l, 0);
  const std::string listing = "M2MLIST:  \"note.txt\"," + std::to_string(text.size()) + "\n";
  EXPECT_EQ(p.call("rfs read " + std::to_string(l) + " 0"),
            "read result 0 error 0 count " + std::to_string(listing.size()) + " data " + hex(listing));
  EXPECT_EQ(p.call("rfs close " + std::to_string(l)), "close result 0 error 0");
  EXPECT_EQ(p.call("rfs size ./m2m_dir_utils/m2m-list"), "size result 1 error 0 size 0");

  EXPECT_EQ(p.call("rfs cmd no-such-command"), "cmd result 1 error 0");

  // What no application may reach, the modem may not either.
  for (const char *path : {"/safe/planted", "/.efs_private/planted", "/firmware/image/planted.mbn"})
    EXPECT_EQ(p.call(std::string("rfs open ") + path + " 0x241"), "open result 1 error 0 handle -1 param 0") << path;
  EXPECT_EQ(p.call("rfs cmd m2m-delete /.efs_private"), "cmd result 1 error 0");
  EXPECT_EQ(p.call("rfs size /.efs_private"), "size result 1 error 0 size 0");

  kill(image.pid(), SIGTERM);
  const harness::image_result done = image.wait();
  ASSERT_EQ(done.exit_status, 0) << done.console;
  const harness::image_result got = harness::run_hxfs({"--state", state, "get", "/core/note.txt"});
  EXPECT_EQ(got.exit_status, 0) << got.console;
  EXPECT_EQ(got.console, text);
  const harness::image_result ls = harness::run_hxfs({"--state", state, "ls", "/m2m_dir_utils"});
  EXPECT_EQ(ls.exit_status, 0) << ls.console;
  EXPECT_EQ(ls.console.find("m2m-list"), std::string::npos) << ls.console;
  const harness::image_result safe = harness::run_hxfs({"--state", state, "ls", "/safe"});
  EXPECT_EQ(safe.console.find("planted"), std::string::npos) << safe.console;
  fs::remove_all(state);
}

// "pdp_ctx" activates a context through the application layer's data
// calls, which the modem sees as a started call, and deactivates it again;
// texts the command does not take start nothing.
TEST(SystemRemoteFs, TheDataContextCommandStartsAndStopsACallOnTheModem) {
  const std::string state = harness::fresh_state_dir("remote-fs-pdp");
  harness::image_process image;
  peer p;
  ASSERT_TRUE(boot(&image, state, &p));
  const std::string calls = "netsvc wds calls";
  ASSERT_EQ(p.ask(calls), "OK 0");
  // The service is up before the application layer: until that starts, the
  // command has no data context to work with and answers 1.
  std::string started;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       started != "cmd result 0 error 0" && std::chrono::steady_clock::now() < end;) {
    started = p.call("rfs cmd pdp_ctx 1,1,internet,,,IPV4");
    if (started != "cmd result 0 error 0") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(started, "cmd result 0 error 0");
  EXPECT_EQ(modem_client::ask_until(p.sock, calls, "OK 1", 60), "OK 1");
  for (const char *bad : {"pdp_ctx 1,1", "pdp_ctx 1,2,internet,,,IPV5", "pdp_ctx 1,2,internet,,IPV4", "pdp_ctx 2,1",
                          "pdp_ctx1,2,internet,,,IPV4", "pdp_ctx 1,x,internet,,,IPV4", "pdp_ctx 0,1x"})
    EXPECT_EQ(p.call(std::string("rfs cmd ") + bad), "cmd result 1 error 0") << bad;
  EXPECT_EQ(p.ask(calls), "OK 1");
  EXPECT_EQ(p.call("rfs cmd pdp_ctx 0,1"), "cmd result 0 error 0");
  EXPECT_EQ(modem_client::ask_until(p.sock, calls, "OK 0", 60), "OK 0");
  kill(image.pid(), SIGTERM);
  const harness::image_result done = image.wait();
  ASSERT_EQ(done.exit_status, 0) << done.console;
  fs::remove_all(state);
}

// The LwM2M command file closed while the listing is open: its descriptor
// number, given next to an ordinary file, is that file's, and the listing
// stays until its own close.
TEST(SystemRemoteFs, AClosedCommandFileLeavesNoStaleHandle) {
  const std::string state = harness::fresh_state_dir("remote-fs-stale");
  harness::image_process image;
  peer p;
  ASSERT_TRUE(boot(&image, state, &p));
  const int l = p.open("./m2m_dir_utils/m2m-list", "0x42");
  const int c = p.open("./sys/lwm2m/lwcommand", "0x42");
  ASSERT_GE(l, 0);
  ASSERT_GE(c, 0);
  EXPECT_EQ(p.call("rfs close " + std::to_string(c)), "close result 0 error 0");
  EXPECT_EQ(p.call("rfs size ./m2m_dir_utils/m2m-list").rfind("size result 0 ", 0), 0u);
  // Files are opened until one gets the command file's number again (the
  // firmware's own files come and go meanwhile); the others wait.
  std::vector<int> others;
  int o = -1;
  for (int i = 0; i < 10 && o != c; i++) {
    o = p.open("./core/other" + std::to_string(i) + ".txt", "0x241");
    ASSERT_GE(o, 0);
    if (o != c) others.push_back(o);
  }
  ASSERT_EQ(o, c);
  EXPECT_EQ(p.call("rfs write " + std::to_string(o) + " plain"), "write result 0 error 0");
  EXPECT_EQ(p.call("rfs close " + std::to_string(o)), "close result 0 error 0");
  for (int h : others) EXPECT_EQ(p.call("rfs close " + std::to_string(h)), "close result 0 error 0");
  const std::string written = "./core/other" + std::to_string(others.size()) + ".txt";
  EXPECT_EQ(p.call("rfs close " + std::to_string(l)), "close result 0 error 0");
  EXPECT_EQ(p.call("rfs size ./m2m_dir_utils/m2m-list"), "size result 1 error 0 size 0");
  EXPECT_EQ(p.call("rfs size " + written), "size result 0 error 0 size 5");
  kill(image.pid(), SIGTERM);
  const harness::image_result done = image.wait();
  ASSERT_EQ(done.exit_status, 0) << done.console;
  fs::remove_all(state);
}

}  // namespace
