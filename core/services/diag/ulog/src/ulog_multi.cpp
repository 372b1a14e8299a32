// Multi-logs: one handle that writes to several logs, and the transport
// dispatch every writer goes through when a handle is not a plain RAM log.
#include <string.h>

#include "core_pool.h"
#include "err.h"
#include "tracer.h"
#include "ulog_internal.h"

namespace {

using namespace ulog;

// Sends one message to several logs, and picks a single log's write functions by its transport.
// transport_write and transport_multipart take either kind of handle: a single log goes straight
// to the table ops_of returns, a multi-log has its members walked under its own lock. Connect and
// Disconnect edit that list with the global lock taken first and the multi-log's second. Records
// and links come from two pools that Connect configures before taking from them.
CorePool g_multi_pool;
CorePool g_link_pool;
bool g_pools_ready;

// Under the global lock.
void pools_ready() {
  if (g_pools_ready) return;
  // Both pools use the multi-log record's size and pool_take clears that many bytes for either, so
  // ULogMemberLink must not grow past ULogMultiRecord.
  const CorePoolConfigType cfg = {sizeof(ULogMultiRecord), 4, 4};
  Core_PoolConfig(&g_multi_pool, &cfg);
  Core_PoolConfig(&g_link_pool, &cfg);
  g_pools_ready = true;
}

void *pool_take(CorePool *pool) {
  void *p = Core_PoolAlloc(pool);
  if (!p) ERR_FATAL(pool, 0, 0);
  memset(p, 0, sizeof(ULogMultiRecord));
  return p;
}

// Under the global lock and the multi-log's lock.
void add_member(ULogMultiRecord *m, ULogRecord *log) {
  // Walks the link fields themselves, so the head needs no special case: with members at 0x100 and
  // 0x300, adding 0x200 rewrites the first link's next. The order matters because a multipart
  // message holds several member locks at once, and two multi-logs sharing logs must take them in
  // the same sequence.
  ULogMemberLink **at = &m->members;
  while (*at && (*at)->log < log) at = &(*at)->next;
  if (*at && (*at)->log == log) return;
  auto *link = static_cast<ULogMemberLink *>(pool_take(&g_link_pool));
  link->log = log;
  link->next = *at;
  *at = link;
  m->count++;
}

// The hardware trace: the log's tracer client (entity 11) sends each message
// as one record, raw (the length ORed into the first word) or as text.
constexpr uint32_t kTraceText = 128;
constexpr uint32_t kTraceMax = ULOG_MAX_BYTES + 16;

// Joins the pieces in a stack copy, so the caller's data is unchanged for the next member. The
// length is ORed in, which needs the caller's upper half to be zero: a total of 20 adds
// 0x00140000.
int trace_write(ULogHandle h, uint32_t len1, const void *data1, uint32_t len2, const void *data2) {
  auto *c = static_cast<tracer_client_handle>(h->tracer_client);
  const bool text = h->trace_protocol >= kTraceText;
  const uint32_t total = len1 + len2;
  if (!c || !data1 || total < (text ? 12u : 4u) || total > kTraceMax || len1 < 4) return ULOG_ERR_FAILED;
  uint8_t msg[kTraceMax];
  memcpy(msg, data1, len1);
  if (len2 && data2) memcpy(msg + len1, data2, len2);
  uint32_t first;
  memcpy(&first, msg, 4);
  first |= total << 16;
  memcpy(msg, &first, 4);
  if (!text) return tracer_data(c, 0, total, msg) == 0 ? ULOG_SUCCESS : ULOG_ERR_FAILED;
  char out[256];
  uint32_t used = 0;
  if (ULogParsers_FormatMsg(msg, out, sizeof out, &used) != 0) return ULOG_ERR_FAILED;
  out[sizeof out - 1] = '\0';
  uint32_t n = uint32_t(strlen(out));
  return n && tracer_data(c, 0, n, out) == 0 ? ULOG_SUCCESS : ULOG_ERR_FAILED;
}

int trace_marker(ULogHandle h, bool begin) {
  auto *c = static_cast<tracer_client_handle>(h->tracer_client);
  if (!c) return ULOG_ERR_FAILED;
  if (h->trace_protocol >= kTraceText) {
    const char *t = begin ? "MPM Begin" : "MPM End";
    return tracer_data(c, 0, uint32_t(strlen(t)), t) == 0 ? ULOG_SUCCESS : ULOG_ERR_FAILED;
  }
  const uint32_t marker = begin ? 0x40007u : 0x40008u;
  return tracer_data(c, 0, 4, &marker) == 0 ? ULOG_SUCCESS : ULOG_ERR_FAILED;
}
int trace_begin(ULogHandle h) { return trace_marker(h, true); }
int trace_end(ULogHandle h) { return trace_marker(h, false); }

// The transport's own table for a single log; null while it has none that
// can take the message.
const ULogTransportVtbl *ops_of(const ULogRecord *l) {
  static constexpr ULogTransportVtbl kRam = {
      .write = ULogCore_Write, .multipart_begin = ULogCore_MultipartBegin, .multipart_end = ULogCore_MultipartEnd};
  static constexpr ULogTransportVtbl kTrace = {.write = trace_write, .multipart_begin = trace_begin, .multipart_end = trace_end};
  switch (l->transport) {
  case kTransportRam: return &kRam;
  case kTransportClient: return l->client_transport;
  case kTransportTrace: return &kTrace;
  default: return nullptr;
  }
}

}  // namespace

namespace ulog {

void forget_boot_multi() { g_pools_ready = false; }

int transport_write(ULogRecord *h, uint32_t len1, const void *data1, uint32_t len2, const void *data2) {
  if (!h) return ULOG_ERR_FAILED;
  if (!is_multi(h)) {
    const ULogTransportVtbl *ops = ops_of(h);
    if (!ops || !enabled(h)) return ULOG_ERR_FAILED;
    return ops->write(h, len1, data1, len2, data2);
  }
  ULogMultiRecord *m = as_multi(h);
  Core_MutexLock(m->lock);
  int rc = ULOG_ERR_FAILED;
  for (ULogMemberLink *k = m->members; k; k = k->next) {
    const ULogTransportVtbl *ops = ops_of(k->log);
    // One member's success is enough; a disabled or failing member does not show in the result.
    if (ops && enabled(k->log) && ops->write(k->log, len1, data1, len2, data2) == ULOG_SUCCESS) rc = ULOG_SUCCESS;
  }
  Core_MutexUnlock(m->lock);
  return rc;
}

// Begin on a multi-log returns with its lock held even when it reports failure, so an end must
// follow either way. A single RAM log whose begin fails has already released its lock.
int transport_multipart(ULogRecord *h, bool begin) {
  if (!h) return ULOG_ERR_FAILED;
  if (!is_multi(h)) {
    const ULogTransportVtbl *ops = ops_of(h);
    if (!ops) return ULOG_ERR_FAILED;
    if (begin) return enabled(h) ? ops->multipart_begin(h) : ULOG_ERR_FAILED;
    // The enable bit is not tested for an end: a log disabled after its begin must still be
    // closed, or its lock would stay held.
    return ops->multipart_end(h);
  }
  // The multi-log's lock is held from begin to end, as each member's is.
  ULogMultiRecord *m = as_multi(h);
  if (begin) Core_MutexLock(m->lock);
  int rc = ULOG_ERR_FAILED;
  for (ULogMemberLink *k = m->members; k; k = k->next) {
    const ULogTransportVtbl *ops = ops_of(k->log);
    if (!ops) continue;
    if (begin && !enabled(k->log)) continue;
    if ((begin ? ops->multipart_begin(k->log) : ops->multipart_end(k->log)) == ULOG_SUCCESS) rc = ULOG_SUCCESS;
  }
  if (!begin) Core_MutexUnlock(m->lock);
  return rc;
}

}  // namespace ulog

// A multi-log passed as a grows in place and is returned; otherwise a new one is made, even from
// two null handles, which gives an empty list.
extern "C" ULogHandle ULogCore_Connect(ULogHandle a, ULogHandle b) {
  global_lock();
  pools_ready();
  ULogMultiRecord *m;
  if (is_multi(a)) {
    m = as_multi(a);
  } else {
    m = static_cast<ULogMultiRecord *>(pool_take(&g_multi_pool));
    m->kind = kKindMulti;
    m->lock = Core_MutexCreate(CORE_MUTEX_KIND_OS, 0);
  }
  Core_MutexLock(m->lock);
  if (a && !is_multi(a)) add_member(m, a);
  if (is_multi(b)) {
    // The members are copied, so later changes to b do not reach m, and a multi-log never becomes
    // a member itself. The global lock already keeps b's list from changing, so b's own lock is
    // not taken.
    for (ULogMemberLink *k = as_multi(b)->members; k; k = k->next) add_member(m, k->log);
  } else if (b) {
    add_member(m, b);
  }
  Core_MutexUnlock(m->lock);
  global_unlock();
  return reinterpret_cast<ULogHandle>(m);
}

extern "C" ULogHandle ULogCore_Disconnect(ULogHandle multi, ULogHandle log) {
  if (!is_multi(multi) || !log) return multi;
  ULogMultiRecord *m = as_multi(multi);
  global_lock();
  Core_MutexLock(m->lock);
  for (ULogMemberLink **at = &m->members; *at; at = &(*at)->next) {
    if ((*at)->log == log) {
      ULogMemberLink *gone = *at;
      *at = gone->next;
      m->count--;
      Core_PoolFree(&g_link_pool, gone);
      // Leaving here is required: once the last link is removed *at is null, and the loop's step
      // would read through it. add_member refuses duplicates, so there is no second match.
      break;
    }
  }
  Core_MutexUnlock(m->lock);
  global_unlock();
  return multi;
}

extern "C" bool ULogCore_IsLogPresent(ULogHandle h, const char *name) {
  if (!h || !name) return false;
  // Compares at most the field's 24 bytes, so a longer name matches on its first 24 characters.
  if (!is_multi(h)) return strncmp(h->name, name, sizeof h->name) == 0;
  ULogMultiRecord *m = as_multi(h);
  Core_MutexLock(m->lock);
  bool found = false;
  for (ULogMemberLink *k = m->members; k && !found; k = k->next)
    found = strncmp(k->log->name, name, sizeof k->log->name) == 0;
  Core_MutexUnlock(m->lock);
  return found;
}
