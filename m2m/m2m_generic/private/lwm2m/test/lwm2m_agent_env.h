// The agent tests' board: the timers, a fresh nimb pool, a fresh file
// system as root, the RTC on the time services, the registry started and
// every trace line captured.
#ifndef LWM2M_AGENT_ENV_H
#define LWM2M_AGENT_ENV_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace lat {

struct line {
  std::string file;
  uint32_t level;
  std::string text;
};

void boot(const std::function<void()> &body);
// Runs fn on a nimb task of its own (an agent task once it claims a slot)
// and waits for it to end.
void on_task(const char *name, const std::function<void()> &fn);
// Lines traced so far, and whether one holds the text.
std::vector<line> lines();
bool traced(const std::string &part);
void clear_lines();
// Writes a file of the test file system, its directories made first.
int put(const std::string &path, const std::string &text);
// Sets the RTC to the seconds given.
void set_clock(uint32_t seconds);

}  // namespace lat

#endif
