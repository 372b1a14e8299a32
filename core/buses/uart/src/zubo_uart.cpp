// The UART application API: a port context per open UART port, on a DAL
// UART device of its own, with the caller's transmit request and its queue
// of receive requests; and the kernel calls through which loaded
// applications reach it with handles of their own table.
#include "zubo_uart.h"

#include <string.h>

#include "DalUart.h"
#include "dalprop.h"
#include "f3_msg.h"
#include "memheap.h"
#include "uart_log.h"
#include "vekt.h"
#include "zubo_handles.h"
#include "zubo_registry.h"

namespace {

// Each event carries __LINE__ as well as the two values, so moving a call to another line changes
// what the log shows for it.
#define LOG2(a, b) uart_log_event2(UART_LOG_FILE_API, __LINE__, (uint32_t)(a), (uint32_t)(b))

// One transmit or receive on the heap. buffer stays the caller's memory and is not copied here, so
// it must outlive the request; user is handed back unchanged in the callback.
struct request {
  uint8_t *buffer;
  uint32_t length, remaining;
  uint32_t user;
  request *next;
};

// A mutex that remembers whether it was initialised, so make and destroy may each be called twice.
// This relies on zeroed storage, where made starts false: g is static and Open clears each port
// context.
struct lock {
  vekt_mutex_t m;
  bool made;
  void make() {
    if (!made) vekt_pimutex_init(&m);
    made = true;
  }
  void destroy() {
    if (made) vekt_pimutex_destroy(&m);
    made = false;
  }
};

}  // namespace

// Where locks nest, ctx_lock is taken before tx.l or rx.l. The driver callbacks take just their
// queue lock, so a caller holding ctx_lock does not keep them out.
struct zubo_uart_port {
  DalUartDevice *dal;
  uint8_t port;
  zubo_UART_Config config;
  // Set once the driver has accepted bytes and cleared in write_step when the whole request is
  // done, not after each chunk.
  uint8_t tx_busy;
  lock ctx_lock;
  struct {
    lock l;
    request *waiting;  // always empty: a transmit while one runs is refused
    request *current;
  } tx;
  struct {
    lock l;
    request *waiting;
  } rx;
  uint8_t open, powered;
};

namespace {

struct state {
  lock opened_lock;
  // A slot is taken before the device is created and given back at the end of Close, so it also
  // covers a port that is half open.
  uint8_t opened[ZUBO_UART_PORTS];  // "port opened"
};
state g;

const char *const kIdNames[6] = {"UART_FIRST_ZUBO_ID", "UART_SECOND_ZUBO_ID", "UART_THIRD_ZUBO_ID",
                                 "UART_FOURTH_ZUBO_ID", "UART_FIFTH_ZUBO_ID", "UART_SIXTH_ZUBO_ID"};

// Looks up the device id under the port's name and the driver type under the same name with
// "_TYPE" added. A property that is absent, of another type or zero makes the port unusable.
bool port_props(uint8_t port, uint32_t *dal_id, uint32_t *type) {
  // kIdNames has six entries; this bound guards the index separately from ZUBO_UART_PORTS.
  if (port >= 6) return false;
  DalPropHandle h;
  DalPropValue v;
  if (DalProp_GetHandleByName("zubo_uart_props", &h) != 0) return false;
  // The longest result, "UART_SECOND_ZUBO_ID_TYPE", needs 24 characters and the terminator, so 40
  // is enough for the unchecked strcpy and strcat.
  char name[40];
  if (DalProp_GetValue(&h, kIdNames[port], 0, &v) != 0 || v.type != DALPROP_TYPE_UINT32) return false;
  *dal_id = v.value;
  strcpy(name, kIdNames[port]);
  strcat(name, "_TYPE");
  if (DalProp_GetValue(&h, name, 0, &v) != 0 || v.type != DALPROP_TYPE_UINT32) return false;
  *type = v.value;
  return *dal_id != 0 && *type != 0;
}

// Transmit-queue lock held.
void write_step(zubo_uart_port *c) {
  // Loops only when a finished request is followed by a queued one; otherwise each pass hands the
  // driver one chunk or goes idle.
  for (;;) {
    request *r = c->tx.current;
    if (r && r->remaining == 0) {
      // Done: the client hears of it, then the next one, if any, goes.
      if (c->config.tx_cb) c->config.tx_cb(r->length, r->user);
      r->buffer = nullptr;
      r->length = 0;
      if (c->tx.waiting) {
        request *n = c->tx.waiting;
        c->tx.waiting = n->next;
        *r = *n;
        // The queued request was copied into r, which stays the current one, so just the emptied
        // node is freed.
        sys_free(n);
        continue;
      }
      c->tx_busy = 0;
      sys_free(r);
      c->tx.current = nullptr;
      return;
    }
    // A completion with no request behind it just leaves the port idle.
    if (!r) {
      c->tx_busy = 0;
      return;
    }
    uint32_t accepted = 0;
    // length - remaining is the offset of the first unsent byte. With 5000 bytes and a driver that
    // takes 2048 at a time, Transmit sends from 0, and the next two completions send from 2048 and
    // 4096 (the last 904); the third finds remaining 0 and reports 5000.
    if (DalUart_Write(c->dal, r->buffer + (r->length - r->remaining), r->remaining, &accepted) != 0) return;
    r->remaining -= accepted;
    c->tx_busy = 1;
    LOG2(c->port, accepted);
    return;
  }
}

void on_tx_complete(void *data) {
  auto *c = static_cast<zubo_uart_port *>(data);
  vekt_mutex_guard q(&c->tx.l.m);
  write_step(c);
}

// Receive-queue lock held: the first request gets what the driver holds.
void read_step(zubo_uart_port *c) {
  request *r = c->rx.waiting;
  if (!r) return;
  uint32_t got = 0, overruns = 0;
  // With nothing to read the request stays at the head and waits for the next receive callback.
  if (DalUart_Read(c->dal, r->buffer, r->length, &got, &overruns) != 0 || got == 0) return;
  // Any data at all ends the request: 2 bytes into an 8-byte buffer complete it with 2. One call
  // serves one request; those behind it wait for later data.
  c->rx.waiting = r->next;
  LOG2(c->port, got);
  r->length = got;
  if (c->config.rx_cb) c->config.rx_cb(got, r->user);
  sys_free(r);
}

void on_rx_data(void *data) {
  auto *c = static_cast<zubo_uart_port *>(data);
  vekt_mutex_guard q(&c->rx.l.m);
  read_step(c);
}

// Receive-queue lock held. Requests that go without data are completed,
// with ZUBO_UART_RX_CANCELLED, so that no client waits on a buffer the
// port has forgotten.
void cancel_receives(zubo_uart_port *c) {
  // Each request is unlinked before its callback runs, so the list never holds one that has
  // already been reported.
  while (request *r = c->rx.waiting) {
    c->rx.waiting = r->next;
    LOG2(c->port, r->user);
    if (c->config.rx_cb) c->config.rx_cb(ZUBO_UART_RX_CANCELLED, r->user);
    sys_free(r);
  }
}

// Codes are used as shift counts in 1u << code, which is undefined for 32 and above.
bool valid_code(uint8_t code) { return code < 32; }

}  // namespace

extern "C" {

int32_t zubo_UART_Open(zubo_uart_port **handle, uint8_t port, const zubo_UART_Config *config) {
  if (port >= ZUBO_UART_PORTS || !handle || !config) return ZUBO_UART_ERROR;
  if (!valid_code(config->parity) || !valid_code(config->stop_length) || !valid_code(config->data_length))
    return ZUBO_UART_ERROR;
  // The table's lock must exist before the first guard; later opens find it made.
  g.opened_lock.make();
  {
    vekt_mutex_guard l(&g.opened_lock.m);
    // Test and set happen under one lock, so of two concurrent opens of a port only one gets past.
    if (g.opened[port]) return ZUBO_UART_ERR_OPEN;
    g.opened[port] = 1;
  }
  auto *c = static_cast<zubo_uart_port *>(sys_malloc(sizeof(zubo_uart_port)));
  if (!c) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] no memory for the port context", port);
    // There is no context for Close to work on yet, so the slot is given back by hand; the later
    // failures go through Close.
    vekt_mutex_guard l(&g.opened_lock.m);
    g.opened[port] = 0;
    return ZUBO_UART_ERROR;
  }
  // Close depends on these zeros when an open fails part way: a null dal and empty queues are
  // skipped.
  memset(c, 0, sizeof *c);
  c->port = port;
  c->ctx_lock.make();
  c->tx.l.make();
  c->rx.l.make();
  uint32_t dal_id = 0, type = 0;
  if (!port_props(port, &dal_id, &type)) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] no UART properties for the port", port);
    zubo_UART_Close(c);
    return ZUBO_UART_ERROR;
  }
  DalUartCreate cr{};
  cr.dal_device_id = dal_id;
  cr.driver_type = DALUART_DRIVER_DM;
  // Types 2 and 3 run over DMA; any other nonzero type runs without it.
  cr.use_dma = type == 2 || type == 3;
  cr.cb_data = c;
  cr.tx_complete_cb = on_tx_complete;
  cr.rx_data_cb = on_rx_data;
  c->dal = DalUart_Create(&cr);
  // The config's codes are bit positions and the driver takes masks: code 3 becomes 1 << 3 = 8.
  // Data length comes before stop length here.
  DalUartOpen o{config->baud,          1u << config->parity, 1u << config->data_length, 1u << config->stop_length,
                DALUART_RTS_AUTO,      1,                    {}};
  // A device that could not be created counts as an ordinary open failure.
  const uint32_t opened = c->dal ? DalUart_Open(c->dal, &o) : 1;
  if (opened == DALUART_ERR_CLAIMED) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] the UART is held by the serial port driver", port);
    zubo_UART_Close(c);
    return ZUBO_UART_ERR_CLAIMED;
  }
  if (opened != 0) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] the UART would not open at %d baud", port, config->baud);
    zubo_UART_Close(c);
    return ZUBO_UART_ERROR;
  }
  // Stored only after the device opened, together with the client's callbacks; *handle is likewise
  // written on success alone.
  c->config = *config;
  c->open = c->powered = 1;
  if (config->loopback) DalUart_LoopbackSet(c->dal, 1);
  LOG2(port, config->baud);
  *handle = c;
  return ZUBO_UART_OK;
}

// Also the clean-up path of a failed Open. The device goes first, then the requests, then the
// locks its callbacks used, and the port's slot last, so a new open cannot meet the old device.
int32_t zubo_UART_Close(zubo_uart_port *c) {
  if (!c) return ZUBO_UART_ERROR;
  c->open = 0;
  if (c->dal) {
    DalUart_Close(c->dal);
    // After this no callback of the device runs: the locks may go.
    DalUart_DeInit(c->dal);
    c->dal = nullptr;
  }
  {
    // Cancelled requests are reported on the closing caller's thread, before Close returns.
    vekt_mutex_guard q(&c->rx.l.m);
    cancel_receives(c);
  }
  if (c->tx.current) sys_free(c->tx.current);
  while (request *r = c->tx.waiting) {
    c->tx.waiting = r->next;
    sys_free(r);
  }
  c->ctx_lock.destroy();
  c->tx.l.destroy();
  c->rx.l.destroy();
  {
    vekt_mutex_guard l(&g.opened_lock.m);
    g.opened[c->port] = 0;
  }
  LOG2(c->port, 0);
  sys_free(c);
  return ZUBO_UART_OK;
}

// Returns once the driver has taken the first chunk; write_step sends the rest from the caller's
// buffer, which must stay valid until tx_cb.
int32_t zubo_UART_Transmit(zubo_uart_port *c, const uint8_t *buffer, uint32_t length, uint32_t user) {
  if (!c || !buffer || !length) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Invalid parameter");
    return ZUBO_UART_ERROR;
  }
  if (!c->open || !c->powered) return ZUBO_UART_ERROR;
  vekt_mutex_guard l(&c->ctx_lock.m);
  // Held across the write, so that a completion arriving at once waits until remaining and tx_busy
  // are up to date.
  vekt_mutex_guard q(&c->tx.l.m);
  if (c->tx_busy) return ZUBO_UART_ERROR;
  // A request left by a write the driver refused is used again here.
  if (!c->tx.current) {
    c->tx.current = static_cast<request *>(sys_malloc(sizeof(request)));
    if (!c->tx.current) return ZUBO_UART_ERROR;
  }
  *c->tx.current = request{const_cast<uint8_t *>(buffer), length, length, user, nullptr};
  uint32_t accepted = 0;
  if (DalUart_Write(c->dal, buffer, length, &accepted) != 0) return ZUBO_UART_ERROR;
  c->tx.current->remaining -= accepted;
  c->tx_busy = 1;
  LOG2(c->port, accepted);
  return ZUBO_UART_OK;
}

// If the driver already holds bytes, the head request completes inside this call, so rx_cb can run
// before it returns.
int32_t zubo_UART_Receive(zubo_uart_port *c, uint8_t *buffer, uint32_t length, uint32_t user) {
  if (!c || !buffer || !length) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Invalid parameter");
    return ZUBO_UART_ERROR;
  }
  if (!c->open || !c->powered) return ZUBO_UART_ERROR;
  auto *r = static_cast<request *>(sys_malloc(sizeof(request)));
  if (!r) return ZUBO_UART_ERROR;
  *r = request{buffer, length, length, user, nullptr};
  vekt_mutex_guard l(&c->ctx_lock.m);
  vekt_mutex_guard q(&c->rx.l.m);
  // A request of another user replaces what waits; those end cancelled.
  if (c->rx.waiting && c->rx.waiting->user != user) cancel_receives(c);
  // Walking the links themselves makes an empty queue no special case.
  request **tail = &c->rx.waiting;
  while (*tail) tail = &(*tail)->next;
  *tail = r;
  DalUart_TriggerRead(c->dal, buffer, length);
  // Bytes that came before the request: the driver told nobody then.
  read_step(c);
  return ZUBO_UART_OK;
}

// Takes no lock of its own, since Power_On calls it with ctx_lock held. Every state but
// DALUART_POWER_OFF reads as on, and the cached powered flag is refreshed from the driver.
int32_t zubo_UART_Power_Get(zubo_uart_port *c, uint8_t *on) {
  if (!c || !on) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Error, Invalid input");
    return ZUBO_UART_ERROR;
  }
  uint8_t state = 0;
  uint32_t rc = DalUart_PowerGet(c->dal, &state);
  if (rc != 0) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] Error, DalUart_PowerGet() = %d.", c->port, rc);
    return ZUBO_UART_ERROR;
  }
  *on = state == DALUART_POWER_OFF ? 0 : 1;
  c->powered = *on;
  return ZUBO_UART_OK;
}

int32_t zubo_UART_Power_On(zubo_uart_port *c) {
  if (!c) return ZUBO_UART_ERROR;
  vekt_mutex_guard l(&c->ctx_lock.m);
  uint8_t on = 0;
  zubo_UART_Power_Get(c, &on);
  if (!(c->open || !c->powered)) return ZUBO_UART_ERROR;
  if (DalUart_PowerSet(c->dal, DALUART_POWER_ON) != 0) return ZUBO_UART_ERROR;
  c->powered = 1;
  return ZUBO_UART_OK;
}

int32_t zubo_UART_Power_Off(zubo_uart_port *c) {
  if (!c) return ZUBO_UART_ERROR;
  vekt_mutex_guard l(&c->ctx_lock.m);
  if (!(c->open || c->powered) || c->tx_busy) return ZUBO_UART_ERROR;
  if (DalUart_PowerSet(c->dal, DALUART_POWER_OFF) != 0) return ZUBO_UART_ERROR;
  c->powered = 0;
  return ZUBO_UART_OK;
}

int32_t zubo_UART_Get_Op_Mode(zubo_uart_port *c, uint8_t *mode) {
  if (!c || !mode) return ZUBO_UART_ERROR;
  uint32_t rc = DalUart_GetOpMode(c->dal, mode);
  if (rc != 0) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] Error, zubo_UART_Get_Op_Mode() = %d.", c->port, rc);
    return ZUBO_UART_ERROR;
  }
  return ZUBO_UART_OK;
}

// 1 only for an open, powered port with no receive waiting; a null port gives 0.
int32_t zubo_UART_Rx_Idle(zubo_uart_port *c) {
  if (!c) return 0;
  vekt_mutex_guard q(&c->rx.l.m);
  return c->open && c->powered && !c->rx.waiting;
}

int32_t zubo_UART_Ioctl(zubo_uart_port *c, uint8_t command, void *parameter) {
  if (!c || !parameter || !(c->open || c->powered)) return ZUBO_UART_ERROR;
  vekt_mutex_guard l(&c->ctx_lock.m);
  // The command decides which view applies: the baud and CTS commands access four bytes through
  // word, so the caller must supply that much.
  auto *byte = static_cast<uint8_t *>(parameter);
  auto *word = static_cast<uint32_t *>(parameter);
  bool idle;
  {
    // The answer stays good after the lock is dropped: a new transmit needs ctx_lock, which is
    // held here, so an idle port cannot become busy.
    vekt_mutex_guard q(&c->tx.l.m);
    idle = !c->tx_busy;
  }
  // The driver takes the three settings together, so changing one resends the other two from
  // config. config is updated only after the driver accepts, and keeps the last format in force.
  auto format = [&](uint8_t parity, uint8_t stop, uint8_t data) {
    if (!idle || !valid_code(parity) || !valid_code(stop) || !valid_code(data)) return false;
    DalUartCharFormat f{1u << parity, 1u << data, 1u << stop};
    if (DalUart_SetCharFormat(c->dal, &f) != 0) return false;
    c->config.parity = parity;
    c->config.stop_length = stop;
    c->config.data_length = data;
    return true;
  };
  switch (command) {
  case ZUBO_UART_IOCTL_SET_FLOW:
    if (*byte == 1) {
      DalUart_SetCtsControl(c->dal, 1);
      DalUart_SetRtsControl(c->dal, DALUART_RTS_AUTO);
    } else if (*byte == 0) {
      DalUart_SetCtsControl(c->dal, 0);
      // Without flow control RTS is held asserted, so the peer may send at any time.
      DalUart_SetRtsControl(c->dal, DALUART_RTS_ASSERT);
    } else {
      return ZUBO_UART_ERROR;
    }
    c->config.flow_control = *byte;
    return ZUBO_UART_OK;
  case ZUBO_UART_IOCTL_SET_BAUD:
    if (!idle || DalUart_SetRate(c->dal, *word) != 0) return ZUBO_UART_ERROR;
    c->config.baud = *word;
    return ZUBO_UART_OK;
  case ZUBO_UART_IOCTL_GET_FLOW: {
    uint8_t rts = 0;
    if (DalUart_GetRtsControl(c->dal, &rts) != 0) return ZUBO_UART_ERROR;
    *byte = rts == DALUART_RTS_AUTO ? 1 : 0;
    return ZUBO_UART_OK;
  }
  case ZUBO_UART_IOCTL_GET_BAUD:
    if (DalUart_GetRate(c->dal, word) != 0) return ZUBO_UART_ERROR;
    c->config.baud = *word;
    return ZUBO_UART_OK;
  case ZUBO_UART_IOCTL_SET_PARITY:
    return format(*byte, c->config.stop_length, c->config.data_length) ? ZUBO_UART_OK : ZUBO_UART_ERROR;
  case ZUBO_UART_IOCTL_SET_STOP:
    return format(c->config.parity, *byte, c->config.data_length) ? ZUBO_UART_OK : ZUBO_UART_ERROR;
  case ZUBO_UART_IOCTL_SET_DATA:
    return format(c->config.parity, c->config.stop_length, *byte) ? ZUBO_UART_OK : ZUBO_UART_ERROR;
  case ZUBO_UART_IOCTL_SET_LOOPBACK:
    if (!idle || DalUart_LoopbackSet(c->dal, *byte ? 1 : 0) != 0) return ZUBO_UART_ERROR;
    c->config.loopback = *byte ? 1 : 0;
    return ZUBO_UART_OK;
  case ZUBO_UART_IOCTL_TX_BUSY: *byte = c->tx_busy; return ZUBO_UART_OK;
  case ZUBO_UART_IOCTL_GET_CTS: return DalUart_GetCTS(c->dal, word) == 0 ? ZUBO_UART_OK : ZUBO_UART_ERROR;
  // Writes a whole pointer. The kernel calls answer this command themselves and never pass it on
  // to here.
  case ZUBO_UART_IOCTL_GET_DAL:
    *reinterpret_cast<DalUartDevice **>(parameter) = c->dal;
    return ZUBO_UART_OK;
  default: return ZUBO_UART_ERROR;
  }
}

}  // extern "C"
