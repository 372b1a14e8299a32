// Boots the board and kernel for a framework test and records the framework's
// messages through its message sink.
#include "rcinit_test_env.h"

#include "board.h"
#include "kernel_fixture.h"
#include "rcinit_internal.h"
#include "rcinit_msg.h"
#include "vekt.h"

namespace rct {

std::vector<line> lines;

namespace {
void sink(uint32_t level, const char *text) { lines.push_back({text, level, board_clock_now()}); }
} // namespace

void note(const std::string &text) { lines.push_back({text, 0, board_clock_now()}); }

void boot(const rcinit_table_desc *table, const std::function<void()> &body, const kt::options &opt) {
  lines.clear();
  rcinit_table_select(table);
  rcinit_reset();
  rcinit_msg_sink_set(sink);
  kt::run([&] {
    // What the boot path's application-define hook does for the RTOS layer.
    vekt_thread_init();
    vekt_tls_init();
    body();
  }, opt);
  rcinit_msg_sink_set(nullptr);
  rcinit_table_select(nullptr);
}

size_t find(const std::string &needle, size_t from) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].text.find(needle) != std::string::npos) return i;
  return std::string::npos;
}

bool has(const std::string &needle) { return find(needle) != std::string::npos; }

uint64_t ms_between(size_t a, size_t b) { return (lines[b].at - lines[a].at) / BOARD_COUNTS_PER_MS; }

std::string thread_name() {
  char name[VEKT_THREAD_NAME_LEN] = {};
  vekt_thread_get_name(name, sizeof name);
  return name;
}

} // namespace rct
