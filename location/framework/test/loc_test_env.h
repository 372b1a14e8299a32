// The location tests' board: the timer services and a test file system
// booted, the location log lines caught, before the body runs.
#ifndef LOC_TEST_ENV_H
#define LOC_TEST_ENV_H

#include <functional>
#include <string>
#include <vector>

namespace loct {

void boot(const std::function<void()> &body);
// Log lines sent since the boot, as their text reads.
std::vector<std::string> &logs();
bool logged(const std::string &part);
uint32_t count_logged(const std::string &part);
// Writes a file on the test file system (directories made as needed).
void write_file(const std::string &path, const std::string &data);
// Lets every ready thread of lower priority than the body run until all
// wait: a kernel sleep of one tick on the virtual clock.
void settle();

}  // namespace loct

#endif
