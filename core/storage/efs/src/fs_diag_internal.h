// Shared by the two command sets of the diagnostic file-system commands:
// the bounded request reader, the response builder, the
// duplicate-request cache and the error translations.
#ifndef FS_DIAG_INTERNAL_H
#define FS_DIAG_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "efs.h"

namespace fs_diag {

// Error packets.
constexpr uint8_t kErrAccess = 19, kErrMalformed = 20, kErrLength = 21, kErrLocked = 71;
// The largest answer (the duplicate cache's limit).
constexpr uint32_t kRspMax = 6176;
constexpr uint32_t kReqCacheMax = 16384;

// Reads fields of a request; every read is checked against its length, and
// a failed read leaves ok false for the rest of the request.
struct reader {
  const uint8_t *p;
  uint32_t len;
  uint32_t at;
  bool ok = true;

  bool need(uint32_t n) {
    if (!ok || n > len - at) ok = false;
    return ok;
  }
  uint8_t u8() { return need(1) ? p[at++] : 0; }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t v = (uint16_t)(p[at] | p[at + 1] << 8);
    at += 2;
    return v;
  }
  uint32_t u32() { return (uint32_t)u16() | (uint32_t)u16() << 16; }
  uint64_t u64() { return (uint64_t)u32() | (uint64_t)u32() << 32; }
  const uint8_t *bytes(uint32_t n) {
    if (!need(n)) return nullptr;
    const uint8_t *b = p + at;
    at += n;
    return b;
  }
  // A NUL-terminated string that ends inside the packet.
  const char *str() {
    if (!ok || at >= len) return fail();
    const void *nul = memchr(p + at, 0, len - at);
    if (!nul) return fail();
    const char *s = reinterpret_cast<const char *>(p + at);
    at = (uint32_t)(static_cast<const uint8_t *>(nul) - p) + 1;
    return s;
  }
  const char *fail() {
    ok = false;
    return nullptr;
  }
};

// Builds an answer in a bounded buffer; overflowing it is a fault of ours.
struct writer {
  uint8_t b[kRspMax];
  uint32_t n = 0;

  void u8(uint8_t v) { raw(&v, 1); }
  void u16(uint16_t v) {
    uint8_t x[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    raw(x, 2);
  }
  void u32(uint32_t v) {
    u16((uint16_t)v);
    u16((uint16_t)(v >> 16));
  }
  void u64(uint64_t v) {
    u32((uint32_t)v);
    u32((uint32_t)(v >> 32));
  }
  void raw(const void *d, uint32_t k);
  void str(const char *s) { raw(s, (uint32_t)strlen(s) + 1); }
  void zeros(uint32_t k);
};

// The subsystem set's translation of an EFS error number.
uint32_t errno_map(int32_t e);
// The plain set's status for a directory or a file operation.
uint8_t plain_dir_status(int32_t e);
uint8_t plain_file_status(int32_t e);

// The duplicate-request cache: a stored answer to exactly these bytes, or
// null; store keeps a copy of both (or clears when either is too long).
const writer *cache_lookup(const uint8_t *req, uint32_t len);
void cache_store(const uint8_t *req, uint32_t len, const writer &rsp);
void cache_clear();

// Hands an answer to the dispatcher as a response packet (null when the pool
// is out, logged).
void *emit(const writer &w);

// The next entry of a directory, "." and ".." left out whether or not the
// file system gives them.
efs_dirent *next_entry(EFSDIR *it);

void plain_reset();
uint32_t seconds_since_1980(uint32_t unix_seconds);

}  // namespace fs_diag

#endif
