// The SPMI driver's DAL layer: clients with their eight interrupt slots,
// the open check, and the device's transaction and interrupt locks around
// the bus core.
#include "dal_stub.h"
#include "spmi_internal.h"
#include "tx_port.h"
#include "vekt.h"

namespace {

// Puts a client-facing front on the bus core. An exported Spmi_* call checks its handle in ops(),
// goes through the kInterface table to the local method, and that method refuses a client that has
// not opened the device, takes one of the two device locks and calls SpmiBus_*. All clients share
// g_dev, while each client carries its own interrupt slots. The expected order is attach,
// device_init, open, then transfers and registrations, because device_init makes the locks they
// take.
constexpr uint32_t kSlots = 8, kClients = 16;

// One registration of a client. The handle is filled in by the bus core and given back to it to
// unregister. Slots may share a periph_id as long as their masks have no bit in common, such as
// 0x0008 with 0x01 and again with 0x02.
struct isr_slot {
  uint32_t periph_id;  // 0xFFFFFFFF: free
  uint8_t mask;
  SpmiIsrHandle handle;
};

struct spmi_client {
  DalClientContext base;
  struct spmi_device *device;
  uint32_t opened;
  isr_slot slots[kSlots];
};

// State shared by the clients. transaction_lock covers transfers, commands and fetcher changes;
// interrupt_lock covers the slots and the bus core's ISR registration. No method here holds both,
// so there is no lock order to keep.
struct spmi_device {
  vekt_mutex_t transaction_lock, interrupt_lock;
  // Kept apart from initialised because the locks are made before SpmiBus_Init, which can still
  // fail.
  bool locks_made;
  bool initialised;
  DalDeviceHandle *clients[kClients];
  uint32_t client_count;
  ULONG run;  // the kernel run whose locks and clients these are
};
spmi_device g_dev;

// A new kernel run (a test booting a fresh board) starts the device as a
// power-on does: no locks to destroy and no clients, those of the earlier
// run gone with its kernel and heap.
void this_run() {
  if (g_dev.run == tx_port_run_count()) return;
  // Clearing locks_made here is what makes destroy_locks skip the locks of an earlier kernel. The
  // run number is stored afterwards because this assignment zeroes it.
  g_dev = spmi_device{};
  g_dev.run = tx_port_run_count();
}

spmi_client *client_of(DalDeviceHandle *h) { return dal_stub_client<spmi_client>(h); }

// A client must be opened before it may use the bus.
bool usable(DalDeviceHandle *h, const char *op) {
  if (!h) {
    // Log arguments are 32-bit words, so the name goes in as an address. Formatting happens when
    // the log is read, so op has to be a string that outlives the call, as the literals passed
    // here do.
    spmi_log("SPMI Error: DalSpmi: %s: DAL handle passed is NULL", (uint32_t)(uintptr_t)op);
    return false;
  }
  if (!client_of(h)->opened) {
    spmi_log("SPMI Error: DalSpmi: %s: Client with device handle 0x%x has not called device open call",
             (uint32_t)(uintptr_t)op, (uint32_t)(uintptr_t)h);
    return false;
  }
  return true;
}

// May be called at any time, with or without locks: locks_made turns a repeated call into a no-op.
void destroy_locks() {
  if (!g_dev.locks_made) return;
  vekt_pimutex_destroy(&g_dev.transaction_lock);
  vekt_pimutex_destroy(&g_dev.interrupt_lock);
  g_dev.locks_made = false;
}

// Old locks go first, so a repeated init does not initialise a live mutex. When SpmiBus_Init
// fails, its SPMI code is returned as it is and initialised is not set, which keeps a later detach
// from calling the bus core to unregister.
int device_init(DalDeviceHandle *) {
  this_run();
  destroy_locks();
  vekt_pimutex_init(&g_dev.transaction_lock);
  vekt_pimutex_init(&g_dev.interrupt_lock);
  g_dev.locks_made = true;
  int r = SpmiBus_Init();
  if (r != SPMI_SUCCESS) {
    spmi_log("SPMI Fatal: DalSpmi: Spmi_DeviceInit: ***SPMI_FATAL_ERROR*** SpmiBus_Init failed with status %d", r);
    return r;
  }
  g_dev.initialised = true;
  spmi_log("SPMI Info: DalSpmi: Spmi_DeviceInit: Device initialized successfully");
  return DAL_SUCCESS;
}

int device_deinit(DalDeviceHandle *) {
  this_run();
  SpmiBus_DeInit();
  destroy_locks();
  g_dev.initialised = false;
  return DAL_SUCCESS;
}

// The caller holds interrupt_lock. A mask can span several slots: with 0x01 and 0x02 registered
// separately, 0x03 releases both through two bus core calls. No match gives -1, and the first bus
// core failure ends the loop with the earlier slots already released.
int unregister_locked(spmi_client *c, uint32_t periph_id, uint32_t mask) {
  int result = -1;
  for (isr_slot &s : c->slots) {
    // The test for a free slot comes first so that a caller passing 0xFFFFFFFF as periph_id cannot
    // match one.
    if (s.periph_id == 0xFFFFFFFFu || s.periph_id != periph_id || !(s.mask & mask)) continue;
    uint32_t bits = s.mask & mask;
    result = SpmiBus_UnregisterIsr(&s.handle, bits);
    if (result != SPMI_SUCCESS) break;
    // Changed only after the bus core has agreed. A slot with mask 0x07 asked to drop 0x05 keeps
    // 0x02 and stays taken; dropping 0x02 as well frees it.
    s.mask &= (uint8_t)~bits;
    if (!s.mask) s.periph_id = 0xFFFFFFFFu;
  }
  return result;
}

DalDeviceContext g_device;
DalDriverContext g_driver = {
    .driver_init = nullptr,
    .driver_deinit = nullptr,
    .device_count = 1,
    .device_size = sizeof(DalDeviceContext),
    .initialised = 0,
    .refs = 0,
    .devices = &g_device,
};
// Declared ahead because attach and detach use it, while its definition needs kInterface, whose
// table names them in turn.
extern const dal_stub_desc kStub;

int attach(const char *name, DalDeviceId id, DalDeviceHandle **h) {
  int r = dal_stub_attach(kStub, name, id, h);
  if (r != DAL_SUCCESS || !*h) {
    // Success without a handle is turned into an error, so a caller that sees DAL_SUCCESS has a
    // handle.
    if (r == DAL_SUCCESS) r = DAL_ERROR;
    spmi_log("SPMI Fatal: DalSpmi: Spmi_DeviceAttach: ***SPMI_FATAL_ERROR*** Unable to create clientCtx object");
    return r;
  }
  // Has to come before the client is entered in g_dev, since a reset after that would drop the
  // entry.
  this_run();
  spmi_client *c = client_of(*h);
  c->device = &g_dev;
  // The free marker must be written explicitly: a zeroed slot would count as taken, by peripheral
  // 0.
  for (isr_slot &s : c->slots) s = isr_slot{0xFFFFFFFFu, 0, {}};
  for (DalDeviceHandle *&slot : g_dev.clients) {
    if (!slot) {
      slot = *h;
      break;
    }
  }
  g_dev.client_count++;
  spmi_log("SPMI Info: DalSpmi: Spmi_DeviceAttach: New client ctxt created at 0x%x with handle 0x%x",
           (uint32_t)(uintptr_t)c, (uint32_t)(uintptr_t)*h);
  return DAL_SUCCESS;
}

uint32_t detach(DalDeviceHandle *h) {
  if (!h) {
    spmi_log("SPMI Error: DalSpmi: %s: DAL handle passed is NULL", (uint32_t)(uintptr_t) "Spmi_DeviceDetach");
    return (uint32_t)DAL_ERROR;
  }
  this_run();
  spmi_client *c = client_of(h);
  if (g_dev.initialised && g_dev.locks_made) {
    // Held for this block only. device_deinit destroys this lock, so it must be released before
    // dal_stub_detach is called.
    vekt_mutex_guard l(&g_dev.interrupt_lock);
    // 0xFF covers each bit a slot can hold. One call releases all slots of that periph_id, so
    // later turns of the loop find them free. This has to happen while the client still exists,
    // because the bus core handles live in its slots.
    for (isr_slot &s : c->slots)
      if (s.periph_id != 0xFFFFFFFFu) unregister_locked(c, s.periph_id, 0xFF);
  }
  // With other references left, the client keeps its entry in g_dev and only the stub's detach
  // runs.
  if (c->base.refs > 1) return dal_stub_detach(kStub, h);
  for (DalDeviceHandle *&slot : g_dev.clients)
    if (slot == h) slot = nullptr;
  if (g_dev.client_count) g_dev.client_count--;
  return dal_stub_detach(kStub, h);
}

int open(DalDeviceHandle *h, uint32_t) {
  if (!h) return DAL_ERROR;
  // A flag, not a count: one close undoes any number of opens.
  client_of(h)->opened = 1;
  return DAL_SUCCESS;
}

int close(DalDeviceHandle *h) {
  if (!h) return DAL_ERROR;
  client_of(h)->opened = 0;
  return DAL_SUCCESS;
}

int read_long(DalDeviceHandle *h, uint32_t vsid, uint32_t prio, uint32_t addr, uint8_t *data, uint32_t len,
              uint32_t *done) {
  // Checked before the lock is taken, so a refused client does not wait for another client's
  // transfer. Past this point the result is the bus core's own SPMI code.
  if (!usable(h, "Spmi_ReadLong")) return DAL_ERROR;
  vekt_mutex_guard l(&g_dev.transaction_lock);
  return SpmiBus_ReadLong(vsid, prio, addr, data, len, done);
}

int write_long(DalDeviceHandle *h, uint32_t vsid, uint32_t prio, uint32_t addr, const uint8_t *data, uint32_t len) {
  if (!usable(h, "Spmi_WriteLong")) return DAL_ERROR;
  vekt_mutex_guard l(&g_dev.transaction_lock);
  return SpmiBus_WriteLong(vsid, prio, addr, data, len);
}

int exec_command(DalDeviceHandle *h, uint32_t vsid, uint32_t prio, uint32_t command) {
  if (!usable(h, "Spmi_ExecCommand")) return DAL_ERROR;
  // Commands 0 to 3 reach the bus core as 3 to 6; anything higher is refused here without touching
  // the bus.
  if (command > 3) return SPMI_FAILURE_COMMAND_NOT_SUPPORTED;
  vekt_mutex_guard l(&g_dev.transaction_lock);
  return SpmiBus_Command(vsid, prio, command + 3);
}

int rmw(DalDeviceHandle *h, uint32_t vsid, uint32_t prio, uint32_t addr, uint32_t value, uint32_t mask,
        uint8_t *read_back) {
  if (!usable(h, "Spmi_ReadModifyWriteLongByte")) return DAL_ERROR;
  // Held across both the read and the write, so no other client's transfer through this layer can
  // fall between them and be overwritten.
  vekt_mutex_guard l(&g_dev.transaction_lock);
  return SpmiBus_ReadModifyWriteLongByte(vsid, prio, addr, value, mask, read_back);
}

int register_isr(DalDeviceHandle *h, uint32_t periph_id, uint32_t mask, SpmiIsr isr, void *context) {
  if (!h) {
    spmi_log("SPMI Error: DalSpmi: Spmi_RegisterIsr: Client with device handle 0x%x has not called device open call",
             0u);
    return DAL_ERROR;
  }
  // The slot stores the mask in one byte, where 0x100 would be cut to 0.
  if (mask > 0xFF) {
    spmi_log("SPMI Error: DalSpmi: Spmi_RegisterIsr: Invalid mask %x", mask);
    return DAL_ERROR;
  }
  spmi_client *c = client_of(h);
  if (!c->opened) {
    spmi_log("SPMI Error: DalSpmi: Spmi_RegisterIsr: Client with device handle 0x%x has not called device open call",
             (uint32_t)(uintptr_t)h);
    return DAL_ERROR;
  }
  vekt_mutex_guard l(&g_dev.interrupt_lock);
  // Looks through all slots before one is picked, since the overlap may sit behind a free slot.
  // With 0x01 held, a request for 0x03 is refused and one for 0x02 passes. Only this client's
  // slots are compared.
  for (const isr_slot &s : c->slots) {
    if (s.periph_id == periph_id && (s.mask & mask)) {
      spmi_log("SPMI Warn: Spmi_RegisterIsr: Interrupt already registered for periph %x, mask %x", periph_id,
               s.mask & mask);
      return DAL_ERROR;
    }
  }
  isr_slot *slot = nullptr;
  for (isr_slot &s : c->slots) {
    if (s.periph_id == 0xFFFFFFFFu) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    spmi_log("SPMI Warn: Spmi_RegisterIsr: No more interrupt slots available");
    return DAL_ERROR;
  }
  // Bits 8 to 11 of periph_id go in as the vsid and bits 0 to 7 as the peripheral: 0x0108 gives 1
  // and 0x08.
  int r = SpmiBus_RegisterIsr((periph_id >> 8) & 0xF, periph_id & 0xFF, mask, isr, context, &slot->handle);
  // The slot is claimed only on success; after a failure its periph_id still marks it free.
  if (r == SPMI_SUCCESS) {
    slot->periph_id = periph_id;
    slot->mask = (uint8_t)mask;
  }
  return r;
}

int unregister_isr(DalDeviceHandle *h, uint32_t periph_id, uint32_t mask) {
  if (!h) {
    spmi_log("SPMI Error: DalSpmi: Spmi_UnregisterIsr: DAL handle passed is NULL");
    return DAL_ERROR;
  }
  if (mask > 0xFF || !client_of(h)->opened) return DAL_ERROR;
  vekt_mutex_guard l(&g_dev.interrupt_lock);
  return unregister_locked(client_of(h), periph_id, mask);
}

int configure_fetcher(DalDeviceHandle *h, uint32_t periph_id, uint32_t enable, uint32_t *channel_out) {
  if (!usable(h, "Spmi_ConfigureFetcherChannel")) return DAL_ERROR;
  vekt_mutex_guard l(&g_dev.transaction_lock);
  // The bus number goes in the high nibble and the slave in the low one: 0x1008 gives vsid 0x10
  // and peripheral 0x08. Any bus core failure is then folded into DAL_ERROR, unlike the transfers,
  // which pass the SPMI code on.
  uint32_t vsid = (periph_id >> 12 & 0xF) << 4 | (periph_id >> 8 & 0xF);
  return SpmiBus_ConfigureFetcher(vsid, periph_id & 0xFF, enable, channel_out) == SPMI_SUCCESS ? DAL_SUCCESS
                                                                                                : DAL_ERROR;
}

extern const SpmiInterface kInterface;
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = nullptr,
    .client_size = sizeof(spmi_client),
    .iface = &kInterface.base,
    .version = SPMI_INTERFACE_VERSION,
    .device_init = device_init,
    .device_deinit = device_deinit,
    .sys_request_status = DAL_SUCCESS,
    .no_props = false,
};
constexpr DalInterface kBase = {
    .Attach = attach,
    .Detach = detach,
    .Init = dal_stub<kStub>::init,
    .DeInit = dal_stub<kStub>::deinit,
    .Open = open,
    .Close = close,
    .Info = dal_stub<kStub>::info,
    .PowerEvent = dal_stub<kStub>::power_event,
    .SysRequest = dal_stub<kStub>::sys_request,
};
constexpr SpmiInterface kInterface = {
    .base = kBase,
    .ReadLong = read_long,
    .WriteLong = write_long,
    .ExecCommand = exec_command,
    .RegisterIsr = register_isr,
    .UnregisterIsr = unregister_isr,
    .ReadModifyWriteLongByte = rmw,
    .ConfigureFetcherChannel = configure_fetcher,
};

// Comparing the interface address rejects a valid DAL handle that belongs to another driver. A
// null handle stops here too, so the null checks in the methods matter only to callers that go
// through the interface table directly.
const SpmiInterface *ops(DalDeviceHandle *h) {
  if (!h || h->magic != DAL_HANDLE_MAGIC || h->iface != &kInterface.base) return nullptr;
  return &kInterface;
}

}  // namespace

extern const DalDriverInfo spmi_driver_info = {.attach = attach, .id_count = 0, .ids = nullptr};

extern "C" int Spmi_ReadLong(DalDeviceHandle *h, uint32_t vsid, uint32_t p, uint32_t a, uint8_t *d, uint32_t n,
                             uint32_t *done) {
  const SpmiInterface *t = ops(h);
  return t ? t->ReadLong(h, vsid, p, a, d, n, done) : DAL_ERROR;
}
extern "C" int Spmi_WriteLong(DalDeviceHandle *h, uint32_t vsid, uint32_t p, uint32_t a, const uint8_t *d, uint32_t n) {
  const SpmiInterface *t = ops(h);
  return t ? t->WriteLong(h, vsid, p, a, d, n) : DAL_ERROR;
}
extern "C" int Spmi_ExecCommand(DalDeviceHandle *h, uint32_t vsid, uint32_t p, uint32_t c) {
  const SpmiInterface *t = ops(h);
  return t ? t->ExecCommand(h, vsid, p, c) : DAL_ERROR;
}
extern "C" int Spmi_RegisterIsr(DalDeviceHandle *h, uint32_t id, uint32_t mask, SpmiIsr isr, void *ctx) {
  const SpmiInterface *t = ops(h);
  return t ? t->RegisterIsr(h, id, mask, isr, ctx) : DAL_ERROR;
}
extern "C" int Spmi_UnregisterIsr(DalDeviceHandle *h, uint32_t id, uint32_t mask) {
  const SpmiInterface *t = ops(h);
  return t ? t->UnregisterIsr(h, id, mask) : DAL_ERROR;
}
extern "C" int Spmi_ReadModifyWriteLongByte(DalDeviceHandle *h, uint32_t vsid, uint32_t p, uint32_t a, uint32_t v,
                                            uint32_t m, uint8_t *rb) {
  const SpmiInterface *t = ops(h);
  return t ? t->ReadModifyWriteLongByte(h, vsid, p, a, v, m, rb) : DAL_ERROR;
}
extern "C" int Spmi_ConfigureFetcherChannel(DalDeviceHandle *h, uint32_t id, uint32_t en, uint32_t *ch) {
  const SpmiInterface *t = ops(h);
  return t ? t->ConfigureFetcherChannel(h, id, en, ch) : DAL_ERROR;
}

// Only forgets: it neither stops the bus nor destroys the locks. A bus that may still be running
// goes through spmi_end_state.
extern "C" void spmi_reset_state(void) {
  g_dev = spmi_device{};
  g_device = DalDeviceContext{};
  g_driver.initialised = 0;
  g_driver.refs = 0;
  spmi_bus_reset_state();
}

// Left hooked, the bus interrupt would call a routine whose configuration
// the reset drops: a PMIC event before the board stops reads through null.
extern "C" void spmi_end_state(void) {
  if (SpmiBus_Initialised()) SpmiBus_DeInit();
  spmi_reset_state();
}
