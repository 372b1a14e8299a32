// The ULog diagnostic commands: the tool names logs by small numbers handed
// out here, and every operation maps onto one ULog call.
#include "ulog_diag.h"

#include <string.h>

#include "diagpkt.h"
#include "memheap.h"
#include "ulog.h"
#include "ulog_internal.h"

static_assert(sizeof(ulog_diag_req_hdr) == 8, "subsystem header and log number");

namespace {

constexpr uint32_t kRspHeader = 4;
constexpr uint32_t kTextReserve = 255;  // the most one formatted message may need

// Numbers given to logs the tool has found; they last the whole boot. Only
// the diag task touches the list.
struct log_number {
  log_number *next;
  ULogHandle log;
  uint32_t number;
};

log_number *g_numbers;

ULogHandle log_of(uint32_t number) {
  for (log_number *n = g_numbers; n; n = n->next)
    if (n->number == number) return n->log;
  return nullptr;
}

// 0 when the list cannot grow.
uint32_t number_of(ULogHandle log) {
  uint32_t last = 0;
  log_number **tail = &g_numbers;
  for (log_number *n = g_numbers; n; n = n->next) {
    if (n->log == log) return n->number;
    last = n->number;
    tail = &n->next;
  }
  auto *n = static_cast<log_number *>(sys_malloc(sizeof(log_number)));
  if (!n) return 0;
  *n = {nullptr, log, last + 1};
  *tail = n;
  return n->number;
}

uint32_t load32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

void store32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }

uint8_t *response(uint16_t code, uint32_t length) {
  return static_cast<uint8_t *>(diagpkt_subsys_response_alloc(ULOG_DIAG_SUBSYS_ID, code, length));
}

// The common answer: header and one word.
void *word_response(uint16_t code, uint32_t value) {
  uint8_t *rsp = response(code, kRspHeader + 4);
  if (rsp) store32(rsp + kRspHeader, value);
  return rsp;
}

void *find_log(uint16_t code, const uint8_t *req, uint32_t length) {
  const char *text = reinterpret_cast<const char *>(req + sizeof(ulog_diag_req_hdr));
  uint32_t avail = length - static_cast<uint32_t>(sizeof(ulog_diag_req_hdr));
  char name[ULOG_NAME_MAX + 1] = {};
  size_t n = strnlen(text, avail);
  uint32_t number = 0, status = ULOG_DIAG_NO_SUCH_LOG;
  if (n >= 1 && n <= ULOG_NAME_MAX) {
    memcpy(name, text, n);
    if (ULogHandle log = ULogCore_FindLog(name)) {
      number = number_of(log);
      status = number ? 0 : ULOG_DIAG_NO_NUMBER;
      if (number) ULogCore_ReadSessionComplete(log);
    }
  }
  uint8_t *rsp = response(code, kRspHeader + 8);
  if (rsp) {
    store32(rsp + kRspHeader, number);
    store32(rsp + kRspHeader + 4, status);
  }
  return rsp;
}

void *list_logs(uint16_t code, uint32_t offset) {
  constexpr uint32_t kFixed = kRspHeader + 12;
  uint8_t *rsp = response(code, ULOG_DIAG_DATA_BYTES);
  if (!rsp) return nullptr;
  uint32_t walked = 0, count = 0;
  int rc = ULogCore_LogList(offset, &walked, ULOG_DIAG_DATA_BYTES - kFixed, &count,
                            reinterpret_cast<char *>(rsp + kFixed));
  uint32_t used = 0;
  for (uint32_t i = 0; i < count; i++) used += static_cast<uint32_t>(strlen(reinterpret_cast<char *>(rsp + kFixed + used))) + 1;
  store32(rsp + kRspHeader, static_cast<uint32_t>(rc));
  store32(rsp + kRspHeader + 4, offset);
  store32(rsp + kRspHeader + 8, count);
  diagpkt_response_shorten(rsp, kFixed + used);
  return rsp;
}

void *read_header(uint16_t code, ULogHandle log, uint32_t offset) {
  constexpr uint32_t kFixed = kRspHeader + 8;
  uint8_t *rsp = response(code, ULOG_DIAG_DATA_BYTES);
  if (!rsp) return nullptr;
  uint32_t length = 0;
  int rc = ULogCore_HeaderRead(log, offset, reinterpret_cast<char *>(rsp + kFixed), ULOG_DIAG_DATA_BYTES - kFixed,
                               &length);
  store32(rsp + kRspHeader, static_cast<uint32_t>(rc));
  store32(rsp + kRspHeader + 4, length);
  diagpkt_response_shorten(rsp, kFixed + length);
  return rsp;
}

// Formats one message at a time, so that a message is taken from the log
// only when there is room left for its text.
uint32_t read_text(ULogHandle log, char *text, uint32_t *status) {
  uint8_t one[4 + ULOG_MAX_MSG_BYTES];
  uint32_t used = 0;
  text[0] = 0;
  *status = 0;
  while (ULOG_DIAG_DATA_BYTES - used >= kTextReserve) {
    uint32_t length = 0;
    if (ULogCore_Read(log, sizeof one, one, &length, 1) == ULOG_ERR_READ_OVERRUN)
      *status = ULOG_DIAG_STATUS_TEXT_OVERRUN;
    if (length < 5) break;
    uint32_t consumed = 0;
    ULogParsers_FormatMsg(one + 4, text + used, ULOG_DIAG_DATA_BYTES - used, &consumed);
    used += static_cast<uint32_t>(strlen(text + used));
  }
  if (used == 0) ULogCore_MemoryQuery(log, ULOG_MEM_OVERRUN_COUNT, status);
  return used;
}

void *read_log(uint16_t code, ULogHandle log, uint32_t flag) {
  constexpr uint32_t kFixed = kRspHeader + 8;
  uint8_t *rsp = response(code, kFixed + ULOG_DIAG_DATA_BYTES);
  if (!rsp) return nullptr;
  uint32_t status, length = 0;
  if (flag == ULOG_DIAG_READ_RAW) {
    int rc = ULogCore_Read(log, ULOG_DIAG_DATA_BYTES, rsp + kFixed, &length, ULOG_READ_NO_LIMIT);
    status = rc == ULOG_ERR_READ_OVERRUN ? ULOG_DIAG_STATUS_RAW_OVERRUN : ULOG_DIAG_STATUS_RAW;
  } else {
    length = read_text(log, reinterpret_cast<char *>(rsp + kFixed), &status) + 1;  // with its 0
  }
  store32(rsp + kRspHeader, status);
  store32(rsp + kRspHeader + 4, length);
  diagpkt_response_shorten(rsp, kFixed + length);
  return rsp;
}

void *ulog_diag_handler(void *request, uint16_t length) {
  const auto *req = static_cast<const uint8_t *>(request);
  if (length < sizeof(ulog_diag_req_hdr)) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  uint16_t code = diagpkt_subsys_cmd_code_get(request);
  ULogHandle log = log_of(load32(req + 4));
  const uint8_t *fields = req + sizeof(ulog_diag_req_hdr);
  uint32_t extra = length - static_cast<uint32_t>(sizeof(ulog_diag_req_hdr));
  uint32_t op = code & 0xFFu;

  // Operations with a word field (or a byte for the trace ids) need it whole.
  bool word_field = op == ULOG_DIAG_ALLOCATE || op == ULOG_DIAG_LIST || op == ULOG_DIAG_READ ||
                    op == ULOG_DIAG_HEADER || op == ULOG_DIAG_HOOK_WORD;
  bool byte_field = op == ULOG_DIAG_TO_TRACE_BINARY || op == ULOG_DIAG_TO_TRACE_TEXT;
  if ((word_field && extra < 4) || (byte_field && extra < 1) || (op == ULOG_DIAG_FIND && extra < 1))
    return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);

  switch (op) {
  case ULOG_DIAG_VERSION: {
    uint8_t *rsp = response(code, kRspHeader + 8);
    if (rsp) {
      store32(rsp + kRspHeader, 1);
      store32(rsp + kRspHeader + 4, 0);
    }
    return rsp;
  }
  case ULOG_DIAG_FIND: return find_log(code, req, length);
  case ULOG_DIAG_ENABLE: return word_response(code, static_cast<uint32_t>(ULogCore_EnableLog(log)));
  case ULOG_DIAG_ALLOCATE:
    return word_response(code, static_cast<uint32_t>(ULogCore_AllocateBuffer(log, load32(fields))));
  case ULOG_DIAG_LIST: return list_logs(code, load32(fields));
  case ULOG_DIAG_READ: return read_log(code, log, load32(fields));
  case ULOG_DIAG_HEADER: return read_header(code, log, load32(fields));
  case ULOG_DIAG_DISABLE: return word_response(code, static_cast<uint32_t>(ULogCore_DisableLog(log)));
  case ULOG_DIAG_TO_RAM: return word_response(code, static_cast<uint32_t>(ULogCore_SetTransportToRAM(log)));
  case ULOG_DIAG_TO_TRACE_BINARY:
    return word_response(code, static_cast<uint32_t>(ULogCore_SetTransportToTraceBinary(log, fields[0])));
  case ULOG_DIAG_TO_TRACE_TEXT:
    return word_response(code, static_cast<uint32_t>(ULogCore_SetTransportToTraceText(log, fields[0])));
  case ULOG_DIAG_HOOK_WORD:
    // No service of this image registers an extension hook.
    return word_response(code, ULOG_DIAG_NO_HOOK);
  case ULOG_DIAG_HOOK_DATA:
    return word_response(code, extra > ULOG_DIAG_HOOK_MAX ? ULOG_DIAG_HOOK_TOO_LONG : ULOG_DIAG_NO_HOOK);
  default: return diagpkt_error_response(DIAG_BAD_PARM_F, request, length);
  }
}

const diagpkt_table_entry kRows[] = {
    {ULOG_DIAG_CODE_FIRST, ULOG_DIAG_CODE_LAST, ulog_diag_handler, 0},
};

diagpkt_table_desc g_table = {
    0, DIAGPKT_NO_SUBSYS_ID, ULOG_DIAG_SUBSYS_ID, 1, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, kRows,
};

}  // namespace

namespace ulog {
void forget_boot_diag() { g_numbers = nullptr; }
}  // namespace ulog

extern "C" void ulog_backend(void) { diagpkt_table_register(&g_table); }
