// Replay fuzzing of the power-processor transport's receive command stream:
// each input is a FIFO image (first word: the write index) walked by the
// decoder from read index 0; the seed corpus first, then deterministic
// mutations. The decoder must stay inside the FIFO and always move on.
//   xport_rpm_fuzz_replay CORPUS_DIR [MUTATIONS]
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "fuzz_replay.h"
#include "xport_rpm_wire.h"

namespace {

using bytes = harness::fuzz_bytes;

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

}  // namespace

int main(int argc, char **argv) { return harness::fuzz_replay_main(argc, argv, "xport_rpm_fuzz", 0x9E3779B97F4A7C15ull, run_one); }
