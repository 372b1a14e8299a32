// The tool against a module of the test's own on a pty: what the line holds
// from before the run (the rest of a frame, an answer still owed to an
// earlier run) is not taken for this run's answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "diag_client.h"

namespace {

using hxdiag::bytes;

// The version answer with the given 8-character build id.
bytes version_answer(const char *build) {
  bytes p = {0};
  for (const char *f : {"Dec 28 2026", "17:23:04", "Dec 28 2026", "17:23:04", build}) p.insert(p.end(), f, f + strlen(f));
  p.insert(p.end(), {0, 0, 0xFF, 0, 0, 0, 0, 0});
  return p;
}

void append(bytes &wire, const bytes &packet) {
  bytes f = hxdiag::frame(packet, false);
  wire.insert(wire.end(), f.begin(), f.end());
}

// The module: before its first answer it sends what was left on the line,
// then answers the time stamp echo and the version request as the image
// does, until the tool has gone.
class fake_module {
 public:
  // flood: the module answers nothing and sends F3 messages instead, as
  // with every mask on; silent: it answers nothing at all.
  enum class mode { answers, flood, silent };
  explicit fake_module(mode m = mode::answers) : mode_(m) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
    // Held open so that the line stays up between the tool's open and close.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
    thread_ = std::thread([this] { serve(); });
  }
  ~fake_module() {
    if (slave_ >= 0) close(slave_);
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    if (master_ >= 0) close(master_);
  }
  const std::string &path() const { return path_; }

 private:
  void serve() {
    hxdiag::stream_decoder requests;
    bool first = true;
    uint8_t buf[512];
    while (!stop_) {
      pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      bytes out;
      if (mode_ == mode::flood) {
        for (int i = 0; i < 20; i++) append(out, {0x79, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
        if (write(master_, out.data(), out.size()) != (ssize_t)out.size()) return;
        continue;
      }
      if (mode_ == mode::silent) continue;
      if (first) {
        // The tail of a frame the module was sending, and the answer to an
        // earlier run's version request.
        out = {0x79, 0x00, 0x12, 0x34, 0x7E};
        append(out, version_answer("OLDBUILD"));
        first = false;
      }
      for (const bytes &r : requests.feed(buf, (size_t)n)) {
        if (r.size() >= 4 && r[0] == 75 && r[1] == 18 && r[2] == 40 && r[3] == 0) {
          bytes echo = {75, 18, 40, 0, 1, 2, 3, 4, 5, 6, 7, 8};
          echo.insert(echo.end(), r.begin() + 4, r.end());
          echo.push_back(0);
          append(out, echo);
        } else if (r == bytes{0}) {
          append(out, version_answer("NEWBUILD"));
        }
      }
      if (!out.empty() && write(master_, out.data(), out.size()) != (ssize_t)out.size()) return;
    }
  }

  mode mode_;
  int master_ = -1, slave_ = -1;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
};

struct run_result {
  int status = -1;
  std::string out;
};

run_result hxdiag(const std::string &args) {
  run_result r;
  FILE *p = popen((std::string(HXDIAG_PATH) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(HxdiagTool, WhatTheLineHeldBeforeTheRunIsNeitherAnAnswerNorABadFrame) {
  fake_module module;
  ASSERT_FALSE(module.path().empty());
  run_result r = hxdiag("-p " + module.path() + " -t 60000 version");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("build id NEWBUILD"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("OLDBUILD"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("bad frames"), std::string::npos) << r.out;
}

// A port that streams the module's messages but does not answer is said to
// be flooded, with the way out; one that sends nothing may be down.
TEST(HxdiagTool, NoAnswerBehindTheModulesMessagesIsAFloodedPortNotADownOne) {
  const struct {
    fake_module::mode mode;
    const char *said, *not_said;
  } rows[] = {{fake_module::mode::flood, "the port is flooded, not down", "is its diagnostic service up?"},
              {fake_module::mode::silent, "is its diagnostic service up?", "flooded"}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.said);
    fake_module module(row.mode);
    ASSERT_FALSE(module.path().empty());
    run_result r = hxdiag("-p " + module.path() + " -t 1500 version");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(row.said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(row.not_said), std::string::npos) << r.out;
  }
}

}  // namespace
