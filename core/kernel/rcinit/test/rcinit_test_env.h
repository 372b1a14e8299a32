// Test environment of the start-up framework: a fresh board and kernel with a
// fresh framework, and an ordered log of the framework's messages and of
// what the test's entries note, with the board time of each line.
#ifndef RCINIT_TEST_ENV_H
#define RCINIT_TEST_ENV_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "rcinit.h"

namespace rct {

struct line {
  std::string text;
  uint32_t level; // 0 for the test's own notes
  uint64_t at;    // board counts
};

extern std::vector<line> lines;

void note(const std::string &text);

// Boots with the given table (the image's when null) and runs body as the
// test's main thread (priority 16, more urgent than the framework's threads).
void boot(const rcinit_table_desc *table, const std::function<void()> &body, const kt::options &opt = {});

// Index of the first line at or after from that contains needle; npos if none.
size_t find(const std::string &needle, size_t from = 0);
bool has(const std::string &needle);
uint64_t ms_between(size_t a, size_t b);

// The calling thread's name.
std::string thread_name();

} // namespace rct

#endif
