// Directories that tests make for a board's state or a NAND image, removed
// when the test process ends.
#ifndef HARNESS_DIRS_H
#define HARNESS_DIRS_H

#include <string>

namespace harness {

// A fresh directory "hx300-NAME-PID" under the temporary directory (emptied
// first if it is there). In a death test's child (forked, or the binary
// run again for one case) it is "NAME-PID" inside the test process's
// "hx300-children-PID": the child ends by _exit, past any clean-up of its
// own, so its parent removes what it made.
std::string fresh_state_dir(const std::string &name);

// In the test process, once its children have ended: removes the
// directories they made (the process's end removes them too).
void remove_child_state_dirs();

// A fresh directory "PREFIX_XXXXXX" under $TMPDIR (or /tmp) that the
// process works in while the object lives (peers that keep their state
// under the working folder); the old working folder comes back and the
// directory goes with it. path is empty when it could not be made.
struct working_dir {
  explicit working_dir(const std::string &prefix);
  ~working_dir();
  working_dir(const working_dir &) = delete;
  working_dir &operator=(const working_dir &) = delete;
  std::string path, old;
};

// A host file's bytes (empty when it cannot be read).
std::string file_bytes(const char *path);

}  // namespace harness

#endif
