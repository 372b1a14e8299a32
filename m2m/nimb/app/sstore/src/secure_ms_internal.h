// What the secure storage's units share: the in-memory record with its file
// image, the item handle, the module-wide state and the file and signing
// layers.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "nimb_os.h"
#include "nimb_secure_ms.h"

constexpr uint8_t WF_WRITING = 0x01, WF_MODIFIED = 0x02, WF_DELETED = 0x04;
constexpr uint32_t kSecureMsPathMax = 32;
constexpr uint16_t kItemKey = 1, kItemSignature = 2;

inline uint32_t secure_ms_round16(uint32_t n) { return (n + 15u) & ~15u; }

// The record file's header; the data area follows, its length rounded up
// to 16.
struct nvMem {
  uint8_t Signature[32];
  uint16_t reserved;
  uint16_t Id;
  uint16_t attributes;
  uint16_t length;
};
static_assert(sizeof(nvMem) == SECURE_MS_RECORD_HDR, "the record header is 40 bytes");

// One allocation: the list links, the flags and counters, then the record
// image exactly as on flash, so that it is written and signed in one piece.
struct secure_ms_record {
  secure_ms_record *next;
  secure_ms_record *prev;
  uint8_t WriteFlags;
  uint8_t readers;
  uint8_t failed_compares;
  uint32_t image_len;  // 40 + the rounded data length
  uint8_t *img() { return reinterpret_cast<uint8_t *>(this + 1); }
  const uint8_t *img() const { return reinterpret_cast<const uint8_t *>(this + 1); }
  uint16_t field(uint32_t off) const {
    uint16_t v;
    memcpy(&v, img() + off, 2);
    return v;
  }
  void set_field(uint32_t off, uint16_t v) { memcpy(img() + off, &v, 2); }
  uint16_t id() const { return field(offsetof(nvMem, Id)); }
  uint16_t attr() const { return field(offsetof(nvMem, attributes)); }
  uint16_t len() const { return field(offsetof(nvMem, length)); }
  uint8_t *data() { return img() + SECURE_MS_RECORD_HDR; }
};

struct nimb_secure_ms_item {
  secure_ms_record *pRecord;
  nimb_crypto_ctx *key;
  int32_t file_id;
  uint16_t item_id;
  uint16_t flags;
  uint8_t modified;
  uint8_t is_new;
  uint32_t error;
};

// One list an area, in descending id order as loaded.
extern secure_ms_record *g_secure_ms_fileHead[SECURE_MS_AREAS];

struct secure_ms_state {
  uint32_t system_file_index;
  nimb_crypto_ctx *key_ctx;
  secure_ms_record *key_record;
  nimb_os_mtx_t m_mtxRecord;
  uint32_t open_count;
  uint32_t last_error;
};
extern secure_ms_state g_secure_ms;

// ---- the file layer (secure_ms_fs)
char *file_path(uint32_t area, uint16_t item_id, char *buf);
uint32_t secure_ms_init(void);
secure_ms_record *secure_ms_record_new(uint32_t image_len);
secure_ms_record *secure_ms_load_area(uint32_t area, uint32_t *failures);
uint32_t secure_ms_retrieve_item(uint32_t area, uint16_t item_id, secure_ms_record **out);
uint32_t secure_ms_update_item(uint32_t area, secure_ms_record *rec, int32_t file_id);
uint32_t secure_ms_remove_file(uint32_t area);
void secure_ms_insert_record(uint32_t area, secure_ms_record *rec);
void secure_ms_push_record(uint32_t area, secure_ms_record *rec);
void secure_ms_unlink_record(uint32_t area, secure_ms_record *rec);
uint32_t secure_ms_remove_record(uint32_t area, uint16_t item_id);
void secure_ms_free_list(uint32_t area);

// ---- signing (secure_ms_aux)
uint32_t secure_ms_encrypt_and_sign(nimb_secure_ms_item *handle);
uint32_t secure_ms_record_verify(const secure_ms_record *rec);

// ---- the item API's shared steps (nimb_secure_ms)
uint32_t secure_ms_create_record(nimb_secure_ms_item *handle, uint32_t length);
uint32_t secure_ms_area_of(int32_t file_id);
void secure_ms_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// One command item {u16 tag, u16 length, value} padded to 4 bytes; a length
// of 0 writes nothing. Returns the position behind it.
uint8_t *tee_bfr_put_item(uint8_t *at, uint16_t tag, uint16_t length, const void *value);
inline uint32_t tee_item_size(uint32_t length) { return length ? 4u + ((length + 3u) & ~3u) : 0u; }
