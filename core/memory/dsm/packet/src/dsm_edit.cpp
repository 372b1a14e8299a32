// Changing a packet in place: overwrite with copy-on-write of shared bytes,
// split by reference, trim, and caller memory wrapped into items.
#include <string.h>

#include "dsm_packet.h"
#include "dsmi.h"
#include "err.h"

namespace {

// Bytes seen by no other item may be written where they are.
bool writable(const dsm_item_type *item) {
  return item->references < 2 && (item->dup == nullptr || item->dup->references <= 1);
}

// Replaces the shared item at *link by a private copy of its used bytes.
// False, with nothing changed, when the pool ran out before the copy was whole.
bool make_private(dsm_item_type **link, dsm_pool_id pool, const char *file, uint32_t line) {
  dsm_item_type *shared = *link;
  dsm_item_type *copy = nullptr;
  if (dsm_pushdown_tail(&copy, shared->data, shared->used, pool, file, line) != shared->used) {
    dsm_free_packet(&copy, file, line);
    return false;
  }
  dsm_item_type *last = copy;
  for (dsm_item_type *c = copy; c != nullptr; c = c->next) {
    c->app_word = shared->app_word;
    c->kind = shared->kind;
    c->priority = shared->priority;
    last = c;
  }
  last->next = shared->next;
  *link = copy;
  shared->next = nullptr;
  dsm_free_buffer(shared, file, line);
  return true;
}

}  // namespace

extern "C" uint16_t dsm_overwrite(dsm_item_type **packet, dsm_pool_id pool, uint16_t offset, const void *buf,
                                  uint16_t length, const char *file, uint32_t line) {
  if (packet == nullptr || buf == nullptr || length == 0) ERR_FATAL(packet, buf, length);
  dsmi_verify_pool_id(pool);
  auto *in = static_cast<const uint8_t *>(buf);
  uint16_t written = 0;
  dsm_item_type **link = packet;
  while (*link != nullptr && written < length) {
    dsm_item_type *item = *link;
    dsmi_verify_item(item);
    if (item->used <= offset) {
      offset = static_cast<uint16_t>(offset - item->used);
      link = &item->next;
      continue;
    }
    if (!writable(item)) {
      if (!make_private(link, pool, file, line)) return written;
      continue;  // write into the copy, which may span several items
    }
    uint16_t n = dsmi::min16(item->used - offset, length - written);
    memcpy(item->data + offset, in + written, n);
    dsmi::touch(item, file, line);
    written = static_cast<uint16_t>(written + n);
    offset = 0;
    link = &item->next;
  }
  if (written == length) return written;
  if (offset != 0) ERR_FATAL(*packet, offset, written);
  uint16_t added = dsm_pushdown_tail(packet, in + written, static_cast<uint16_t>(length - written), pool, file, line);
  return static_cast<uint16_t>(written + added);
}

extern "C" uint16_t dsm_split_packet(dsm_item_type **packet, dsm_item_type **tail, uint16_t offset, dsm_pool_id pool,
                                     const char *file, uint32_t line) {
  if (packet == nullptr || tail == nullptr || *tail != nullptr) ERR_FATAL(packet, tail, 0);
  if (*packet == nullptr) return 0;
  dsmi_verify_pool_id(pool);
  dsmi_verify_pool_id((*packet)->pool);
  uint8_t kind = (*packet)->kind;
  uint32_t app_word = (*packet)->app_word;

  uint16_t head = 0;
  dsm_item_type **link = packet;
  while (*link != nullptr && (*link)->used <= offset) {
    dsm_item_type *item = *link;
    dsmi_verify_item(item);
    if (item->references == 0) ERR_FATAL(item, 0, 0);
    offset = static_cast<uint16_t>(offset - item->used);
    head = static_cast<uint16_t>(head + item->used);
    link = &item->next;
  }
  dsm_item_type *cut = *link;
  if (cut == nullptr) return head;
  dsmi_verify_item(cut);
  if (cut->references == 0) ERR_FATAL(cut, 0, 0);
  if (offset == 0) {
    *tail = cut;
    *link = nullptr;
    return head;
  }

  dsm_item_type *rest = dsm_new_buffer(pool, file, line);
  if (rest == nullptr) return 0;
  rest->data = cut->data + offset;
  rest->used = static_cast<uint16_t>(cut->used - offset);
  rest->size = rest->used;
  rest->app_word = app_word;
  rest->kind = kind;
  // The cut item's bytes are shared from here on: the second part holds a
  // reference on the base item, so neither part can free them under the other.
  dsm_item_type *base = cut->dup != nullptr ? cut->dup : cut;
  if (cut->dup != nullptr || cut->pool->item_size == 0) cut->size = offset;
  dsmi::ref_add(base, file, line);
  rest->dup = base;
  cut->used = offset;
  rest->next = cut->next;
  cut->next = nullptr;
  dsmi::touch(cut, file, line);
  *tail = rest;
  return static_cast<uint16_t>(head + offset);
}

extern "C" void dsm_trim_packet(dsm_item_type **packet, uint16_t length, const char *file, uint32_t line) {
  if (packet == nullptr || *packet == nullptr) return;
  dsmi::touch(*packet, file, line);
  if (length == 0) {
    dsm_free_packet(packet, file, line);
    return;
  }
  dsm_item_type **link = packet;
  while (*link != nullptr && (*link)->used <= length) {
    length = static_cast<uint16_t>(length - (*link)->used);
    link = &(*link)->next;
  }
  dsm_item_type *cut = *link;
  if (cut == nullptr) return;
  cut->used = length;
  if (length == 0) {
    dsm_free_packet(link, file, line);
  } else {
    dsm_free_packet(&cut->next, file, line);
  }
}

extern "C" uint32_t dsm_attach_memory(dsm_item_type **packet, dsm_pool_id pool, void *memory, uint32_t length,
                                      const char *file, uint32_t line) {
  if (packet == nullptr || memory == nullptr) ERR_FATAL(packet, memory, length);
  dsmi_verify_pool_id(pool);
  // Items that point outside their own data area must come from a pool that
  // has none, or every check would find them broken.
  if (pool->item_size != 0) ERR_FATAL(pool, pool->item_size, 0);
  auto *at = static_cast<uint8_t *>(memory);
  uint32_t wrapped = 0;
  dsm_item_type *last = *packet;
  while (last != nullptr && last->next != nullptr) last = last->next;
  while (wrapped < length) {
    dsm_item_type *item = dsm_new_buffer(pool, file, line);
    if (item == nullptr) break;
    uint32_t n = length - wrapped < 0xFFFFu ? length - wrapped : 0xFFFFu;
    item->data = at + wrapped;
    item->used = static_cast<uint16_t>(n);
    item->size = static_cast<uint16_t>(n);
    if (last == nullptr)
      *packet = item;
    else
      last->next = item;
    last = item;
    wrapped += n;
  }
  return wrapped;
}
