// Bytes put in front of a packet (into the first item's headroom when it
// has room, else into new items) and behind its last byte.
#include <string.h>

#include "dsm_packet.h"
#include "dsmi.h"
#include "err.h"
#include "f3_msg.h"

namespace {

constexpr uint32_t kTakeAtOnce = 16;

void copy_in(uint8_t *to, const void *from, uint32_t n) {
  if (from != nullptr) memcpy(to, from, n);
}

const uint8_t *advance(const void *buf, uint32_t n) {
  return buf == nullptr ? nullptr : static_cast<const uint8_t *>(buf) + n;
}

// The first item can take bytes in front only when it alone holds its own
// data area; bytes of shared items are read-only.
bool front_fits(const dsm_item_type *first, uint32_t length) {
  return first != nullptr && dsmi::owns_writable(first) && dsmi::headroom(first) >= length;
}

void grow_front(dsm_item_type *first, const void *buf, uint16_t n, const char *file, uint32_t line) {
  first->data -= n;
  first->used = static_cast<uint16_t>(first->used + n);
  first->size = static_cast<uint16_t>(first->size + n);
  copy_in(first->data, buf, n);
  dsmi::touch(first, file, line);
}

// A new chain built in front of the packet becomes its head.
void put_in_front(dsm_item_type **packet, dsm_item_type *chain, const char *file, uint32_t line) {
  dsm_append(&chain, packet, file, line);
  *packet = chain;
}

}  // namespace

extern "C" uint16_t dsm_pushdown_tail(dsm_item_type **packet, const void *buf, uint16_t length, dsm_pool_id pool,
                                      const char *file, uint32_t line) {
  if (packet == nullptr) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "dsm_pushdown_tail: null packet pointer, line %d", line);
    return 0;
  }
  dsmi::verify_pool(pool);
  dsm_item_type *last = *packet;
  uint8_t kind = 0, priority = 0;
  if (last != nullptr) {
    dsmi::verify_item(last);
    kind = last->kind;
    priority = last->priority;
    dsmi::touch(last, file, line);
    while (last->next != nullptr) last = last->next;
  }
  uint16_t added = 0;
  while (added < length) {
    uint32_t room = 0;
    if (last != nullptr && dsmi::owns_writable(last) && last->size > last->used)
      room = static_cast<uint32_t>(last->size - last->used);
    if (room == 0 && last != nullptr && last->next != nullptr) {
      last = last->next;  // the next of the items taken below
      continue;
    }
    if (room == 0) {
      // Items of a pool without data area would stay empty for ever.
      if (pool->item_size == 0) break;
      // The items the rest needs come in one hold of the pool's lock; a
      // pool that has none left says so through the single take.
      dsm_item_type *items[kTakeAtOnce];
      uint32_t want = (static_cast<uint32_t>(length - added) + pool->item_size - 1) / pool->item_size;
      uint32_t taken = dsmi::take_items(pool, items, want < kTakeAtOnce ? want : kTakeAtOnce, file, line);
      if (taken == 0 && (items[0] = dsm_new_buffer(pool, file, line)) != nullptr) taken = 1;
      if (taken == 0) {
        F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "dsm_pushdown_tail: pool %x ran dry, %d bytes left", (uintptr_t)pool,
                 length - added);
        break;
      }
      for (uint32_t i = 0; i < taken; i++) {
        items[i]->kind = kind;
        items[i]->priority = priority;
        if (i + 1 < taken) items[i]->next = items[i + 1];
      }
      if (last == nullptr)
        *packet = items[0];
      else
        last->next = items[0];
      last = items[0];
      continue;
    }
    uint16_t n = dsmi::min16(room, length - added);
    copy_in(last->data + last->used, advance(buf, added), n);
    last->used = static_cast<uint16_t>(last->used + n);
    added = static_cast<uint16_t>(added + n);
  }
  return added;
}

extern "C" uint16_t dsm_pushdown(dsm_item_type **packet, const void *buf, uint16_t length, dsm_pool_id pool,
                                 const char *file, uint32_t line) {
  if (packet == nullptr) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "dsm_pushdown: null packet pointer, line %d", line);
    return 0;
  }
  dsmi_verify_pool_id(pool);
  dsm_item_type *first = *packet;
  if (first == nullptr) return dsm_pushdown_tail(packet, buf, length, pool, file, line);
  dsmi_verify_item(first);
  if (length == 0) return 0;
  if (front_fits(first, length)) {
    grow_front(first, buf, length, file, line);
    return length;
  }
  // The old head's headroom stays empty: all bytes go into new items, which
  // a pool without data area cannot give.
  if (pool->item_size == 0) return 0;
  dsm_item_type *chain = dsm_new_buffer(pool, file, line);
  if (chain == nullptr) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "dsm_pushdown: pool %x ran dry for %d bytes", (uintptr_t)pool, length);
    return 0;
  }
  chain->kind = first->kind;
  chain->priority = first->priority;
  uint16_t added = dsm_pushdown_tail(&chain, buf, length, pool, file, line);
  put_in_front(packet, chain, file, line);
  return added;
}

extern "C" uint16_t dsm_pushdown_packed(dsm_item_type **packet, const void *buf, uint16_t length, dsm_pool_id pool,
                                        const char *file, uint32_t line) {
  if (packet == nullptr) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "dsm_pushdown_packed: null packet pointer, line %d", line);
    return 0;
  }
  dsmi_verify_pool_id(pool);
  dsm_item_type *first = *packet;
  uint16_t n = 0;
  if (first != nullptr) {
    dsmi_verify_item(first);
    if (dsmi::owns_writable(first)) n = dsmi::min16(dsmi::headroom(first), length);
  }
  uint16_t rest = static_cast<uint16_t>(length - n);

  // The new item is taken before the headroom is touched, so that a pool
  // running dry leaves the packet as it was.
  dsm_item_type *chain = nullptr;
  if (rest != 0) {
    uint32_t item_size = pool->item_size;
    // Start the first new item far enough in that the chain ends exactly at
    // the end of its last item; a pool without data area cannot pack.
    uint32_t skip = item_size == 0 ? 0 : (item_size - rest % item_size) % item_size;
    if (item_size == 0 || skip > item_size) {
      F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "dsm_pushdown_packed: pool %x cannot pack, item size %d",
               (uintptr_t)pool, item_size);
      return 0;
    }
    chain = dsm_new_buffer(pool, file, line);
    if (chain == nullptr) {
      F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "dsm_pushdown_packed: pool %x ran dry for %d bytes", (uintptr_t)pool,
               length);
      return 0;
    }
    chain->data += skip;
    chain->size = static_cast<uint16_t>(chain->size - skip);
    if (first != nullptr) {
      chain->kind = first->kind;
      chain->priority = first->priority;
    }
  }
  if (n != 0) grow_front(first, advance(buf, rest), n, file, line);
  if (chain == nullptr) return n;
  uint16_t added = dsm_pushdown_tail(&chain, buf, rest, pool, file, line);
  put_in_front(packet, chain, file, line);
  return static_cast<uint16_t>(added + n);
}
