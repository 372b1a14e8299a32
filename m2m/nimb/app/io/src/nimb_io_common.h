// What the GPIO, I2C and SPI APIs share: their per-boot state and handle
// tables, device paths, and the bounce buffers in board RAM, which the bus
// engines reach (an application's buffer need not lie there).
#ifndef NIMB_IO_COMMON_H
#define NIMB_IO_COMMON_H

#include <stdint.h>
#include <string.h>

#include "dal.h"
#include "memheap.h"
#include "tx_api.h"
#include "tx_port.h"

namespace nimb_io {

// A board boot starts from nothing: the kernel objects of an earlier run
// are gone with it, so the state (with its lock) is made anew once a run.
template <typename State>
void fresh_run(State &state, ULONG &run, const char *lock_name) {
  if (!tx_port_first_in_run(&run)) return;
  memset(static_cast<void *>(&state), 0, sizeof state);
  tx_mutex_create(&state.lock, const_cast<CHAR *>(lock_name), TX_INHERIT);
}

struct locked {
  TX_MUTEX &m;
  explicit locked(TX_MUTEX &mutex) : m(mutex) { tx_mutex_get(&m, TX_WAIT_FOREVER); }
  ~locked() { tx_mutex_put(&m); }
  locked(const locked &) = delete;
  locked &operator=(const locked &) = delete;
};

// The record a handle names, when it is one of the table's and in use.
template <typename Record, size_t N>
Record *live_record(Record (&records)[N], const void *handle) {
  for (Record &r : records)
    if (&r == handle && r.in_use) return &r;
  return nullptr;
}

template <typename Record, size_t N>
Record *free_record(Record (&records)[N]) {
  for (Record &r : records)
    if (!r.in_use) return &r;
  return nullptr;
}

// The instance n of prefix followed by n in decimal (1 to max, no leading
// zero), nothing else.
inline bool instance_of(const char *path, const char *prefix, uint32_t max, uint32_t *n) {
  if (!path) return false;
  const size_t p = strlen(prefix);
  if (strncmp(path, prefix, p) != 0) return false;
  const char *d = path + p;
  const size_t len = strlen(d);
  if (len < 1 || len > 2 || d[0] == '0') return false;
  uint32_t v = 0;
  for (size_t i = 0; i < len; i++) {
    if (d[i] < '0' || d[i] > '9') return false;
    v = v * 10 + static_cast<uint32_t>(d[i] - '0');
  }
  if (v > max) return false;
  *n = v;
  return true;
}

// A bus device attached and opened for one handle; null when either fails.
inline DalDeviceHandle *open_device(uint32_t id, uint32_t version) {
  DalDeviceHandle *device = nullptr;
  if (DalDev_AttachByIdChecked(0, id, version, &device) != DAL_SUCCESS || !device) return nullptr;
  if (device->iface->Open(device, 1) != DAL_SUCCESS) {
    DalDev_Detach(device);
    return nullptr;
  }
  return device;
}

inline void close_device(DalDeviceHandle *device) {
  device->iface->Close(device);
  DalDev_Detach(device);
}

struct bounce {
  uint8_t *p = nullptr;
  explicit bounce(uint32_t n) : p(n ? static_cast<uint8_t *>(sys_malloc(n)) : nullptr) {}
  ~bounce() {
    if (p) sys_free(p);
  }
  bounce(const bounce &) = delete;
  bounce &operator=(const bounce &) = delete;
};

}  // namespace nimb_io

#endif
