// Reading a packet without changing it: copies from an offset, a cursor
// that walks a chain, and a walk over the contiguous pieces of a range.
#include <string.h>

#include "dsm_packet.h"
#include "dsmi.h"
#include "err.h"

namespace {

// Copies up to length bytes from offset inside item on over the chain.
uint16_t copy_out(const dsm_item_type *item, uint16_t offset, uint8_t *out, uint16_t length) {
  uint16_t copied = 0;
  for (; item != nullptr && copied < length; item = item->next) {
    dsmi_verify_item(item);
    uint16_t n = dsmi::min16(item->used - offset, length - copied);
    memcpy(out + copied, item->data + offset, n);
    copied = static_cast<uint16_t>(copied + n);
    offset = 0;
  }
  return copied;
}

const dsm_item_type *skip(const dsm_item_type *item, uint16_t *offset) {
  while (item != nullptr && item->used <= *offset) {
    *offset = static_cast<uint16_t>(*offset - item->used);
    item = item->next;
  }
  return item;
}

}  // namespace

extern "C" uint16_t dsm_extract(const dsm_item_type *packet, uint16_t offset, void *buf, uint16_t length) {
  if (buf == nullptr) return 0;
  const dsm_item_type *item = skip(packet, &offset);
  return copy_out(item, offset, static_cast<uint8_t *>(buf), length);
}

extern "C" int dsm_peek_byte(const dsm_item_type *packet, uint16_t offset, uint8_t *byte) {
  return dsm_extract(packet, offset, byte, 1) == 1;
}

extern "C" int dsm_seek_extract(dsm_item_type **cursor, uint16_t *offset, void *buf, uint16_t *length) {
  if (cursor == nullptr || *cursor == nullptr || offset == nullptr) ERR_FATAL(cursor, offset, 0);
  if (buf == nullptr && length != nullptr && *length != 0) ERR_FATAL(cursor, *length, 0);
  uint16_t position = *offset;
  const dsm_item_type *item = skip(*cursor, &position);
  if (item == nullptr) {
    if (length != nullptr) *length = 0;
    return 0;
  }
  if (buf != nullptr && length != nullptr) {
    uint16_t wanted = *length;
    *length = copy_out(item, position, static_cast<uint8_t *>(buf), wanted);
    if (*length < wanted) return 0;
  }
  // The cursor stays at the first byte copied, not behind the last.
  *cursor = const_cast<dsm_item_type *>(item);
  *offset = position;
  return 1;
}

extern "C" int dsm_traverse(dsm_item_type *packet, uint16_t offset, uint16_t length, void *user,
                            dsm_traverse_cb_type callback) {
  if (callback == nullptr) ERR_FATAL(packet, 0, 0);
  // Only items shorter than the offset are passed, so an offset at the end
  // of an item yields an empty first piece there.
  dsm_item_type *item = packet;
  while (item != nullptr && item->used < offset) {
    offset = static_cast<uint16_t>(offset - item->used);
    item = item->next;
  }
  int result = 0;
  for (; item != nullptr && length != 0; item = item->next) {
    dsmi_verify_item(item);
    uint16_t n = dsmi::min16(item->used - offset, length);
    result = callback(user, item->data + offset, n);
    if (result != 0) return result;
    length = static_cast<uint16_t>(length - n);
    offset = 0;
  }
  return result;
}
