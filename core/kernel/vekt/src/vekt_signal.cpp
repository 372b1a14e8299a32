// Signals: a 32-bit set of bits that threads wait on, over the kernel's
// event-flag group. Waiting where no wait can end is fatal.
#include "err.h"
#include "tx_api.h"
#include "vekt_internal.h"

namespace {

// Each wait first passes refuse_blocking, then has kernel_option translate its options for the
// event-flag group in the caller's storage. The timed forms share wait_timed and return a status,
// with the bits through a pointer; the untimed form returns the bits themselves. Setting and
// clearing are one kernel call with different operators.
CHAR kName[] = "vekt_sig";

UINT kernel_option(uint32_t options) {
  bool all = (options & VEKT_SIGNAL_ALL) != 0;
  bool clear = (options & VEKT_SIGNAL_CLEAR) != 0;
  if (all) return clear ? TX_AND_CLEAR : TX_AND;
  return clear ? TX_OR_CLEAR : TX_OR;
}

void refuse_blocking(vekt_signal_t *signal, uint32_t mask, uint32_t options) {
  // Asked before the null check and whatever the duration, so even a timed wait of 0 is fatal in
  // an interrupt handler.
  if (vekt_irq_disabled() || vekt_isr_context()) ERR_FATAL(signal, mask, options);
}

int wait_timed(vekt_signal_t *signal, uint32_t mask, uint32_t options, uint32_t *bits, uint64_t duration,
               bool deferrable) {
  refuse_blocking(signal, mask, options);
  if (!signal) return VEKT_ERR_INVALID;
  ULONG actual = 0;
  UINT status =
      tx_event_flags_get(signal, mask, kernel_option(options), &actual, vekt::wait_option(duration, deferrable));
  if (status == TX_SUCCESS) {
    // Written on success only. The value is the whole group from before any clear, so it can hold
    // bits outside the mask.
    if (bits) *bits = actual;
    return VEKT_OK;
  }
  return status == TX_NO_EVENTS ? VEKT_ERR_TIMEOUT : VEKT_ERR_REFUSED;
}

}  // namespace

extern "C" int vekt_signal_init(vekt_signal_t *signal) { return (int)tx_event_flags_create(signal, kName); }

extern "C" int vekt_signal_destroy(vekt_signal_t *signal) {
  if (!signal) return 0;
  return (int)tx_event_flags_delete(signal);
}

extern "C" int vekt_signal_set(vekt_signal_t *signal, uint32_t bits) {
  return (int)tx_event_flags_set(signal, bits, TX_OR);
}

extern "C" int vekt_signal_clear(vekt_signal_t *signal, uint32_t bits) {
  // Clearing is an AND with the complement: clearing 0x2 in a group of 0x6 leaves 0x4.
  return (int)tx_event_flags_set(signal, ~bits, TX_AND);
}

extern "C" uint32_t vekt_signal_get(vekt_signal_t *signal) {
  ULONG current = 0;
  // A failed query also gives 0, which a caller can't tell from a group with no bits set.
  if (tx_event_flags_info_get(signal, nullptr, &current, nullptr, nullptr, nullptr) != TX_SUCCESS) return 0;
  return current;
}

extern "C" uint32_t vekt_signal_wait(vekt_signal_t *signal, uint32_t mask, uint32_t options) {
  refuse_blocking(signal, mask, options);
  ULONG actual = 0;
  // A satisfied wait on a non-zero mask has at least one bit set, so 0 tells the caller that the
  // kernel refused.
  if (tx_event_flags_get(signal, mask, kernel_option(options), &actual, TX_WAIT_FOREVER) != TX_SUCCESS) return 0;
  return actual;
}

extern "C" int vekt_signal_wait_timed(vekt_signal_t *signal, uint32_t mask, uint32_t options, uint32_t *bits,
                                      uint64_t duration) {
  return wait_timed(signal, mask, options, bits, duration, false);
}

extern "C" int vekt_signal_wait_timed_ext(vekt_signal_t *signal, uint32_t mask, uint32_t options, uint32_t *bits,
                                          uint64_t duration) {
  return wait_timed(signal, mask, options, bits, duration, true);
}
