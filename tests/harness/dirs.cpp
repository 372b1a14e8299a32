#include "dirs.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

namespace harness {

namespace {
// A state holds a 69 MB NAND image: the directories a test made go when its
// process ends, or a run of the suite leaves tens of gigabytes in /tmp.
struct made_dirs {
  std::vector<std::filesystem::path> dirs;
  ~made_dirs() {
    std::error_code ec;
    for (const auto &d : dirs) std::filesystem::remove_all(d, ec);
  }
};
made_dirs g_made;
}  // namespace

std::string fresh_state_dir(const std::string &name) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("hx300-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  g_made.dirs.push_back(dir);
  return dir.string();
}

}  // namespace harness
