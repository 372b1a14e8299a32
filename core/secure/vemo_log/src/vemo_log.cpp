// The secure log driver. The reader never writes the shared ring and trusts
// none of its header: a write offset past the ring is taken modulo its size,
// so a corrupted header can only make the reader skip text.
#include "memheap.h"
#include "vemo_log.h"

#include <stdlib.h>
#include <string.h>

#include "f3_msg.h"
#include "korucom.h"
#include "tx_api.h"
#include "vekt.h"
#include "vekt_mem.h"

#define GLOG(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, fmt, ##__VA_ARGS__)

namespace {

constexpr uint64_t kIdlePoll = 1920000;  // 100 ms of the 19.2 MHz system timer

vemo_log_reader g_reader;
TX_THREAD *g_thread;
void *g_stack;

uint16_t header(const volatile uint8_t *b, unsigned off) {
  return (uint16_t)(b[off] | b[off + 1] << 8);
}

void emit_f3(void *, const char *line) { GLOG("%s", line); }

void vemo_log_thread_entry(ULONG) {
  for (;;) {
    uint32_t size = 0;
    void *buf = korucom_log_buffer(&size);
    if (buf) g_reader.buf = static_cast<const volatile uint8_t *>(buf);
    if (vemo_log_pass(&g_reader, emit_f3, nullptr) == 0) vekt_timer_sleep(kIdlePoll);
  }
}

}  // namespace

extern "C" uint32_t vemo_log_pass(vemo_log_reader *r, vemo_log_emit_fn emit, void *ctx) {
  const volatile uint8_t *b = r->buf;
  if (!b) return 0;
  const uint16_t wwrap = header(b, 0);
  const uint16_t woff = header(b, 2) % VEMO_LOG_RING;
  // How far the writer is ahead, in wraps; a count below the reader's is
  // taken as a lap.
  uint32_t d = wwrap >= r->wrap ? (uint32_t)(wwrap - r->wrap) : 2u;
  if (d > 1) {
    r->wrap = (uint16_t)(wwrap - 1);
    r->offset = (uint16_t)((woff + 1) % VEMO_LOG_RING);
  } else if (d == 1 && woff > r->offset) {
    r->offset = (uint16_t)((woff + 1) % VEMO_LOG_RING);
  }
  if (r->offset == woff) return 0;
  if (vekt_mem_cache_clean((uint32_t)(uintptr_t)b, VEMO_LOG_BUF_SIZE, VEKT_CACHE_OP_INVALIDATE, VEKT_CACHE_DATA) != 0)
    GLOG("[%s]::cache invalidate failed", "vemo_log_pass");
  GLOG("=== Log start: start_offset: %d, log_len: %d ===", r->offset,
       (int)((woff + VEMO_LOG_RING - r->offset) % VEMO_LOG_RING));
  GLOG("=== Log end drv_offset: %d, tz_offset: %d===", r->offset, woff);
  char line[VEMO_LOG_LINE];
  uint32_t n = 0, read = 0;
  bool cr = false;
  while (r->offset != woff && read < VEMO_LOG_RING) {
    const char ch = (char)b[4 + r->offset];
    r->offset = (uint16_t)((r->offset + 1) % VEMO_LOG_RING);
    if (r->offset == 0) r->wrap++;
    read++;
    if (ch == '\n' && cr) {  // the line feed of a carriage return: the same end
      cr = false;
      continue;
    }
    cr = ch == '\r';
    if (ch == '\n' || ch == '\r') {
      line[n] = 0;
      emit(ctx, line);
      r->lines++;
      n = 0;
    } else if (n < VEMO_LOG_LINE - 1) {
      line[n++] = ch;
    } else {
      line[n] = 0;
      emit(ctx, line);
      r->lines++;
      n = 0;
    }
  }
  if (n) {
    line[n] = 0;
    emit(ctx, line);
    r->lines++;
  }
  GLOG("=== Log end , total msgs logged to Ferro: %d===", (int)r->lines);
  return read;
}

extern "C" int vemo_log_driver_init(void) {
  uint32_t size = 0;
  void *buf = korucom_log_buffer(&size);
  if (!buf) {
    GLOG("[%s]:: VEMO log buffer not registered", "vemo_log_driver_init");
    return -1;
  }
  if (size != VEMO_LOG_BUF_SIZE) {
    GLOG("[%s]:: Invalid KORU log buffer size. Killing VEMO logging thread", "vemo_log_driver_init");
    return -1;
  }
  memset(&g_reader, 0, sizeof g_reader);
  g_reader.buf = static_cast<const volatile uint8_t *>(buf);
  g_thread = static_cast<TX_THREAD *>(sys_calloc(1, sizeof(TX_THREAD)));
  if (!g_thread) {
    GLOG("[%s]::VEMO log thread creation failed", "vemo_log_driver_init");
    return -1;
  }
  g_stack = sys_malloc(8192);
  if (!g_stack) {
    GLOG("[%s]::VEMO log thread stack allocation failed", "vemo_log_driver_init");
    sys_free(g_thread);
    g_thread = nullptr;
    return -1;
  }
  if (tx_thread_create(g_thread, const_cast<CHAR *>("vemo_log_thread"), vemo_log_thread_entry, 0, g_stack, 8192, 170,
                       170, 0, TX_AUTO_START) != TX_SUCCESS) {
    GLOG("VEMO log driver thread creation failed");
    sys_free(g_stack);
    sys_free(g_thread);
    g_stack = nullptr;
    g_thread = nullptr;
    return -1;
  }
  return 0;
}

extern "C" void vemo_log_driver(void) { (void)vemo_log_driver_init(); }
