// The state record at offset 0 of "t_fota_stat": where an update stands,
// across resets. Every change is read-modify-write of the whole record.
#include <string.h>

#include "fota_i.h"
#include "nimb_fota.h"

namespace {

void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// The fields every state write sets; the others are kept.
void stamp_state(fota_state_record *r, uint16_t state) {
  r->state = state;
  r->state_inv = (uint16_t)~state;
  r->nv_substate = 0xFFFF;
  r->reserved0 = 0;
  r->reserved1 = 0xFFFF;
  memset(r->fill, 0xFF, sizeof r->fill);
}

}  // namespace

extern "C" void fota_state_record_default(fota_state_record *r) {
  memset(r, 0, sizeof *r);
  r->state = 0xFFFF;
  r->state_inv = 0;
  r->verbose = 0;
  r->trace_speed = 3;
  r->nv_substate = 0xFFFF;
  r->apps_marker = 0xFFFF;
  r->reserved0 = 0;
  r->reserved1 = 0xFFFF;
  r->backup_restore = 0x3322;
  memset(r->fill, 0xFF, sizeof r->fill);
  r->magic = FOTA_STATE_MAGIC;
}

extern "C" void fota_state_record_encode(const fota_state_record *r, uint8_t out[FOTA_STATE_RECORD_SIZE]) {
  put16(out + 0, r->state);
  put16(out + 2, r->state_inv);
  put16(out + 4, r->verbose);
  put16(out + 6, r->trace_speed);
  put16(out + 8, r->nv_substate);
  put16(out + 10, r->apps_marker);
  put16(out + 12, r->reserved0);
  put16(out + 14, r->reserved1);
  put16(out + 16, r->backup_restore);
  memcpy(out + 18, r->fill, sizeof r->fill);
  put16(out + 244, (uint16_t)r->magic);
  put16(out + 246, (uint16_t)(r->magic >> 16));
}

extern "C" uint32_t fota_state_record_decode(const uint8_t *in, uint32_t len, fota_state_record *r) {
  if (!in || !r || len < FOTA_STATE_RECORD_SIZE) return 0;
  uint32_t magic = (uint32_t)get16(in + 244) | (uint32_t)get16(in + 246) << 16;
  uint16_t state = get16(in), inv = get16(in + 2);
  if (magic != FOTA_STATE_MAGIC || inv != (uint16_t)~state) return 0;
  r->state = state;
  r->state_inv = inv;
  r->verbose = get16(in + 4);
  r->trace_speed = get16(in + 6);
  r->nv_substate = get16(in + 8);
  r->apps_marker = get16(in + 10);
  r->reserved0 = get16(in + 12);
  r->reserved1 = get16(in + 14);
  r->backup_restore = get16(in + 16);
  memcpy(r->fill, in + 18, sizeof r->fill);
  r->magic = magic;
  return 1;
}

// Block 0 holds the record every reader looks at; block 1, when the
// partition has one, holds a copy written first, so that a power cut while
// block 0 is erased and programmed leaves the new record readable there.
extern "C" uint32_t fota_state_record_read(fota_state_record *r) {
  if (!r) return 0;
  uint8_t raw[FOTA_STATE_RECORD_SIZE];
  bool read0 = nimb_fota_base_partition_data_read(FOTA_PART_STAT, 0, raw, sizeof raw);
  if (read0 && fota_state_record_decode(raw, sizeof raw, r)) return 1;
  uint32_t block = 0, size = 0;
  if (nimb_fota_base_partition_info_get(FOTA_PART_STAT, &block, &size) && size >= 2 * block &&
      nimb_fota_base_partition_data_read(FOTA_PART_STAT, block, raw, sizeof raw) &&
      fota_state_record_decode(raw, sizeof raw, r))
    return 1;
  if (!read0) return 0;
  fota_state_record_default(r);
  return 1;
}

namespace {
uint32_t write_raw(const uint8_t raw[FOTA_STATE_RECORD_SIZE]) {
  uint32_t block = 0, size = 0;
  if (!nimb_fota_base_partition_info_get(FOTA_PART_STAT, &block, &size)) return 0;
  if (block < FOTA_STATE_RECORD_SIZE) {
    fota_trace("BlockSize too small");
    return 0;
  }
  void *buf = nullptr;
  if (!nimb_fota_base_buffer_alloc(block, &buf)) return 0;
  // The rest of the block means nothing; blank it so that no pool garbage
  // lands in flash.
  memset(buf, 0xFF, block);
  memcpy(buf, raw, FOTA_STATE_RECORD_SIZE);
  uint32_t ok = 1;
  if (size >= 2 * block) ok = nimb_fota_base_partition_block_write(FOTA_PART_STAT, block, buf);
  if (ok) ok = nimb_fota_base_partition_block_write(FOTA_PART_STAT, 0, buf);
  nimb_fota_base_buffer_free(buf);
  return ok;
}
}  // namespace

extern "C" uint32_t fota_state_record_write(const fota_state_record *r) {
  if (!r) return 0;
  uint8_t raw[FOTA_STATE_RECORD_SIZE];
  fota_state_record_encode(r, raw);
  return write_raw(raw);
}

extern "C" uint32_t nimb_fota_state_apps_set(uint32_t state, uint32_t marker) {
  fota_state_record r;
  if (!fota_state_record_read(&r)) return 0;
  stamp_state(&r, (uint16_t)state);
  r.apps_marker = (uint16_t)marker;
  r.magic = FOTA_STATE_MAGIC;
  return fota_state_record_write(&r);
}

extern "C" uint32_t nimb_fota_state_set(uint32_t state) {
  fota_state_record r;
  if (!fota_state_record_read(&r)) return 0;
  stamp_state(&r, (uint16_t)state);
  r.magic = FOTA_STATE_MAGIC;
  return fota_state_record_write(&r);
}

extern "C" uint32_t nimb_fota_state_reset(void) { return nimb_fota_state_set(FOTA_STATE_IDLE); }

extern "C" uint32_t nimb_fota_state_get(uint32_t *state) {
  if (!state) return 0;
  fota_state_record r;
  if (!fota_state_record_read(&r)) return 0;
  *state = r.state;
  return 1;
}

extern "C" uint32_t nimb_fota_state_erase(void) {
  uint8_t raw[FOTA_STATE_RECORD_SIZE];
  memset(raw, 0xFF, sizeof raw);
  return write_raw(raw);
}

extern "C" uint32_t nimb_fota_config_set(uint32_t verbose, uint32_t speed) {
  fota_state_record r;
  if (!fota_state_record_read(&r)) return 0;
  r.verbose = (uint16_t)verbose;
  r.trace_speed = (uint16_t)speed;
  return fota_state_record_write(&r);
}

extern "C" uint32_t nimb_fota_config_get(uint32_t *verbose, uint32_t *speed) {
  if (!verbose || !speed) return 0;
  fota_state_record r;
  if (!fota_state_record_read(&r)) return 0;
  *verbose = r.verbose;
  *speed = r.trace_speed;
  return 1;
}

extern "C" uint32_t nimb_fota_skip_backup_restore_set(uint32_t marker) {
  fota_state_record r;
  if (!fota_state_record_read(&r)) return 0;
  r.backup_restore = (uint16_t)marker;
  return fota_state_record_write(&r);
}

extern "C" uint32_t nimb_fota_update_in_progress(void) {
  uint32_t state = 0;
  return nimb_fota_state_get(&state) && state < 0xF001u ? 1u : 0u;
}

// fota_running_set and fota_running_get live with the serial bridge's check
// of the record, which runs before this layer starts.
