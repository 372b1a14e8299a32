// Bytes taken off the front or the end of a packet; items emptied on the
// way go back to their pools.
#include <string.h>

#include "dsm_packet.h"
#include "dsmi.h"
#include "err.h"

namespace {

// Bounded walk: true when the packet holds at least length bytes.
bool holds(const dsm_item_type *item, uint32_t length) {
  uint32_t seen = 0;
  for (; item != nullptr && seen < length; item = item->next) seen += item->used;
  return seen >= length;
}

}  // namespace

extern "C" uint16_t dsm_pullup(dsm_item_type **packet, void *buf, uint16_t length, const char *file, uint32_t line) {
  if (packet == nullptr) return 0;
  auto *out = static_cast<uint8_t *>(buf);
  uint16_t removed = 0;
  while (removed < length && *packet != nullptr) {
    dsm_item_type *item = *packet;
    dsmi_verify_item(item);
    uint16_t n = dsmi::min16(item->used, length - removed);
    if (out != nullptr) {
      memcpy(out, item->data, n);
      out += n;
    }
    item->data += n;
    item->used = static_cast<uint16_t>(item->used - n);
    item->size = static_cast<uint16_t>(item->size - n);
    dsmi::touch(item, file, line);
    removed = static_cast<uint16_t>(removed + n);
    if (item->used == 0) *packet = dsm_free_buffer(item, file, line);
  }
  return removed;
}

extern "C" uint16_t dsm_pullup_tail(dsm_item_type **packet, void *buf, uint16_t length, const char *file,
                                    uint32_t line) {
  if (packet == nullptr || *packet == nullptr) return 0;
  uint32_t total = dsm_length_packet(*packet);
  uint32_t keep = total > length ? total - length : 0;
  auto *out = static_cast<uint8_t *>(buf);
  uint16_t removed = 0;
  dsm_item_type **link = packet;
  while (*link != nullptr) {
    dsm_item_type *item = *link;
    dsmi_verify_item(item);
    dsmi::touch(item, file, line);
    if (item->used <= keep) {
      keep -= item->used;
      link = &item->next;
      continue;
    }
    uint16_t n = dsmi::min16(item->used - keep, length - removed);
    if (out != nullptr) {
      memcpy(out, item->data + keep, n);
      out += n;
    }
    item->used = static_cast<uint16_t>(item->used - n);
    removed = static_cast<uint16_t>(removed + n);
    keep = 0;
    if (item->used == 0)
      *link = dsm_free_buffer(item, file, line);
    else
      link = &item->next;
  }
  return removed;
}

extern "C" int32_t dsm_pull8(dsm_item_type **packet, const char *file, uint32_t line) {
  if (packet == nullptr || *packet == nullptr) return -1;
  dsm_item_type *item = *packet;
  if (item->used > 1) {
    dsmi_verify_item(item);
    uint8_t byte = *item->data++;
    item->used--;
    item->size--;
    dsmi::touch(item, file, line);
    return byte;
  }
  uint8_t byte;
  return dsm_pullup(packet, &byte, 1, file, line) == 1 ? byte : -1;
}

extern "C" int32_t dsm_pull16(dsm_item_type **packet, const char *file, uint32_t line) {
  uint8_t b[2];
  if (dsm_pullup(packet, b, sizeof b, file, line) != sizeof b) return -1;
  return (b[0] << 8) | b[1];
}

extern "C" int64_t dsm_pull32(dsm_item_type **packet, const char *file, uint32_t line) {
  // A short packet is left whole: its bytes are not a value, and 0 would
  // read as one.
  if (packet == nullptr || !holds(*packet, 4)) return -1;
  uint8_t b[4];
  if (dsm_pullup(packet, b, sizeof b, file, line) != sizeof b) return -1;
  return (static_cast<int64_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}
