// The SMP2P item as both sides lay it out, and the bounded reading of the
// remote's item: whatever the remote wrote, no read leaves the bytes the
// shared-memory lookup reported for it.
#ifndef SMP2P_ITEM_H
#define SMP2P_ITEM_H

#include <stdint.h>

namespace smp2p_item {

constexpr uint32_t kMagic = 0x504D5324;  // "$SMP"
constexpr uint32_t kHeaderSize = 20;
constexpr uint32_t kEntrySize = 20;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kFeatureRestartAck = 0x1;
constexpr uint32_t kFlagRestartDone = 0x1;
constexpr uint32_t kFlagRestartAck = 0x2;
constexpr uint32_t kVersionFatal = 0xFF;

struct header {
  uint32_t magic;
  uint32_t version_features;  // version in the low byte, features above
  uint16_t owner;
  uint16_t remote;
  uint16_t total;
  uint16_t valid;
  uint32_t flags;
};
struct entry {
  char name[16];
  uint32_t value;
};
static_assert(sizeof(header) == kHeaderSize && sizeof(entry) == kEntrySize);

constexpr uint32_t version_word(uint32_t version, uint32_t features) { return (version & 0xFFu) | (features << 8); }

// What this processor may use of a remote item.
struct remote_view {
  uint32_t version_features;
  uint32_t flags;
  uint32_t total;  // as announced
  uint32_t valid;  // entries readable: bounded by the total and by the item's size
};

enum class check_result { ok, bad_magic, too_small, bad_total, bad_version };

// Reads the remote's header. The caller treats bad_total and bad_version as
// the fatal negotiation failures they are, and the others as an item not
// written yet.
check_result read_remote(const volatile uint8_t *item, uint32_t size, uint32_t max_entries, remote_view *view);
// Entry index of the remote's item (index below view.valid).
entry read_entry(const volatile uint8_t *item, uint32_t index);
// The first of the view's entries with this name, or -1.
int32_t find_entry(const volatile uint8_t *item, const remote_view &view, const char name[16]);

}  // namespace smp2p_item

#endif
