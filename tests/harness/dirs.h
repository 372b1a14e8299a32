// Directories that tests make for a board's state or a NAND image, removed
// when the test process ends.
#ifndef HARNESS_DIRS_H
#define HARNESS_DIRS_H

#include <string>

namespace harness {

// A fresh directory "hx300-NAME-PID" under the temporary directory (emptied
// first if it is there).
std::string fresh_state_dir(const std::string &name);

}  // namespace harness

#endif
