// The nimb SPI API over the SPI master's DAL devices: each handle holds its
// own attach of the bus and its settings, which go to the device before
// each of its transfers (another handle may have set the bus up since).
#include "nimb_spi.h"

#include "dal.h"
#include "nimb_io_common.h"
#include "spi.h"
#include "tx_api.h"
#include "tx_port.h"

struct nimb_spi_record {
  bool in_use;
  DalDeviceHandle *device;
  nimb_spi_cfg cfg;
};

namespace {

// Passes valid(), so a handle can transfer at 1 MHz with 8-bit words before any CONFIG.
constexpr nimb_spi_cfg kDefault = {0, 1000000, 8, 0};

struct state {
  nimb_spi_record records[NIMB_SPI_HANDLES];
  TX_MUTEX lock;  // also keeps a handle's settings with its transfer
};
state g;
ULONG g_run = ~0ul;

void fresh_run() { nimb_io::fresh_run(g, g_run, "nimb_spi"); }

struct hold : nimb_io::locked {
  hold() : locked(g.lock) {}
};

nimb_spi_record *record_of(nimb_spi_handle h) {
  fresh_run();
  return nimb_io::live_record(g.records, h);
}

// The bus instances as the zubo SPI calls number them.
uint32_t device_of(uint32_t instance) {
  // Indexed by instance. Slot 0 is a filler, as paths start at 1. Another bus needs an entry here,
  // a higher bound below and a higher maximum in nimb_spi_open.
  static const uint32_t kDevices[] = {0, DALDEVICEID_SPI_DEVICE_1, 0x20000B9, 0x20000BA, 0x20000BB, 0x20000BC,
                                      0x200012A};
  return instance < 7 ? kDevices[instance] : 0;
}

// Checked before settings are stored, so device_config can rely on these ranges.
bool valid(const nimb_spi_cfg &c) {
  return c.mode <= 3 && c.hz >= 1 && c.hz <= 50000000 && c.bits_per_word >= 4 && c.bits_per_word <= 32 &&
         c.cs_index <= 3;
}

SpiConfig device_config(const nimb_spi_cfg &c) {
  SpiConfig s{};
  // Bit 1 of the mode is the polarity, and bit 0 is inverted into the phase word. Mode 0 gives
  // polarity 0 and phase 1, mode 1 gives 0 and 0, mode 2 gives 1 and 1, mode 3 gives 1 and 0.
  s.clock_polarity = (c.mode >> 1) & 1u;
  // The device's phase word is 1 for the modes that sample on the first edge.
  s.phase = (c.mode & 1u) ? 0u : 1u;
  s.hz = c.hz;
  s.bits_per_word = c.bits_per_word;
  s.cs_index = c.cs_index;
  s.word10 = 1;
  return s;
}

// The device reports no byte count here, so each caller passes in moved, the value to return on
// success.
int32_t transfer(nimb_spi_handle h, const void *write, uint32_t write_length, void *read, uint32_t read_length,
                 int32_t moved) {
  // A pointer is needed only for a side with a length, and at least one side must have one.
  if ((write_length && !write) || (read_length && !read) || (!write_length && !read_length) ||
      write_length > NIMB_SPI_MAX_TRANSFER || read_length > NIMB_SPI_MAX_TRANSFER)
    return NIMB_SPI_ERR_PARAM;
  nimb_spi_record *r = record_of(h);
  if (!r) return NIMB_SPI_ERR_PARAM;
  nimb_io::bounce out(write_length), in(read_length);
  if ((write_length && !out.p) || (read_length && !in.p)) return NIMB_SPI_ERR_TRANSFER;
  if (write_length) memcpy(out.p, write, write_length);
  // Bytes the device leaves unfilled reach the caller as zeros, not as old heap contents.
  if (in.p) memset(in.p, 0, read_length);
  hold l;
  // The lookup ran without the lock, so the handle may have been closed since.
  if (!r->in_use) return NIMB_SPI_ERR_PARAM;
  const SpiConfig c = device_config(r->cfg);
  if (DalSpi_ConfigureDevice(r->device, &c) != DAL_SUCCESS) return NIMB_SPI_ERR_TRANSFER;
  if (DalSpi_Transfer(r->device, out.p, write_length, in.p, read_length) != static_cast<int>(SPI_TRANSFER_DONE))
    return NIMB_SPI_ERR_TRANSFER;
  // Reached only after a complete transfer, so a failed one leaves the caller's buffer as it was.
  if (read_length) memcpy(read, in.p, read_length);
  return moved;
}

}  // namespace

extern "C" nimb_spi_handle nimb_spi_open(const char *path, uint32_t, ...) {
  uint32_t instance = 0;
  // "/dev/SPI-6" is the last path accepted. "/dev/SPI-0", "/dev/SPI-06" and "/dev/SPI-7" are
  // refused.
  if (!nimb_io::instance_of(path, "/dev/SPI-", 6, &instance)) return NIMB_SPI_HANDLE_INVALID;
  fresh_run();
  hold l;
  nimb_spi_record *free_record = nimb_io::free_record(g.records);
  if (!free_record) return NIMB_SPI_HANDLE_INVALID;
  DalDeviceHandle *device = nimb_io::open_device(device_of(instance), SPI_INTERFACE_VERSION);
  if (!device) return NIMB_SPI_HANDLE_INVALID;
  *free_record = {true, device, kDefault};
  return free_record;
}

extern "C" int32_t nimb_spi_close(nimb_spi_handle h) {
  nimb_spi_record *r = record_of(h);
  if (!r) return NIMB_SPI_ERR_PARAM;
  DalDeviceHandle *device = nullptr;
  {
    // Waits out a transfer in progress. Once the record is cleared no new one can use the device,
    // so closing it needs no lock.
    hold l;
    if (!r->in_use) return NIMB_SPI_ERR_PARAM;
    device = r->device;
    *r = nimb_spi_record{};
  }
  nimb_io::close_device(device);
  return 0;
}

// The master moves both ways at once: a read sends zeros, a write drops
// what comes back.
extern "C" int32_t nimb_spi_read(nimb_spi_handle h, void *buffer, uint32_t size) {
  if (!buffer || !size || size > NIMB_SPI_MAX_TRANSFER) return NIMB_SPI_ERR_PARAM;
  // transfer copies these zeros into a bounce buffer of its own and allocates another for the
  // input, so a read of 100 bytes holds 300 bytes of heap for a while.
  nimb_io::bounce zeros(size);
  if (!zeros.p) return NIMB_SPI_ERR_TRANSFER;
  memset(zeros.p, 0, size);
  return transfer(h, zeros.p, size, buffer, size, static_cast<int32_t>(size));
}

extern "C" int32_t nimb_spi_write(nimb_spi_handle h, const void *buffer, uint32_t length) {
  if (!buffer || !length || length > NIMB_SPI_MAX_TRANSFER) return NIMB_SPI_ERR_PARAM;
  // Takes the incoming bytes and is freed unread.
  nimb_io::bounce dropped(length);
  if (!dropped.p) return NIMB_SPI_ERR_TRANSFER;
  return transfer(h, buffer, length, dropped.p, length, static_cast<int32_t>(length));
}

extern "C" int32_t nimb_spi_write_read(nimb_spi_handle h, const void *write, uint32_t write_length, void *read,
                                       uint32_t read_length) {
  // Success returns the read length alone: writing 1 byte and reading 2 returns 2, and a call that
  // only writes returns 0.
  return transfer(h, write, write_length, read, read_length, static_cast<int32_t>(read_length));
}

extern "C" int32_t nimb_spi_ioctl(nimb_spi_handle h, uint32_t command, uintptr_t argument) {
  nimb_spi_record *r = record_of(h);
  if (!r) return NIMB_SPI_ERR_PARAM;
  hold l;
  if (!r->in_use) return NIMB_SPI_ERR_PARAM;
  if (command != NIMB_SPI_IOCTL_CONFIG || !argument) return NIMB_SPI_ERR_PARAM;
  const nimb_spi_cfg c = *reinterpret_cast<const nimb_spi_cfg *>(argument);
  if (!valid(c)) return NIMB_SPI_ERR_PARAM;
  // Only stored here. The device sees it at the next transfer, and a refused configuration leaves
  // the earlier one in force.
  r->cfg = c;
  return 0;
}
