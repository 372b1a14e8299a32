// The UART application API's kernel calls: a loaded application names its
// open ports by handles of its own table, every pointer it passes must lie
// in its own memory, and its callbacks run on its callback thread.
#include <string.h>

#include <array>
#include <utility>

#include "vekt.h"
#include "zubo_handles.h"
#include "zubo_registry.h"
#include "zubo_uart.h"

namespace {

constexpr uint32_t kTxCallbackType = 62, kRxCallbackType = 63;
constexpr uint32_t kKind = 6;

struct app_port {
  zubo_uart_port *ctx;
  uint8_t port;
};

// The application's callbacks of each port, bound when it opened the port.
struct app_callbacks {
  zubo_callback_fn tx, rx;
};

struct state {
  zubo_handles::family_lock lock;
  zubo_handles::table<app_port, 8, ZUBO_UART_PORTS, kKind> handles;
  app_callbacks callbacks[ZUBO_UART_PORTS];
};
state g;

void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

bool copy_in(void *dst, uint32_t src, uint32_t size) {
  if (!zubo_handles::in_app_memory(src, size)) return false;
  memcpy(dst, ptr(src), size);
  return true;
}

bool copy_out(uint32_t dst, const void *src, uint32_t size) {
  return zubo_handles::in_app_memory(dst, size) && vekt_user_copy(ptr(dst), size, src, size) == 0;
}

// The firmware's callbacks of a port opened for an application: each
// passes the call on to the application's own routine.
template <uint32_t Port>
void tx_done(uint32_t bytes, uint32_t user) {
  if (zubo_callback_fn f = g.callbacks[Port].tx) f(bytes, user, 0, 0, 0, 0, 0, 0);
}
template <uint32_t Port>
void rx_done(uint32_t bytes, uint32_t user) {
  if (zubo_callback_fn f = g.callbacks[Port].rx) f(bytes, user, 0, 0, 0, 0, 0, 0);
}
template <size_t... I>
constexpr std::array<zubo_uart_cb, sizeof...(I)> tx_table(std::index_sequence<I...>) {
  return {tx_done<I>...};
}
template <size_t... I>
constexpr std::array<zubo_uart_cb, sizeof...(I)> rx_table(std::index_sequence<I...>) {
  return {rx_done<I>...};
}
constexpr auto kTxDone = tx_table(std::make_index_sequence<ZUBO_UART_PORTS>{});
constexpr auto kRxDone = rx_table(std::make_index_sequence<ZUBO_UART_PORTS>{});

int32_t bind(uint32_t type, uint32_t port, uint32_t fn, zubo_callback_fn *out) {
  *out = nullptr;
  if (!fn) return 0;
  return zubo_callback_create(type, port, 0, nullptr, ptr(fn), out, nullptr) == 0 ? 0 : -1;
}

int32_t app_open(uint32_t out, uint32_t port_word, uint32_t cfg_addr) {
  uint8_t port = (uint8_t)port_word;
  zubo_UART_Config cfg{};
  if (port >= ZUBO_UART_PORTS || !zubo_handles::in_app_memory(out, 4) || !copy_in(&cfg, cfg_addr, sizeof cfg))
    return ZUBO_UART_ERROR;
  // An application's port always runs with hardware flow control.
  cfg.flow_control = 1;
  zubo_handles::guard l(g.lock);
  uint32_t app_tx = (uint32_t)(uintptr_t)cfg.tx_cb, app_rx = (uint32_t)(uintptr_t)cfg.rx_cb;
  cfg.tx_cb = kTxDone[port];
  cfg.rx_cb = kRxDone[port];
  zubo_uart_port *ctx = nullptr;
  int32_t rc = zubo_UART_Open(&ctx, port, &cfg);
  if (rc != ZUBO_UART_OK) return rc;
  // Nothing completes before the first transmit or receive: the port's
  // callbacks are bound after the open that may refuse.
  app_callbacks cb{};
  uint32_t handle = 0;
  if (bind(kTxCallbackType, port, app_tx, &cb.tx) == 0 && bind(kRxCallbackType, port, app_rx, &cb.rx) == 0)
    handle = g.handles.add(zubo_handles::caller_module(), app_port{ctx, port});
  g.callbacks[port] = cb;
  if (!handle || !copy_out(out, &handle, 4)) {
    if (handle) g.handles.remove(zubo_handles::caller_module(), handle);
    zubo_UART_Close(ctx);
    g.callbacks[port] = app_callbacks{};
    return ZUBO_UART_ERROR;
  }
  return ZUBO_UART_OK;
}

int32_t app_close(uint32_t handle) {
  zubo_handles::guard l(g.lock);
  app_port *p = g.handles.find(zubo_handles::caller_module(), handle);
  if (!p) return ZUBO_UART_ERROR;
  app_port was = *p;
  g.handles.remove(zubo_handles::caller_module(), handle);
  int32_t rc = zubo_UART_Close(was.ctx);
  g.callbacks[was.port] = app_callbacks{};
  return rc;
}

// The size of an ioctl's parameter, and whether it is read (in) or written
// (out); -1 for a command the family does not have.
int32_t ioctl_size(uint32_t cmd, bool *in) {
  switch (cmd) {
  case ZUBO_UART_IOCTL_SET_FLOW:
  case ZUBO_UART_IOCTL_SET_PARITY:
  case ZUBO_UART_IOCTL_SET_STOP:
  case ZUBO_UART_IOCTL_SET_DATA:
  case ZUBO_UART_IOCTL_SET_LOOPBACK: *in = true; return 1;
  case ZUBO_UART_IOCTL_SET_BAUD: *in = true; return 4;
  case ZUBO_UART_IOCTL_GET_FLOW:
  case ZUBO_UART_IOCTL_TX_BUSY: *in = false; return 1;
  case ZUBO_UART_IOCTL_GET_BAUD:
  case ZUBO_UART_IOCTL_GET_CTS:
  case ZUBO_UART_IOCTL_GET_DAL: *in = false; return 4;
  default: return -1;
  }
}

int32_t app_ioctl(uint32_t handle, uint32_t cmd_word, uint32_t param) {
  uint8_t cmd = (uint8_t)cmd_word;
  bool in = false;
  int32_t size = ioctl_size(cmd, &in);
  if (size < 0) return ZUBO_UART_ERROR;
  zubo_handles::guard l(g.lock);
  app_port *p = g.handles.find(zubo_handles::caller_module(), handle);
  if (!p || !zubo_handles::in_app_memory(param, (uint32_t)size)) return ZUBO_UART_ERROR;
  uint32_t value = 0;
  if (in && !copy_in(&value, param, (uint32_t)size)) return ZUBO_UART_ERROR;
  if (cmd == ZUBO_UART_IOCTL_GET_DAL) {
    // The DAL context stays the firmware's: the application is given the
    // handle that names it in its own table.
    value = handle;
  } else {
    int32_t rc = zubo_UART_Ioctl(p->ctx, cmd, &value);
    if (rc != ZUBO_UART_OK) return rc;
  }
  return in || copy_out(param, &value, (uint32_t)size) ? ZUBO_UART_OK : ZUBO_UART_ERROR;
}

}  // namespace

extern "C" int32_t zubo_uart_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t,
                                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  if (id == ZUBO_UART_OPEN) return app_open(a1, a2, w0);
  if (id == ZUBO_UART_CLOSE) return app_close(a1);
  if (id == ZUBO_UART_IOCTL) return app_ioctl(a1, a2, w0);
  if (id < ZUBO_UART_ID_BASE || id >= ZUBO_UART_ID_BASE + ZUBO_UART_ID_COUNT) return ZUBO_UART_ERROR;
  zubo_handles::guard l(g.lock);
  app_port *p = g.handles.find(zubo_handles::caller_module(), a1);
  if (!p) return ZUBO_UART_ERROR;
  switch (id) {
  case ZUBO_UART_TRANSMIT:
  case ZUBO_UART_RECEIVE:
    if (!w0 || !zubo_handles::in_app_memory(a2, w0)) return ZUBO_UART_ERROR;
    return id == ZUBO_UART_TRANSMIT ? zubo_UART_Transmit(p->ctx, static_cast<const uint8_t *>(ptr(a2)), w0, w1)
                                    : zubo_UART_Receive(p->ctx, static_cast<uint8_t *>(ptr(a2)), w0, w1);
  case ZUBO_UART_POWER_ON: return zubo_UART_Power_On(p->ctx);
  case ZUBO_UART_POWER_OFF: return zubo_UART_Power_Off(p->ctx);
  case ZUBO_UART_POWER_GET:
  case ZUBO_UART_GET_OP_MODE: {
    if (!zubo_handles::in_app_memory(a2, 1)) return ZUBO_UART_ERROR;
    uint8_t v = 0;
    int32_t rc = id == ZUBO_UART_POWER_GET ? zubo_UART_Power_Get(p->ctx, &v) : zubo_UART_Get_Op_Mode(p->ctx, &v);
    if (rc != ZUBO_UART_OK) return rc;
    return copy_out(a2, &v, 1) ? ZUBO_UART_OK : ZUBO_UART_ERROR;
  }
  default: return ZUBO_UART_ERROR;
  }
}

extern "C" void zubo_uart_reset(void) { g = state{}; }
