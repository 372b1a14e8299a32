// Chains of empty items sized for a length, and packets made from and
// turned back into plain buffers, on the shared small and large pools.
#include "dsm_packet.h"
#include "dsmi.h"
#include "err.h"
#include "f3_msg.h"

namespace {

constexpr uint16_t kMaxChainLength = 32767;
// Compared with the bytes still to be covered, not with the whole length, so the choice of pool
// can change along one chain.
constexpr uint32_t kBestFitLargeAbove = 512;

// Appends without walking the chain. Both pointers must start out null and be passed together each
// time, since a null last is what marks the chain as empty.
void link_behind(dsm_item_type **head, dsm_item_type **last, dsm_item_type *item) {
  if (*last == nullptr)
    *head = item;
  else
    (*last)->next = item;
  *last = item;
}

// Each part of a chain that fails half-way goes back before null is returned.
dsm_item_type *give_up(dsm_item_type *chain, uint32_t line) {
  // Frees through a local copy of the pointer, so the caller's own head still points at freed
  // items. Callers must return this result at once and not touch head again.
  dsm_free_packet(&chain, __FILE_NAME__, line);
  return nullptr;
}

}  // namespace

extern "C" dsm_item_type *dsm_alloc_chain(dsm_pool_id pool, uint16_t length, const char *file, uint32_t line) {
  dsmi_verify_pool_id(pool);
  // A pool with item_size 0 has items without a data area of their own; it would also make the
  // division below divide by zero.
  if (length == 0 || length > kMaxChainLength || pool->item_size == 0) return nullptr;
  // Rounds up: 300 bytes from a pool of 128-byte items need (300 + 127) / 128 = 3 items.
  uint32_t count = (length + pool->item_size - 1u) / pool->item_size;
  dsm_item_type *head = nullptr, *last = nullptr;
  for (uint32_t i = 0; i < count; i++) {
    dsm_item_type *item = dsm_new_buffer(pool, file, line);
    if (item == nullptr) return give_up(head, __LINE__);
    link_behind(&head, &last, item);
  }
  return head;
}

extern "C" dsm_item_type *dsm_alloc_chain_best_fit(uint32_t, uint16_t length, const char *file, uint32_t line) {
  if (length == 0 || length > kMaxChainLength) return nullptr;
  dsm_item_type *head = nullptr, *last = nullptr;
  uint32_t remaining = length;
  while (remaining != 0) {
    // With large items of 1600 bytes, say, a length of 1700 takes a large item first and then a
    // small one for the 100 bytes left.
    dsm_pool_id first = remaining > kBestFitLargeAbove ? &dsm_large_item_pool : &dsm_small_item_pool;
    dsm_pool_id second = first == &dsm_large_item_pool ? &dsm_small_item_pool : &dsm_large_item_pool;
    dsm_item_type *item = dsm_new_buffer(first, file, line);
    if (item == nullptr) item = dsm_new_buffer(second, file, line);
    if (item == nullptr) return give_up(head, __LINE__);
    link_behind(&head, &last, item);
    // The last item may hold more than is still needed. Subtracting its full size would wrap the
    // unsigned count and keep the loop going.
    remaining -= remaining < item->size ? remaining : item->size;
  }
  return head;
}

extern "C" dsm_item_type *dsm_alloc_sized_chain(uint16_t length) {
  dsm_item_type *head = nullptr, *last = nullptr;
  uint32_t remaining = length;
  while (remaining != 0) {
    dsm_item_type *item = dsm_new_buffer(&dsm_small_item_pool, __FILE_NAME__, __LINE__);
    if (item == nullptr) {
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "Couldn't allocate dsm_new_buffer for a chain of %d bytes", length);
      return give_up(head, __LINE__);
    }
    // Unlike the two allocators above, this one marks the bytes as used, so the chain already
    // counts as a packet of the full length although nothing has been written into it.
    item->used = dsmi::min16(item->size, remaining);
    remaining -= item->used;
    link_behind(&head, &last, item);
  }
  return head;
}

extern "C" dsm_item_type *dsm_buf_to_packet(const void *buf, uint16_t length) {
  if (buf == nullptr || length == 0) return nullptr;
  dsm_item_type *packet = nullptr;
  // A smaller count means that the items ran out part way. The partial packet is freed, so the
  // caller gets all the bytes or null.
  if (dsm_pushdown_tail(&packet, buf, length, &dsm_small_item_pool, __FILE_NAME__, __LINE__) != length) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "dsm_buf_to_packet: no items for %d bytes", length);
    return give_up(packet, __LINE__);
  }
  return packet;
}

extern "C" dsm_item_type *dsm_bits_to_packet(const void *buf, uint16_t bits) {
  // 13 bits take (13 + 7) / 8 = 2 bytes, and 0 bits give null. The bit count is then added into
  // the low half of app_word, where dsm_packet_to_bits looks for it; the high half is kept.
  dsm_item_type *packet = dsm_buf_to_packet(buf, static_cast<uint16_t>((bits + 7u) / 8u));
  if (packet != nullptr)
    packet->app_word = (packet->app_word & 0xFFFF0000u) | ((packet->app_word + bits) & 0xFFFFu);
  return packet;
}

extern "C" uint32_t dsm_packet_to_buf(dsm_item_type **packet, void *buf, uint32_t buf_size) {
  if (packet == nullptr || *packet == nullptr) return 0;
  if (buf == nullptr) ERR_FATAL(packet, 0, buf_size);
  auto *out = static_cast<uint8_t *>(buf);
  uint32_t copied = 0;
  // A packet's length is counted in 32 bits, a pull in 16.
  while (*packet != nullptr && copied < buf_size) {
    // 100000 bytes, for example, go out as one pull of 65535 and one of 34465.
    uint16_t n = dsmi::min16(buf_size - copied, 0xFFFFu);
    uint16_t got = dsm_pullup(packet, out + copied, n, __FILE_NAME__, __LINE__);
    copied += got;
    // A short pull means that the packet is used up.
    if (got < n) break;
  }
  dsm_free_packet(packet, __FILE_NAME__, __LINE__);
  return copied;
}

extern "C" uint16_t dsm_packet_to_bits(dsm_item_type **packet, void *buf, uint32_t buf_size) {
  if (packet == nullptr || *packet == nullptr) return 0;
  if (buf == nullptr) ERR_FATAL(packet, 0, buf_size);
  // Read ahead of the pull, which may change the first item, where the count is kept.
  uint16_t bits = static_cast<uint16_t>((*packet)->app_word & 0xFFFFu);
  if (bits == 0) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "dsm_packet_to_bits: packet %x carries no bit count", (uintptr_t)*packet);
    // The packet is neither changed nor freed here and stays with the caller.
    return 0;
  }
  uint16_t bytes = static_cast<uint16_t>((bits + 7u) / 8u);
  // If 13 bits meet a one-byte buffer, one of the two bytes is pulled and the result is 8.
  // Whatever is not pulled remains in the packet, as nothing is freed here, unlike in
  // dsm_packet_to_buf.
  uint16_t got = dsm_pullup(packet, buf, dsmi::min16(bytes, buf_size), __FILE_NAME__, __LINE__);
  if (got < bytes) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "dsm_packet_to_bits: %d bytes of %d in the packet", got, bytes);
    return static_cast<uint16_t>(8u * got);
  }
  return bits;
}
