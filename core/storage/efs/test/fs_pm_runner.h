// The power-cut runner: runs a workload of transactions over the engine,
// cuts the chip's power after its n-th program or erase for n = 1, 2, ...,
// remounts and checks that every committed transaction reads its new data
// and every other one its old, then goes on with the rest of the workload
// where the subject allows it. The workload is a subject behind an
// interface, so that a file-level one can run through the same sweep.
#ifndef FS_PM_RUNNER_H
#define FS_PM_RUNNER_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs_device.h"

namespace pcr {

// What the runner drives. One subject instance lives for one mount.
class subject {
 public:
  virtual ~subject() = default;
  // Mounts on dev, formatting a blank device. False when the mount failed.
  virtual bool mount(fs_device_t dev) = 0;
  // Transactions of the workload; run(i) returns once transaction i committed.
  virtual uint32_t transactions() const = 0;
  virtual void run(uint32_t i) = 0;
  // Empty when the mounted state is the state after `done` transactions;
  // else what differs.
  virtual std::string differs(uint32_t done) = 0;
  // An empty transaction after a remount (the engine's deferred repair runs in it).
  virtual void settle() = 0;
  // Empty while no block is retired (marked bad on the device or left out
  // of the log ring); else which.
  virtual std::string retired() { return ""; }
  // Empty when every mapped cluster's page names that cluster back in the
  // reverse map; else the first that does not.
  virtual std::string maps() { return ""; }
  // Runs the collector over every block of the region once (each is
  // reclaimed, its live pages moved); false when the pass did not end.
  virtual bool reclaim_all() { return true; }
  // True when run(i) may go on from any state differs() accepted: the
  // workload then continues after every remount to its end.
  virtual bool resumable() const { return false; }
  // Live pages the collector moved since the mount.
  virtual uint32_t moves() { return 0; }
};

using factory = std::unique_ptr<subject> (*)();

struct options {
  uint32_t first_cut = 1, last_cut = 0xFFFFFFFFu, stride = 1;
  // Also cut the first remount's repair after this many operations (0: no).
  uint32_t second_cut = 0;
  // Bits flipped (within the ECC strength) on sampled programmed pages before each remount.
  uint32_t flip_bits = 0;
  // Programs that fail: the k-th program after the cut is armed, for each k listed.
  std::vector<uint32_t> failing_programs;
  // A program at the cut is torn: only this many of its data bytes reach the cells (0: whole).
  uint32_t torn_bytes = 0;
  // The cut counts from the first mount's format on, not from the workload.
  bool in_format = false;
  // A block retired after the remount is a failure: no program fails but a torn one.
  bool keep_blocks = false;
  // The cut counts erases only: the power goes right after the n-th erase of the workload.
  bool at_erases = false;
  // After the remount the collector reclaims every block before the state is read again.
  bool reclaim_all = false;
};

struct report {
  uint32_t cuts = 0;          // runs that lost power inside the workload
  uint32_t operations = 0;    // programs and erases the whole workload takes
  uint32_t new_state = 0;     // runs where the transaction in flight had committed
  uint32_t moves = 0;         // live pages the collector moved in the whole workload
  std::vector<std::string> failures;
};

// Runs the sweep in dir (one image for all runs) and reports.
report sweep(const std::string &dir, factory make, const options &opt);

// The engine-level workload: clusters created, rewritten, renamed (a pair
// of stores) and deleted (a store of a tombstone), with info words, against
// an in-memory model.
std::unique_ptr<subject> cluster_workload();
// The same with more and larger transactions (garbage collection runs).
std::unique_ptr<subject> cluster_workload_long();
// One write stream of long-lived clusters among clusters rewritten in every
// transaction: each block the collector takes holds live pages and stale
// ones, so that it moves live clusters again and again.
std::unique_ptr<subject> mixed_workload();

}  // namespace pcr

#endif
