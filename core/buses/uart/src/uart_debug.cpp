// The UART debug facility. The dump is meant for a RAM dump and a console
// watching F3 messages: each pin is recorded with the word the board data
// gave it and the configuration the pin multiplexer holds now, so a pin
// some other driver took over shows as the difference.
#include "uart_debug.h"

#include "err.h"
#include "f3_msg.h"
#include "tlmm.h"
#include "uart_log.h"
#include "uart_tal.h"

namespace {

DalDeviceHandle *g_tlmm;  // attached and opened once for all ports
bool g_crash_registered;
uart_debug_port *g_ports[UART_DEBUG_PORTS];

// The board data's pin words, in the order of uart_debug_port's.
const char *const kPinProps[UART_DEBUG_PINS] = {"GpioTxData", "GpioRxData", "GpioCtsN", "GpioRfrN"};

void dump_pins(const uart_debug_port *p) {
  if (!p->tlmm) {
    uart_log_event0(UART_LOG_FILE_DEBUG, __LINE__);
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "UART debug: no TLMM handle, pins not dumped");
    return;
  }
  for (uint32_t i = 0; i < UART_DEBUG_PINS; i++) {
    uint32_t stored = p->config[i];
    if (!stored) continue;
    uint32_t pin = TLMM_GPIO_NUMBER(stored), now = 0;
    int rc = TLMM_GetCurrentConfig(p->tlmm, pin, &now);
    if (rc != 0) {
      uart_log_event3(UART_LOG_FILE_DEBUG, __LINE__, pin, stored, (uint32_t)rc);
      F3_MSG_3(F3_SSID_DFLT, F3_LVL_ERROR, "UART debug: pin %d stored 0x%08X, read failed %d", pin, stored, rc);
    } else {
      uart_log_event3(UART_LOG_FILE_DEBUG, __LINE__, pin, stored, now);
      F3_MSG_3(F3_SSID_DFLT, F3_LVL_HIGH, "UART debug: pin %d stored 0x%08X current 0x%08X", pin, stored, now);
    }
  }
}

}  // namespace

extern "C" void uart_debug_init(uart_debug_port *dbg, uint32_t dal_id, const bool *open, DalUartDevice *const *dal) {
  if (!dbg) return;
  dbg->open = open;
  dbg->dal = dal;
  if (!g_tlmm) {
    DalDeviceHandle *h = nullptr;
    if (DalDev_AttachById(DALDEVICEID_TLMM, &h) == 0 && h && h->iface->Open(h, 0) == 0)
      g_tlmm = h;
    else if (h)
      DalDev_Detach(h);
  }
  dbg->tlmm = g_tlmm;
  // A pin without a word is not the port's: the dump passes it over.
  for (uint32_t i = 0; i < UART_DEBUG_PINS; i++)
    if (tal_get_property(dal_id, kPinProps[i], &dbg->config[i]) != 0) dbg->config[i] = 0;
  for (uart_debug_port *&slot : g_ports) {
    if (slot == dbg) break;
    if (!slot) {
      slot = dbg;
      break;
    }
  }
  if (!g_crash_registered) g_crash_registered = err_crash_cb_register(uart_debug_crash_cb) == 1;
}

extern "C" void uart_debug_dump_port(const uart_debug_port *dbg) {
  if (!dbg || !dbg->open || !*dbg->open) return;
  dump_pins(dbg);
  if (dbg->dal && *dbg->dal) DalUart_DumpRegs(*dbg->dal);
}

extern "C" void uart_debug_dump_all(void) {
  for (const uart_debug_port *p : g_ports)
    if (p) uart_debug_dump_port(p);
}

// On the error-fatal path nothing may wait: the event log stops taking its
// lock first, and the ports are dumped as they stand.
extern "C" void uart_debug_crash_cb(void) {
  uart_log_mark_crash();
  uart_debug_dump_all();
}

extern "C" void uart_debug_reset(void) {
  for (uart_debug_port *&slot : g_ports) slot = nullptr;
  if (g_tlmm) {
    g_tlmm->iface->Close(g_tlmm);
    DalDev_Detach(g_tlmm);
  }
  g_tlmm = nullptr;
  // The registration stays: the error-fatal path's table has no removal,
  // and the callback finds no port until one is initialised again.
}
