// The replay driver of the fuzz entries that run inside a booted service,
// for compilers without libFuzzer: the seed corpus, then deterministic
// random mutations of it (the byte edits a fuzzer starts with, plus the
// entry's own dictionary of pieces), each handed to LLVMFuzzerTestOneInput.
// With a file argument it replays just that input.
//   <target> CORPUS_DIR [MUTATIONS [SEED]]
//   <target> FILE
#ifndef HARNESS_FUZZ_CORPUS_REPLAY_H
#define HARNESS_FUZZ_CORPUS_REPLAY_H

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace harness {

using replay_bytes = std::vector<uint8_t>;

struct replay_spec {
  uint32_t default_mutations;
  std::vector<replay_bytes> pieces;  // inserted whole by one of the mutations
  size_t max_size;                   // 0: no cap
  // Runs the inputs inside what the entry needs booted.
  std::function<void(const std::function<void()> &)> around;
};

namespace replay_detail {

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

inline replay_bytes read_file(const std::string &path) {
  replay_bytes out;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
  }
  return out;
}

inline std::vector<replay_bytes> read_corpus(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<replay_bytes> corpus;
  for (const auto &n : names) corpus.push_back(read_file(n));
  return corpus;
}

inline replay_bytes mutate(const std::vector<replay_bytes> &corpus, const replay_spec &spec, rng &r) {
  replay_bytes b = corpus[r.below((uint32_t)corpus.size())];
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
    case 4:
      if (!spec.pieces.empty()) {
        const replay_bytes &p = spec.pieces[r.below((uint32_t)spec.pieces.size())];
        b.insert(b.begin() + at, p.begin(), p.end());
      }
      break;
    case 5: {
      const replay_bytes &other = corpus[r.below((uint32_t)corpus.size())];
      b.insert(b.begin() + at, other.begin(), other.end());
      break;
    }
    case 6:
      b.resize(at);
      break;
    }
  }
  if (spec.max_size && b.size() > spec.max_size) b.resize(spec.max_size);
  return b;
}

}  // namespace replay_detail

// Returns the process status: 0 when every input ran, 2 for a bad
// argument; *runs counts the inputs.
inline int replay_corpus_main(int argc, char **argv, const replay_spec &spec, uint32_t *runs) {
  using namespace replay_detail;
  *runs = 0;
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
  std::vector<replay_bytes> corpus = one ? std::vector<replay_bytes>{read_file(argv[1])} : read_corpus(argv[1]);
  if (corpus.empty()) {
    fprintf(stderr, "%s: empty corpus\n", argv[1]);
    return 2;
  }
  uint32_t mutations = one ? 0 : (argc > 2 ? (uint32_t)strtoul(argv[2], nullptr, 0) : spec.default_mutations);
  rng r{argc > 3 ? strtoull(argv[3], nullptr, 0) : 0x9E3779B97F4A7C15ull};
  spec.around([&] {
    for (const replay_bytes &b : corpus) {
      LLVMFuzzerTestOneInput(b.data(), b.size());
      (*runs)++;
    }
    for (uint32_t i = 0; i < mutations; i++) {
      replay_bytes b = mutate(corpus, spec, r);
      LLVMFuzzerTestOneInput(b.data(), b.size());
      (*runs)++;
    }
  });
  return 0;
}

}  // namespace harness

#endif
