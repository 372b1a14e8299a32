// The FOTA API: handles over one shared record, the package check, the
// record operations through a handle and the page writer of downloads.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "fota_api_i.h"
#include "fota_i.h"
#include "nimb_atp.h"
#include "nimb_fota.h"
#include "nimb_os.h"
#include "tx_api.h"

fota_context g_fota;

namespace {

// The handle list's lock, made once before any caller can reach the list,
// and the flag a download's end raises once its callback has returned.
TX_EVENT_FLAGS_GROUP g_ended;
constexpr ULONG kEnded = 1;
TX_MUTEX *list_lock() {
  static TX_MUTEX m;
  static bool made = [] {
    tx_mutex_create(&m, const_cast<char *>("fota_handles"), TX_INHERIT);
    tx_event_flags_create(&g_ended, const_cast<char *>("fota_ended"));
    return true;
  }();
  (void)made;
  return &m;
}

bool listed_locked(nimb_fota_handle h) {
  if (!h) return false;
  for (nimb_fota_handle p = g_fota.handles; p; p = p->next)
    if (p == h) return true;
  return false;
}

bool listed(nimb_fota_handle h) {
  fota_list_guard g;
  return listed_locked(h);
}

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void error_report(uint32_t code) { fota_urc(0xFFF0u, 0, "#OTAUP: error %d", (int)code); }

void partition_report(uint32_t id, uint32_t code) {
  fota_urc(1, 0, "#OTAUP: partition [0x%02lX], ret %d", (unsigned long)id, (int)code);
}

void fota_digest_report(uint32_t id, const uint8_t d[32]) {
  fota_urc(2, 0,
           "#OTAUP: [0x%02lX] %02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X"
           "%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X",
           (unsigned long)id, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13],
           d[14], d[15], d[16], d[17], d[18], d[19], d[20], d[21], d[22], d[23], d[24], d[25], d[26], d[27], d[28],
           d[29], d[30], d[31]);
}

}  // namespace

fota_list_guard::fota_list_guard() { tx_mutex_get(list_lock(), TX_WAIT_FOREVER); }
fota_list_guard::~fota_list_guard() { tx_mutex_put(list_lock()); }

namespace {
// The handle's check and the busy check, unreported: 0, or the refusal.
uint32_t api_try(nimb_fota_handle h, bool claim) {
  fota_list_guard g;
  if (!listed_locked(h)) return FOTA_RES_HANDLE;
  if (h->shared->busy) {
    h->shared->last_result = FOTA_RES_BUSY;
    return FOTA_RES_BUSY;
  }
  h->shared->last_result = 0;
  if (claim) h->shared->busy = 1;
  return 0;
}
}  // namespace

// The common entry of every operation but init: a handle not in the list
// changes nothing; a busy record refuses.
bool fota_api_enter(nimb_fota_handle h, bool claim) {
  const uint32_t refused = api_try(h, claim);
  if (refused) error_report(refused);
  return refused == 0;
}

void fota_api_release(fota_shared_state *s) {
  fota_list_guard g;
  s->busy = 0;
}

uint32_t fota_api_done(nimb_fota_handle h, uint32_t code) {
  h->shared->last_result = (uint8_t)code;
  if (code == FOTA_RES_OK) return 1;
  error_report(code);
  return 0;
}

extern "C" void fota_urc(uint32_t level, uint32_t, const char *format, ...) {
  if (!(level < g_fota.report_level || level == 0xFFF0u)) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(g_fota.text, sizeof g_fota.text, format, ap);
  va_end(ap);
  fota_trace("%s", g_fota.text);
  if (g_fota.at_port) nimb_atp_msgout(static_cast<nimb_atp_handle>(g_fota.at_port), g_fota.text);
}

extern "C" void nimb_fota_reset_state(void) {
  fota_list_guard g;
  g_fota.handles = nullptr;
  g_fota.shared = nullptr;
  g_fota.at_port = nullptr;
  g_fota.report_level = 0;
}

extern "C" uint32_t nimb_fota_init(nimb_fota_handle *out, nimb_fota_cb callback, void *user) {
  if (!out) return 0;
  if (!callback) fota_trace("nimb_fota_init invalid callback");
  fota_list_guard g;
  fota_shared_state *s = g_fota.shared;
  if (!s) {
    s = static_cast<fota_shared_state *>(nimb_os_malloc(sizeof *s));
    if (!s) {
      fota_trace("Error %d", (int)FOTA_RES_NO_MEMORY);
      return 0;
    }
    memset(s, 0, sizeof *s);
    s->last_result = FOTA_RES_OK;
  }
  auto *h = static_cast<nimb_fota_handle_record *>(nimb_os_malloc(sizeof(nimb_fota_handle_record)));
  if (!h) {
    if (!g_fota.shared) nimb_os_free(s);
    fota_trace("Error %d", (int)FOTA_RES_NO_MEMORY);
    return 0;
  }
  g_fota.shared = s;
  h->callback = callback;
  h->user = user;
  h->shared = s;
  h->next = g_fota.handles;
  g_fota.handles = h;
  *out = h;
  return 1;
}

extern "C" uint32_t nimb_fota_deinit(nimb_fota_handle h) {
  fota_shared_state *s = nullptr;
  uint32_t refused = 0;
  for (;;) {
    bool wait = false;
    {
      // The last handle takes the record off the list in the same step, so
      // an init meanwhile makes a record of its own rather than hang a
      // handle on this one while it is freed. A download is not over until
      // its callback has returned: its task and record stay till then, so
      // a deinit waits for that, and is refused from inside the callback.
      fota_list_guard g;
      fota_shared_state *r = listed_locked(h) ? h->shared : nullptr;
      if (!r) {
        refused = FOTA_RES_HANDLE;
      } else if (r->busy || (r->ending && r->ending_task == tx_thread_identify())) {
        r->last_result = FOTA_RES_BUSY;
        refused = FOTA_RES_BUSY;
      } else if (r->ending) {
        wait = true;
        // Cleared under the lock: a raise after it is the end waited for.
        ULONG got = 0;
        tx_event_flags_get(&g_ended, kEnded, TX_OR_CLEAR, &got, TX_NO_WAIT);
      } else {
        for (nimb_fota_handle *p = &g_fota.handles; *p; p = &(*p)->next)
          if (*p == h) {
            *p = h->next;
            break;
          }
        r->last_result = FOTA_RES_OK;
        if (g_fota.handles == nullptr) {
          s = r;
          g_fota.shared = nullptr;
        }
      }
    }
    if (!wait) break;
    ULONG got = 0;
    tx_event_flags_get(&g_ended, kEnded, TX_OR_CLEAR, &got, TX_WAIT_FOREVER);
  }
  if (refused) {
    error_report(refused);
    return 0;
  }
  nimb_os_free(h);
  if (s) {
    if (s->download) {
      fota_task_slots_force_empty(s->download);
      nimb_os_free(s->download);
    }
    nimb_os_free(s);
  }
  return 1;
}

fota_shared_state *fota_end_begin(fota_download_params *p, fota_link **link) {
  fota_list_guard g;
  fota_shared_state *s = g_fota.shared;
  *link = p->link;
  p->link = nullptr;
  if (s) {
    s->busy = 0;
    s->ending++;
    s->ending_task = tx_thread_identify();
  }
  return s;
}

void fota_end_finish(fota_shared_state *s) {
  if (!s) return;
  fota_list_guard g;
  if (--s->ending == 0) s->ending_task = nullptr;
  tx_event_flags_set(&g_ended, kEnded, TX_OR);
}

extern "C" uint32_t nimb_fota_reset(nimb_fota_handle h) {
  if (!fota_api_enter(h)) return 0;
  h->shared->verified = 0;
  return fota_api_done(h, FOTA_RES_OK);
}

extern "C" uint32_t nimb_fota_last_result_get(nimb_fota_handle h, uint32_t *result) {
  uint32_t refused = 0, r = 0;
  {
    fota_list_guard g;
    if (!listed_locked(h)) {
      refused = FOTA_RES_HANDLE;
    } else if (h->shared->busy) {
      h->shared->last_result = FOTA_RES_BUSY;
      refused = FOTA_RES_BUSY;
    } else {
      // The result of the operation before this one, not the 0 every call
      // starts with.
      r = h->shared->last_result;
      h->shared->last_result = FOTA_RES_OK;
    }
  }
  if (refused) {
    error_report(refused);
    return 0;
  }
  if (result) *result = r;
  return 1;
}

uint32_t nimb_fota_config_set(nimb_fota_handle h, uint32_t verbose, uint32_t speed) {
  if (!fota_api_enter(h)) return 0;
  if (verbose >= 0xFFFFu) {
    fota_trace("Invalid trace verbose level %d", (int)verbose);
    return fota_api_done(h, FOTA_RES_VERBOSE);
  }
  if (speed >= 0xFFFFu) {
    fota_trace("Invalid trace speed %d", (int)speed);
    return fota_api_done(h, FOTA_RES_SPEED);
  }
  fota_state_record r;
  if (!fota_state_record_read(&r)) return fota_api_done(h, FOTA_RES_READ);
  if (verbose != 4) r.verbose = (uint16_t)verbose;
  if (speed != 0) r.trace_speed = (uint16_t)speed;
  return fota_api_done(h, fota_state_record_write(&r) ? FOTA_RES_OK : FOTA_RES_WRITE);
}

uint32_t nimb_fota_config_get(nimb_fota_handle h, uint32_t *verbose, uint32_t *speed) {
  if (!fota_api_enter(h)) return 0;
  return fota_api_done(h, nimb_fota_config_get(verbose, speed) ? FOTA_RES_OK : FOTA_RES_READ);
}

extern "C" uint32_t nimb_fota_package_info_get(nimb_fota_handle h, uint32_t *block_size, uint32_t *size) {
  if (!fota_api_enter(h)) return 0;
  return fota_api_done(h, nimb_fota_base_partition_info_get(FOTA_PART_PACKAGE, block_size, size) ? FOTA_RES_OK
                                                                                                 : FOTA_RES_INFO);
}

extern "C" uint32_t nimb_fota_package_block_write(nimb_fota_handle h, uint32_t offset, const void *buffer) {
  if (!fota_api_enter(h)) return 0;
  return fota_api_done(h, nimb_fota_base_partition_block_write(FOTA_PART_PACKAGE, offset, buffer) ? FOTA_RES_OK
                                                                                                  : FOTA_RES_WRITE);
}

extern "C" uint32_t nimb_fota_start(nimb_fota_handle h) {
  if (!fota_api_enter(h)) return 0;
  if (!h->shared->verified) {
    fota_trace("Can not start update");
    return fota_api_done(h, FOTA_RES_WRITE);
  }
  if (!nimb_fota_state_set(0u)) return fota_api_done(h, FOTA_RES_WRITE);
  nimb_fota_base_disable_lpm();
  return fota_api_done(h, FOTA_RES_OK);
}

uint32_t nimb_fota_state_set(nimb_fota_handle h, uint32_t state) {
  if (!fota_api_enter(h)) return 0;
  return fota_api_done(h, nimb_fota_state_set(state) ? FOTA_RES_OK : FOTA_RES_WRITE);
}

uint32_t nimb_fota_state_apps_set(nimb_fota_handle h, uint32_t state, uint32_t marker) {
  if (!fota_api_enter(h)) return 0;
  return fota_api_done(h, nimb_fota_state_apps_set(state, marker) ? FOTA_RES_OK : FOTA_RES_WRITE);
}

uint32_t nimb_fota_skip_backup_restore_set(nimb_fota_handle h, uint32_t marker) {
  if (!fota_api_enter(h)) return 0;
  return fota_api_done(h, nimb_fota_skip_backup_restore_set(marker) ? FOTA_RES_OK : FOTA_RES_WRITE);
}

uint32_t nimb_fota_state_erase(nimb_fota_handle h) {
  if (!fota_api_enter(h)) return 0;
  return fota_api_done(h, nimb_fota_state_erase() ? FOTA_RES_OK : FOTA_RES_WRITE);
}

uint32_t nimb_fota_state_reset(nimb_fota_handle h) {
  if (!fota_api_enter(h)) return 0;
  return fota_api_done(h, nimb_fota_state_set(FOTA_STATE_IDLE) ? FOTA_RES_OK : FOTA_RES_WRITE);
}

uint32_t nimb_fota_state_get(nimb_fota_handle h, uint32_t *state) {
  if (!fota_api_enter(h)) return 0;
  return fota_api_done(h, nimb_fota_state_get(state) ? FOTA_RES_OK : FOTA_RES_READ);
}

uint32_t nimb_fota_partition_erase(nimb_fota_handle h, uint32_t id) {
  if (!fota_api_enter(h)) return 0;
  if (!nimb_fota_partition_erase(id)) {
    fota_trace("Error %d", (int)FOTA_RES_WRITE);
    h->shared->last_result = FOTA_RES_WRITE;
    return 0;
  }
  return fota_api_done(h, FOTA_RES_OK);
}

extern "C" uint32_t nimb_fota_partition_backup(nimb_fota_handle h, uint32_t action) {
  if (!listed(h)) {
    error_report(FOTA_RES_HANDLE);
    return 0;
  }
  if (action == 1) return fota_api_done(h, FOTA_RES_OK);
  if (action != 0) {
    fota_trace("Bad action %d", (int)action);
    return fota_api_done(h, FOTA_RES_BAD_ACTION);
  }
  fota_trace("Start Partition Backup");
  if (!fota_partition_copy(FOTA_PART_APPS, FOTA_PART_BACKUP)) {
    fota_trace("AGENT Partition copy Error");
    return fota_api_done(h, FOTA_RES_BACKUP);
  }
  fota_trace("End Partition Backup");
  return fota_api_done(h, FOTA_RES_OK);
}

namespace {

// The partitions an update replaces: the images. Never the update's own
// (the state record, the three views of "scrub", the NV backup image that
// only the special cases edit), the RAM window of id 19, the secure data,
// nor the boot chain's fallback copies.
constexpr bool kUpdatable[FOTA_PART_ID_LIMIT] = {
    false, true,  false, false, false, false, false, false, false, false,  // 0-9
    true,  true,  true,  true,  true,  true,  true,  false, true,  false,  // 10-19
    false, false, false, false, false, false, false, false, false, false,  // 20-29
    true,  true,  true,  true,  false,                                     // 30-34
};

// Every header whose agent writes its target, or whose digest the check
// reads, names a partition an update may write, and an agent's data lies
// inside what the package's digest covers (the signature vouches for
// nothing else); looked at before any digest of a partition is made and
// before the backup copy.
uint32_t headers_check(uint32_t n, uint32_t covered, uint8_t *part) {
  bool erases_cnv = false;
  for (uint32_t i = 0; i < n; i++) {
    if (!nimb_fota_base_partition_data_read(FOTA_PART_PACKAGE, FOTA_PART_HEADER_BASE + i * FOTA_PART_HEADER_SIZE,
                                            part, FOTA_PART_HEADER_SIZE)) {
      partition_report(1000, FOTA_RES_READ);
      return FOTA_RES_READ;
    }
    const uint32_t id = get16(part + 0x10), type = get16(part + 0xE2);
    // A customisation header's id is a CNV slot, not a partition.
    if (type == 3) continue;
    const bool writes = get16(part + 0xE8) == 1 && type <= 2;
    const bool hashed = get16(part + 0xE4) == 1 || get16(part + 0xE6) == 1;
    if ((writes || hashed) && !(id < FOTA_PART_ID_LIMIT && kUpdatable[id])) {
      fota_trace("Partition %d may not be updated, Index: %d", (int)id, (int)i);
      partition_report(id, FOTA_RES_PARTITION);
      return FOTA_RES_PARTITION;
    }
    const uint64_t data = get32(part + 0xDE), end = data + get32(part + 0xDA);
    if (writes && (data < 0x1BE || end > 0x1BEull + covered)) {
      fota_trace("Header SHA256 Error, Index: %d", (int)i);
      partition_report(1000, FOTA_RES_SHA_CALC);
      return FOTA_RES_SHA_CALC;
    }
    erases_cnv |= get16(part + 0xE8) == 1 && type == 5 && get16(part + 0xEC) == 0;
  }
  // The CNV erase keeps the NV image's backup copy in the last blocks of
  // "scrub", behind the package: a package that reaches them would lose
  // its later phases under that copy half-way through the update.
  if (erases_cnv) {
    uint32_t ico_block = 0, ico_size = 0, block = 0, size = 0, end = 0x1BE + covered;
    const bool placed = nimb_fota_base_partition_info_get(FOTA_PART_ICO, &ico_block, &ico_size) &&
                        nimb_fota_base_partition_info_get(FOTA_PART_SCRUB, &block, &size) &&
                        covered <= 0xFFFFFFFFu - 0x1BE && nimb_fota_base_offset_adjust(FOTA_PART_PACKAGE, &end);
    const uint64_t backup = placed ? (uint64_t)(NORBAK_IMAGE_SIZE + ico_block - 1) / ico_block * block : 0;
    if (!placed || backup > size || end > size - backup) {
      fota_trace("Package reaches the NV backup sectors: 0x%08lX", (unsigned long)end);
      partition_report(1000, FOTA_RES_BACKUP);
      return FOTA_RES_BACKUP;
    }
  }
  return FOTA_RES_OK;
}

// The steps of the check; the report of a failure is made where it is
// found, the result returned.
uint32_t check_body(nimb_fota_handle h, uint8_t mode, uint8_t *pkg, uint8_t *part) {
  if (!nimb_fota_base_partition_data_read(FOTA_PART_PACKAGE, 0, pkg, FOTA_PKG_HEADER_SIZE)) {
    partition_report(1000, FOTA_RES_READ);
    return FOTA_RES_READ;
  }
  fota_trace("Checking package integrity");
  if (memcmp(pkg + 0x24, "UPD_PKG", 8) != 0) {
    fota_trace("No tag");
    partition_report(3, FOTA_RES_NO_TAG);
    return FOTA_RES_NO_TAG;
  }
  uint8_t digest[32];
  uint32_t covered = get32(pkg + 0x1BE);
  uint32_t n = get16(pkg + 0x1C2);
  // The digest must cover at least the header's own tail and every
  // partition header, or a changed header would pass unseen.
  if (covered < FOTA_PKG_HEADER_SIZE - 0x1BE + n * FOTA_PART_HEADER_SIZE ||
      !fota_partition_sha256(FOTA_PART_PACKAGE, covered, 0x1BE, digest)) {
    fota_trace("Header SHA256 Error");
    partition_report(1000, FOTA_RES_SHA_CALC);
    return FOTA_RES_SHA_CALC;
  }
  fota_digest_report(3, digest);
  fota_digest_report(3, pkg + 0xBE);
  if (memcmp(digest, pkg + 0xBE, 32) != 0) {
    fota_trace("UP Header CRC Error");
    partition_report(3, FOTA_RES_SHA_MISMATCH);
    return FOTA_RES_SHA_MISMATCH;
  }
  // The digest only shows the package arrived whole; the signature that
  // it comes from the key's holder, before any partition is read or the
  // backup written.
  if (const uint32_t signed_by = fota_package_signature_verify(pkg); signed_by != FOTA_RES_OK) {
    partition_report(3, signed_by);
    return signed_by;
  }
  fota_trace("OK");
  if (const uint32_t targets = headers_check(n, covered, part); targets != FOTA_RES_OK) return targets;
  if (mode == 2) return FOTA_RES_OK;
  for (uint32_t i = 0; i < n; i++) {
    if (!nimb_fota_base_partition_data_read(FOTA_PART_PACKAGE, FOTA_PART_HEADER_BASE + i * FOTA_PART_HEADER_SIZE,
                                            part, FOTA_PART_HEADER_SIZE)) {
      partition_report(1000, FOTA_RES_READ);
      return FOTA_RES_READ;
    }
    uint32_t id = get16(part + 0x10);
    uint32_t type = get16(part + 0xE2);
    if (get16(part + (mode == 0 ? 0xE4 : 0xE6)) != 1) {
      fota_trace("Skip FingerPrintCheck %d", (int)id);
      continue;
    }
    fota_trace("Checking partition %d", (int)id);
    if (type == 3) {
      fota_trace("Skip customization FingerPrintCheck %d", (int)id);
      continue;
    }
    uint32_t len = get32(part + (mode == 0 ? 0x12 : 0x16));
    const uint8_t *stored = part + (mode == 0 ? 0x1A : 0x3A);
    if (!fota_partition_sha256(id, len, 0, digest)) {
      fota_trace("SHA256 Partition Calc Error, Index: %d, AgentType %d", (int)i, (int)type);
      partition_report(id, FOTA_RES_SHA_CALC);
      return FOTA_RES_SHA_CALC;
    }
    fota_digest_report(id, digest);
    fota_digest_report(id, stored);
    if (memcmp(digest, stored, 32) != 0) {
      fota_trace("SHA256 Check Error, Index: %d, AgentType %d", (int)i, (int)type);
      partition_report(id, FOTA_RES_SHA_MISMATCH);
      return FOTA_RES_SHA_MISMATCH;
    }
    fota_trace("OK");
  }
  if (mode == 0 && nimb_fota_partition_backup(h, 0) != 1) {
    partition_report(1000, FOTA_RES_BACKUP);
    return 0xFFu;  // reported and stored by the backup
  }
  fota_trace("Check OK");
  h->shared->verified = 1;
  return FOTA_RES_OK;
}

// Where a check's reports go: the caller's AT port, or none.
struct report_to {
  void *port;
  uint16_t instance;
  bool set_level;
  uint16_t level;
};

// Mode 2 (digest and signature alone) is the update routine's, not the
// API's. The port is attached only once the check is this caller's: a
// caller refused as busy neither takes a running check's reports nor
// drops its port; its refusal goes to its own port.
uint32_t check(nimb_fota_handle h, uint8_t mode, const report_to &to, bool routine = false) {
  if (const uint32_t refused = api_try(h, true)) {
    if (to.port) {
      char text[24];
      snprintf(text, sizeof text, "#OTAUP: error %d", (int)refused);
      fota_trace("%s", text);
      nimb_atp_msgout(static_cast<nimb_atp_handle>(to.port), text);
    } else {
      error_report(refused);
    }
    return 0;
  }
  fota_shared_state *s = h->shared;
  if (to.set_level) g_fota.report_level = to.level;
  g_fota.at_port = to.port;
  g_fota.at_instance = to.instance;
  uint32_t code = FOTA_RES_NO_MEMORY;
  if (mode > (routine ? 2 : 1)) {
    fota_trace("Bad action %d", (int)mode);
    partition_report(1000, FOTA_RES_BAD_ACTION);
    code = FOTA_RES_BAD_ACTION;
  } else {
    uint8_t *pkg = static_cast<uint8_t *>(nimb_os_malloc(FOTA_PKG_HEADER_SIZE));
    if (!pkg) fota_trace("Malloc UpdatePackageHeader error ");
    uint8_t *part = pkg ? static_cast<uint8_t *>(nimb_os_malloc(FOTA_PART_HEADER_SIZE)) : nullptr;
    if (pkg && !part) fota_trace("Malloc ImageHeader error ");
    if (part) {
      fota_trace("Check action %d", (int)mode);
      code = check_body(h, mode, pkg, part);
    } else {
      partition_report(1000, FOTA_RES_NO_MEMORY);
    }
    if (part) nimb_os_free(part);
    if (pkg) nimb_os_free(pkg);
  }
  const uint32_t r = code == 0xFFu ? 0 : fota_api_done(h, code);
  g_fota.at_port = nullptr;
  g_fota.at_instance = 0;
  fota_api_release(s);
  return r;
}

}  // namespace

extern "C" uint32_t nimb_fota_update_package_check(nimb_fota_handle h, uint8_t mode) {
  return check(h, mode, report_to{nullptr, 0, false, 0});
}

extern "C" uint32_t nimb_fota_update_package_check_setup(nimb_fota_handle h, void *at_port, uint16_t at_instance,
                                                         uint8_t mode, uint16_t report_level) {
  return check(h, mode, report_to{at_port, at_instance, true, report_level});
}

extern "C" int32_t fota_package_check_run(uint32_t mode) {
  nimb_fota_handle h = nullptr;
  if (!nimb_fota_init(&h, nullptr, nullptr)) return 0;
  uint32_t r = check(h, (uint8_t)mode, report_to{nullptr, 0, false, 0}, true);
  nimb_fota_deinit(h);
  return (int32_t)r;
}

// The record's other fields, without a handle.
namespace {
uint32_t field_get(uint16_t fota_state_record::*f, uint16_t *v) {
  fota_state_record r;
  if (!v || !fota_state_record_read(&r)) return 0;
  *v = r.*f;
  return 1;
}
uint32_t field_set(uint16_t fota_state_record::*f, uint16_t v) {
  fota_state_record r;
  if (!fota_state_record_read(&r)) return 0;
  r.*f = v;
  r.magic = FOTA_STATE_MAGIC;
  return fota_state_record_write(&r);
}
}  // namespace

extern "C" uint32_t fota_nv_substate_get(uint16_t *v) { return field_get(&fota_state_record::nv_substate, v); }
extern "C" uint32_t fota_nv_substate_set(uint16_t v) { return field_set(&fota_state_record::nv_substate, v); }
extern "C" uint32_t fota_state_field12_get(uint16_t *v) { return field_get(&fota_state_record::reserved0, v); }
extern "C" uint32_t fota_state_field12_set(uint16_t v) { return field_set(&fota_state_record::reserved0, v); }
extern "C" uint32_t fota_state_field14_get(uint16_t *v) { return field_get(&fota_state_record::reserved1, v); }
extern "C" uint32_t fota_state_field14_set(uint16_t v) { return field_set(&fota_state_record::reserved1, v); }

// The page writer. The results differ between the two downloads; the
// steps are the same.
int32_t fota_page_write(fota_write_ctx *c, const void *data, uint32_t length, uint32_t block, uint32_t unit,
                        const fota_writer_codes &codes) {
  if (!c->page) {
    c->page = static_cast<uint8_t *>(nimb_os_malloc(unit));
    if (!c->page) return codes.page;
    memset(c->page, 0xFF, unit);
    c->pos = 0;
    c->room = unit;
    c->offset = 0;
  }
  const uint8_t *in = static_cast<const uint8_t *>(data);
  while (length) {
    if (length > c->room) {
      memcpy(c->page + c->pos, in, c->room);
      in += c->room;
      length -= c->room;
      if (c->offset % block == 0 && !nimb_fota_base_partition_block_erase(FOTA_PART_PACKAGE, c->offset)) {
        fota_trace("Error in block unlock %d", (int)codes.erase);
        return codes.erase;
      }
      if (!nimb_fota_base_partition_data_write(FOTA_PART_PACKAGE, c->offset, c->page, unit)) {
        fota_trace(codes.write_text, (int)codes.write);
        return codes.write;
      }
      memset(c->page, 0xFF, unit);
      c->pos = 0;
      c->room = unit;
      c->offset += unit;
    } else {
      memcpy(c->page + c->pos, in, length);
      c->pos += length;
      c->room -= length;
      length = 0;
    }
  }
  return 0;
}

int32_t fota_page_flush(fota_write_ctx *c, uint32_t block, uint32_t unit, int32_t erase_code, int32_t write_code,
                        int32_t ok) {
  if (!c->page || c->pos == 0) return ok;
  if (c->offset % block == 0 && !nimb_fota_base_partition_block_erase(FOTA_PART_PACKAGE, c->offset))
    return erase_code;
  if (!nimb_fota_base_partition_data_write(FOTA_PART_PACKAGE, c->offset, c->page, unit)) {
    fota_trace("Error in data write %d", (int)write_code);
    return write_code;
  }
  // Written once: a second call has nothing left to write.
  c->offset += unit;
  c->pos = 0;
  c->room = unit;
  memset(c->page, 0xFF, unit);
  return ok;
}

extern "C" int32_t nimb_fota_ftp_write_partition(fota_write_ctx *c, const void *data, uint32_t length) {
  if (!c || !data || length == 0) {
    fota_trace("nimb_fota_ftp_write_partition wrong pointer or length");
    return -1;
  }
  static const fota_writer_codes codes = {-21, -22, -23, "Error in data write %d"};
  return fota_page_write(c, data, length, nimb_fota_package_block_size, nimb_fota_package_write_unit, codes);
}

extern "C" int32_t nimb_fota_ftp_write_last_block(fota_write_ctx *c) {
  if (!c) {
    fota_trace("nimb_fota_ftp_write_last_block wrong pointer");
    return -1;
  }
  return fota_page_flush(c, nimb_fota_package_block_size, nimb_fota_package_write_unit, -24, -25, 0);
}
