// GP persistent-object writes and reads of 4 KiB and 64 KiB (the store's
// layers with their protection, over the unit tests' normal world) beside
// a plain file write of the same size through the normal world's own
// file-system calls, in one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "fs_test_run.h"
#include "gp_store.h"
#include "store_fake_world.h"
#include "tee_internal_api.h"

namespace {

struct world {
  world() {
    // Order matters: the kernel pointer and the storage-file limit are set before start, and
    // gpCommon_Init follows once the app is up. The members are built in the order fk, w, a,
    // because w is constructed over fk.
    g_fake = &fk;
    a.rec.props.TA_MAX_STORAGE_FILES = 16;
    a.start();
    gpCommon_Init();
  }
  fake_kernel fk;
  fake_world w{fk};
  tessera_app a{0x100000};
};

world &the_world() {
  // One world shared by the write and read benchmarks and by repeated calls of each, built on
  // first use.
  static world w;
  return w;
}

// ACCESS_WRITE_META is what permits the deletion at the end of each benchmark. There is no
// OVERWRITE flag, so creating an object whose ID still exists fails.
constexpr uint32_t kFlags = TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_ACCESS_WRITE_META;

void BM_PersistentObjectWrite(benchmark::State &state) {
  the_world();
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  auto *data = static_cast<uint8_t *>(TEE_Malloc(size, 0));
  for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  if (TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, "bench-w", 7, kFlags, nullptr, nullptr, 0, &h) != TEE_SUCCESS) {
    state.SkipWithError("create failed");
    return;
  }
  for (auto _ : state) {
    // A write moves the data position, so without the seek a second 4096-byte write would land at
    // offset 4096 and the object would grow with each pass. With it, passes after the first
    // overwrite the same bytes.
    TEE_SeekObjectData(h, 0, TEE_DATA_SEEK_SET);
    if (TEE_WriteObjectData(h, data, size) != TEE_SUCCESS) {
      state.SkipWithError("write failed");
      break;
    }
  }
  // Deleting frees the ID for the next call of this function, which creates "bench-w" again for
  // the other size or a longer run.
  TEE_CloseAndDeletePersistentObject1(h);
  TEE_Free(data);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_PersistentObjectWrite)->Arg(4096)->Arg(65536);

void BM_PersistentObjectRead(benchmark::State &state) {
  the_world();
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  auto *data = static_cast<uint8_t *>(TEE_Malloc(size, 0));
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  // The object gets its full size at creation, from a buffer that TEE_Malloc with hint 0 has
  // zero-filled.
  if (TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, "bench-r", 7, kFlags, nullptr, data, size, &h) != TEE_SUCCESS) {
    state.SkipWithError("create failed");
    return;
  }
  for (auto _ : state) {
    uint32_t n = 0;
    TEE_SeekObjectData(h, 0, TEE_DATA_SEEK_SET);
    // Reading at the end of the data succeeds with a count of 0, so the count is checked as well
    // as the result.
    if (TEE_ReadObjectData(h, data, size, &n) != TEE_SUCCESS || n != size) {
      state.SkipWithError("read failed");
      break;
    }
  }
  TEE_CloseAndDeletePersistentObject1(h);
  TEE_Free(data);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_PersistentObjectRead)->Arg(4096)->Arg(65536);

// The same bytes written to a plain file of the normal world's file system.
void BM_PlainFileWrite(benchmark::State &state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> data(size);
  for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) {
    // Truncation makes each pass start from an empty file; the open and close are part of the
    // measured time.
    int fd = efs_open("/bench_plain", EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
    // A failed open becomes -1 here, so one comparison below catches both open and write errors.
    int32_t n = fd >= 0 ? efs_write(fd, data.data(), size) : -1;
    if (fd >= 0) efs_close(fd);
    if (n != static_cast<int32_t>(size)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_PlainFileWrite)->Arg(4096)->Arg(65536);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // The benchmark bodies run inside fst::run, after the command line has been parsed.
  fst::run([] { benchmark::RunSpecifiedBenchmarks(); });
  benchmark::Shutdown();
  return 0;
}
