// RPM messages on the wire: growable byte arrays, key-value buffers, the
// request message, and the parser of the acknowledgements and errors the
// RPM sends back.
#include <string.h>

#include "memheap.h"
#include "rpm_internal.h"

// ---- byte arrays --------------------------------------------------------------

void bytearray_init(rpm_bytearray *a, uint32_t capacity) {
  *a = rpm_bytearray{0, 0, 0, nullptr};
  // With capacity 0 data stays null and the first put allocates.
  if (capacity) bytearray_reserve(a, capacity);
}

// Borrows the caller's bytes, which must outlive their use here, after freeing any buffer the
// array owned. The external flag then keeps the array from growing, writing to or freeing them.
void bytearray_wrap(rpm_bytearray *a, const void *bytes, uint32_t length) {
  if (!a->external) sys_free(a->data);
  a->external = 1;
  a->data = static_cast<uint8_t *>(const_cast<void *>(bytes));
  a->length = length;
  a->capacity = length;
}

// Grows only, and may move the data, so pointers from bytearray_at do not survive it. A borrowed
// array is fatal here even if n would fit.
void bytearray_reserve(rpm_bytearray *a, uint32_t n) {
  if (a->external) RPM_FATAL(a, n, 0);
  if (n <= a->capacity) return;
  auto *d = static_cast<uint8_t *>(sys_realloc(a->data, n));
  if (!d) RPM_FATAL(n, 0, 0);
  a->data = d;
  a->capacity = n;
}

// Silently does nothing on a borrowed array. bytes must not point into the array itself, as
// growing can move it.
void bytearray_put(rpm_bytearray *a, const void *bytes, uint32_t n) {
  if (a->external || n == 0) return;
  uint32_t need = a->length + n;
  if (need < a->length) RPM_FATAL(a->length, n, 0);
  if (need > a->capacity) {
    // Doubles the length so that repeated puts seldom reallocate: at length and capacity 12,
    // adding 4 needs 16 and reserves 24. From 0x80000000 doubling would wrap, so it is capped.
    uint32_t twice = a->length >= 0x80000000u ? 0xFFFFFFFFu : a->length * 2;
    bytearray_reserve(a, twice > need ? twice : need);
  }
  memcpy(a->data + a->length, bytes, n);
  a->length = need;
}

// The buffer and its capacity are kept for reuse.
void bytearray_clear(rpm_bytearray *a) { a->length = 0; }

const uint8_t *bytearray_at(const rpm_bytearray *a, uint32_t n) { return n < a->length ? a->data + n : nullptr; }

void bytearray_destroy(rpm_bytearray *a) {
  if (!a->external) sys_free(a->data);
  *a = rpm_bytearray{0, 0, 0, nullptr};
}

// src must be a different array, because a is emptied before src is read.
void bytearray_copy(rpm_bytearray *a, const rpm_bytearray *src) {
  bytearray_clear(a);
  // At least one byte is reserved, so data is non-null even for an empty copy.
  bytearray_reserve(a, src->length ? src->length : 1);
  if (src->length) memcpy(a->data, src->data, src->length);
  a->length = src->length;
}

// ---- key-value buffers ------------------------------------------------------------

extern "C" kvp_t *kvp_create(uint32_t capacity) {
  auto *k = static_cast<kvp_t *>(sys_calloc(1, sizeof(kvp_t)));
  if (!k) RPM_FATAL(capacity, 0, 0);
  bytearray_init(&k->bytes, capacity);
  return k;
}

// No copy is made: data must stay valid as long as the buffer reads from it.
extern "C" kvp_t *kvp_create_from_data(uint32_t length, const void *data) {
  kvp_t *k = kvp_create(0);
  bytearray_wrap(&k->bytes, data, length);
  return k;
}

extern "C" void kvp_swapbuffer(kvp_t *k, const void *bytes, uint32_t length) {
  bytearray_wrap(&k->bytes, bytes, length);
  k->read_offset = 0;
}

// Appends key, length, value and zero padding to a multiple of 4. A 5-byte value takes 4 + 4 + 5 +
// 3 = 16 bytes, while length 0 adds just the 8-byte header and lets value be null. Wrapped buffers
// are left unchanged.
extern "C" void kvp_put(kvp_t *k, uint32_t key, uint32_t length, const void *value) {
  if (k->bytes.external) return;
  static const uint8_t zeros[4] = {};
  bytearray_put(&k->bytes, &key, 4);
  bytearray_put(&k->bytes, &length, 4);
  bytearray_put(&k->bytes, value, length);
  bytearray_put(&k->bytes, zeros, (4 - length % 4) % 4);
}

// Returns 1 with value pointing into the buffer, not copied, or 0 at the end or when the value or
// its padding is cut short. In the cut-short case key and length have already been overwritten and
// the header consumed.
extern "C" int kvp_get(kvp_t *k, uint32_t *key, uint32_t *length, const uint8_t **value) {
  if (kvp_remaining(k) < 8) return 0;
  memcpy(key, k->bytes.data + k->read_offset, 4);
  memcpy(length, k->bytes.data + k->read_offset + 4, 4);
  k->read_offset += 8;
  if (*length == 0) {
    *value = nullptr;
    return 1;
  }
  // Rounds up to the padded size, 5 to 8. Above 0xFFFFFFFC the addition would wrap to 0 and pass
  // the check below, so the size saturates and is refused.
  uint32_t rounded = *length > 0xFFFFFFFCu ? 0xFFFFFFFFu : (*length + 3u) & ~3u;
  if (kvp_remaining(k) < rounded) return 0;
  *value = k->bytes.data + k->read_offset;
  k->read_offset += rounded;
  return 1;
}

extern "C" int kvp_eof(const kvp_t *k) { return k->read_offset >= k->bytes.length; }
extern "C" uint32_t kvp_remaining(const kvp_t *k) {
  return k->read_offset >= k->bytes.length ? 0 : k->bytes.length - k->read_offset;
}
// Rewinds reading and keeps the contents, unlike kvp_clear, which empties the buffer as well.
extern "C" void kvp_reset(kvp_t *k) { k->read_offset = 0; }
extern "C" void kvp_clear(kvp_t *k) {
  k->bytes.length = 0;
  k->read_offset = 0;
}
extern "C" uint32_t kvp_get_raw_size(const kvp_t *k) { return k->bytes.length; }
extern "C" const uint8_t *kvp_get_raw_bytes(const kvp_t *k) { return k->bytes.length ? k->bytes.data : nullptr; }
// Accepts null; wrapped bytes are left to their owner.
extern "C" void kvp_destroy(kvp_t *k) {
  if (!k) return;
  bytearray_destroy(&k->bytes);
  sys_free(k);
}

// ---- request messages ---------------------------------------------------------------

uint32_t rpm_wire_build(uint8_t *out, uint32_t msg_id, rpm_set_type set, uint32_t type, uint32_t id,
                        const uint8_t *data, uint32_t data_len) {
  // out must have room for the header and the data. The length field leaves out its own first
  // word: 12 bytes of data make a total of 28 and a length of 24. Both lengths travel as 16 bits.
  uint32_t total = kRpmHeaderSize + data_len;
  uint16_t length = (uint16_t)(total - 4);
  uint16_t dl = (uint16_t)data_len;
  // The set takes the top 4 bits and the id the low 12: set 2 with id 49 (0x31) gives 0x2031.
  uint16_t set_id = (uint16_t)(((uint32_t)set & 0xFu) << 12 | (id & 0xFFFu));
  memcpy(out, &length, 2);
  out[2] = 0;  // resource request
  out[3] = 1;  // version
  memcpy(out + 4, &msg_id, 4);
  memcpy(out + 8, &type, 4);
  memcpy(out + 12, &dl, 2);
  memcpy(out + 14, &set_id, 2);
  if (data_len) memcpy(out + kRpmHeaderSize, data, data_len);
  return total;
}

// ---- what the RPM sends -------------------------------------------------------------------

const char *const kRpmWireErrors[5] = {
    "rpm_wire_error (msg_id: 0x%08x) (error: none)",
    "rpm_wire_error (msg_id: 0x%08x) (error: invalid message)",
    "rpm_wire_error (msg_id: 0x%08x) (error: malformed command)",
    "rpm_wire_error (msg_id: 0x%08x) (error: invalid header)",
    "rpm_wire_error (msg_id: 0x%08x) (error: resource does not exist)",
};

namespace {
constexpr uint32_t kKeyMsgId = 0x2367736D;  // "msg#"
constexpr uint32_t kKeyErr = 0x00727265;    // "err\0"

// error_code -1 means that the RPM gave no numeric code; reason tells which check in
// rpm_wire_parse refused the packet.
rpm_rx_msg fatal(uint32_t version, uint32_t reason) {
  rpm_rx_msg m{};
  m.kind = RPM_RX_FATAL;
  m.version = version;
  m.error_code = -1;
  m.fatal_reason = reason;
  return m;
}

// Copies the word out so that b need not be aligned; the caller checks that word i lies within the
// packet.
uint32_t word(const uint8_t *b, uint32_t i) {
  uint32_t v;
  memcpy(&v, b + 4 * i, 4);
  return v;
}
}  // namespace

// Scans all pairs, in any order: unknown keys are skipped and the last of a repeated key wins.
// Without a message id of at least 4 bytes the result is invalid; an empty error value still
// counts as an acknowledgement.
rpm_rx_msg rpm_req_parse(const uint8_t *payload, uint32_t length) {
  kvp_t k{};
  bytearray_wrap(&k.bytes, payload, length);
  const uint8_t *msg = nullptr, *err = nullptr;
  uint32_t msg_len = 0, err_len = 0, key = 0, len = 0;
  const uint8_t *value = nullptr;
  while (kvp_get(&k, &key, &len, &value)) {
    if (key == kKeyMsgId) {
      msg = value;
      msg_len = len;
    } else if (key == kKeyErr) {
      err = value;
      err_len = len;
    }
  }
  rpm_rx_msg m{};
  m.version = 0;
  m.error_code = -1;
  if (!msg || msg_len < 4) {
    m.kind = RPM_RX_INVALID;
    return m;
  }
  memcpy(&m.msg_id, msg, 4);
  m.kind = RPM_RX_ACK;
  if (err && err_len) {
    // The text must end inside its value; an unterminated one is cut there.
    m.kind = RPM_RX_ERROR;
    // Points into the payload, so the text can be used only while the payload is valid.
    m.error_text = reinterpret_cast<const char *>(err);
    m.error_text_len = (uint32_t)strnlen(m.error_text, err_len);
  }
  return m;
}

rpm_rx_msg rpm_wire_parse(const uint8_t *bytes, uint32_t length) {
  if (length < 4 || length > kRpmMaxRx || length % 4) return fatal(0xFF, 1);
  uint32_t w0 = word(bytes, 0);
  // The top byte of the first word picks the format. In a version 0 packet that word is the first
  // key itself, which is why the whole packet is read again as key-value pairs.
  uint32_t version = w0 >> 24;
  if (version == 0) {
    kvp_t k{};
    bytearray_wrap(&k.bytes, bytes, length);
    uint32_t key = 0, len = 0;
    const uint8_t *value = nullptr;
    if (!kvp_get(&k, &key, &len, &value)) return fatal(0, 2);
    if (key != kRpmServiceReq) return fatal(0, 3);
    return rpm_req_parse(value, len);
  }
  if (version == 1) {
    // The low 16 bits of the word are not checked, so an acknowledgement padded to 64 bytes parses
    // like one of 8.
    uint32_t type = (w0 >> 16) & 0xFF;
    rpm_rx_msg m{};
    m.version = 1;
    m.error_code = -1;
    if (type == 3) {
      if (length < 8) return fatal(1, 4);
      m.msg_id = word(bytes, 1);
      // Id 0 is never given to a message, so it cannot acknowledge one.
      m.kind = m.msg_id ? RPM_RX_ACK : RPM_RX_INVALID;
      return m;
    }
    if (type == 4) {
      if (length < 12) return fatal(1, 4);
      m.msg_id = word(bytes, 1);
      uint32_t code = word(bytes, 2);
      // Keeps the code within the five entries of kRpmWireErrors, 0 to 4.
      if (code > 4) return fatal(1, 5);
      m.kind = RPM_RX_ERROR;
      m.error_code = (int32_t)code;
      return m;
    }
    return fatal(1, 6);
  }
  return fatal(version, 7);
}
