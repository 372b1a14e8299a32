// The flash tests' boot: the DAL and the BAM driver on a fresh board whose
// NAND image lives in the test's own directory, and the driver's state made
// fresh for it.
#ifndef FLASH_ENV_H
#define FLASH_ENV_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "board_nand.h"
#include "flash.h"

namespace flt {

// A fresh directory for one test's image (removed first).
std::string fresh_dir(const std::string &name);
// Boots with the image in dir (and the board's default partition table
// unless the test set its own) and runs body as the test's thread.
void run(const std::string &dir, const std::function<void()> &body, bool default_table = true,
         board_clock_mode clock = BOARD_CLOCK_VIRTUAL);

// A client with the named partition open (the test fails without one).
struct part {
  flash_client *c = nullptr;
  const flash_ops *ops = nullptr;
  flash_info info{};
  explicit part(const char *name);
  ~part();
  int read(uint32_t page, uint8_t *main, uint32_t count = 1, uint32_t mode = FLASH_READ_MAIN, uint8_t *spare = nullptr);
  int write(uint32_t page, const uint8_t *main, uint32_t count = 1, uint32_t mode = FLASH_READ_MAIN,
            const uint8_t *spare = nullptr);
  int erase(uint32_t block);
};

std::vector<uint8_t> file_bytes(const std::string &path);

}  // namespace flt

#endif
