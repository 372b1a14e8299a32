// The log service's state, shared by the record path and the mask commands.
#ifndef DIAG_LOG_INTERNAL_H
#define DIAG_LOG_INTERNAL_H

#include <cstdint>

#include "diag_log.h"
#include "vekt.h"

static_assert(sizeof(diag_log_record) == 12);

namespace dlog {

constexpr uint32_t kPacketHdr = 4; // {0x10, 0, 16-bit length} in front of the record
constexpr uint32_t kExtHdr = 8;    // {0x98, 1, 16-bit 1, 32-bit id}
constexpr uint8_t kExtCode = 0x98;

struct on_demand_slot {
  uint16_t code;
  diag_log_on_demand_cb callback;
};

struct service {
  uint8_t state = DIAG_LOG_STATE_OFF;
  uint8_t mask[DIAG_LOG_MASK_BYTES] = {};      // preset 1, the only preset
  uint8_t composite[DIAG_LOG_MASK_BYTES] = {}; // the OR of every preset
  uint8_t remote[DIAG_LOG_EQUIP_COUNT][DIAG_LOG_REMOTE_BYTES] = {};
  uint8_t remote_state = 0;
  uint16_t remote_last[DIAG_LOG_EQUIP_COUNT] = {}; // highest item set per equipment id
  uint16_t modem_last[DIAG_LOG_EQUIP_COUNT] = {};  // highest item the modem knows
  uint8_t remote_changed[DIAG_LOG_EQUIP_COUNT] = {};
  const void *last_committed = nullptr;
  const void *one_shot = nullptr;
  uint8_t ext_sent = 0; // an extended header opened the frame the next packet closes
  on_demand_slot on_demand[DIAG_LOG_ON_DEMAND_SLOTS] = {};
  vekt_mutex_t on_demand_lock{};
  vekt_mutex_t preset_lock{};
  uint8_t locks_ready = 0;
};

extern service g;

uint16_t offset_of(uint8_t equipment);
bool code_valid(uint16_t code);
// The code's bit in the current preset, whatever the service state.
bool code_on(uint16_t code);
// Clears every local and remote mask of the current preset.
void clear_all_masks();
void mask_changed();
void register_commands();
void register_outbound();

} // namespace dlog

#endif
