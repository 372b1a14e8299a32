// The SPI DAL driver: each SPI core a DAL device with a queue of twelve
// transfers that a work loop runs one at a time for all of its clients.
#include <string.h>

#include "dal_stub.h"
#include "dsr.h"
#include "memheap.h"
#include "spi_dev.h"
#include "spi_log.h"
#include "ulog.h"
#include "vekt.h"

namespace {

// Twelve is the depth of each device's own queue and has nothing to do with the number of device
// ids further down. A blocked caller waits on kDoneBit alone, so whoever ends its transfer must
// set that bit.
constexpr uint32_t kQueue = 12, kDoneBit = 0x2;

// One queued transfer. Either cb or wait is set, not both, because queue() arranges a signal only
// when it is given no callback. The data buffers are borrowed and must stay valid until the
// transfer ends; cfg is a copy taken when the transfer is queued.
struct entry {
  uint32_t id;
  uint8_t state;
  SpiConfig cfg;
  const uint8_t *write;
  uint8_t *read;
  uint32_t wlen, rlen;
  SpiCallback cb;
  void *ctx;
  // Like result, this points into the stack frame of the caller blocked in queue(), so neither may
  // be touched once the signal has been set.
  vekt_signal_t *wait;
  uint8_t *result;  // the waiting caller's copy of the final state
};

struct spi_client {
  DalClientContext base;
  SpiConfig cfg;
  bool cfg_set, open;
};

// The record of one core, shared by all of its clients. The mutex guards the ring and the open
// count, while the transfer itself runs outside it. The live entries are the count slots starting
// at head, wrapping at kQueue.
struct drv_dev {
  uint32_t id;
  vekt_mutex_t mutex;
  dsr_obj *loop;
  entry queue[kQueue];
  uint32_t head, count, next_id;
  // Set when a transfer calls for the work loop, cleared when the ring is found or made empty.
  // Both happen under the mutex, so a transfer added at the last instant is either seen by the
  // running loop or enqueues it again.
  bool scheduled;
  spi_dev *dev;
  uint32_t opens;
  drv_dev *next;
};

drv_dev *g_devs;
ULogHandle g_log;

// Stands in for the configuration of a client that has not called Spi_ConfigureDevice, both when a
// transfer is queued and when the configuration is read back.
const SpiConfig kDefault = {0, 0, 0, 3175, 0, 6300000, 0, 1, 0, 0, 1, 8, 0, 0, {0, 0, 0}};

drv_dev *find(uint32_t id) {
  for (drv_dev *d = g_devs; d; d = d->next)
    if (d->id == id) return d;
  return nullptr;
}

drv_dev *dev_of(DalDeviceHandle *h) { return h ? find(dal_stub_device(h)->id) : nullptr; }
spi_client *client_of(DalDeviceHandle *h) { return dal_stub_client<spi_client>(h); }

// Drains the ring in order and returns once it is empty. Each pass marks the head entry as running
// under the mutex, does the transfer without it so that clients can go on queueing, then takes it
// again to record the outcome and retire the entry.
void work_loop(dsr_obj *, void *context, void *) {
  auto *d = static_cast<drv_dev *>(context);
  for (;;) {
    entry *e;
    {
      vekt_mutex_guard l(&d->mutex);
      if (!d->count) {
        d->scheduled = false;
        return;
      }
      // The pointer is used below without the mutex. That holds because the entry stays at the
      // head and stays counted until this loop retires it: queue() cannot reuse the slot, and a
      // cancellation leaves a running entry alone.
      e = &d->queue[d->head];
      e->state = SPI_TRANSFER_RUNNING;
    }
    SPI_LOG_INFO(2, "Transfer(%x) Queued to HW,Device=0x%x", e->id, d->id);
    // A zero length always goes down with a null buffer, whatever pointer the client passed.
    uint32_t rc = SpiDevice_WriteRead(d->dev, &e->cfg, e->rlen ? e->read : nullptr, e->rlen,
                                      e->wlen ? e->write : nullptr, e->wlen);
    entry done;
    {
      vekt_mutex_guard l(&d->mutex);
      e->state = rc == 0 ? SPI_TRANSFER_DONE : SPI_TRANSFER_FAILED;
      if (e->result) *e->result = e->state;
      // Copied before the slot is given up, since queue() may fill it with a new transfer as soon
      // as the mutex is released.
      done = *e;
      d->head = (d->head + 1) % kQueue;
      d->count--;
    }
    // Called without the mutex and after the slot is freed, so a callback can queue its next
    // transfer even if the ring was full.
    if (done.cb) done.cb(done.state, done.ctx);
    else if (done.wait) vekt_signal_set(done.wait, kDoneBit);
  }
}

int Spi_DeviceInit(DalDeviceHandle *h) {
  uint32_t id = dal_stub_device(h)->id;
  // A device already set up is reused, which fits Spi_DeviceDeInit leaving everything in place for
  // a later attach.
  if (find(id)) return DAL_SUCCESS;
  // One log serves all devices. Failing to create it does not fail the initialization; the next
  // device to be set up tries again.
  if (!g_log && ULogFront_CreateLog(&g_log, "SPI_Log", 1024, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED,
                                    ULOG_LOCK_OS) == ULOG_SUCCESS && g_log)
    ULogCore_SetHeader(g_log, "Content-Type: text/tagged-log-1.0;");
  auto *d = static_cast<drv_dev *>(sys_malloc(sizeof(drv_dev)));
  if (!d) return DAL_ERROR;
  memset(d, 0, sizeof *d);
  d->id = id;
  spi_props props{};
  if (SpiDevProp_GetDevCfg(id, &props) != 0 || SpiDevice_Init(&props, &d->dev) != 0) {
    SPI_LOG_ERROR(1, "Spi_DeviceInit: Error in initialization of SPI driver, device=0x%x", id);
    SpiDevProp_RemoveDevCfg(id);
    sys_free(d);
    return DAL_ERROR;
  }
  vekt_pimutex_init(&d->mutex);
  if (!dsr_create(&d->loop, work_loop, d, DSR_PRI_MEDIUM, DSR_CONTEXT_WORKLOOP)) {
    SPI_LOG_ERROR(0, "Spi_DeviceInit: Error in creating DSR for workloop");
    SpiDevice_DeInit(d->dev);
    sys_free(d);
    return DAL_ERROR;
  }
  // Linked only after every step has succeeded, so find() does not return a half-built device.
  d->next = g_devs;
  g_devs = d;
  SPI_LOG_INFO(1, "INITIALIZED, Device=0x%x", id);
  return DAL_SUCCESS;
}

// Counts each client once, however often it opens. The first client to open turns on the clocks,
// then the pins, then the bus vote; later ones only raise the count.
int Spi_Open(DalDeviceHandle *h, uint32_t) {
  drv_dev *d = dev_of(h);
  if (!d) return DAL_ERROR;
  spi_client *c = client_of(h);
  vekt_mutex_guard l(&d->mutex);
  if (c->open) return DAL_SUCCESS;
  if (d->opens == 0) {
    if (SpiDevice_SetPowerState(d->dev, IBUSPLAT_CLOCK_ON) != 0) {
      SPI_LOG_ERROR(0, "Spi_Open: Set Power State to 2 failed ");
      return DAL_ERROR;
    }
    if (SpiDevice_SetGpioState(d->dev, IBUSPLAT_PINS_ACTIVE) != 0) {
      SPI_LOG_ERROR(0, "Spi_Open: Set GPIO Active failed ");
      return DAL_ERROR;
    }
    if (SpiDevice_SetBusVote(d->dev, IBUSPLAT_VOTE_ON) != 0) {
      SPI_LOG_ERROR(0, "Spi_Open: Adding PNOC Vote failed ");
      return DAL_ERROR;
    }
  }
  d->opens++;
  c->open = true;
  return DAL_SUCCESS;
}

// Only the last client to close releases the hardware, with the clocks going off last. If a step
// fails, the count and the client's open flag stay as they were. Closing a client that is not open
// is an error, unlike opening one twice.
int Spi_Close(DalDeviceHandle *h) {
  drv_dev *d = dev_of(h);
  if (!d) return DAL_ERROR;
  spi_client *c = client_of(h);
  vekt_mutex_guard l(&d->mutex);
  if (!c->open || d->opens == 0) return DAL_ERROR;
  if (d->opens == 1) {
    if (SpiDevice_SetGpioState(d->dev, IBUSPLAT_PINS_INACTIVE) != 0) {
      SPI_LOG_ERROR(0, "Spi_Close: Set GPIO Inactive failed ");
      return DAL_ERROR;
    }
    if (SpiDevice_SetBusVote(d->dev, IBUSPLAT_VOTE_OFF) != 0) {
      SPI_LOG_ERROR(0, "Spi_Close: Removing PNOC Vote failed ");
      return DAL_ERROR;
    }
    if (SpiDevice_SetPowerState(d->dev, IBUSPLAT_CLOCK_OFF) != 0) {
      SPI_LOG_ERROR(0, "Spi_Close: Set Power State to 0 failed ");
      return DAL_ERROR;
    }
  }
  d->opens--;
  c->open = false;
  return DAL_SUCCESS;
}

// The index picks a word of the device layer's hardware information: 3 for input, 4 for output. A
// result of 0 means the size could not be obtained.
int block_size(DalDeviceHandle *h, int which) {
  drv_dev *d = dev_of(h);
  uint32_t info[5] = {};
  if (!d || SpiDevice_GetHwInfo(d->dev, info) != 0) return 0;
  return (int)info[which];
}
int input_block(DalDeviceHandle *h) { return block_size(h, 3); }
int output_block(DalDeviceHandle *h) { return block_size(h, 4); }

// Affects only transfers queued afterwards, since those already in the ring carry their own copy.
int Spi_ConfigureDevice(DalDeviceHandle *h, const SpiConfig *cfg) {
  if (!h || !cfg) return DAL_ERROR;
  client_of(h)->cfg = *cfg;
  client_of(h)->cfg_set = true;
  return DAL_SUCCESS;
}

int get_config(DalDeviceHandle *h, SpiConfig *cfg) {
  if (!h || !cfg) return DAL_ERROR;
  *cfg = client_of(h)->cfg_set ? client_of(h)->cfg : kDefault;
  return DAL_SUCCESS;
}

// Adds a transfer to the ring and starts the work loop if it is not already scheduled. With a
// callback it returns at once with SPI_TRANSFER_QUEUED; without one it blocks and returns the
// final state, so a good synchronous transfer gives SPI_TRANSFER_DONE rather than DAL_SUCCESS.
int queue(DalDeviceHandle *h, const uint8_t *write, uint32_t wlen, uint8_t *read, uint32_t rlen, SpiCallback cb,
          void *ctx, uint32_t *out_id) {
  drv_dev *d = dev_of(h);
  if (!d) return DAL_ERROR;
  spi_client *c = client_of(h);
  vekt_signal_t signal;
  uint8_t result = SPI_TRANSFER_QUEUED;
  bool wait = !cb;
  if (wait) vekt_signal_init(&signal);
  bool schedule = false;
  uint32_t slot;
  {
    vekt_mutex_guard l(&d->mutex);
    if (d->count >= kQueue) {
      if (wait) vekt_signal_destroy(&signal);
      return SPI_QUEUE_FULL;
    }
    if (!wlen && !rlen) {
      if (wait) vekt_signal_destroy(&signal);
      return SPI_NOTHING_TO_MOVE;
    }
    // The first free slot after the live entries: with head 10 and count 5 this is 15 % 12 = 3.
    slot = (d->head + d->count) % kQueue;
    entry &e = d->queue[slot];
    e = entry{};
    e.id = ++d->next_id;
    e.state = SPI_TRANSFER_QUEUED;
    e.cfg = c->cfg_set ? c->cfg : kDefault;
    e.write = write;
    e.read = read;
    e.wlen = wlen;
    e.rlen = rlen;
    e.cb = cb;
    e.ctx = ctx;
    e.wait = wait ? &signal : nullptr;
    e.result = wait ? &result : nullptr;
    d->count++;
    // Stored while the mutex is still held, so the caller has the id before the loop can run the
    // transfer or its callback.
    if (out_id) *out_id = e.id;
    SPI_LOG_INFO(2, "Added TX id %x to Queue,Device=0x%x", e.id, d->id);
    if (!d->scheduled) schedule = d->scheduled = true;
  }
  if (schedule && !dsr_enqueue(d->loop, nullptr)) {
    if (wait) vekt_signal_destroy(&signal);
    return DAL_ERROR;
  }
  if (!wait) return SPI_TRANSFER_QUEUED;
  vekt_signal_wait(&signal, kDoneBit, VEKT_SIGNAL_ANY);
  vekt_signal_destroy(&signal);
  // Written under the mutex before the signal: the slot itself may already
  // hold a later transfer.
  vekt_mutex_guard l(&d->mutex);
  return result;
}

int Spi_StartTransfer(DalDeviceHandle *h, const uint8_t *w, uint32_t wl, uint8_t *r, uint32_t rl, uint32_t *id) {
  return queue(h, w, wl, r, rl, nullptr, nullptr, id);
}

int Spi_StartTransferAsync(DalDeviceHandle *h, const uint8_t *w, uint32_t wl, uint8_t *r, uint32_t rl, SpiCallback cb,
                           void *ctx, uint32_t *id) {
  if (!cb) return DAL_ERROR;
  return queue(h, w, wl, r, rl, cb, ctx, id);
}

// Searches every slot, live or retired, so a finished transfer can still be queried until its slot
// is reused. Without cancellations, id 1 sits in slot 0 and is forgotten when id 13 takes that
// slot; from then on the answer is SPI_TRANSFER_UNKNOWN.
int Spi_GetTransferStatus(DalDeviceHandle *h, uint32_t id) {
  drv_dev *d = dev_of(h);
  if (!d) return DAL_ERROR;
  vekt_mutex_guard l(&d->mutex);
  for (const entry &e : d->queue)
    if (e.id == id) return e.state;
  return SPI_TRANSFER_UNKNOWN;
}

int read_only(DalDeviceHandle *h, uint8_t *r, uint32_t rl, uint32_t *id) {
  return Spi_StartTransfer(h, nullptr, 0, r, rl, id);
}
int write_only(DalDeviceHandle *h, const uint8_t *w, uint32_t wl, uint32_t *id) {
  return Spi_StartTransfer(h, w, wl, nullptr, 0, id);
}

// Queued transfers end as failed; the one the work loop is running stays
// at the head and completes, since the loop still owns that entry.
int Spi_CancelTransfer(DalDeviceHandle *h) {
  drv_dev *d = dev_of(h);
  if (!d) return DAL_ERROR;
  // Copies of the entries with callbacks, so that these can be called after the mutex is released,
  // when the slots may already be in use again.
  entry cancelled[kQueue];
  uint32_t n = 0;
  {
    vekt_mutex_guard l(&d->mutex);
    if (!d->scheduled) return DAL_SUCCESS;
    // With head 11, count 3 and the head running, keep is 1: the entries in slots 0 and 1 are
    // failed and count drops to 1.
    uint32_t keep = d->count && d->queue[d->head].state == SPI_TRANSFER_RUNNING ? 1 : 0;
    for (uint32_t i = keep; i < d->count; i++) {
      entry &e = d->queue[(d->head + i) % kQueue];
      e.state = SPI_TRANSFER_FAILED;
      if (e.result) *e.result = e.state;
      if (e.wait) vekt_signal_set(e.wait, kDoneBit);
      else if (e.cb) cancelled[n++] = e;
    }
    d->count = keep;
    if (!keep) d->scheduled = false;
  }
  // An asynchronous caller learns of the cancellation as of any failure.
  for (uint32_t i = 0; i < n; i++) cancelled[i].cb(SPI_TRANSFER_FAILED, cancelled[i].ctx);
  return DAL_SUCCESS;
}

// The last client's detach. The device layer, its mutex and the work loop
// stay for the next attach: the loop may still be ending its pass, or be
// running an application's queued asynchronous transfers, and a deferred-
// service object cannot be destroyed under its running routine.
int Spi_DeviceDeInit(DalDeviceHandle *h) {
  if (drv_dev *d = dev_of(h)) SPI_LOG_INFO(1, "DE-INITIALIZED, Device=0x%x", d->id);
  return DAL_SUCCESS;
}

// One context per id in kIds; the array size, device_count and that list must change together.
DalDeviceContext g_devices[12];
DalDriverContext g_driver = {
    .driver_init = nullptr,
    .driver_deinit = nullptr,
    .device_count = 12,
    .device_size = sizeof(DalDeviceContext),
    .initialised = 0,
    .refs = 0,
    .devices = g_devices,
};
// Declared ahead of its definition because kStub needs its address while its own initializer names
// functions of dal_stub<kStub>.
extern const SpiInterface kInterface;
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = nullptr,
    .client_size = sizeof(spi_client),
    .iface = &kInterface.base,
    .version = SPI_INTERFACE_VERSION,
    .device_init = Spi_DeviceInit,
    .device_deinit = nullptr,
    .sys_request_status = DAL_ERROR,
    .no_props = false,
};
constexpr SpiInterface kInterface = {
    .base = {dal_stub<kStub>::attach, dal_stub<kStub>::detach, dal_stub<kStub>::init, Spi_DeviceDeInit, Spi_Open, Spi_Close,
     dal_stub<kStub>::info, dal_stub<kStub>::power_event, dal_stub<kStub>::sys_request},
    .InputBlockSize = input_block,
    .OutputBlockSize = output_block,
    .ConfigureDevice = Spi_ConfigureDevice,
    .GetConfig = get_config,
    .StartTransfer = Spi_StartTransfer,
    .GetTransferStatus = Spi_GetTransferStatus,
    .Read = read_only,
    .Write = write_only,
    .WriteRead = Spi_StartTransfer,
    .StartTransferAsync = Spi_StartTransferAsync,
    .CancelTransfer = Spi_CancelTransfer,
};
const DalDeviceId kIds[] = {0x2000048, 0x20000B9, 0x20000BA, 0x20000BB, 0x20000BC, 0x200012A,
                            0x200012B, 0x200012C, 0x200012D, 0x200012E, 0x200012F, 0x2000130};

// Accepts a handle only if it carries the DAL magic and this driver's own interface, so the C
// entry points below refuse another driver's handle before using its client data.
const SpiInterface *ops(DalDeviceHandle *h) {
  if (!h || h->magic != DAL_HANDLE_MAGIC || h->iface != &kInterface.base) return nullptr;
  return &kInterface;
}

}  // namespace

extern const DalDriverInfo spi_driver_info = {
    .attach = dal_stub<kStub>::attach,
    .id_count = sizeof kIds / sizeof kIds[0],
    .ids = kIds,
};

extern "C" int DalSpi_ConfigureDevice(DalDeviceHandle *h, const SpiConfig *cfg) {
  const SpiInterface *t = ops(h);
  return t ? t->ConfigureDevice(h, cfg) : DAL_ERROR;
}
// Blocks until the transfer ends and returns its final state or the reason it was not queued. The
// id is dropped, as it is of no use once the transfer is over.
extern "C" int DalSpi_Transfer(DalDeviceHandle *h, const uint8_t *w, uint32_t wl, uint8_t *r, uint32_t rl) {
  const SpiInterface *t = ops(h);
  uint32_t id = 0;
  return t ? t->StartTransfer(h, w, wl, r, rl, &id) : DAL_ERROR;
}
extern "C" int DalSpi_TransferAsync(DalDeviceHandle *h, const uint8_t *w, uint32_t wl, uint8_t *r, uint32_t rl,
                                    SpiCallback cb, void *ctx) {
  const SpiInterface *t = ops(h);
  uint32_t id = 0;
  return t ? t->StartTransferAsync(h, w, wl, r, rl, cb, ctx, &id) : DAL_ERROR;
}
extern "C" int DalSpi_CancelTransfer(DalDeviceHandle *h) {
  const SpiInterface *t = ops(h);
  return t ? t->CancelTransfer(h) : DAL_ERROR;
}
extern "C" int DalSpi_LastUsedBam(DalDeviceHandle *h) {
  drv_dev *d = ops(h) ? dev_of(h) : nullptr;
  return d && SpiDevice_LastUsedBam(d->dev) ? 1 : 0;
}

// Only forgets the pointers and does not stop or free what they refer to, so no transfer may be in
// progress when it is called.
void spi_drv_reset_state() {
  g_devs = nullptr;
  g_log = nullptr;
  for (DalDeviceContext &c : g_devices) c = DalDeviceContext{};
  g_driver.initialised = 0;
  g_driver.refs = 0;
  spi_plat_reset_state();
}
