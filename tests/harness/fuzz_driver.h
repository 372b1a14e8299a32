// libFuzzer's driver of the fuzz entries that run inside a booted board: the
// fuzzing loop runs inside the entry's own set-up (the one its replay driver
// runs the corpus in), on the set-up's kernel thread. The entry's input cap
// is libFuzzer's -max_len unless one is given.
//   <target> [libFuzzer flags] [CORPUS_DIR...]
#ifndef HARNESS_FUZZ_DRIVER_H
#define HARNESS_FUZZ_DRIVER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerRunDriver(int *argc, char ***argv, int (*callback)(const uint8_t *data, size_t size));

namespace harness {

using fuzz_around = std::function<void(const std::function<void()> &)>;

inline int fuzz_driver_main(int argc, char **argv, size_t max_len, const fuzz_around &around) {
  std::vector<char *> args(argv, argv + argc);
  std::string cap = "-max_len=" + std::to_string(max_len);
  bool capped = false;
  for (int i = 1; i < argc; i++) capped |= strncmp(argv[i], "-max_len=", 9) == 0;
  if (max_len && !capped && argc > 0) args.insert(args.begin() + 1, cap.data());
  int n = (int)args.size();
  args.push_back(nullptr);
  char **v = args.data();
  int status = 0;
  around([&] { status = LLVMFuzzerRunDriver(&n, &v, LLVMFuzzerTestOneInput); });
  return status;
}

}  // namespace harness

#endif
