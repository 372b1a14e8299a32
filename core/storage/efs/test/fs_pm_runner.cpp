// The power-cut runner and the engine-level cluster workload.
#include "fs_pm_runner.h"

#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <random>
#include <utility>

#include "board_nand.h"
#include "flash_env.h"
#include "fs_osal.h"
#include "fs_counters.h"
#include "fs_pm_data.h"
#include "fs_pm_env.h"

namespace pcr {

namespace {

// A page's content: cluster, version, then the version's low byte.
void fill(uint8_t *p, uint32_t size, uint32_t cluster, uint32_t version) {
  // The filler depends on both numbers, modulo 256: version 2 of cluster 5 is filled with 79. A
  // page put together from two versions thus usually differs beyond its first eight bytes as well.
  memset(p, (uint8_t)(version * 37 + cluster), size);
  memcpy(p, &cluster, 4);
  memcpy(p + 4, &version, 4);
}

// A version with its top bit set is a tombstone. It is stored and compared as a page like any
// other, so a deleted cluster is expected to hold its tombstone and not to read as erased.
struct store_op {
  uint32_t cluster, version, tag;
};
// The stores apply in order, so the last one for a cluster counts. The info word is set in the
// same transaction and must survive or vanish together with them.
struct txn {
  std::vector<store_op> stores;
  uint32_t info_index, info_value;
};

// The engine together with a fixed list of transactions. Because the list never changes after
// construction, the expected state after any number of them can be computed anew, and one object
// serves all the mounts and cuts of a sweep.
class cluster_subject : public subject {
 public:
  cluster_subject(std::vector<txn> txns, uint32_t clusters) : txns_(std::move(txns)), clusters_(clusters) {
    // Clusters are numbered from 1, hence the extra slot; index 0 is unused.
    tag_.assign(clusters + 1, 0);
    for (const txn &t : txns_)
      for (const store_op &st : t.stores) tag_[st.cluster] = st.tag;
  }
  // Random transactions of creates, writes, renames and deletes.
  static std::vector<txn> random(uint32_t count, uint32_t clusters, uint32_t seed, uint32_t max_stores) {
    std::vector<txn> out;
    // The same seed gives the same list, so a failing cut can be repeated.
    std::mt19937 rng(seed);
    std::vector<uint32_t> version(clusters + 1, 0);
    std::vector<bool> exists(clusters + 1, false);
    uint32_t next_version = 1;
    for (uint32_t i = 0; i < count; i++) {
      txn t{};
      // The kind holds for the whole transaction, though a cluster that does not exist yet is
      // always created instead. A rename adds two stores, so a transaction may hold up to twice
      // max_stores.
      uint32_t kind = rng() % 4, n = 1 + rng() % max_stores;
      for (uint32_t k = 0; k < n; k++) {
        uint32_t c = 1 + rng() % clusters;
        if (kind == 0 || !exists[c]) {  // create or write
          t.stores.push_back({c, next_version++, c % 3});
          exists[c] = true;
        } else if (kind == 1) {  // rename: the contents to another cluster, the old one a tombstone
          uint32_t d = 1 + rng() % clusters;
          // A rename onto itself is dropped, which can leave a transaction with no stores and only
          // its info word.
          if (d == c) continue;
          t.stores.push_back({d, next_version++, d % 3});
          t.stores.push_back({c, 0x80000000u | next_version++, c % 3});
          exists[d] = true;
          exists[c] = false;
        } else if (kind == 2) {  // delete
          t.stores.push_back({c, 0x80000000u | next_version++, c % 3});
          exists[c] = false;
        } else {  // rewrite twice in one transaction
          t.stores.push_back({c, next_version++, c % 3});
          t.stores.push_back({c, next_version++, c % 3});
        }
      }
      // Words 8 to 11 take turns, and each value is new to its word. The states before and after a
      // transaction therefore always differ, even when it stores no page, and a check after a cut
      // can tell which one is on flash.
      t.info_index = 8 + i % 4;
      t.info_value = i;
      out.push_back(t);
    }
    return out;
  }
  // Each transaction writes the next of `cold` clusters (each lives until the
  // rotation comes back to it) and replaces `hot` pages, all in stream 0.
  static std::vector<txn> mixed(uint32_t count, uint32_t cold, uint32_t hot, uint32_t seed) {
    std::vector<txn> txns;
    std::mt19937 rng(seed);
    uint32_t next_version = 1;
    for (uint32_t i = 0; i < count; i++) {
      txn t{};
      // Clusters 1 to hot are the replaced ones and the cold ones follow. With hot 8 and cold 700,
      // transaction 0 writes cluster 9, transaction 699 writes 708, and transaction 700 comes back
      // to 9.
      t.stores.push_back({hot + 1 + i % cold, next_version++, 0});
      for (uint32_t k = 0, n = 1 + rng() % 3; k < n; k++) t.stores.push_back({1 + rng() % hot, next_version++, 0});
      t.info_index = 8 + i % 4;
      t.info_value = i;
      txns.push_back(t);
    }
    return txns;
  }

  // Each mount stands for a boot, so the pool and the counters start afresh; moves() therefore
  // counts from the last mount.
  bool mount(fs_device_t dev) override {
    fs_malloc_init();
    fs_counters_init();
    return fs_pm_init(&pm_, dev) == 0;
  }
  uint32_t transactions() const override { return (uint32_t)txns_.size(); }
  // A cut throws out of one of these engine calls and leaves the transaction open. The object must
  // then be mounted again before further use.
  void run(uint32_t i) override {
    fs_pm_t p = &pm_.pm;
    alignas(128) static uint8_t buf[4096];
    p->ops.begin_transaction(p);
    for (const store_op &s : txns_[i].stores) {
      fill(buf, pm_.page_size, s.cluster, s.version);
      p->ops.store_page(p, s.cluster, buf, s.tag);
    }
    p->ops.set_info(p, txns_[i].info_index, txns_[i].info_value);
    p->ops.end_transaction(p);
  }
  // An empty transaction changes no cluster and no info word, so the state expected by differs()
  // stays as it was.
  void settle() override {
    fs_pm_t p = &pm_.pm;
    p->ops.begin_transaction(p);
    p->ops.end_transaction(p);
  }
  std::string retired() override {
    uint32_t log_bad = fs_sb_get(&pm_.sb, FS_SB_LOG_BAD);
    if (log_bad) return "log blocks left out of the ring: " + std::to_string(log_bad);
    for (uint32_t b = 0; b < pm_.dev->ops.block_count(pm_.dev); b++)
      if (pm_.dev->ops.bad_block_check(pm_.dev, b) != 0) return "block " + std::to_string(b) + " marked bad";
    return "";
  }
  bool resumable() const override { return true; }
  // The collector's moves are its programs (counter id 3).
  uint32_t moves() override { return fs_counters_count(FS_FOP_WRITE, 3); }
  // Checks that the two directions of the page table agree: the page a cluster maps to must name
  // that cluster and its tag. Unmapped clusters are passed over here; a lost one shows in
  // differs(), where its contents are missing.
  std::string maps() override {
    for (uint32_t c = 1; c <= clusters_; c++) {
      // The tag starts as 0xFF, which no workload uses, so a reverse lookup that does not set it
      // counts as a mismatch.
      uint32_t page = fs_pm_ptable_nand.get_forward(&pm_.pt, c), tag = 0xFF;
      if (page == FS_PTABLE_NONE) continue;
      int32_t v = fs_pm_ptable_nand.get_reverse(&pm_.pt, page, &tag);
      if (v != (int32_t)c || tag != tag_[c])
        return "cluster " + std::to_string(c) + " maps to page " + std::to_string(page) + ", whose reverse entry is " +
               std::to_string(v) + " tag " + std::to_string(tag);
    }
    return "";
  }
  bool reclaim_all() override {
    fs_pm_t p = &pm_.pm;
    // The bound turns a collector that never reports the end of its work into a failure instead of
    // a hang.
    for (uint32_t steps = 0; steps < 100000; steps++)
      if (p->ops.scrub(p) == 0) return true;
    return false;
  }
  // Replays the first done transactions in memory and compares each cluster and info word with the
  // engine's answer. An empty string means equal; otherwise it describes the first difference.
  std::string differs(uint32_t done) override {
    std::vector<uint32_t> want(clusters_ + 1, 0);
    uint32_t info[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    for (uint32_t i = 0; i < done; i++) {
      for (const store_op &s : txns_[i].stores) want[s.cluster] = s.version;
      info[txns_[i].info_index - 8] = txns_[i].info_value;
    }
    fs_pm_t p = &pm_.pm;
    alignas(128) static uint8_t got[4096], exp[4096];
    for (uint32_t c = 1; c <= clusters_; c++) {
      if (int r = p->ops.read_page(p, c, got))
        return "cluster " + std::to_string(c) + " cannot be read (" + std::to_string(r) + ")";
      // Versions start at 1, so 0 means never stored, and such a cluster must read as all 0xFF.
      if (want[c]) fill(exp, pm_.page_size, c, want[c]);
      else memset(exp, 0xFF, pm_.page_size);
      if (memcmp(got, exp, pm_.page_size) != 0) {
        uint32_t v;
        memcpy(&v, got + 4, 4);
        return "cluster " + std::to_string(c) + " holds version " + std::to_string(v) + ", not " +
               std::to_string(want[c]) + " (page " + std::to_string(fs_pm_ptable_nand.get_forward(&pm_.pt, c)) + ")";
      }
    }
    for (uint32_t k = 0; k < 4; k++)
      if (p->ops.get_info(p, 8 + k) != info[k])
        return "info word " + std::to_string(8 + k) + " is " + std::to_string(p->ops.get_info(p, 8 + k));
    return "";
  }

 private:
  fs_pm_data pm_{};
  std::vector<txn> txns_;
  uint32_t clusters_ = 0;
  std::vector<uint32_t> tag_;  // each cluster's tag (one per cluster in both workloads)
};

// Erases the partition so that each run starts from a blank device; false
// when a block marked bad refused (the image must go: marks stay in the cells).
bool blank_partition() {
  fs_device_t d = pmt::open_device(false);
  bool all = true;
  for (uint32_t b = 0; b < d->ops.block_count(d); b++)
    if (d->ops.erase_block(d, b) != 0) all = false;
  pmt::close_device();
  return all;
}

// Which transactions are done, and whether one was in flight at the cut.
// Kept outside the run: a power cut ends the run's thread where it stands.
struct outcome {
  uint32_t done = 0;
  bool in_flight = false;
  bool cut = false;
  uint32_t ops = 0;
  uint32_t moves = 0;
};

// Touches every seventh page of the partition. As 7 does not divide the 64 pages of a block, the
// affected positions shift from block to block.
void flip_bits(uint32_t bits) {
  for (uint32_t pg = pmt::kFirstBlock * 64; pg < (pmt::kFirstBlock + pmt::kBlocks) * 64; pg += 7)
    board_nand_bit_flips(pg, bits);
}

void run_workload(const std::string &dir, subject &s, uint32_t cut, const options &opt, outcome &o) {
  o = outcome{};
  o.cut = true;  // until the workload ends with power
  bool blank = true;
  // Blanking has a run of its own, so that the image file is removed only after the board has
  // stopped using it.
  pmt::run(dir, [&] { blank = blank_partition(); });
  if (!blank) std::filesystem::remove(dir + "/nand.img");
  pmt::run(dir, [&] {
    if (!blank && !blank_partition()) ADD_FAILURE() << "a fresh image has bad blocks";
    fs_device_t dev = pmt::open_device(true);
    uint32_t formatted = board_nand_program_count() + board_nand_erase_count();
    try {
      // Armed before the mount, so that the cut counts the operations of the format itself.
      if (opt.in_format) pmt::cut_after(cut, opt.torn_bytes);
      if (!s.mount(dev)) {
        ADD_FAILURE() << "the first mount failed";
        // Makes sweep stop here instead of repeating the same failure for each further cut.
        o.cut = false;
        pmt::cut_after(0);
        return;
      }
      if (!opt.in_format) {
        // The cut counts operations of the workload, after the format.
        formatted = board_nand_program_count() + board_nand_erase_count();
        if (opt.at_erases) pmt::cut_after_erase(cut);
        else pmt::cut_after(cut, opt.torn_bytes);
      }
      pmt::fail_programs(opt.failing_programs);
      for (uint32_t i = 0; i < s.transactions(); i++) {
        // Set before the engine is called and cleared before done advances, so a cut anywhere
        // inside transaction i leaves done at i and in_flight true.
        o.in_flight = true;
        s.run(i);
        o.in_flight = false;
        o.done = i + 1;
      }
      o.cut = false;
      o.moves = s.moves();
    } catch (const pmt::power_lost &) {
    }
    pmt::fail_programs({});
    o.ops = board_nand_program_count() + board_nand_erase_count() - formatted;
    // The countdown is a global and would otherwise reach into the next run.
    pmt::cut_after(0);
    pmt::close_device();
  });
}

}  // namespace

report sweep(const std::string &dir, factory make, const options &opt) {
  report r;
  std::unique_ptr<subject> s = make();
  outcome o;
  // With first_cut 1 and stride 9 the cuts come after operations 1, 10, 19 and so on, each on a
  // blank partition, until the workload finishes before its cut or last_cut is passed.
  for (uint32_t cut = opt.first_cut; cut <= opt.last_cut; cut += opt.stride) {
    run_workload(dir, *s, cut, opt, o);
    if (!o.cut) {
      r.operations = o.ops;
      r.moves = o.moves;
      break;
    }
    r.cuts++;
    // Boots on the cut image and cuts again while the mount and the settling transaction write.
    // Whether the power lasts or not, the boot after this one judges the result.
    if (opt.second_cut) {
      pmt::run(dir, [&] {
        fs_device_t d = pmt::open_device(true);
        if (opt.flip_bits) flip_bits(opt.flip_bits);
        pmt::cut_after(opt.second_cut);
        try {
          if (s->mount(d)) {
            std::string m = s->maps();
            if (!m.empty()) r.failures.push_back("cut after " + std::to_string(cut) + ", mount in the repair: " + m);
            s->settle();
          }
        } catch (const pmt::power_lost &) {
        }
        pmt::cut_after(0);
        pmt::close_device();
      });
    }
    std::string why;
    pmt::run(dir, [&] {
      fs_device_t d = pmt::open_device(false);
      if (opt.flip_bits) flip_bits(opt.flip_bits);
      if (!s->mount(d)) {
        why = "the remount failed";
      } else {
        std::string old_state = s->differs(o.done);
        // Transactions are all or nothing: after a cut in the sixth, done is 5 and the flash must
        // hold the state after 5 or after 6. The text for a cut between transactions is not empty,
        // so that only the old state can pass then.
        std::string new_state = o.in_flight ? s->differs(o.done + 1) : "not in flight";
        if (!old_state.empty() && !new_state.empty()) why = old_state + " / " + new_state;
        else {
          uint32_t done = o.done;
          if (!old_state.empty()) {
            r.new_state++;
            // The transaction in flight turned out to be committed, so the later comparison
            // includes it and the rest of the workload starts after it.
            done++;
          }
          // From here each step runs only while why is empty, so the first failure is the one
          // reported.
          why = s->maps();
          // The engine goes on from here: a transaction after the remount commits.
          if (why.empty()) s->settle();
          if (why.empty() && opt.keep_blocks) why = s->retired();
          if (why.empty() && opt.reclaim_all) {
            if (!s->reclaim_all()) why = "the collector's pass over every block did not end";
            else if (!(why = s->maps()).empty() || !(why = s->differs(done)).empty())
              why = "after the collector's pass over every block: " + why;
          }
          if (why.empty() && s->resumable()) {
            // Runs what the cut left undone on the repaired engine, which must end in the same
            // state as a workload that was never cut.
            for (uint32_t i = done; i < s->transactions(); i++) s->run(i);
            if (!(why = s->differs(s->transactions())).empty() || !(why = s->maps()).empty())
              why = "after the rest of the workload: " + why;
          }
        }
      }
      pmt::close_device();
    });
    if (!why.empty())
      r.failures.push_back("cut after " + std::to_string(cut) + " (" + std::to_string(o.done) + " done): " + why);
  }
  return r;
}

std::unique_ptr<subject> cluster_workload() {
  return std::make_unique<cluster_subject>(cluster_subject::random(24, 40, 11, 4), 40);
}
std::unique_ptr<subject> cluster_workload_long() {
  return std::make_unique<cluster_subject>(cluster_subject::random(400, 120, 5, 12), 120);
}
std::unique_ptr<subject> mixed_workload() {
  // Of 1100 transactions the first 700 write each cold cluster once, and the other 400 write the
  // first 400 of them again.
  constexpr uint32_t kCold = 700, kHot = 8;
  return std::make_unique<cluster_subject>(cluster_subject::mixed(1100, kCold, kHot, 3), kCold + kHot);
}

}  // namespace pcr
