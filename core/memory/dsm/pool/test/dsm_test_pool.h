// Pools of a chosen item size and count over host memory, for the DSM
// tests: set up inside a kernel run and taken out of service at its end.
#ifndef DSM_TEST_POOL_H
#define DSM_TEST_POOL_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "board.h"
#include "dsm_pool.h"
#include "err.h"
#include "kernel_fixture.h"

namespace dsm_test {

// What a chip reset left in the board's dump.
struct fatal_dump {
  std::string file; // source file of the fatal-error site
  uint32_t params[3] = {};
  std::string free_fault_text;
};

inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs body on a fresh board in a child process that must end on the
// error-fatal path (exit status 3). The child works in a directory of its
// own, so parallel tests never share a dump.
inline fatal_dump expect_fatal(const std::function<void()> &body) {
  namespace fs = std::filesystem;
  std::string dir = (fs::path(::testing::TempDir()) / "dsm_fatal_XXXXXX").string();
  fatal_dump dump;
  if (mkdtemp(dir.data()) == nullptr) {
    ADD_FAILURE() << "no temporary directory";
    return dump;
  }
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0) _exit(99);
        kt::run(body);
      },
      ::testing::ExitedWithCode(BOARD_EXIT_RESET), "");
  std::string record = read_file(fs::path(dir) / "var" / "dump" / "err_crash_record.bin");
  if (record.size() == sizeof(err_crash_record_type)) {
    err_crash_record_type r;
    memcpy(&r, record.data(), sizeof r);
    dump.file.assign(r.file, strnlen(r.file, sizeof r.file));
    memcpy(dump.params, r.params, sizeof dump.params);
  } else {
    ADD_FAILURE() << "no crash record in the dump";
  }
  dump.free_fault_text = read_file(fs::path(dir) / "var" / "dump" / "dsm_free_fault.bin");
  fs::remove_all(dir);
  return dump;
}

constexpr const char *kFile = "dsm_test.cpp";

// The block that gives exactly `items` items on a 64-aligned address:
// 12 bytes to the first item, then stride plus a free-stack slot per item.
constexpr uint32_t mem_for(uint32_t item_size, uint32_t items) {
  uint32_t size = (item_size + 31u) & ~31u;
  return 12u + items * (size + 8u + 56u + 4u);
}

class pool {
 public:
  pool(uint16_t item_size, uint16_t items) : size_(mem_for(item_size, items)) {
    mem_ = static_cast<uint8_t *>(aligned_alloc(64, (size_ + 63u) & ~63u));
    dsm_init_pool(&record_, mem_, size_, item_size, 0, 0, kFile, __LINE__);
  }
  ~pool() {
    if (record_.cookie != DSM_POOL_COOKIE) {
      free(mem_);
      return;
    }
    if (record_.free_count != record_.item_count) {
      // Left listed (and its memory kept) so that no later walk of the pool
      // list meets freed memory.
      ADD_FAILURE() << record_.item_count - record_.free_count << " items still out";
      return;
    }
    dsm_remove_pool(&record_);
    free(mem_);
  }
  pool(const pool &) = delete;
  pool &operator=(const pool &) = delete;

  dsm_pool_id id() { return &record_; }
  dsm_pool_type *operator->() { return &record_; }

 private:
  dsm_pool_type record_{};
  uint32_t size_;
  uint8_t *mem_;
};

// The bytes a packet holds, in order.
inline std::string bytes_of(const dsm_item_type *item) {
  std::string out;
  for (; item != nullptr; item = item->next) out.append(reinterpret_cast<const char *>(item->data), item->used);
  return out;
}

inline std::vector<uint16_t> used_counts(const dsm_item_type *item) {
  std::vector<uint16_t> out;
  for (; item != nullptr; item = item->next) out.push_back(item->used);
  return out;
}

}  // namespace dsm_test

#endif
