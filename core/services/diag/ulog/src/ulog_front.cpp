// The writers drivers call: each builds the message's header (type word and
// time stamp) and hands the body over unformatted.
#include <string.h>

#include "ulog_internal.h"

namespace {

using namespace ulog;

inline void put_at(uint8_t *dst, uint32_t w) { memcpy(dst, &w, sizeof w); }

// A message of a few words: fixed-size moves, which the compiler keeps in
// registers, where a copy of a variable length would be a string move.
void store_words(uint8_t *dst, const uint32_t *src, uint32_t count) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) memcpy(dst + 4 * i, src + i, 16);
  if (i + 2 <= count) {
    memcpy(dst + 4 * i, src + i, 8);
    i += 2;
  }
  if (i < count) memcpy(dst + 4 * i, src + i, 4);
}

bool ram_log(const ULogRecord *h) { return !is_multi(h) && h->transport == kTransportRam; }

// Header words: the type (length ORed in by the write) and the time stamp.
void stamp(uint32_t *words, uint32_t type, const ULogRecord *h) {
  uint64_t now = timestamp(is_multi(h) ? nullptr : h);
  words[0] = type;
  words[1] = static_cast<uint32_t>(now);
  words[2] = static_cast<uint32_t>(now >> 32);
}

int send(ULogRecord *h, const uint32_t *header, uint32_t header_bytes, const void *body, uint32_t body_bytes) {
  if (ram_log(h)) return ULogCore_Write(h, header_bytes, header, body_bytes, body);
  return transport_write(h, header_bytes, header, body_bytes, body);
}

// The common case stores straight into the ring: a room check and the
// words, nothing formatted. The arguments are taken off the list before the
// lock, so the hold covers only the room, the time stamp and the stores;
// where the message does not wrap they go in as a few fixed-size moves.
int printf_to_ram(ULogRecord *h, uint32_t count, const char *format, va_list args) {
  uint32_t args_words[ULOG_MAX_PRINTF_ARGS];
  for (uint32_t i = 0; i < count; i++) args_words[i] = va_arg(args, uint32_t);
  const uint32_t bytes = (4 + count) * 4;
  const CoreMutexHold held = hold(h);
  if (!writable(h) || !make_room(h, bytes)) {
    release(h, held);
    return ULOG_ERR_FAILED;
  }
  ULogWriteState *ws = h->write_state;
  const uint32_t at = ws->write;
  const uint64_t now = timestamp(h);
  const uint32_t offset = at & h->mask;
  if (offset + bytes <= h->buffer_size) {
    // The header from registers: the time stamp was just returned, and
    // moving it through the stack as one block would wait for its stores.
    uint8_t *dst = h->buffer + offset;
    put_at(dst, ULOG_TYPE_PRINTF);
    put_at(dst + 4, static_cast<uint32_t>(now));
    put_at(dst + 8, static_cast<uint32_t>(now >> 32));
    put_at(dst + 12, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(format)));
    store_words(dst + 16, args_words, count);
  } else {
    const uint32_t header[4] = {ULOG_TYPE_PRINTF, static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32),
                                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(format))};
    copy_in(h, at, header, sizeof header);
    copy_in(h, at + sizeof header, args_words, 4 * count);
  }
  ws->write = at + bytes;
  // The length goes in last: until then a reader sees the message as being
  // written.
  put_word(h, at, ULOG_TYPE_PRINTF | (bytes << 16));
  release(h, held);
  return ULOG_SUCCESS;
}

}  // namespace

extern "C" int ULogFront_CreateLog(ULogHandle *h, const char *name, uint32_t size, uint32_t flags,
                                   uint32_t lock_kind) {
  return ULogCore_CreateLog(h, name, size, flags, lock_kind);
}

extern "C" int ULogFront_VPrintf(ULogHandle h, uint32_t count, const char *format, va_list args) {
  if (!h || count > ULOG_MAX_PRINTF_ARGS) return ULOG_ERR_FAILED;
  if (ram_log(h)) return printf_to_ram(h, count, format, args);
  uint32_t words[4 + ULOG_MAX_PRINTF_ARGS];
  stamp(words, ULOG_TYPE_PRINTF, h);
  words[3] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(format));
  for (uint32_t i = 0; i < count; i++) words[4 + i] = va_arg(args, uint32_t);
  return transport_write(h, (4 + count) * 4, words, 0, nullptr);
}

// A RAM log's print goes straight to the ring from here: drivers call this
// form, NPA a dozen times a request.
extern "C" int ULogFront_Printf(ULogHandle h, uint32_t count, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int rc = h && count <= ULOG_MAX_PRINTF_ARGS && ram_log(h) ? printf_to_ram(h, count, format, args)
                                                             : ULogFront_VPrintf(h, count, format, args);
  va_end(args);
  return rc;
}

extern "C" int ULogFront_CharArray(ULogHandle h, uint32_t length, const char *bytes) {
  if (!h || !bytes || length == 0 || length > ULOG_MAX_BYTES) return ULOG_ERR_FAILED;
  uint32_t header[kHeaderWords];
  stamp(header, ULOG_TYPE_BYTES, h);
  return send(h, header, sizeof header, bytes, length);
}

extern "C" int ULogFront_String(ULogHandle h, const char *string) {
  if (!h || !string) return ULOG_ERR_FAILED;
  size_t n = strnlen(string, ULOG_MAX_BYTES + 1);
  if (n > ULOG_MAX_BYTES) return ULOG_ERR_FAILED;
  uint32_t header[kHeaderWords];
  stamp(header, ULOG_TYPE_STRING, h);
  return send(h, header, sizeof header, string, static_cast<uint32_t>(n));
}

extern "C" int ULogFront_WordData(ULogHandle h, uint32_t count, const uint32_t *words, uint32_t type) {
  if (!h || !words || count == 0 || count > ULOG_MAX_WORDS) return ULOG_ERR_FAILED;
  uint32_t header[kHeaderWords];
  stamp(header, type & 0xFFFFu, h);
  return send(h, header, sizeof header, words, count * 4);
}

extern "C" int ULogFront_VectorPrintf(ULogHandle h, const char *format, uint32_t element_size, uint32_t count,
                                      const void *data) {
  if (!h || !data || count == 0 || count > ULOG_MAX_WORDS) return ULOG_ERR_FAILED;
  if (element_size != 1 && element_size != 2 && element_size != 4) return ULOG_ERR_FAILED;
  uint32_t header[kHeaderWords + 2];
  stamp(header, ULOG_TYPE_VECTOR, h);
  header[3] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(format));
  header[4] = count | (element_size << 16);
  return send(h, header, sizeof header, data, count * element_size);
}

extern "C" int ULogFront_MultipartBegin(ULogHandle h) { return transport_multipart(h, true); }

extern "C" int ULogFront_MultipartEnd(ULogHandle h) { return transport_multipart(h, false); }

extern "C" int ULogFront_RawData(ULogHandle h, const void *data, uint32_t length) {
  if (!h || !data || length == 0) return ULOG_ERR_FAILED;
  const uint32_t header = ULOG_TYPE_RAW;
  return send(h, &header, sizeof header, data, length);
}
