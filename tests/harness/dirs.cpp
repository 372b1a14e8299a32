#include "dirs.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace harness {

namespace {
// The test process's id goes in the environment of the binary a death test
// runs again for one case, which finds its parent there; a forked child
// keeps its parent's value.
constexpr char kOwnerVar[] = "HX300_TEST_PID";

pid_t owner_at_start() {
  const char *v = getenv(kOwnerVar);
  if (v && atoi(v) == getppid()) return getppid();
  setenv(kOwnerVar, std::to_string(getpid()).c_str(), 1);
  return getpid();
}
const pid_t g_owner = owner_at_start();

bool is_owner() { return getpid() == g_owner; }

std::filesystem::path children_dir() {
  return std::filesystem::temp_directory_path() / ("hx300-children-" + std::to_string(g_owner));
}

// A state holds a 69 MB NAND image: the directories a test made go when its
// process ends, or a run of the suite leaves tens of gigabytes in /tmp. A
// forked child that ends by exit leaves its parent's alone.
struct made_dirs {
  std::vector<std::filesystem::path> dirs;
  ~made_dirs() {
    if (!is_owner()) return;
    std::error_code ec;
    for (const auto &d : dirs) std::filesystem::remove_all(d, ec);
    std::filesystem::remove_all(children_dir(), ec);
  }
};
made_dirs g_made;
}  // namespace

std::string fresh_state_dir(const std::string &name) {
  const std::string pid = std::to_string(getpid());
  std::filesystem::path dir = is_owner() ? std::filesystem::temp_directory_path() / ("hx300-" + name + "-" + pid)
                                         : children_dir() / (name + "-" + pid);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  if (is_owner()) g_made.dirs.push_back(dir);
  return dir.string();
}

void remove_child_state_dirs() {
  std::error_code ec;
  if (is_owner()) std::filesystem::remove_all(children_dir(), ec);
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

