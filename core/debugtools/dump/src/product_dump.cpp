// The product dump table: built once at start-up for the boot chain, which
// walks it from the IMEM word to collect a crash dump in download mode.
#include "product_dump.h"

#include <string.h>

#include "board.h"
#include "err.h"
#include "memheap.h"
#include "vekt.h"

static_assert(sizeof(product_dump_entry) == 48);
static_assert(sizeof(product_dump_table_type) == 1544);
static_assert(sizeof(product_dump_data_record) == 56);

namespace {

constexpr err_fatal_const kNoRootPhys = {71, ERR_FATAL_FORMAT, "product_dump.c"};
constexpr err_fatal_const kNoRecord = {165, ERR_FATAL_FORMAT, "product_dump.c"};
constexpr err_fatal_const kNoBufferPhys = {175, ERR_FATAL_FORMAT, "product_dump.c"};
constexpr err_fatal_const kNoRecordPhys = {187, ERR_FATAL_FORMAT, "product_dump.c"};
constexpr err_fatal_const kTableFull = {198, ERR_FATAL_FORMAT, "product_dump.c"};
constexpr err_fatal_const kNoTable = {236, ERR_FATAL_FORMAT, "product_dump.c"};
constexpr err_fatal_const kNoTablePhys = {247, ERR_FATAL_FORMAT, "product_dump.c"};

vekt_mutex_t g_mutex;
product_dump_table_type *g_root;
product_dump_table_type *g_app;
uint8_t *g_product_buffer;

// Only the board's RAM has physical addresses; the tables, the record and
// the buffer therefore come from the system heap, which lies in DDR.
bool phys_of(const void *p, uint64_t *out) {
  uint32_t phys = 0;
  if (!p || board_host_to_phys(p, &phys) != 0) return false;
  *out = phys;
  return true;
}

void clean(const void *p, uint32_t len) {
  uint32_t phys;
  if (board_host_to_phys(p, &phys) == 0) board_cache_maint(BOARD_MAINT_DCACHE_CLEAN_LINE, phys);
  (void)len;
}

void add_product_buffer() {
  auto *rec = static_cast<product_dump_data_record *>(sys_calloc(1, sizeof(product_dump_data_record)));
  if (!rec) err_fatal_raise(&kNoRecord, 0, 0, 0);
  uint64_t phys;
  if (!phys_of(g_product_buffer, &phys)) err_fatal_raise(&kNoBufferPhys, 0, 0, 0);
  rec->address = phys;
  rec->length = PRODUCT_BUFFER_SIZE;
  clean(rec, sizeof *rec);
  if (!phys_of(rec, &phys)) err_fatal_raise(&kNoRecordPhys, 0, 0, 0);
  if (!product_dump_add(0, PRODUCT_DUMP_TYPE_DATA, phys)) err_fatal_raise(&kTableFull, 0, 0, 0);
}

}  // namespace

extern "C" void product_dump_reset_state(void) {
  g_root = g_app = nullptr;
  g_product_buffer = nullptr;
}

extern "C" void product_buffer_init(void) {
  vekt_pimutex_init(&g_mutex);
  vekt_pimutex_lock(&g_mutex);
  g_root = static_cast<product_dump_table_type *>(sys_calloc(1, sizeof(product_dump_table_type)));
  g_product_buffer = static_cast<uint8_t *>(sys_calloc(1, PRODUCT_BUFFER_SIZE));
  if (!g_root || !g_product_buffer) err_fatal_raise(&kNoTable, 0, 0, 0);
  auto *word = static_cast<uint32_t *>(board_phys_to_host(PRODUCT_DUMP_IMEM_WORD, 4));
  if (word && *word != PRODUCT_DUMP_MAGIC) {
    *word = PRODUCT_DUMP_MAGIC;
  } else if (word) {
    g_app = static_cast<product_dump_table_type *>(sys_calloc(1, sizeof(product_dump_table_type)));
    if (!g_app) err_fatal_raise(&kNoTable, 0, 0, 0);
    g_app->version = PRODUCT_DUMP_VERSION;
    uint64_t app_phys;
    if (!phys_of(g_app, &app_phys)) err_fatal_raise(&kNoTablePhys, 0, 0, 0);
    g_root->version = PRODUCT_DUMP_VERSION;
    g_root->count = 1;
    g_root->entries[0].type = PRODUCT_DUMP_TYPE_TABLE;
    g_root->entries[0].address = app_phys;
    add_product_buffer();
    clean(g_root, sizeof *g_root);
    clean(g_app, sizeof *g_app);
  }
  uint64_t root_phys;
  if (!phys_of(g_root, &root_phys)) err_fatal_raise(&kNoRootPhys, 0, 0, 0);
  if (word) *word = (uint32_t)root_phys;
  vekt_pimutex_unlock(&g_mutex);
}

extern "C" void product_dump_lock(void) { vekt_pimutex_lock(&g_mutex); }
extern "C" void product_dump_unlock(void) { vekt_pimutex_unlock(&g_mutex); }
extern "C" product_dump_table_type *product_dump_table(void) { return g_app; }
extern "C" product_dump_table_type *product_dump_root(void) { return g_root; }

extern "C" uint32_t product_dump_add(uint32_t id, uint32_t type, uint64_t address) {
  if (!g_app || g_app->count >= PRODUCT_DUMP_ENTRIES) return 0;
  product_dump_entry &e = g_app->entries[g_app->count];
  e.id = id;
  e.type = type;
  e.address = address;
  g_app->count++;
  return 1;
}
