// Watermark queues: the byte count of a packet queue, the drops at its
// limits and the callbacks by which producers are slowed and resumed.
#include "dsm_queue.h"

#include <stddef.h>
#include <string.h>

#include "err.h"
#include "f3_msg.h"
#include "memheap.h"

// Keeps a byte count beside a packet queue and turns its changes into callbacks. Both enqueue
// functions check the record and packet, take the record's lock, then either drop the packet or
// pass it to accept, which queues it and calls event_check; dsm_dequeue takes the length off again
// and runs the same check. dsm_queue_init has to come first, and the length of a packet must not
// change while it is queued. The offsets asserted here fit 4-byte pointers: on_each_enqueue at 48
// and its data at 52 put on_low at 56.
static_assert(offsetof(dsm_watermark_type, count) == 16 && offsetof(dsm_watermark_type, total) == 24 &&
                  offsetof(dsm_watermark_type, limit_drops) == 32 &&
                  offsetof(dsm_watermark_type, packet_limit_drop_bytes) == 44 &&
                  offsetof(dsm_watermark_type, on_each_enqueue) == 48 && offsetof(dsm_watermark_type, on_low) == 56 &&
                  offsetof(dsm_watermark_type, on_gone_empty) == 64 &&
                  offsetof(dsm_watermark_type, on_non_empty) == 72 && offsetof(dsm_watermark_type, on_high) == 80 &&
                  offsetof(dsm_watermark_type, on_discard) == 88 && offsetof(dsm_watermark_type, queue) == 92 &&
                  offsetof(dsm_watermark_type, lock_made) == 96 && offsetof(dsm_watermark_type, lock) == 100 &&
                  offsetof(dsm_watermark_type, magic) == 104,
              "watermark record layout");

namespace {

// Holds the record's mutex for a scope. release gives it back early and clears mutex_, so that the
// destructor does not unlock a second time.
class wm_lock {
 public:
  explicit wm_lock(dsm_watermark_type *wm) : mutex_(wm->lock) {
    if (vekt_pimutex_lock(mutex_) != VEKT_OK) ERR_FATAL(wm, mutex_, 0);
  }
  ~wm_lock() { release(); }
  void release() {
    if (mutex_ == nullptr) return;
    if (vekt_pimutex_unlock(mutex_) != VEKT_OK) ERR_FATAL(mutex_, 0, 0);
    mutex_ = nullptr;
  }
  wm_lock(const wm_lock &) = delete;
  wm_lock &operator=(const wm_lock &) = delete;

 private:
  vekt_mutex_t *mutex_;
};

// A record that lost its magic is only reported and served anyway.
dsm_watermark_type *checked(dsm_watermark_type *wm) {
  // dsm_queue_destroy zeroes the record, so using it afterwards ends here on the null queue.
  if (wm == nullptr || wm->queue == nullptr) ERR_FATAL(wm, 0, 0);
  if (wm->magic != DSM_WM_MAGIC)
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "dsm: watermark %x has bad magic %x", (uintptr_t)wm, wm->magic);
  return wm;
}

dsm_item_type *checked_packet(dsm_watermark_type *wm, dsm_item_type **packet) {
  if (packet == nullptr || *packet == nullptr) ERR_FATAL(wm, packet, 0);
  dsm_item_type *item = *packet;
  // A set link is taken to mean that the item still sits in a queue.
  if (item->link.next_ptr != nullptr) ERR_FATAL(wm, item, item->link.next_ptr);
  // A limit of 0 does not mean unlimited: enqueueing to such a queue is fatal.
  if (wm->limit == 0) ERR_FATAL(wm, item, 0);
  dsmi_verify_pool_id(item->pool);
  return item;
}

// Run under the record's lock after every change of count.
void event_check(dsm_watermark_type *wm, uint32_t prior, bool enqueue) {
  uint32_t count = wm->count;
  if (wm->on_non_empty != nullptr && prior == 0 && count != 0) wm->on_non_empty(wm, wm->non_empty_data);
  if (wm->on_high != nullptr && prior <= wm->high_mark && count > wm->high_mark) wm->on_high(wm, wm->high_data);
  if (wm->on_each_enqueue != nullptr && enqueue) wm->on_each_enqueue(wm, wm->each_enqueue_data);
  if (wm->on_low != nullptr && prior >= wm->low_mark && count < wm->low_mark) wm->on_low(wm, wm->low_data);
  if (wm->on_gone_empty != nullptr && prior != 0 && count == 0) wm->on_gone_empty(wm, wm->gone_empty_data);
  if (count > wm->peak) wm->peak = count;
}

bool over_limit(const dsm_watermark_type *wm, uint32_t length) {
  // Widened to 64 bits because a 32-bit sum could wrap: 0xFFFFFFF0 + 0x20 would become 0x10 and
  // pass.
  return static_cast<uint64_t>(wm->count) + length > wm->limit;
}

// Counted, reported and freed under the lock; the caller's pointer goes.
void drop_at_limit(dsm_watermark_type *wm, dsm_item_type **packet, uint32_t length, const char *file, uint32_t line) {
  wm->limit_drops++;
  wm->limit_drop_bytes += length;
  if (wm->on_discard != nullptr) wm->on_discard(wm, *packet);
  F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, "dsm: watermark %x dropped packet %x, drop %u, limit %u",
                 (unsigned)(uintptr_t)wm, (unsigned)(uintptr_t)*packet, (unsigned)wm->limit_drops,
                 (unsigned)wm->limit);
  dsm_free_packet(packet, file, line);
}

void accept(dsm_watermark_type *wm, dsm_item_type **packet, uint32_t length, bool by_priority, const char *file,
            uint32_t line) {
  dsm_item_type *item = *packet;
  wm->total += length;
  item->file = file;
  item->line = line;
  // Urgent packets queue behind the urgent ones already at the head and
  // ahead of everything else.
  void *before = nullptr;
  if (by_priority && item->priority == DSM_PRIORITY_URGENT) {
    before = queue_check(wm->queue);
    // With 11 (urgent), 1 and 2 queued, an urgent 12 stops at 1 and goes in before it. On an empty
    // or all-urgent queue before ends up null, and the packet goes to the tail.
    while (before != nullptr && static_cast<dsm_item_type *>(before)->priority == DSM_PRIORITY_URGENT)
      before = queue_next(wm->queue, before);
  }
  if (before != nullptr)
    queue_insert(wm->queue, item, before);
  else
    queue_put(wm->queue, item);
  uint32_t prior = wm->count;
  wm->count += length;
  event_check(wm, prior, true);
  *packet = nullptr;
}

}  // namespace

extern "C" void dsm_queue_init(dsm_watermark_type *wm, uint32_t limit, queue_type *queue) {
  if (wm == nullptr || queue == nullptr) ERR_FATAL(wm, queue, 0);
  // Read before the memset below, since the mutex outlives a second init. The old magic tells
  // whether there is one, so a new record must not hold that value by chance.
  vekt_mutex_t *lock = wm->lock;
  uint8_t lock_made = wm->lock_made;
  bool again = wm->magic == DSM_WM_MAGIC;
  // The kernel still lists the mutex of a queue set up before; clearing its
  // record under the kernel's feet would break that list.
  if (again && wm->queue == queue) queue_destroy(queue);
  memset(wm, 0, sizeof *wm);
  wm->limit = limit;
  memset(queue, 0, sizeof *queue);
  queue_init(queue);
  wm->queue = queue;
  if (!again) {
    lock = static_cast<vekt_mutex_t *>(sys_malloc(sizeof(vekt_mutex_t)));
    if (lock == nullptr) ERR_FATAL(wm, sizeof(vekt_mutex_t), 0);
    memset(lock, 0, sizeof *lock);
    if (vekt_pimutex_init(lock) != VEKT_OK) ERR_FATAL(wm, lock, 0);
    lock_made = 1;
  }
  wm->lock = lock;
  wm->lock_made = lock_made;
  wm->magic = DSM_WM_MAGIC;
  // No 32-bit count is greater than this, so the packet check drops nothing until
  // dsm_set_dne_q_cnt sets a limit.
  wm->packet_limit = DSM_WM_NO_PACKET_LIMIT;
}

extern "C" void dsm_enqueue(dsm_watermark_type *wm, dsm_item_type **packet, const char *file, uint32_t line) {
  checked(wm);
  dsm_item_type *item = checked_packet(wm, packet);
  uint32_t length = dsm_length_packet(item);
  wm_lock guard(wm);
  // Tested before the byte limit, so a packet over both counts only as a packet-limit drop. The
  // new packet is not in the count: a limit of 1 lets two queue up.
  if (static_cast<uint32_t>(queue_cnt(wm->queue)) > wm->packet_limit) {
    if (wm->on_discard != nullptr) wm->on_discard(wm, item);
    wm->packet_limit_drops++;
    wm->packet_limit_drop_bytes += length;
    guard.release();
    F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, "dsm: watermark %x dropped packet %x, drop %u, packet limit %u",
                   (unsigned)(uintptr_t)wm, (unsigned)(uintptr_t)*packet, (unsigned)wm->packet_limit_drops,
                   (unsigned)wm->packet_limit);
    dsm_free_packet(packet, file, line);
    return;
  }
  if (over_limit(wm, length)) {
    drop_at_limit(wm, packet, length, file, line);
    return;
  }
  accept(wm, packet, length, true, file, line);
}

extern "C" void dsm_simple_enqueue_isr(dsm_watermark_type *wm, dsm_item_type **packet, const char *file,
                                       uint32_t line) {
  checked(wm);
  dsm_item_type *item = checked_packet(wm, packet);
  // Only this item's used is counted, while dsm_dequeue measures the whole chain, so a longer
  // packet would take off more than was added.
  if (item->next != nullptr) ERR_FATAL(wm, item, item->next);
  uint32_t length = item->used;
  wm_lock guard(wm);
  if (over_limit(wm, length)) {
    drop_at_limit(wm, packet, length, file, line);
    return;
  }
  accept(wm, packet, length, false, file, line);
}

extern "C" dsm_item_type *dsm_dequeue(dsm_watermark_type *wm, const char *file, uint32_t line) {
  checked(wm);
  wm_lock guard(wm);
  auto *item = static_cast<dsm_item_type *>(queue_get(wm->queue));
  if (item == nullptr) {
    if (wm->count != 0) ERR_FATAL(wm, wm->count, 0);
    return nullptr;
  }
  item->file = file;
  item->line = line;
  uint32_t length = dsm_length_packet(item);
  uint32_t prior = wm->count;
  // The length is measured again, not remembered; a packet that grew while queued could otherwise
  // wrap the count below zero.
  if (length > prior) ERR_FATAL(wm, length, prior);
  wm->count -= length;
  event_check(wm, prior, false);
  return item;
}

extern "C" void dsm_empty_queue(dsm_watermark_type *wm, const char *file, uint32_t line) {
  // Going through dsm_dequeue takes the lock anew for each packet and lets the low and empty
  // callbacks run, unlike dsm_queue_destroy.
  for (;;) {
    dsm_item_type *packet = dsm_dequeue(wm, file, line);
    if (packet == nullptr) break;
    dsm_free_packet(&packet, file, line);
  }
}

// Asks the queue, not the byte count, and takes no record lock: with just a packet of length 0
// queued this is false although count is 0.
extern "C" int dsm_is_wm_empty(dsm_watermark_type *wm) { return queue_cnt(checked(wm)->queue) == 0; }

extern "C" uint32_t dsm_queue_cnt(dsm_watermark_type *wm) {
  checked(wm);
  wm_lock guard(wm);
  return wm->count;
}

extern "C" void dsm_set_low_wm(dsm_watermark_type *wm, uint32_t bytes) {
  checked(wm);
  wm_lock guard(wm);
  uint32_t old = wm->low_mark;
  wm->low_mark = bytes;
  // Only a count between the two marks crosses: at 150 bytes, moving from 100 to 200 calls on_low,
  // and going on to 300 does not.
  if (wm->on_low != nullptr && wm->count >= old && wm->count < bytes) wm->on_low(wm, wm->low_data);
}

extern "C" void dsm_set_hi_wm(dsm_watermark_type *wm, uint32_t bytes) {
  checked(wm);
  wm_lock guard(wm);
  uint32_t old = wm->high_mark;
  wm->high_mark = bytes;
  if (wm->on_high != nullptr && wm->count <= old && wm->count > bytes) wm->on_high(wm, wm->high_data);
}

extern "C" void dsm_set_dne(dsm_watermark_type *wm, uint32_t bytes) {
  checked(wm);
  wm_lock guard(wm);
  // Queued packets stay even when the new limit is below the count.
  wm->limit = bytes;
  wm->limit_drops = 0;
  wm->limit_drop_bytes = 0;
}

extern "C" void dsm_set_dne_q_cnt(dsm_watermark_type *wm, uint32_t packets) {
  checked(wm);
  wm_lock guard(wm);
  wm->packet_limit = packets;
  wm->packet_limit_drops = 0;
  wm->packet_limit_drop_bytes = 0;
}

extern "C" void dsm_queue_destroy(dsm_watermark_type *wm, const char *file, uint32_t line) {
  checked(wm);
  {
    // The inner scope unlocks the mutex before it is destroyed and freed below. Packets are taken
    // straight from the queue, so no callback runs.
    wm_lock guard(wm);
    for (;;) {
      auto *packet = static_cast<dsm_item_type *>(queue_get(wm->queue));
      if (packet == nullptr) break;
      dsm_free_packet(&packet, file, line);
    }
    wm->count = 0;
  }
  // The queue was set up with the record, so it goes with it; a later
  // dsm_queue_init on the same queue then starts from a clean kernel list.
  queue_destroy(wm->queue);
  if (wm->lock_made) {
    vekt_pimutex_destroy(wm->lock);
    sys_free(wm->lock);
  }
  // Clearing the magic makes the next dsm_queue_init create a new mutex instead of keeping the
  // freed one.
  memset(wm, 0, sizeof *wm);
}
