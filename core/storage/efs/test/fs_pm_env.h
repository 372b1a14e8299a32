// The storage engine tests' boot: a small "0:ZOD2APPS" partition on the
// board's NAND chip, the engine mounted on it, and a device wrapper that
// stops the engine where the chip lost its power.
#ifndef FS_PM_ENV_H
#define FS_PM_ENV_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "fs_pm_data.h"

namespace pmt {

// Blocks of the test partition: 8 of log, 8 of page table, 32 of data.
constexpr uint32_t kBlocks = 48;
constexpr uint32_t kFirstBlock = 128;

// Boots the board with the small partition and the image in dir.
void run(const std::string &dir, const std::function<void()> &body);

// Thrown out of the engine by the wrapped device once the power is gone:
// the processor stops there too.
struct power_lost {};

// The power goes after the n-th program (marks included) or erase from now
// through the wrapped device (0: never). The wrapper cuts rather than the
// chip model's own cut, which stops the whole board run and with it the
// run's teardown; the flash holds the same either way: exactly the
// operations up to the n-th. With torn_bytes, an n-th operation that is a
// program is torn: only that many of its data bytes reach the cells.
void cut_after(uint32_t n, uint32_t torn_bytes = 0);
// The power goes right after the n-th erase from now (0: never): the
// moment a collector that erased before its moves were on flash loses them.
void cut_after_erase(uint32_t n);

// The device the engine is given: the flash device itself, or with
// `cuttable` the wrapper that throws power_lost after the cut.
fs_device_t open_device(bool cuttable = false);
// Through the wrapper, the chip fails the k-th program from now, for each k.
void fail_programs(const std::vector<uint32_t> &nth);
void close_device();

// A fresh pool and counters, then the engine mounted (fs_pm_init result in rc).
struct engine {
  fs_pm_data pm{};
  int rc = 0;
  explicit engine(bool cuttable = false, bool readonly = false);
  fs_pm_t ops() { return &pm.pm; }
  // The page manager's answer: 0, or -EFS_EIO.
  int store(uint32_t cluster, uint8_t fill, uint32_t tag = 0);
  // The first byte of the cluster as stored (0xFF: never stored).
  uint8_t first_byte(uint32_t cluster);
};

// Page-aligned buffer of one page filled with value (tests of 2048-byte pages).
uint8_t *page_of(uint8_t value);

}  // namespace pmt

#endif
