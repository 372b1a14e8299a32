// Bringing the NAND device up: the target configuration, whether the boot
// chain's partition table makes the NAND the flash device, the probe of the
// chip (device table, maker decoder, ONFI parameter page) and the two clock
// votes that an idle timer releases 250 ms after the last operation.
#include <string.h>

#include "err.h"
#include "flash_internal.h"
#include "memheap.h"
#include "npa.h"
#include "smem.h"
#include "timer.h"
#include "tx_api.h"
#include "tx_port.h"

namespace {

constexpr nand_marker kMarkers2048[] = {{0, 2048, 1}, {1, 2048, 1}};
constexpr nand_marker kMarkers4096[] = {{0, 4096, 1}, {1, 4096, 1}};
nand_marker g_decoded_markers[2];

// The serial NAND table, the only kind probed; the parallel one for the
// parallel controller kind.
constexpr nand_device_entry kSerial[] = {
    {8, 0, 6, {0, 0}, kMarkers2048, "W25N512GW", {0xEF, 0xBA}, 512, 64, 2048, 64, 416, 0xFF, 1, 4, 0, 2},
};
constexpr nand_device_entry kParallel[] = {
    {8, 2, 6, {0, 0}, kMarkers4096, "TC58NYG2S0HBAI4", {0x98, 0xAC}, 2048, 64, 4096, 256, 100, 0xFF, 1, 8, 0, 2},
};
struct nand_kind {
  uint32_t kind;
  const nand_device_entry *table;
  uint32_t count;
};
constexpr nand_kind kKinds[] = {{NAND_HAL_KIND_SERIAL, kSerial, 1}, {NAND_HAL_KIND_PARALLEL, kParallel, 1}};

struct uncached_region {
  uint32_t va, pa, size;
};
uncached_region g_regions[2];

uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Power votes.
// The device's bus votes: released, held while the flash is idle (until the
// timer releases them), held while an operation runs.
enum class power_phase : uint8_t { released, idle, in_use };

struct power_state {
  vekt_mutex_t lock;
  bool ready;
  power_phase state;
  npa_client_handle pcnoc, iface;
  timer_type timer;
  bool timer_defined;
} g_power;

void power_expired(timer_cb_data_type) {
  vekt_mutex_guard hold(&g_power.lock);
  if (g_power.state == power_phase::idle) {
    if (g_power.pcnoc) npa_complete_request(g_power.pcnoc);
    if (g_power.iface) npa_complete_request(g_power.iface);
    g_power.state = power_phase::released;
  }
}

// The bus and flash-interface clocks are the RPM's, voted through the clock
// driver's "/clk/pcnoc" and "/clk/flsh"; until they exist the controller's
// clocks are the boot chain's and nothing is voted. Returns whether a client
// was made now, so that a caller already in use votes at once.
bool power_clients_create() {
  if (!g_power.ready) {
    vekt_pimutex_init(&g_power.lock);
    g_power.ready = true;
  }
  bool fresh = false;
  if (!g_power.pcnoc && npa_query_resource_available("/clk/pcnoc") == NPA_QUERY_SUCCESS) {
    g_power.pcnoc = npa_create_sync_client("/clk/pcnoc", "FLASH-PCNOC", NPA_CLIENT_REQUIRED, 0, nullptr);
    fresh |= g_power.pcnoc != nullptr;
  }
  if (!g_power.iface && npa_query_resource_available("/clk/flsh") == NPA_QUERY_SUCCESS) {
    g_power.iface = npa_create_sync_client("/clk/flsh", "FLASH-QPIC", NPA_CLIENT_REQUIRED, 0, nullptr);
    fresh |= g_power.iface != nullptr;
  }
  if ((g_power.pcnoc || g_power.iface) && !g_power.timer_defined) {
    timer_def(&g_power.timer, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(power_expired), 0);
    g_power.timer_defined = true;
  }
  return fresh;
}

bool ecc_strength_ok(uint32_t bits, uint32_t *out) {
  if (bits <= 4) *out = 4;
  else if (bits <= 8) *out = 8;
  else if (bits <= 16) *out = 16;
  else return false;
  return true;
}

// The maker decoder for maker 0x98: geometry from the density byte and the
// fourth identify byte.
bool decode_maker(const uint8_t *id, nand_device_entry *e) {
  static constexpr struct {
    uint8_t codes[4];
    uint32_t mbit;
  } kDensity[] = {{{0xA0, 0xB0, 0xC0, 0xD0}, 512},   {{0xA1, 0xB1, 0xC1, 0xD1}, 1024},
                  {{0xAA, 0xBA, 0xCA, 0xDA}, 2048},  {{0xAC, 0xBC, 0xCC, 0xDC}, 4096},
                  {{0xA3, 0xB3, 0xC3, 0xD3}, 8192},  {{0xA5, 0xB5, 0xC5, 0xD5}, 16384}};
  uint32_t mbit = 0;
  for (const auto &d : kDensity)
    for (uint8_t c : d.codes)
      if (c == id[1]) mbit = d.mbit;
  if (!mbit) return false;  // small-page parts are not used with this controller
  uint8_t b = id[3];
  uint32_t page = 1024u << (b & 3);
  uint32_t block_kb = 64u << ((b >> 4) & 3);
  uint32_t width = (b & 0x40) ? 16 : 8;
  uint32_t spare = ((page / 512) << ((b >> 2) & 3)) << 3;
  uint32_t eccv = (b >> 2) & 3;
  uint32_t ecc = eccv <= 1 ? 1 : (eccv == 2 ? 8 : 0);
  if ((page != 2048 && page != 4096) || !ecc) return false;
  *e = nand_device_entry{};
  e->width = width;
  e->id_sequence = 1;
  strncpy(e->name, "TOSHIBA", sizeof e->name);
  e->id[0] = id[0];
  e->id[1] = id[1];
  e->id_length = 2;
  e->page_size = page;
  e->pages_per_block = block_kb * 1024 / page;
  e->spare_size = spare;
  e->blocks = mbit * 128 / block_kb;
  e->speed = 200;
  e->word_ff = 255;
  e->word_1 = 1;
  e->ecc_word = ecc;
  g_decoded_markers[0] = {0, page, width == 16 ? 2u : 1u};
  g_decoded_markers[1] = {1, page, width == 16 ? 2u : 1u};
  e->markers = g_decoded_markers;
  return true;
}

uint16_t onfi_crc(const uint8_t *p) {
  uint16_t crc = 0x4F4E;
  for (uint32_t i = 0; i < 254; i++) {
    crc ^= (uint16_t)(p[i] << 8);
    for (int b = 0; b < 8; b++) crc = (uint16_t)((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

bool probe_onfi(nand_hal_instance *h, uint8_t *buf, nand_device_entry *e) {
  uint8_t sig[4];
  if (h->ops->identify_at(h, 0x20, sig) != NAND_HAL_OK || rd32(sig) != 0x49464E4Fu) return false;
  for (uint32_t copy = 0; copy < 8; copy++) {
    uint8_t *p = buf;
    if (h->ops->read_param_page(h, copy, p) != NAND_HAL_OK) continue;
    uint16_t stored = (uint16_t)(p[254] | p[255] << 8);
    if (onfi_crc(p) != stored) continue;
    *e = nand_device_entry{};
    memcpy(e->name, p + 44, 20);
    e->id[0] = p[64];
    e->id_length = 1;
    e->blocks = rd32(p + 96) * p[100];
    e->pages_per_block = rd32(p + 92);
    e->page_size = rd32(p + 80);
    e->spare_size = (uint32_t)(p[84] | p[85] << 8);
    e->ecc_word = p[112];
    e->width = (p[6] & 1) ? 16 : 8;
    e->speed = 100;
    e->word_ff = 0xFF;
    e->word_1 = 1;
    e->id_sequence = (p[8] & 0x20) ? 4 : (p[64] == 0x2C ? 2 : 6);
    uint32_t count = e->width == 16 ? 2 : 1;
    g_decoded_markers[0] = {0, e->page_size, count};
    g_decoded_markers[1] = {1, e->page_size, count};
    e->markers = g_decoded_markers;
    return true;
  }
  return false;
}

void delete_regions() {
  flash_device &d = g_flash_dev;
  sys_free(d.region1);
  sys_free(d.region2);
  d.region1 = d.region2 = nullptr;
  g_regions[0] = g_regions[1] = uncached_region{};
}

// Transfer regions come from the system heap, which lies in board RAM at its
// physical addresses: virtual and physical addresses are the same.
uint8_t *region_create(uint32_t size, int slot) {
  uint8_t *p = static_cast<uint8_t *>(sys_malloc(size + 32));
  if (!p) return nullptr;
  uint32_t a = (uint32_t)(uintptr_t)p;
  g_regions[slot] = {a, a, size + 32};
  return p;
}

const nand_device_entry *table_match(const nand_kind &k, const uint8_t *id) {
  for (uint32_t i = 0; i < k.count; i++) {
    const nand_device_entry &e = k.table[i];
    uint32_t n = e.id_length > 8 ? 8 : e.id_length;
    if (n <= 4 && memcmp(e.id, id, n) == 0) return &e;
  }
  return nullptr;
}

uint8_t *aligned(uint8_t *p) { return reinterpret_cast<uint8_t *>(((uintptr_t)p + 31) & ~(uintptr_t)31); }

int probe(flash_client *c) {
  flash_device &d = g_flash_dev;
  flash_probe_record *pr = static_cast<flash_probe_record *>(sys_malloc(sizeof(flash_probe_record)));
  if (!pr) return FLASH_DEVICE_NO_MEM;
  memset(pr, 0, sizeof *pr);
  d.probe = pr;
  if (!d.region1 || !d.region2) return FLASH_DEVICE_NO_MEM;
  pr->buffer = aligned(d.region1);
  memset(pr->buffer, 0xFF, nand_cfg_get(1));
  const nand_kind *kind = nullptr;
  for (const nand_kind &k : kKinds)
    if (k.kind == NAND_HAL_KIND_SERIAL) kind = &k;
  if (!kind) return FLASH_DEVICE_NOT_SUPPORTED;
  nand_hal_instance *h = nand_hal_create(kind->kind, nand_cfg_get(22));
  if (!h) return FLASH_DEVICE_NO_MEM;
  d.hal = h;
  h->cfg.page_size = 2048;
  uint8_t *work = aligned(d.region2);
  if (h->ops->prepare(h, work, (uint32_t)(uintptr_t)work, nand_cfg_get(2)) != 0) return FLASH_DEVICE_NO_MEM;
  uint8_t id[4] = {};
  h->ops->reset_identify(h, id);
  const nand_device_entry *match = table_match(*kind, id);
  // A part another built-in table lists is taken from its entry before the
  // maker decoder: the decoder reads TC58NYG2S0HBAI4's fourth identify byte
  // as 128 spare bytes and 1-bit ECC, where the part has 256 and needs 8,
  // and its raw programs (bad-block marks, page copies) then stop short of
  // the page's end.
  for (const nand_kind &k : kKinds)
    if (!match && &k != kind) match = table_match(k, id);
  if (!match && id[0] == 0x98 && decode_maker(id, &d.found)) match = &d.found;
  if (!match && probe_onfi(h, pr->buffer, &d.found)) match = &d.found;
  if (!match) return FLASH_DEVICE_FAIL;
  if (match != &d.found) d.found = *match;
  const nand_device_entry &e = d.found;
  if (e.page_size != 2048 && e.page_size != 4096 && e.page_size != 8192) return FLASH_DEVICE_FAIL;
  uint32_t strength;
  if (!ecc_strength_ok(e.ecc_word & 0x1F, &strength)) return FLASH_DEVICE_NOT_SUPPORTED;
  // Larger pages need larger transfer regions. The first holds two whole
  // raw pages: a read's page and, behind it, the raw copy the erased check
  // takes of an uncorrectable one (on 4096-byte pages more than the
  // configured size and one transfer).
  uint32_t r1 = nand_cfg_get(1) + h->ops->transfer_size(e.page_size, 1);
  uint32_t two_pages = 2 * (e.page_size + e.spare_size);
  if (r1 < two_pages) r1 = two_pages;
  uint32_t r2 = e.page_size + e.spare_size + 64 + 4096;
  delete_regions();
  d.region1 = region_create(r1, 0);
  d.region2 = region_create(r2, 1);
  if (!d.region1 || !d.region2) return FLASH_DEVICE_NO_MEM;
  pr->buffer = aligned(d.region1);
  d.family = FLASH_NAND;
  d.width_flag = (e.options & 0x0C) ? 1 : 0;
  d.device_width = e.width;
  d.count_word = 1;
  d.maker_id = id[0];
  d.device_id = id[1];
  d.version_id = id[2];
  d.total_blocks = e.blocks;
  d.pages_per_block = e.pages_per_block;
  d.page_size = e.page_size;
  d.total_page_size = e.page_size + e.spare_size;
  d.dev_word1 = e.ecc_word;
  d.dev_word2 = e.reserved;
  d.name = d.found.name;
  pr->buffer2 = pr->buffer + d.total_page_size;
  memset(pr->buffer, 0xFF, r1);
  uint32_t mb = e.blocks * (e.page_size * e.pages_per_block / 1024) / 1024;
  pr->row_cycles = mb >= 256 ? 3 : 2;
  pr->col_cycles = 2;
  pr->word_ff = e.word_ff;
  pr->word_1 = e.word_1;
  pr->entry = &d.found;
  h->cfg.page_size = e.page_size;
  h->cfg.spare_size = e.spare_size;
  h->cfg.width = e.width;
  h->cfg.col_cycles = 2;
  h->cfg.row_cycles = 3;
  h->cfg.ecc_strength = strength;
  h->cfg.ecc_mode = NAND_HAL_ECC_MAIN_SPARE;
  h->cfg.cw_per_page = e.page_size >> 9;
  h->ops->configure(h);
  flash_configure_client(c);
  work = aligned(d.region2);
  if (h->ops->prepare(h, work, (uint32_t)(uintptr_t)work, r2) != 0) return FLASH_DEVICE_NO_MEM;
  flash_load_partition_table();
  return 0;
}

}  // namespace

extern "C" uint32_t nand_cfg_get(uint32_t id) {
  switch (id) {
  case 0: return 1;
  case 1: return 3072;
  case 2: return 4320;
  case 3: return 1;
  case 10: return 7;
  case 12: return 0;
  case 22: return 100;
  default: return 0xFFFFFFFFu;
  }
}

// The boot chain names the file system's partition as the file system asks
// for it ("0:ZOD2APPS", "zod2apps"): a table that holds it makes the NAND
// the flash device.
extern "C" uint32_t flash_boot_flash_state(void) {
  const auto *item = static_cast<const flash_partition_table *>(smem_alloc_item(FLASH_PTABLE_ITEM, FLASH_PTABLE_MAX));
  if (!item || item->magic1 == 0) return 3;
  if (item->magic1 != FLASH_PTABLE_MAGIC1 || item->magic2 != FLASH_PTABLE_MAGIC2 || item->version != FLASH_PTABLE_VERSION)
    return 0x7FFFFFFFu;
  constexpr uint32_t slots = sizeof item->entries / sizeof item->entries[0];
  uint32_t count = item->count < slots ? item->count : slots;
  for (uint32_t i = 0; i < count; i++) {
    const char *name = item->entries[i].name;
    if (strncmp(name, "0:ZOD2APPS", 16) == 0 || strncmp(name, "zod2apps", 16) == 0) return 2;
  }
  return 3;
}

extern "C" void flash_power_on(void) {
  bool fresh = power_clients_create();
  vekt_mutex_guard hold(&g_power.lock);
  if (g_power.state == power_phase::released || fresh) {
    if (g_power.pcnoc) npa_issue_request(g_power.pcnoc, 100000);
    if (g_power.iface) npa_issue_request(g_power.iface, 100000);
  }
  if (g_power.timer_defined) timer_clr(&g_power.timer, TIMER_UNIT_MSEC, nullptr);
  g_power.state = power_phase::in_use;
}

extern "C" void flash_power_idle(void) {
  power_clients_create();
  vekt_mutex_guard hold(&g_power.lock);
  g_power.state = power_phase::idle;
  if (g_power.timer_defined) timer_set(&g_power.timer, 250, 0, TIMER_UNIT_MSEC);
  else g_power.state = power_phase::released;  // nothing voted, nothing to release later
}

namespace {

ULONG g_mutex_run;  // the kernel run whose device mutex is made

// The device mutex is made by the first attach of a kernel run (a power-on
// starts with none; tests boot several runs in one process). Masked,
// nothing else runs between the look and the making.
void make_device_mutex() {
  const UINT posture = tx_interrupt_control(TX_INT_DISABLE);
  if (g_mutex_run != tx_port_run_count()) {
    vekt_pimutex_init(&g_flash_dev.mutex);
    g_mutex_run = tx_port_run_count();
  }
  tx_interrupt_control(posture);
}

}  // namespace

extern "C" int flash_device_attach(flash_client *c) {
  make_device_mutex();
  flash_device &d = g_flash_dev;
  power_clients_create();
  // The look at the device, its probe and the client count under the one
  // lock: two first clients would otherwise both probe, the second's
  // regions and controller set-up under the first one's operations.
  vekt_mutex_guard hold(&d.mutex);
  if (d.attached) {
    c->dev = &d;
    c->instance = 0;
    flash_configure_client(c);
    d.clients++;
    return 0;
  }
  if (nand_cfg_get(0) != 1) ERR_FATAL_FILE("flash_dal_config", 0, 0, 0);
  d.region1 = region_create(nand_cfg_get(1), 0);
  d.region2 = region_create(nand_cfg_get(2), 1);
  if (!d.region1 || !d.region2) ERR_FATAL_FILE("flash_dal_config", 1, 0, 0);
  flash_power_on();
  c->dev = &d;
  int r = probe(c);
  if (r != 0) {
    if (d.hal) nand_hal_destroy(d.hal);
    d.hal = nullptr;
    sys_free(d.probe);
    d.probe = nullptr;
    delete_regions();
    c->dev = nullptr;
  } else {
    d.attached = true;
    c->instance = 0;
    d.clients++;
  }
  flash_power_idle();
  return r;
}

extern "C" const flash_ops *flash_client_ops(const flash_client *) { return &g_flash_ops; }

// As a power-on leaves it: the next attach makes the device mutex.
extern "C" void flash_driver_reset_state(void) {
  flash_device &d = g_flash_dev;
  d = flash_device{};
  g_mutex_run = 0;
  nand_hal_reset_state();
  g_power = power_state{};
  g_regions[0] = g_regions[1] = uncached_region{};
}
