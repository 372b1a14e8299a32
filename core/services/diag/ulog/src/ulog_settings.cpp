// What can be changed on a log after its creation: header text, lock kind,
// transport and time source; and the list of log names.
#include <string.h>

#include "err.h"
#include "memheap.h"
#include "tracer.h"
#include "ulog_internal.h"

using namespace ulog;

// Changes the settings of one log's record after creation. Header text and transport are swapped
// under the log's own lock, while allocating, freeing and registering with the tracer happen
// outside it. Null and multi-log handles are turned away before any field changes. Both trace
// setters go through set_trace, which sets tracer_client, trace_protocol and transport together,
// and ULogCore_SetTransportToRAM gives the tracer client back. ULogCore_LogList touches no single
// log: it walks log_list under the global lock.
extern "C" int ULogCore_SetHeader(ULogHandle h, const char *text) {
  if (!h) return ULOG_ERR_MULTI;
  if (is_multi(h)) return ULOG_SUCCESS;
  if (!text) return ULOG_ERR_PARAM;
  size_t n = strlen(text) + 1;
  char *copy = static_cast<char *>(alloc(h, n));
  if (!copy) return ULOG_ERR_NO_MEMORY;
  memcpy(copy, text, n);
  lock(h);
  char *old = h->header_text;
  h->header_text = copy;
  unlock(h);
  // ULogCore_HeaderRead copies under the same lock, so the old text is freed only once header_text
  // no longer points to it.
  sys_free(old);
  return ULOG_SUCCESS;
}

extern "C" int ULogCore_HeaderRead(ULogHandle h, uint32_t offset, char *buffer, uint32_t size, uint32_t *length) {
  if (!h || is_multi(h)) return ULOG_ERR_MULTI;
  if (!buffer || !length) return ULOG_ERR_PARAM;
  *length = 0;
  lock(h);
  if (h->header_text) {
    uint32_t n = static_cast<uint32_t>(strlen(h->header_text));
    if (offset < n) {
      // The closing 0 is not copied: a 34-character header read from offset 14 into a large buffer
      // gives 20 bytes. An offset at or past the end leaves *length at 0 and still succeeds.
      uint32_t take = n - offset < size ? n - offset : size;
      memcpy(buffer, h->header_text + offset, take);
      *length = take;
    }
  }
  unlock(h);
  return ULOG_SUCCESS;
}

extern "C" void ULogCore_SetLock(ULogHandle h, uint32_t lock_kind) {
  if (!h || is_multi(h)) return;
  if (lock_kind != ULOG_LOCK_NONE && lock_kind != ULOG_LOCK_OS && lock_kind != ULOG_LOCK_INT)
    ERR_FATAL(h, lock_kind, 0);
  bool want_int = lock_kind == ULOG_LOCK_INT;
  bool have_int = (h->option_bits & kOptionIntLock) != 0;
  // Going to no lock, or staying with the kind already in place, only changes lock_kind and leaves
  // h->lock as it is.
  if (lock_kind != ULOG_LOCK_NONE && (!h->lock || want_int != have_int)) {
    // A mutex cannot be taken in an interrupt handler, so a switch between
    // the two kinds needs a lock of the new kind. The old one is kept held
    // across the switch so that no writer is inside a message meanwhile.
    CoreMutex *fresh = make_lock(lock_kind);
    if (!fresh) ERR_FATAL(h, lock_kind, 0);
    lock(h);
    CoreMutex *old = has_lock(h) ? h->lock : nullptr;
    h->lock = fresh;
    h->option_bits = static_cast<uint8_t>(want_int ? (h->option_bits | kOptionIntLock)
                                                   : (h->option_bits & ~kOptionIntLock));
    h->lock_kind = lock_kind;
    // unlock(h) would now act on the fresh mutex, which this call never took, so the old one is
    // released directly.
    if (old) Core_MutexUnlock(old);
  } else {
    h->lock_kind = lock_kind;
  }
  ULogFront_Printf(h, 1, "**** Switched lock to %d ****", lock_kind);
}

namespace {

void drop_tracer_client(ULogHandle h) {
  auto *c = static_cast<tracer_client_handle>(h->tracer_client);
  if (c) tracer_unregister(&c);
  h->tracer_client = nullptr;
}

}  // namespace

extern "C" int ULogCore_SetTransportToRAM(ULogHandle h) {
  if (!h || is_multi(h)) return ULOG_ERR_MULTI;
  lock(h);
  h->transport = kTransportRam;
  unlock(h);
  drop_tracer_client(h);
  return ULOG_SUCCESS;
}

namespace {

// text adds 128 to the protocol id kept in the record.
int set_trace(ULogHandle h, uint32_t protocol, bool text) {
  if (!h || is_multi(h)) return ULOG_ERR_MULTI;
  if (protocol > 127) return ULOG_ERR_PARAM;
  const uint8_t mode = uint8_t(protocol + (text ? 128 : 0));
  if (h->transport == kTransportTrace) {
    // Only the mode is compared, so asking for text again with another protocol id is also
    // "already enabled". Protocol 5 is kept as 5 for binary and as 133 for text.
    if ((h->trace_protocol >= 128) == text) return ULOG_ERR_ALREADY_ENABLED;
    drop_tracer_client(h);  // the other mode's client goes first
  } else if (h->tracer_client) {
    // A move from the trace to the client transport keeps the tracer client; tracing is then
    // refused until ULogCore_SetTransportToRAM drops it.
    return ULOG_ERR_REFUSED;
  }
  tracer_client_handle c = nullptr;
  if (tracer_register(&c, TRACER_ENTITY_ULOG, uint8_t(protocol)) != 0) return ULOG_ERR_FAILED;
  lock(h);
  h->tracer_client = c;
  h->trace_protocol = mode;
  h->transport = kTransportTrace;
  unlock(h);
  return ULOG_SUCCESS;
}

}  // namespace

extern "C" int ULogCore_SetTransportToTraceBinary(ULogHandle h, uint32_t protocol) { return set_trace(h, protocol, false); }

extern "C" int ULogCore_SetTransportToTraceText(ULogHandle h, uint32_t protocol) { return set_trace(h, protocol, true); }

extern "C" int ULogCore_SetTransportToClient(ULogHandle h, const ULogTransportVtbl *transport) {
  if (!h || is_multi(h)) return ULOG_ERR_MULTI;
  if (!transport || !transport->write || !transport->multipart_begin || !transport->multipart_end)
    return ULOG_ERR_PARAM;
  lock(h);
  h->client_transport = transport;
  h->transport = kTransportClient;
  unlock(h);
  return ULOG_SUCCESS;
}

extern "C" int ULogCore_SetTimestampFunction(ULogHandle h, ULogTimestampFn fn) {
  if (!h || is_multi(h)) return ULOG_ERR_MULTI;
  h->timestamp_fn = fn;
  return ULOG_SUCCESS;
}

extern "C" int ULogCore_LogList(uint32_t skip, uint32_t *walked, uint32_t size, uint32_t *names, char *buffer) {
  if (!walked || !names || (size && !buffer)) return ULOG_ERR_PARAM;
  uint32_t passed = 0, copied = 0, pos = 0;
  int rc = ULOG_SUCCESS;
  global_lock();
  for (ULogRecord *l = log_list; l; l = l->next) {
    if (passed < skip) {
      passed++;
      continue;
    }
    uint32_t n = static_cast<uint32_t>(strnlen(l->name, sizeof l->name)) + 1;
    if (pos + n > size) {
      // The overflow code needs at least one copied name; when the very first does not fit, the
      // call succeeds with none. *walked counts skipped plus copied names, so it can serve as the
      // next call's skip.
      if (copied) rc = ULOG_ERR_NAMES_OVERFLOW;
      break;
    }
    memcpy(buffer + pos, l->name, n);
    pos += n;
    copied++;
    passed++;
  }
  global_unlock();
  *walked = passed;
  *names = copied;
  return rc;
}
