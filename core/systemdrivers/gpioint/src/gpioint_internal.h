// What the GPIO interrupt controller's files and tests share: the pin
// record, the interrupt history and the read-only views of them.
#ifndef GPIOINT_INTERNAL_H
#define GPIOINT_INTERNAL_H

#include <stdint.h>

#include "gpioint.h"

namespace gpioint {

constexpr uint32_t kSummaryPath = 0x7FFFFFFF;  // direct-connect index of a summary-path pin
constexpr uint16_t kFlagMapped = 1u << 1;
constexpr uint16_t kFlagWakeupConfigured = 1u << 2;
constexpr uint16_t kFlagRegistered = 1u << 3;
constexpr uint32_t kHistoryEntries = 50;

struct pin_record {
  gpioint_isr isr;
  void *context;
  uint32_t count;
  uint32_t last_timestamp;  // low word of the system timer's count
  uint32_t unhandled;       // interrupts that found no routine
  uint32_t dir_conn;        // kSummaryPath, or the direct-connect index
  uint8_t trigger;
  uint8_t pad[3];
  uint32_t wakeup;
  uint16_t flags;
  uint16_t pad2;
};

struct history_entry {
  uint64_t timestamp;
  uint32_t gpio;
  uint32_t spare;
};

// Null before the device's Init has succeeded, or for an unknown pin.
const pin_record *pin(uint32_t gpio);
// The ring and the slot the next summary-path interrupt writes.
const history_entry *history(uint32_t *next);
// Armed pins without a wake-up mapping: what keeps the XO vote up.
uint32_t armed_unmapped();

// Test boots end here: the kernel-call layer's and the start-up's
// references are dropped and the controller's state is freed, so that the
// next board starts without a controller.
void shutdown();
void zubo_shutdown();

}  // namespace gpioint

// The controller's device context.
struct gpioint_state;

// Places the XO request (level 1) while armed pins without a wake-up input
// are counted, withdraws it at 0; called after every change of the count.
extern "C" void gpioint_vote_update(gpioint_state *device);

#endif
