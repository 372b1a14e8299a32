// What both diagnostic file-system command sets share: the error
// translations, the duplicate-request cache and the answer's packet.
#include <string.h>

#include "diagpkt.h"
#include "err.h"
#include "f3_msg.h"
#include "fs_diag_internal.h"

namespace fs_diag {
namespace {

struct dup_cache {
  uint8_t req[kReqCacheMax];
  uint32_t req_len;
  writer rsp;
  bool valid;
};
dup_cache g_cache;

}  // namespace

uint32_t errno_map(int32_t e) {
  if (e >= 1001 && e <= 1122) {
    switch (e) {
    case 1001: case 1002: case 1005: case 1006: case 1009: case 1013: case 1016: case 1018: case 1019: case 1020: case 1021:
    case 1024: case 1026: case 1028: case 1029: case 1036: case 1039: case 1040: case 1110: case 1116: case 1122:
      return (uint32_t)(e - 1000);
    default: return (uint32_t)e;
    }
  }
  switch (e) {
  case 5: return 22;
  case 6: return 12;
  case 305: return 34;
  default: return (uint32_t)e;
  }
}

uint8_t plain_dir_status(int32_t e) {
  switch (e) {
  case 1001: return 12;
  case 1002: return 8;
  case 1006: return 7;
  case 1013: return 8;
  case 1016: return 2;
  case 1020: return 8;
  case 1021: return 6;
  case 1028: return 24;
  case 1039: return 9;
  case 5: return 11;
  default: return 1;
  }
}

uint8_t plain_file_status(int32_t e) {
  switch (e) {
  case 1001: return 12;
  case 1002: return 6;
  case 1006: return 5;
  case 1009: return 3;
  case 1013: return 6;
  case 1016: return 2;
  case 1020: return 8;
  case 1021: return 6;
  case 1024: return 26;
  case 1026: return 4;
  case 1028: return 22;
  case 1036: return 13;
  case 5: return 11;
  case 32768: return 19;
  default: return 1;
  }
}

void writer::raw(const void *d, uint32_t k) {
  if (k > kRspMax - n) ERR_FATAL(n, k, 0);
  memcpy(b + n, d, k);
  n += k;
}

void writer::zeros(uint32_t k) {
  if (k > kRspMax - n) ERR_FATAL(n, k, 1);
  memset(b + n, 0, k);
  n += k;
}

const writer *cache_lookup(const uint8_t *req, uint32_t len) {
  if (!g_cache.valid || g_cache.req_len != len || memcmp(g_cache.req, req, len)) return nullptr;
  return &g_cache.rsp;
}

void cache_store(const uint8_t *req, uint32_t len, const writer &rsp) {
  if (len > kReqCacheMax || rsp.n > kRspMax) {
    cache_clear();
    return;
  }
  memcpy(g_cache.req, req, len);
  g_cache.req_len = len;
  memcpy(g_cache.rsp.b, rsp.b, rsp.n);
  g_cache.rsp.n = rsp.n;
  g_cache.valid = true;
}

void cache_clear() { g_cache.valid = false; }

void *emit(const writer &w) {
  void *pkt = diagpkt_response_alloc(w.b[0], w.n);
  if (!pkt) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "fs_diag: no response packet for %d bytes", w.n);
    return nullptr;
  }
  memcpy(pkt, w.b, w.n);
  return pkt;
}

efs_dirent *next_entry(EFSDIR *it) {
  for (;;) {
    efs_dirent *e = efs_readdir(it);
    if (!e || (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))) return e;
  }
}

uint32_t seconds_since_1980(uint32_t unix_seconds) {
  constexpr uint32_t kGpsEpoch = 315964800u;
  return unix_seconds > kGpsEpoch ? unix_seconds - kGpsEpoch : 0;
}

}  // namespace fs_diag
