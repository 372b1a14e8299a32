// The time bases over fake platform hooks: the RTC's init starts on a
// second boundary but gives up on an RTC whose seconds never move, a clock
// that cannot be read is set to 1980-01-06 and the persisted offsets are
// reset, and a set of base 1 persists and reports only beyond 10 ms.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "board.h"
#include "kernel_fixture.h"
#include "time_genoff.h"
#include "time_svc.h"
#include "timetick.h"

namespace {

struct fake_platform {
  uint32_t seconds = 0;
  bool frozen = false;
  bool readable = true;
  bool halted = false;
  uint32_t reads = 0;
  uint32_t move_after = 300;  // reads before a running RTC's second ends
  std::map<std::string, int64_t> files;
  std::map<std::string, int> puts;
  time_julian_type written{};
};
fake_platform *g_fake;

int fake_rw(uint32_t command, time_julian_type *j) {
  if (command == 0) {
    g_fake->written = *j;
    return 0;
  }
  if (g_fake->halted) return TIME_GENOFF_RTC_HALTED;
  if (!g_fake->readable) return 9;
  if (!g_fake->frozen && ++g_fake->reads > g_fake->move_after) {
    g_fake->reads = 0;
    g_fake->seconds++;
  }
  time_jul_from_secs(g_fake->seconds, j);
  return 0;
}
int fake_check(uint32_t, const time_julian_type *) { return 1; }
int fake_get(const char *path, void *data, uint32_t length) {
  auto it = g_fake->files.find(path);
  if (it == g_fake->files.end() || length != 8) return -1;
  memcpy(data, &it->second, 8);
  return 8;
}
int fake_put(const char *path, const void *data, uint32_t, int, int) {
  memcpy(&g_fake->files[path], data, 8);
  g_fake->puts[path]++;
  return 0;
}
const time_genoff_hooks kFake = {nullptr, nullptr, fake_rw, fake_check, fake_get, fake_put};

extern "C" void time_genoff_init_bases(void);

void boot(fake_platform &f) {
  g_fake = &f;
  dalsys();
  time_init();
  busywait();
  time_genoff_reset_state();
  time_genoff_set_hooks(&kFake);
  time_genoff_init_bases();
}

constexpr uint32_t kRtc = 1388534400u - 315964800u;  // 2014-01-01 00:00:00 since 1980-01-06

// Stopped-RTC fault: the init read a stopped RTC every millisecond until its
// value changed, so every boot spun until the watchdog's guard.
TEST(TimeGenoff, AStoppedRtcIsReportedWithinTheBoundAndTheBootGoesOn) {
  kt::run([] {
    fake_platform f;
    f.seconds = kRtc;
    f.frozen = true;
    uint64_t before = board_clock_now();
    boot(f);
    uint64_t waited_ms = (board_clock_now() - before) / BOARD_COUNTS_PER_MS;
    EXPECT_LE(waited_ms, TIME_GENOFF_RTC_SETTLE_MS + 100);
    EXPECT_EQ(time_genoff_rtc_stopped(), 1);
    EXPECT_EQ(time_genoff_get_base(0)->own_offset, (int64_t)kRtc * 1000);
    EXPECT_EQ(time_genoff_reset_mask(), 0u) << "the RTC's time is kept";
  });
}

TEST(TimeGenoff, AHaltedRtcIsReportedStoppedAndNotWrittenOver) {
  kt::run([] {
    fake_platform f;
    f.halted = true;
    boot(f);
    EXPECT_EQ(time_genoff_rtc_stopped(), 1);
    EXPECT_EQ(f.written.year, 0) << "nothing written to the clock";
    EXPECT_EQ(time_genoff_get_base(0)->valid, 0);
  });
}

TEST(TimeGenoff, ARunningRtcStartsTheBaseOnTheNextSecond) {
  kt::run([] {
    fake_platform f;
    f.seconds = kRtc;
    boot(f);
    EXPECT_EQ(time_genoff_rtc_stopped(), 0);
    EXPECT_EQ(time_genoff_get_base(0)->own_offset, (int64_t)(kRtc + 1) * 1000);
  });
}

// Each of bases 1 to 12 keeps its own offset in its own item file, named by
// its id; base 0 is the RTC's and has none.
TEST(TimeGenoff, EachPersistentBaseReadsItsOwnItemFile) {
  kt::run([] {
    fake_platform f;
    f.seconds = kRtc;
    for (int id = 0; id <= 12; id++) f.files["/nvm/alpha/item_file/time/ats_" + std::to_string(id)] = 1000 * id + 7;
    boot(f);
    EXPECT_EQ(time_genoff_get_base(0)->own_offset, (int64_t)(kRtc + 1) * 1000) << "not its file's";
    for (uint32_t id = 1; id <= 12; id++) {
      EXPECT_EQ(time_genoff_get_base(id)->own_offset, 1000 * (int64_t)id + 7) << id;
      EXPECT_STREQ(time_genoff_get_base(id)->file_name, ("ats_" + std::to_string(id)).c_str());
    }
  });
}

TEST(TimeGenoff, AnUnreadableRtcIsSetTo1980AndPersistedOffsetsAreReset) {
  kt::run([] {
    fake_platform f;
    f.readable = false;
    f.files["/nvm/alpha/item_file/time/ats_1"] = 5000;
    boot(f);
    EXPECT_EQ(f.written.year, 1980);
    EXPECT_EQ(f.written.month, 1);
    EXPECT_EQ(f.written.day, 6);
    EXPECT_EQ(time_genoff_reset_mask(), 0x1FFEu);
    EXPECT_EQ(f.files["/nvm/alpha/item_file/time/ats_1"], 0) << "the zero is written back";
  });
}

TEST(TimeGenoff, Base1SetsPersistAndMirrorBeyondTenMilliseconds) {
  kt::run([] {
    fake_platform f;
    f.seconds = kRtc;
    f.move_after = 0;
    boot(f);
    time_genoff_args a{};
    int64_t ms = 0;
    a.base_id = 1;
    a.value = &ms;
    a.format = TIME_FMT_MS;
    a.operation = TIME_OPR_GET;
    time_genoff_opr(&a);
    int64_t now = ms;
    // 5 ms: changed, not persisted (the task would write it).
    ms = now + 5;
    a.operation = TIME_OPR_SET;
    time_genoff_opr(&a);
    EXPECT_NEAR((double)time_genoff_get_base(1)->own_offset, 5.0, 2.0);
    const int64_t want = (time_genoff_get_base(1)->total_offset + (int64_t)time_get_uptime_ms()) / 1000;
    EXPECT_NEAR((double)time_get_secs(), (double)want, 1.0);
    // A set of base 9 mirrors into base 1; after base 8 was set, base 12 no longer does.
    a.base_id = 9;
    ms = now + 60000;
    time_genoff_opr(&a);
    EXPECT_EQ(time_genoff_get_base(1)->own_offset, time_genoff_get_base(9)->own_offset);
    a.base_id = 8;
    time_genoff_opr(&a);
    int64_t base1 = time_genoff_get_base(1)->own_offset;
    a.base_id = 12;
    ms = now + 120000;
    time_genoff_opr(&a);
    EXPECT_EQ(time_genoff_get_base(1)->own_offset, base1);
    // A modem's report for base 9 changes base 9 alone.
    time_genoff_remote_set(9, 777);
    EXPECT_EQ(time_genoff_get_base(9)->own_offset, 777);
    EXPECT_EQ(time_genoff_get_base(1)->own_offset, base1);
  });
}

}  // namespace
