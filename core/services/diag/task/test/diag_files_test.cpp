// The diagnostic task's stored request files over the test file system:
// ".DIAGCFG" written after a live event-report command, the files replayed
// at start before any live request, host input captured meanwhile, and
// damaged files dropped with the rest of the service going on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "diag_event.h"
#include "diag_test_env.h"
#include "efs.h"
#include "fs_diag_test_env.h"
#include "test_fs.h"

namespace {

using dgt::bytes;
using fdt::file_text;

std::string str(const bytes &b) { return std::string(b.begin(), b.end()); }
bytes probe(uint8_t i) { return {0x7B, i}; }  // unregistered: answered by error 19
bytes probe_answer(uint8_t i) { return {19, 0x7B, i}; }

bool answered(const bytes &prefix) {
  for (const bytes &p : dgt::host().packets)
    if (p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin())) return true;
  return false;
}

// The outbound buffer drains from the first live request on: answers to
// stored requests are out once a live one is answered.
void live_probe(uint8_t i) {
  dgt::send(probe(i));
  EXPECT_EQ(dgt::wait_prefix({19, 0x7B, i}), probe_answer(i));
}

// The next boot finds these files at the root when the task starts.
void boot_with(const std::vector<std::pair<std::string, std::string>> &files, const bytes &host_input = {}) {
  dgt::before_start([=] {
    for (const auto &f : files) tfs::preload(f.first, f.second);
    tfs::boot();
    if (!host_input.empty()) dgt::host().inbound.push_back(host_input);
  });
}

std::string frames(std::initializer_list<bytes> requests) {
  std::string s;
  for (const bytes &r : requests) s += str(dgt::framed(r));
  return s;
}

TEST(DiagFiles, ALiveEventReportCommandWritesTheSettingAsOneFrame) {
  boot_with({});
  dgt::isolated([] {
    dgt::send({0x60, 1});
    dgt::wait_prefix({0x60});
    dgt::idle(5);
    // 0x60, enable, the frame check low byte first, the flag.
    EXPECT_EQ(file_text(".DIAGCFG"), str(dgt::framed({0x60, 1})));
    dgt::send({0x60, 0});
    dgt::wait_prefix({0x60, 0});
    dgt::idle(5);
    EXPECT_EQ(file_text(".DIAGCFG"), str(dgt::framed({0x60, 0})));
  });
}

TEST(DiagFiles, TheSettingIsReplayedAtStartAndDeleted) {
  boot_with({{".DIAGCFG", str(dgt::framed({0x60, 1}))}});
  dgt::isolated([] {
    live_probe(9);
    EXPECT_TRUE(answered({0x60}));
    EXPECT_EQ(diag_event_report_config() & 1u, 1u);
    EXPECT_EQ(file_text(".DIAGCFG"), "<missing>");
  });
}

TEST(DiagFiles, StoredRequestsRunFirstAndHostInputMeanwhileIsKeptAndRunOnce) {
  // .DIAGIN longer than one read chunk, so requests straddle chunk ends.
  std::string in;
  for (uint8_t i = 0; i < 120; i++) in += frames({probe(i)});
  ASSERT_GT(in.size(), 512u);
  boot_with({{".DIAGCFG", frames({{0x60, 0}})}, {".DIAGIN", in}}, dgt::framed(probe(200)));
  dgt::isolated([] {
    ASSERT_FALSE(dgt::wait_prefix({19, 0x7B, 200}).empty());
    std::vector<bytes> answers;
    for (const bytes &p : dgt::host().packets)
      if (p.size() == 3 && p[0] == 19) answers.push_back(p);
    ASSERT_EQ(answers.size(), 121u);
    for (uint8_t i = 0; i < 120; i++) EXPECT_EQ(answers[i], probe_answer(i)) << (int)i;
    EXPECT_EQ(answers[120], probe_answer(200));  // captured, replayed last, once
    for (const char *f : {".DIAGCFG", ".DIAGIN", ".DIAGINTMP"}) EXPECT_EQ(file_text(f), "<missing>") << f;
    live_probe(201);
  });
}

TEST(DiagFiles, ADamagedFileIsDroppedFromTheDamageOnAndTheServiceGoesOn) {
  bytes bad_crc = dgt::framed(probe(2));
  bad_crc[1] ^= 0x01;
  std::string good1 = frames({probe(1)}), good3 = frames({probe(3)});
  struct row {
    const char *what;
    std::string content;
    bool first_answered;
  };
  const row rows[] = {
      {"bad frame check", good1 + str(bad_crc) + good3, true},
      {"cut off", good1 + frames({probe(3)}).substr(0, 2), true},
      {"no end flag at all", std::string(3000, 'x'), false},
      {"longer than the receive buffer", std::string(20000, 'y') + "\x7e" + good3, false},
      {"escape at the end", good1 + "\x7d", true},
      {"flags only", std::string(600, '\x7e'), false},
  };
  for (const row &r : rows) {
    boot_with({{".DIAGIN", r.content}});
    dgt::isolated([&] {
      live_probe(9);
      EXPECT_EQ(answered(probe_answer(1)), r.first_answered) << r.what;
      EXPECT_FALSE(answered(probe_answer(3))) << r.what;
      EXPECT_EQ(file_text(".DIAGIN"), "<missing>") << r.what;
    });
  }
}

TEST(DiagFiles, ADirectoryOfTheFilesNameIsLeftAloneAndNoRootIsNoFile) {
  dgt::before_start([] {
    tfs::boot();
    ASSERT_EQ(efs_mkdir(".DIAGIN", 0755), 0);
  });
  dgt::isolated([] {
    live_probe(4);
    efs_stat_type st;
    EXPECT_EQ(efs_stat(".DIAGIN", &st), 0);
  });
  // No file system at all: the start and a live command 96 go on.
  dgt::isolated([] {
    dgt::send({0x60, 1});
    EXPECT_FALSE(dgt::wait_prefix({0x60}).empty());
    live_probe(5);
  });
}

}  // namespace
