// What the crypto families share: the trace call, pool buffers, the request
// writer and the one command exchange every per-command function runs.
#pragma once

#include <stdint.h>
#include <string.h>

#include "nimb_crypto.h"
#include "nimb_os.h"

void crypto_trace(uint32_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define CRYPTO_TRACE_FAIL 2u
#define CRYPTO_TRACE_EDGE 4u
#define CRYPTO_TRACE_DETAIL 5u

// A block of the nimb pool, freed on every way out.
struct crypto_buf {
  uint8_t *p = nullptr;
  uint32_t n = 0;
  explicit crypto_buf(uint32_t size, bool zero = true) : n(size) {
    p = static_cast<uint8_t *>(zero ? nimb_os_calloc(1, size ? size : 1) : nimb_os_malloc(size ? size : 1));
  }
  ~crypto_buf() { nimb_os_free(p); }
  crypto_buf(const crypto_buf &) = delete;
  crypto_buf &operator=(const crypto_buf &) = delete;
  uint32_t u32(uint32_t off) const {
    uint32_t v = 0;
    if (off + 4 <= n) memcpy(&v, p + off, 4);
    return v;
  }
  uint16_t u16(uint32_t off) const {
    uint16_t v = 0;
    if (off + 2 <= n) memcpy(&v, p + off, 2);
    return v;
  }
};

// Writes a packed little-endian request from its start.
struct crypto_wr {
  uint8_t *p;
  uint32_t at = 0;
  explicit crypto_wr(uint8_t *b) : p(b) {}
  crypto_wr &u32(uint32_t v) {
    memcpy(p + at, &v, 4);
    at += 4;
    return *this;
  }
  crypto_wr &u16(uint16_t v) {
    memcpy(p + at, &v, 2);
    at += 2;
    return *this;
  }
  crypto_wr &u8(uint8_t v) {
    p[at++] = v;
    return *this;
  }
  crypto_wr &bytes(const void *d, uint32_t n) {
    if (n && d) memcpy(p + at, d, n);
    at += n;
    return *this;
  }
  crypto_wr &zeros(uint32_t n) {
    memset(p + at, 0, n);
    at += n;
    return *this;
  }
};

// The command exchange: sends the request, reads the header. 1 when the
// command succeeded (the payload may be read), 0 when it was not delivered
// or the secure world reported a command error, else the operation's
// result (its low byte as a signed 8-bit value, or the whole word).
enum class crypto_result_width { low_byte, whole_word };
int32_t crypto_exchange(const char *name, const crypto_buf &req, const crypto_buf &rsp,
                        crypto_result_width width = crypto_result_width::low_byte);

// The start and end lines of a function.
struct crypto_fn_trace {
  const char *name;
  explicit crypto_fn_trace(const char *n) : name(n) {
    crypto_trace(CRYPTO_TRACE_EDGE, "[nimb_crypto] Function: %s : Start", n);
  }
  int32_t end(int32_t r) const {
    crypto_trace(CRYPTO_TRACE_EDGE, "[nimb_crypto] Function: %s : End.  Result [%d] ", name, (int)r);
    return r;
  }
};

// A failed allocation of a command function: traced, result 0.
int32_t crypto_no_memory(const char *name);
// A NULL argument of a public function: traced, -1.
int32_t crypto_null_arg(const char *name);
// A zeroed context of n words from the pool.
nimb_crypto_ctx *crypto_ctx_new(uint32_t words);
// Sends a bare crypto_req_hdr {cmd, ctx_id} with a 12-byte response.
int32_t crypto_simple(const char *name, uint32_t cmd, const nimb_crypto_ctx *ctx);
// The init command of a family: {cmd[, arg]}, the payload word as ctx_id.
int32_t crypto_init_cmd(const char *name, uint32_t cmd, nimb_crypto_ctx *ctx, const uint32_t *arg,
                        crypto_result_width width = crypto_result_width::low_byte);
