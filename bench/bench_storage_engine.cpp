// The storage engine's write amplification (flash bytes programmed per byte
// stored) for small and large transactions and for small and large files
// written through ZOD2, and its mount time against the length of the log it
// replays. The engine runs over a RAM device of the
// ZOD2 partition's geometry, so that the times are the engine's own and not
// the chip emulation's.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "bench_kernel_main.h"
#include "board.h"
#include "efs.h"
#include "efs_vnode.h"
#include "fs_counters.h"
#include "fs_osal.h"
#include "fs_pm_data.h"
#include "fs_zod2.h"
#include "tx_api.h"
#include "vekt.h"

namespace {

constexpr uint32_t kBlocks = 384, kPagesPerBlock = 64, kPageSize = 2048;

// NAND rules: a page takes one program per erase.
struct ram_nand {
  fs_device_data dev{};
  std::vector<uint8_t> cells;
  std::vector<uint8_t> written;
  uint64_t programs = 0, erases = 0;
};
ram_nand *g_nand;

uint32_t r_blocks(fs_device_t) { return kBlocks; }
uint32_t r_ppb(fs_device_t) { return kPagesPerBlock; }
uint32_t r_page_size(fs_device_t) { return kPageSize; }
uint32_t r_type(fs_device_t) { return 0; }
int r_bad(fs_device_t, uint32_t) { return 0; }
int r_mark(fs_device_t, uint32_t) { return 0; }
int r_write(fs_device_t, uint32_t page, const void *buf) {
  if (page >= kBlocks * kPagesPerBlock || g_nand->written[page]) return -1;
  memcpy(&g_nand->cells[(size_t)page * kPageSize], buf, kPageSize);
  g_nand->written[page] = 1;
  g_nand->programs++;
  return 0;
}
int r_erase(fs_device_t, uint32_t block) {
  if (block >= kBlocks) return -1;
  memset(&g_nand->cells[(size_t)block * kPagesPerBlock * kPageSize], 0xFF, (size_t)kPagesPerBlock * kPageSize);
  memset(&g_nand->written[(size_t)block * kPagesPerBlock], 0, kPagesPerBlock);
  g_nand->erases++;
  return 0;
}
int r_read(fs_device_t, uint32_t page, void *buf) {
  if (page >= kBlocks * kPagesPerBlock) return -1;
  memcpy(buf, &g_nand->cells[(size_t)page * kPageSize], kPageSize);
  return g_nand->written[page] ? 0 : FLASH_DEVICE_FAIL_PAGE_ERASED;
}
int r_erased(fs_device_t, uint32_t page) { return page < kBlocks * kPagesPerBlock && !g_nand->written[page]; }

void open_nand(ram_nand &n) {
  n.cells.assign((size_t)kBlocks * kPagesPerBlock * kPageSize, 0xFF);
  n.written.assign((size_t)kBlocks * kPagesPerBlock, 0);
  fs_device_ops &o = n.dev.ops;
  o.block_count = r_blocks;
  o.pages_per_block = r_ppb;
  o.page_size = r_page_size;
  o.device_type = r_type;
  o.bad_block_check = r_bad;
  o.mark_block_bad = r_mark;
  o.write_page = r_write;
  o.erase_block = r_erase;
  o.read_page = r_read;
  o.is_page_erased = r_erased;
  n.dev.type = 0;
  g_nand = &n;
}

void mount(fs_pm_data &pm, ram_nand &n) {
  fs_malloc_init();
  fs_counters_init();
  fs_pm_init(&pm, &n.dev);
}

// Transactions of `per_txn` cluster stores over `clusters` clusters, until
// `stores` clusters were stored.
void store_workload(fs_pm_data &pm, uint32_t clusters, uint32_t per_txn, uint32_t stores, uint32_t seed) {
  alignas(128) static uint8_t page[kPageSize];
  fs_pm_t p = &pm.pm;
  uint32_t x = seed;
  for (uint32_t done = 0; done < stores;) {
    p->ops.begin_transaction(p);
    uint32_t first = (x = x * 1103515245u + 12345u) % clusters;
    for (uint32_t k = 0; k < per_txn && done < stores; k++, done++) {
      memset(page, (uint8_t)(done + k), sizeof page);
      p->ops.store_page(p, 1 + (first + k) % clusters, page, (first + k) % 2);
    }
    p->ops.end_transaction(p);
  }
}

// Arg 0: clusters stored per transaction (1: small files, 64: large ones).
void BM_WriteAmplification(benchmark::State &state) {
  uint32_t per_txn = (uint32_t)state.range(0);
  double amplification = 0, erases_per_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ram_nand n;
    open_nand(n);
    fs_pm_data pm{};
    mount(pm, n);
    // Half the space holds data, and the workload rewrites it.
    uint32_t clusters = pm.pm.ops.space_limit(&pm.pm) / 2;
    store_workload(pm, clusters, 64, clusters, 1);
    uint64_t programs0 = n.programs, erases0 = n.erases;
    state.ResumeTiming();
    uint32_t stores = 4 * clusters;
    store_workload(pm, clusters, per_txn, stores, 7);
    state.PauseTiming();
    amplification = (double)(n.programs - programs0) / stores;
    erases_per_mb = (double)(n.erases - erases0) / ((double)stores * kPageSize / (1 << 20));
    state.ResumeTiming();
  }
  state.counters["flash_bytes_per_user_byte"] = amplification;
  state.counters["erases_per_user_MiB"] = erases_per_mb;
}
BENCHMARK(BM_WriteAmplification)->Arg(1)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);

// Arg 0: transactions after the last checkpoint's log head.
void BM_MountTime(benchmark::State &state) {
  ram_nand n;
  open_nand(n);
  fs_pm_data pm{};
  mount(pm, n);
  uint32_t clusters = pm.pm.ops.space_limit(&pm.pm) / 4;
  store_workload(pm, clusters, 64, clusters, 1);
  // Transactions of 8 stores: the log grows by about two pages each.
  store_workload(pm, clusters, 8, 8 * (uint32_t)state.range(0), 3);
  uint32_t replayed = 0;
  for (auto _ : state) {
    fs_pm_data again{};
    mount(again, n);  // nothing is written before the first transaction
    replayed = again.replayed_pages;
    benchmark::DoNotOptimize(again.free_pages);
  }
  state.counters["log_pages_replayed"] = replayed;
}
BENCHMARK(BM_MountTime)->DenseRange(0, 30, 3)->Unit(benchmark::kMicrosecond);

// Files through ZOD2 on the engine: arg 0 the file size, arg 1 the bytes
// of each write. The files take about a quarter of the space, and are
// written twice over (the second time over the first, truncated on open).
void BM_FileWriteAmplification(benchmark::State &state) {
  uint32_t size = (uint32_t)state.range(0), chunk = (uint32_t)state.range(1);
  double amplification = 0;
  uint32_t files = 0;
  static std::vector<char> data;
  data.assign(size, 0);
  for (uint32_t i = 0; i < size; i++) data[i] = (char)(i * 7 + i / 251);
  for (auto _ : state) {
    state.PauseTiming();
    ram_nand n;
    open_nand(n);
    fs_pm_data pm{};
    mount(pm, n);
    efs_vnode_init();
    efs_api_init();
    efs_register_fs("ZOD2", fs_zod2_instance());
    efs_nodev_register();
    fs_zod2_mount_data md{&pm.pm, &n.dev};
    if (efs_mount_root("ZOD2", &md) != 0) {
      state.SkipWithError("ZOD2 did not mount");
      break;
    }
    files = (uint32_t)((uint64_t)pm.pm.ops.space_limit(&pm.pm) * kPageSize / 4 / size);
    if (files > 2000) files = 2000;
    efs_mkdir("/d", 0755);
    uint64_t programs0 = n.programs, user = 0;
    state.ResumeTiming();
    for (uint32_t round = 0; round < 2; round++)
      for (uint32_t f = 0; f < files; f++) {
        char path[32];
        snprintf(path, sizeof path, "/d/f%u", f);
        int fd = efs_open(path, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
        for (uint32_t at = 0; fd >= 0 && at < size; at += chunk) {
          uint32_t len = size - at < chunk ? size - at : chunk;
          if (efs_write(fd, data.data() + at, len) == (int32_t)len) user += len;
        }
        if (fd >= 0) efs_close(fd);
      }
    state.PauseTiming();
    amplification = (double)(n.programs - programs0) * kPageSize / (double)(user ? user : 1);
    state.ResumeTiming();
  }
  state.counters["flash_bytes_per_user_byte"] = amplification;
  state.counters["files"] = files;
}
BENCHMARK(BM_FileWriteAmplification)
    ->Args({100, 100})      // held in their directory records
    ->Args({1000, 1000})    // one data cluster each
    ->Args({262144, 16384}) // multi-cluster files in large writes
    ->Args({262144, 512})   // the same in small writes
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// ZOD2 runs over the front end, which wants the kernel: the benchmarks run
// in one kernel thread on one boot.
}  // namespace

int main(int argc, char **argv) { return bench_kernel::main(argc, argv, nullptr); }
