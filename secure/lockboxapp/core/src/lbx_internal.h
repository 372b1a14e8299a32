// What the parts of lockboxapp call of each other.
#pragma once

#include <cstdint>

#include "koru_object.h"
#include "lbx_operation.h"
#include "lbx_alg.h"
#include "lockboxapp.h"
#include "tessera.h"

// "%s:%u:%d": every failure names where it happened and its result.
#define LBX_FAIL(name, line, rc) koru_log(KORU_LOG_ERROR, "%s:%u:%d", name, static_cast<unsigned>(line), static_cast<int>(rc))
#define LBX_LOG(...) koru_log(KORU_LOG_ERROR, __VA_ARGS__)

// The response buffer of a handler: the caller's output and what went in.
struct lbx_rsp {
  uint8_t *data;
  uint32_t used;
  uint32_t capacity;
};

// Overwrites before a buffer that held secrets goes back to the heap.
void lbx_wipe(void *p, uint32_t n);
bool lbx_equal_ct(const void *a, const void *b, uint32_t n);

// Request coding
int32_t parseGenImportKey(lbx_operation *op, const uint8_t *in, uint32_t len);
int32_t parseBeginInputs(lbx_operation *op, const uint8_t *in, uint32_t len);
int32_t lbx_parse_update_finish(const uint8_t *in, uint32_t len);
int32_t getAppId(lbx_operation *op, Object env);
int32_t serializeGetCharacteristics(const lbx_operation *op, lbx_rsp *rsp);
int32_t lbx_write_begin_response(const lbx_operation *op, lbx_rsp *rsp);

// Key description
int32_t add_lbxta_origin_tags(lbx_operation *op, uint32_t origin);
uint64_t lbx_curr_time_date();
int32_t lbx_query_boot_state(lbx_operation *op, uint32_t *os_version, uint32_t *os_patch_level);

// Configuration and the RPMB key-id list
uint32_t get_enable_spu_default();
uint32_t get_enable_set_bandwidth();
uint32_t get_use_128_256();
uint32_t get_enable_throttle_iterations();
void lbx_config_reset();
int32_t lbx_new_key_id(uint64_t *id);
int32_t lbx_add_key_id_rpmb(uint64_t key_id);
int32_t lbx_check_key_id_rpmb(uint64_t key_id);
void lbx_rpmb_release();
// The secure-processor plug-in's normal-world buffer, at stop.
int32_t lbx_release_shared_buffer();
uint64_t lbx_uptime_ms();
uint64_t lbx_be64(const uint8_t *p);
uint32_t lbx_be32(const uint8_t *p);
void lbx_bandwidth(bool on);

// Key blob
int32_t serializeKeyBlob(lbx_operation *op, lbx_rsp *rsp);
int32_t deserializeKeyBlobCommon(lbx_operation *op, const uint8_t *blob, uint32_t len, bool check_version,
                                 bool decrypt);
// The operation record and its owned buffers are wiped and freed.
lbx_operation *lbx_operation_new();
void lbx_operation_free(lbx_operation *op);
void lbx_buffer_free(lbx_buffer *b);
bool lbx_buffer_copy(lbx_buffer *b, const void *data, uint32_t len);

// Access checks
int32_t user_auth_begin(lbx_operation *op, uint8_t public_only);
int32_t user_auth_update(lbx_operation *op, uint8_t public_only);
int32_t user_auth_finish(lbx_operation *op, uint8_t public_only);
void lbx_checks_clear();

// Operations
int32_t operation_begin_handler(uint32_t purpose, const uint8_t *blob, uint32_t blob_len, const uint8_t *params,
                                uint32_t params_len, Object env, lbx_rsp *rsp, uint64_t *handle);
int32_t operation_update_handler(uint64_t handle, const uint8_t *data, uint32_t len, const uint8_t *params,
                                 uint32_t params_len, lbx_rsp *rsp, uint32_t *consumed);
int32_t operation_finish_handler(uint64_t handle, const uint8_t *data, uint32_t len, const uint8_t *params,
                                 uint32_t params_len, const uint8_t *sig, uint32_t sig_len, lbx_rsp *rsp);
int32_t operation_abort_handler(uint64_t handle);
void lbx_operations_clear();
// A 64-bit random handle in the first free slot of a 16-entry table; 0 when
// none is free or no random bytes came.
struct lbx_handle_slot {
  uint64_t handle;
  uint64_t key;
  void *record;
};
uint64_t lbx_add_handle_in(lbx_handle_slot *table, uint64_t key, void *record, const char *who, uint32_t line);

// Key commands
int32_t genKeyHandler(const uint8_t *params, uint32_t len, Object env, lbx_rsp *rsp);
int32_t importKeyHandler(const uint8_t *params, uint32_t len, uint32_t format, const uint8_t *key, uint32_t key_len,
                         Object env, lbx_rsp *rsp);
int32_t exportKeyHandler(const uint8_t *blob, uint32_t len, uint32_t format, Object env, lbx_rsp *rsp);
int32_t getKeyCharacteristics(const uint8_t *blob, uint32_t len, Object env, lbx_rsp *rsp);
