// The secure storage on the board's NAND chip: ZOD2 over the real page
// manager and flash driver, the image file in a folder of the device's own
// beside the secure world's state (so its device key). Each boot is a new
// board run: the chip mounted again, a new secure-world peer on the same
// state. A record changed on the chip, or carried over from another
// device, is refused; an encrypted value is nowhere on the image; a write
// cut by a power loss at any flash operation leaves the old value or the
// new.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board_nand.h"
#include "board_secure.h"
#include "crypto_ta_env.h"
#include "dirs.h"
#include "efs.h"
#include "flash_env.h"
#include "fs_pm_env.h"
#include "fs_test_run.h"
#include "secure_ms_items.h"
#include "sysdrv_test_env.h"
#include "zod2_engine.h"

namespace {

using smt::get;
using smt::put;

// One device: its NAND image and its secure world's state.
struct device {
  harness::working_dir dir{"nimb_sda_nand"};
  std::string image() const { return dir.path + "/nand.img"; }
};

// Room for the secure world's images beside the storage.
const board_nand_partition kTable[] = {
    {"sbl", 0, 8, {0xFF, 0xFF, 0xFF}},
    {"zod2apps", 128, 192, {0xFF, 0x01, 0xFF}},
};

// The chip mounted as the root in a board run of its own; with cuttable,
// behind the wrapper whose power the test can cut.
void on_chip(device &d, const std::function<void()> &body, bool cuttable = false) {
  board_nand_set_partitions(kTable, 2);
  flt::run(d.dir.path, [&] {
    // The flash driver votes for its clocks from its first attach on.
    sdt::start_npa();
    fs_device_t dev = pmt::open_device(cuttable);
    ASSERT_NE(dev, nullptr);
    auto pm = std::make_unique<fs_pm_data>();
    if (!z2e::mount(pm.get(), dev)) {
      ADD_FAILURE() << "the chip does not mount";
    } else {
      body();
    }
    pmt::cut_after(0);
    pmt::close_device();
  }, false);
}

// One start of the device: the chip, the secure world, the storage as a
// start finds it.
void boot(device &d, const std::function<void()> &body, bool cuttable = false) {
  board_secure_use_peer(HX_SECUREWORLD_PATH);
  on_chip(d, [&] {
    cte::secure_up(true);
    if (testing::Test::HasFatalFailure()) return;
    nimb_secure_ms_restart_for_test(1);
    nimb_sda_set_reader_set(smt::empty_set);
    body();
    nimb_secure_ms_restart_for_test(0);
    nimb_sda_set_reader_set(nullptr);
    cte::secure_down();
  }, cuttable);
  board_secure_use_peer(nullptr);
}

bool on_image(const std::vector<uint8_t> &img, const std::string &what) {
  return std::search(img.begin(), img.end(), what.begin(), what.end()) != img.end();
}

TEST(NimbSecureMsNand, AnEncryptedValueIsNowhereOnTheChipAndItemsOutliveARestart) {
  device d;
  const std::string secret = "PSK of this module: 7f3a9c", plain = "a plain item value, 31 bytes!!";
  std::string record;
  boot(d, [&] {
    ASSERT_EQ(put(2, 17, secret), 1u);
    ASSERT_EQ(put(2, 18, plain, NIMB_SECURE_MS_PLAIN), 1u);
    record = fst::read_file("/SDA/USD2/17");
  });
  ASSERT_EQ(record.size(), 40u + 32u);
  const std::vector<uint8_t> img = flt::file_bytes(d.image());
  ASSERT_FALSE(img.empty());
  // The search finds what the chip holds: the plain item's value.
  EXPECT_TRUE(on_image(img, plain));
  EXPECT_FALSE(on_image(img, secret));
  EXPECT_FALSE(on_image(img, secret.substr(0, 8)));
  EXPECT_FALSE(on_image(img, secret.substr(secret.size() - 8)));
  boot(d, [&] {
    EXPECT_EQ(nimb_secure_ms_init(), 1u);
    EXPECT_EQ(get(2, 17), secret);
    EXPECT_EQ(get(2, 18), plain);
  });
}

// The chip read and written outside the module, one byte of a record
// changed in its signature, its header or its data: the next start skips
// that record and loads the rest; with the byte back it is there again.
TEST(NimbSecureMsNand, ARecordChangedByOneByteOnTheChipIsRefused) {
  device d;
  std::string file;
  boot(d, [&] {
    ASSERT_EQ(put(2, 17, "first value"), 1u);
    ASSERT_EQ(put(2, 18, "second value"), 1u);
    file = fst::read_file("/SDA/USD2/17");
  });
  ASSERT_EQ(file.size(), 56u);
  for (size_t at : {size_t(3), size_t(38), size_t(45)}) {
    SCOPED_TRACE(at);
    std::string changed = file;
    changed[at] ^= 0x01;
    on_chip(d, [&] { ASSERT_EQ(fst::write_file("/SDA/USD2/17", changed), 0); });
    boot(d, [] {
      EXPECT_EQ(nimb_secure_ms_init(), 0u);  // the start reports the skipped record
      EXPECT_EQ(get(2, 17), "<error 4>");
      EXPECT_EQ(get(2, 18), "second value");
    });
  }
  on_chip(d, [&] { ASSERT_EQ(fst::write_file("/SDA/USD2/17", file), 0); });
  boot(d, [] {
    EXPECT_EQ(nimb_secure_ms_init(), 1u);
    EXPECT_EQ(get(2, 17), "first value");
  });
}

// Another device (its own secure-world state, so its own device key and
// storage key): its record, put on this chip, is refused, and its key blob
// in place of this one's does not open here.
TEST(NimbSecureMsNand, ARecordOrKeyFromAnotherDeviceIsRefused) {
  std::string item, key;
  {
    device other;
    boot(other, [&] {
      ASSERT_EQ(put(1, 40, "made elsewhere"), 1u);
      item = fst::read_file("/SDA/USD1/40");
      key = fst::read_file("/SDA/TSD/1");
    });
  }
  ASSERT_EQ(item.size(), 56u);
  ASSERT_GE(key.size(), 56u);
  device d;
  boot(d, [&] { ASSERT_EQ(put(1, 41, "mine"), 1u); });
  on_chip(d, [&] { ASSERT_EQ(fst::write_file("/SDA/USD1/40", item), 0); });
  boot(d, [] {
    EXPECT_EQ(nimb_secure_ms_init(), 0u);
    EXPECT_EQ(get(1, 40), "<error 4>");
    EXPECT_EQ(get(1, 41), "mine");
  });
  on_chip(d, [&] { ASSERT_EQ(fst::write_file("/SDA/TSD/1", key), 0); });
  boot(d, [] { EXPECT_EQ(get(1, 41), "<error 10>"); });
}

// The power goes after the n-th program or erase of an item's update, for
// n = 1, 2, ... until the update completes; the next start finds the old
// value or the new, whole, and its neighbour untouched.
TEST(NimbSecureMsNand, AnUpdateCutAtEveryFlashOperationLeavesTheOldValueOrTheNew) {
  device d;
  const std::string old_value = "the old value: 24 bytes!", new_value = "THE NEW VALUE: 24 BYTES?";
  const std::string neighbour = "a neighbour item";
  boot(d, [&] {
    ASSERT_EQ(put(4, 30, old_value), 1u);
    ASSERT_EQ(put(4, 31, neighbour), 1u);
  });
  ASSERT_FALSE(HasFailure());
  int olds = 0, news = 0;
  bool completed = false;
  for (uint32_t n = 1; n <= 400 && !completed && !HasFailure(); n++) {
    SCOPED_TRACE("cut after operation " + std::to_string(n));
    bool cut = false;
    boot(d, [&] {
      ASSERT_EQ(nimb_secure_ms_init(), 1u);
      pmt::cut_after(n);
      try {
        EXPECT_EQ(put(4, 30, new_value), 1u);
        completed = true;
      } catch (const pmt::power_lost &) {
        cut = true;
      }
      pmt::cut_after(0);
    }, true);
    boot(d, [&] {
      EXPECT_EQ(nimb_secure_ms_init(), 1u);
      const std::string got = get(4, 30);
      if (got == old_value) {
        ++olds;
        EXPECT_TRUE(cut) << "a completed update reads the new value";
      } else if (got == new_value) {
        ++news;
      } else {
        ADD_FAILURE() << "neither old nor new: " << got;
      }
      EXPECT_EQ(get(4, 31), neighbour);
      if (got != old_value) {
        EXPECT_EQ(put(4, 30, old_value), 1u);
      }
    });
  }
  EXPECT_TRUE(completed) << "the update ends within the sweep";
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
}

}  // namespace
