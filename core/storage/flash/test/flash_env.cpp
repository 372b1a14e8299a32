// The flash tests' boot and partition helpers.
#include "flash_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>


#include "bam_env.h"
#include "dirs.h"

namespace flt {

// Each image is 69 MB: the directory goes when the test process ends.
std::string fresh_dir(const std::string &name) { return harness::fresh_state_dir("flash-" + name); }

// The directory and table are set before bmt::run boots the board, so the driver's first access
// already finds them. Both resets run inside the boot, on either side of body. A failed ASSERT in
// body returns from body alone, so the second reset and the two board calls at the end still
// happen.
void run(const std::string &dir, const std::function<void()> &body, bool default_table, board_clock_mode clock) {
  board_nand_use_dir(dir.c_str());
  // With default_table false, the table the caller installed beforehand stays in force.
  if (default_table) board_nand_set_partitions(nullptr, 0);
  bmt::run([&] {
    flash_driver_reset_state();
    body();
    flash_driver_reset_state();
  }, clock);
  board_nand_use_dir(nullptr);
  board_nand_set_partitions(nullptr, -2);
}

part::part(const char *name) {
  c = flash_client_attach(FLASH_DEVICE_ID);
  EXPECT_NE(c, nullptr);
  // A failed attach leaves c and ops null, and the destructor then has nothing to release.
  if (!c) return;
  ops = flash_client_ops(c);
  EXPECT_EQ(ops->open_partition(c, name), 0) << name;
  ops->get_info(c, 0, &info);
}

part::~part() {
  if (!c) return;
  ops->close(c);
  flash_client_detach(c);
}

// main must hold count pages of the mode's size: on a 4096 + 256 byte page, a raw read takes 4352
// bytes a page and the other modes 4096. Addresses are passed as 32 bits, so buffers must lie
// where the cast loses nothing.
int part::read(uint32_t page, uint8_t *main, uint32_t count, uint32_t mode, uint8_t *spare) {
  flash_page_iovec run{page, count, mode == FLASH_READ_RAW ? info.total_page_size : info.page_size, info.max_spare_udata_bytes};
  flash_dma_iovec bufs[2] = {{(uint32_t)(uintptr_t)main, 0, run.main_size_bytes * count, count},
                             {(uint32_t)(uintptr_t)spare, 0, run.spare_size_bytes * count, count}};
  return ops->read_pages(c, mode, bufs, &run);
}

int part::write(uint32_t page, const uint8_t *main, uint32_t count, uint32_t mode, const uint8_t *spare) {
  flash_page_iovec run{page, count, mode == FLASH_READ_RAW ? info.total_page_size : info.page_size, info.max_spare_udata_bytes};
  flash_dma_iovec bufs[2] = {{(uint32_t)(uintptr_t)main, 0, run.main_size_bytes * count, count},
                             {(uint32_t)(uintptr_t)spare, 0, run.spare_size_bytes * count, count}};
  return ops->write_pages(c, mode, bufs, &run);
}

int part::erase(uint32_t block) {
  int32_t result = 7;
  flash_block_vector v{block, 1, &result};
  return ops->erase_blocks(c, &v, 1);
}

std::vector<uint8_t> file_bytes(const std::string &path) {
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace flt
