// The factory item store: the first 992 bytes of the partition "ico", read
// once into a copy, its fixed-size items, and the hardware variant code.
#include <stdlib.h>
#include <string.h>

#include "memheap.h"
#include "flash_part.h"
#include "nimb_item.h"
#include "nimb_os.h"
#include "tx_api.h"
#include "tx_port.h"
#include "vekt_intlock.h"

namespace {

struct item_def {
  uint8_t size;
  uint8_t offset;
};
constexpr item_def kItems[NIMB_ITEM_COUNT] = {
    {2, 0}, {1, 2}, {4, 3}, {8, 7}, {2, 15}, {2, 17}, {17, 19}, {25, 36}, {32, 61}, {2, 93}, {4, 95}, {8, 99}, {32, 0},
};

uint8_t g_record[NIMB_ITEM_RECORD_BYTES];
bool g_loaded;
nimb_item_loader g_loader;
constexpr uint8_t kVariantUnknown = 255;
uint8_t g_variant = kVariantUnknown;
TX_MUTEX g_variant_lock;
enum class lock_state : uint8_t { none, being_made, ready };
volatile lock_state g_lock_state;
ULONG g_lock_run = ~0ul;

int partition_loader(uint8_t *out) {
  zubo_flash_handle h = 0;
  if (zubo_Flash_Open(&h, NIMB_ITEM_PARTITION) != 0) return -1;
  zubo_flash_info info{};
  int result = -1;
  if (zubo_Flash_Get_Info(h, &info) == 0 && info.page_size_kb) {
    const uint32_t page = info.page_size_kb * 1024u;
    const uint32_t pages = (1024u + page - 1) / page;
    auto *buf = static_cast<uint8_t *>(sys_malloc(pages * page));
    if (buf && zubo_Flash_Read(h, 0, pages, buf) == 0) {
      memcpy(out, buf, NIMB_ITEM_RECORD_BYTES);
      result = 0;
    }
    sys_free(buf);
  }
  zubo_Flash_Close(&h);
  return result;
}

bool load() {
  if (g_loaded) return true;
  nimb_item_loader l = g_loader ? g_loader : partition_loader;
  if (l(g_record) != 0) return false;
  g_loaded = true;
  return true;
}

int8_t version() { return static_cast<int8_t>(g_record[2]); }

}  // namespace

extern "C" void nimb_item_loader_set(nimb_item_loader loader) { g_loader = loader; }

extern "C" void nimb_item_reset_state(void) {
  g_loaded = false;
  g_variant = kVariantUnknown;
  g_lock_state = lock_state::none;
}

extern "C" void *nimb_item_alloc(uint32_t item, uint32_t *size) {
  if (item >= NIMB_ITEM_COUNT || !size) return nullptr;
  void *b = nimb_os_calloc(1, kItems[item].size);
  if (b) *size = kItems[item].size;
  return b;
}

extern "C" uint32_t nimb_item_read(uint32_t item, void *buffer, uint32_t size) {
  if (item >= NIMB_ITEM_COUNT) return 3;
  if (!buffer || size == 0 || size != kItems[item].size || !load()) return 1;
  const int8_t v = version();
  if ((item == 9 && v >= 4) || (item == 11 && v < 4) || (item == 12 && v < 3)) return 3;
  uint32_t offset = kItems[item].offset;
  if (item == 12) offset = v >= 4 ? 107 : 99;
  memcpy(buffer, g_record + offset, size);
  return 0;
}

extern "C" uint32_t nimb_free_buffer(void *buffer) {
  if (!buffer) return 1;
  nimb_os_free(buffer);
  return 0;
}

extern "C" uint8_t nimb_get_hw_variant(void) {
  // The mutex is made on first use; a second caller meanwhile waits for it.
  for (;;) {
    lock_state state;
    {
      vekt_int_lock_guard masked;
      // A new kernel run (tests boot several) has none of the old objects.
      if (tx_port_first_in_run(&g_lock_run)) g_lock_state = lock_state::none;
      state = g_lock_state;
      if (state == lock_state::none) g_lock_state = lock_state::being_made;
    }
    if (state == lock_state::ready) break;
    if (state == lock_state::none) {
      tx_mutex_create(&g_variant_lock, const_cast<CHAR *>("hw_variant"), TX_INHERIT);
      g_lock_state = lock_state::ready;
      break;
    }
    tx_thread_relinquish();
  }
  tx_mutex_get(&g_variant_lock, TX_WAIT_FOREVER);
  for (int attempt = 0; g_variant == kVariantUnknown && attempt < 10; attempt++) {
    uint16_t marker = 0;
    uint8_t serial[8] = {};
    if (nimb_item_read(0, &marker, sizeof marker) != 0 || nimb_item_read(3, serial, sizeof serial) != 0) continue;
    bool zero = true;
    for (uint8_t b : serial) zero = zero && b == 0;
    uint8_t item7[25];
    if (marker == NIMB_ITEM_MARKER && !zero && nimb_item_read(7, item7, sizeof item7) == 0) g_variant = item7[1];
  }
  uint8_t v = g_variant;
  tx_mutex_put(&g_variant_lock);
  return v;
}
