// The application module loader: module manager set-up on "OEM_POOL",
// loading, authentication, address spaces, the running-module table and
// the start-up loads of the two list files.
#include "app_module.h"

#include <elf.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "board.h"
#include "board_pil.h"
#include "f3_msg.h"
#include "hx_module.h"
#include "memheap.h"
#include "vekt_mem.h"

namespace {

constexpr uint32_t kObjectPoolReserve = 0x27001u;
constexpr uint32_t kPage = 0x1000u;
constexpr uint32_t kCacheKernelCall = 14u;
constexpr uint32_t kPermAll = 7u;
constexpr uint32_t kPermExecute = 1u;
constexpr uint32_t kLogLevel = 8u;
constexpr uint32_t kLogLevelDone = 1u;
constexpr uint32_t kReadChunk = 4096u;
constexpr uint32_t kReadChunkMin = 512u;
constexpr uint32_t kImageMax = 0x100000u;
constexpr const char *kEfsList = "/datatx/oem_app_path.ini";
constexpr const char *kNandList = "/datatx/oem_app_path_nand.ini";
constexpr const char *kEfsDir = "/datatx/";

struct running_entry {
  app_module_record *record;
  uint32_t start;
};

struct loader_state {
  app_file_ops ops[2];
  bool ops_given[2];
  app_log_sink sink;
  bool manager_up;
  TX_MUTEX running_lock;
  bool running_lock_ready;
  uint32_t running_mask;
  running_entry running[APP_RUNNING_MAX];
  app_module_record loaded[APP_LOADED_MAX];
  uint32_t loaded_count;  // across both lists
  app_module_record zemra;
  uint32_t read_chunk;  // the root's block size
  const char *setup_error;  // why the set-up ended, for the list load to say
  // Module memory, to tell module addresses.
  uintptr_t module_host;
  uint32_t module_size;
};
loader_state g;

void log_line(uint32_t level, uint32_t line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void log_line(uint32_t level, uint32_t line, const char *fmt, ...) {
  char text[APP_LIST_MAX + 128];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (app_log_sink sink = g.sink) {
    sink(level, __FILE_NAME__, line, text);
    return;
  }
  // The application-service log lies above this layer: without the sink
  // the image sets (a kernel of its own, as in tests) the lines go out as
  // F3 messages with their level.
  F3_MSG_SPRINTF(F3_SSID_DFLT, level == kLogLevelDone ? F3_LVL_LOW : F3_LVL_ERROR, "%s:%u %s", __FILE_NAME__,
                 (unsigned)line, text);
}
#define APP_LOG(level, ...) log_line(level, __LINE__, __VA_ARGS__)

// A module's event as the board console shows it, with or without
// --console: one line, with the module's name and, once its image is
// loaded, its application id.
ULONG app_id_of(const app_module_record *r) {
  const auto *pre = r ? static_cast<const hx_module_preamble *>(txm_module_manager_preamble(&r->module)) : nullptr;
  return pre ? pre->app_id : 0;
}
void console_event(const app_module_record *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void console_event(const app_module_record *r, const char *fmt, ...) {
  char text[APP_LIST_MAX + 128];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = '\0';
  if (r && txm_module_manager_preamble(&r->module))
    board_trace_module("apploader: %s (id %lu)", text, app_id_of(r));
  else
    board_trace_module("apploader: %s", text);
}
// The loader's own log line of a module's failure, also on the console.
#define APP_LOG_EVENT(record, level, ...)          \
  do {                                             \
    log_line(level, __LINE__, __VA_ARGS__);        \
    console_event(record, __VA_ARGS__);            \
  } while (0)

// Until the image registers its storage the loader finds no file, no
// partition and no root file system: the module manager does not start.
const app_storage_ops *g_storage;

// The built-in file operations. A flash file-system "file" is a path opened
// read-only; a read seeks and reads the whole length in chunks of the root's
// block size, ending early only at the file's end.
int efs_file_open(void *, const char *name, void **handle) {
  if (!g_storage) return -1;
  int fd = g_storage->file_open(name);
  if (fd < 0) return -1;
  if (g_storage->file_is_regular(fd) != 1) {
    g_storage->file_close(fd);
    return -1;
  }
  *handle = reinterpret_cast<void *>(static_cast<uintptr_t>(fd) + 1);  // never null
  return 0;
}
int efs_fd_of(void *handle) { return static_cast<int>(reinterpret_cast<uintptr_t>(handle) - 1); }
int32_t efs_file_read(void *, void *handle, uint32_t offset, void *buf, uint32_t len) {
  const int fd = efs_fd_of(handle);
  if (offset > 0x7FFFFFFFu || g_storage->file_seek(fd, static_cast<int32_t>(offset)) != static_cast<int32_t>(offset))
    return -1;
  const uint32_t chunk = g.read_chunk ? g.read_chunk : kReadChunk;
  uint32_t done = 0;
  while (done < len) {
    uint32_t want = len - done < chunk ? len - done : chunk;
    int32_t n = g_storage->file_read(fd, static_cast<unsigned char *>(buf) + done, want);
    if (n < 0) return -1;
    if (n == 0) break;  // the end of the file
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(done);
}
void efs_file_close(void *, void *handle) { g_storage->file_close(efs_fd_of(handle)); }

// A NAND "file" is a whole partition, opened by its name; its data ends at
// the first erased page (or at the partition's end).
int nand_open(void *, const char *name, void **handle) {
  void *h = nullptr;
  if (!g_storage || g_storage->part_open(name, &h) != 0) return -1;
  *handle = h;
  return 0;
}
int32_t nand_read(void *, void *handle, uint32_t offset, void *buf, uint32_t len) {
  uint32_t page_size_kb = 0;
  uint32_t page_count = 0;
  if (g_storage->part_info(handle, &page_size_kb, &page_count) != 0 || !page_size_kb) return -1;
  const uint32_t page = page_size_kb * 1024u;
  const uint64_t size = (uint64_t)page_count * page;
  if (offset >= size) return 0;
  if (len > size - offset) len = (uint32_t)(size - offset);
  // Page by page, so that the data ends exactly where the first erased
  // page begins, whatever the read's length.
  uint32_t done = 0;
  while (done < len) {
    const uint32_t at = offset + done;
    uint32_t n = page - at % page;
    if (n > len - done) n = len - done;
    int rc = g_storage->part_read(handle, at, n, static_cast<unsigned char *>(buf) + done);
    if (rc == APP_PART_PAGE_ERASED) break;
    if (rc != 0) return -1;
    done += n;
  }
  return static_cast<int32_t>(done);
}
void nand_close(void *, void *handle) { g_storage->part_close(handle); }

const app_file_ops *ops_of(uint32_t storage) {
  static const app_file_ops efs = {
      .open = efs_file_open, .read = efs_file_read, .close = efs_file_close, .ctx = nullptr};
  static const app_file_ops nand = {.open = nand_open, .read = nand_read, .close = nand_close, .ctx = nullptr};
  if (storage == APP_STORAGE_EFS) return g.ops_given[0] ? &g.ops[0] : &efs;
  if (storage == APP_STORAGE_NAND) return g.ops_given[1] ? &g.ops[1] : &nand;
  return nullptr;
}

// A file's bytes in the system heap; the reader's caller frees them.
struct file_bytes {
  unsigned char *data;
  uint32_t size;
};

// Reads a whole file (up to max bytes) in chunks, the buffer growing by a
// chunk at a time (images are seldom near the limit); false when it cannot
// be opened, a read fails or the heap is short, with nothing left to free.
bool read_file(const app_file_ops *ops, const char *name, uint32_t max, file_bytes &out) {
  out = {};
  void *h = nullptr;
  if (!ops || ops->open(ops->ctx, name, &h) != 0) return false;
  bool ok = true;
  while (out.size < max) {
    const uint32_t want = max - out.size < kReadChunk ? max - out.size : kReadChunk;
    auto *grown = static_cast<unsigned char *>(sys_realloc(out.data, out.size + want));
    if (grown == nullptr) {
      ok = false;
      break;
    }
    out.data = grown;
    const int32_t n = ops->read(ops->ctx, h, out.size, out.data + out.size, want);
    if (n < 0) {
      ok = false;
      break;
    }
    out.size += static_cast<uint32_t>(n);
    if (static_cast<uint32_t>(n) < want) break;
  }
  ops->close(ops->ctx, h);
  if (!ok && out.data != nullptr) sys_free(out.data);
  if (!ok) out = {};
  return ok;
}

// The largest free piece of the pool (the level-1 page tables take part of
// its range).
uint32_t pool_free(vekt_mem_pool_t pool, bool largest) {
  uint32_t n = 0;
  for (const vekt_range *r = pool->addr_list; r; r = r->addr_next) {
    if (r->allocated) continue;
    n = largest ? (r->size > n ? r->size : n) : n + r->size;
  }
  return n;
}

// Memory of the pool, and the host memory behind it. It is taken from the
// pool's physical ranges without a kernel mapping: each module's areas are
// mapped into its own space (and the kernel's) when it is prepared, in 4 KB
// pages that the module's space can then hold with user access.
void *pool_memory(vekt_mem_pool_t pool, uint32_t size) {
  vekt_range *r = vekt_range_alloc(pool, size);
  return r ? board_phys_to_host(r->start, size) : nullptr;
}

// Module memory as the module and the firmware's pointer checks see it:
// at its host address, which the page tables of the module's space map to
// its physical memory; 0 outside module memory.
uint32_t virt_of(uint32_t host) {
  if (host < g.module_host || host - g.module_host >= g.module_size) return 0;
  return host;
}

uint32_t phys_of(uint32_t host) {
  uint32_t phys = 0;
  return board_host_to_phys(reinterpret_cast<void *>(host), &phys) == 0 ? phys : 0;
}

uint32_t start_function(const app_module_record *r) {
  const auto *pre = static_cast<const hx_module_preamble *>(txm_module_manager_preamble(&r->module));
  if (pre) return r->module.txm_module_instance_areas.code_start + pre->start_offset;
  return reinterpret_cast<uint32_t>(r->module.txm_module_instance_descriptor.start_entry);
}

app_module_record *record_of(TXM_MODULE_INSTANCE *m) {
  for (app_module_record &r : g.loaded)
    if (&r.module == m) return &r;
  return &g.zemra.module == m ? &g.zemra : nullptr;
}

void report_fault(TXM_MODULE_INSTANCE *m, ULONG kind, ULONG address, ULONG pc) {
  const char *name = m->txm_module_instance_name ? m->txm_module_instance_name : "?";
  F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, "module %s stopped: %s at 0x%08lx (pc 0x%08lx)", name,
                 txm_module_manager_fault_name(kind), address, pc);
  if (app_module_record *r = record_of(m)) app_module_running_set(r, 0);
}

int map_pages(uint32_t virt, uint32_t phys, uint32_t size, uint32_t permission, uint32_t asid) {
  return vekt_mem_mapping_add(virt, phys, size, kCacheKernelCall, permission, asid) == 0 ? 0 : APP_ERR_FAILED;
}

int map_data(app_module_record *r, const char *name, uint32_t index) {
  const TXM_MODULE_MEM_AREAS &a = r->module.txm_module_instance_areas;
  r->data_virt = virt_of(a.data_start);
  r->data_size = (a.data_end - a.data_start + kPage - 1) & ~(kPage - 1);
  const uint32_t phys = r->data_virt ? phys_of(r->data_virt) : 0;
  if (!phys || map_pages(r->data_virt, phys, r->data_size, kPermAll, r->asid) != 0) {
    if (name)
      APP_LOG_EVENT(r, kLogLevel, "oem_app_load : Module name %s failed create asid and index %d\n", name, index);
    return APP_ERR_FAILED;
  }
  if (map_pages(r->data_virt, phys, r->data_size, kPermAll, 0) != 0) {
    if (name)
      APP_LOG_EVENT(r, kLogLevel, "oem_app_load : Module name %s failed mapping create and index %d\n", name, index);
    return APP_ERR_FAILED;
  }
  return 0;
}

int module_start(app_module_record *r) {
  int status = app_module_start_check(r);
  if (status != 0) return status;
  if (txm_module_manager_start(&r->module) != TX_SUCCESS) return APP_ERR_FAILED;
  if (app_module_running_set(r, 1) != 0) {
    txm_module_manager_stop(&r->module);
    return APP_ERR_FAILED;
  }
  return 0;
}

// One list: kind 0 "/datatx/oem_app_path.ini" (names), kind 0x11A11D
// "/datatx/oem_app_path_nand.ini" (name:partition).
void list_load(uint32_t storage) {
  const char *list_path;
  if (storage == APP_STORAGE_EFS) {
    list_path = kEfsList;
    APP_LOG(kLogLevel, "oem_app_load : Module name list EFS %s\n", list_path);
  } else if (storage == APP_STORAGE_NAND) {
    list_path = kNandList;
    APP_LOG(kLogLevel, "oem_app_load : Module name list NAND %s\n", list_path);
  } else {
    APP_LOG(kLogLevel, "oem_app_load : Invalid Storage Type\n");
    return;
  }
  // Both lists live in the flash file system.
  file_bytes data;
  if (!read_file(ops_of(APP_STORAGE_EFS), list_path, APP_LIST_MAX, data)) return;
  // The list up to its first NUL, with the closing ';' appended. The
  // entries are then cut in place: each ';' (and a NAND entry's ':')
  // becomes the end of a string.
  static char list[APP_LIST_MAX + 2];
  const uint32_t length =
      data.size ? static_cast<uint32_t>(strnlen(reinterpret_cast<const char *>(data.data), data.size)) : 0;
  if (length) memcpy(list, data.data, length);
  sys_free(data.data);
  list[length] = ';';
  list[length + 1] = '\0';
  APP_LOG(kLogLevel, "oem_app_load : Module name list %s\n", list);

  uint32_t pos = 0;
  while (pos <= length && g.loaded_count < APP_LOADED_MAX) {
    char *entry = list + pos;
    const uint32_t entry_length = static_cast<uint32_t>(strchr(entry, ';') - entry);
    entry[entry_length] = '\0';
    pos += entry_length + 1;
    if (entry_length == 0) continue;
    const uint32_t index = g.loaded_count;
    app_module_record *r = &g.loaded[index];
    const char *name = entry;
    const char *path;
    char efs_path[APP_PATH_MAX];
    if (storage == APP_STORAGE_EFS) {
      if (strlen(kEfsDir) + entry_length >= APP_PATH_MAX) continue;
      snprintf(efs_path, sizeof efs_path, "%s%s", kEfsDir, name);
      path = efs_path;
      APP_LOG(kLogLevel, "oem_app_load : Module name %s\n", name);
      APP_LOG(kLogLevel, "oem_app_load : Module path %s\n", path);
      void *h = nullptr;
      const app_file_ops *ops = ops_of(APP_STORAGE_EFS);
      if (ops->open(ops->ctx, path, &h) != 0) {
        // The log has no line for it; a user who listed it sees why it
        // does not run.
        console_event(nullptr, "module %s skipped: %s cannot be opened", name, path);
        continue;
      }
      ops->close(ops->ctx, h);
    } else {
      char *colon = static_cast<char *>(memchr(entry, ':', entry_length));
      if (colon == nullptr) return;  // ends the load, without the final line
      *colon = '\0';
      path = colon + 1;
      if (static_cast<uint32_t>(colon - entry) >= APP_PATH_MAX || strlen(path) >= APP_PATH_MAX) continue;
    }
    if (app_module_set_option(r, storage) != 0) {
      APP_LOG_EVENT(nullptr, kLogLevel, "DRAVO Module failed to set storage type %s \n", name);
      continue;
    }
    if (app_module_load(r, name, 0, path) != 0) {
      APP_LOG_EVENT(nullptr, kLogLevel, "oem_app_load : Module name %s failed file load and index %d\n", name,
                    index);
      continue;
    }
    if (app_module_is_elf(r, path, 1) != 0) {
      console_event(r, "module %s not authenticated: not an ELF image", name);
    } else if (app_module_authenticate(r) != 0) {
      APP_LOG_EVENT(r, kLogLevel, "oem_app_load : Module name %s file Integrity failed  at index %d\n", name,
                    index);
      txm_module_manager_unload(&r->module);
      continue;
    } else {
      console_event(r, "module %s authenticated", name);
    }
    if (app_module_space_create(r) != 0) {
      APP_LOG_EVENT(r, kLogLevel, "oem_app_load : Module name %s failed setup mmu and index %d\n", name, index);
      txm_module_manager_unload(&r->module);
      continue;
    }
    if (map_data(r, name, index) != 0) {
      vekt_asid_free(r->asid);
      txm_module_manager_unload(&r->module);
      continue;
    }
    if (module_start(r) != 0) {
      APP_LOG_EVENT(r, kLogLevel, "oem_app_load : Module name %s failed module start and index %d\n", name,
                    index);
      app_module_space_delete(r);
      txm_module_manager_unload(&r->module);
      continue;
    }
    g.loaded_count++;
  }
  APP_LOG(kLogLevelDone, "oem_app_load : Done !!!\n");
}

int setup_failed(const char *what) {
  APP_LOG(kLogLevel, "module manager not started: %s\n", what);
  g.setup_error = what;
  return APP_ERR_FAILED;
}

}  // namespace

extern "C" void app_module_file_ops_set(uint32_t storage, const app_file_ops *ops) {
  int i = storage == APP_STORAGE_EFS ? 0 : storage == APP_STORAGE_NAND ? 1 : -1;
  if (i < 0) return;
  g.ops_given[i] = ops != nullptr;
  if (ops) g.ops[i] = *ops;
}

extern "C" void app_module_log_sink_set(app_log_sink sink) { g.sink = sink; }

extern "C" void app_module_storage_set(const app_storage_ops *ops) { g_storage = ops; }

extern "C" int vekt_txm_module_manager_start(void) {
  // Once per boot: the records start cleared.
  g.manager_up = false;
  g.setup_error = nullptr;
  memset(g.loaded, 0, sizeof g.loaded);
  memset(&g.zemra, 0, sizeof g.zemra);
  g.loaded_count = 0;
  // Modules and their lists live in the file system: without a root there
  // is nothing to load. The root's block size is kept as the chunk that
  // images are read in.
  uint32_t block_size = 0;
  if (!g_storage || g_storage->root_block_size(&block_size) != 0) {
    APP_LOG(kLogLevel, "module manager not started: no root file system (error %d)\n",
            g_storage ? g_storage->last_error() : 0);
    g.setup_error = "no root file system";
    return APP_ERR_FAILED;
  }
  g.read_chunk = block_size >= kReadChunkMin && block_size <= kReadChunk ? block_size : kReadChunk;
  vekt_mem_pool_t pool = nullptr;
  if (vekt_mem_pool_attach("OEM_POOL", &pool) != 0 || !pool) return setup_failed("no OEM_POOL");
  // The pool's range holds the page-table region (kernel-mapped as one
  // section, its tables from 0x81C44000): module memory, which modules'
  // spaces map page by page with user access, goes after that region; the
  // object pool takes the largest free piece before it.
  const uint32_t pt_end = VEKT_MEM_PT_REGION + VEKT_MEM_PT_REGION_SIZE;
  uint32_t module_size = 0;
  for (const vekt_range *r = pool->addr_list; r; r = r->addr_next)
    if (!r->allocated && r->start + r->size > pt_end && r->start <= pt_end) module_size = r->start + r->size - pt_end;
  module_size &= ~(kPage - 1);
  if (module_size < 16 * kPage) return setup_failed("OEM_POOL too small");
  vekt_range *module_range = vekt_range_alloc_at(pool, module_size, pt_end);
  void *module_memory = module_range ? board_phys_to_host(module_range->start, module_size) : nullptr;
  if (!module_memory) return setup_failed("no module memory");
  g.module_host = reinterpret_cast<uintptr_t>(module_memory);
  g.module_size = module_size;
  if (txm_module_manager_initialize(module_memory, module_size) != TX_SUCCESS)
    return setup_failed("module manager initialisation");
  const uint32_t object_size = pool_free(pool, true) < kObjectPoolReserve ? pool_free(pool, true) : kObjectPoolReserve & ~(kPage - 1);
  void *object_memory = object_size ? pool_memory(pool, object_size) : nullptr;
  if (!object_memory) return setup_failed("no object pool memory");
  if (txm_module_manager_object_pool_create(object_memory, object_size) != TX_SUCCESS ||
      txm_module_manager_kernel_stacks_init() != TX_SUCCESS)
    return setup_failed("object pool or kernel stacks");
  txm_module_manager_fault_hook_set(report_fault);
  g.running_lock = TX_MUTEX{};
  g.running_lock_ready = false;
  if (tx_mutex_create(&g.running_lock, const_cast<CHAR *>("app_module_running"), TX_INHERIT) != TX_SUCCESS)
    return setup_failed("running-module lock");
  g.running_lock_ready = true;
  g.running_mask = 0;
  memset(g.running, 0, sizeof g.running);
  g.manager_up = true;
  return 0;
}

extern "C" int zemra_load(void) {
  if (!g.manager_up) return APP_ERR_FAILED;
  app_module_record *r = &g.zemra;
  int status = app_module_load(r, "zemra", 0, "/core/zemra.bin");
  if (status != 0) return status;
  // A module that cannot run gives its memory (and its space) back.
  status = app_module_prepare(r);
  if (status == 0) {
    status = module_start(r);
    if (status != 0) app_module_space_delete(r);
  }
  if (status != 0) txm_module_manager_unload(&r->module);
  return status;
}

extern "C" int oem_app_load(void) {
  APP_LOG(kLogLevel, "OEM APP LOAD CALLED\n");
  if (!g.manager_up) {
    // Said again here: the set-up runs before the diagnostic service takes
    // messages.
    APP_LOG_EVENT(nullptr, kLogLevel, "oem_app_load : module manager not started (%s), no module loaded\n",
                  g.setup_error ? g.setup_error : "set-up not run");
    return APP_ERR_FAILED;
  }
  list_load(APP_STORAGE_EFS);
  list_load(APP_STORAGE_NAND);
  return 0;
}

// The start-up entries: a failure is reported, and the image runs on
// without the modules.
extern "C" void vekt_txm_module_manager_rcinit(void) { vekt_txm_module_manager_start(); }

extern "C" void zemra_rcinit(void) {
  int status = zemra_load();
  if (status != 0) APP_LOG(kLogLevel, "zemra : not loaded (%d)\n", status);
}

extern "C" void oem_app_load_rcinit(void) { oem_app_load(); }

extern "C" app_module_record *app_module_loaded(uint32_t index) {
  return index < APP_LOADED_MAX ? &g.loaded[index] : nullptr;
}

extern "C" uint32_t app_module_loaded_count(void) { return g.loaded_count; }

extern "C" app_module_record *app_module_zemra(void) { return &g.zemra; }

extern "C" int app_module_set_option(app_module_record *record, uint32_t storage) {
  if (!record) return APP_ERR_NULL;
  record->storage = storage;
  return 0;
}

extern "C" int app_module_load(app_module_record *record, const char *name, uint32_t, const char *path) {
  if (!record || !name || !path) return APP_ERR_NULL;
  file_bytes image;
  if (!read_file(ops_of(record->storage), path, kImageMax, image)) return APP_ERR_FAILED;
  if (image.size == 0) {
    sys_free(image.data);
    return APP_ERR_FAILED;
  }
  snprintf(record->name, sizeof record->name, "%s", name);
  UINT status = txm_module_manager_memory_load_named(&record->module, record->name,
                                                     record->console_name[0] ? record->console_name : nullptr,
                                                     image.data, image.size);
  sys_free(image.data);
  if (status != TX_SUCCESS) return static_cast<int>(status);
  const VOID *metadata = nullptr;
  ULONG size = 0;
  txm_module_manager_metadata(&record->module, &metadata, &size);
  record->metadata = metadata;
  record->metadata_size = size;
  return 0;
}

extern "C" int app_module_console_name_set(app_module_record *record, const char *console_name) {
  if (!record || !console_name) return APP_ERR_NULL;
  snprintf(record->console_name, sizeof record->console_name, "%s", console_name);
  return 0;
}

extern "C" int app_module_is_elf(app_module_record *record, const void *path_or_buffer, int from_file) {
  if (!path_or_buffer) return APP_ERR_INVALID;
  unsigned char head[4];
  if (from_file) {
    const app_file_ops *ops = ops_of(record ? record->storage : APP_STORAGE_EFS);
    void *h = nullptr;
    if (!ops || ops->open(ops->ctx, static_cast<const char *>(path_or_buffer), &h) != 0) return APP_ERR_FAILED;
    int32_t n = ops->read(ops->ctx, h, 0, head, sizeof head);
    ops->close(ops->ctx, h);
    if (n != static_cast<int32_t>(sizeof head)) return APP_ERR_FAILED;
  } else {
    memcpy(head, path_or_buffer, sizeof head);
  }
  return head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F' ? 0 : APP_ERR_INVALID;
}

extern "C" int app_module_authenticate(app_module_record *record) {
  if (!record) return APP_ERR_INVALID;
  const unsigned char *md = static_cast<const unsigned char *>(record->metadata);
  int status = 0;
  if (!md || record->metadata_size < EI_NIDENT || md[EI_CLASS] != ELFCLASS32) status = APP_ERR_INVALID;
  uint32_t md_phys = 0, image_phys = 0;
  ULONG image_start = 0, image_size = 0;
  if (status == 0 && (board_host_to_phys(md, &md_phys) != 0 ||
                      txm_module_manager_image_span(&record->module, &image_start, &image_size) != TX_SUCCESS ||
                      board_host_to_phys(reinterpret_cast<void *>(image_start), &image_phys) != 0))
    status = APP_ERR_FAILED;
  if (status == 0) {
    // The secure world reads both from memory: clean them out of the cache.
    vekt_mem_cache_clean(reinterpret_cast<uint32_t>(md), record->metadata_size, VEKT_CACHE_OP_CLEAN, VEKT_CACHE_DATA);
    const uint32_t init[2] = {BOARD_PIL_PERIPHERAL_MODULE, md_phys};
    if (board_smc(BOARD_PIL_INIT_IMAGE, init, 2) != 0) status = APP_ERR_FAILED;
    if (status == 0) {
      vekt_mem_cache_clean(image_start, image_size, VEKT_CACHE_OP_CLEAN, VEKT_CACHE_DATA);
      const uint32_t setup[3] = {BOARD_PIL_PERIPHERAL_MODULE, image_phys, image_size};
      const uint32_t peripheral[1] = {BOARD_PIL_PERIPHERAL_MODULE};
      if (board_smc(BOARD_PIL_MEM_SETUP, setup, 3) != 0 || board_smc(BOARD_PIL_AUTH_RESET, peripheral, 1) != 0)
        status = APP_ERR_FAILED;
      board_smc(BOARD_PIL_SHUTDOWN, peripheral, 1);
    }
  }
  txm_module_manager_metadata_release(&record->module);
  record->metadata = nullptr;
  record->metadata_size = 0;
  return status;
}

extern "C" int app_module_space_create(app_module_record *record) {
  if (!record) return APP_ERR_FAILED;
  int id = vekt_asid_alloc();
  if (id < 0) return APP_ERR_FAILED;
  ULONG page = 0;
  uint32_t page_virt = 0, page_phys = 0;
  if (txm_module_manager_entry_page(&page) == TX_SUCCESS) page_virt = virt_of(page);
  if (page_virt) page_phys = phys_of(page_virt);
  if (vekt_mem_space_create(id) != 0 || !page_phys ||
      map_pages(page_virt, page_phys, kPage, kPermExecute, id) != 0) {
    vekt_asid_free(id);
    return APP_ERR_FAILED;
  }
  record->asid = id;
  record->module.txm_module_instance_areas.asid = id;
  return 0;
}

extern "C" int app_module_prepare(app_module_record *record) {
  if (!record) return APP_ERR_NULL;
  app_module_set_option(record, APP_STORAGE_EFS);
  int status = app_module_space_create(record);
  if (status == 0 && map_data(record, nullptr, 0) != 0) {
    vekt_asid_free(record->asid);
    status = APP_ERR_FAILED;
  }
  return status;
}

extern "C" int app_module_map_data(app_module_record *record) {
  return record && record->asid ? map_data(record, nullptr, 0) : APP_ERR_INVALID;
}

extern "C" int app_module_start(app_module_record *record) { return module_start(record); }

extern "C" int app_module_space_delete(app_module_record *record) {
  if (!record || !record->asid) return APP_ERR_INVALID;
  const uint32_t phys = record->data_size ? phys_of(record->data_virt) : 0;
  if (phys) {
    vekt_mem_mapping_remove(record->data_virt, phys, record->data_size, record->asid);
    vekt_mem_mapping_remove(record->data_virt, phys, record->data_size, 0);
  }
  vekt_asid_free(record->asid);
  record->asid = 0;
  record->data_size = 0;
  return 0;
}

extern "C" int app_module_start_check(app_module_record *record) {
  if (!record || record->module.txm_module_instance_id != TXM_MODULE_ID || !start_function(record))
    return APP_ERR_INVALID;
  if (!g.running_lock_ready) return APP_ERR_FAILED;
  tx_mutex_get(&g.running_lock, TX_WAIT_FOREVER);
  int status = g.running_mask == (1u << APP_RUNNING_MAX) - 1 ? APP_ERR_FAILED : 0;
  for (uint32_t i = 0; i < APP_RUNNING_MAX && status == 0; i++)
    if ((g.running_mask & (1u << i)) &&
        (g.running[i].record == record || g.running[i].start == start_function(record)))
      status = APP_ERR_FAILED;
  tx_mutex_put(&g.running_lock);
  return status;
}

extern "C" int app_module_running_set(app_module_record *record, int add) {
  if (!record || !g.running_lock_ready) return APP_ERR_INVALID;
  const uint32_t start = start_function(record);
  tx_mutex_get(&g.running_lock, TX_WAIT_FOREVER);
  int status = add ? APP_ERR_FAILED : APP_ERR_INVALID;
  int present = -1;
  for (uint32_t i = 0; i < APP_RUNNING_MAX; i++)
    if ((g.running_mask & (1u << i)) && (g.running[i].record == record || (add && g.running[i].start == start)))
      present = static_cast<int>(i);
  if (add) {
    if (present >= 0) {
      status = APP_ERR_INVALID;
    } else {
      for (uint32_t i = 0; i < APP_RUNNING_MAX; i++) {
        if (g.running_mask & (1u << i)) continue;
        g.running[i] = {record, start};
        g.running_mask |= 1u << i;
        status = 0;
        break;
      }
    }
  } else if (present >= 0) {
    g.running[present] = {};
    g.running_mask &= ~(1u << present);
    status = 0;
  }
  tx_mutex_put(&g.running_lock);
  return status;
}
