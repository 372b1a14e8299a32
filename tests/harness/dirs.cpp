#include "dirs.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

working_dir::working_dir(const std::string &prefix) {
  const char *t = getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + prefix + "_XXXXXX";
  std::vector<char> b(tmpl.begin(), tmpl.end());
  b.push_back(0);
  char cwd[4096];
  old = getcwd(cwd, sizeof cwd) ? cwd : ".";
  if (mkdtemp(b.data()) && chdir(b.data()) == 0) path = b.data();
}

working_dir::~working_dir() {
  if (chdir(old.c_str()) != 0) return;
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::string file_bytes(const char *path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace harness

