// Interrupt controller driver: one record per line with its routine,
// priority and trigger; the dispatcher calls the routine of the line the
// processor acknowledged.
#include "intctl.h"

#include <string.h>

#include "board.h"
#include "dal_drivers.h"
#include "tx_api.h"

namespace {

constexpr uint8_t kDefaultPriority = 160;
constexpr uint8_t kFlagRegistered = 1u << 3;

struct intctl_record {
  intctl_isr isr;
  void *context;
  uint8_t priority;
  uint8_t trigger;
  uint8_t flags;
};
intctl_record g_lines[INTCTL_LINES];

DalDeviceContext g_device;
DalDriverContext g_driver = {nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, &g_device};
DalClientContext g_client;

bool valid(uint32_t line) { return line < INTCTL_LINES; }

board_irq_trigger board_trigger(uint8_t trigger) {
  return (trigger == INTCTL_TRIGGER_RISING || trigger == INTCTL_TRIGGER_FALLING) ? BOARD_IRQ_EDGE : BOARD_IRQ_LEVEL;
}

// The processor's IRQ exception entry: acknowledge, dispatch, end.
void irq_entry() {
  board_lock();
  uint32_t line = board_irq_acknowledge();
  board_unlock();
  if (line == BOARD_IRQ_SPURIOUS) return;
  intctl_dispatch(line);
  board_lock();
  board_irq_end(line);
  board_unlock();
}

int register_isr(DalDeviceHandle *, uint32_t line, intctl_isr isr, void *context, uint32_t config) {
  if (!valid(line) || !isr) return DAL_ERROR;
  intctl_record &r = g_lines[line];
  uint8_t priority = (uint8_t)(config >> 24);
  uint8_t trigger = (uint8_t)(config & 7u);
  UINT posture = tx_interrupt_control(TX_INT_DISABLE);
  r.isr = isr;
  r.context = context;
  if (priority) r.priority = priority;
  if (trigger) r.trigger = trigger;
  r.flags |= kFlagRegistered;
  board_lock();
  board_irq_set_priority(line, r.priority);
  board_irq_set_trigger(line, board_trigger(r.trigger));
  board_irq_enable(line, 1);
  board_unlock();
  tx_interrupt_control(posture);
  return DAL_SUCCESS;
}

int deregister_isr(DalDeviceHandle *, uint32_t line) {
  if (!valid(line)) return DAL_ERROR;
  UINT posture = tx_interrupt_control(TX_INT_DISABLE);
  board_lock();
  board_irq_enable(line, 0);
  board_unlock();
  g_lines[line].isr = nullptr;
  g_lines[line].context = nullptr;
  g_lines[line].flags &= (uint8_t)~kFlagRegistered;
  tx_interrupt_control(posture);
  return DAL_SUCCESS;
}

template <void (*op)(uint32_t)>
int line_op(DalDeviceHandle *, uint32_t line) {
  if (!valid(line)) return DAL_ERROR;
  board_lock();
  op(line);
  board_unlock();
  return DAL_SUCCESS;
}

void op_clear(uint32_t line) { board_irq_clear_pending(line); }
void op_enable(uint32_t line) { board_irq_enable(line, 1); }
void op_disable(uint32_t line) { board_irq_enable(line, 0); }
void op_trigger(uint32_t line) { board_irq_pulse(line); }

int status(DalDeviceHandle *, uint32_t line) {
  if (!valid(line)) return DAL_ERROR;
  board_lock();
  int pending = board_irq_is_pending(line);
  board_unlock();
  return pending ? DAL_SUCCESS : DAL_ERROR;
}

int attach(const char *, DalDeviceId id, DalDeviceHandle **handle);
uint32_t detach(DalDeviceHandle *h) { return DalDev_Release(h->client); }

int init(DalDeviceHandle *) {
  for (intctl_record &r : g_lines) {
    r = intctl_record{};
    r.priority = kDefaultPriority;
    r.trigger = INTCTL_TRIGGER_LEVEL_HIGH;
  }
  board_set_irq_entry(irq_entry);
  return DAL_SUCCESS;
}
int deinit(DalDeviceHandle *) { return DAL_SUCCESS; }
int open(DalDeviceHandle *, uint32_t) { return DAL_SUCCESS; }
int close(DalDeviceHandle *) { return DAL_SUCCESS; }
int info(DalDeviceHandle *, void *buf, uint32_t size) {
  if (buf && size >= 8) static_cast<uint32_t *>(buf)[1] = 0x00010002u;
  return DAL_SUCCESS;
}
int power_event(DalDeviceHandle *, uint32_t, void *) { return DAL_SUCCESS; }
int sys_request(DalDeviceHandle *, uint32_t, const void *, uint32_t, void *, uint32_t, uint32_t *) { return DAL_ERROR; }

const IntCtlInterface kInterface = {
    {attach, detach, init, deinit, open, close, info, power_event, sys_request},
    register_isr,
    deregister_isr,
    line_op<op_clear>,
    line_op<op_enable>,
    line_op<op_disable>,
    line_op<op_trigger>,
    line_op<op_clear>,
    status,
};

int attach(const char *, DalDeviceId id, DalDeviceHandle **handle) {
  int st = DalDev_FindDeviceById(id, &g_driver, &g_client);
  if (st != DAL_SUCCESS) return st;
  g_client.handle.magic = DAL_HANDLE_MAGIC;
  g_client.handle.iface = &kInterface.base;
  g_client.handle.client = &g_client;
  DalDev_AddRef(&g_client);
  *handle = &g_client.handle;
  return DAL_SUCCESS;
}

const DalDeviceId kIds[] = {DALDEVICEID_INTERRUPTCONTROLLER};

}  // namespace

const DalDriverInfo intctl_driver_info = {attach, 1, kIds};

extern "C" int intctl_register_isr(DalDeviceHandle *h, uint32_t line, intctl_isr isr, void *context,
                                   uint32_t trigger) {
  if (!h || h->magic != DAL_HANDLE_MAGIC) return DAL_ERROR;
  const IntCtlInterface *ops = reinterpret_cast<const IntCtlInterface *>(h->iface);
  return ops->RegisterIsr(h, line, isr, context, trigger & 7u);
}

extern "C" void intctl_dispatch(uint32_t line) {
  if (!valid(line)) return;
  intctl_record &r = g_lines[line];
  if (r.isr) {
    r.isr(r.context);
    return;
  }
  // A line that fires with no routine would fire for ever: switch it off.
  board_lock();
  board_irq_enable(line, 0);
  board_unlock();
  board_trace("intctl: interrupt %u has no routine, disabled", line);
}
