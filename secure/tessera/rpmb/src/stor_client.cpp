// The storage-partition client: per application, up to three devices, each
// with its partition table in sector 0, and fifteen partition clients. The
// devices are reached through the kernel (device 11) or the normal world's
// storage-partition listener; the second back end's handles go to the
// not-offered koru_rpmbw_* family.
#include <cstddef>
#include <cstring>

#include "koru_not_offered.h"
#include "koru_stor.h"
#include "tessera_internal.h"

namespace {

// A client handle is its slot plus 1, so this client's own handles run from 1 to 15.
constexpr uint32_t kClients = 15;
constexpr uint32_t kDevices = 3;
constexpr uint32_t kTableBytes = 512;
// Fifteen 16-byte entries, the 16-byte head and the 256 zero bytes make up the 512 of the table.
constexpr uint32_t kMaxPartitions = 15;
constexpr uint32_t kDefaultSector = 512;
// With sectors of 512 bytes, a read takes (0x8400 - 20) / 512 = 65 of them per call.
constexpr uint32_t kKernelMaxRequest = 0x8400;
constexpr uint32_t kZeroRun = 8;  // sectors of zeros per kernel call
// Handles from 16 up to this one belong to the koru_rpmbw_* family.
constexpr uint32_t kMaxClientHandle = 142;
constexpr uint32_t kFirstOtherClient = 16;

// Magic and version must both match in sector 0. If either differs, stor_load_or_format zeroes the
// whole device, so a change to these values erases existing partitions.
constexpr uint32_t kTableMagic = 0x4C425450;
constexpr uint32_t kTableVersion = 0x100;

// The kernel's calls for device 11.
constexpr int32_t kSysInfo = -38, kSysRead = -40, kSysWrite = -41, kSysEnablement = -121;

// The command is the first word of a request, and the listener repeats it as the first word of its
// answer, where it is checked.
enum stor_command : uint32_t { STOR_OPEN = 0x401, STOR_READ = 0x402, STOR_WRITE = 0x403, STOR_LIST = 0x404 };
constexpr uint32_t kOpenReq = 28, kOpenRsp = 44, kListReq = 28, kListRsp = 616;
constexpr uint32_t kReadRspHead = 20, kWriteReqHead = 24, kWriteRsp = 20;

// Sector 0 of a device (little-endian, as this machine is).
struct stor_partition_entry {
  uint32_t id;
  // Counted from the start of the device. Sector 0 holds the table, so the first partition starts
  // at 1.
  uint16_t first;
  uint16_t sectors;
  uint8_t zero[8];
};
struct stor_partition_table {
  uint32_t magic;
  uint32_t version;
  // Sector 0 is not counted in it.
  uint32_t given;  // sectors given to partitions
  uint32_t count;  // partitions, 0 to 15
  stor_partition_entry entries[kMaxPartitions];
  uint8_t zero[256];
};
static_assert(sizeof(stor_partition_table) == kTableBytes);

struct stor_device_record {
  uint32_t in_use;
  uint32_t device_id;
  uint32_t sectors;
  // Kept at sectors - 1 - table.given; it is lowered only once a changed table has reached the
  // device.
  uint32_t free_sectors;
  uint8_t guid[16];
  uint32_t nw_handle;  // the normal world's handle of the device; 0 for device 11
  stor_partition_table table;
};
// 36 bytes of fields and the 512-byte table.
static_assert(sizeof(stor_device_record) == 548);

struct stor_client_entry {
  uint32_t in_use;
  stor_device_record *device;
  // It points into device->table.entries, so the client sees the table image itself and depends on
  // the record staying where it is.
  stor_partition_entry *partition;  // its entry in the device's table image
};

struct stor_client_context {
  stor_client_entry clients[kClients];
  stor_device_record devices[kDevices];
  // The limit for one request, its header and data together.
  uint32_t max_request;
  uint32_t sector_size;
};
// Checked only where pointers have 4 bytes: 15 × 12 + 3 × 548 + 8 = 1832.
static_assert(sizeof(void *) != 4 || sizeof(stor_client_context) == 1832);

// The header of a sector read or write through the listener.
struct stor_listener_req {
  uint32_t command;
  uint32_t device;
  uint32_t first;
  uint32_t count;
  uint32_t length;  // data length (0 for a read)
  uint32_t offset;  // 24: where the data starts
};
static_assert(sizeof(stor_listener_req) == kWriteReqHead);

// The block that names device 11 to the kernel.
struct stor_kernel_block {
  uint32_t device_id;
  uint8_t guid[16];
};

uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void wr32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

// The context hangs on the thread record and is null before stor_client_context_init and after
// stor_client_context_free. device_of, client_of and stor_device_init test for that; the sector
// functions rely on having been reached through them.
stor_client_context *ctx() { return static_cast<stor_client_context *>(tessera_record()->rpmb_ctx); }

stor_partition_entry *table_entry(stor_device_record *d, uint32_t k) { return &d->table.entries[k]; }

// The kernel is given the block's address, so the caller keeps this copy in a local for as long as
// its calls run.
stor_kernel_block kernel_block(const stor_device_record *d) {
  stor_kernel_block b;
  b.device_id = d->device_id;
  std::memcpy(b.guid, d->guid, sizeof b.guid);
  return b;
}

// Hands the code back, so that a caller can log and return in one expression.
int32_t log_fail(const char *fn, int32_t r) {
  koru_log(KORU_LOG_ERROR, "[%s] failed: %d", fn, static_cast<int>(r));
  return r;
}

// Runs of at most `per` sectors, each its own request.
int32_t sectors_per_request(const stor_client_context *c, uint32_t head, uint32_t *per) {
  // The order of the tests matters: a zero sector size never reaches the division, and a limit
  // below the header never reaches the subtraction, which would wrap. A limit too small for a
  // single sector is refused, as the loops could not advance with runs of 0.
  if (c->sector_size == 0 || c->max_request < head || (c->max_request - head) / c->sector_size == 0) return -2;
  *per = (c->max_request - head) / c->sector_size;
  return 0;
}

}  // namespace

// Device sectors of a device record into out (count × sector size bytes).
static int32_t stor_read_sectors(stor_device_record *d, uint32_t first, uint32_t count, uint8_t *out) {
  stor_client_context *c = ctx();
  uint32_t per = 0;
  if (int32_t r = sectors_per_request(c, kReadRspHead, &per)) return r;
  if (count == 0) return -1;
  const uint32_t ss = c->sector_size;
  if (d->device_id == KORU_STOR_DEVICE_RPMB) {
    stor_kernel_block b = kernel_block(d);
    // With per at 65, 100 sectors go as 65 from first and 35 from first + 65. The kernel is given
    // the place in out directly, so out must have room for the whole count.
    for (uint32_t done = 0; done < count;) {
      uint32_t n = count - done < per ? count - done : per;
      uint32_t r = tessera_svc(kSysRead, first + done, n, tessera_ptr_word(out + static_cast<size_t>(done) * ss),
                               tessera_ptr_word(&b));
      if (r != 0) return static_cast<int32_t>(r);
      done += n;
    }
    return 0;
  }
  // No later run is longer than the first, so one buffer of this size serves them all.
  uint32_t first_run = count < per ? count : per;
  uint32_t rsp_size = kReadRspHead + first_run * ss;
  auto *rsp = static_cast<uint8_t *>(koru_malloc(rsp_size));
  if (rsp == nullptr) return -6;
  int32_t result = 0;
  for (uint32_t done = 0; done < count && result == 0;) {
    uint32_t n = count - done < per ? count - done : per;
    stor_listener_req q{STOR_READ, d->nw_handle, first + done, n, 0, kWriteReqHead};
    // Cleared before each request, so that silence cannot pass as the last answer: the command
    // word would then be 0 and the result -2.
    std::memset(rsp, 0, rsp_size);
    koru_request_service(KORU_STOR_LISTENER, &q, sizeof q, rsp, rsp_size);
    // The listener chooses where its data lies, so offset and length are checked against the
    // buffer before the copy. The offset is tested first, which keeps rsp_size - offset from
    // wrapping, and the length must be exactly what was asked for.
    uint32_t status = rd32(rsp + 8), length = rd32(rsp + 12), offset = rd32(rsp + 16);
    uint32_t want = n * ss;
    if (status != 0) {
      result = static_cast<int32_t>(status);
    } else if (rd32(rsp) != STOR_READ || length != want || offset > rsp_size || length > rsp_size - offset) {
      result = -2;
    } else {
      // Runs copied before a later one fails stay in out; the caller learns only that the read as
      // a whole failed.
      std::memcpy(out + static_cast<size_t>(done) * ss, rsp + offset, want);
      done += n;
    }
  }
  koru_free(rsp);
  return result;
}

// Device sectors from data; with zero, zeros go out instead.
static int32_t stor_write_sectors(stor_device_record *d, uint32_t first, uint32_t count, const uint8_t *data,
                                  bool zero) {
  stor_client_context *c = ctx();
  uint32_t per = 0;
  if (int32_t r = sectors_per_request(c, kWriteReqHead, &per)) return r;
  if (count == 0) return -1;
  const uint32_t ss = c->sector_size;
  uint32_t first_run = count < per ? count : per;
  if (d->device_id == KORU_STOR_DEVICE_RPMB) {
    stor_kernel_block b = kernel_block(d);
    // Stays null for an ordinary write, which sends the caller's data from where it lies.
    uint8_t *zeros = nullptr;
    if (zero) {
      // The kernel reads the data where it lies: the zeros of a format go
      // out in small runs of one buffer that a small heap can spare.
      per = per < kZeroRun ? per : kZeroRun;
      // Worked out again because per may just have shrunk: 8 sectors of 512 bytes need 4096 bytes
      // here instead of 65 × 512 = 33280.
      first_run = count < per ? count : per;
      zeros = static_cast<uint8_t *>(koru_malloc(first_run * ss));
      if (zeros == nullptr) return -6;
      std::memset(zeros, 0, first_run * ss);
    }
    int32_t result = 0;
    for (uint32_t done = 0; done < count && result == 0;) {
      uint32_t n = count - done < per ? count - done : per;
      const uint8_t *src = zero ? zeros : data + static_cast<size_t>(done) * ss;
      uint32_t r = tessera_svc(kSysWrite, first + done, n, tessera_ptr_word(src), tessera_ptr_word(&b));
      // A failure ends the loop, but the runs before it are already on the device; nothing is
      // undone.
      if (r != 0) result = static_cast<int32_t>(r);
      done += n;
    }
    koru_free(zeros);
    return result;
  }
  uint32_t req_size = kWriteReqHead + first_run * ss;
  auto *req = static_cast<uint8_t *>(koru_malloc(req_size));
  if (req == nullptr) return -6;
  int32_t result = 0;
  for (uint32_t done = 0; done < count && result == 0;) {
    uint32_t n = count - done < per ? count - done : per;
    // Clearing also supplies the data of a format: with zero set nothing is copied in, and data
    // may be null.
    std::memset(req, 0, req_size);
    stor_listener_req q{STOR_WRITE, d->nw_handle, first + done, n, n * ss, kWriteReqHead};
    std::memcpy(req, &q, sizeof q);
    if (!zero) std::memcpy(req + kWriteReqHead, data + static_cast<size_t>(done) * ss, n * ss);
    uint8_t rsp[kWriteRsp] = {};
    // Only this run's bytes are sent, so a short last run does not carry the unused end of the
    // buffer.
    koru_request_service(KORU_STOR_LISTENER, req, kWriteReqHead + n * ss, rsp, sizeof rsp);
    // The listener's own error goes back unchanged. An answer left at zeros has status 0 but no
    // STOR_WRITE in front, and becomes -2.
    uint32_t status = rd32(rsp + 8);
    if (status != 0) result = static_cast<int32_t>(status);
    else if (rd32(rsp) != STOR_WRITE) result = -2;
    else done += n;
  }
  koru_free(req);
  return result;
}

// The table image to sector 0 (a sector larger than the table goes out
// with zeros behind it).
static int32_t stor_write_table(stor_device_record *d) {
  uint32_t ss = ctx()->sector_size;
  auto *image = reinterpret_cast<const uint8_t *>(&d->table);
  // The image is exactly one such sector and can go out directly. For a larger sector, the write
  // would read past the end of the table: at 4096 bytes, the copy below adds 3584 zeros.
  if (ss == kTableBytes) return stor_write_sectors(d, 0, 1, image, false);
  auto *sector = static_cast<uint8_t *>(koru_malloc(ss));
  if (sector == nullptr) return -6;
  std::memset(sector, 0, ss);
  std::memcpy(sector, image, kTableBytes);
  int32_t r = stor_write_sectors(d, 0, 1, sector, false);
  koru_free(sector);
  return r;
}

// Adds all of the partitions or none: the table image is changed first, then written to sector 0,
// and the free count follows only on success. Either failure on the way puts the image back as it
// was.
static int32_t stor_add_partitions(stor_device_record *d, const stor_partition_desc *descs, uint32_t n) {
  // An n of 0 is accepted and still writes the table, which is how a newly formatted device
  // without partitions gets its header. A null d is refused here, so callers may pass on
  // device_of's result untested.
  if (d == nullptr || !d->in_use || descs == nullptr || n >= 16) return -2;
  stor_partition_table &t = d->table;
  // New entries only go behind the old ones, so these two numbers and clearing the entries from
  // count on are enough to undo the change.
  const uint32_t count = t.count, given = t.given;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // The table keeps a partition's size in 16 bits: a larger one would
    // be counted in full here but not there.
    if (descs[i].sectors > 0xFFFF) return -2;
    sum += descs[i].sectors;
  }
  if (sum > 0xFFFFFFFFu || count + n > kMaxPartitions || d->free_sectors < sum) return -2;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t k = t.count;
    if (k > kMaxPartitions - 1) return -2;
    // t.count grows with each entry added, so this search also finds an id given twice in the same
    // list.
    for (uint32_t j = 0; j < k; ++j) {
      if (t.entries[j].id == descs[i].partition_id) {
        // Taken back whole: partitions the device never heard of would
        // leave the free count behind the table.
        for (uint32_t m = count; m < k; ++m) t.entries[m] = stor_partition_entry{};
        t.count = count;
        t.given = given;
        return -19;
      }
    }
    stor_partition_entry &e = t.entries[k];
    // Partitions lie back to back behind the table: sizes 10 and 20 in an empty table start at
    // sectors 1 and 11, and the next would start at 31.
    uint32_t start = k == 0 ? 1 : static_cast<uint32_t>(t.entries[k - 1].first) + t.entries[k - 1].sectors;
    e = stor_partition_entry{};
    e.id = descs[i].partition_id;
    e.first = static_cast<uint16_t>(start);
    e.sectors = static_cast<uint16_t>(descs[i].sectors);
    t.count = k + 1;
    t.given += descs[i].sectors;
  }
  int32_t r = stor_write_table(d);
  if (r != 0) {
    // Sector 0 was not confirmed as written, so the image returns to the state before the call;
    // free_sectors has not been touched yet.
    for (uint32_t m = count; m < count + n; ++m) t.entries[m] = stor_partition_entry{};
    t.count = count;
    t.given = given;
    return r;
  }
  d->free_sectors -= static_cast<uint32_t>(sum);
  return 0;
}

// Sector 0 is a table or the device is made one: every sector zeroed, the
// listener's partition list added.
static int32_t stor_load_or_format(stor_device_record *d) {
  stor_client_context *c = ctx();
  // The table is read into one sector: a sector smaller than the table
  // cannot hold it.
  if (c->sector_size < kTableBytes) return -2;
  auto *sector = static_cast<uint8_t *>(koru_malloc(c->sector_size));
  if (sector == nullptr) return -6;
  int32_t r = stor_read_sectors(d, 0, 1, sector);
  // Copied only after a good read. On an error the caller clears the whole record.
  if (r == 0) std::memcpy(&d->table, sector, kTableBytes);
  koru_free(sector);
  if (r != 0) return r;
  if (d->table.magic == kTableMagic && d->table.version == kTableVersion) {
    uint32_t given = d->table.given, count = d->table.count;
    // A table that gives away more than the device has cannot be trusted
    // for the free count.
    if (count > kMaxPartitions || given > d->sectors - 1) return -2;
    // For example, 1024 sectors with 30 given leave 993, the table's own sector taken off.
    d->free_sectors = d->sectors - 1 - given;
    return 0;
  }
  // The zeros go out before any table, and stor_add_partitions writes the new header last. A
  // format cut short in between therefore leaves no valid magic, and the next init formats again.
  r = stor_write_sectors(d, 0, d->sectors, nullptr, true);
  if (r != 0) return r;
  d->table = stor_partition_table{};
  d->table.magic = kTableMagic;
  d->table.version = kTableVersion;
  uint8_t req[kListReq] = {};
  wr32(req, STOR_LIST);
  wr32(req + 4, 1);
  wr32(req + 8, d->device_id);
  std::memcpy(req + 12, d->guid, 16);
  auto *rsp = static_cast<uint8_t *>(koru_malloc(kListRsp));
  if (rsp == nullptr) return -6;
  std::memset(rsp, 0, kListRsp);
  koru_request_service(KORU_STOR_LISTENER, req, sizeof req, rsp, kListRsp);
  // A listener that answers puts the command in the first word, so 616 zero bytes mean that nobody
  // answered. Only device 11 may go on from there; for others the check of the command word gives
  // -2.
  bool unanswered = true;
  for (uint32_t i = 0; i < kListRsp && unanswered; ++i) unanswered = rsp[i] == 0;
  uint32_t n = rd32(rsp + 8), offset = rd32(rsp + 12);
  if (unanswered && d->device_id == KORU_STOR_DEVICE_RPMB) {
    // The kernel's own device has no partition list in this system's
    // normal world: it starts with none, and applications add theirs.
    n = 0;
    offset = 16;
  } else if (rd32(rsp) != STOR_LIST || n >= 16 || offset > kListRsp || n * sizeof(stor_partition_desc) > kListRsp - offset) {
    koru_free(rsp);
    return -2;
  } else if (rd32(rsp + 4) != 0) {
    // The listener's own error is returned as it is.
    r = static_cast<int32_t>(rd32(rsp + 4));
    koru_free(rsp);
    return r;
  }
  // At least one byte is asked for, since stor_add_partitions refuses a null list even when n is
  // 0.
  auto *descs = static_cast<stor_partition_desc *>(koru_malloc(n ? n * sizeof(stor_partition_desc) : 1));
  if (descs == nullptr) {
    koru_free(rsp);
    return -6;
  }
  if (n) std::memcpy(descs, rsp + offset, n * sizeof(stor_partition_desc));
  koru_free(rsp);
  // Also called with no partitions, because this call is what writes the new table to sector 0.
  r = stor_add_partitions(d, descs, n);
  koru_free(descs);
  return r;
}

// Learns the device's sizes, finds or takes a record for it, loads or makes its table, and fills
// in the handle only when all of that has worked.
static int32_t stor_device_init(uint32_t device_id, const uint8_t *guid, koru_stor_handle *out) {
  stor_client_context *c = ctx();
  if (c == nullptr) return -1;
  uint32_t sectors = 0, nw_handle = 0;
  bool found = false;
  // Version 2 is tried first, then 1. The kernel's device ignores the version and is settled in
  // the first pass.
  for (uint32_t version = 2; version >= 1 && !found; --version) {
    if (device_id == KORU_STOR_DEVICE_RPMB) {
      stor_kernel_block b{device_id, {}};
      std::memcpy(b.guid, guid, sizeof b.guid);
      uint32_t ss = 0;
      uint32_t r = tessera_svc(kSysInfo, tessera_ptr_word(&b), tessera_ptr_word(&ss), tessera_ptr_word(&sectors));
      if (r != 0) return static_cast<int32_t>(r);
      if (ss == 0 || sectors == 0) return -2;
      c->sector_size = ss;
      // The kernel call reports sector size and sector count but no request limit, so a fixed one
      // is used.
      c->max_request = kKernelMaxRequest;
      found = true;
      break;
    }
    uint8_t req[kOpenReq] = {};
    wr32(req, STOR_OPEN);
    wr32(req + 4, version);
    wr32(req + 8, device_id);
    std::memcpy(req + 12, guid, 16);
    uint8_t rsp[kOpenRsp] = {};
    koru_request_service(KORU_STOR_LISTENER, req, sizeof req, rsp, sizeof rsp);
    int32_t status = static_cast<int32_t>(rd32(rsp + 8));
    // -5 moves on to the lower version, and is also the result when both are used up. A silent
    // listener ends there too: its version word is 0, which matches neither 2 nor 1.
    if (status == -5) continue;
    if (status != 0) return status;
    if (rd32(rsp + 4) != version) continue;
    uint32_t ss = rd32(rsp + 24);
    sectors = rd32(rsp + 12);
    if (rd32(rsp) != STOR_OPEN || sectors == 0 || (version == 2 && ss == 0)) return -2;
    c->max_request = rd32(rsp + 16);
    nw_handle = rd32(rsp + 20);
    // A version 1 answer need not carry a sector size, so the context keeps the one it has, 512
    // from stor_client_context_init if nothing has replaced it.
    if (version == 2) c->sector_size = ss;
    found = true;
  }
  if (!found) return -5;
  stor_device_record *d = nullptr;
  uint32_t index = 0;
  for (uint32_t i = 0; i < kDevices && d == nullptr; ++i) {
    // A device is recognised by its GUID alone; opening it again gives the same record and so the
    // same handle.
    if (c->devices[i].in_use && std::memcmp(c->devices[i].guid, guid, 16) == 0) d = &c->devices[index = i];
  }
  // Does nothing when the search above has found a record, as d is then set.
  for (uint32_t i = 0; i < kDevices && d == nullptr; ++i) {
    if (!c->devices[i].in_use) {
      d = &c->devices[index = i];
      d->in_use = 1;
      d->device_id = device_id;
      d->nw_handle = nw_handle;
      d->sectors = sectors;
      // Sector 0 is set aside for the table. A count of 0 was refused above, so this cannot wrap.
      d->free_sectors = sectors - 1;
      std::memcpy(d->guid, guid, 16);
    }
  }
  if (d == nullptr) return -1;
  int32_t r = stor_load_or_format(d);
  if (r != 0) {
    // This also sets in_use to 0, which makes the slot free for another device.
    std::memset(d, 0, sizeof *d);
    return r;
  }
  // Records 0 to 2 become handles 2 to 4; handle 1 stands for the second back end.
  out->index = index + 2;
  out->zero = 0;
  return 0;
}

namespace {

// Gives null for a missing context, a handle outside 2 to 4 or an unused record, so callers need
// one test.
stor_device_record *device_of(const koru_stor_handle *h) {
  stor_client_context *c = ctx();
  if (c == nullptr || h->index < 2 || h->index > 4) return nullptr;
  stor_device_record *d = &c->devices[h->index - 2];
  return d->in_use ? d : nullptr;
}

stor_client_entry *client_of(const koru_stor_handle *h) {
  stor_client_context *c = ctx();
  if (c == nullptr || h->index < 1 || h->index > kClients) return nullptr;
  stor_client_entry *e = &c->clients[h->index - 1];
  return e->in_use && e->device && e->partition ? e : nullptr;
}

bool other_client(const koru_stor_handle *h) { return h->index >= kFirstOtherClient && h->index <= kMaxClientHandle; }
bool client_range(const koru_stor_handle *h) { return h != nullptr && h->index >= 1 && h->index <= kMaxClientHandle; }

// The partition's sectors [first, first + count) on the device, or false.
bool in_partition(const stor_client_entry *e, uint32_t first, uint32_t count) {
  // Comparing with size - first avoids a sum that could wrap. In a partition of 10 sectors, first
  // 8 allows a count of 2 but not 3. A count of 0 passes here and is refused with -1 by the sector
  // functions.
  uint32_t size = e->partition->sectors;
  return first < size && count <= size - first;
}

}  // namespace

extern "C" {

int32_t stor_client_context_init(void) {
  auto *c = static_cast<stor_client_context *>(koru_malloc(sizeof(stor_client_context)));
  if (c == nullptr) return -6;
  std::memset(c, 0, sizeof *c);
  c->sector_size = kDefaultSector;
  tessera_record()->rpmb_ctx = c;
  return 0;
}

void stor_client_context_free(void) {
  tessera_thread_record *t = tessera_record();
  // A second call finds null and does nothing.
  if (t->rpmb_ctx == nullptr) return;
  // The table images and handles go with it; nothing of a partition's
  // data is kept here.
  secure_fill(t->rpmb_ctx, 0, sizeof(stor_client_context));
  koru_free(t->rpmb_ctx);
  t->rpmb_ctx = nullptr;
}

int32_t koru_stor_device_init(uint32_t device_id, const uint8_t *guid, koru_stor_handle *device) {
  if (device == nullptr) return -2;
  // Decided before guid is tested, as this back end is not given one.
  if (device_id == KORU_STOR_DEVICE_RPMBW) return koru_rpmbw_init(KORU_STOR_DEVICE_RPMBW);
  if (guid == nullptr) return -2;
  int32_t r = stor_device_init(device_id, guid, device);
  return r == 0 ? 0 : log_fail("koru_stor_device_init", r);
}

int32_t koru_stor_open_partition(const koru_stor_handle *device, uint32_t partition_id, koru_stor_handle *client) {
  if (device == nullptr || client == nullptr || device->index < 1 || device->index > 4) return -2;
  if (device->index == 1) return koru_rpmbw_open_partition(device, partition_id, client);
  stor_device_record *d = device_of(device);
  if (d == nullptr) return -2;
  uint32_t count = d->table.count;
  uint32_t k = 0;
  while (k < count && k < kMaxPartitions && d->table.entries[k].id != partition_id) ++k;
  // Reaching count means no entry has the id, which gives -4; the next test catches a count beyond
  // the entries.
  if (k >= count) return -4;
  if (k >= kMaxPartitions) return -2;
  stor_partition_entry *p = table_entry(d, k);
  stor_client_context *c = ctx();
  uint32_t slot = kClients;
  // A partition that is already open gets its old slot and handle again, so repeated opens use up
  // only one of the 15 slots.
  for (uint32_t i = 0; i < kClients && slot == kClients; ++i)
    if (c->clients[i].in_use && c->clients[i].device == d && c->clients[i].partition == p) slot = i;
  for (uint32_t i = 0; i < kClients && slot == kClients; ++i)
    if (!c->clients[i].in_use) slot = i;
  if (slot == kClients) return -1;
  c->clients[slot] = stor_client_entry{1, d, p};
  // Slots count from 0 and handles from 1, so a handle of 0 is refused by client_range.
  client->index = slot + 1;
  client->zero = 0;
  return 0;
}

int32_t koru_stor_add_partition(const koru_stor_handle *device, uint32_t partition_id, uint32_t sectors) {
  if (device == nullptr || device->index < 1 || device->index > 4) return -2;
  if (device->index == 1) return koru_rpmbw_add_partition(device, partition_id, sectors);
  stor_partition_desc desc;
  // Fields of the descriptor that are not set below stay zero.
  std::memset(&desc, 0, sizeof desc);
  desc.partition_id = partition_id;
  desc.sectors = sectors;
  int32_t r = stor_add_partitions(device_of(device), &desc, 1);
  return r == 0 ? 0 : log_fail("koru_stor_add_partition", r);
}

int32_t koru_stor_device_get_info(const koru_stor_handle *device, koru_stor_device_info *out) {
  if (device == nullptr || out == nullptr || device->index < 1 || device->index > 4) return -2;
  if (device->index == 1) {
    out->device_id = KORU_STOR_DEVICE_RPMBW;
    return koru_rpmbw_device_get_info(device, out);
  }
  stor_device_record *d = device_of(device);
  if (d == nullptr) return -2;
  out->device_id = d->device_id;
  std::memcpy(out->guid, d->guid, 16);
  out->sector_size = ctx()->sector_size;
  out->sectors = d->sectors;
  out->free_sectors = d->free_sectors;
  return 0;
}

int32_t koru_stor_client_get_info(const koru_stor_handle *client, koru_stor_client_info *out) {
  if (!client_range(client) || out == nullptr) return -2;
  if (other_client(client)) return koru_rpmbw_client_get_info(client, out);
  stor_client_entry *e = client_of(client);
  if (e == nullptr) return -2;
  out->device_id = e->device->device_id;
  std::memcpy(out->guid, e->device->guid, 16);
  out->sector_size = ctx()->sector_size;
  // The size of this client's partition, not of the device: valid sector numbers for it run from 0
  // to one less.
  out->partition_sectors = e->partition->sectors;
  out->zero = 0;
  return 0;
}

int32_t koru_stor_read_sectors(const koru_stor_handle *client, uint32_t first, uint32_t count, void *out) {
  if (!client_range(client) || out == nullptr) return -2;
  if (other_client(client)) return koru_rpmbw_read_sectors(client, first, count, out);
  stor_client_entry *e = client_of(client);
  if (e == nullptr || !in_partition(e, first, count)) return -2;
  // The caller counts from the start of its partition: sector 3 of a partition that begins at 11
  // is device sector 14. in_partition has to come first, since nothing below knows where the
  // partition ends.
  int32_t r = stor_read_sectors(e->device, first + e->partition->first, count, static_cast<uint8_t *>(out));
  return r == 0 ? 0 : log_fail("koru_stor_read_sectors", r);
}

int32_t koru_stor_write_sectors(const koru_stor_handle *client, uint32_t first, uint32_t count, const void *data) {
  if (!client_range(client) || data == nullptr) return -2;
  if (other_client(client)) return koru_rpmbw_write_sectors(client, first, count, data);
  stor_client_entry *e = client_of(client);
  if (e == nullptr || !in_partition(e, first, count)) return -2;
  // The same shift from partition to device as in the read; the last argument says that data is
  // sent, not zeros.
  int32_t r = stor_write_sectors(e->device, first + e->partition->first, count,
                                 static_cast<const uint8_t *>(data), false);
  return r == 0 ? 0 : log_fail("koru_stor_write_sectors", r);
}

int32_t koru_stor_read_wp_config(void *arg) { return arg == nullptr ? -2 : koru_rpmbw_read_wp_config(arg); }
int32_t koru_stor_write_wp_config(void *arg) { return arg == nullptr ? -2 : koru_rpmbw_write_wp_config(arg); }

int32_t koru_stor_remove_client(const koru_stor_handle *client) {
  if (!client_range(client)) return -2;
  if (other_client(client)) return koru_rpmbw_remove_client(client);
  return 0;
}

int32_t koru_query_rpmb_enablement(void *arg) {
  // The kernel's word is returned unchanged and is not logged.
  return static_cast<int32_t>(tessera_svc(kSysEnablement, tessera_ptr_word(arg)));
}

}  // extern "C"
