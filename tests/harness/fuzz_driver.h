// libFuzzer's driver of the fuzz entries that run inside a booted board: the
// fuzzing loop runs inside the entry's own set-up (the one its replay driver
// runs the corpus in), on the set-up's kernel thread. The entry's input cap
// is libFuzzer's -max_len unless one is given. With resets set, libFuzzer
// runs in a child process and a designed reset ends its input only
// (fuzz_reset.h): the next child, given what is left of -max_total_time and
// -runs, goes on over the corpus (which holds what the last one found), and
// ends an input that ended by a designed reset before at once.
//   <target> [libFuzzer flags] [CORPUS_DIR...]
#ifndef HARNESS_FUZZ_DRIVER_H
#define HARNESS_FUZZ_DRIVER_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "fuzz_reset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerRunDriver(int *argc, char ***argv, int (*callback)(const uint8_t *data, size_t size));

namespace harness {

using fuzz_around = std::function<void(const std::function<void()> &)>;

namespace driver_detail {

inline int supervised_one(const uint8_t *data, size_t size) {
  reset_shared *shared = reset_state();
  uint64_t h = input_hash(data, size);
  for (uint32_t i = 0; i < shared->skipped_n; i++)
    if (shared->skipped[i] == h) return 0;
  shared->current = h;
  shared->due = 0;
  LLVMFuzzerTestOneInput(data, size);
  shared->runs++;
  return 0;
}

// The value of the last -name=N flag, or -1.
inline long long flag_value(const std::vector<std::string> &args, const char *name) {
  long long v = -1;
  size_t n = strlen(name);
  for (size_t i = 1; i < args.size(); i++)
    if (args[i].compare(0, n, name) == 0) v = atoll(args[i].c_str() + n);
  return v;
}

inline void set_flag(std::vector<std::string> &args, const char *name, long long v) {
  size_t n = strlen(name);
  for (size_t i = 1; i < args.size(); i++)
    if (args[i].compare(0, n, name) == 0) args[i] = name + std::to_string(v);
}

inline int run(std::vector<std::string> args, const fuzz_around &around, int (*one)(const uint8_t *, size_t)) {
  std::vector<char *> v;
  for (std::string &a : args) v.push_back(a.data());
  int n = (int)v.size();
  v.push_back(nullptr);
  char **p = v.data();
  int status = 0;
  around([&] { status = LLVMFuzzerRunDriver(&n, &p, one); });
  return status;
}

}  // namespace driver_detail

inline int fuzz_driver_main(int argc, char **argv, size_t max_len, const fuzz_around &around, bool resets = false) {
  using namespace driver_detail;
  std::vector<std::string> args(argv, argv + argc);
  if (max_len && argc > 0 && flag_value(args, "-max_len=") < 0)
    args.insert(args.begin() + 1, "-max_len=" + std::to_string(max_len));
  if (!resets) return run(args, around, LLVMFuzzerTestOneInput);
  reset_shared *shared = reset_state();
  const long long seconds = flag_value(args, "-max_total_time="), runs = flag_value(args, "-runs=");
  const time_t start = time(nullptr);
  for (;;) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      return 1;
    }
    if (pid == 0) exit(run(args, around, supervised_one));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) return 1;
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == BOARD_EXIT_RESET && shared->due)) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      fprintf(stderr, "%s: ended by signal %d\n", argv[0], WTERMSIG(status));
      return 128 + WTERMSIG(status);
    }
    shared->resets++;
    shared->runs++;
    if (shared->skipped_n < sizeof shared->skipped / sizeof shared->skipped[0])
      shared->skipped[shared->skipped_n++] = shared->current;
    fprintf(stderr, "%s: input %016llx ended by a designed reset (%llu so far); going on\n", argv[0],
            (unsigned long long)shared->current, (unsigned long long)shared->resets);
    if (seconds > 0) {
      long long left = seconds - (long long)(time(nullptr) - start);
      if (left <= 0) return 0;
      set_flag(args, "-max_total_time=", left);
    }
    if (runs >= 0) {
      long long left = runs - (long long)shared->runs;
      if (left <= 0) return 0;
      set_flag(args, "-runs=", left);
    }
  }
}

}  // namespace harness

#endif
