// Replay fuzzing of the power-processor transport's receive command stream:
// each input is a FIFO image (first word: the write index) walked by the
// decoder from read index 0; the seed corpus first, then deterministic
// mutations. The decoder must stay inside the FIFO and always move on.
//   xport_rpm_fuzz_replay CORPUS_DIR [MUTATIONS]
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "xport_rpm_wire.h"

namespace {

using bytes = std::vector<uint8_t>;

struct image {
  bytes data;
};

uint32_t read_word(void *ctx, uint32_t offset) {
  auto *im = static_cast<image *>(ctx);
  if (offset + 4 > im->data.size()) abort();  // the decoder wrapped wrongly
  uint32_t v;
  memcpy(&v, im->data.data() + offset, 4);
  return v;
}

void run_one(const bytes &in) {
  if (in.size() < 12) return;
  image im;
  uint32_t size = (uint32_t)((in.size() - 4) & ~7u);
  if (size == 0) return;
  im.data.assign(in.begin() + 4, in.begin() + 4 + size);
  uint32_t write;
  memcpy(&write, in.data(), 4);
  write = (write % size) & ~7u;
  uint32_t read = 0;
  for (int steps = 0; read != write && steps < 4096; steps++) {
    xport_rpm::command c;
    if (xport_rpm::decode(read_word, &im, size, read, &c) != xport_rpm::DECODED) return;
    if (c.next_read >= size || c.next_read % 8) abort();
    if (c.name[sizeof c.name - 1] != 0) abort();
    if (c.id == xport_rpm::CMD_TX_DATA && (c.data_size >= size || c.data_offset >= size)) abort();
    read = c.next_read;
  }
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
  std::vector<bytes> corpus;
  std::vector<std::string> names;
  if (DIR *d = opendir(argv[1])) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(std::string(argv[1]) + "/" + e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto &n : names) {
    bytes b;
    if (FILE *f = fopen(n.c_str(), "rb")) {
      int c;
      while ((c = fgetc(f)) != EOF) b.push_back((uint8_t)c);
      fclose(f);
    }
    corpus.push_back(b);
  }
  if (corpus.empty()) return 2;
  for (const bytes &b : corpus) run_one(b);
  unsigned long mutations = argc > 2 ? strtoul(argv[2], nullptr, 0) : 1000;
  rng r{0x9E3779B97F4A7C15ull};
  for (unsigned long i = 0; i < mutations; i++) {
    bytes b = corpus[r.next() % corpus.size()];
    uint32_t edits = 1 + r.next() % 8;
    for (uint32_t e = 0; e < edits && !b.empty(); e++) {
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
  printf("xport_rpm_fuzz: %zu seeds, %lu mutations\n", corpus.size(), mutations);
  return 0;
}
