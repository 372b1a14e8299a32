// The I2C DAL driver: every I2C core a DAL device whose clients' reads,
// writes and batches are queued and run one at a time by a work loop (or
// inline on a polling-mode device), with a power count over the opens.
#include <string.h>

#include "dal_stub.h"
#include "i2c_internal.h"
#include "memheap.h"
#include "vekt.h"

namespace {

// Bounds the asynchronous requests that can be outstanding on one device. A record stays taken
// from async until run_one has finished with it, so with 16 queued or running the next request
// gets I2CDRV_ERR_NO_RECORD.
constexpr uint32_t kPool = 16;
constexpr uint32_t kWaitBit = 0x8;

enum : uint8_t { kRead = 0, kWrite = 1, kBatch = 2 };

// One queued request. Synchronous ones live on the stack of sync, and asynchronous ones come from
// the device's pool. The kind decides whether transfer or sequence is used.
struct txn {
  uint8_t kind;
  bool async;
  I2cTransfer transfer;
  I2cBuffDesc buffer;  // the single segment of an asynchronous transfer, kept with it
  I2cSequence sequence;
  I2cClientConfig cfg;
  I2cIoResult result;
  vekt_signal_t *wait;
  I2cCallback cb;
  void *ctx;
  // Links the record into either the work queue or the free list. It is never in both, so one
  // pointer is enough.
  txn *next;
  bool pooled;
};

// Per-core state. pool_mx guards the free list, queue_mx guards head, tail and queued, and call_mx
// serialises synchronous calls with the power changes of open and close.
struct drv_dev {
  uint32_t id;
  txn pool[kPool];
  txn *free_list;
  uint32_t free_count;
  vekt_mutex_t pool_mx, queue_mx, call_mx;
  txn *head, *tail;
  uint32_t queued;
  dsr_obj *loop;
  // Shared by all synchronous callers of the device, which is why sync holds call_mx from before
  // the clear until after the wait.
  vekt_signal_t signal;
  i2c_dev *dev;
  uint32_t power_count;
  drv_dev *next;
};

drv_dev *g_drv;

// The log handle is looked up once per use, and nothing is printed when the device has no log. The
// count argument is the number of values after the format string.
#define I2CDRV_LOG(d, count, fmt, ...)                                             \
  do {                                                                             \
    if (ULogHandle log_ = I2CDEV_Log((d)->dev)) ULogFront_Printf(log_, count, fmt, ##__VA_ARGS__); \
  } while (0)

// Narrows a pointer for the 0x%x log fields. On a 64-bit build the upper half is lost, so the
// value is fit for tracing only.
uint32_t addr_of(const void *p) { return (uint32_t)(uintptr_t)p; }

// Runs one transaction that pop has already unlinked. A synchronous one leaves its outcome in the
// record for sync to read, while an asynchronous one goes back to the pool and then reports
// through its callback.
void run_one(drv_dev *d, txn *t) {
  if (!t->async) {
    I2CDRV_LOG(d, 1, "I2CDRV: I2CDRV_ProcessSynchronousTransaction pDev=0x%x", addr_of(d));
    uint32_t moved = 0;
    switch (t->kind) {
    case kRead: t->result.result = I2CDEV_Read(d->dev, &t->transfer, &t->cfg, &moved); t->result.read = moved; break;
    case kWrite:
      t->result.result = I2CDEV_Write(d->dev, &t->transfer, &t->cfg, &moved);
      t->result.written = moved;
      break;
    default: t->result.result = I2CDEV_BatchTransfer(d->dev, &t->sequence, &t->cfg, &t->result); break;
    }
    if (I2CDEV_InterruptMode(d->dev)) {
      I2CDRV_LOG(d, 1, "I2CDRV: I2CDRV_ProcessSynchronousTransaction EVTCTRL pDev=0x%x", addr_of(d));
      // This releases the thread waiting in sync, whose stack holds t. The record may be gone from
      // here on, so nothing after the set may touch t; the exit log uses d alone.
      vekt_signal_set(t->wait, kWaitBit);
    }
    I2CDRV_LOG(d, 1, "I2CDRV: I2CDRV_ProcessSynchronousTransaction EXIT pDev=0x%x", addr_of(d));
    return;
  }
  vekt_signal_clear(&d->signal, kWaitBit);
  uint32_t rc;
  switch (t->kind) {
  case kRead: rc = I2CDEV_AsyncRead(d->dev, &t->transfer, &t->cfg, &t->result, t->cb, t->ctx); break;
  case kWrite: rc = I2CDEV_AsyncWrite(d->dev, &t->transfer, &t->cfg, &t->result, t->cb, t->ctx); break;
  default: rc = I2CDEV_AsyncBatchTransfer(d->dev, &t->sequence, &t->cfg, &t->result, t->cb, t->ctx); break;
  }
  // A failure code from the call replaces whatever the record holds. On zero, the result field
  // stands as it is and is what the callback receives.
  if (rc) t->result.result = rc;
  // The record is free before the client hears of its end, so that a
  // callback (or a client it wakes) can queue the next transfer at once.
  I2cCallback cb = t->cb;
  // Everything the callback needs is copied out first, because once the record is on the free list
  // another client can take it and overwrite these fields.
  void *ctx = t->ctx;
  uint32_t result = t->result.result;
  {
    // The block ends the lock before the callback runs. A callback that queues a new transfer
    // takes pool_mx again in async.
    vekt_mutex_guard l(&d->pool_mx);
    t->next = d->free_list;
    d->free_list = t;
    d->free_count++;
  }
  cb(result, ctx);
}

// Unlinks the oldest request, or returns null on an empty queue. The record itself still belongs
// to its caller or the pool until run_one is done with it.
txn *pop(drv_dev *d) {
  vekt_mutex_guard l(&d->queue_mx);
  txn *t = d->head;
  if (!t) return nullptr;
  d->head = t->next;
  // When the last record leaves, tail must be cleared too, or the next enqueue would link its
  // record behind one that is no longer queued.
  if (!d->head) d->tail = nullptr;
  // The count drops when a request is taken, not when it finishes. A request arriving during the
  // last transfer therefore sees itself as the only one and starts processing again.
  d->queued--;
  return t;
}

// Drains the queue in arrival order. Requests added while it runs are picked up by the same loop.
void I2CDRV_ProcessNextTransaction(drv_dev *d) {
  while (txn *t = pop(d)) run_one(d, t);
}

void work_loop(dsr_obj *, void *context, void *) { I2CDRV_ProcessNextTransaction(static_cast<drv_dev *>(context)); }

// Appends the record and starts processing only if the queue was empty. The first of two quick
// requests makes queued 1 and starts the drain; the second makes it 2 and is left for that drain.
void enqueue(drv_dev *d, txn *t) {
  bool only;
  {
    vekt_mutex_guard l(&d->queue_mx);
    t->next = nullptr;
    if (d->tail) d->tail->next = t;
    else d->head = t;
    d->tail = t;
    // Decided under the lock but acted on after it, since the inline path calls pop, which takes
    // queue_mx itself.
    only = ++d->queued == 1;
  }
  if (!only) return;
  // In polling mode a synchronous request that finds the queue empty runs on the caller's own
  // thread. Asynchronous requests go to the work loop in either mode, so async does not run the
  // transfer itself.
  if (!t->async && !I2CDEV_InterruptMode(d->dev)) {
    I2CDRV_LOG(d, 1, "I2CDRV_ProcessNextTransaction pDev=0x%x", addr_of(d));
    I2CDRV_ProcessNextTransaction(d);
  }
  else dsr_enqueue(d->loop, nullptr);
}

drv_dev *find(uint32_t id) {
  for (drv_dev *d = g_drv; d; d = d->next)
    if (d->id == id) return d;
  return nullptr;
}

// Builds the record for one core and publishes it. A repeated call for the same id succeeds
// without creating a second record, and each failure undoes the steps before it.
int I2CDRV_Init(uint32_t id) {
  if (find(id)) return DAL_SUCCESS;
  auto *d = static_cast<drv_dev *>(sys_malloc(sizeof(drv_dev)));
  if (!d) return DAL_ERROR;
  // Zeroing gives an empty queue, an empty free list and a power count of 0, which the code below
  // and the first open rely on.
  memset(d, 0, sizeof *d);
  d->id = id;
  if (I2CDEV_Init(id, &d->dev) != 0) {
    sys_free(d);
    return DAL_ERROR;
  }
  // Each record is pushed on the front of the list, so pool[15] ends up first and is the first one
  // handed out.
  for (uint32_t i = 0; i < kPool; i++) {
    d->pool[i].next = d->free_list;
    d->pool[i].pooled = true;
    d->free_list = &d->pool[i];
  }
  d->free_count = kPool;
  vekt_pimutex_init(&d->pool_mx);
  vekt_pimutex_init(&d->queue_mx);
  vekt_pimutex_init(&d->call_mx);
  vekt_signal_init(&d->signal);
  if (!dsr_create(&d->loop, work_loop, d, DSR_PRI_MEDIUM, DSR_CONTEXT_WORKLOOP)) {
    I2CDEV_DeInit(d->dev);
    sys_free(d);
    return DAL_ERROR;
  }
  // Linked in last, so that find cannot return a record whose mutexes, signal or work loop are not
  // set up yet.
  d->next = g_drv;
  g_drv = d;
  return DAL_SUCCESS;
}

// Gives null both for a null handle and for a device whose id has not been through I2CDRV_Init.
drv_dev *dev_of(DalDeviceHandle *h) { return h ? find(dal_stub_device(h)->id) : nullptr; }

int device_init(DalDeviceHandle *h) { return I2CDRV_Init(dal_stub_device(h)->id); }

int I2CDRV_Open(DalDeviceHandle *h, uint32_t) {
  drv_dev *d = dev_of(h);
  if (!d) return DAL_ERROR;
  vekt_mutex_guard l(&d->call_mx);
  // Only the step from 0 to 1 powers the core. If that fails the count stays 0, and the next open
  // tries again.
  if (d->power_count == 0 && I2CDEV_SetPowerState(d->dev, 2) != 0) return DAL_ERROR;
  d->power_count++;
  return DAL_SUCCESS;
}

int I2CDRV_Close(DalDeviceHandle *h) {
  drv_dev *d = dev_of(h);
  if (!d || d->power_count == 0) return DAL_ERROR;
  vekt_mutex_guard l(&d->call_mx);
  // Power goes off with the last close. With three opens, the first two closes only lower the
  // count. If power-off fails the count stays 1, so the close can be repeated.
  if (d->power_count == 1 && I2CDEV_SetPowerState(d->dev, 0) != 0) return DAL_ERROR;
  d->power_count--;
  return DAL_SUCCESS;
}

// Common path of the three blocking calls: checks the arguments, queues a stack record, waits for
// it if the device uses interrupts, and copies the outcome to the caller.
int sync(DalDeviceHandle *h, uint8_t kind, const I2cTransfer *tr, const I2cSequence *seq, const I2cClientConfig *cfg,
         uint32_t *moved, I2cIoResult *out) {
  drv_dev *d = dev_of(h);
  if (!d) return (int)I2CDRV_ERR_NULL_HANDLE;
  if (kind != kBatch && !tr) return (int)I2CDRV_ERR_NULL_TRANSFER;
  if (kind == kBatch && !seq) return (int)I2CDRV_ERR_NULL_SEQUENCE;
  // Reads and writes need moved, a batch needs out, and all three need cfg. Any of these being
  // null gives the same error.
  if ((kind != kBatch && !moved) || (kind == kBatch && !out) || !cfg) return (int)I2CDRV_ERR_NULL_OUT;
  vekt_mutex_guard l(&d->call_mx);
  txn t{};
  t.kind = kind;
  if (tr) t.transfer = *tr;
  if (seq) t.sequence = *seq;
  t.cfg = *cfg;
  t.wait = &d->signal;
  // The clear has to come before the enqueue. A bit left from earlier would end the wait too soon,
  // and clearing afterwards could wipe out the completion of a fast transfer and leave the caller
  // waiting.
  if (I2CDEV_InterruptMode(d->dev)) vekt_signal_clear(&d->signal, kWaitBit);
  enqueue(d, &t);
  if (I2CDEV_InterruptMode(d->dev)) vekt_signal_wait(&d->signal, kWaitBit, VEKT_SIGNAL_ANY);
  // The counts are copied even when the transfer failed, so the caller can see how far it got.
  if (kind == kRead) *moved = t.result.read;
  else if (kind == kWrite) *moved = t.result.written;
  else *out = t.result;
  return (int)t.result.result;
}

// Common path of the three callback-based calls. A non-zero return means nothing was queued and
// the callback will not run; 0 means the request was accepted, and its outcome goes to the
// callback.
int async(DalDeviceHandle *h, uint8_t kind, const I2cTransfer *tr, const I2cSequence *seq, const I2cClientConfig *cfg,
          I2cIoResult *r, I2cCallback cb, void *ctx) {
  drv_dev *d = dev_of(h);
  if (!d) return (int)I2CDRV_ERR_NULL_HANDLE;
  if (kind != kBatch && !tr) return (int)I2CDRV_ERR_NULL_TRANSFER;
  if (kind == kBatch && !seq) return (int)I2CDRV_ERR_NULL_SEQUENCE;
  if (!r) return (int)I2CDRV_ERR_NULL_RESULT;
  if (!cb) return (int)I2CDRV_ERR_NULL_CALLBACK;
  // A context is mandatory, even for a callback that has no use for one.
  if (!ctx) return (int)I2CDRV_ERR_NULL_CONTEXT;
  if (!cfg) return (int)I2CDRV_ERR_NULL_OUT;
  txn *t;
  {
    vekt_mutex_guard l(&d->pool_mx);
    t = d->free_list;
    if (!t) return (int)I2CDRV_ERR_NO_RECORD;
    d->free_list = t->next;
    d->free_count--;
  }
  // Pool records are not cleared between uses, so transfer or sequence may still hold an earlier
  // request. That is harmless because run_one picks the field by kind.
  t->kind = kind;
  t->async = true;
  if (tr) {
    t->transfer = *tr;
    // With one segment, the descriptor is copied and the transfer pointed at the copy, so the
    // client's descriptor may go out of scope after the call. With two or more, the record still
    // points at the client's array, which must stay valid until the callback.
    if (tr->buffer_count == 1 && tr->buffers) {
      t->buffer = tr->buffers[0];
      t->transfer.buffers = &t->buffer;
    }
  }
  if (seq) t->sequence = *seq;
  t->cfg = *cfg;
  t->result = *r;
  t->cb = cb;
  t->ctx = ctx;
  t->wait = &d->signal;
  enqueue(d, t);
  return 0;
}

int I2CDRV_Read(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *c, uint32_t *m) {
  return sync(h, kRead, t, nullptr, c, m, nullptr);
}
int I2CDRV_Write(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *c, uint32_t *m) {
  return sync(h, kWrite, t, nullptr, c, m, nullptr);
}
// Looks the device up itself only to trace entry and exit. With no device the logging is skipped,
// and sync still returns the null-handle error.
int I2CDRV_BatchTransfer(DalDeviceHandle *h, const I2cSequence *s, const I2cClientConfig *c, I2cIoResult *r) {
  drv_dev *d = dev_of(h);
  if (d) I2CDRV_LOG(d, 1, "I2CDRV: I2CDRV_BatchTransfer ENTRY pDev=0x%x", addr_of(d));
  int rc = sync(h, kBatch, nullptr, s, c, nullptr, r);
  if (d) {
    I2CDRV_LOG(d, 1, "I2CDRV: I2CDRV_BatchTransfer EXIT pDev=0x%x", addr_of(d));
    I2CDRV_LOG(d, 1, "I2CDRV: I2CDRV_BatchTransfer()=0x%x", (uint32_t)rc);
  }
  return rc;
}
int I2CDRV_AsyncRead(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *c, I2cIoResult *r, I2cCallback cb,
                  void *ctx) {
  return async(h, kRead, t, nullptr, c, r, cb, ctx);
}
int I2CDRV_AsyncWrite(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *c, I2cIoResult *r,
                      I2cCallback cb, void *ctx) {
  return async(h, kWrite, t, nullptr, c, r, cb, ctx);
}
int I2CDRV_AsyncBatchTransfer(DalDeviceHandle *h, const I2cSequence *s, const I2cClientConfig *c, I2cIoResult *r,
                              I2cCallback cb, void *ctx) {
  return async(h, kBatch, nullptr, s, c, r, cb, ctx);
}

int deinit_none(DalDeviceHandle *) { return DAL_SUCCESS; }

struct i2c_client {
  DalClientContext base;
};

// One context for each id in kIds. The array size, device_count below and the id list must be
// changed together.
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

// Declared ahead because kStub needs this table's address while the table is filled with functions
// of dal_stub<kStub>.
extern const I2cInterface kInterface;
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = nullptr,
    .client_size = sizeof(i2c_client),
    .iface = &kInterface.base,
    .version = I2C_INTERFACE_VERSION,
    .device_init = device_init,
    .device_deinit = nullptr,
    .sys_request_status = DAL_ERROR,
    .no_props = false,
};
constexpr I2cInterface kInterface = {
    {dal_stub<kStub>::attach, dal_stub<kStub>::detach, dal_stub<kStub>::init, deinit_none, I2CDRV_Open, I2CDRV_Close,
     dal_stub<kStub>::info, dal_stub<kStub>::power_event, dal_stub<kStub>::sys_request},
    I2CDRV_Read, I2CDRV_Write, I2CDRV_BatchTransfer, I2CDRV_AsyncRead, I2CDRV_AsyncWrite, I2CDRV_AsyncBatchTransfer,
};

const DalDeviceId kIds[] = {0x2000021, 0x2000022, 0x2000023, 0x2000024, 0x2000025, 0x2000064,
                            0x20000C6, 0x20000C7, 0x20000C8, 0x20000C9, 0x20000CA, 0x20000CB};

// Accepts a handle only if its magic and interface pointer are this driver's. The exported calls
// go through it, so a null or foreign handle yields DAL_ERROR without a call through its table.
const I2cInterface *ops(DalDeviceHandle *h) {
  if (!h || h->magic != DAL_HANDLE_MAGIC || h->iface != &kInterface.base) return nullptr;
  return &kInterface;
}

}  // namespace

// The extern is needed because a const object at namespace scope is otherwise local to its file in
// C++.
extern const DalDriverInfo i2c_driver_info = {
    .attach = dal_stub<kStub>::attach,
    .id_count = sizeof kIds / sizeof kIds[0],
    .ids = kIds,
};

// A rejected handle gives DAL_ERROR here, whereas a bad argument on an accepted handle gives one
// of the I2CDRV_ERR codes from sync. The asynchronous entry points split errors the same way with
// async.
extern "C" int DalI2C_Read(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *c, uint32_t *m) {
  const I2cInterface *i = ops(h);
  return i ? i->Read(h, t, c, m) : DAL_ERROR;
}
extern "C" int DalI2C_Write(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *c, uint32_t *m) {
  const I2cInterface *i = ops(h);
  return i ? i->Write(h, t, c, m) : DAL_ERROR;
}
extern "C" int DalI2C_BatchTransfer(DalDeviceHandle *h, const I2cSequence *s, const I2cClientConfig *c,
                                    I2cIoResult *r) {
  const I2cInterface *i = ops(h);
  return i ? i->BatchTransfer(h, s, c, r) : DAL_ERROR;
}
extern "C" int DalI2C_AsyncRead(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *c, I2cIoResult *r,
                                I2cCallback cb, void *ctx) {
  const I2cInterface *i = ops(h);
  return i ? i->AsyncRead(h, t, c, r, cb, ctx) : DAL_ERROR;
}
extern "C" int DalI2C_AsyncWrite(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *c, I2cIoResult *r,
                                 I2cCallback cb, void *ctx) {
  const I2cInterface *i = ops(h);
  return i ? i->AsyncWrite(h, t, c, r, cb, ctx) : DAL_ERROR;
}

// Empties the device list, so each core needs device_init again before it can be opened, then
// clears the DAL contexts and counters and resets the layers below.
void i2c_drv_reset_state() {
  g_drv = nullptr;
  for (DalDeviceContext &c : g_devices) c = DalDeviceContext{};
  g_driver.initialised = 0;
  g_driver.refs = 0;
  i2c_reset_state();
}
