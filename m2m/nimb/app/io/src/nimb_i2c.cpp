// The nimb I2C API over the I2C master's DAL devices: each handle holds
// its own attach of the bus, its slave and its speed.
#include "nimb_i2c.h"

#include "dal.h"
#include "hal_yub.h"
#include "i2c.h"
#include "nimb_io_common.h"
#include "tx_api.h"
#include "tx_port.h"

// The record owns its device from open to close. A free record is all zeros.
struct nimb_i2c_record {
  bool in_use;
  DalDeviceHandle *device;
  uint32_t slave;  // kNoSlave until set
  uint32_t khz;
};

namespace {

// Lies outside the 0 to 0x7F that SET_SLAVE accepts, so it can never be mistaken for a set
// address.
constexpr uint32_t kNoSlave = 0xFFFFFFFFu;
constexpr uint32_t kDefaultKhz = 100;
constexpr uint32_t kByteTimeoutUs = 200;

struct state {
  nimb_i2c_record records[NIMB_I2C_HANDLES];
  TX_MUTEX lock;
};
state g;
ULONG g_run = ~0ul;

void fresh_run() { nimb_io::fresh_run(g, g_run, "nimb_i2c"); }

struct hold : nimb_io::locked {
  hold() : locked(g.lock) {}
};

// The search runs without the lock, so callers test in_use again once they hold it.
nimb_i2c_record *record_of(nimb_i2c_handle h) {
  fresh_run();
  return nimb_io::live_record(g.records, h);
}

// The bus instances as the zubo I2C calls number them.
uint32_t device_of(uint32_t instance) {
  if (instance >= 1 && instance <= 5) return DALDEVICEID_I2C_DEVICE_1 + instance - 1;
  if (instance == 6) return DALDEVICEID_I2C_DEVICE_6;
  // The ids run on from here: instance 7 gives 0x20000C6, instance 12 gives 0x20000CB.
  if (instance >= 7 && instance <= 12) return 0x20000C6u + instance - 7;
  return 0;
}

int32_t error_of(int result) {
  const uint32_t r = static_cast<uint32_t>(result);
  // The top four bits name the kind of error and the lower ones are flags, so the NACK flag counts
  // only within a bus error.
  if ((r & 0xF0000000u) == I2CDEV_ERR_BUS_ERROR && (r & HAL_YUB_I2C_PACKET_NACKED)) return NIMB_I2C_ERR_NO_DEVICE;
  return NIMB_I2C_ERR_BUS;
}

// The lock is held through the transfer, so that a close cannot detach the
// device under it; the bus runs one transfer at a time anyway.
int32_t transfer(nimb_i2c_handle h, uint8_t direction, void *buffer, uint32_t size) {
  // With a zero size refused here, a null bounce buffer below can only mean that the heap had no
  // room.
  if (!buffer || !size || size > NIMB_I2C_MAX_TRANSFER) return NIMB_I2C_ERR_PARAM;
  nimb_i2c_record *r = record_of(h);
  if (!r) return NIMB_I2C_ERR_PARAM;
  // Declared before the lock, so it is allocated before the lock is taken and freed after it is
  // given back.
  nimb_io::bounce b(size);
  if (!b.p) return NIMB_I2C_ERR_BUS;
  if (direction == I2C_WRITE) memcpy(b.p, buffer, size);
  hold l;
  // A close may have come between the lookup and the lock.
  if (!r->in_use || r->slave == kNoSlave) return NIMB_I2C_ERR_PARAM;
  I2cBuffDesc seg = {b.p, size};
  const I2cTransfer t = {&seg, 1, size, static_cast<uint8_t>(r->slave), direction, I2C_SEQ_ALONE, 0};
  const I2cClientConfig cfg = {r->khz, kByteTimeoutUs, 0, 0};
  uint32_t moved = 0;
  const int result =
      direction == I2C_WRITE ? DalI2C_Write(r->device, &t, &cfg, &moved) : DalI2C_Read(r->device, &t, &cfg, &moved);
  if (result != 0) return error_of(result);
  // The count comes from the driver. Without this limit, a larger one would make the copy below
  // overrun the caller's buffer.
  if (moved > size) moved = size;
  if (direction == I2C_READ) memcpy(buffer, b.p, moved);
  return static_cast<int32_t>(moved);
}

}  // namespace

extern "C" nimb_i2c_handle nimb_i2c_open(const char *path, uint32_t, ...) {
  uint32_t instance = 0;
  if (!nimb_io::instance_of(path, "/dev/I2C-", 12, &instance)) return NIMB_I2C_HANDLE_INVALID;
  fresh_run();
  // Held from the search until the record is filled, so that two opens cannot take the same
  // record.
  hold l;
  nimb_i2c_record *free_record = nimb_io::free_record(g.records);
  if (!free_record) return NIMB_I2C_HANDLE_INVALID;
  DalDeviceHandle *device = nimb_io::open_device(device_of(instance), I2C_INTERFACE_VERSION);
  if (!device) return NIMB_I2C_HANDLE_INVALID;
  *free_record = {true, device, kNoSlave, kDefaultKhz};
  return free_record;
}

extern "C" int32_t nimb_i2c_close(nimb_i2c_handle h) {
  nimb_i2c_record *r = record_of(h);
  if (!r) return NIMB_I2C_ERR_PARAM;
  DalDeviceHandle *device = nullptr;
  {
    // Waits for a running transfer. Later ones find in_use false, so the device can be closed
    // after the lock is released.
    hold l;
    if (!r->in_use) return NIMB_I2C_ERR_PARAM;
    device = r->device;
    *r = nimb_i2c_record{};
  }
  nimb_io::close_device(device);
  return 0;
}

extern "C" int32_t nimb_i2c_read(nimb_i2c_handle h, void *buffer, uint32_t size) {
  return transfer(h, I2C_READ, buffer, size);
}

extern "C" int32_t nimb_i2c_write(nimb_i2c_handle h, const void *buffer, uint32_t length) {
  // The cast is harmless because transfer only reads from the buffer when the direction is
  // I2C_WRITE.
  return transfer(h, I2C_WRITE, const_cast<void *>(buffer), length);
}

extern "C" int32_t nimb_i2c_ioctl(nimb_i2c_handle h, uint32_t command, uintptr_t argument) {
  nimb_i2c_record *r = record_of(h);
  if (!r) return NIMB_I2C_ERR_PARAM;
  hold l;
  if (!r->in_use) return NIMB_I2C_ERR_PARAM;
  switch (command) {
  case NIMB_I2C_IOCTL_SET_SLAVE:
    if (argument > 0x7F) return NIMB_I2C_ERR_PARAM;
    r->slave = static_cast<uint32_t>(argument);
    return 0;
  case NIMB_I2C_IOCTL_SET_SPEED:
    if (argument < 1 || argument > 1000) return NIMB_I2C_ERR_PARAM;
    // Takes effect with the next transfer, which builds its bus settings from the record.
    r->khz = static_cast<uint32_t>(argument);
    return 0;
  default: return NIMB_I2C_ERR_PARAM;
  }
}
