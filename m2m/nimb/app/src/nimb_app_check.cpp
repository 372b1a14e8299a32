// The check of an application file before it is loaded, the backup store
// of the first application, and the reserved application. An image is
// accepted only when the module loader authenticates it: the CRCs of the
// file's head and rest only identify the file for the backup store, since a
// file carries them itself and anyone who edits it can fix them up.
#include <stdio.h>
#include <string.h>

#include "DalUart.h"
#include "app_module.h"
#include "crc.h"
#include "efs.h"
#include "nimb_app_internal.h"
#include "nimb_atp.h"
#include "m2m_vsd.h"
#include "nimb_appmng.h"
#include "nimb_gnss_nexo.h"
#include "nimb_item.h"
#include "nimb_os.h"
#include "nimb_rm.h"
#include "rcinit.h"
#include "sys_m.h"
#include "tx_api.h"
#include "txm_module.h"

namespace {

constexpr uint32_t kHeaderBytes = 164;
// The product text both CRCs start from (17 characters and the zero).
constexpr char kSeedText[18] = "HX300-APPS-MODULE";

nimb_app_last_checked g_last;
app_module_record *g_reserved;
void (*g_reboot_hook)(void);

uint32_t seed() { return crc32_calc_bits(reinterpret_cast<const uint8_t *>(kSeedText), sizeof kSeedText * 8, 0); }

// A path as the file system takes it, with its terminator.
using path_buffer = char[EFS_PATH_MAX + 1];

// The two CRCs and the size that identify a file: 0, cannot be opened or
// shorter than the head.
uint32_t identify(const char *path, uint32_t *header_crc, uint32_t *file_crc, uint32_t *size) {
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return NIMB_APP_CHECK_CANNOT_OPEN;
  uint8_t head[kHeaderBytes];
  int32_t n = efs_read(fd, head, sizeof head);
  if (n != static_cast<int32_t>(sizeof head)) {
    efs_close(fd);
    return NIMB_APP_CHECK_SHORT_HEADER;
  }
  *header_crc = crc32_calc_bits(head, kHeaderBytes * 8, seed());
  uint32_t crc = seed(), total = kHeaderBytes;
  uint8_t chunk[512];
  while ((n = efs_read(fd, chunk, sizeof chunk)) > 0) {
    crc = crc32_calc_bits(chunk, static_cast<uint16_t>(n * 8), crc);
    total += static_cast<uint32_t>(n);
  }
  efs_close(fd);
  *file_crc = crc;
  *size = total;
  return NIMB_APP_CHECK_OK;
}

// The module loader's own acceptance of the image: loaded into module
// memory, a packed image whose segments match its hash segment, then
// unloaded again: sound, refused, or no memory for it.
uint32_t authenticate_file(const char *path, const char *module_name) {
  auto *r = static_cast<app_module_record *>(nimb_os_calloc(1, sizeof(app_module_record)));
  if (!r) return NIMB_APP_CHECK_NO_MEMORY;
  app_module_set_option(r, APP_STORAGE_EFS);
  // The console names the image by its file, as the manager's load does,
  // and says that this load is the check's: its unload ends the check, and
  // the start comes with a load of its own.
  const char *slash = strrchr(path, '/');
  char shown[sizeof(path_buffer) + 40];
  snprintf(shown, sizeof shown, "%s (the application manager's check)", slash ? slash + 1 : path);
  app_module_console_name_set(r, shown);
  int s = app_module_load(r, module_name, 0, path);
  uint32_t result = NIMB_APP_CHECK_REFUSED;
  if (s == TX_NO_MEMORY) result = NIMB_APP_CHECK_NO_MEMORY;
  if (s == 0) {
    if (app_module_is_elf(r, path, 1) == 0 && app_module_authenticate(r) == 0) result = NIMB_APP_CHECK_OK;
    else txm_module_manager_metadata_release(&r->module);
    txm_module_manager_unload(&r->module);
  }
  nimb_os_free(r);
  return result;
}

bool copy_file(const char *from, const char *to) {
  int in = efs_open(from, EFS_O_RDONLY);
  if (in < 0) return false;
  // A name the file system would refuse is refused here.
  path_buffer tmp;
  const int tmp_length = snprintf(tmp, sizeof tmp, "%s.tmp", to);
  int out = tmp_length < static_cast<int>(sizeof tmp) ? efs_open(tmp, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644)
                                                       : -1;
  if (out < 0) {
    efs_close(in);
    return false;
  }
  bool ok = true;
  uint8_t buf[512];
  int32_t n;
  while ((n = efs_read(in, buf, sizeof buf)) > 0)
    if (efs_write(out, buf, static_cast<uint32_t>(n)) != n) {
      ok = false;
      break;
    }
  if (n < 0) ok = false;
  efs_close(in);
  ok = efs_close(out) == 0 && ok;
  // The old file stays whole until the new one is complete.
  if (ok) ok = efs_rename(tmp, to) == 0;
  if (!ok) efs_unlink(tmp);
  return ok;
}

}  // namespace

nimb_app_last_checked *nimb_app_last_checked_record(void) { return &g_last; }

void nimb_app_check_reset_state(void) {
  g_last = nimb_app_last_checked{};
  g_reserved = nullptr;  // the kernel run that held it has ended
}

extern "C" uint32_t check_crc_single_app(nimbList_record *list, int32_t position) {
  auto *h = reinterpret_cast<nimb_app_handle *>(nimbList_getAt(list, position));
  if (!h || !h->entry || !h->entry->name) return NIMB_APP_CHECK_NO_NAME;
  path_buffer path;
  const int length = snprintf(path, sizeof path, NIMB_APPMNG_DIR "/%s", h->entry->name);
  if (position == 0) {
    const size_t kept = strnlen(path, sizeof g_last.path - 1);
    memcpy(g_last.path, path, kept);
    g_last.path[kept] = '\0';
  }
  uint32_t header_crc = 0, file_crc = 0, size = 0;
  // A path longer than the file system takes cannot be opened.
  uint32_t r = length < static_cast<int>(sizeof path) ? identify(path, &header_crc, &file_crc, &size)
                                                      : NIMB_APP_CHECK_CANNOT_OPEN;
  if (r == NIMB_APP_CHECK_CANNOT_OPEN) {
    nimb_app_log(2, "app %s DO NOT EXIST", path);
    return r;
  }
  if (r == NIMB_APP_CHECK_SHORT_HEADER) {
    nimb_app_log(2, "app error reading header");
    return r;
  }
  r = authenticate_file(path, "skerry_module");
  if (r != NIMB_APP_CHECK_OK) {
    nimb_app_log(2, "app %s refused by the module loader (%u)", path, static_cast<unsigned>(r));
    return r;
  }
  if (position == 0) {
    g_last.header_crc = header_crc;
    g_last.file_crc = file_crc;
    g_last.size = size;
  }
  nimb_app_log(4, "CRC OK, file size: %d", static_cast<int>(size));
  return NIMB_APP_CHECK_OK;
}

extern "C" void verifyAndStoreBackupApp(int32_t position) {
  nimb_app_log(4, "verifyAndStoreBackupApp -- START: %d", static_cast<int>(position));
  if (position != 0) {
    nimb_app_log(3, "verifyAndStoreBackupApp -- idx: %d not supported", static_cast<int>(position));
    return;
  }
  nimb_backup_handle b = nullptr;
  if (nimb_backup_init(&b, 0, 0) != 1) {
    nimb_app_log(2, "verifyAndStoreBackupApp -- Impossible to start BACKUP");
    return;
  }
  uint8_t enabled = 0;
  if (nimb_backup_get_enable(b, &enabled) != 1 || enabled != 1) {
    nimb_app_log(3, "verifyAndStoreBackupApp -- Backup not allowed");
    nimb_backup_deinit(b);
    return;
  }
  const uint32_t crcs[2] = {g_last.header_crc, g_last.file_crc};
  uint8_t valid = 0;
  if (nimb_backup_check(b, crcs, g_last.size, &valid) == 1 && valid) {
    nimb_app_log(4, "verifyAndStoreBackupApp -- Valid backup");
  } else {
    nimb_app_log(3, "verifyAndStoreBackupApp -- BACKUP must be done");
    if (nimb_backup_store(b, g_last.path, crcs, g_last.size) != 1)
      nimb_app_log(2, "verifyAndStoreBackupApp -- BACKUP FAIL");
  }
  nimb_backup_deinit(b);
}

extern "C" void verifyAndRestoreBackupApp(int32_t position) {
  nimb_app_log(4, "verifyAndRestoreBackupApp -- START: %d", static_cast<int>(position));
  if (position != 0) {
    nimb_app_log(3, "verifyAndRestoreBackupApp -- idx: %d not supported", static_cast<int>(position));
    return;
  }
  nimb_backup_handle b = nullptr;
  if (nimb_backup_init(&b, 0, 0) != 1) {
    nimb_app_log(2, "verifyAndRestoreBackupApp -- Impossible to start BACKUP");
    return;
  }
  uint8_t enabled = 0;
  if (nimb_backup_get_enable(b, &enabled) != 1 || enabled != 1) {
    nimb_app_log(3, "verifyAndRestoreBackupApp -- Backup not allowed");
    nimb_backup_deinit(b);
    return;
  }
  uint8_t valid = 0;
  if (nimb_backup_check(b, nullptr, 0, &valid) != 1 || !valid) {
    nimb_app_log(2, "verifyAndRestoreBackupApp -- BACKUP not available");
  } else {
    nimb_app_log(3, "verifyAndRestoreBackupApp -- BACKUP can be restored");
    if (nimb_backup_restore(b, g_last.path) == 1) {
      nimb_app_log(3, "verifyAndRestoreBackupApp -- BACKUP restored");
      nimb_app_log(3, "verifyAndRestoreBackupApp -- Rebooting...");
      nimb_backup_deinit(b);
      tx_thread_sleep(nimb_os_ms2ticks(1000));
      nimb_sys_reboot();
      return;
    }
    nimb_app_log(2, "verifyAndRestoreBackupApp -- Impossible to restore the BACKUP");
  }
  nimb_backup_deinit(b);
}

// ---- the backup service: one copy with its identity {header CRC, file
// CRC, size}, allowed while the marker file exists.

constexpr uint32_t kBackupMagic = 0x4B435542u;  // "BUCK"

struct nimb_backup_record {
  uint32_t magic;
  uint8_t busy;  // a backup request of this handle is running
};

extern "C" int nimb_backup_init(nimb_backup_handle *handle, uint32_t, uint32_t) {
  if (!handle) return 0;
  auto *b = static_cast<nimb_backup_record *>(nimb_os_calloc(1, sizeof(nimb_backup_record)));
  if (!b) return 0;
  b->magic = kBackupMagic;
  *handle = b;
  return 1;
}

extern "C" int nimb_backup_deinit(nimb_backup_handle handle) {
  if (!handle || handle->magic != kBackupMagic) return 0;
  handle->magic = 0;
  nimb_os_free(handle);
  return 1;
}

extern "C" int nimb_backup_get_enable(nimb_backup_handle handle, uint8_t *flag) {
  if (!handle || !flag) return 0;
  efs_stat_type st;
  *flag = efs_stat(NIMB_BACKUP_ENABLE_FILE, &st) == 0 ? 1 : 0;
  return 1;
}

extern "C" int nimb_backup_set_enable(nimb_backup_handle handle, uint8_t flag) {
  if (!handle) return 0;
  if (!flag) return efs_unlink(NIMB_BACKUP_ENABLE_FILE) == 0 || *efs_errno_location() == EFS_ENOENT ? 1 : 0;
  efs_mkdir(NIMB_BACKUP_DIR, 0755);
  int fd = efs_open(NIMB_BACKUP_ENABLE_FILE, EFS_O_WRONLY | EFS_O_CREAT, 0644);
  if (fd < 0) return 0;
  efs_close(fd);
  return 1;
}

// The copy is valid when its identity can be read and the copy itself
// still has it (and, when given, it is the one asked about).
extern "C" int nimb_backup_check(nimb_backup_handle handle, const uint32_t *crcs, uint32_t size, uint8_t *valid) {
  if (!handle) return 0;
  uint8_t ok = 0;
  uint32_t info[3] = {};
  int fd = efs_open(NIMB_BACKUP_INFO_FILE, EFS_O_RDONLY);
  if (fd >= 0) {
    bool read = efs_read(fd, info, sizeof info) == static_cast<int32_t>(sizeof info);
    efs_close(fd);
    uint32_t h = 0, f = 0, s = 0;
    if (read && identify(NIMB_BACKUP_COPY_FILE, &h, &f, &s) == 0 && h == info[0] && f == info[1] && s == info[2])
      ok = !crcs || (crcs[0] == info[0] && crcs[1] == info[1] && size == info[2]);
  }
  if (valid) *valid = ok;
  return 1;
}

extern "C" int nimb_backup_store(nimb_backup_handle handle, const char *path, const uint32_t *crcs, uint32_t size) {
  if (!handle || !path || !crcs) return 0;
  efs_mkdir(NIMB_BACKUP_DIR, 0755);
  // The identity goes first: a copy cut short by a power loss then no
  // longer matches it and is never restored.
  efs_unlink(NIMB_BACKUP_INFO_FILE);
  if (!copy_file(path, NIMB_BACKUP_COPY_FILE)) return 0;
  const uint32_t info[3] = {crcs[0], crcs[1], size};
  int fd = efs_open(NIMB_BACKUP_INFO_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) return 0;
  bool ok = efs_write(fd, info, sizeof info) == static_cast<int32_t>(sizeof info);
  ok = efs_close(fd) == 0 && ok;
  return ok ? 1 : 0;
}

extern "C" int nimb_backup_restore(nimb_backup_handle handle, const char *path) {
  if (!handle || !path || !*path) return 0;
  return copy_file(NIMB_BACKUP_COPY_FILE, path) ? 1 : 0;
}

// The first application's copy made at an application's request: the
// file of the last check at position 0 with the identity that check found
// (a file changed since then no longer matches it, so its copy is never
// restored). One request a handle at a time.
extern "C" int nimb_backup_request(nimb_backup_handle handle) {
  if (!handle || handle->magic != kBackupMagic) return 0;
  if (__atomic_exchange_n(&handle->busy, 1, __ATOMIC_ACQ_REL)) {
    nimb_app_log(2, "Handle in use");
    return 0;
  }
  int r = 0;
  uint8_t enabled = 0;
  const nimb_app_last_checked last = g_last;
  if (last.path[0] && nimb_backup_get_enable(handle, &enabled) == 1 && enabled == 1) {
    const uint32_t crcs[2] = {last.header_crc, last.file_crc};
    uint8_t valid = 0;
    if (nimb_backup_check(handle, crcs, last.size, &valid) == 1 && valid) r = 1;
    else r = nimb_backup_store(handle, last.path, crcs, last.size);
  }
  __atomic_store_n(&handle->busy, 0, __ATOMIC_RELEASE);
  return r;
}

// ---- the module's reboot

extern "C" void nimb_sys_reboot_hook_set(void (*hook)(void)) { g_reboot_hook = hook; }

extern "C" void nimb_sys_reboot(void) {
  if (void (*hook)(void) = g_reboot_hook) {
    hook();
    return;
  }
  sys_m_request_reset();
}

// ---- the reserved application

extern "C" uint32_t nimb_reserved_app_start(const char *path) {
  if (!path) return NIMB_RESERVED_APP_NO_PATH;
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) {
    nimb_app_log(2, "Reserved app: file %s not FOUND! ", path);
    return NIMB_RESERVED_APP_NOT_FOUND;
  }
  efs_close(fd);
  auto *r = static_cast<app_module_record *>(nimb_os_calloc(1, sizeof(app_module_record)));
  if (!r) return NIMB_RESERVED_APP_NO_MEMORY;
  app_module_set_option(r, APP_STORAGE_EFS);
  int s = app_module_load(r, "Reserved_app", 0, path);
  if (s != 0) {
    nimb_app_log(2, "Reserved app: file %s NOT LOADED! error %d ", path, s);
    nimb_os_free(r);
    return NIMB_RESERVED_APP_FAILED;
  }
  // Started only once the module loader has authenticated it.
  if (app_module_is_elf(r, path, 1) != 0 || app_module_authenticate(r) != 0) {
    nimb_app_log(2, "Reserved app: file %s NOT LOADED! error %d ", path, APP_ERR_INVALID);
    txm_module_manager_metadata_release(&r->module);
    txm_module_manager_unload(&r->module);
    nimb_os_free(r);
    return NIMB_RESERVED_APP_FAILED;
  }
  if ((s = app_module_prepare(r)) != 0) {
    nimb_app_log(2, "Reserved app: file %s NOT MAPPED! invalid MMU setup erro %d ", path, s);
    txm_module_manager_unload(&r->module);
    nimb_os_free(r);
    return NIMB_RESERVED_APP_FAILED;
  }
  if ((s = app_module_start_check(r)) != 0 || txm_module_manager_start(&r->module) != TX_SUCCESS ||
      app_module_running_set(r, 1) != 0) {
    if (r->module.txm_module_instance_state == TXM_MODULE_STARTED) txm_module_manager_stop(&r->module);
    nimb_app_log(2, "Reserved app: app %s NOT STARTED! error: %d ", path, s);
    app_module_space_delete(r);
    txm_module_manager_unload(&r->module);
    nimb_os_free(r);
    return NIMB_RESERVED_APP_FAILED;
  }
  g_reserved = r;
  nimb_app_log(3, "Reserved app: app %s STARTED ", path);
  return NIMB_RESERVED_APP_STARTED;
}

extern "C" void nimb_app_startup(void) {
  // The virtual serial devices take the UART's default rate from the
  // hardware variant of the factory record.
  m2m_vsd_variant_source_set(nimb_get_hw_variant);
  rcinit_hw_variant_source_set(nimb_get_hw_variant);
  // The first UART's flow-control lines, from the same variant.
  uart_hw_variant_source_set(nimb_get_hw_variant);
  // Fixes come from the modem's location service, NMEA from the location API.
  nimb_gnss_location_set(nimb_gnss_nexo_location());
  // The AT-instance API's instances are the AT parser's, whose lines the
  // modem's AT processor runs.
  nimb_atp_link_start();
  int fd = efs_open(NIMB_RESERVED_APP_DISABLE, EFS_O_RDONLY);
  if (fd >= 0) {
    efs_close(fd);
  } else {
    fd = efs_open(NIMB_RESERVED_APP_PATH, EFS_O_RDONLY);
    if (fd >= 0) {
      efs_close(fd);
      nimb_reserved_app_start(NIMB_RESERVED_APP_PATH);
    }
  }
  efs_mkdir(NIMB_APPMNG_DIR, 0755);
  // The "nimb_rm" start-up entry, before this one, has started the request
  // path already; the call finds it done.
  nimb_rm_init();
  uint32_t r = nimb_appMng_init();
  if (r != 0) nimb_app_log(3, "nimb_appMng_init result %u", static_cast<unsigned>(r));
}
