// Bounded reading of the remote's SMP2P item.
#include "smp2p_item.h"

#include <string.h>

namespace smp2p_item {

namespace {

void copy_in(void *dst, const volatile uint8_t *src, uint32_t n) {
  auto *d = static_cast<uint8_t *>(dst);
  for (uint32_t i = 0; i < n; i++) d[i] = src[i];
}

}  // namespace

check_result read_remote(const volatile uint8_t *item, uint32_t size, uint32_t max_entries, remote_view *view) {
  if (!item || size < kHeaderSize) return check_result::too_small;
  header h;
  // The header is copied once, so every check and the resulting view use the same values even if
  // the remote writes meanwhile.
  copy_in(&h, item, sizeof h);
  if (h.magic != kMagic) return check_result::bad_magic;
  if (h.total > max_entries) return check_result::bad_total;
  if ((h.version_features & 0xFFu) == 0) return check_result::bad_version;
  // The size check above keeps this subtraction from wrapping. An item of 340 bytes has room for
  // (340 - 20) / 20 = 16 entries.
  uint32_t room = (size - kHeaderSize) / kEntrySize;
  uint32_t valid = h.valid;
  if (valid > h.total) valid = h.total;
  if (valid > room) valid = room;
  *view = remote_view{h.version_features, h.flags, h.total, valid};
  return check_result::ok;
}

entry read_entry(const volatile uint8_t *item, uint32_t index) {
  entry e;
  copy_in(&e, item + kHeaderSize + index * kEntrySize, sizeof e);
  return e;
}

// All 16 bytes are compared, so name must be a full 16-byte buffer with the same padding as the
// remote's; a shorter string would be read past its end.
int32_t find_entry(const volatile uint8_t *item, const remote_view &view, const char name[16]) {
  for (uint32_t i = 0; i < view.valid; i++) {
    entry e = read_entry(item, i);
    if (memcmp(e.name, name, sizeof e.name) == 0) return (int32_t)i;
  }
  return -1;
}

}  // namespace smp2p_item
