// A sample installed by hand takes its server from its settings file on the
// module's file system, or without one from its defaults: http_app, booted
// on the device map scripts/run gives a fresh state, brings a data call up
// and fetches a page from a server on the host's loopback through the
// modem's gateway, and the page it saved is read back over the diagnostic
// port while the image runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "system_boot.h"

namespace {

namespace fs = std::filesystem;
using namespace sysboot;

constexpr char kPage[] = "hello from the host\n";

// The test's own HTTP server on 127.0.0.1: answers each GET with the page
// and keeps the request lines it was sent.
class page_server {
public:
  // Listens at port (0: any free one); false when it cannot.
  bool start(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  uint16_t port() const { return port_; }
  // Waits until a request has been answered; the request lines so far.
  std::string wait_answered(int seconds) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, std::chrono::seconds(seconds), [this] { return answered_ > 0; });
    return requests_;
  }
  ~page_server() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }

private:
  void serve() {
    for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(c)) {
      timeval bound{30, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      std::string got;
      char buf[512];
      for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = recv(c, buf, sizeof buf, 0)) > 0;)
        got.append(buf, (size_t)n);
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(sizeof kPage - 1) + "\r\nConnection: close\r\n\r\n" + kPage;
      bool sent = send(c, answer.data(), answer.size(), MSG_NOSIGNAL) == (ssize_t)answer.size();
      std::lock_guard<std::mutex> hold(lock_);
      requests_ += got.substr(0, got.find("\r\n")) + "\n";
      if (sent && got.rfind("GET /hello.txt ", 0) == 0) answered_++;
      changed_.notify_all();
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string requests_;
  int answered_ = 0;
};

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Boots state as scripts/run does, waits for the server to answer the
// sample's GET, then reads the page the sample saved over the diagnostic
// port until it is there; the file's text, and the console.
std::string boot_and_fetch(const std::string &state, page_server &server, std::string *console) {
  harness::image_process image;
  if (!image.start({"--clock", "real", "--console", "--state", state})) return "no image";
  const std::string requests = server.wait_answered(180);
  std::string saved = "no request answered: " + requests;
  if (!requests.empty()) {
    const std::string local = state + "-saved.txt";
    // The diagnostic service opens its port some seconds after boot, and
    // the page is written after its response: read until it is whole.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    do {
      fs::remove(local);
      run_result r = hxdiag("-s " + state + " -t 2000 fs-get /datatx/http_app.txt " + local);
      saved = r.status == 0 ? read_text(local) : r.out;
      if (saved == kPage) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } while (std::chrono::steady_clock::now() < until);
    fs::remove(local);
  }
  kill(image.pid(), SIGTERM);
  harness::image_result r = image.wait();
  *console = r.console;
  EXPECT_EQ(r.exit_status, 0) << r.console;
  return saved;
}

void install_http_app(const std::string &state) {
  ASSERT_NO_FATAL_FAILURE(put_run_map(state));
  harness::image_result r =
      harness::run_hxfs({"--state", state, "install", std::string(HX_APPS_DIR) + "/http_app.mbn"});
  ASSERT_EQ(r.exit_status, 0) << r.console;
}

TEST(SampleSettings, HttpAppFetchesFromTheServerItsSettingsFileNames) {
  page_server server;
  ASSERT_TRUE(server.start(0));
  std::string state = harness::fresh_state_dir("sample-settings");
  ASSERT_NO_FATAL_FAILURE(install_http_app(state));
  // Comments, spaces around the key and a CR end are taken as a user's
  // editor leaves them.
  const std::string ini = "# the test's server\r\n\r\n  port = " + std::to_string(server.port()) +
                          "\r\nhost=10.0.2.2\napn=internet\n";
  ASSERT_EQ(put(state, bytes(ini.begin(), ini.end()), "/datatx/http_app.ini"), 0);
  std::string console;
  EXPECT_EQ(boot_and_fetch(state, server, &console), kPage) << console;
  fs::remove_all(state);
}

// A network namespace of the test's own for the calling thread (and what it
// starts) with its loopback up; the thread's own comes back at the end.
class own_netns {
public:
  own_netns() : home_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (home_ < 0 || unshare(CLONE_NEWNET) != 0) return;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    strcpy(lo.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &lo) == 0) {
      lo.ifr_flags = (short)(lo.ifr_flags | IFF_UP);
      up_ = ioctl(s, SIOCSIFFLAGS, &lo) == 0;
    }
    close(s);
  }
  ~own_netns() {
    if (home_ < 0) return;
    EXPECT_EQ(setns(home_, CLONE_NEWNET), 0);
    close(home_);
  }
  bool up() const { return up_; }

private:
  int home_;
  bool up_ = false;
};

// Without a settings file the sample asks port 8000 (python3 -m http.server's
// own) of the host's loopback. The test owns that port in a network
// namespace of its own, which the image and its peers then run in.
TEST(SampleSettings, HttpAppWithoutASettingsFileFetchesFromPort8000OfTheHostsLoopback) {
  own_netns ns;
  ASSERT_TRUE(ns.up()) << strerror(errno);
  page_server server;
  ASSERT_TRUE(server.start(8000));
  std::string state = harness::fresh_state_dir("sample-defaults");
  ASSERT_NO_FATAL_FAILURE(install_http_app(state));
  std::string console;
  EXPECT_EQ(boot_and_fetch(state, server, &console), kPage) << console;
  fs::remove_all(state);
}

// apps/README.md's fetch from python3 -m http.server, run as written from
// a checkout of links to this one's scripts and build (so that its var/
// is the test's), in a network namespace of the test's own (port 8000).
TEST(SampleSettings, TheGuidesFetchFromPythonsHttpServerWorksAsWritten) {
  std::ifstream guide(std::string(HX_SOURCE_DIR) + "/apps/README.md");
  std::string commands, line;
  while (std::getline(guide, line) && line.rfind("Fetch a page from `python3 -m http.server`", 0) != 0) {
  }
  while (std::getline(guide, line) && line != "```") {
  }
  while (std::getline(guide, line) && line != "```") commands += line + "\n";
  ASSERT_NE(commands.find("http.server"), std::string::npos) << commands;
  std::string top = harness::fresh_state_dir("guide-fetch");
  fs::create_directories(top);
  fs::create_directory_symlink(std::string(HX_SOURCE_DIR) + "/scripts", top + "/scripts");
  fs::create_directory_symlink(HX_BUILD_DIR, top + "/build");
  std::ofstream(top + "/commands.sh") << commands;
  own_netns ns;
  ASSERT_TRUE(ns.up()) << strerror(errno);
  FILE *p = popen(("cd " + top + " && bash commands.sh 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_NE(out.find("\"GET /hello.txt HTTP/1.1\" 200"), std::string::npos) << out;
  EXPECT_NE(out.find("\nhello from the host\n"), std::string::npos) << out;
  fs::remove_all(top);
}

}  // namespace
