// The flash device layer: the shim that reaches the NAND driver's device
// with page-run descriptors, the ZOD2 flash device that fills the engine's
// operation table for "0:ZOD2APPS", and the timed, counted wrappers the
// engine calls.
#include "fs_device.h"

#include <string.h>

#include "board.h"
#include "err.h"
#include "fs_counters.h"
#include "memheap.h"
#include "tx_port.h"

namespace {

constexpr const char *kZod2Partition = "0:ZOD2APPS";

struct fs_dal_shim {
  flash_client *client;
  const flash_ops *ops;
  flash_info info;
  flash_page_iovec run;
  flash_dma_iovec bufs[2];
  uint8_t *region_raw, *region;
  bool opened, used;
};
fs_dal_shim g_shims[3];

fs_dal_shim *shim_open(const char *name) {
  fs_dal_shim *s = nullptr;
  for (fs_dal_shim &r : g_shims)
    if (!r.used) {
      s = &r;
      break;
    }
  if (!s) return nullptr;
  *s = fs_dal_shim{};
  s->client = flash_client_attach(FLASH_DEVICE_ID);
  if (!s->client) return nullptr;
  s->ops = flash_client_ops(s->client);
  if (s->ops->open_partition(s->client, name) != 0 || s->ops->get_info(s->client, 0, &s->info) != 0) {
    flash_client_detach(s->client);
    return nullptr;
  }
  s->region_raw = static_cast<uint8_t *>(sys_malloc(s->info.total_page_size + 128));
  if (!s->region_raw) {
    s->ops->close(s->client);
    flash_client_detach(s->client);
    return nullptr;
  }
  s->region = reinterpret_cast<uint8_t *>(((uintptr_t)s->region_raw + 127) & ~(uintptr_t)127);
  s->used = s->opened = true;
  return s;
}

int shim_close(fs_dal_shim *s) {
  if (!s || !s->used) return -1;
  int r = s->ops->close(s->client);
  flash_client_detach(s->client);
  sys_free(s->region_raw);
  *s = fs_dal_shim{};
  return r;
}

// One page-run request: mode 0 main only, 1 spare only, 2 both.
int shim_rw(fs_dal_shim *s, bool write, uint32_t mode, uint32_t page, uint32_t count, const void *main, const void *spare,
            uint32_t spare_len) {
  s->run = flash_page_iovec{page, count, mode == 1 ? 0xFFFFFFFFu : s->info.page_size, mode == 0 ? 0 : spare_len};
  if (mode == 1) s->run.main_size_bytes = s->info.page_size;
  s->bufs[0] = flash_dma_iovec{mode == 1 ? 0 : (uint32_t)(uintptr_t)main, 0, s->info.page_size * count, count};
  s->bufs[1] = flash_dma_iovec{(uint32_t)(uintptr_t)spare, 0, spare_len * count, count};
  return write ? s->ops->write_pages(s->client, mode, s->bufs, &s->run)
               : s->ops->read_pages(s->client, mode, s->bufs, &s->run);
}

fs_dal_shim *shim_of(fs_device_t d) { return static_cast<fs_dal_shim *>(d->shim); }

// The driver families whose erased reads count as success.
bool erased_ok(fs_device_t d) { return shim_of(d)->info.family == 1 || shim_of(d)->info.family == 3; }

struct fs_device_data g_efs_flash;
bool g_efs_flash_open;
// The boot the device was opened in: an earlier boot's device (a test's, or
// a power-on's before this one) points into that boot's heap and is never
// taken for this one's.
ULONG g_efs_flash_run;

// Defaults of a fresh device object.
uint32_t zero_u(fs_device_t) { return 0; }
const char *zero_name(fs_device_t) { return nullptr; }
void *zero_ptr(fs_device_t, uint32_t) { return nullptr; }
int zero_i(fs_device_t) { return 0; }
int minus1(fs_device_t) { return -1; }
int minus1_b(fs_device_t, uint32_t) { return -1; }
int minus1_pb(fs_device_t, uint32_t, const void *) { return -1; }
int minus1_rb(fs_device_t, uint32_t, void *) { return -1; }
int minus1_pw(fs_device_t, uint32_t, const void *, uint32_t, uint32_t) { return -1; }
int minus1_rs(fs_device_t, uint32_t, void *, void *, uint32_t) { return -1; }
int minus1_rp(fs_device_t, uint32_t, uint32_t, void *) { return -1; }
int minus1_cp(fs_device_t, uint32_t, uint32_t) { return -1; }
int minus1_ws(fs_device_t, uint32_t, const void *, const void *, uint32_t) { return -1; }
int minus1_sp(fs_device_t, uint32_t, void *, uint32_t) { return -1; }
void nothing(fs_device_t) {}
int six(fs_device_t) { return 6; }
int two(fs_device_t) { return 2; }

const fs_device_ops kDefaults = {
    .device_name = zero_name,
    .device_maker_id = zero_u,
    .device_id = zero_u,
    .block_count = zero_u,
    .pages_per_block = zero_u,
    .page_size = zero_u,
    .total_page_size = zero_u,
    .device_type = zero_u,
    .bad_block_check = minus1_b,
    .mark_block_bad = minus1_b,
    .write_page = minus1_pb,
    .erase_block = minus1_b,
    .read_pointer = zero_ptr,
    .read_page = minus1_rb,
    .is_page_erased = minus1_b,
    .partial_write = minus1_pw,
    .begin_erase = minus1_b,
    .erase_status = minus1,
    .suspend_erase = minus1,
    .resume_erase = minus1,
    .is_block_erased = minus1_b,
    .read_page_spare = minus1_rs,
    .read_pages = minus1_rp,
    .copy_page = minus1_cp,
    .no_op_24 = minus1,
    .spare_bytes = zero_u,
    .write_page_spare = minus1_ws,
    .read_spare = minus1_sp,
    .read_main_spare = minus1_rs,
    .absent_29 = minus1,
    .absent_30 = nothing,
    .ecc_word = zero_i,
    .reserved_32 = minus1,
    .reserved_33 = minus1,
    .reserved_34 = minus1,
    .reserved_35 = six,
    .reserved_36 = two,
    .reserved_37 = six,
    .reserved_38 = six,
    .reserved_39 = minus1,
};

void defaults(fs_device_ops &o) { o = kDefaults; }

// The ZOD2 flash device's operations.
const char *f_name(fs_device_t d) { return shim_of(d)->info.device_name; }
uint32_t f_maker(fs_device_t d) { return shim_of(d)->info.maker_id; }
uint32_t f_id(fs_device_t d) { return shim_of(d)->info.device_id; }
uint32_t f_blocks(fs_device_t d) { return shim_of(d)->info.block_count; }
uint32_t f_ppb(fs_device_t d) { return d->sub_pages ? shim_of(d)->info.pages_per_block / d->sub_pages : 0; }
uint32_t f_page_size(fs_device_t d) {
  uint32_t ps = d->device_page_size;
  if (ps >= 512) return ps;
  if (d->sub_pages * ps != 512) ERR_FATAL(ps, d->sub_pages, 0);
  return 512;
}
uint32_t f_total(fs_device_t d) { return shim_of(d)->info.total_page_size; }
uint32_t f_type(fs_device_t d) { return d->type; }

int f_bad_check(fs_device_t d, uint32_t block) {
  fs_dal_shim *s = shim_of(d);
  uint32_t st = 0;
  if (s->ops->block_get_state(s->client, block, &st) != 0) return 0;
  return st == FLASH_BLOCK_BAD ? FS_DEVICE_BAD_BLOCK : 0;
}

int f_mark_bad(fs_device_t d, uint32_t block) {
  fs_dal_shim *s = shim_of(d);
  return s->ops->block_set_state(s->client, block, FLASH_BLOCK_BAD);
}

int f_write(fs_device_t d, uint32_t page, const void *buf) {
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  for (uint32_t i = 0; i < d->sub_pages; i++) {
    int r = shim_rw(shim_of(d), true, 0, page * d->sub_pages + i, 1, p + i * d->device_page_size, nullptr, 0);
    if (r) return r;
  }
  return 0;
}

int f_erase(fs_device_t d, uint32_t block) {
  fs_dal_shim *s = shim_of(d);
  int32_t result = 0;
  flash_block_vector v{block, 1, &result};
  return s->ops->erase_blocks(s->client, &v, 1);
}

int f_read(fs_device_t d, uint32_t page, void *buf) {
  int r = shim_rw(shim_of(d), false, 0, page * d->sub_pages, d->sub_pages, buf, nullptr, 0);
  return (r == FLASH_DEVICE_FAIL_PAGE_ERASED && erased_ok(d)) ? 0 : r;
}

int f_is_page_erased(fs_device_t d, uint32_t page) {
  fs_dal_shim *s = shim_of(d);
  for (uint32_t i = 0; i < d->sub_pages; i++)
    if (shim_rw(s, false, 0, page * d->sub_pages + i, 1, s->region, nullptr, 0) != FLASH_DEVICE_FAIL_PAGE_ERASED)
      return 0;
  return 1;
}

int f_is_block_erased(fs_device_t d, uint32_t block) {
  if (block >= f_blocks(d)) return 0;
  uint32_t ppb = f_ppb(d);
  for (uint32_t p = 0; p < ppb; p++)
    if (!f_is_page_erased(d, block * ppb + p)) return 0;
  return 1;
}

int f_read_page_spare(fs_device_t d, uint32_t page, void *buf, void *spare, uint32_t len) {
  int r = shim_rw(shim_of(d), false, 2, page, 1, buf, spare, len);
  return (r == FLASH_DEVICE_FAIL_PAGE_ERASED && erased_ok(d)) ? 0 : r;
}

int f_read_pages(fs_device_t d, uint32_t page, uint32_t count, void *buf) {
  return shim_rw(shim_of(d), false, 0, page * d->sub_pages, count * d->sub_pages, buf, nullptr, 0);
}

int f_copy(fs_device_t d, uint32_t src, uint32_t dst) {
  fs_dal_shim *s = shim_of(d);
  uint32_t pages = s->info.block_count * s->info.pages_per_block;
  if (src >= pages || dst >= pages) return -1;
  flash_page_copy c{src, dst, 1};
  return s->ops->copy_pages(s->client, &c, 1);
}

uint32_t f_spare(fs_device_t d) { return shim_of(d)->info.max_spare_udata_bytes; }
int f_write_spare(fs_device_t d, uint32_t page, const void *buf, const void *spare, uint32_t len) {
  return shim_rw(shim_of(d), true, 2, page, 1, buf, spare, len);
}
int f_read_spare(fs_device_t d, uint32_t page, void *spare, uint32_t len) {
  return shim_rw(shim_of(d), false, 1, page, 1, nullptr, spare, len);
}
int f_read_main_spare(fs_device_t d, uint32_t page, void *buf, void *spare, uint32_t len) {
  return shim_rw(shim_of(d), false, 2, page, 1, buf, spare, len);
}

int f_partial_write(fs_device_t d, uint32_t page, const void *buf, uint32_t off, uint32_t len) {
  (void)d;
  // NAND takes no partial programs: the engine never asks one of it.
  ERR_FATAL(page, off, len);
  (void)buf;
  return -1;
}

int f_ecc_word(fs_device_t d) {
  uint32_t w = shim_of(d)->info.count_word;
  if (w > 2) ERR_FATAL(w, 0, 0);
  return (int)w;
}

uint32_t type_of_family(uint32_t family) {
  switch (family) {
  case 0: return FS_DEVICE_TYPE_OTHER_2;
  case 1: return FS_DEVICE_TYPE_OTHER_7;
  case 2:
  case 3: return FS_DEVICE_TYPE_NAND;
  default: ERR_FATAL(family, 0, 0);
  }
  return 0xFF;
}

fs_device_t efs_flash_open() {
  if (g_efs_flash_open && g_efs_flash_run == tx_port_run_count()) return &g_efs_flash;
  fs_dal_shim *s = shim_open(kZod2Partition);
  if (!s) return nullptr;
  fs_device_data &d = g_efs_flash;
  defaults(d.ops);
  d.shim = s;
  d.type = (uint8_t)type_of_family(s->info.family);
  d.device_page_size = s->info.page_size;
  d.sub_pages = d.device_page_size < 512 && d.device_page_size ? 512 / d.device_page_size : 1;
  fs_device_ops &o = d.ops;
  o.device_name = f_name;
  o.device_maker_id = f_maker;
  o.device_id = f_id;
  o.block_count = f_blocks;
  o.pages_per_block = f_ppb;
  o.page_size = f_page_size;
  o.total_page_size = f_total;
  o.device_type = f_type;
  o.bad_block_check = f_bad_check;
  o.mark_block_bad = f_mark_bad;
  o.write_page = f_write;
  o.erase_block = f_erase;
  o.read_page = f_read;
  o.is_page_erased = f_is_page_erased;
  o.partial_write = f_partial_write;
  o.is_block_erased = f_is_block_erased;
  o.read_page_spare = f_read_page_spare;
  o.read_pages = f_read_pages;
  o.copy_page = f_copy;
  o.spare_bytes = f_spare;
  o.write_page_spare = f_write_spare;
  o.read_spare = f_read_spare;
  o.read_main_spare = f_read_main_spare;
  o.ecc_word = f_ecc_word;
  o.reserved_32 = o.reserved_33 = o.reserved_34 = nullptr;
  g_efs_flash_open = true;
  g_efs_flash_run = tx_port_run_count();
  return &d;
}

uint32_t elapsed_us(uint64_t since) { return (uint32_t)((board_clock_now() - since) * 1000000ull / BOARD_COUNTS_PER_SECOND); }

}  // namespace

extern "C" {

fs_device_t fs_device_open(uint32_t type, uint32_t index) {
  switch (type) {
  case FS_DEVICE_TYPE_NAND:
  case FS_DEVICE_TYPE_NAND_1:
  case FS_DEVICE_TYPE_OTHER_2:
  case FS_DEVICE_TYPE_OTHER_7:
    if (index != 0) ERR_FATAL(type, index, 0);
    return efs_flash_open();
  case 3:
  case 4:
  case 5:
  case 6:
  case 8: return nullptr;
  default: ERR_FATAL(type, index, 0);
  }
  return nullptr;
}

void fs_device_close(fs_device_t d) {
  if (!d) return;
  if (shim_close(shim_of(d)) != 0) ERR_FATAL(0, 0, 0);
  if (d == &g_efs_flash) {
    g_efs_flash = fs_device_data{};
    g_efs_flash_open = false;
  }
}

int fs_device_is_nand(fs_device_t d) { return d && (d->type == FS_DEVICE_TYPE_NAND || d->type == FS_DEVICE_TYPE_NAND_1); }

int fs_device_read_page(fs_device_t d, uint32_t page, void *buf, uint32_t id, int fatal_on_fail) {
  if ((uintptr_t)buf & 127) ERR_FATAL(page, id, 0);
  uint64_t t = board_clock_now();
  int r = d->ops.read_page(d, page, buf);
  fs_counters_add(FS_FOP_READ, id, 1, elapsed_us(t));
  if (r && r != FLASH_DEVICE_FAIL_PAGE_ERASED && fatal_on_fail) ERR_FATAL(page, r, id);
  return r;
}

int fs_device_write_page(fs_device_t d, uint32_t page, const void *buf, uint32_t id) {
  if ((uintptr_t)buf & 127) ERR_FATAL(page, id, 1);
  uint64_t t = board_clock_now();
  int r = d->ops.write_page(d, page, buf);
  fs_counters_add(FS_FOP_WRITE, id, 1, elapsed_us(t));
  return r;
}

int fs_device_erase_block(fs_device_t d, uint32_t block, uint32_t id) {
  uint64_t t = board_clock_now();
  int r = d->ops.erase_block(d, block);
  fs_counters_add(FS_FOP_ERASE, id, 1, elapsed_us(t));
  return r;
}

int fs_device_partial_write(fs_device_t d, uint32_t page, const void *buf, uint32_t off, uint32_t len, uint32_t id) {
  fs_counters_add(FS_FOP_PARTIAL_WRITE, id, 1, 0);
  return d->ops.partial_write(d, page, buf, off, len);
}

int fs_device_begin_erase(fs_device_t d, uint32_t block, uint32_t id) {
  fs_counters_add(FS_FOP_BEGIN_ERASE, id, 1, 0);
  return d->ops.begin_erase(d, block);
}

int fs_device_erase_status(fs_device_t d, uint32_t id) {
  uint64_t t = board_clock_now();
  int r = d->ops.erase_status(d);
  fs_counters_add(FS_FOP_ERASE_STATUS, id, 1, elapsed_us(t));
  if (r == -2) ERR_FATAL(r, id, 0);
  return r;
}

void *fs_device_read_pointer(fs_device_t d, uint32_t page, uint32_t) {
  void *p = d->ops.read_pointer(d, page);
  if (!p) ERR_FATAL(page, 0, 0);
  return p;
}

}  // extern "C"
