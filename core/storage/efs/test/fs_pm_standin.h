// A page manager for tests: clusters in host memory, the 32 info words, and
// transactions whose stores become durable only at their end. A test can cut
// the power before a chosen end and mount again on what was durable.
#ifndef FS_PM_STANDIN_H
#define FS_PM_STANDIN_H

#include <stdint.h>

#include <map>
#include <set>
#include <vector>

#include "fs_device.h"
#include "fs_pm.h"

struct pm_standin : fs_pm {
  struct image {
    std::map<uint32_t, std::vector<uint8_t>> pages;
    uint32_t info[FS_PM_INFO_WORDS];
  };
  explicit pm_standin(uint32_t cluster_size, uint32_t space_limit);
  // A page manager mounted on what the last one left durable.
  pm_standin(const pm_standin &before_cut, bool remount);

  uint32_t csize, limit;
  image visible, durable;
  bool in_txn = false, cut = false;
  int32_t ends_until_cut = -1;  // the end that is lost, counted from now; -1 never
  uint32_t stores = 0, ends = 0, info_sets = 0, reads = 0;
  std::map<uint32_t, uint32_t> tags;
  std::set<uint32_t> changed;  // pages stored since the last end that reached the durable image
  void *live_ctx = nullptr, *usage_ctx = nullptr;
  fs_pm_live_fn live = nullptr;
  fs_pm_usage_fn usage = nullptr;

  // The n-th end_transaction from now (1: the next) and everything after it
  // never reaches the durable image.
  void cut_at_end(int32_t n) { ends_until_cut = n; }
  void set_ops();
};

// A flash device that answers its page size and names itself, for mounts
// over the stand-in.
fs_device_data standin_device(uint32_t page_size);

#endif
