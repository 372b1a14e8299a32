// Replay driver of the BAM descriptor fuzz entry for compilers without
// libFuzzer: the seed corpus, then deterministic random mutations of it,
// all through a booted BAM driver. With a file argument it replays just
// that input.
//   bam_desc_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]]
//   bam_desc_fuzz_replay FILE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bam_desc_fuzz.h"
#include "bam_env.h"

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

// The mutations a byte-level fuzzer starts with, plus descriptor flag bytes.
bytes mutate(const std::vector<bytes> &corpus, rng &r) {
  bytes b = corpus[r.below((uint32_t)corpus.size())];
  uint32_t steps = 1 + r.below(4);
  for (uint32_t i = 0; i < steps; i++) {
    uint32_t at = r.below((uint32_t)b.size() + 1);
    switch (r.below(7)) {
    case 0:
      if (!b.empty()) b[at % b.size()] ^= (uint8_t)(1u << r.below(8));
      break;
    case 1:
      if (!b.empty()) b[at % b.size()] = (uint8_t)r.next();
      break;
    case 2:
      b.insert(b.begin() + at, (uint8_t)r.next());
      break;
    case 3:
      if (!b.empty()) b.erase(b.begin() + at % b.size());
      break;
    case 4: {
      // Descriptor flag bytes: EOT, INT, CMD, NWD combinations.
      static const uint8_t kFlags[] = {0x40, 0x80, 0xC0, 0x08, 0x10, 0x50, 0x18};
      b.insert(b.begin() + at, kFlags[r.below(sizeof kFlags)]);
      break;
    }
    case 5: {
      const bytes &other = corpus[r.below((uint32_t)corpus.size())];
      b.insert(b.begin() + at, other.begin(), other.end());
      break;
    }
    case 6:
      b.resize(at);
      break;
    }
  }
  if (b.size() > 4096) b.resize(4096);
  return b;
}

} // namespace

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
  uint32_t mutations = one ? 0 : (argc > 2 ? (uint32_t)strtoul(argv[2], nullptr, 0) : 3000);
  rng r{argc > 3 ? strtoull(argv[3], nullptr, 0) : 0x9E3779B97F4A7C15ull};
  uint32_t runs = 0;
  bmt::run([&] {
    bam_desc_fuzz_harness(true);
    for (const bytes &b : corpus) {
      LLVMFuzzerTestOneInput(b.data(), b.size());
      runs++;
    }
    for (uint32_t i = 0; i < mutations; i++) {
      bytes b = mutate(corpus, r);
      LLVMFuzzerTestOneInput(b.data(), b.size());
      runs++;
    }
    bam_desc_fuzz_harness(false);
  });
  if (bam_desc_fuzz_events() == 0) {
    fprintf(stderr, "bam_desc_fuzz_replay: none of %u inputs completed a descriptor\n", runs);
    return 1;
  }
  printf("bam_desc_fuzz_replay: %u inputs, %u events, no faults\n", runs, bam_desc_fuzz_events());
  return 0;
}
