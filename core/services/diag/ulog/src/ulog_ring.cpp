// The RAM transport: appending messages with overrun of the oldest ones,
// multipart messages, and the reader that re-validates every message it
// copies against the oldest index instead of locking out the writer.
#include <string.h>

#include "ulog_internal.h"

namespace ulog {

void copy_in(ULogRecord *l, uint32_t index, const void *src, uint32_t n) {
  uint32_t at = index & l->mask;
  uint32_t first = n < l->buffer_size - at ? n : l->buffer_size - at;
  if (src) {
    memcpy(l->buffer + at, src, first);
    memcpy(l->buffer, static_cast<const uint8_t *>(src) + first, n - first);
  } else {
    memset(l->buffer + at, 0, first);
    memset(l->buffer, 0, n - first);
  }
}

void copy_out(const ULogRecord *l, uint32_t index, void *dst, uint32_t n) {
  uint32_t at = index & l->mask;
  uint32_t first = n < l->buffer_size - at ? n : l->buffer_size - at;
  memcpy(dst, l->buffer + at, first);
  memcpy(static_cast<uint8_t *>(dst) + first, l->buffer, n - first);
}

bool make_room_slow(ULogRecord *l, uint32_t n) {
  n = align4(n);
  ULogWriteState *ws = l->write_state;
  if (n > ULOG_MAX_MSG_BYTES) return false;
  if (l->buffer_size < n) {
    ws->status |= ULOG_WRITE_TOO_LARGE;
    return false;
  }
  uint32_t dropped = 0;
  while (ws->write - ws->oldest + n > l->buffer_size) {
    if (l->read_state->read == ws->oldest) ws->status |= ULOG_WRITE_READER_OVERRUN;
    uint32_t length = word_at(l, ws->oldest) >> 16;
    if (length == 0) return false;  // still being written (or an open multipart)
    uint32_t step = align4(length);
    ws->oldest += step;
    dropped++;
    // Indices that disagree or lengths no writer produces mean the ring is
    // broken; starting it over is all that can be trusted.
    if (ws->write - ws->oldest > l->buffer_size || dropped > 128 || step > ULOG_MAX_MSG_BYTES || step < 8)
      reset_locked(l);
  }
  return true;
}

}  // namespace ulog

using namespace ulog;

extern "C" int ULogCore_Write(ULogHandle h, uint32_t len1, const void *data1, uint32_t len2, const void *data2) {
  if (!h || is_multi(h)) return ULOG_ERR_FAILED;
  // The first piece carries the length-and-type word and keeps the second word-aligned.
  if (len1 < 4 || (len1 & 3u) || !data1 || (len2 && !data2) || len1 + len2 > ULOG_MAX_MSG_BYTES)
    return ULOG_ERR_FAILED;
  const CoreMutexHold held = hold(h);
  int rc = ULOG_ERR_FAILED;
  uint32_t space = len1 + align4(len2);
  if (writable(h) && make_room(h, space)) {
    ULogWriteState *ws = h->write_state;
    uint32_t start = ws->write;
    h->msg_start = start;
    copy_in(h, start, data1, len1);
    put_word(h, start, word_at(h, start) & 0xFFFFu);
    if (len2) copy_in(h, start + len1, data2, len2);
    if (space - len1 > len2) copy_in(h, start + len1 + len2, nullptr, space - len1 - len2);
    h->msg_bytes = len1 + len2;
    ws->write = start + space;
    or_length(h, start, len1 + len2);
    rc = ULOG_SUCCESS;
  }
  release(h, held);
  return rc;
}

extern "C" int ULogCore_MultipartBegin(ULogHandle h) {
  if (!h || is_multi(h)) return ULOG_ERR_FAILED;
  lock(h);
  constexpr uint32_t kBytes = kHeaderWords * 4;
  if (!writable(h) || (h->status & kMultipartOpen) || !make_room(h, kBytes)) {
    unlock(h);
    return ULOG_ERR_FAILED;
  }
  ULogWriteState *ws = h->write_state;
  uint32_t start = ws->write;
  uint64_t now = timestamp(h);
  put_word(h, start, ULOG_TYPE_MULTIPART);
  put_word(h, start + 4, static_cast<uint32_t>(now));
  put_word(h, start + 8, static_cast<uint32_t>(now >> 32));
  ws->write = start + kBytes;
  h->multipart_start = start;
  h->status |= kMultipartOpen;
  return ULOG_SUCCESS;  // the lock stays held until the end
}

extern "C" int ULogCore_MultipartEnd(ULogHandle h) {
  if (!h || is_multi(h) || !(h->status & kMultipartOpen)) return ULOG_ERR_FAILED;
  uint32_t total = h->write_state->write - h->multipart_start;
  // A reset inside the message moved the write index behind its start;
  // there is nothing left to close then.
  if (total <= h->buffer_size && total <= 0xFFFFu) or_length(h, h->multipart_start, total);
  h->status &= ~kMultipartOpen;
  unlock(h);
  return ULOG_SUCCESS;
}

namespace {

bool behind(uint32_t index, uint32_t oldest) { return static_cast<int32_t>(oldest - index) > 0; }

}  // namespace

extern "C" int ULogCore_Read(ULogHandle h, uint32_t size, void *buffer, uint32_t *length, uint32_t limit) {
  if (length) *length = 0;
  if (!h || is_multi(h)) return ULOG_ERR_MULTI;
  if (!(h->status & kCreated) || !(h->flags & ULOG_FLAG_READABLE) || size < 4 || !buffer || !length)
    return ULOG_ERR_PARAM;
  if (!h->buffer || !h->read_state || !h->write_state) return ULOG_SUCCESS;

  ULogReadState *rs = h->read_state;
  ULogWriteState *ws = h->write_state;
  auto *out = static_cast<uint8_t *>(buffer);
  uint32_t pos = 4, copied = 0;
  int rc = ULOG_SUCCESS;
  uint8_t resets = h->reset_count;

  if (!(h->status & kReadBusy)) {
    if (behind(rs->read, ws->oldest)) {
      rs->read = ws->oldest;
      rs->overruns++;
    }
    h->status |= kReadBusy;
  }
  // The writer may drop (and overwrite) the message being copied at any
  // point; a message counts only if it was still in the ring afterwards.
  auto overtaken = [&](uint32_t at) { return h->reset_count != resets || behind(at, ws->oldest); };
  while (rs->read != ws->write && copied < limit) {
    uint32_t at = rs->read;
    uint32_t msg_length = word_at(h, at) >> 16;
    uint32_t step = align4(msg_length);
    bool sane = msg_length >= 4 && step <= h->buffer_size;
    bool fits = sane && step <= size - pos;
    if (fits) copy_out(h, at, out + pos, step);
    if (overtaken(at)) {
      rs->read = ws->oldest;
      rs->overruns++;
      h->status |= kOverrunSeen;
      rc = ULOG_ERR_READ_OVERRUN;
      break;
    }
    if (!sane) break;  // being written
    if (step > size - 4) {
      rs->read = at + step;
      ws->status |= ULOG_WRITE_READER_SKIPPED;
      continue;
    }
    if (!fits) break;
    rs->read = at + step;
    pos += step;
    copied++;
    if (msg_length == 4) break;
  }

  uint32_t status = ws->status;
  memcpy(out, &status, sizeof status);
  if (h->flags & ULOG_FLAG_MANAGED) ws->status = 0;
  if (copied == 0 && (h->read_options & kReadOptionRestart)) {
    rs->read = ws->oldest;
    rs->overruns++;
  }
  *length = pos;
  return rc;
}

extern "C" void ULogCore_ReadSessionComplete(ULogHandle h) {
  if (!h || is_multi(h)) return;
  h->status &= ~(kReadBusy | kOverrunSeen);
  if ((h->read_options & kReadOptionRestart) && h->read_state && h->write_state)
    h->read_state->read = h->write_state->oldest;
}
