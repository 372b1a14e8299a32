// The stack's console: formatted lines on a serial stream, opened only
// when "/datatx/lumo_config" begins with '1'. The printer is not locked:
// concurrent printers may interleave, as its users accept.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "dsm.h"
#include "efs.h"
#include "f3_msg.h"
#include "net_os.h"
#include "net_util.h"
#include "queue.h"
#include "sio.h"

namespace {

dsm_pool_type g_pool;
bool g_pool_ready;
dsm_watermark_type g_wm;
queue_type g_wm_queue;
char g_buf[256];
bool g_line_open;
void (*g_writer)(uint32_t, const char *) = net_console_write;

void no_rx(dsm_item_type **chain) { dsm_free_packet(chain, __FILE_NAME__, __LINE__); }

}  // namespace

extern "C" void net_console_setup(void) {
  efs_stat_type st;
  if (efs_stat("/datatx/lumo_config", &st) != 0) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "CONSOLE_PRINTF: access /datatx/lumo_config failure");
    return;
  }
  char *text = static_cast<char *>(net_zalloc(st.st_size + 1));
  if (!text) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "CONSOLE_PRINTF:  malloc memory failure for read config file!!");
    return;
  }
  int fd = efs_open("/datatx/lumo_config", EFS_O_RDONLY);
  if (fd < 0) {
    net_free(text);
    F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "CONSOLE_PRINTF: filehandle NULL!!");
    return;
  }
  int32_t n = efs_read(fd, text, st.st_size);
  text[n > 0 ? n : 0] = 0;
  if (text[0] != '1') {
    net_free(text);
    efs_close(fd);
    F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "CONSOLE_PRINTF: Config Value not set as 1");
    return;
  }
  dsm_queue_init(&g_wm, 0x40000, &g_wm_queue);
  g_wm.low_mark = g_wm.high_mark = 0x40000;
  sio_open_type open;
  memset(&open, 0, sizeof open);
  open.stream_mode = SIO_MODE_PACKET;
  open.port_id = 4;
  open.rx_flow = open.tx_flow = 0x11;
  open.pass_through_1 = 0x101;
  open.tx_queue = &g_wm;
  open.rx_func_ptr = no_rx;
  sio_stream_id stream = sio_open(&open);
  if (stream == SIO_NO_STREAM_ID) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "CONSOLE_PRINTF: Sio Port Open Failed\n");
    net_free(text);
    efs_close(fd);
    return;
  }
  efs_close(fd);
  net_free(text);
  net_state.console_stream = static_cast<uint16_t>(stream);
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "CONSOLE_PRINTF: Initialized\n");
  net_state.console_mem = net_zalloc(0x40000);
  if (net_state.console_mem &&
      dsm_init_pool(&g_pool, net_state.console_mem, 0x40000, 512, 0, 0, __FILE_NAME__, __LINE__) > 0)
    g_pool_ready = true;
}

extern "C" void net_console_write(uint32_t length, const char *text) {
  if (!length || !text || !g_pool_ready || net_state.console_stream == 0xFFFF) return;
  dsm_item_type *item = dsm_new_buffer(&g_pool, __FILE_NAME__, __LINE__);
  if (!item) return;
  uint32_t room = item->size > 0 ? item->size - 1u : 0u;
  uint32_t n = length < room ? length : room;
  memcpy(item->data, text, n);
  item->data[n] = 0;
  item->used = static_cast<uint16_t>(n);
  sio_transmit(static_cast<sio_stream_id>(net_state.console_stream), item);
}

extern "C" void net_console_set_writer(void (*writer)(uint32_t length, const char *text)) {
  g_writer = writer ? writer : net_console_write;
  g_line_open = false;
}

extern "C" void net_console_printf(const char *format, ...) {
  if (net_state.console_stream == 0xFFFF) return;
  va_list ap;
  va_start(ap, format);
  int len = vsnprintf(g_buf, sizeof g_buf, format, ap);
  va_end(ap);
  if (len < 0) return;
  uint32_t total = static_cast<uint32_t>(len) < sizeof g_buf - 1 ? static_cast<uint32_t>(len) : sizeof g_buf - 1;
  if (g_line_open) {
    g_writer(2, "\r\n");
    g_line_open = false;
  }
  uint32_t start = 0;
  for (uint32_t i = 0; i < total; i++) {
    if (g_buf[i] != '\n') {
      g_line_open = true;
      continue;
    }
    g_writer(i - start, g_buf + start);
    g_writer(2, "\r\n");
    g_line_open = false;
    start = i + 1;
  }
  g_writer(total - start, g_buf + start);
}
