// The firmware update on the board's NAND: the partition base, the state
// record and the update routine resuming from each state it can hold.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "board_nand.h"
#include "flash_env.h"
#include "flash_part.h"
#include "fota_stat_lock.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "nimb_atp.h"
#include "nimb_fota.h"
#include "nimb_os.h"
#include "kernel_fixture.h"
#include "tx_api.h"
#include "../fota_i.h"

namespace {

// 128 KiB blocks of 2 KiB pages; the bad-block reserve leaves "apps" 3
// usable blocks, so the package area starts at block 3 of "scrub".
const board_nand_partition kParts[] = {
    {"t_fota_stat", 20, 4, {0xFF, 0x01, 0xFF}},
    {"apps", 30, 5, {0xFF, 0x01, 0xFF}},
    {"scrub", 40, 18, {0xFF, 0x01, 0xFF}},
    {"ico", 60, 1, {0xFF, 0x01, 0xFF}},
    {"zod2apps", 256, 0xFFFFFFFFu, {0xFF, 0x01, 0xFF}},
};
constexpr uint32_t kBlock = 128 * 1024, kPage = 2048;
// One pool serves each simulated boot: boot() hands it to nimb_os_mem_pool_init again before the
// body runs.
alignas(8) uint8_t g_pool[1u << 20];

// Module state is reset before the body, so a second boot on the same directory behaves like a
// restart: RAM is forgotten and what the flash holds stays. The power-cut test relies on this by
// booting one directory three times.
void boot(const std::string &dir, const std::function<void()> &body) {
  board_nand_set_partitions(kParts, 5);
  flt::run(
      dir,
      [&] {
        fs_device_reset_state();
        fs_osal_reset_state();
        flash_part_reset_state();
        nimb_os_mem_pool_init(g_pool, sizeof g_pool);
        body();
        flash_part_reset_state();
      },
      false);
}
// A fresh directory gives each test erased flash, so a record read before any write yields the
// defaults.
void run(const char *name, const std::function<void()> &body) { boot(flt::fresh_dir(name), body); }

// The two exceptions take the place of a restart and an endless stop. Throwing unwinds out of
// fota_update_main, so the code after the reboot or halt call does not run, as it would not on the
// board.
struct reboot_exc {};
struct halt_exc {};
// Pauses are recorded in call order instead of being waited for, which lets a test count them and
// finish at once.
std::vector<uint32_t> g_sleeps;
std::vector<std::string> g_urcs;
void env_on() {
  g_sleeps.clear();
  g_urcs.clear();
  fota_update_env env{};
  env.sleep_ms = [](uint32_t ms) { g_sleeps.push_back(ms); };
  env.reboot = [] { throw reboot_exc{}; };
  env.halt = [] { throw halt_exc{}; };
  env.urc = [](const char *t) { g_urcs.push_back(t); };
  fota_update_env_set(&env);
}

enum outcome { kReturned, kRebooted, kHalted };
// Only a plain return fills ret; after a reboot or halt it keeps the caller's value. Tests
// therefore preset it to 9, which none of the expected results equals.
outcome start(int32_t *ret = nullptr) {
  try {
    int32_t r = fota_update_main();
    if (ret) *ret = r;
    return kReturned;
  } catch (reboot_exc &) {
    return kRebooted;
  } catch (halt_exc &) {
    return kHalted;
  }
}

// EXPECT is used because gtest's ASSERT needs a void function. If the read fails without setting
// s, the 0 returned would look like phase 0, so the failed expectation is what tells them apart.
uint32_t state() {
  uint32_t s = 0;
  EXPECT_EQ(nimb_fota_state_get(&s), 1u);
  return s;
}

// Low byte first, whatever the host's byte order: 0xF801 is stored as 01 F8.
void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

// A package of n partition headers; flags per header: apply, reboot, apps
// marker, skip-restore marker, agent type.
struct hdr {
  // The defaults describe a header that is applied by the type 0 agent, asks for no restart and
  // carries no marker, so a test sets only the fields it is about.
  uint16_t apply = 1, reboot = 0, apps = 0, skip = 0, type = 0;
};
// Builds one block, zero except for the tags, the header count and the headers. The count at 0x1C2
// is what the stored state is measured against: with 5 headers, states 0 to 4 are phases and state
// 5 means none is left.
void store_package(const std::vector<hdr> &hs) {
  std::vector<uint8_t> pkg(kBlock, 0);
  memcpy(pkg.data() + 0x24, "UPD_PKG", 8);
  memcpy(pkg.data() + 0x32, "OLD", 4);
  memcpy(pkg.data() + 0x72, "NEW", 4);
  put16(pkg.data() + 0x1C2, (uint16_t)hs.size());
  for (size_t i = 0; i < hs.size(); i++) {
    uint8_t *h = pkg.data() + FOTA_PART_HEADER_BASE + i * FOTA_PART_HEADER_SIZE;
    // Each header's id is its own index, so the ids that raw_agent collects read directly as the
    // phases that ran.
    put16(h + 0x10, (uint16_t)i);
    put16(h + 0xE2, hs[i].type);
    put16(h + 0xE8, hs[i].apply);
    put16(h + 0xEA, hs[i].reboot);
    put16(h + 0xEE, hs[i].apps);
    put16(h + 0xF2, hs[i].skip);
  }
  ASSERT_EQ(nimb_fota_base_partition_block_write(FOTA_PART_PACKAGE, 0, pkg.data()), 1u);
}

std::vector<uint16_t> g_applied;
int g_fail_phase = -1;
// The phase is logged before the failure is decided, so a failing phase also appears in g_applied.
// A g_fail_phase of -1 matches no header, because the ids come from unsigned 16-bit indexes.
int32_t raw_agent(fota_partition_header **h) {
  g_applied.push_back((*h)->partition_id);
  return (*h)->partition_id == g_fail_phase ? -4 : 0;
}
int g_dst_checks;
// Passes in every mode but counts mode 1 alone, the destination check made once no phase is left.
// Returning 0 instead is how a test makes the check fail.
int32_t check_ok(uint32_t mode) {
  if (mode == 1) g_dst_checks++;
  return 1;
}

// The globals outlive a single test, so each update test starts here. It touches no flash: the
// package and the state must be stored separately.
void fresh_update() {
  env_on();
  g_applied.clear();
  g_fail_phase = -1;
  g_dst_checks = 0;
  fota_agents_set(raw_agent, nullptr, nullptr, nullptr);
  fota_package_check_set(check_ok);
}

TEST(FotaBase, IdsWithoutANameAreRefusedByEveryOperation) {
  run("ids", [] {
    uint8_t buf[kPage] = {};
    for (uint32_t id : {9u, 20u, 29u, 35u, 1000u}) {
      const char *name = nullptr;
      uint32_t a = 0, b = 0, c = 0;
      EXPECT_EQ(nimb_fota_base_partition_name_get(id, &name), 0u) << id;
      EXPECT_EQ(nimb_fota_base_partition_info_get_extended(id, &a, &b, &c), 0u) << id;
      EXPECT_EQ(nimb_fota_base_partition_data_read(id, 0, buf, 16), 0u) << id;
      EXPECT_EQ(nimb_fota_base_partition_data_write(id, 0, buf, kPage), 0u) << id;
      EXPECT_EQ(nimb_fota_base_partition_block_erase(id, 0), 0u) << id;
      // buf holds one page where an accepted block write would take a whole block, so the id has
      // to be refused before the data is read.
      EXPECT_EQ(nimb_fota_base_partition_block_write(id, 0, buf), 0u) << id;
    }
    const char *name = nullptr;
    ASSERT_EQ(nimb_fota_base_partition_name_get(34, &name), 1u);
    EXPECT_STREQ(name, "tz_devcfg_backup");
  });
}

TEST(FotaBase, AnOddReadAcrossAPageReturnsTheBytesInOrderAndPackageOffsetsSitBehindApps) {
  run("read", [] {
    std::vector<uint8_t> blk(kBlock);
    // The i / 251 term keeps pages from looking alike. With i * 7 alone the pattern would repeat
    // every 256 bytes; with it page 0 starts with 0 and page 1 with 8 (2048 / 251), so a swapped
    // page shows.
    for (uint32_t i = 0; i < kBlock; i++) blk[i] = (uint8_t)(i * 7 + i / 251);
    // The data goes in through "scrub" at block 3 and is read back through the package id near
    // offset 0, which shows that both name the same flash.
    ASSERT_EQ(nimb_fota_base_partition_block_write(FOTA_PART_SCRUB, 3 * kBlock, blk.data()), 1u);
    std::vector<uint8_t> got(3000);
    // Starts at 2043, so the 3000 bytes are the last 5 of page 0, all 2048 of page 1 and the first
    // 947 of page 2: a partial page at each end with a full one between.
    ASSERT_EQ(nimb_fota_base_partition_data_read(FOTA_PART_PACKAGE, kPage - 5, got.data(), 3000), 1u);
    EXPECT_EQ(memcmp(got.data(), blk.data() + kPage - 5, 3000), 0);
    // The adjustment is made in place: package offset 0 becomes 393216, three blocks on, while an
    // offset into "scrub" itself stays as it was.
    uint32_t off = 0;
    ASSERT_EQ(nimb_fota_base_offset_adjust(FOTA_PART_PACKAGE, &off), 1u);
    EXPECT_EQ(off, 3 * kBlock);
    off = 7;
    ASSERT_EQ(nimb_fota_base_offset_adjust(FOTA_PART_SCRUB, &off), 1u);
    EXPECT_EQ(off, 7u);
  });
}

TEST(FotaBase, WritesThatAreUnalignedOrRunPastTheEndWriteNothing) {
  run("bounds", [] {
    uint32_t block = 0, size = 0;
    ASSERT_EQ(nimb_fota_base_partition_info_get(FOTA_PART_APPS, &block, &size), 1u);
    ASSERT_EQ(size, 3 * kBlock);
    ASSERT_EQ(nimb_fota_base_partition_info_get(FOTA_PART_STAT, &block, &size), 1u);
    ASSERT_GE(size, 2 * kBlock);  // room for the record's copy
    // size was overwritten by the state partition's above, and the bounds below are built on that
    // of "apps".
    ASSERT_EQ(nimb_fota_base_partition_info_get(FOTA_PART_APPS, &block, &size), 1u);
    std::vector<uint8_t> data(4 * kPage, 0x5A);
    // Both counters are taken before the refused calls, so a write that fails only after
    // programming or erasing something is caught too.
    uint32_t before = board_nand_program_count(), erases = board_nand_erase_count();
    EXPECT_EQ(nimb_fota_base_partition_data_write(FOTA_PART_APPS, 0, data.data(), 100), 0u);
    EXPECT_EQ(nimb_fota_base_partition_data_write(FOTA_PART_APPS, 1, data.data(), kPage), 0u);
    // Three pages fit, the fourth would not.
    EXPECT_EQ(nimb_fota_base_partition_data_write(FOTA_PART_APPS, size - 3 * kPage, data.data(), 4 * kPage), 0u);
    // An offset equal to size is the first byte past the end, so it must be refused although it is
    // block-aligned.
    EXPECT_EQ(nimb_fota_base_partition_block_write(FOTA_PART_APPS, size, data.data()), 0u);
    EXPECT_EQ(nimb_fota_base_partition_block_erase(FOTA_PART_APPS, size), 0u);
    std::vector<uint8_t> got(kPage);
    EXPECT_EQ(nimb_fota_base_partition_data_read(FOTA_PART_APPS, size - 1, got.data(), 2), 0u);
    // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, which a plain comparison of offset plus length
    // with the size would let through.
    EXPECT_EQ(nimb_fota_base_partition_data_read(FOTA_PART_APPS, 0xFFFFFFF0u, got.data(), 0x20), 0u);
    EXPECT_EQ(board_nand_program_count(), before);
    EXPECT_EQ(board_nand_erase_count(), erases);
    // The last pages exactly to the end are accepted.
    EXPECT_EQ(nimb_fota_base_partition_data_write(FOTA_PART_APPS, size - 3 * kPage, data.data(), 3 * kPage), 1u);
    ASSERT_EQ(nimb_fota_base_partition_data_read(FOTA_PART_APPS, size - 1, got.data(), 1), 1u);
    EXPECT_EQ(got[0], 0x5A);
  });
}

TEST(FotaBase, ACopyIntoASmallerPartitionFailsBeforeErasingAndTheDigestCoversTheBytes) {
  run("copy", [] {
    uint32_t erases = board_nand_erase_count();
    EXPECT_EQ(fota_partition_copy(FOTA_PART_APPS, 5), 0u);
    EXPECT_EQ(board_nand_erase_count(), erases);
    std::vector<uint8_t> blk(kBlock, 0x11);
    // Only the middle block of "apps" is written; the first and the last stay erased, so the copy
    // has to carry erased blocks as well.
    ASSERT_EQ(nimb_fota_base_partition_block_write(FOTA_PART_APPS, kBlock, blk.data()), 1u);
    ASSERT_EQ(fota_partition_copy(FOTA_PART_APPS, FOTA_PART_BACKUP), 1u);
    uint8_t a[32], b[32];
    // 393213 bytes is three short of the partition, so the digest must stop inside the last page
    // and not round up to it.
    ASSERT_EQ(fota_partition_sha256(FOTA_PART_APPS, 3 * kBlock - 3, 0, a), 1u);
    ASSERT_EQ(fota_partition_sha256(FOTA_PART_BACKUP, 3 * kBlock - 3, 0, b), 1u);
    EXPECT_EQ(memcmp(a, b, 32), 0);
    // A length of zero is valid input: it succeeds and gives the SHA-256 of no bytes.
    ASSERT_EQ(fota_partition_sha256(FOTA_PART_BACKUP, 0, 0, b), 1u);
    static const uint8_t kEmpty[4] = {0xe3, 0xb0, 0xc4, 0x42};
    EXPECT_EQ(memcmp(b, kEmpty, 4), 0);
  });
}

TEST(FotaState, TheRecordRoundTripsAtItsExactLayoutAndStateWritesKeepTheConfiguration) {
  run("record", [] {
    fota_state_record r;
    ASSERT_EQ(fota_state_record_read(&r), 1u);  // erased: defaults
    EXPECT_EQ(r.state, 0xFFFF);
    EXPECT_EQ(r.trace_speed, 3);
    EXPECT_EQ(r.backup_restore, 0x3322);
    EXPECT_EQ(r.magic, FOTA_STATE_MAGIC);
    // These three settings are stored before the loop, so each state write in it must read the
    // record, change the state and its complement, and put the rest back.
    ASSERT_EQ(nimb_fota_config_set(3, 7), 1u);
    ASSERT_EQ(nimb_fota_skip_backup_restore_set(FOTA_SKIP_BACKUP_RESTORE), 1u);
    ASSERT_EQ(nimb_fota_state_apps_set(2, FOTA_APPS_MARKER), 1u);
    for (uint32_t s : {0u, 0xF000u, 0xF001u, 0xFFFEu}) {
      ASSERT_EQ(nimb_fota_state_set(s), 1u);
      uint8_t raw[FOTA_STATE_RECORD_SIZE];
      ASSERT_EQ(nimb_fota_base_partition_data_read(FOTA_PART_STAT, 0, raw, sizeof raw), 1u);
      EXPECT_EQ(raw[0] | raw[1] << 8, (int)s);
      // The second field is the state's 16-bit complement: 0xF000 is paired with 0x0FFF and 0xFFFE
      // with 0x0001. The mask drops the upper half of the 32-bit ~s.
      EXPECT_EQ(raw[2] | raw[3] << 8, (int)(~s & 0xFFFF));
      EXPECT_EQ(raw[4] | raw[5] << 8, 3);
      EXPECT_EQ(raw[6] | raw[7] << 8, 7);
      EXPECT_EQ(raw[8] | raw[9] << 8, 0xFFFF);
      EXPECT_EQ(raw[10] | raw[11] << 8, 0xAABB);
      EXPECT_EQ(raw[12] | raw[13] << 8, 0);
      EXPECT_EQ(raw[14] | raw[15] << 8, 0xFFFF);
      EXPECT_EQ(raw[16] | raw[17] << 8, 0xCCDD);
      // The bytes between the last field and the magic at 244 to 247 must stay 0xFF.
      for (int i = 18; i < 244; i++) ASSERT_EQ(raw[i], 0xFF) << i;
      EXPECT_EQ(memcmp(raw + 244, "higi", 4), 0);
      // 0xF000 is the last state that counts as an update in progress; from 0xF001 on, none of the
      // tested states does.
      EXPECT_EQ(nimb_fota_update_in_progress(), s < 0xF001u ? 1u : 0u) << s;
    }
    // Erasing, unlike setting a state, drops the configuration too: the level goes from 3 back to
    // 0 and the speed from 7 back to 3.
    ASSERT_EQ(nimb_fota_state_erase(), 1u);
    EXPECT_EQ(state(), 0xFFFFu);
    uint32_t v = 9, sp = 9;
    ASSERT_EQ(nimb_fota_config_get(&v, &sp), 1u);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(sp, 3u);
  });
}

TEST(FotaState, ABadComplementABadMagicOrATruncatedRecordIsRefused) {
  fota_state_record good;
  fota_state_record_default(&good);
  good.state = 4;
  // The cast cuts the int ~4 down to 0xFFFB, the value the decoder compares with the state.
  good.state_inv = (uint16_t)~4;
  uint8_t raw[FOTA_STATE_RECORD_SIZE];
  fota_state_record_encode(&good, raw);
  fota_state_record r;
  ASSERT_EQ(fota_state_record_decode(raw, sizeof raw, &r), 1u);
  EXPECT_EQ(r.state, 4);
  EXPECT_EQ(fota_state_record_decode(raw, sizeof raw - 1, &r), 0u);
  struct {
    int at;
    uint8_t x;
  } cases[] = {{0, 1}, {2, 1}, {3, 0x80}, {244, 1}, {247, 0x80}};
  // Each case flips one bit in a new copy of the good record, so a refusal has a single cause.
  // Flipping bit 0 of byte 0 turns state 4 into 5, which no longer matches 0xFFFB; 244 and 247 are
  // the first and last bytes of the magic.
  for (auto c : cases) {
    uint8_t bad[FOTA_STATE_RECORD_SIZE];
    memcpy(bad, raw, sizeof bad);
    bad[c.at] ^= c.x;
    EXPECT_EQ(fota_state_record_decode(bad, sizeof bad, &r), 0u) << c.at;
  }
  // Stored in both copies, a record with the wrong complement reads as the
  // default record, though its magic is right, and nothing is written back.
  run("badrec", [] {
    fota_state_record g;
    fota_state_record_default(&g);
    g.state = 4;
    g.state_inv = 5;
    // The record write stores the complement it is given and does not work it out, which is what
    // allows a bad record to be planted. nimb_fota_state_set would have produced a matching pair.
    ASSERT_EQ(fota_state_record_write(&g), 1u);
    uint32_t programs = board_nand_program_count();
    EXPECT_EQ(state(), 0xFFFFu);
    EXPECT_EQ(nimb_fota_update_in_progress(), 0u);
    EXPECT_EQ(board_nand_program_count(), programs);
  });
}

TEST(FotaUpdate, IdleAndNothingReturnAtOnceAndAnUnknownStateIsRefusedUnchanged) {
  run("idle", [] {
    fresh_update();
    int32_t r = 9;
    EXPECT_EQ(start(&r), kReturned);
    EXPECT_EQ(r, 0);
    // 0xFF60 is an idle state and gives 0. The other three lie outside the phases and are no known
    // step, so they give -6, and the unchanged program count shows that the record was not even
    // rewritten.
    for (uint32_t s : {0xFF60u, 0xF001u, 0xF7FFu, 0xFF01u}) {
      ASSERT_EQ(nimb_fota_state_set(s), 1u);
      uint32_t programs = board_nand_program_count();
      EXPECT_EQ(start(&r), kReturned);
      EXPECT_EQ(r, s == 0xFF60u ? 0 : -6) << s;
      EXPECT_EQ(state(), s);
      EXPECT_EQ(board_nand_program_count(), programs);
    }
    EXPECT_TRUE(g_applied.empty());
  });
}

TEST(FotaUpdate, AStartResumesAtTheStoredPhaseAndARestartHeaderRecordsTheNextOne) {
  run("resume", [] {
    fresh_update();
    std::vector<hdr> hs(5);
    // Header 3 asks for a restart. Starting at 2, phases 2 and 3 run and state 4 is stored before
    // the reboot, so the next start goes on with phase 4 instead of repeating 3.
    hs[3].reboot = 1;
    store_package(hs);
    ASSERT_EQ(nimb_fota_state_set(2), 1u);
    EXPECT_EQ(start(), kRebooted);
    EXPECT_EQ(g_applied, (std::vector<uint16_t>{2, 3}));
    EXPECT_EQ(state(), 4u);
    g_applied.clear();
    EXPECT_EQ(start(), kRebooted);
    EXPECT_EQ(g_applied, (std::vector<uint16_t>{4}));
    EXPECT_EQ(g_dst_checks, 1);
    EXPECT_EQ(state(), (uint32_t)FOTA_STATE_APPLIED);
    // State 5 of 5: straight to the destination check.
    store_package(hs);
    // The state equals the header count, so no agent is called. g_dst_checks is not cleared
    // between the starts, hence 2 below.
    ASSERT_EQ(nimb_fota_state_set(5), 1u);
    g_applied.clear();
    EXPECT_EQ(start(), kRebooted);
    EXPECT_TRUE(g_applied.empty());
    EXPECT_EQ(g_dst_checks, 2);
  });
}

TEST(FotaUpdate, ASkippedHeaderStillAdvancesAndHonoursItsMarkers) {
  run("skip", [] {
    fresh_update();
    std::vector<hdr> hs(2);
    // With apply at 0 the agent is not called, but the markers, the step to state 1 and the
    // restart still have to happen. Otherwise the next start would meet the same header again.
    hs[0].apply = 0;
    hs[0].apps = FOTA_APPS_MARKER;
    hs[0].skip = FOTA_SKIP_BACKUP_RESTORE;
    hs[0].reboot = 1;
    store_package(hs);
    ASSERT_EQ(nimb_fota_state_set(0), 1u);
    EXPECT_EQ(start(), kRebooted);
    EXPECT_TRUE(g_applied.empty());
    fota_state_record r;
    ASSERT_EQ(fota_state_record_read(&r), 1u);
    EXPECT_EQ(r.state, 1);
    EXPECT_EQ(r.apps_marker, FOTA_APPS_MARKER);
    EXPECT_EQ(r.backup_restore, FOTA_SKIP_BACKUP_RESTORE);
  });
}

TEST(FotaUpdate, AFailingAgentIdlesForGoodAndItsPhaseRunsAgainAfterAPowerCycle) {
  run("fail", [] {
    fresh_update();
    std::vector<hdr> hs(4);
    hs[3].type = 7;
    store_package(hs);
    ASSERT_EQ(nimb_fota_state_set(0), 1u);
    // Phases 0 and 1 succeed and phase 2 returns -4. The record stays at 2, so the next start,
    // standing for the power cycle, retries that phase and not the whole package.
    g_fail_phase = 2;
    EXPECT_EQ(start(), kHalted);
    EXPECT_EQ(state(), 2u);
    g_fail_phase = -1;
    g_applied.clear();
    // Phase 3 has an agent type nobody knows: the same stop there.
    EXPECT_EQ(start(), kHalted);
    // Phase 3 is missing from the list because no agent exists for type 7, so raw_agent is not
    // reached; the record still moved on to 3 when phase 2 succeeded.
    EXPECT_EQ(g_applied, (std::vector<uint16_t>{2}));
    EXPECT_EQ(state(), 3u);
    // A header count beyond the phase range is refused before any phase.
    std::vector<uint8_t> blk(kBlock);
    // The block is read, patched and written back whole, so only the header count differs from the
    // package that was accepted before.
    ASSERT_EQ(nimb_fota_base_partition_block_read(FOTA_PART_PACKAGE, 0, blk.data()), 1u);
    put16(blk.data() + 0x1C2, 0xF801);
    ASSERT_EQ(nimb_fota_base_partition_block_write(FOTA_PART_PACKAGE, 0, blk.data()), 1u);
    g_applied.clear();
    EXPECT_EQ(start(), kHalted);
    EXPECT_TRUE(g_applied.empty());
    EXPECT_EQ(state(), 3u);
  });
}

TEST(FotaUpdate, VerboseLevelsGateTheProgressUrcs) {
  run("verbose", [] {
    for (uint32_t level : {0u, 1u, 3u}) {
      fresh_update();
      store_package(std::vector<hdr>(1));
      ASSERT_EQ(nimb_fota_config_set(level, 3), 1u);
      ASSERT_EQ(nimb_fota_state_set(0), 1u);
      EXPECT_EQ(start(), kRebooted);
      bool phase = false, read = false, ok = false;
      for (auto &u : g_urcs) {
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(u.rfind("[OTA] ", 0), 0u) << u;
        phase |= u == "[OTA] Phase 0";
        read |= u == "[OTA] Read partition header";
        ok |= u == "[OTA] Update OK";
      }
      // Each level adds to the one below: the final OK from 1, the phase lines from 2, the header
      // reads from 3. Level 1 thus gives the OK without "Phase 0".
      EXPECT_EQ(g_urcs.empty(), level == 0) << level;
      EXPECT_EQ(ok, level >= 1) << level;
      EXPECT_EQ(phase, level >= 2) << level;
      EXPECT_EQ(read, level >= 3) << level;
    }
  });
}

TEST(FotaUpdate, TheRoadAfterTheUpdateEndsWithTheMarkerFileAndAnIdleRecord) {
  run("after", [] {
    fresh_update();
    store_package(std::vector<hdr>(1));
    ASSERT_EQ(nimb_fota_state_set(FOTA_STATE_PARAM_REQ), 1u);
    EXPECT_EQ(start(), kRebooted);
    EXPECT_EQ(state(), (uint32_t)FOTA_STATE_PARAM_DONE);
    EXPECT_EQ(start(), kRebooted);
    EXPECT_EQ(state(), (uint32_t)FOTA_STATE_NEW_FW);
    int32_t r = 9;
    EXPECT_EQ(start(&r), kReturned);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(state(), 0xFFFFu);
    // g_urcs is not cleared between the three starts, so this also shows that the two earlier ones
    // announced nothing. The level is still the default 0, which keeps the "[OTA]" lines out.
    EXPECT_EQ(g_urcs, (std::vector<std::string>{"#OTAEV: Module Upgraded To New Fw"}));
    // The package header is wiped, so the stored package cannot start again.
    uint8_t tag[8];
    ASSERT_EQ(nimb_fota_base_partition_data_read(FOTA_PART_PACKAGE, 0x24, tag, 8), 1u);
    // 0xFF is how erased flash reads.
    for (uint8_t b : tag) EXPECT_EQ(b, 0xFF);
  });
}

TEST(FotaUpdate, AStoredPackageIsCheckedAtTheNextStartAndAFailedCheckAbandonsIt) {
  run("check", [] {
    fresh_update();
    ASSERT_EQ(nimb_fota_state_set(FOTA_STATE_CHECK_PACKAGE), 1u);
    EXPECT_EQ(start(), kRebooted);
    EXPECT_EQ(state(), 0u);
    fota_package_check_set([](uint32_t) { return (int32_t)0; });
    ASSERT_EQ(nimb_fota_state_set(FOTA_STATE_CHECK_PACKAGE), 1u);
    EXPECT_EQ(start(), kRebooted);
    EXPECT_EQ(state(), 0xFFFFu);
    ASSERT_EQ(nimb_fota_state_set(FOTA_STATE_VERSION), 1u);
    EXPECT_EQ(start(), kRebooted);
    EXPECT_EQ(state(), 0xFFFFu);
  });
}

// The AT parser's handle shows from the period g_arrival on (0: never):
// before that every handle in use is given back as the period ends.
int g_arrival, g_period;
nimb_atp_handle g_late;
void parser_period(uint32_t ms) {
  g_sleeps.push_back(ms);
  // Only the 5000 ms pauses are periods. Shorter or longer ones are recorded but neither advance
  // g_period nor touch the parser's handles.
  if (ms != 5000) return;
  g_period++;
  nimb_atp_handle h = nullptr;
  if (g_arrival && g_period >= g_arrival) {
    // Once the period has come, a handle is opened only if none is in use. It is kept in g_late so
    // that the test can give it back.
    if (nimb_atp_get_atp_handle(&h) != 1)
      nimb_atp_init(&g_late, [](nimb_atp_handle, uint32_t, const char *, const char *, uint8_t, void *) {}, nullptr);
    return;
  }
  while (nimb_atp_get_atp_handle(&h) == 1 && h) nimb_atp_deinit(h);
}

TEST(FotaUpdate, EachTimedWaitRunsItsPeriodsAndTheParserWaitEndsWhenTheHandleShows) {
  run("timers", [] {
    struct row {
      const char *what;
      uint32_t state;
      int arrival;
      size_t periods;
    } rows[] = {
        {"parser never up", 0, 0, 5},
        {"parser up on the 3rd", 0, 3, 3},
        {"parser up at once", 0, 1, 1},
        {"parameter phase", FOTA_STATE_PARAM, 1, 5},
        {"upgrade announced", FOTA_STATE_NEW_FW, 1, 1},
    };
    // The parser wait lasts at most 5 periods and ends early once a handle shows, on the 3rd in
    // the second row. The parameter phase runs all 5 although the handle is there from the first,
    // so that wait does not depend on it.
    for (const row &r : rows) {
      fresh_update();
      fota_update_env env{};
      env.sleep_ms = parser_period;
      env.reboot = [] { throw reboot_exc{}; };
      env.halt = [] { throw halt_exc{}; };
      env.urc = [](const char *t) { g_urcs.push_back(t); };
      // Replaces the environment fresh_update has just installed, so it must come after that call;
      // all four callbacks are given again because the structure starts out empty.
      fota_update_env_set(&env);
      g_arrival = r.arrival;
      g_period = 0;
      store_package(std::vector<hdr>(1));
      ASSERT_EQ(nimb_fota_state_set(r.state), 1u);
      // The outcome is ignored because the rows may end differently; the stored state below tells
      // whether the run got past its wait.
      start();
      size_t periods = 0;
      while (periods < g_sleeps.size() && g_sleeps[periods] == 5000) periods++;
      EXPECT_EQ(periods, r.periods) << r.what;
      // The run goes on after its wait: applied, or moved to its next state.
      const uint32_t after = r.state == 0 ? FOTA_STATE_APPLIED : r.state == FOTA_STATE_PARAM ? FOTA_STATE_PARAM_DONE : 0xFFFFu;
      EXPECT_EQ(state(), after) << r.what;
      EXPECT_EQ(g_applied.size(), r.state == 0 ? 1u : 0u) << r.what;
      // The run gives its parser handle back, so an application finds all four.
      if (g_late) nimb_atp_deinit(g_late);
      // Cleared so that a later row in which no handle is opened does not give this one back a
      // second time.
      g_late = nullptr;
      nimb_atp_handle h = nullptr;
      EXPECT_EQ(nimb_atp_get_atp_handle(&h), 0u) << r.what;
    }
  });
}

// A power cut after each program or erase of a state write: the next boot
// reads either the old state or the new one, never an idle record.
TEST(FotaState, APowerCutAtAnyStepOfAStateWriteLeavesTheOldOrTheNewRecord) {
  // The bound comes from two copies of the record, each one block erase plus 64 page programs (128
  // KiB / 2 KiB): 2 * 65 + 1 = 131. The step of 3 samples the cuts 1, 4, 7 up to 130.
  for (uint32_t cut = 1; cut <= 2 * (1 + 64) + 1; cut += 3) {
    std::string dir = flt::fresh_dir("cut" + std::to_string(cut));
    boot(dir, [] { ASSERT_EQ(nimb_fota_state_set(3), 1u); });
    boot(dir, [cut] {
      board_nand_power_cut_after(cut);
      // The result is ignored on purpose: with the power cut midway the write may well fail, and
      // only what the next boot reads counts.
      nimb_fota_state_set(4);
    });
    boot(dir, [cut] {
      uint32_t s = state();
      EXPECT_TRUE(s == 3 || s == 4) << "cut " << cut << " state " << s;
    });
  }
}

// The update's pauses stand for its own timers (a phase's period, a retry)
// or pace the package check: each must wake the idle processor, or the
// update waits for whatever else wakes the board.
TEST(FotaUpdate, ItsPausesWakeTheIdleProcessor) {
  run("fota_pause", [] {
    fota_update_env_set(nullptr);  // the image's own waits, no test's stand-in
    kt::thread pause;
    ASSERT_EQ(pause.create("pause", 10, [] { fota_sleep(5000); }), static_cast<UINT>(TX_SUCCESS));
    while (kt::state_of(&pause.tcb) != TX_SLEEP) tx_thread_sleep(1);
    // While the thread sleeps, its own ThreadX timer holds the wait it asked for, so the
    // deferrable flag can be read there without waiting out the 5 seconds.
    const ULONG reload = pause.tcb.tx_thread_timer.re_initialize_ticks;
    EXPECT_FALSE(reload == 0xFFFFFFFFul || (reload & TX_WAIT_DEFERRABLE) != 0) << "a deferrable pause";
    // ThreadX deletes only a completed or terminated thread, and this one is still asleep.
    tx_thread_terminate(&pause.tcb);
    tx_thread_delete(&pause.tcb);
  });
}

}  // namespace

namespace {

// The serial bridge's start-up check reads the same record by the same
// rule: only a valid record with an update phase marks the update running.
TEST(FotaState, TheBridgesStartUpCheckMarksOnlyARunningUpdate) {
  run("bridge", [] {
    fota_state_record bad;
    fota_state_record_default(&bad);
    bad.state = 2;  // complement left for 0xFFFF
    ASSERT_EQ(fota_state_record_write(&bad), 1u);
    // The check returns 1 for the bad record as well, so its result does not say whether an update
    // runs; fota_running_get does.
    EXPECT_EQ(tlx_bridge_fota_state_check(), 1u);
    ASSERT_EQ(nimb_fota_state_set(0xF001), 1u);
    EXPECT_EQ(tlx_bridge_fota_state_check(), 1u);
    // Read before the 0xF000 case, as nothing here clears the flag: once set, it could hide a
    // wrong answer for the bad record or for 0xF001.
    EXPECT_EQ(fota_running_get(), 0u);
    ASSERT_EQ(nimb_fota_state_set(0xF000), 1u);
    EXPECT_EQ(tlx_bridge_fota_state_check(), 1u);
    EXPECT_EQ(fota_running_get(), 1u);
  });
}

}  // namespace
