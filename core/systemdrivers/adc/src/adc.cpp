// The ADC device: channel look-up over the physical converters, reads with
// the converter opened around each one, and the ring of read events.
#include <string.h>

#include "adc.h"
#include "dal_stub.h"
#include "dalprop.h"
#include "memheap.h"
#include "timetick.h"
#include "vadc.h"
#include "vekt.h"

namespace {

// Turns a channel name into a {device, channel} pair and a pair into a measured value, with one
// global context behind all handles. device_init comes first: it attaches the timer, finds the
// board record and fills the converter table that look-up and read both index. Calls enter through
// Adc_GetInputProperties or Adc_Read, have their handle checked by ops and go on through
// kInterface. device_deinit gives the converters and the timer back.
constexpr uint32_t kEvents = 30;
enum : uint8_t { EV_READ_REQUEST = 1, EV_READ_COMPLETE = 3 };

struct event {
  uint8_t kind;
  uint64_t timestamp;
  uint32_t device, channel, arg;
};

// A slot's position in the table is the device_idx callers pass. While attached is 0 the handle
// must not be used.
struct physical {
  DalDeviceHandle *handle;
  uint32_t num_channels;
  uint8_t attached;
};

struct adc_client {
  DalClientContext base;
  uint32_t attach_number;
};

struct adc_context {
  const adc_bsp *bsp;
  physical *devices;
  uint32_t count;
  event ring[kEvents];
  uint32_t next;
  vekt_mutex_t ring_mutex, read_mutex;
  bool mutexes;
  DalDeviceHandle *timer;
  bool initialised;
  uint32_t attaches;
};
adc_context g;

// The slot is claimed, filled and stamped under one lock, so two readers cannot write the same
// one. Old events are overwritten: after slot 29, next becomes (29 + 1) % 30 = 0.
void record(uint8_t kind, uint32_t device, uint32_t channel, uint32_t arg) {
  vekt_mutex_guard hold(&g.ring_mutex);
  event &e = g.ring[g.next];
  e = event{kind, 0, device, channel, arg};
  if (g.timer) Timetick_GetTimetick64(g.timer, &e.timestamp);
  g.next = (g.next + 1) % kEvents;
}

// Zeroing count along with the table keeps the loops and read's index check away from freed
// memory.
void release_devices() {
  if (!g.devices) return;
  sys_free(g.devices);
  g.devices = nullptr;
  g.count = 0;
}

int device_init(DalDeviceHandle *h) {
  if (g.initialised) return DAL_SUCCESS;
  memset(g.ring, 0, sizeof g.ring);
  g.next = 0;
  int rc = DalDev_AttachByName("SystemTimer", &g.timer);
  if (rc != DAL_SUCCESS) {
    g.timer = nullptr;
    return rc;
  }
  DalPropValue v;
  rc = DalProp_GetValue(&dal_stub_device(h)->prop, "ADC_BSP", 0, &v);
  if (rc != 0 || !v.value) return rc ? rc : DAL_ERROR;
  g.bsp = reinterpret_cast<const adc_bsp *>(static_cast<uintptr_t>(v.value));
  // device_deinit leaves this flag set, so a later init does not set up the same mutexes twice.
  if (!g.mutexes) {
    vekt_pimutex_init(&g.ring_mutex);
    vekt_pimutex_init(&g.read_mutex);
    g.mutexes = true;
  }
  g.initialised = true;
  g.devices = static_cast<physical *>(sys_calloc(g.bsp->num_devices ? g.bsp->num_devices : 1, sizeof(physical)));
  if (!g.devices) return DAL_SUCCESS;
  g.count = g.bsp->num_devices;
  for (uint32_t i = 0; i < g.count; i++) {
    physical &p = g.devices[i];
    // A converter that fails to attach keeps its empty slot, so those after it still have their
    // ADC_BSP index.
    if (DalDev_AttachByNameChecked(0, g.bsp->devices[i].name, VADC_INTERFACE_VERSION, &p.handle) != DAL_SUCCESS) {
      p.handle = nullptr;
      continue;
    }
    p.attached = 1;
    rc = VAdc_GetNumChannels(p.handle, &p.num_channels);
    if (rc != 0) return rc;
  }
  return DAL_SUCCESS;
}

// One failed detach does not stop the rest, it only turns the result into DAL_ERROR. The table is
// freed after the loop, which still needs its handles.
int device_deinit(DalDeviceHandle *) {
  int rc = DAL_SUCCESS;
  for (uint32_t i = 0; i < g.count; i++)
    if (g.devices[i].attached && DalDev_Detach(g.devices[i].handle) != DAL_SUCCESS) rc = DAL_ERROR;
  release_devices();
  if (g.timer) DalDev_Detach(g.timer);
  g.timer = nullptr;
  g.initialised = false;
  return rc;
}

int get_input_properties(DalDeviceHandle *h, const char *name, uint32_t, adc_input_props *out) {
  if (!out || !name) return DAL_ERROR;
  DalPropValue v;
  // A board property of that name maps the channel by hand.
  if (DalProp_GetValue(&dal_stub_device(h)->prop, name, 0, &v) == 0 && v.length >= 2 && v.value) {
    const uint32_t *pair = reinterpret_cast<const uint32_t *>(static_cast<uintptr_t>(v.value));
    out->device_idx = pair[0];
    out->channel_idx = pair[1];
    return DAL_SUCCESS;
  }
  // If two converters know the name, the lower index wins. With no match, out is left untouched.
  for (uint32_t i = 0; i < g.count; i++) {
    uint32_t ch;
    if (g.devices[i].attached && VAdc_GetChannel(g.devices[i].handle, name, &ch) == 0) {
      out->device_idx = i;
      out->channel_idx = ch;
      return DAL_SUCCESS;
    }
  }
  return DAL_ERROR;
}

// Reads are taken one at a time: the converter's setup, status and result
// registers are shared by every channel.
int read(DalDeviceHandle *, const adc_input_props *props, adc_result *out) {
  if (!props || !out) return ADC_ERROR_NULL;
  if (props->device_idx >= g.count || !g.devices[props->device_idx].attached) return ADC_ERROR_DEVICE;
  physical &p = g.devices[props->device_idx];
  if (props->channel_idx >= p.num_channels) return ADC_ERROR_CHANNEL;
  record(EV_READ_REQUEST, props->device_idx, props->channel_idx, 0);
  *out = adc_result{0, 0, props->device_idx, props->channel_idx, 0, 0, 0, 0};
  vadc_result r{};
  int rc;
  {
    // Open, conversion and Close are one unit under this lock. The ring's lock is not taken inside
    // it, so the two cannot deadlock.
    vekt_mutex_guard hold(&g.read_mutex);
    p.handle->iface->Open(p.handle, 0);
    rc = VAdc_ReadChannel(p.handle, props->channel_idx, &r);
    p.handle->iface->Close(p.handle);
  }
  // The result then holds only its indexes and zeros, and the ring keeps a request with no
  // completion.
  if (rc != 0) return rc;
  // Renumbers the converter's status: 0 becomes 1 (valid), 3 becomes 2, 4 becomes 3 and the rest
  // 0, for which the values stay zero.
  out->eStatus = r.eStatus == 0 ? 1 : r.eStatus == 3 ? 2 : r.eStatus == 4 ? 3 : 0;
  if (out->eStatus != ADC_RESULT_INVALID) {
    out->nPhysical = r.nPhysical;
    out->uPercent = r.uPercent;
    out->uMicrovolts = r.uMicrovolts;
    out->uCode = r.uCode;
  }
  record(EV_READ_COMPLETE, props->device_idx, props->channel_idx, 0);
  return DAL_SUCCESS;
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
// Declared early to break a circle: kStub needs this table's address, and the table needs the
// functions made from kStub.
extern const AdcInterface kInterface;
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = nullptr,
    .client_size = sizeof(adc_client),
    .iface = &kInterface.base,
    .version = ADC_INTERFACE_VERSION,
    .device_init = device_init,
    .device_deinit = device_deinit,
    .sys_request_status = DAL_ERROR,
    .no_props = false,
};
using stub = dal_stub<kStub>;

int attach(const char *name, DalDeviceId id, DalDeviceHandle **h) {
  int rc = stub::attach(name, id, h);
  if (rc == DAL_SUCCESS) dal_stub_client<adc_client>(*h)->attach_number = ++g.attaches;
  return rc;
}

constexpr AdcInterface kInterface = {
    .base = {attach, stub::detach, stub::init, stub::deinit, stub::open, stub::close, stub::info, stub::power_event,
     stub::sys_request},
    .GetInputProperties = get_input_properties,
    .Read = read,
};

// Comparing the table's address refuses a handle of another DAL device, whose context would
// otherwise be taken for this one's. Both callers turn the null into DAL_ERROR.
const AdcInterface *ops(DalDeviceHandle *h) {
  if (!h || h->magic != DAL_HANDLE_MAGIC || h->iface != &kInterface.base) return nullptr;
  return &kInterface;
}

const DalDeviceId kIds[] = {DALDEVICEID_ADC};

}  // namespace

extern const DalDriverInfo adc_driver_info = {.attach = attach, .id_count = 1, .ids = kIds};

extern "C" int Adc_GetInputProperties(DalDeviceHandle *h, const char *name, uint32_t size, adc_input_props *out) {
  const AdcInterface *t = ops(h);
  return t ? t->GetInputProperties(h, name, size, out) : DAL_ERROR;
}
extern "C" int Adc_Read(DalDeviceHandle *h, const adc_input_props *props, adc_result *out) {
  const AdcInterface *t = ops(h);
  return t ? t->Read(h, props, out) : DAL_ERROR;
}

// Nothing is freed or detached here, so handles are to be detached first. Clearing mutexes makes
// the next device_init set the locks up again.
extern "C" void adc_reset_state(void) {
  g = adc_context{};
  g_device = DalDeviceContext{};
  g_driver.initialised = 0;
  g_driver.refs = 0;
}
