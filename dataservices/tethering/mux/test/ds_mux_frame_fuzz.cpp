// Fuzz entry of the frame decoder: the first octet is the size of the
// pieces the rest arrives in (0: one piece). DLCI 1 takes at most 31 bytes
// of information (N1), the others what the codec carries. Every decoded
// frame holds as many information bytes as its length says and no more
// than its N1, a valid one encodes back to a frame that decodes to the same
// record, and no item is left behind.
#include "ds_mux_frame_fuzz.h"

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "ds_mux_utils.h"
#include "dsm_packet.h"
#include "kernel_fixture.h"

namespace {

constexpr const char *kFile = __FILE_NAME__;
uint32_t g_frames;

uint16_t fuzz_n1(uint8_t dlci) { return static_cast<uint16_t>(dlci == 1 ? 31 : DS_MUX_MAX_FRAME_LEN); }

void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "ds_mux_frame_fuzz: %s\n", what);
  abort();
}

std::vector<uint8_t> flat(const dsm_item_type *chain) {
  std::vector<uint8_t> out(dsm_length_packet(chain));
  if (!out.empty()) dsm_extract(chain, 0, out.data(), static_cast<uint16_t>(out.size()));
  return out;
}

void round_trip(const ds_mux_frame *f) {
  dsm_item_type *info = nullptr;
  std::vector<uint8_t> bytes = flat(f->information);
  if (!bytes.empty() && dsm_pushdown_tail(&info, bytes.data(), static_cast<uint16_t>(bytes.size()),
                                          &dsm_large_item_pool, kFile, __LINE__) != bytes.size()) {
    dsm_free_packet(&info, kFile, __LINE__);
    return;  // the pool's bound
  }
  ds_mux_frame_hdr hdr{};
  hdr.frame_type = f->frame_type;
  hdr.dlci = f->dlci;
  hdr.cr = f->cr;
  hdr.pf = f->pf;
  hdr.length = f->length;
  check(ds_mux_util_encode_frame(&info, &hdr) == 0, "a valid frame does not encode");
  ds_mux_io_rx_info rx{};
  check(ds_mux_util_decode_input(&info, &rx) == 0, "an encoded frame does not decode");
  ds_mux_frame *back = ds_mux_util_dequeue_frame(&rx);
  check(back != nullptr && rx.head == nullptr, "not one frame back");
  check(back->frame_type == f->frame_type && back->dlci == f->dlci && back->cr == f->cr && back->pf == f->pf &&
            back->length == f->length && flat(back->information) == flat(f->information),
        "the frame came back changed");
  ds_mux_util_free_frame(back);
  ds_mux_util_reset_rx(&rx);
}

}  // namespace

uint32_t ds_mux_frame_fuzz_frames() { return g_frames; }

void ds_mux_frame_fuzz_around(const std::function<void()> &inputs) {
  kt::run([&] {
    dsm_init();
    inputs();
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) dsm_remove_pool(pool);
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (size > kDsMuxFrameFuzzMaxInput) size = kDsMuxFrameFuzzMaxInput;
  size_t piece = data[0] ? data[0] : size;
  ds_mux_io_rx_info rx{};
  rx.info_limit = fuzz_n1;
  for (size_t at = 1; at < size; at += piece) {
    size_t n = size - at < piece ? size - at : piece;
    dsm_item_type *chain = dsm_buf_to_packet(data + at, static_cast<uint16_t>(n));
    // Tiny pieces of a long frame may hold every small item: the pool's
    // bound, not a fault of the decoder.
    if (chain == nullptr) break;
    int r = ds_mux_util_decode_input(&chain, &rx);
    check(r == 0 || r == 1, "a result outside 0 and 1");
    check(chain == nullptr, "input left over");
    while (ds_mux_frame *f = ds_mux_util_dequeue_frame(&rx)) {
      ++g_frames;
      check(dsm_length_packet(f->information) == f->length, "information and length differ");
      check(f->length <= fuzz_n1(f->dlci), "a frame longer than its N1");
      if (ds_mux_io_validate_frame(f)) round_trip(f);
      ds_mux_util_free_frame(f);
    }
  }
  ds_mux_util_reset_rx(&rx);
  for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool})
    check(pool->free_count == pool->item_count, "an item was not freed");
  return 0;
}
