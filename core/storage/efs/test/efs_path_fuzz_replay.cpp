// Replay driver of the path-resolver fuzz entry for compilers without
// libFuzzer: the seed corpus, then deterministic random mutations of it.
//   efs_path_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]]
//   efs_path_fuzz_replay FILE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bam_env.h"
#include "efs_path_fuzz.h"
#include "fs_device.h"
#include "fs_osal.h"

namespace {

using bytes = std::vector<uint8_t>;

struct rng {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (uint32_t)(s >> 16);
  }
  uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

bytes read_file(const std::string &path) {
  bytes out;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
  }
  return out;
}

std::vector<bytes> read_corpus(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<bytes> corpus;
  for (const auto &n : names) corpus.push_back(read_file(n));
  return corpus;
}

// Byte mutations plus the path pieces a resolver trips on.
bytes mutate(const std::vector<bytes> &corpus, rng &r) {
  static const char *kPieces[] = {"/", "//", "/.", "/..", "../", "./", "\nl", "\nc/", "|", "\n", "a/b/c"};
  bytes b = corpus[r.below((uint32_t)corpus.size())];
  uint32_t steps = 1 + r.below(4);
  for (uint32_t i = 0; i < steps; i++) {
    uint32_t at = r.below((uint32_t)b.size() + 1);
    switch (r.below(6)) {
    case 0:
      if (!b.empty()) b[at % b.size()] ^= (uint8_t)(1u << r.below(8));
      break;
    case 1: b.insert(b.begin() + at, (uint8_t)r.next()); break;
    case 2:
      if (!b.empty()) b.erase(b.begin() + at % b.size());
      break;
    case 3: {
      const char *p = kPieces[r.below(sizeof kPieces / sizeof kPieces[0])];
      b.insert(b.begin() + at, p, p + __builtin_strlen(p));
      break;
    }
    case 4: {
      const bytes &other = corpus[r.below((uint32_t)corpus.size())];
      b.insert(b.begin() + at, other.begin(), other.end());
      break;
    }
    case 5: b.resize(at); break;
    }
  }
  if (b.size() > 4096) b.resize(4096);
  return b;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s CORPUS_DIR [MUTATIONS [SEED]] | FILE\n", argv[0]);
    return 2;
  }
  struct stat st;
  if (stat(argv[1], &st) != 0) {
    fprintf(stderr, "%s: no such corpus or file\n", argv[1]);
    return 2;
  }
  bool one = S_ISREG(st.st_mode);
  std::vector<bytes> corpus = one ? std::vector<bytes>{read_file(argv[1])} : read_corpus(argv[1]);
  if (corpus.empty()) {
    fprintf(stderr, "%s: empty corpus\n", argv[1]);
    return 2;
  }
  uint32_t mutations = one ? 0 : (argc > 2 ? (uint32_t)strtoul(argv[2], nullptr, 0) : 2000);
  rng r{argc > 3 ? strtoull(argv[3], nullptr, 0) : 0x9E3779B97F4A7C15ull};
  uint32_t runs = 0;
  bmt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    for (const bytes &b : corpus) {
      LLVMFuzzerTestOneInput(b.data(), b.size());
      runs++;
    }
    for (uint32_t i = 0; i < mutations; i++) {
      bytes b = mutate(corpus, r);
      LLVMFuzzerTestOneInput(b.data(), b.size());
      runs++;
    }
  });
  if (efs_path_fuzz_resolved() == 0) {
    fprintf(stderr, "efs_path_fuzz_replay: none of %u inputs resolved a path\n", runs);
    return 1;
  }
  printf("efs_path_fuzz_replay: %u inputs, %u paths resolved, no faults\n", runs, efs_path_fuzz_resolved());
  return 0;
}
