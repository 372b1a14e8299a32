// Fuzz entry of the BAM descriptor ring: the input is a pipe's options and
// direction, a ring of descriptors, the offset software hands the engine and
// interrupt status bits. The engine model walks the ring, the driver retires
// what completed by poll and takes the status through its interrupt path;
// nothing may read or write beyond the ring or the scratch buffers.
#include <stdlib.h>
#include <string.h>

#include "bam_desc_fuzz.h"
#include "bam_env.h"
#include "bam_internal.h"
#include "board.h"
#include "board_bam.h"

namespace {

constexpr uint32_t kRing = 128, kScratch = 0x20000, kPipe = 9;
bam_handle g_bam;
bmt::ram *g_ring, *g_scratch;
uint32_t g_events;

void on_result(bam_result_type r) {
  if (r.event) g_events++;
}

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

void bam_desc_fuzz_harness(bool on) {
  if (on) {
    bam_config_type c = bmt::blsp_config();
    g_bam = bam_init(&c, nullptr);
    check(g_bam != 0);
    g_ring = new bmt::ram(kRing);
    g_scratch = new bmt::ram(kScratch);
  } else {
    bam_deinit(g_bam, 0);
    delete g_ring;
    delete g_scratch;
  }
}

uint32_t bam_desc_fuzz_events() { return g_events; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6) return 0;
  static constexpr uint32_t kOptionBits[4] = {BAM_O_DESC_DONE, BAM_O_EOT, BAM_O_ACK_BULK, BAM_O_ERROR};
  uint32_t options = 0;
  for (int i = 0; i < 4; i++)
    if (data[0] & (1u << i)) options |= kOptionBits[i];
  uint8_t dir = data[1] & 1;
  uint32_t status = data[2];
  uint32_t evt = (uint32_t)data[3] | (uint32_t)data[4] << 8;
  uint32_t ring_size = 16 + 8 * (data[5] % 15);
  memset(g_ring->bytes(), 0, kRing);
  bam_callback_type cb = {on_result, 0};
  bam_pipe_config_type cfg = bmt::system_pipe(*g_ring, ring_size, dir, options);
  bam_pipe_handle p = bam_pipe_init(g_bam, kPipe, &cfg, (data[0] & 0x10) ? &cb : nullptr);
  check(p != 0);
  // Descriptors as the input gives them, their buffers kept in the scratch
  // area (the engine writes producer data where a descriptor points).
  size_t n = std::min<size_t>((size - 6) / 8, ring_size / 8);
  for (size_t i = 0; i < n; i++) {
    uint32_t w0, w1;
    memcpy(&w0, data + 6 + 8 * i, 4);
    memcpy(&w1, data + 10 + 8 * i, 4);
    g_ring->words()[2 * i] = g_scratch->pa + (w0 % (kScratch - 0x10000));
    g_ring->words()[2 * i + 1] = w1;
  }
  if (dir == BAM_DIR_PRODUCER) {
    uint8_t bytes[512];
    for (uint32_t i = 0; i < sizeof bytes; i++) bytes[i] = (uint8_t)i;
    board_bam_produce(BAM_BLSP1_PA, kPipe, bytes, data[4] * 2u, data[3] & 1);
  }
  board_reg_write32(BAM_BLSP1_PA + bamcore_event_reg_offset(kPipe), evt);
  board_bam_raise(BAM_BLSP1_PA, kPipe, status);
  for (int i = 0; i < 3; i++) {
    bam_result_type r{};
    r.delivery = data[2] >> 7;
    bam_pipe_poll(p, &r);
    check(r.event <= BAM_EVENT_ACK_BULK);
    if (r.event) g_events++;
  }
  check(bam_pipe_getfreecount(p) < ring_size / 8);
  bam_pipe_deinit(p);
  return 0;
}
