// The tracer's switch and masks. Switching operations hold the tracer mutex
// so that a mask change and the clock vote it implies are one step; the
// queries read single words without it.
#include <string.h>

#include "diagpkt.h"
#include "kelp.h"
#include "kelp_hal.h"
#include "trace_rate_limit.h"
#include "tracer_internal.h"

namespace tracer {
tracer_state g_state;
tracer_flags g_flags;
// Made by the first tracer_init, so code that locks it must run after that; the switching
// operations return early until the tracer is initialised.
vekt_mutex_t g_mutex;
DalDeviceHandle *g_stm_port_dev;
}  // namespace tracer

using namespace tracer;

namespace {

constexpr uint8_t kDefaultEntities[] = {0, 1, 2, 11, 12, 13};
// One word per 32 events: the set bits are events 11 to 17, 46 to 54, 70 to 80 and 96 to 104, 36
// in all, among them the event 104 that tracer_simple writes.
constexpr uint32_t kDefaultEvents[4] = {0x0003F800u, 0x007FC000u, 0x0001FFC0u, 0x000001FFu};
constexpr uint32_t kControlMagic = 0x4B45u;

bool in_default_list(uint8_t entity) {
  for (uint8_t e : kDefaultEntities)
    if (e == entity) return true;
  return false;
}

// Entity 13 is bit 13 of word 0 and entity 255 is bit 31 of word 7, so the eight words cover every
// uint8_t value and no range check is needed.
bool entity_bit(uint8_t e) { return g_state.entity_mask[e / 32] & (1u << (e % 32)); }
void entity_bit_set(uint8_t e, bool on) {
  if (on)
    g_state.entity_mask[e / 32] |= 1u << (e % 32);
  else
    g_state.entity_mask[e / 32] &= ~(1u << (e % 32));
}
bool event_bit(uint32_t e) { return g_state.event_mask[e / 32] & (1u << (e % 32)); }
void event_bit_set(uint32_t e, bool on) {
  if (on)
    g_state.event_mask[e / 32] |= 1u << (e % 32);
  else
    g_state.event_mask[e / 32] &= ~(1u << (e % 32));
}

// Looks at the counts, not the masks, so each mask change has to move its count too or the clock
// vote would no longer match the bits.
bool nothing_enabled() { return g_state.entity_count < 1 && g_state.event_count == 0; }

// Steps 3 to 6 of every switching operation, around the mask change.
template <typename Change>
uint8_t switch_with_vote(bool on, Change change) {
  vekt_mutex_guard hold(&g_mutex);
  uint8_t rc;
  if (!on) {
    rc = change();
  } else if (!g_state.enabled) {
    kelp_clock_off();
    rc = change();
    // With the tracer off the mask still changes, but the caller is told that nothing comes out;
    // UNCHANGED passes through as it is.
    if (rc == TRACER_RETURN_SUCCESS) rc = TRACER_RETURN_NO_OUTPUT;
  } else {
    // Voting before the change means that a clock failure leaves masks and counts as they were.
    if (kelp_clock_on() != 0) return TRACER_RETURN_CLOCK_FAILED;
    rc = change();
  }
  // Judged on the state after the change: clearing the last entity while no event is set takes
  // entity_count from 1 to 0, and the vote is dropped.
  if (!g_flags.initialised || !g_state.enabled || nothing_enabled()) kelp_clock_off();
  return rc;
}

}  // namespace

extern "C" bool tracer_initialised(void) { return g_flags.initialised; }
extern "C" bool tracer_is_enabled(void) { return g_flags.initialised && g_state.enabled == 1; }
extern "C" bool tracer_entity_is_enabled(uint8_t entity) { return g_flags.initialised && entity_bit(entity); }
extern "C" bool tracer_event_is_enabled(int32_t event) {
  // The range is tested before the cast, so -1 and 120 give false without indexing the mask.
  return g_flags.initialised && event >= 0 && event < int32_t(TRACER_EVENT_COUNT) && event_bit(uint32_t(event));
}

extern "C" uint8_t tracer_set_state(uint8_t on) {
  if (!g_flags.initialised) return TRACER_RETURN_NOT_INITIALISED;
  const uint8_t want = on ? 1 : 0;
  if (g_state.enabled == want) return TRACER_RETURN_UNCHANGED;
  vekt_mutex_guard hold(&g_mutex);
  if (!want) {
    g_state.enabled = 0;
    kelp_clock_off();
    return TRACER_RETURN_SUCCESS;
  }
  // With empty masks the switch goes on without a clock vote; setting an entity or event later
  // takes the vote in switch_with_vote.
  if (nothing_enabled()) {
    g_state.enabled = 1;
    return TRACER_RETURN_NO_OUTPUT;
  }
  if (kelp_clock_on() != 0) return TRACER_RETURN_CLOCK_FAILED;
  g_state.enabled = 1;
  return TRACER_RETURN_SUCCESS;
}

extern "C" uint8_t tracer_entity_set(uint8_t entity, uint8_t on) {
  if (!g_flags.initialised) return TRACER_RETURN_NOT_INITIALISED;
  const bool want = on != 0;
  if (entity != TRACER_ENTITY_ALL) {
    // SWEVT is in the list but refused here, and the ALL loop below skips it as well: software
    // events are switched one by one through tracer_event_set.
    if (!in_default_list(entity) || entity == TRACER_ENTITY_SWEVT) return TRACER_RETURN_INVALID_ID;
    if (entity_bit(entity) == want) return TRACER_RETURN_UNCHANGED;
  }
  return switch_with_vote(want, [&]() -> uint8_t {
    if (entity != TRACER_ENTITY_ALL) {
      entity_bit_set(entity, want);
      g_state.entity_count += want ? 1 : -1;
      return TRACER_RETURN_SUCCESS;
    }
    bool changed = false;
    for (uint8_t e : kDefaultEntities) {
      // Skipping bits that already match keeps entity_count exact: with 1 and 11 set, switching
      // all on adds 0, 12 and 13 and takes the count from 2 to 5.
      if (e == TRACER_ENTITY_SWEVT || entity_bit(e) == want) continue;
      entity_bit_set(e, want);
      g_state.entity_count += want ? 1 : -1;
      changed = true;
    }
    return changed ? TRACER_RETURN_SUCCESS : TRACER_RETURN_UNCHANGED;
  });
}

extern "C" uint8_t tracer_event_set(int32_t event, uint8_t on) {
  if (!g_flags.initialised) return TRACER_RETURN_NOT_INITIALISED;
  // Event 0 is refused as a single event, and the ALL case keeps its bit, so event_count covers
  // events 1 to 119 only.
  if (event != TRACER_EVENT_ALL && (event < 1 || event >= int32_t(TRACER_EVENT_COUNT))) return TRACER_RETURN_INVALID_ID;
  const bool want = on != 0;
  return switch_with_vote(want, [&]() -> uint8_t {
    if (event != TRACER_EVENT_ALL) {
      if (event_bit(uint32_t(event)) == want) return TRACER_RETURN_UNCHANGED;
      event_bit_set(uint32_t(event), want);
      // The count is unsigned, so adding uint32_t(-1) wraps round to a decrement: 5 becomes 4.
      g_state.event_count += want ? 1 : uint32_t(-1);
      return TRACER_RETURN_SUCCESS;
    }
    const uint32_t full = TRACER_EVENT_COUNT - 1;
    if (g_state.event_count == (want ? full : 0)) return TRACER_RETURN_UNCHANGED;
    const bool bit0 = event_bit(0);
    uint8_t *bytes = reinterpret_cast<uint8_t *>(g_state.event_mask);
    memset(bytes, 0, sizeof g_state.event_mask);
    // 120 / 8 fills 15 bytes, bits 0 to 119, and leaves the mask's last byte 0. Bit 0 is then put
    // back, as it is not part of the count.
    if (want) memset(bytes, 0xFF, TRACER_EVENT_COUNT / 8);
    event_bit_set(0, bit0);
    g_state.event_count = want ? full : 0;
    return TRACER_RETURN_SUCCESS;
  });
}

extern "C" uint8_t *tracer_entity_mask_get(uint8_t *buf, uint32_t size) {
  if (!buf) return buf;
  if (!g_flags.initialised) {
    memset(buf, 0, size);
    return buf;
  }
  // Only a buffer larger than the 32-byte mask needs clearing first; a smaller one is filled
  // completely by the copy.
  if (size > sizeof g_state.entity_mask) memset(buf, 0, size);
  memcpy(buf, g_state.entity_mask, size < sizeof g_state.entity_mask ? size : sizeof g_state.entity_mask);
  return buf;
}

extern "C" uint8_t *tracer_event_mask_get(uint8_t *buf, uint32_t part, uint32_t size) {
  if (!buf) return buf;
  memset(buf, 0, size);
  // The product is taken in 64 bits so that a large part number cannot wrap back into the mask.
  // With size 8, part 1 starts at byte 8, while part 2 starts at 16 and leaves the buffer all
  // zero.
  const uint64_t start = uint64_t(part) * size;
  if (g_flags.initialised && start <= sizeof g_state.event_mask) {
    uint32_t from = uint32_t(start) & ~3u;
    uint32_t n = size < sizeof g_state.event_mask - uint32_t(start) ? size : sizeof g_state.event_mask - uint32_t(start);
    memcpy(buf, reinterpret_cast<const uint8_t *>(g_state.event_mask) + from, n);
  }
  return buf;
}

extern "C" char *tracer_tag_get(char *buf, uint32_t size) {
  static const char kTag[] = TRACER_TAG;
  const uint32_t len = sizeof kTag - 1;
  if (!buf) return buf;
  if (size > len) {
    memset(buf, 0, size);
    memcpy(buf, kTag, len);
  } else {
    // A buffer without room for the terminator gets the end of the tag, unterminated: size 4
    // yields "16B4".
    memcpy(buf, kTag + len - size, size);
  }
  return buf;
}

extern "C" void tracer_event_defaults(void) {
  g_state.control_word = kelp_control_word_find();
  memset(g_state.event_mask, 0, sizeof g_state.event_mask);
  g_state.event_count = 0;
  uint32_t word = g_state.control_word ? *g_state.control_word : 0;
  // A word without the magic in its upper half counts as 0, so the mask stays empty and the
  // enabled switch is not touched.
  if ((word >> 16) != kControlMagic) word = 0;
  if (word & 2) {
    memcpy(g_state.event_mask, kDefaultEvents, sizeof kDefaultEvents);
    for (uint32_t w : kDefaultEvents) g_state.event_count += uint32_t(__builtin_popcount(w));
    if (g_state.event_count) g_state.enabled = 1;
  }
}

extern "C" void tracer_init(void) {
  if (!g_flags.mutex_made) {
    vekt_pimutex_init(&g_mutex);
    g_flags.mutex_made = 1;
  }
  vekt_mutex_guard hold(&g_mutex);
  // Checked under the mutex, so of two threads arriving together the second finds the work done
  // and does not reset the clients again.
  if (g_flags.initialised) return;
  g_state.enabled = 0;
  memset(g_state.entity_mask, 0, sizeof g_state.entity_mask);
  g_state.entity_count = 0;
  tracer_event_defaults();
  clients_reset();
  diag_register();
  trace_rate_limit_init();
  // The flag is set last because the queries and writers test it without the mutex. If the attach
  // fails it stays 0, and the next call runs the set-up again.
  if (DalDev_AttachByIdChecked(0, DALDEVICEID_STM_TRACE, 0x10001, &g_stm_port_dev) == 0) g_flags.initialised = 1;
}

extern "C" void tracer_reset_state(void) {
  g_state = tracer_state{};
  // This clears mutex_made too, so the next tracer_init creates the mutex afresh.
  g_flags = tracer_flags{};
  g_mutex = vekt_mutex_t{};
  g_stm_port_dev = nullptr;
  clients_reset();
  ports_reset();
  diag_forget();
}

extern "C" void tracer_simple(void) {
  tracer_init();
  {
    // tracer_init has released the mutex by now. The block takes it again so that the ports are
    // allocated once, even if this entry runs twice.
    vekt_mutex_guard hold(&g_mutex);
    if (g_flags.initialised && !g_flags.ports_ready) g_flags.ports_ready = tracer_simple_ports_init();
  }
  tracer_event_simple(104);
}

extern "C" uint8_t kelp_control_word_set(uint32_t flags) {
  // The word pointer comes from tracer_event_defaults, which also reads the word back: flags 2 is
  // stored as 0x4B450002, and bit 1 there selects the default events.
  if (!g_state.control_word || !g_flags.initialised) return TRACER_RETURN_NO_CONTROL_WORD;
  *g_state.control_word = (kControlMagic << 16) | (flags & 0xFFFF);
  return TRACER_RETURN_SUCCESS;
}

extern "C" int32_t tracer_entity_count(void) { return g_flags.initialised ? g_state.entity_count : 0; }
extern "C" uint32_t tracer_event_count(void) { return g_flags.initialised ? g_state.event_count : 0; }
extern "C" DalDeviceHandle *stm_trace_dal_handle(void) { return g_stm_port_dev; }
