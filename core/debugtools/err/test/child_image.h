// What the tests that judge a child image by its dump share: a fresh
// directory, the child's run with its output in files, and its notes.
#ifndef CHILD_IMAGE_H
#define CHILD_IMAGE_H

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace child_image {

// A new directory under the test's temporary one.
inline std::filesystem::path make_dir(const char *prefix) {
  std::string tmpl = (std::filesystem::path(::testing::TempDir()) / (std::string(prefix) + "_XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// Runs argv[0] with stdout and stderr in the given files; the exit status,
// or -1 when it did not exit normally.
inline int run(const std::vector<const char *> &argv, const std::string &out, const std::string &err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<const char *> args(argv);
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, const_cast<char **>(args.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The key=value lines the child printed.
inline std::map<std::string, uint32_t> notes(const std::string &path) {
  std::map<std::string, uint32_t> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = (uint32_t)std::stoul(line.substr(eq + 1));
  }
  return out;
}

// The board ms from the note named from to a later board time. A note never
// taken reads as 0 from the map, and an unsigned difference wraps into any
// bound: both are ruled out before the difference is taken.
inline testing::AssertionResult ms_since(const std::map<std::string, uint32_t> &notes, const char *from,
                                         uint32_t later, uint32_t *ms) {
  auto it = notes.find(from);
  if (it == notes.end()) return testing::AssertionFailure() << "the child never noted " << from;
  if (later < it->second) return testing::AssertionFailure() << later << " ms comes before " << from << "=" << it->second;
  *ms = later - it->second;
  return testing::AssertionSuccess();
}
// The same between two notes; the later one must have been taken too.
inline testing::AssertionResult ms_between(const std::map<std::string, uint32_t> &notes, const char *from,
                                           const char *to, uint32_t *ms) {
  auto it = notes.find(to);
  if (it == notes.end()) return testing::AssertionFailure() << "the child never noted " << to;
  return ms_since(notes, from, it->second, ms);
}

}  // namespace child_image

#endif
