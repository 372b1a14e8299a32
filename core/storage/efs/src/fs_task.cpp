// The file-system task "fs": it brings the file system up under both outer
// locks before any other task can call, then serves by signal the work the
// public calls hand it (synchronisation, golden copies, the heartbeat), and
// its start-up hooks close the file system at shutdown.
#include "fs_task.h"

#include <string.h>

#include <atomic>

#include "efs.h"
#include "err.h"
#include "f3_msg.h"
#include "fs_counters.h"
#include "fs_diag.h"
#include "fs_golden.h"
#include "fs_lib.h"
#include "fs_lib_internal.h"
#include "fs_stream.h"
#include "fs_util.h"
#include "fs_zod2.h"
#include "rcinit.h"

efs_task_state efs_task;
fs_os_mutex_t efs_api_lock;

namespace {

fs_os_sig_t g_sig;

struct heartbeat_record {
  uint32_t period_ms;
  uint32_t mask;
  fs_os_timer_t timer;
  uint32_t fired;
};
heartbeat_record g_hb;

struct golden_list {
  const char *const *paths;
  uint32_t count;
  uint32_t reserved[3];
};
enum class golden_state : uint32_t { idle, requested };

struct golden_request {
  vekt_thread_t thread;
  fs_os_sig_t *sig;
  fs_os_mutex_t mutex;
  golden_state state;
  int32_t result;
  uint8_t type;
  golden_list lists[4]; // 0 to 2 registered; 3 is looked up and stays empty
  uint64_t start_ms;
};
golden_request g_golden;
std::atomic<bool> g_golden_ready;

struct sync_hooks {
  bool set_a, set_b;
  uintptr_t a, b;
  uint32_t reserved[3];
};
sync_hooks g_hooks;

struct image_session {
  uint8_t open;
  uint8_t type;
  uint32_t handle;
};
image_session g_image;

// Locks created once, race-free, before either is first taken.
std::atomic<fs_os_once> g_locks_made;
void make_outer_locks() {
  fs_os_once expected = fs_os_once::none;
  if (g_locks_made.compare_exchange_strong(expected, fs_os_once::making)) {
    fs_os_mutex_init(&efs_api_lock);
    g_locks_made.store(fs_os_once::ready);
  }
  while (g_locks_made.load() != fs_os_once::ready) vekt_thread_yield();
}

int fail(int32_t e) {
  efs_errno = e;
  return -1;
}

uint32_t get32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

// A 4-byte little-endian value from a file; false when missing or not 4 bytes.
bool read_u32(const char *path, uint32_t *value) {
  uint8_t b[4];
  if (efs_get(path, b, sizeof b) != 4) return false;
  *value = get32(b);
  return true;
}

void heartbeat_fire() {
  g_hb.fired++;
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "efs heartbeat, period %d ms", g_hb.period_ms);
  if (g_hb.period_ms) fs_os_set_timer(&g_hb.timer, g_hb.period_ms);
}

void make_private_dir(const char *path) {
  if (efs_is_directory(path) > 0) return;
  efs_unlink(path);
  if (efs_mkdir(path, 0x1ED) != 0) F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "efs: private directory not made (%d)", efs_errno);
}

// The engine's golden-copy buffer: a failing call is reported, since a host
// request can lead here; a buffer that makes no sense is the engine's fault.
int engine_image_buffer(uint8_t **buf, uint32_t *size) {
  uint32_t v[3] = {0, 0, 0};
  if (efs_engine_request_45("/", &v[0], &v[1], &v[2]) != 0) return -efs_errno;
  if (!v[0] || !v[1] || v[1] < 2 * FS_GOLDEN_HEADER) ERR_FATAL(v[0], v[1], v[2]);
  *buf = reinterpret_cast<uint8_t *>((uintptr_t)v[0]);
  *size = v[1];
  return 0;
}

int golden_list_image(uint32_t index) {
  if (index > 3) ERR_FATAL(index, 0, 0);
  if (!g_golden_ready.load()) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "golden copy: request record not set up");
    return -EFS_EPERM;
  }
  uint8_t *buf = nullptr;
  uint32_t size = 0;
  int r = engine_image_buffer(&buf, &size);
  if (r < 0) return r;
  fs_golden_begin(buf, size, index);
  const golden_list &l = g_golden.lists[index];
  for (uint32_t i = 0; i < l.count; i++) fs_golden_add_file(l.paths[i]);
  uint32_t total = fs_golden_finish();
  r = efs_engine_request_46("/", (uint32_t)(uintptr_t)buf, total, index) == 0 ? 0 : -efs_errno;
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "golden copy image of list %d handed over: %d", index, r);
  return r;
}

void golden_worker() {
  uint8_t type;
  {
    vekt_mutex_guard hold(&g_golden.mutex);
    if (g_golden.state != golden_state::requested) ERR_FATAL(g_golden.state, 0, 0);
    type = g_golden.type;
  }
  int r;
  {
    vekt_mutex_guard api(&efs_api_lock);
    efs_global_guard global;
    switch (type) {
    case 1:
      r = efs_make_golden_copy("/") == 0 ? 0 : -efs_errno;
      break;
    case 2:
    case 3:
    case 4:
      r = golden_list_image(type - 2u);
      break;
    default:
      ERR_FATAL(type, 0, 0);
    }
  }
  vekt_mutex_guard hold(&g_golden.mutex);
  g_golden.result = r < 0 ? -r : 0;
  g_golden.state = golden_state::idle;
}

void golden_restore() {
  // The restore writes with efs_put, which takes the library calls' lock: it
  // comes before the global lock, as for every other caller.
  vekt_mutex_guard api(&efs_api_lock);
  efs_aux_guard aux;
  efs_global_guard global;
  if (!g_golden_ready.load()) ERR_FATAL(0, 0, 0);
  if (fs_golden_marker_create() != 1) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "golden restore: already done");
    return;
  }
  uint8_t *buf = nullptr;
  uint32_t size = 0;
  int r = engine_image_buffer(&buf, &size);
  if (r < 0) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "golden restore: no image buffer (%d)", -r);
    return;
  }
  if (fs_golden_open(buf, size) != 0) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "golden restore: no image");
    return;
  }
  fs_golden_entry e;
  int n;
  while ((n = fs_golden_next_file(&e)) == 1) {
    if (e.group >= 3) ERR_FATAL(e.group, 0, 0);
    // Only the files of the group's own list are written back: the image
    // lies on flash and may name any path.
    if (!efs_golden_list_contains(e.path, e.group)) continue;
    // Parents are made as needed: the file's directory may be gone.
    int w = efs_put(e.path, e.data, e.size, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC | EFS_O_AUTODIR, 0x1A4);
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "golden restore: file of %d bytes written back: %d", e.size, w);
  }
  if (n < 0) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "golden restore: image damaged, restore stopped");
    return;
  }
  fs_golden_close_check();
}

void sync_signal() {
  if (efs_sync("/") == 0) return;
  int32_t e = efs_errno;
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "efs sync failed: %d", e);
  if (e != EFS_ENODEV && e != EFS_ETIMEDOUT && e != EFS_EPERM) ERR_FATAL(e, 0, 0);
}

}  // namespace

extern "C" {

// The host's file commands never reach the file system's own tree nor the
// secure store: the rule refuses every operation below either.
void fs_task_protect_private_trees(void) {
  static const char *const kTrees[] = {"/.efs_private", "/safe"};
  efs_access_rule_add(kTrees, 2, [](const char *, uint32_t) { return 0; });
}

int efs_initialize(const fs_task_root *root) {
  uint64_t start = fs_util_time_ms();
  efs_set_shutdown_flag(0);
  if (!efs_task.sig) {
    efs_task.thread = fs_os_self();
    fs_os_sig_init(&g_sig);
    efs_task.sig = &g_sig;
  }
  fs_os_errno_init();
  fs_counters_init();
  fs_malloc_init();
  // The descriptor table was reset before the global lock was first taken
  // (efs_api_init makes that lock anew).
  efs_vnode_init();
  if (root && root->register_fs) root->register_fs();
  // The image's own root, ZOD2, is registered first.
  if (!root) efs_register_fs("ZOD2", fs_zod2_instance());
  efs_nodev_register();
  if (root) {
    int r = efs_mount_root(root->type, root->data);
    if (r < 0) ERR_FATAL(-r, 0, 0);
  } else {
    // ZOD2 on "0:ZOD2APPS", formatting a blank chip. A chip whose file
    // system cannot be mounted (and which is not blank) is left as it is and
    // the module starts without it: a fatal stop here would come again at
    // every boot, and formatting is the user's decision.
    int r = efs_mount_root("ZOD2", nullptr);
    if (r == -EFS_ENODEV)
      F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "efs: the file system on 0:ZOD2APPS cannot be mounted: started without it");
    else if (r < 0)
      ERR_FATAL(-r, 0, 0);
  }
  efs_task.reserved[0] = efs_task.reserved[1] = 0;
  fs_diag_init();
  bool mounted = efs_root_vnode() != nullptr;
  if (mounted) {
    make_private_dir("/.efs_private");
    make_private_dir("/safe");
    if (fs_lib_iter_dir_reset() != 0) F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "efs: walk stack not emptied (%d)", efs_errno);
  }
  fs_task_protect_private_trees();
  fs_profile_init();
  // Both need the root: the journal lies on it and the streams align to its
  // block size.
  if (mounted) {
    efs_rollback_recover();
    efs_stream_init();
  }
  fs_malloc_disable();
  if (mounted) {
    efs_nameidata nd;
    int r = efs_namei(&nd, "/", EFS_O_NOFOLLOW);
    if (r < 0 || !nd.vp) ERR_FATAL(-r, 0, 0);
    EFS_SLOT(nd.vp->vops, EFS_SLOT_POST_MOUNT)(nd.vp, 0, 0, 0);
    efs_vnode_drop(nd.dvp);
    efs_vnode_drop(nd.vp);
  }
  uint32_t elapsed = (uint32_t)(fs_util_time_ms() - start);
  fs_profile_handle boot;
  fs_profile_start(&boot, 130);
  fs_profile_add_int(&boot, (int32_t)elapsed);
  fs_profile_stop(&boot);
  fs_profile_end(&boot);
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "efs: started in %d ms", elapsed);
  fs_os_mutex_init(&g_golden.mutex);
  g_golden.thread = efs_task.thread;
  g_golden.sig = efs_task.sig;
  if (!g_golden.thread || !g_golden.sig) ERR_FATAL(0, 0, 0);
  g_golden.start_ms = fs_util_time_ms();
  g_golden_ready.store(true);
  fs_golden_files_register();
  return 0;
}

void fs_task(uint32_t argument) {
  const fs_task_root *root = reinterpret_cast<const fs_task_root *>((uintptr_t)argument);
  rcinit_register_termfn_group(0, fs_task_term_group0);
  rcinit_register_termfn_group(7, fs_task_term_group7);
  make_outer_locks();
  efs_api_init();
  fs_os_mutex_lock(&efs_api_lock);
  efs_global_lock();
  // Known before the hand-shake: the start-up of group 3 may signal the
  // restore while this task, below the framework's priority, has not yet
  // run its initialisation; the bit stays set until the loop.
  efs_task.thread = fs_os_self();
  fs_os_sig_init(&g_sig);
  efs_task.sig = &g_sig;
  rcinit_handshake_startup();
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "efs task started");
  g_hb.mask = FS_TASK_WAIT_MASK;
  if (efs_initialize(root) != 0) ERR_FATAL(0, 0, 0);
  uint32_t period;
  g_hb.period_ms = read_u32(FS_HEARTBEAT_CFG, &period) ? period : 0;
  if (g_hb.period_ms) {
    fs_os_def_timer(&g_hb.timer, efs_task.thread, &g_sig, FS_TASK_SIG_HEARTBEAT);
    heartbeat_fire();
  }
  efs_global_unlock();
  fs_os_mutex_unlock(&efs_api_lock);
  for (;;) {
    uint32_t sigs = fs_os_wait_sigs(&g_sig, g_hb.mask);
    if (sigs & FS_TASK_SIG_HEARTBEAT) {
      // Cleared whatever the period: a stray bit with the heartbeat off would
      // otherwise wake the task for ever.
      fs_os_clr_sigs(efs_task.thread, &g_sig, FS_TASK_SIG_HEARTBEAT);
      heartbeat_fire();
    }
    if (sigs & FS_TASK_SIG_SYNC) {
      fs_os_clr_sigs(efs_task.thread, &g_sig, FS_TASK_SIG_SYNC);
      sync_signal();
    }
    if (sigs & FS_TASK_SIG_GOLDEN) {
      fs_os_clr_sigs(efs_task.thread, &g_sig, FS_TASK_SIG_GOLDEN);
      golden_worker();
    }
    if (sigs & FS_TASK_SIG_RESTORE) {
      fs_os_clr_sigs(efs_task.thread, &g_sig, FS_TASK_SIG_RESTORE);
      F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "golden restore: start");
      golden_restore();
      F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "golden restore: end");
    }
    if (sigs & FS_TASK_SIG_HOOK) {
      fs_os_clr_sigs(efs_task.thread, &g_sig, FS_TASK_SIG_HOOK);
      F3_MSG(F3_SSID_DFLT, F3_LVL_LOW, "efs task: hook signal");
    }
    if (sigs & FS_TASK_SIG_SPARE) fs_os_clr_sigs(efs_task.thread, &g_sig, FS_TASK_SIG_SPARE);
  }
}

void efs_rcinit_group_3_func(void) {
  if (!efs_task.thread || !efs_task.sig) ERR_FATAL(0, 0, 0);
  fs_os_set_sigs(efs_task.thread, efs_task.sig, FS_TASK_SIG_RESTORE);
}

uint32_t fs_task_heartbeat_period(void) { return g_hb.period_ms; }
uint32_t fs_task_heartbeat_count(void) { return g_hb.fired; }

int efs_golden_copy_request(uint8_t type, const char *path) {
  if (!path || !path[0] || type < 1 || type > 4) return fail(EFS_EINVAL);
  if (!g_golden_ready.load()) return fail(EFS_EPERM);
  {
    vekt_mutex_guard hold(&g_golden.mutex);
    if (g_golden.state == golden_state::requested) return fail(EFS_EBUSY);
    g_golden.state = golden_state::requested;
    g_golden.result = 0;
  }
  efs_global_lock();
  g_golden.type = type;
  fs_os_set_sigs(g_golden.thread, g_golden.sig, FS_TASK_SIG_GOLDEN);
  efs_global_unlock();
  return 0;
}

int efs_golden_copy_status(const char *, uint32_t *status) {
  if (!status) return fail(EFS_EINVAL);
  if (!g_golden_ready.load()) return fail(EFS_EPERM);
  bool pending;
  int32_t result;
  {
    vekt_mutex_guard hold(&g_golden.mutex);
    pending = g_golden.state == golden_state::requested;
    result = g_golden.result;
  }
  if (pending) {
    *status = 1;
    return 0;
  }
  *status = 2;
  return result ? fail(result) : 0;
}

int efs_golden_list_register(uint32_t index, const char *const *list, uint32_t count) {
  if (index > 2 || !list || !count) return -1;
  g_golden.lists[index] = golden_list{list, count, {0, 0, 0}};
  return 0;
}

int efs_golden_list_contains(const char *path, uint32_t index) {
  if (!path || !path[0] || index > 3) ERR_FATAL(index, 0, 0);
  const golden_list &l = g_golden.lists[index];
  size_t n = strlen(path);
  for (uint32_t i = 0; i < l.count; i++)
    if (strlen(l.paths[i]) == n && memcmp(l.paths[i], path, n) == 0) return 1;
  return 0;
}

void efs_golden_sync_hooks(uintptr_t a, uintptr_t b) {
  if (g_hooks.set_a || g_hooks.set_b) ERR_FATAL(a, b, 0);
  g_hooks = sync_hooks{true, true, a, b, {0, 0, 0}};
}

int efs_image_open(const char *, uint32_t) { return fail(g_image.open ? EFS_EMFILE : EFS_EPERM); }
int32_t efs_image_read(void *session, void *buf, uint32_t length) {
  if (!session || !buf || !length || !g_image.open) return fail(EFS_EINVAL);
  return fail(EFS_EINVAL);
}
int efs_image_close(void *session) {
  if (!session || !g_image.open) return fail(EFS_EINVAL);
  g_image = image_session{};
  return 0;
}

int efs_shutdown(int mode) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "efs shutdown, mode %d", mode);
  efs_stat_type st;
  const char *counter = mode == 0 ? FS_SHUTDOWN_FROM_RCINIT : mode == 1 ? FS_SHUTDOWN_FROM_CM : nullptr;
  if (counter && efs_stat(FS_SHUTDOWN_LOG_CFG, &st) == 0) {
    uint32_t count;
    count = read_u32(counter, &count) ? count + 1 : 1;
    uint8_t b[4] = {(uint8_t)count, (uint8_t)(count >> 8), (uint8_t)(count >> 16), (uint8_t)(count >> 24)};
    efs_put(counter, b, sizeof b, EFS_O_CREAT, 0x1B6);
  }
  efs_errno = 0;
  uint32_t force = 0;
  if (!read_u32(FS_FORCE_SHUTDOWN_SYNC, &force)) force = 0;
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "efs shutdown: force sync %d, errno %d", force, efs_errno);
  efs_set_shutdown_flag(0);
  int r = efs_sync_with("/", force, 1);
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "efs shutdown: sync %d (%d)", r, r ? efs_errno : 0);
  return r;
}

void fs_task_term_group7(void *) {
  // Applications have stopped: no synchronisation between here and the
  // final one.
  efs_set_shutdown_flag(1);
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "efs: applications stopped");
}

void fs_task_term_group0(void *) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "efs: shutting down");
  efs_shutdown(0);
}

}  // extern "C"

