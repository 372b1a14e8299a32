// Replay fuzzing of the parser of what the RPM sends: each input is one
// received message (cut to a multiple of 4 and at most 64 bytes, as the
// client's receive path does), the seed corpus first, then deterministic
// mutations. Whatever the bytes, the parser must classify them and any
// error text it points at must lie inside the message.
//   rpm_wire_fuzz_replay CORPUS_DIR [MUTATIONS]
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rpm_internal.h"

namespace {

using bytes = std::vector<uint8_t>;

void run_one(const bytes &in) {
  uint32_t n = (uint32_t)std::min<size_t>(in.size(), kRpmMaxRx) & ~3u;
  if (n == 0) return;
  // A buffer of exactly the message's size, so that reads past it are caught.
  uint8_t *copy = new uint8_t[n];
  memcpy(copy, in.data(), n);
  rpm_rx_msg m = rpm_wire_parse(copy, n);
  if (m.kind > RPM_RX_FATAL) abort();
  if (m.kind == RPM_RX_ERROR && m.version == 1 && (m.error_code < 0 || m.error_code > 4)) abort();
  if (m.error_text) {
    const uint8_t *t = reinterpret_cast<const uint8_t *>(m.error_text);
    if (t < copy || t + m.error_text_len > copy + n) abort();
  }
  delete[] copy;
}

struct rng {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (uint32_t)(s >> 16);
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  std::vector<std::string> names;
  if (DIR *d = opendir(argv[1])) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(std::string(argv[1]) + "/" + e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<bytes> corpus;
  for (const auto &name : names) {
    bytes b;
    if (FILE *f = fopen(name.c_str(), "rb")) {
      int c;
      while ((c = fgetc(f)) != EOF) b.push_back((uint8_t)c);
      fclose(f);
    }
    corpus.push_back(b);
  }
  if (corpus.empty()) return 2;
  for (const bytes &b : corpus) run_one(b);
  unsigned long mutations = argc > 2 ? strtoul(argv[2], nullptr, 0) : 1000;
  rng r{0xD1B54A32D192ED03ull};
  for (unsigned long i = 0; i < mutations; i++) {
    bytes b = corpus[r.next() % corpus.size()];
    for (uint32_t e = 0, edits = 1 + r.next() % 6; e < edits && !b.empty(); e++) {
      uint32_t at = r.next() % b.size();
      switch (r.next() % 4) {
      case 0: b[at] = (uint8_t)r.next(); break;
      case 1: b[at] ^= (uint8_t)(1u << (r.next() % 8)); break;
      case 2: b.insert(b.begin() + at, (uint8_t)r.next()); break;
      default: b.erase(b.begin() + at); break;
      }
    }
    run_one(b);
  }
  printf("rpm_wire_fuzz: %zu seeds, %lu mutations\n", corpus.size(), mutations);
  return 0;
}
