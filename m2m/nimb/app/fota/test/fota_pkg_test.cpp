// Packages the package tool makes, on the board's own partition table:
// stored through the download's page writer, checked and started through
// the API, applied by the next starts (compressed, delta and raw agents,
// the NV backup image's CNV erase); bad packages refused before anything
// is written; a power cut at any step leaves the old or the new content.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "board_nand.h"
#include "crc.h"
#include "dirs.h"
#include "efs.h"
#include "flash_env.h"
#include "flash_part.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "nimb_fota.h"
#include "nimb_item.h"
#include "nimb_os.h"
#include "nimb_rm.h"
#include "test_fs.h"

extern "C" uint32_t RB_OpenFile(void *, const char *, uint32_t, long *);
extern "C" uint32_t RB_SyncAll(void *);

namespace {

using bytes = std::vector<uint8_t>;
constexpr uint32_t kBlock = 128 * 1024;
alignas(8) uint8_t g_pool[4u << 20];

bytes slurp(const std::string &p);

// The package key as a product installs it (the test key's public half).
void key_install(const bytes &pem) {
  efs_mkdir("/safe", 0755);
  efs_mkdir("/safe/fota", 0755);
  int fd = efs_open(FOTA_PKG_KEY_PATH, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(efs_write(fd, pem.data(), (uint32_t)pem.size()), (int32_t)pem.size());
  ASSERT_EQ(efs_close(fd), 0);
}

// A start of the board with a fresh file system holding the test key,
// or no key at all.
void boot(const std::string &dir, const std::function<void()> &body, bool with_key = true) {
  flt::run(dir, [&] {
    fs_device_reset_state();
    fs_osal_reset_state();
    flash_part_reset_state();
    nimb_os_mem_pool_init(g_pool, sizeof g_pool);
    nimb_fota_reset_state();
    tfs::boot();
    if (with_key) key_install(slurp(HX_FOTA_TEST_PUB));
    body();
    flash_part_reset_state();
  });
}

bytes slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
void spit(const std::string &p, const bytes &b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}
bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 r(seed);
  bytes b(n);
  for (auto &c : b) c = (uint8_t)r();
  return b;
}
uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

struct images {
  std::string dir;
  bytes a0, a1, a2, a3;
  // A folder of this process's own: two runs side by side must not sign
  // with each other's keys.
  explicit images(const std::string &name) : dir(harness::fresh_state_dir("fotapkg-" + name) + "/") {
    a0 = random_bytes(300000, 1);
    // A1 keeps most of A0, moved and edited; A2 likewise from A1.
    a1.assign(a0.begin() + 1000, a0.end());
    a1.insert(a1.begin() + 70000, 5000, 0x11);
    a2.assign(a1.begin(), a1.end());
    for (size_t i = 0; i < a2.size(); i += 9000) a2[i] ^= 0x5A;
    bytes more = random_bytes(20000, 9);
    a2.insert(a2.end(), more.begin(), more.end());
    a3 = random_bytes(200000, 3);
  }
  std::string file(const std::string &n, const bytes &b) const {
    spit(dir + n, b);
    return dir + n;
  }
  // Signed with the project's test key unless the flags say otherwise.
  bytes package(const std::string &parts, const std::string &sign = "-k " HX_FOTA_TEST_KEY) const {
    std::string cmd = std::string(HX_FOTAPKG) + " -o " + dir + "p.pkg " + sign + " " + parts;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return slurp(dir + "p.pkg");
  }
};

void write_apps(const bytes &img) {
  bytes b(kBlock);
  for (size_t at = 0; at < img.size(); at += kBlock) {
    memset(b.data(), 0xFF, kBlock);
    memcpy(b.data(), img.data() + at, std::min<size_t>(kBlock, img.size() - at));
    ASSERT_EQ(nimb_fota_base_partition_block_write(FOTA_PART_APPS, (uint32_t)at, b.data()), 1u);
  }
}
bool apps_hold(const bytes &img) {
  bytes b(img.size());
  return nimb_fota_base_partition_data_read(FOTA_PART_APPS, 0, b.data(), (uint32_t)b.size()) && b == img;
}

// An NV backup image with all five CNV slots valid.
void write_nv_image() {
  bytes m(3 * kBlock, 0xFF);
  m[0] = 0xDC;
  m[1] = 0xFE;
  m[2] = 3;
  wr32(&m[3], 100);
  wr32(&m[992], 0xDEADBEEFu);
  wr32(&m[996], 1);
  m[1000] = m[1001] = 1;
  m[1002] = 0;
  wr32(&m[1024], 0xBACCBEEFu);
  wr32(&m[1028], 5);
  for (int s = 0; s < 5; s++) {
    uint8_t *slot = &m[1024 + 8 + s * 30720];
    wr32(slot, 0xC5C5BEEFu);
    wr32(slot + 4, 16);
  }
  wr32(&m[0x40000], 0xCEF5BEEFu);
  wr32(&m[0x40004], 0);
  for (uint32_t at = 0; at < m.size(); at += kBlock)
    ASSERT_EQ(nimb_fota_base_partition_block_write(FOTA_PART_ICO, at, &m[at]), 1u);
}

// Through the download's page writer in pieces that straddle its pages.
void store(const bytes &pkg) {
  uint32_t size = 0;
  ASSERT_EQ(nimb_fota_base_partition_info_get_extended(FOTA_PART_PACKAGE, &nimb_fota_package_block_size, &size,
                                                      &nimb_fota_package_write_unit),
            1u);
  fota_write_ctx c{};
  for (size_t at = 0; at < pkg.size(); at += 1500)
    ASSERT_EQ(nimb_fota_ftp_write_partition(&c, pkg.data() + at, (uint32_t)std::min<size_t>(1500, pkg.size() - at)), 0);
  ASSERT_EQ(nimb_fota_ftp_write_last_block(&c), 0);
  nimb_os_free(c.page);
}

uint32_t last_result(nimb_fota_handle h) {
  uint32_t r = 0xFF;
  EXPECT_EQ(nimb_fota_last_result_get(h, &r), 1u);
  return r;
}

struct reboot_exc {};
struct halt_exc {};
void env_on() {
  fota_update_env env{};
  env.sleep_ms = [](uint32_t) {};
  env.reboot = [] { throw reboot_exc{}; };
  env.halt = [] { throw halt_exc{}; };
  fota_update_env_set(&env);
  fota_agents_install();
}

// Starts until the routine returns; false when it idles for good.
bool start_until_done(int max = 20) {
  for (int i = 0; i < max; i++) {
    try {
      fota_update_main();
      return true;
    } catch (reboot_exc &) {
    } catch (halt_exc &) {
      return false;
    }
  }
  return false;
}

// The check and the start as an application does them.
uint32_t check_and_start() {
  nimb_fota_handle h = nullptr;
  EXPECT_EQ(nimb_fota_init(&h, nullptr, nullptr), 1u);
  uint32_t ok = nimb_fota_update_package_check(h, 0);
  uint32_t code = last_result(h);
  if (ok) {
    EXPECT_EQ(nimb_fota_start(h), 1u);
  }
  nimb_fota_deinit(h);
  return ok ? 1u : code;
}

#ifndef HX_FOTA_CUT_SWEEP
TEST(FotaPackage, CompressedDeltaAndRawPackagesEachChangeTheTargetAtTheNextStarts) {
  images im("apply");
  bytes p1 = im.package("lzo:1:" + im.file("a1", im.a1) + " erase-cnv:2");
  bytes p2 = im.package("delta:1:" + im.file("a1", im.a1) + ":" + im.file("a2", im.a2));
  bytes p3 = im.package("raw:1:" + im.file("a3", im.a3) + ",reboot");
  boot(flt::fresh_dir("fotapkg-apply"), [&] {
    env_on();
    write_apps(im.a0);
    write_nv_image();
    uint32_t n = 0;
    ASSERT_EQ(norbak_cnv_count_get(&n), 1u);
    ASSERT_EQ(n, 5u);

    store(p1);
    ASSERT_EQ(check_and_start(), 1u);
    // The check copied the running apps into the backup partition.
    bytes b(im.a0.size());
    ASSERT_EQ(nimb_fota_base_partition_data_read(FOTA_PART_BACKUP, 0, b.data(), (uint32_t)b.size()), 1u);
    EXPECT_TRUE(b == im.a0);
    ASSERT_TRUE(start_until_done());
    EXPECT_TRUE(apps_hold(im.a1));
    ASSERT_EQ(norbak_cnv_count_get(&n), 1u);
    EXPECT_EQ(n, 2u);
    uint16_t sub = 0;
    ASSERT_EQ(fota_nv_substate_get(&sub), 1u);
    uint32_t st = 0;
    ASSERT_EQ(nimb_fota_state_get(&st), 1u);
    EXPECT_EQ(st, FOTA_STATE_IDLE);

    store(p2);
    ASSERT_EQ(check_and_start(), 1u);
    ASSERT_TRUE(start_until_done());
    EXPECT_TRUE(apps_hold(im.a2));

    store(p3);
    ASSERT_EQ(check_and_start(), 1u);
    ASSERT_TRUE(start_until_done());
    EXPECT_TRUE(apps_hold(im.a3));
  });
}

TEST(FotaPackage, ABadPackageIsRefusedBeforeAnythingIsWritten) {
  images im("bad");
  bytes good = im.package("delta:1:" + im.file("a0", im.a0) + ":" + im.file("a1", im.a1));
  bytes other = im.package("delta:1:" + im.file("a3", im.a3) + ":" + im.file("a1", im.a1));
  bytes unsigned_pkg = im.package("delta:1:" + im.file("a0", im.a0) + ":" + im.file("a1", im.a1), "--unsigned");
  const std::string other_key = im.dir + "other_key.pem";
  ASSERT_EQ(system(("openssl ecparam -genkey -name prime256v1 -noout -out " + other_key).c_str()), 0);
  bytes foreign = im.package("delta:1:" + im.file("a0", im.a0) + ":" + im.file("a1", im.a1), "-k " + other_key);
  const uint32_t agent_off = rd32(&good[0x1E0 + 0xDE]);
  // The digest cut to the headers and the header signed again with the
  // test key: the section behind is vouched for by nothing, and changed.
  const bytes uncovered = [&] {
    bytes p = good;
    const uint32_t cover = FOTA_PKG_HEADER_SIZE - 0x1BE + FOTA_PART_HEADER_SIZE;
    wr32(&p[0x1BE], cover);
    p[agent_off + 100] ^= 4;
    auto openssl = [&](const std::string &what, const bytes &in) {
      const std::string f = im.dir + "uncovered.in", o = im.dir + "uncovered.out";
      spit(f, in);
      EXPECT_EQ(system(("openssl dgst -sha256 " + what + " -out " + o + " " + f).c_str()), 0);
      return slurp(o);
    };
    const bytes digest = openssl("-binary", bytes(p.begin() + 0x1BE, p.begin() + 0x1BE + cover));
    memcpy(&p[0xBE], digest.data(), 32);
    const bytes sig = openssl("-sign " HX_FOTA_TEST_KEY, bytes(p.begin(), p.begin() + 0xDE));
    EXPECT_LE(sig.size(), FOTA_PKG_SIG_MAX);
    p[0xDE] = (uint8_t)sig.size();
    p[0xDF] = 0;
    memcpy(&p[0xE0], sig.data(), sig.size());
    return p;
  }();
  struct row {
    const char *what;
    std::function<bytes()> make;
    uint32_t code;
  } rows[] = {
      {"wrong tag", [&] { bytes p = good; p[0x24] = 'X'; return p; }, FOTA_RES_NO_TAG},
      {"partition header changed", [&] { bytes p = good; p[0x1E0 + 0xE2] = 0; return p; }, FOTA_RES_SHA_MISMATCH},
      {"digest length cut to the header", [&] { bytes p = good; wr32(&p[0x1BE], 0x22); return p; },
       FOTA_RES_SHA_CALC},
      {"truncated", [&] { return bytes(good.begin(), good.begin() + good.size() * 2 / 3); }, FOTA_RES_SHA_MISMATCH},
      {"section corrupted", [&] { bytes p = good; p[agent_off + 100] ^= 4; return p; }, FOTA_RES_SHA_MISMATCH},
      {"delta for another base", [&] { return other; }, FOTA_RES_SHA_MISMATCH},
      {"unsigned", [&] { return unsigned_pkg; }, FOTA_RES_SIGNATURE},
      {"signed by another key", [&] { return foreign; }, FOTA_RES_SIGNATURE},
      // Outside the digest's reach: only the signature covers the names.
      {"baseline name changed", [&] { bytes p = good; p[0x33] ^= 1; return p; }, FOTA_RES_SIGNATURE},
      {"signature changed", [&] { bytes p = good; p[0xE0 + 20] ^= 0x80; return p; }, FOTA_RES_SIGNATURE},
      {"signature length past its room", [&] { bytes p = good; p[0xDE] = 200; return p; }, FOTA_RES_SIGNATURE},
      {"a section outside the digest", [&] { return uncovered; }, FOTA_RES_SHA_CALC},
  };
  for (auto &r : rows) {
    boot(flt::fresh_dir("fotapkg-bad"), [&] {
      env_on();
      write_apps(im.a0);
      store(r.make());
      bytes backup_before(kBlock), backup_after(kBlock);
      ASSERT_EQ(nimb_fota_base_partition_data_read(FOTA_PART_BACKUP, 0, backup_before.data(), kBlock), 1u);
      const uint32_t programs = board_nand_program_count(), erases = board_nand_erase_count();
      EXPECT_EQ(check_and_start(), r.code) << r.what;
      EXPECT_EQ(board_nand_program_count(), programs) << r.what;
      EXPECT_EQ(board_nand_erase_count(), erases) << r.what;
      ASSERT_EQ(nimb_fota_base_partition_data_read(FOTA_PART_BACKUP, 0, backup_after.data(), kBlock), 1u);
      EXPECT_TRUE(backup_before == backup_after) << r.what;
      // Nothing to apply at the next start: the old image stays.
      ASSERT_TRUE(start_until_done()) << r.what;
      EXPECT_TRUE(apps_hold(im.a0)) << r.what;
    });
  }
}

// A well-signed package whose header names a partition no update writes:
// refused by the check, and by a start whose phase was written by hand,
// before any digest of that partition or any write.
TEST(FotaPackage, AHeaderNamingAPartitionNoUpdateWritesIsRefusedBeforeAnythingIsWritten) {
  images im("target");
  const std::string small = im.file("small", random_bytes(4096, 7));
  struct row {
    const char *what;
    std::string part;
  } rows[] = {
      {"the RAM window", "raw:19:" + small},
      {"the package area itself", "raw:3:" + small},
      {"the state record, its digest read", "delta:0:" + small + ":" + small},
      {"the secure data, its digest read", "delta:17:" + small + ":" + small},
      {"an id past the table", "raw:40:" + small},
  };
  for (const row &r : rows) {
    bytes pkg = im.package("raw:1:" + im.file("a3", im.a3) + " " + r.part);
    boot(flt::fresh_dir("fotapkg-target"), [&] {
      env_on();
      write_apps(im.a0);
      store(pkg);
      uint32_t programs = board_nand_program_count(), erases = board_nand_erase_count();
      EXPECT_EQ(check_and_start(), (uint32_t)FOTA_RES_PARTITION) << r.what;
      EXPECT_EQ(board_nand_program_count(), programs) << r.what;
      EXPECT_EQ(board_nand_erase_count(), erases) << r.what;
      ASSERT_EQ(nimb_fota_state_set(0u), 1u);
      programs = board_nand_program_count();
      erases = board_nand_erase_count();
      EXPECT_FALSE(start_until_done()) << r.what;
      EXPECT_EQ(board_nand_program_count(), programs) << r.what;
      EXPECT_EQ(board_nand_erase_count(), erases) << r.what;
      EXPECT_TRUE(apps_hold(im.a0)) << r.what;
    });
  }
}

// A package with a CNV erase that reaches into the last blocks of
// "scrub", where that erase keeps the NV image's backup copy, is refused
// by the check before anything is written: its later phases would lie
// under that copy.
TEST(FotaPackage, ACnvErasePackageThatReachesTheNvBackupAreaIsRefused) {
  images im("nvroom");
  // Two parts of 2.56 MB: past the 39 blocks the default table's package
  // area (42 usable blocks) leaves in front of the three of the copy.
  const std::string part = im.file("big", random_bytes(2560000, 11));
  bytes pkg = im.package("raw:1:" + part + " erase-cnv:2 raw:1:" + part);
  boot(flt::fresh_dir("fotapkg-nvroom"), [&] {
    env_on();
    write_apps(im.a0);
    write_nv_image();
    store(pkg);
    const uint32_t programs = board_nand_program_count(), erases = board_nand_erase_count();
    EXPECT_EQ(check_and_start(), (uint32_t)FOTA_RES_BACKUP);
    EXPECT_EQ(board_nand_program_count(), programs);
    EXPECT_EQ(board_nand_erase_count(), erases);
    uint32_t n = 0;
    ASSERT_EQ(norbak_cnv_count_get(&n), 1u);
    EXPECT_EQ(n, 5u);
  });
}

// The key file decides: with another key installed, packages of the test
// key are refused and those of the file's key accepted.
TEST(FotaPackage, TheKeyFileDecidesWhichSignaturesAreAccepted) {
  images im("key");
  const std::string key = im.dir + "own_key.pem", pub = im.dir + "own_pub.pem";
  ASSERT_EQ(system(("openssl ecparam -genkey -name prime256v1 -noout -out " + key + " && openssl ec -in " + key +
                    " -pubout -out " + pub + " 2>/dev/null")
                       .c_str()),
            0);
  bytes pub_pem = slurp(pub);
  bytes test_signed = im.package("raw:1:" + im.file("a3", im.a3));
  bytes own_signed = im.package("raw:1:" + im.file("a3", im.a3), "-k " + key);
  boot(flt::fresh_dir("fotapkg-key"), [&] {
    env_on();
    write_apps(im.a0);
    key_install(pub_pem);
    store(test_signed);
    EXPECT_EQ(check_and_start(), FOTA_RES_SIGNATURE);
    store(own_signed);
    ASSERT_EQ(check_and_start(), 1u);
    ASSERT_TRUE(start_until_done());
    EXPECT_TRUE(apps_hold(im.a3));
  });
}

// The image has no key of its own: without a key file a package signed
// with the project's test key is refused by the check and by the update
// routine, with its own code, before anything is written.
TEST(FotaPackage, WithoutAnInstalledKeyEveryPackageIsRefusedBeforeAnythingIsWritten) {
  images im("nokey");
  bytes pkg = im.package("raw:1:" + im.file("a3", im.a3));
  boot(
      flt::fresh_dir("fotapkg-nokey"),
      [&] {
        env_on();
        write_apps(im.a0);
        store(pkg);
        uint32_t programs = board_nand_program_count(), erases = board_nand_erase_count();
        EXPECT_EQ(check_and_start(), FOTA_RES_NO_KEY);
        EXPECT_EQ(board_nand_program_count(), programs);
        EXPECT_EQ(board_nand_erase_count(), erases);
        // A phase index written by hand: the routine's own check refuses it.
        ASSERT_EQ(nimb_fota_state_set(0u), 1u);
        programs = board_nand_program_count();
        erases = board_nand_erase_count();
        EXPECT_FALSE(start_until_done());
        EXPECT_EQ(board_nand_program_count(), programs);
        EXPECT_EQ(board_nand_erase_count(), erases);
        EXPECT_TRUE(apps_hold(im.a0));
      },
      false);
}

// A phase index written into the record without a check: the update
// routine proves the package itself and writes nothing for an unsigned one.
TEST(FotaPackage, TheUpdateRoutineRefusesAnUnsignedPackageBeforeItsFirstWrite) {
  images im("routine");
  bytes pkg = im.package("raw:1:" + im.file("a3", im.a3), "--unsigned");
  boot(flt::fresh_dir("fotapkg-routine"), [&] {
    env_on();
    write_apps(im.a0);
    store(pkg);
    ASSERT_EQ(nimb_fota_state_set(0u), 1u);
    const uint32_t programs = board_nand_program_count(), erases = board_nand_erase_count();
    EXPECT_FALSE(start_until_done());
    EXPECT_EQ(board_nand_program_count(), programs);
    EXPECT_EQ(board_nand_erase_count(), erases);
    EXPECT_TRUE(apps_hold(im.a0));
  });
}

// Family 23: an application's handle reaches the API, a package written
// block by block through it is checked and started, a request record of
// the wrong size is refused, and the handle is gone after deinit.
TEST(FotaFamily, AnApplicationWritesChecksAndStartsAPackageUnderItsHandle) {
  images im("family");
  bytes pkg = im.package("raw:1:" + im.file("a3", im.a3));
  boot(flt::fresh_dir("fotapkg-family"), [&] {
    env_on();
    write_apps(im.a0);
    nimb_rm_context ctx{};
    auto call = [&](uint16_t sub, uint32_t handle, uint32_t command = 0, const void *pointer = nullptr,
                    uint32_t length = 0, uint32_t value = 0, uint32_t *ret = nullptr) {
      nimb_dev_req q{sizeof q, 0, handle, command, length, reinterpret_cast<uint32_t>(pointer), value};
      nimb_rm_word_resp resp{sizeof resp, 0, 0xEEEEEEEEu};
      uint32_t d = nimb_fota_dispatcher_req_priv(sub, &q, &resp, &ctx);
      if (ret) *ret = d;
      return resp.result;
    };
    EXPECT_EQ(call(NIMB_FOTA_SUB_INIT, 0x23), 1u);
    EXPECT_EQ(call(NIMB_FOTA_SUB_INIT, 0x23), 0u) << "the handle is taken";
    EXPECT_EQ(call(NIMB_FOTA_SUB_INIT, 0), 0u);
    alignas(4) uint32_t w[2] = {0, 0};
    ASSERT_EQ(call(NIMB_FOTA_SUB_PACKAGE_INFO_GET, 0x23, 0, w), 1u);
    ASSERT_EQ(w[0], kBlock);
    bytes b(kBlock);
    for (size_t at = 0; at < pkg.size(); at += kBlock) {
      memset(b.data(), 0xFF, kBlock);
      memcpy(b.data(), pkg.data() + at, std::min<size_t>(kBlock, pkg.size() - at));
      ASSERT_EQ(call(NIMB_FOTA_SUB_PACKAGE_BLOCK_WRITE, 0x23, (uint32_t)at, b.data()), 1u);
    }
    EXPECT_EQ(call(NIMB_FOTA_SUB_START, 0x23), 0u) << "not verified yet";
    ASSERT_EQ(call(NIMB_FOTA_SUB_PACKAGE_CHECK, 0x23, 0), 1u);
    ASSERT_EQ(call(NIMB_FOTA_SUB_START, 0x23), 1u);
    ASSERT_EQ(call(NIMB_FOTA_SUB_STATE_GET, 0x23, 0, w), 1u);
    EXPECT_EQ(w[0], 0u);
    fota_ftp_request ftp{};
    uint32_t d = 0;
    call(NIMB_FOTA_SUB_GET_DELTA, 0x23, FOTA_DOWNLOAD_FTP, &ftp, sizeof ftp - 1, 0, &d);
    EXPECT_EQ(d, (uint32_t)NIMB_REQIND_ERROR_INVALID_PARAMETER);
    // A text that does not end inside its field is refused before any
    // download starts: each would run on into the next field.
    {
      struct row {
        const char *what;
        uint32_t type;
        std::function<void(fota_ftp_request &, fota_http_request &)> spoil;
      } rows[] = {
          {"FTP URL", FOTA_DOWNLOAD_FTP, [](fota_ftp_request &f, fota_http_request &) { memset(f.url, 'h', sizeof f.url); }},
          {"FTP user", FOTA_DOWNLOAD_FTP, [](fota_ftp_request &f, fota_http_request &) { memset(f.user, 'u', sizeof f.user); }},
          {"FTP password", FOTA_DOWNLOAD_FTP,
           [](fota_ftp_request &f, fota_http_request &) { memset(f.password, 'p', sizeof f.password); }},
          {"HTTP host", FOTA_DOWNLOAD_HTTP,
           [](fota_ftp_request &, fota_http_request &h) { memset(h.host, 'h', sizeof h.host); }},
          {"HTTP resource", FOTA_DOWNLOAD_HTTP,
           [](fota_ftp_request &, fota_http_request &h) { memset(h.resource, 'r', sizeof h.resource); }},
      };
      for (const row &r : rows) {
        fota_ftp_request f{};
        strcpy(f.url, "ftp://h/p.pkg");
        fota_http_request hr{};
        hr.cid = 1;
        strcpy(hr.host, "h");
        strcpy(hr.resource, "/p.pkg");
        r.spoil(f, hr);
        const void *rec = r.type == FOTA_DOWNLOAD_FTP ? static_cast<const void *>(&f) : &hr;
        const uint32_t size = r.type == FOTA_DOWNLOAD_FTP ? sizeof f : sizeof hr;
        d = 0;
        EXPECT_EQ(call(NIMB_FOTA_SUB_GET_DELTA, 0x23, r.type, rec, size, 0, &d), 0xEEEEEEEEu) << r.what;
        EXPECT_EQ(d, (uint32_t)NIMB_REQIND_ERROR_INVALID_PARAMETER) << r.what;
      }
      // Nothing started: the handle is not busy.
      EXPECT_EQ(call(NIMB_FOTA_SUB_STATE_GET, 0x23, 0, w), 1u);
    }
    EXPECT_EQ(call(13, 0x23, 0, nullptr, 0, 0, &d), 0xEEEEEEEEu);
    EXPECT_EQ(d, (uint32_t)NIMB_REQIND_ERROR_SUBFAMILY);
    EXPECT_EQ(call(NIMB_FOTA_SUB_DEINIT, 0x23), 1u);
    EXPECT_EQ(call(NIMB_FOTA_SUB_STATE_GET, 0x23, 0, w), 0u) << "no such handle";
    EXPECT_EQ(call(NIMB_FOTA_SUB_INIT, 0x24), 1u);
    nimb_fota_release_context(&ctx);
    EXPECT_EQ(call(NIMB_FOTA_SUB_STATE_GET, 0x24, 0, w), 0u) << "released with the context";
    ASSERT_TRUE(start_until_done());
    EXPECT_TRUE(apps_hold(im.a3));
  });
}

// A start with the delta's header forced, on a target that is not its base:
// the agent fails before its first write and the phase stays to run again.
TEST(FotaPackage, ADeltaAgentOnAnotherBaseFailsWithoutWriting) {
  images im("base");
  bytes pkg = im.package("delta:1:" + im.file("a3", im.a3) + ":" + im.file("a1", im.a1));
  boot(flt::fresh_dir("fotapkg-base"), [&] {
    env_on();
    write_apps(im.a0);
    store(pkg);
    ASSERT_EQ(nimb_fota_state_set(0u), 1u);
    const uint32_t programs = board_nand_program_count();
    EXPECT_FALSE(start_until_done());
    EXPECT_EQ(board_nand_program_count(), programs);
    EXPECT_TRUE(apps_hold(im.a0));
    uint32_t st = 1;
    ASSERT_EQ(nimb_fota_state_get(&st), 1u);
    EXPECT_EQ(st, 0u);
  });
}


TEST(FotaApi, UrlsSplitIntoHostOneFolderChangeAndFile) {
  struct row {
    const char *url;
    int32_t status;
    const char *host, *dir, *file;
  } rows[] = {
      {"ftp://h.example:21/p.pkg", 0, "h.example:21", nullptr, "p.pkg"},
      {"h.example/a/b/p.pkg", 0, "h.example", "a/b", "p.pkg"},
      {"ftp://h/a/p.pkg", 0, "h", "a", "p.pkg"},
      {"ftp://h.example", 1, nullptr, nullptr, nullptr},
      {"", 1, nullptr, nullptr, nullptr},
      {"ftp://h/a/", 1, nullptr, nullptr, nullptr},
      {"ftp:///p.pkg", 2, nullptr, nullptr, nullptr},
  };
  boot(flt::fresh_dir("fotaapi-url"), [&] {
    for (const row &r : rows) {
      char *host = nullptr, *dir = nullptr, *file = nullptr;
      EXPECT_EQ(fota_ftp_url_parse(r.url, &host, &dir, &file), r.status) << r.url;
      auto same = [](const char *a, const char *b) { return (!a && !b) || (a && b && strcmp(a, b) == 0); };
      EXPECT_TRUE(same(host, r.host)) << r.url;
      EXPECT_TRUE(same(dir, r.dir)) << r.url;
      EXPECT_TRUE(same(file, r.file)) << r.url;
      for (char *t : {host, dir, file})
        if (t) nimb_os_free(t);
    }
  });
}

TEST(FotaApi, HandlesResultsAndTheRecordThroughAHandle) {
  images im("api");
  bytes pkg = im.package("raw:1:" + im.file("a3", im.a3));
  boot(flt::fresh_dir("fotaapi"), [&] {
    env_on();
    nimb_fota_handle h = nullptr, stranger = reinterpret_cast<nimb_fota_handle>(&h);
    ASSERT_EQ(nimb_fota_init(&h, nullptr, nullptr), 1u);
    // A handle not in the list changes nothing, not even the last result.
    ASSERT_EQ(nimb_fota_config_set(h, 2, 5), 1u);
    EXPECT_EQ(nimb_fota_config_set(stranger, 3, 3), 0u);
    EXPECT_EQ(last_result(h), FOTA_RES_OK);
    // Level 4 and speed 0 keep what is stored.
    ASSERT_EQ(nimb_fota_config_set(h, 4, 0), 1u);
    uint32_t v = 0, sp = 0;
    ASSERT_EQ(nimb_fota_config_get(h, &v, &sp), 1u);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(sp, 5u);
    EXPECT_EQ(nimb_fota_config_set(h, 0xFFFF, 1), 0u);
    EXPECT_EQ(last_result(h), FOTA_RES_VERBOSE);
    // The last result is read once.
    EXPECT_EQ(last_result(h), FOTA_RES_OK);
    // A verified package is needed to start, and a reset forgets it.
    store(pkg);
    ASSERT_EQ(nimb_fota_update_package_check(h, 1), 0u);  // the target is not the new image yet
    ASSERT_EQ(nimb_fota_update_package_check(h, 0), 1u);
    ASSERT_EQ(nimb_fota_reset(h), 1u);
    EXPECT_EQ(nimb_fota_start(h), 0u);
    EXPECT_EQ(last_result(h), FOTA_RES_WRITE);
    uint32_t st = 0;
    ASSERT_EQ(nimb_fota_state_get(h, &st), 1u);
    EXPECT_EQ(st, FOTA_STATE_IDLE);
    EXPECT_EQ(nimb_fota_update_package_check(h, 2), 0u);
    EXPECT_EQ(last_result(h), FOTA_RES_BAD_ACTION);
    ASSERT_EQ(nimb_fota_deinit(h), 1u);
    EXPECT_EQ(nimb_fota_reset(h), 0u);
  });
}

TEST(FotaApi, APageTheDataFillsExactlyWaitsForTheLastBlockCall) {
  boot(flt::fresh_dir("fotaapi-page"), [&] {
    uint32_t size = 0;
    ASSERT_EQ(nimb_fota_base_partition_info_get_extended(FOTA_PART_PACKAGE, &nimb_fota_package_block_size, &size,
                                                        &nimb_fota_package_write_unit),
              1u);
    const uint32_t unit = nimb_fota_package_write_unit;
    bytes page = random_bytes(unit, 5), back(unit);
    fota_write_ctx c{};
    EXPECT_EQ(nimb_fota_ftp_write_partition(&c, page.data(), 0), -1);
    const uint32_t programs = board_nand_program_count();
    ASSERT_EQ(nimb_fota_ftp_write_partition(&c, page.data(), unit), 0);
    EXPECT_EQ(board_nand_program_count(), programs);
    ASSERT_EQ(nimb_fota_ftp_write_last_block(&c), 0);
    EXPECT_GT(board_nand_program_count(), programs);
    ASSERT_EQ(nimb_fota_base_partition_data_read(FOTA_PART_PACKAGE, 0, back.data(), unit), 1u);
    EXPECT_TRUE(back == page);
    // Nothing is left for a second call to write.
    const uint32_t after = board_nand_program_count();
    ASSERT_EQ(nimb_fota_ftp_write_last_block(&c), 0);
    EXPECT_EQ(board_nand_program_count(), after);
    nimb_os_free(c.page);
  });
}


TEST(FotaNvBackup, TheEraseResumesAtItsSubStateAndCountsLeadingSlotsOnly) {
  boot(flt::fresh_dir("fotanv"), [&] {
    write_nv_image();
    // Slot 2 invalid: 3 and 4 after it do not count.
    {
      bytes m(3 * kBlock);
      ASSERT_EQ(nimb_fota_base_partition_data_read(FOTA_PART_ICO, 0, m.data(), (uint32_t)m.size()), 1u);
      wr32(&m[1024 + 8 + 2 * 30720], 0);
      for (uint32_t at = 0; at < m.size(); at += kBlock)
        ASSERT_EQ(nimb_fota_base_partition_block_write(FOTA_PART_ICO, at, &m[at]), 1u);
    }
    uint32_t n = 9;
    ASSERT_EQ(norbak_cnv_count_get(&n), 1u);
    EXPECT_EQ(n, 2u);
    // Element 5 is nothing to do, 6 is refused; neither touches "ico".
    auto ico = [] {
      bytes m(3 * kBlock);
      EXPECT_EQ(nimb_fota_base_partition_data_read(FOTA_PART_ICO, 0, m.data(), (uint32_t)m.size()), 1u);
      return m;
    };
    const bytes before = ico();
    ASSERT_EQ(fota_nv_substate_set(0x1500), 1u);
    EXPECT_EQ(fota_agent_nvbackup_erase(6), -6);
    EXPECT_TRUE(ico() == before);
    ASSERT_EQ(fota_nv_substate_set(0x1500), 1u);
    EXPECT_EQ(fota_agent_nvbackup_erase(5), 0);
    EXPECT_TRUE(ico() == before);
    // At 0x1000 only the backup copy is blanked: "ico" keeps its slots.
    ASSERT_EQ(fota_nv_substate_set(0x1000), 1u);
    EXPECT_EQ(fota_agent_nvbackup_erase(0), 0);
    ASSERT_EQ(norbak_cnv_count_get(&n), 1u);
    EXPECT_EQ(n, 2u);
    uint16_t sub = 0;
    ASSERT_EQ(fota_nv_substate_get(&sub), 1u);
    EXPECT_EQ(sub, 0x2000u);
    // An image whose header is not valid counts nothing.
    bytes blank(kBlock, 0xFF);
    ASSERT_EQ(nimb_fota_base_partition_block_write(FOTA_PART_ICO, 0, blank.data()), 1u);
    EXPECT_EQ(norbak_cnv_count_get(&n), 0u);
    EXPECT_EQ(n, 0u);
  });
}


// The operator-item record at 0x100000 of "ico": magic, count, the number
// of items, the first record's offset from the item number, then the
// records (offset of the data, size, gap, CRC, path).
void write_oe_record(uint32_t magic, const std::vector<std::pair<std::string, std::string>> &items) {
  bytes m(kBlock, 0xFF);
  wr32(&m[0], magic);
  wr32(&m[4], 1);
  wr32(&m[8], (uint32_t)items.size());
  wr32(&m[12], 8);
  uint32_t at = 16;
  for (const auto &[path, data] : items) {
    const uint32_t off = 16 + (uint32_t)path.size() + 1;
    wr32(&m[at], off);
    wr32(&m[at + 4], (uint32_t)data.size());
    wr32(&m[at + 8], 0);
    wr32(&m[at + 12], crc32_calc_bits(reinterpret_cast<const uint8_t *>(data.data()), (uint16_t)(data.size() * 8), 0));
    memcpy(&m[at + 16], path.c_str(), path.size() + 1);
    memcpy(&m[at + off], data.data(), data.size());
    at += off + (uint32_t)data.size();
  }
  ASSERT_EQ(nimb_fota_base_partition_block_write(FOTA_PART_ICO, 0x100000, m.data()), 1u);
}

std::string efs_text(const char *path) {
  std::string out;
  const int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return "<none>";
  char buf[64];
  int32_t n;
  while ((n = efs_read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  efs_close(fd);
  return out;
}

// The secure data area's operator items come back from their factory copy
// in "ico" through the backup image's reader; a record whose magic is not
// valid is a set that cannot be read, and nothing is written.
TEST(FotaNvBackup, TheOperatorItemsAreRestoredFromTheIcoRecord) {
  boot(flt::fresh_dir("fotaoe"), [&] {
    tfs::boot();
    const std::vector<std::pair<std::string, std::string>> four = {
        {"/SDA/oe_perso_data.ini", "perso"}, {"/SDA/TSD/1", "one"}, {"/SDA/TSD/2", "two"}, {"/SDA/TSD/3", "three"}};
    write_oe_record(0x12345678u, four);
    EXPECT_EQ(nimb_sda_restore_oe_items(), -1);
    EXPECT_EQ(efs_text("/SDA/TSD/1"), "<none>");
    write_oe_record(0xA5A5BEEFu, four);
    EXPECT_NE(nimb_sda_restore_oe_items(), 0);
    for (const auto &[path, data] : four) EXPECT_EQ(efs_text(path.c_str()), data) << path;
    uint32_t count = 0, size = 0;
    bytes buffer(0x20000);
    EXPECT_EQ(NORBAK_ico_oe_items_read(buffer.data(), (uint32_t)buffer.size(), &count, &size), 0);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(size, 512u);
  });
}

TEST(FotaAgentRb, ItsParametersAreCheckedBeforeAnyWrite) {
  images im("rb");
  bytes good = im.package("delta:1:" + im.file("a0", im.a0) + ":" + im.file("a1", im.a1));
  const uint32_t par = rd32(&good[0x1E0 + 0xDE]);
  struct row {
    uint32_t at, value;
    int32_t result;
  } rows[] = {
      {8, 11, -2},             // more than 10 backup sectors
      {4, 64 * 1024, -4},      // made for another sector size
      {0, 0, -5},              // no working memory
      {8, 10, 0},              // 10 sectors are enough room
  };
  for (const row &r : rows) {
    boot(flt::fresh_dir("fotarb"), [&] {
      env_on();
      write_apps(im.a0);
      bytes p = good;
      wr32(&p[par + r.at], r.value);
      store(p);
      fota_partition_header h;
      fota_partition_header_decode(&p[0x1E0], &h);
      fota_partition_header *hp = &h;
      const uint32_t programs = board_nand_program_count();
      EXPECT_EQ(fota_agent_rb(&hp), r.result) << r.at << " " << r.value;
      if (r.result < 0) {
        EXPECT_EQ(board_nand_program_count(), programs) << r.at;
        EXPECT_TRUE(apps_hold(im.a0)) << r.at;
      } else {
        EXPECT_TRUE(apps_hold(im.a1));
      }
    });
  }
  // A data length whose end wraps past 4 GiB does not pass for data that
  // ends below the backup area.
  boot(flt::fresh_dir("fotarb-wrap"), [&] {
    env_on();
    write_apps(im.a0);
    store(good);
    fota_partition_header h;
    fota_partition_header_decode(&good[0x1E0], &h);
    h.agent_len = 0u - h.agent_offset + 0x100;
    fota_partition_header *hp = &h;
    const uint32_t programs = board_nand_program_count();
    EXPECT_EQ(fota_agent_rb(&hp), -3);
    EXPECT_EQ(board_nand_program_count(), programs);
    EXPECT_TRUE(apps_hold(im.a0));
  });
  // The engine's file operations are refused.
  EXPECT_EQ(RB_OpenFile(nullptr, "/x", 0, nullptr), 0x80000000u);
  EXPECT_EQ(RB_SyncAll(nullptr), 0x80000000u);
}

#else

bool nv_kept() {
  bytes m(1024 + 8 + 2 * 30720);
  if (!nimb_fota_base_partition_data_read(FOTA_PART_ICO, 0, m.data(), (uint32_t)m.size())) return false;
  // The header as it was, slots 0 and 1 kept.
  return m[2] == 3 && rd32(&m[3]) == 100 && rd32(&m[1024 + 8]) == 0xC5C5BEEFu &&
         rd32(&m[1024 + 8 + 30720 + 4]) == 16;
}

// A power cut after any number of flash operations of the update, then a
// clean start: the update resumes and ends with the new content, the NV
// image keeping what it must.
TEST(FotaPackageCut, APowerCutAtAnyStepOfTheUpdateResumesToTheNewContent) {
  images im("cut");
  bytes pkg = im.package("delta:1:" + im.file("a0", im.a0) + ":" + im.file("a1", im.a1) + " erase-cnv:2");
  auto prepare = [&](const std::string &dir) {
    boot(dir, [&] {
      env_on();
      write_apps(im.a0);
      write_nv_image();
      store(pkg);
      ASSERT_EQ(check_and_start(), 1u);
    });
  };
  uint32_t total = 0;
  {
    std::string dir = flt::fresh_dir("fotacut-count");
    prepare(dir);
    boot(dir, [&] {
      env_on();
      uint32_t before = board_nand_program_count() + board_nand_erase_count();
      ASSERT_TRUE(start_until_done());
      total = board_nand_program_count() + board_nand_erase_count() - before;
      EXPECT_TRUE(apps_hold(im.a1));
    });
  }
  ASSERT_GT(total, 100u);
  const uint32_t step = total / 48 + 1;
  for (uint32_t cut = 1; cut < total; cut += step) {
    std::string dir = flt::fresh_dir("fotacut");
    prepare(dir);
    boot(dir, [&] {
      env_on();
      board_nand_power_cut_after(cut);
      start_until_done();
    });
    boot(dir, [&] {
      env_on();
      ASSERT_TRUE(start_until_done()) << "cut " << cut;
      EXPECT_TRUE(apps_hold(im.a1)) << "cut " << cut;
      uint32_t n = 0;
      EXPECT_EQ(norbak_cnv_count_get(&n), 1u) << "cut " << cut;
      EXPECT_EQ(n, 2u) << "cut " << cut;
      EXPECT_TRUE(nv_kept()) << "cut " << cut;
      uint32_t st = 0;
      ASSERT_EQ(nimb_fota_state_get(&st), 1u);
      EXPECT_EQ(st, FOTA_STATE_IDLE) << "cut " << cut;
    });
  }
}

#endif

}  // namespace
