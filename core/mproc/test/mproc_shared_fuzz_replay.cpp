// Replay driver of the shared-memory readers' fuzz entry for compilers
// without libFuzzer: the seed corpus, then deterministic mutations of it.
//   mproc_shared_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]]
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Feeds the fuzz entry each corpus file unchanged, then mutated copies of randomly picked ones.
// The random numbers come from one global state seeded in main, so the same corpus, count and seed
// repeat the same inputs. A failed check aborts inside the entry, so the closing line prints only
// when every input got through.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using bytes = std::vector<uint8_t>;

uint64_t g_state;
uint32_t next() {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 7;
  g_state ^= g_state << 17;
  return (uint32_t)(g_state >> 16);
}
// Gives 0 to n - 1; n of 0 gives 0 without dividing or drawing a number.
uint32_t below(uint32_t n) { return n ? next() % n : 0; }

// Remote writers get words wrong more often than bytes: besides bit flips
// and truncation, whole little-endian words are set to edge values.
bytes mutate(bytes b) {
  static const uint32_t kEdges[] = {0, 1, 0xA5A5, 0x7FFFFFFF, 0xFFFFFFFF, 0x10000, 1024, 1025, 4096};
  for (uint32_t steps = 1 + below(4); steps-- > 0;) {
    if (b.size() < 2) break;
    // Starts at 1 because byte 0 picks the reader; truncating here therefore leaves at least that
    // byte.
    uint32_t at = 1 + below((uint32_t)b.size() - 1);
    switch (below(4)) {
    case 0: b[at] ^= (uint8_t)(1u << below(8)); break;
    case 1: b[at] = (uint8_t)next(); break;
    case 2: b.resize(at); break;
    default: {
      uint32_t v = kEdges[below(sizeof kEdges / sizeof kEdges[0])];
      // Rounds down to a multiple of four: at 6 becomes 4, and 1025 is then written as 01 04 00
      // 00, cut short at the buffer's end.
      at &= ~3u;
      for (int i = 0; i < 4 && at + i < b.size(); i++) b[at + i] = (uint8_t)(v >> (8 * i));
    }
    }
  }
  return b;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s CORPUS_DIR [MUTATIONS [SEED]]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> names;
  if (DIR *d = opendir(argv[1])) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(std::string(argv[1]) + "/" + e->d_name);
    closedir(d);
  }
  // Directory order is unspecified, and seeds are picked by index, so a repeatable run needs them
  // sorted.
  std::sort(names.begin(), names.end());
  std::vector<bytes> corpus;
  for (const std::string &n : names) {
    std::ifstream f(n, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  if (corpus.empty()) {
    fprintf(stderr, "%s: empty corpus\n", argv[1]);
    return 2;
  }
  uint32_t mutations = argc > 2 ? (uint32_t)strtoul(argv[2], nullptr, 0) : 3000;
  g_state = argc > 3 ? strtoull(argv[3], nullptr, 0) : 0x9E3779B97F4A7C15ull;
  for (const bytes &b : corpus) LLVMFuzzerTestOneInput(b.data(), b.size());
  for (uint32_t i = 0; i < mutations; i++) {
    // The seed is copied, so mutations don't pile up from one round to the next.
    bytes b = mutate(corpus[below((uint32_t)corpus.size())]);
    LLVMFuzzerTestOneInput(b.data(), b.size());
  }
  printf("mproc_shared_fuzz_replay: %zu seeds, %u mutations, no faults\n", corpus.size(), mutations);
  return 0;
}
