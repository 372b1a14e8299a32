// The NAND driver's operations: every address is relative to the client's
// open partition; ranges are checked, erased pages reported, bad-block
// markers read and written, and the device mutex serialises all clients.
#include <string.h>

#include "err.h"
#include "flash_internal.h"
#include "memheap.h"
#include "smem.h"

flash_device g_flash_dev;

namespace {

int g_last_result;

// Long operations let other clients in between pages or blocks: called with
// the device mutex held, it hands the mutex on and takes it back.
void let_others_in() {
  vekt_pimutex_unlock(&g_flash_dev.mutex);
  vekt_pimutex_lock(&g_flash_dev.mutex);
}

struct powered {
  powered() { flash_power_on(); }
  ~powered() { flash_power_idle(); }
};

int done(int r) {
  g_last_result = r;
  return r;
}

uint32_t device_page(const flash_client *c, uint32_t p) {
  uint32_t mask = c->pages_per_block - 1;
  return (((p >> c->pages_per_block_shift) + c->first_block) << c->pages_per_block_shift) + (p & mask);
}

uint32_t partition_pages(const flash_client *c) { return (c->end_block - c->first_block) << c->pages_per_block_shift; }

bool run_ok(const flash_client *c, uint32_t start, uint32_t count) {
  uint32_t total = partition_pages(c);
  if (start >= total) return false;
  if (count <= 1) return true;
  return start + count <= total && start + count > start && (start & (c->pages_per_block - 1)) + count <= c->pages_per_block;
}

uint8_t *tbuf() { return g_flash_dev.probe ? g_flash_dev.probe->buffer : nullptr; }

void set_ecc(uint32_t mode) {
  g_flash_dev.hal->cfg.ecc_mode = mode == NAND_HAL_ECC_RAW ? NAND_HAL_ECC_RAW : NAND_HAL_ECC_MAIN_SPARE;
}

// An uncorrectable page the erased detector did not flag: counted as erased
// unless a codeword's parity holds more than 4 zero bits.
uint32_t erased_check(const flash_client *c, uint32_t page) {
  nand_hal_instance *h = g_flash_dev.hal;
  uint8_t *raw = g_flash_dev.probe->buffer2;  // behind the page just read
  set_ecc(NAND_HAL_ECC_RAW);
  nand_hal_buffers b{raw, nullptr};
  uint32_t st = h->ops->read_page(h, page, &b, 0);
  set_ecc(c->ecc_mode);
  if (st != NAND_HAL_OK && st != NAND_HAL_ERASED) return NAND_HAL_FAIL;
  uint32_t status = NAND_HAL_ERASED;
  for (uint32_t k = 0; k < h->cfg.cw_per_page; k++) {
    uint32_t zeros = 0;
    const uint8_t *par = raw + nand_hal_parity_offset(h, k);
    for (uint32_t i = 0; i < h->parity_bytes; i++) zeros += (uint32_t)__builtin_popcount((uint8_t)~par[i]);
    if (zeros > 4) return NAND_HAL_FAIL;
    // Any codeword with flipped bits makes the page read back as all ones,
    // not only the last one examined: the flips are no data.
    if (zeros) status = NAND_HAL_ERASED_BITFLIPS;
  }
  return status;
}

int read_one(flash_client *c, uint32_t mode, uint32_t page, uint8_t *main, uint32_t main_len, uint8_t *spare,
             uint32_t spare_len) {
  nand_hal_instance *h = g_flash_dev.hal;
  uint8_t *buf = tbuf();
  uint8_t *sp = buf + c->page_size;
  bool raw = mode == FLASH_READ_RAW || c->ecc_mode == NAND_HAL_ECC_RAW;
  set_ecc(raw ? NAND_HAL_ECC_RAW : c->ecc_mode);
  memset(sp, 0xFF, 64);
  nand_hal_buffers b{buf, sp};
  uint32_t st = h->ops->read_page(h, page, &b, mode == FLASH_READ_MAIN ? 0 : 1);
  set_ecc(c->ecc_mode);
  if (st == NAND_HAL_UNCORRECTABLE) st = erased_check(c, page);
  int r = 0;
  switch (st) {
  case NAND_HAL_OK: break;
  case NAND_HAL_ERASED: r = FLASH_DEVICE_FAIL_PAGE_ERASED; break;
  case NAND_HAL_ERASED_BITFLIPS:
    memset(buf, 0xFF, c->page_size);
    r = FLASH_DEVICE_FAIL_PAGE_ERASED;
    break;
  case NAND_HAL_OP_ERR:
  case NAND_HAL_CW_ORDER: ERR_FATAL_FILE("flash_nand_core", st, page, mode);
  default: return FLASH_DEVICE_FAIL;
  }
  if (raw) {
    if (main) memcpy(main, buf, main_len < c->total_page_size ? main_len : c->total_page_size);
    return r;
  }
  if (main && mode != FLASH_READ_SPARE) memcpy(main, buf, main_len < c->page_size ? main_len : c->page_size);
  if (spare && mode != FLASH_READ_MAIN) memcpy(spare, sp, spare_len < c->max_spare ? spare_len : c->max_spare);
  return r;
}

int write_one(flash_client *c, uint32_t mode, uint32_t page, const uint8_t *main, uint32_t main_len,
              const uint8_t *spare, uint32_t spare_len) {
  nand_hal_instance *h = g_flash_dev.hal;
  uint8_t *buf = tbuf();
  bool raw = mode == FLASH_READ_RAW || c->ecc_mode == NAND_HAL_ECC_RAW;
  uint32_t size = raw ? c->total_page_size : c->page_size;
  memset(buf, 0xFF, c->total_page_size);
  if (main && mode != FLASH_READ_SPARE) memcpy(buf, main, main_len < size ? main_len : size);
  if (!raw && spare && mode != FLASH_READ_MAIN)
    memcpy(buf + c->page_size, spare, spare_len < c->max_spare ? spare_len : c->max_spare);
  set_ecc(raw ? NAND_HAL_ECC_RAW : c->ecc_mode);
  nand_hal_buffers b{buf, buf + c->page_size};
  uint32_t st = h->ops->program_page(h, page, &b);
  set_ecc(c->ecc_mode);
  switch (st) {
  case NAND_HAL_OK: return 0;
  // A failed program is how a NAND block wears out: the caller relocates,
  // so it is a result and not a fatal error.
  case NAND_HAL_PROG_ERASE_FAIL: return FLASH_DEVICE_FAIL;
  case NAND_HAL_OP_ERR:
  case NAND_HAL_CW_ORDER: ERR_FATAL_FILE("flash_nand_core", st, page, mode);
  default: return FLASH_DEVICE_FAIL;
  }
}

int erase_one(flash_client *c, uint32_t block) {
  nand_hal_instance *h = g_flash_dev.hal;
  uint32_t st = h->ops->erase_block(h, (block + c->first_block) << c->pages_per_block_shift);
  if (st == NAND_HAL_OK) return 0;
  if (st == NAND_HAL_OP_ERR) ERR_FATAL_FILE("flash_nand_core", st, block, 0);
  return FLASH_DEVICE_FAIL;
}

int flash_close(flash_client *c) {
  vekt_mutex_guard hold(&g_flash_dev.mutex);
  sys_free(c->priv);
  c->priv = nullptr;
  return done(0);
}

int flash_device_close(flash_client *c) {
  vekt_mutex_guard hold(&g_flash_dev.mutex);
  flash_device &d = g_flash_dev;
  if (c->dev && d.attached && d.clients <= 1) {
    nand_hal_destroy(d.hal);
    d.hal = nullptr;
    sys_free(d.region1);
    sys_free(d.region2);
    d.region1 = d.region2 = nullptr;
    sys_free(d.probe);
    d.probe = nullptr;
    sys_free(d.ptable);
    d.ptable = nullptr;
    d.attached = false;
  }
  c->instance = -1;
  return done(0);
}

int flash_open_partition(flash_client *c, const char *name) {
  if (!name || !c->dev) return done(FLASH_DEVICE_FAIL);
  vekt_mutex_guard hold(&g_flash_dev.mutex);
  return done(flash_select_partition(c, name));
}

int flash_get_info(flash_client *c, uint32_t kind, flash_info *info) {
  g_last_result = 0;
  if (!c->dev) return 0;
  if (kind != 0 || !info) return FLASH_DEVICE_FAIL;
  vekt_mutex_guard hold(&g_flash_dev.mutex);
  const flash_device &d = *c->dev;
  memset(info, 0, sizeof *info);
  info->family = d.family;
  info->width_flag = d.width_flag;
  info->device_width = d.device_width;
  info->count_word = d.count_word;
  strncpy(info->device_name, d.name ? d.name : "", sizeof info->device_name - 1);
  info->maker_id = d.maker_id;
  info->device_id = d.device_id;
  info->version_id = d.version_id;
  info->total_blocks = d.total_blocks;
  info->ecc_mode = c->ecc_mode;
  info->block_count = c->block_count;
  info->pages_per_block = c->pages_per_block;
  info->page_size = c->page_size;
  info->total_page_size = c->total_page_size;
  info->max_spare_udata_bytes = c->max_spare;
  info->first_block = c->first_block;
  info->attributes = c->attributes;
  info->dev_word1 = d.dev_word1;
  info->dev_word2 = d.dev_word2;
  info->cur_ptable_block = d.cur_ptable_block;
  info->prev_ptable_block = d.prev_ptable_block;
  return 0;
}

int flash_erase_blocks(flash_client *c, flash_block_vector *v, uint32_t count) {
  if (!v || !c->dev) return done(FLASH_DEVICE_INVALID_PARAMETER);
  vekt_mutex_guard hold(&g_flash_dev.mutex);
  uint32_t blocks = c->end_block - c->first_block;
  for (uint32_t i = 0; i < count; i++)
    if (v[i].start_block >= blocks || v[i].block_count > blocks - v[i].start_block || !v[i].result_vector)
      return done(FLASH_DEVICE_INVALID_PARAMETER);
  powered p;
  int r = 0;
  for (uint32_t i = 0; i < count; i++)
    for (uint32_t b = 0; b < v[i].block_count; b++) {
      int e = erase_one(c, v[i].start_block + b);
      v[i].result_vector[b] = e ? -1 : 0;
      if (e) r = FLASH_DEVICE_FAIL;
      let_others_in();
    }
  return done(r);
}

int block_state(flash_client *c, uint32_t block, uint32_t *state) {
  const flash_probe_record *pr = g_flash_dev.probe;
  nand_hal_instance *h = g_flash_dev.hal;
  uint8_t *buf = tbuf() + c->total_page_size;
  *state = FLASH_BLOCK_OK;
  for (int i = 0; i < 2 && pr->entry->markers[i].count; i++) {
    const nand_marker &m = pr->entry->markers[i];
    bool x16 = g_flash_dev.device_width == 16;
    uint32_t col = x16 ? m.column / 2 : m.column;
    uint32_t len = x16 ? 2 : 1;
    uint32_t page = ((block + c->first_block) << c->pages_per_block_shift) + m.page;
    if (h->ops->read_raw(h, page, col, len, buf) != NAND_HAL_OK) return FLASH_DEVICE_FAIL;
    bool bad = x16 ? (buf[0] != 0xFF || buf[1] != 0xFF) : buf[0] != 0xFF;
    if (bad) {
      *state = FLASH_BLOCK_BAD;
      break;
    }
  }
  return 0;
}

int flash_block_get_state(flash_client *c, uint32_t block, uint32_t *state) {
  if (!state || !c->dev || block >= c->end_block - c->first_block) return done(FLASH_DEVICE_INVALID_PARAMETER);
  vekt_mutex_guard hold(&g_flash_dev.mutex);
  powered p;
  return done(block_state(c, block, state));
}

int flash_block_set_state(flash_client *c, uint32_t block, uint32_t state) {
  if (!c->dev || block >= c->end_block - c->first_block) return done(FLASH_DEVICE_INVALID_PARAMETER);
  vekt_mutex_guard hold(&g_flash_dev.mutex);
  powered p;
  if (state == FLASH_BLOCK_OK) return done(erase_one(c, block));
  if (state != FLASH_BLOCK_BAD) return done(FLASH_DEVICE_FAIL);
  nand_hal_instance *h = g_flash_dev.hal;
  const flash_probe_record *pr = g_flash_dev.probe;
  int r = 0;
  for (int i = 0; i < 2 && pr->entry->markers[i].count; i++) {
    uint8_t *buf = tbuf();
    memset(buf, 0, c->total_page_size);
    set_ecc(NAND_HAL_ECC_RAW);
    nand_hal_buffers b{buf, nullptr};
    uint32_t st = h->ops->program_page(h, ((block + c->first_block) << c->pages_per_block_shift) + pr->entry->markers[i].page, &b);
    set_ecc(c->ecc_mode);
    if (st != NAND_HAL_OK) r = FLASH_DEVICE_FAIL;
  }
  return done(r);
}

bool run_args_ok(flash_client *c, flash_dma_iovec *bufs, flash_page_iovec *run) {
  return c->dev && bufs && run && run_ok(c, run->start_page, run->total_page_count);
}

int flash_read_pages(flash_client *c, uint32_t mode, flash_dma_iovec *bufs, flash_page_iovec *run) {
  if (!run_args_ok(c, bufs, run) || mode > FLASH_READ_RAW) return done(FLASH_DEVICE_INVALID_PARAMETER);
  vekt_mutex_guard hold(&g_flash_dev.mutex);
  powered p;
  int r = 0;
  flash_dma_iovec m = bufs[0], s = bufs[1];
  for (uint32_t i = 0; i < run->total_page_count; i++) {
    uint8_t *main = m.vaddr ? reinterpret_cast<uint8_t *>((uintptr_t)m.vaddr) + i * run->main_size_bytes : nullptr;
    uint8_t *spare = s.vaddr ? reinterpret_cast<uint8_t *>((uintptr_t)s.vaddr) + i * run->spare_size_bytes : nullptr;
    int e = read_one(c, mode, device_page(c, run->start_page + i), main, run->main_size_bytes, spare,
                     run->spare_size_bytes);
    if (e == FLASH_DEVICE_FAIL) return done(e);
    if (e == FLASH_DEVICE_FAIL_PAGE_ERASED) r = e;
    let_others_in();
  }
  return done(r);
}

int flash_write_pages(flash_client *c, uint32_t mode, flash_dma_iovec *bufs, flash_page_iovec *run) {
  if (!run_args_ok(c, bufs, run) || mode > FLASH_READ_RAW) return done(FLASH_DEVICE_INVALID_PARAMETER);
  vekt_mutex_guard hold(&g_flash_dev.mutex);
  powered p;
  flash_dma_iovec m = bufs[0], s = bufs[1];
  for (uint32_t i = 0; i < run->total_page_count; i++) {
    const uint8_t *main = m.vaddr ? reinterpret_cast<const uint8_t *>((uintptr_t)m.vaddr) + i * run->main_size_bytes : nullptr;
    const uint8_t *spare =
        s.vaddr ? reinterpret_cast<const uint8_t *>((uintptr_t)s.vaddr) + i * run->spare_size_bytes : nullptr;
    int e = write_one(c, mode, device_page(c, run->start_page + i), main, run->main_size_bytes, spare,
                      run->spare_size_bytes);
    if (e) return done(e);
    let_others_in();
  }
  return done(0);
}

int flash_copy_pages(flash_client *c, flash_page_copy *copies, uint32_t count) {
  if (!copies || !c->dev) return done(FLASH_DEVICE_INVALID_PARAMETER);
  for (uint32_t i = 0; i < count; i++)
    if (!run_ok(c, copies[i].src_page, copies[i].num_pages) || !run_ok(c, copies[i].dest_page, copies[i].num_pages))
      return done(FLASH_DEVICE_INVALID_PARAMETER);
  vekt_mutex_guard hold(&g_flash_dev.mutex);
  powered p;
  nand_hal_instance *h = g_flash_dev.hal;
  int r = 0;
  set_ecc(NAND_HAL_ECC_RAW);
  for (uint32_t i = 0; i < count && !r; i++)
    for (uint32_t k = 0; k < copies[i].num_pages && !r; k++) {
      uint8_t *buf = tbuf();
      nand_hal_buffers b{buf, nullptr};
      if (h->ops->read_page(h, device_page(c, copies[i].src_page + k), &b, 0) != NAND_HAL_OK) {
        r = FLASH_DEVICE_CP_READ_FAIL;
        break;
      }
      if (h->ops->program_page(h, device_page(c, copies[i].dest_page + k), &b) != NAND_HAL_OK)
        r = FLASH_DEVICE_CP_WRITE_FAIL;
      let_others_in();
    }
  set_ecc(c->ecc_mode);
  return done(r);
}

// The identifier sequences of the device entries reach no register on this
// controller (their access hooks are empty), so no part here has one.
int flash_get_uuid(flash_client *c, void *buf, uint32_t len, uint32_t *len_out) {
  if (len_out) *len_out = 0;
  if (!c->dev || !buf || !len || !len_out) return done(FLASH_DEVICE_FAIL);
  vekt_mutex_guard hold(&g_flash_dev.mutex);
  const flash_probe_record *pr = g_flash_dev.probe;
  if (!pr || pr->entry->id_sequence >= 6) return done(FLASH_DEVICE_FAIL);
  return done(FLASH_DEVICE_FAIL);
}

bool name_matches(const char *want, const char *entry) {
  if (strncmp(want, entry, 16) == 0) return true;
  // The file system asks for its partition by the name it has on every
  // flash; the boot chain's table names it in lower case.
  return strcmp(want, "0:ZOD2APPS") == 0 && strncmp(entry, "zod2apps", 16) == 0;
}

}  // namespace

const flash_ops g_flash_ops = {
    .reserved0 = nullptr,
    .close = flash_close,
    .device_close = flash_device_close,
    .open_partition = flash_open_partition,
    .get_info = flash_get_info,
    .reserved5 = nullptr,
    .erase_blocks = flash_erase_blocks,
    .reserved7 = nullptr,
    .reserved8 = nullptr,
    .reserved9 = nullptr,
    .block_set_state = flash_block_set_state,
    .block_get_state = flash_block_get_state,
    .write_pages = flash_write_pages,
    .reserved13 = nullptr,
    .reserved14 = nullptr,
    .read_pages = flash_read_pages,
    .reserved16 = nullptr,
    .copy_pages = flash_copy_pages,
    .get_uuid = flash_get_uuid,
};

int flash_load_partition_table(void) {
  flash_device &d = g_flash_dev;
  const auto *item = static_cast<const flash_partition_table *>(smem_alloc_item(FLASH_PTABLE_ITEM, FLASH_PTABLE_MAX));
  if (!item) return -1;
  if (item->magic1 != FLASH_PTABLE_MAGIC1 || item->magic2 != FLASH_PTABLE_MAGIC2 || item->version != FLASH_PTABLE_VERSION)
    return d.ptable ? 0 : -1;
  if (!d.ptable) d.ptable = static_cast<uint8_t *>(sys_malloc(d.page_size ? d.page_size : 2048));
  if (!d.ptable) return -1;
  memcpy(d.ptable, item, FLASH_PTABLE_MAX);
  return 0;
}

void flash_configure_client(flash_client *c) {
  flash_device &d = g_flash_dev;
  c->pages_per_block = d.pages_per_block;
  c->page_size = d.page_size;
  c->total_page_size = d.total_page_size;
  uint32_t shift = 1;
  for (uint32_t n = d.pages_per_block; n > 2; n >>= 1) shift++;
  c->pages_per_block_shift = shift;
  if (c->ecc_mode != NAND_HAL_ECC_RAW && c->ecc_mode != NAND_HAL_ECC_MAIN_SPARE) c->ecc_mode = NAND_HAL_ECC_MAIN_SPARE;
  nand_hal_instance *h = d.hal;
  h->cfg.ecc_mode = c->ecc_mode;
  c->max_spare = 0;
  if (c->ecc_mode == NAND_HAL_ECC_MAIN_SPARE) {
    const nand_hal_layout *l = h->ops->layout(d.page_size, d.device_width, 3);
    if (l) c->max_spare = l->codewords * l->bytes_per_cw;
  }
}

int flash_select_partition(flash_client *c, const char *name) {
  flash_device &d = g_flash_dev;
  c->ecc_mode = NAND_HAL_ECC_MAIN_SPARE;
  uint32_t first = 0, end = d.total_blocks, attrs = 0xFFFFFF;
  if (strcmp(name, "all") != 0) {
    if (flash_load_partition_table() != 0 || !d.ptable) return FLASH_DEVICE_FAIL;
    auto *table = reinterpret_cast<flash_partition_table *>(d.ptable);
    constexpr uint32_t slots = sizeof table->entries / sizeof table->entries[0];
    uint32_t count = table->count < slots ? table->count : slots;
    flash_partition_entry *hit = nullptr;
    for (uint32_t i = 0; i < count && !hit; i++) {
      char entry[sizeof hit->name + 1] = {};
      memcpy(entry, table->entries[i].name, sizeof hit->name);
      if (name_matches(name, entry)) hit = &table->entries[i];
    }
    if (!hit) return FLASH_DEVICE_FAIL;
    first = hit->first_block;
    if (first >= d.total_blocks) return FLASH_DEVICE_FAIL;
    if (hit->length == 0xFFFFFFFFu) {
      hit->length = d.total_blocks - first;
      end = d.total_blocks;
    } else {
      if (hit->length > d.total_blocks - first) return FLASH_DEVICE_FAIL;
      end = first + hit->length;
    }
    attrs = hit->attr1 | hit->attr2 << 8 | hit->attr3 << 16;
    if (!(hit->attr1 == 0xFF && hit->attr2 == 0xFF)) {
      if (hit->attr2 == 1) c->ecc_mode = NAND_HAL_ECC_MAIN_SPARE;
      else if (hit->attr2 == 0) c->ecc_mode = NAND_HAL_ECC_MAIN;
    }
  }
  c->first_block = first;
  c->end_block = end;
  c->block_count = end - first;
  c->attributes = attrs;
  memset(c->name, 0, sizeof c->name);
  strncpy(c->name, name, sizeof c->name - 1);
  flash_configure_client(c);
  if (!c->priv) {
    c->priv = sys_malloc(36);
    if (!c->priv) return FLASH_DEVICE_FAIL;
    memset(c->priv, 0, 36);
  }
  return 0;
}
