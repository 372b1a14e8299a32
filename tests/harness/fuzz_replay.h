// The replay driver of the fuzz targets, for compilers without libFuzzer:
// every file of the seed corpus, then deterministic random mutations of
// them, each handed to the target's entry.
//   <target> CORPUS_DIR [MUTATIONS]
#ifndef HARNESS_FUZZ_REPLAY_H
#define HARNESS_FUZZ_REPLAY_H

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace harness {

using fuzz_bytes = std::vector<uint8_t>;

// Runs the corpus unchanged first, then mutated copies. Returns 2 without a directory argument or
// any seed; run_one returns nothing, so a failing input has to end the process itself.
inline int fuzz_replay_main(int argc, char **argv, const char *name, uint64_t seed,
                            void (*run_one)(const fuzz_bytes &)) {
  if (argc < 2) return 2;
  std::vector<std::string> names;
  if (DIR *d = opendir(argv[1])) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(std::string(argv[1]) + "/" + e->d_name);
    closedir(d);
  }
  // readdir promises no order; sorting keeps each corpus index, and so each mutation, the same for
  // the same files and seed.
  std::sort(names.begin(), names.end());
  std::vector<fuzz_bytes> corpus;
  for (const auto &n : names) {
    fuzz_bytes b;
    if (FILE *f = fopen(n.c_str(), "rb")) {
      int c;
      while ((c = fgetc(f)) != EOF) b.push_back((uint8_t)c);
      fclose(f);
    }
    corpus.push_back(b);
  }
  if (corpus.empty()) return 2;
  for (const fuzz_bytes &b : corpus) run_one(b);
  unsigned long mutations = argc > 2 ? strtoul(argv[2], nullptr, 0) : 1000;
  uint64_t s = seed;
  // A xorshift generator: a state of zero would stay zero, so the seed must be nonzero.
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (uint32_t)(s >> 16);
  };
  for (unsigned long i = 0; i < mutations; i++) {
    fuzz_bytes b = corpus[next() % corpus.size()];
    // One to eight edits. Erasing can empty the input, and the check then stops the loop before
    // next() % b.size() divides by zero.
    for (uint32_t e = 0, edits = 1 + next() % 8; e < edits && !b.empty(); e++) {
      uint32_t at = next() % b.size();
      switch (next() % 4) {
      case 0: b[at] = (uint8_t)next(); break;
      case 1: b[at] ^= (uint8_t)(1u << (next() % 8)); break;
      // at is below the size, so the new byte lands before an existing one, never at the end.
      case 2: b.insert(b.begin() + at, (uint8_t)next()); break;
      default: b.erase(b.begin() + at); break;
      }
    }
    run_one(b);
  }
  printf("%s: %zu seeds, %lu mutations\n", name, corpus.size(), mutations);
  return 0;
}

}  // namespace harness

#endif
