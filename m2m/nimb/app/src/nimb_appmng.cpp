// The application manager: the list of applications in /mod, the task
// "TskAppStart" that runs every module operation, the automatic start with
// its delays, and the requests of callers and applications.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app_module.h"
#include "efs.h"
#include "nimb_app_internal.h"
#include "nimb_appmng.h"
#include "nimb_os.h"
#include "nimb_os_task.h"
#include "tx_api.h"
#include "txm_module.h"

namespace {

constexpr uint32_t kTaskStack = 2048;
constexpr uint32_t kTaskPriority = 231;
constexpr uint32_t kQueueBytes = 80;
constexpr const char *kModuleName = "skerry_module";

struct appmng_msg {
  uint32_t primitive;
  nimb_app_handle *handle;
};
static_assert(sizeof(appmng_msg) == 8, "the queue's message is two words");

struct appmng_state {
  uint8_t kill_requested;
  uint8_t status;
  nimb_task_record *task;
  nimb_os_q_t queue;
  TX_TIMER *m2m_timer;
  nimbList_record *apps;
  uint32_t max_arg_len;
};
appmng_state g;

// ---- timers (the kernel's one-shot timers; expiries only post)

TX_TIMER *timer_make(const char *name, uint32_t seconds, void (*expiry)(ULONG), ULONG argument) {
  auto *t = static_cast<TX_TIMER *>(nimb_os_calloc(1, sizeof(TX_TIMER)));
  if (!t) return nullptr;
  ULONG ticks = nimb_os_ms2ticks(seconds * 1000u);
  if (ticks == 0) ticks = 1;
  if (tx_timer_create(t, const_cast<CHAR *>(name), expiry, argument, ticks, 0, TX_AUTO_ACTIVATE) != TX_SUCCESS) {
    nimb_os_free(t);
    return nullptr;
  }
  return t;
}

void timer_drop(TX_TIMER **t) {
  if (!*t) return;
  tx_timer_deactivate(*t);
  tx_timer_delete(*t);
  nimb_os_free(*t);
  *t = nullptr;
}

uint32_t post(uint32_t primitive, nimb_app_handle *h, ULONG wait) {
  if (!g.queue) return NIMB_APPMNG_RESULT_ERROR;
  appmng_msg m{primitive, h};
  uint32_t r = nimb_os_q_tx(g.queue, &m, wait, 0);
  if (r != 0) nimb_app_log(2, "Send message to appHandle_Q queue failed; error %d", static_cast<int>(r));
  return r == 0 ? 0 : NIMB_APPMNG_RESULT_ERROR;
}

void m2m_expiry(ULONG) {
  // A kill before the expiry cancels the automatic start.
  if (g.kill_requested) return;
  post(START_ALL_APP, nullptr, TX_NO_WAIT);
}

void app_delay_expiry(ULONG handle) { post(APP_LOAD, reinterpret_cast<nimb_app_handle *>(handle), TX_NO_WAIT); }

// ---- the application list

int32_t app_compare(uintptr_t key, uintptr_t item) {
  auto *h = reinterpret_cast<nimb_app_handle *>(item);
  auto *k = reinterpret_cast<nimb_app_handle *>(key);
  if (!h->entry || !k->entry) return 1;
  return strcmp(k->entry->name, h->entry->name);
}

void module_release(nimb_app_handle *h) {
  auto *r = static_cast<app_module_record *>(h->module);
  if (!r) return;
  if (r->module.txm_module_instance_state == TXM_MODULE_STARTED) {
    txm_module_manager_stop(&r->module);
    app_module_running_set(r, 0);
  }
  if (r->module.txm_module_instance_id == TXM_MODULE_ID) {
    app_module_space_delete(r);
    txm_module_manager_unload(&r->module);
  }
  nimb_os_free(r);
  h->module = nullptr;
}

void app_free(uintptr_t item) {
  auto *h = reinterpret_cast<nimb_app_handle *>(item);
  module_release(h);
  timer_drop(reinterpret_cast<TX_TIMER **>(&h->timer));
  h->magic = 0;
  nimb_os_free(h);
}

nimbList_callbacks g_app_callbacks = {.compare = app_compare, .free = app_free};

int32_t find_by_name(const char *name) {
  if (!g.apps || !name) return -1;
  nimbList_lock(g.apps);
  int32_t i = 0, found = -1;
  for (nimbList_node *n = g.apps->head; n; n = n->next, i++) {
    auto *h = reinterpret_cast<nimb_app_handle *>(n->item);
    if (h->entry && strcmp(h->entry->name, name) == 0) {
      found = i;
      break;
    }
  }
  nimbList_unlock(g.apps);
  return found;
}

int32_t position_of(nimb_app_handle *h) {
  if (!g.apps) return -1;
  nimbList_lock(g.apps);
  int32_t i = 0, found = -1;
  for (nimbList_node *n = g.apps->head; n; n = n->next, i++)
    if (reinterpret_cast<nimb_app_handle *>(n->item) == h) {
      found = i;
      break;
    }
  nimbList_unlock(g.apps);
  return found;
}

uint32_t handle_check(nimb_app_handle *h) {
  if (!h) return NIMB_APPMNG_RESULT_BAD_ARG;
  if (h->magic != NIMB_APPMNG_MAGIC) return NIMB_APPMNG_RESULT_MAGIC;
  if (!g.apps || nimbList_count(g.apps) <= 0) return NIMB_APPMNG_RESULT_INI_PARSE;
  if (position_of(h) < 0) return NIMB_APPMNG_RESULT_NOT_IN_LIST;
  return 0;
}

void free_lists() {
  nimb_appIni_freeList();
  if (g.apps) nimbList_destroy(&g.apps);
  g.apps = nullptr;
}

nimb_app_handle *make_handle(nimb_app_ini_entry *e) {
  auto *h = static_cast<nimb_app_handle *>(nimb_os_calloc(1, sizeof(nimb_app_handle)));
  if (!h) return nullptr;
  h->magic = NIMB_APPMNG_MAGIC;
  h->entry = e;
  h->delay = e->delay;
  h->run = e->run;
  h->flags = static_cast<uint8_t>((e->run & 1u) ? NIMB_APP_FLAG_RUN : 0u);
  return h;
}

uint32_t delete_item(nimb_app_handle *h) {
  int32_t at = position_of(h);
  if (at < 0) return NIMB_APPMNG_RESULT_NOT_IN_LIST;
  if (!nimb_appIni_removeApp(h->entry->name)) return NIMB_APPMNG_RESULT_ERROR;
  // The entry went with the ini list; the handle must not name it.
  h->entry = nullptr;
  if (nimbList_removeAt(g.apps, at) < 0) return NIMB_APPMNG_RESULT_NOT_IN_LIST;
  if (nimbList_count(g.apps) == 0) nimbList_destroy(&g.apps);
  return 0;
}

uint32_t update() {
  if (!g.apps) nimb_appIni_read();
  nimbList_record *entries = nimb_appIni_getList();
  if (!entries || nimbList_count(entries) <= 0) return NIMB_APPMNG_UPDATE_RESULT_SUCCESS;
  for (int32_t i = 0; i < nimbList_count(entries); i++) {
    auto *e = reinterpret_cast<nimb_app_ini_entry *>(nimbList_getAt(entries, i));
    if (!e || find_by_name(e->name) >= 0) continue;
    nimb_app_handle *h = make_handle(e);
    if (!h) return NIMB_APPMNG_UPDATE_RESULT_ALLOC_ERROR;
    if (!g.apps) g.apps = nimbList_create(NIMBLIST_OWNS_ITEMS, &g_app_callbacks);
    if (!g.apps || nimbList_add(g.apps, reinterpret_cast<uintptr_t>(h)) < 0) {
      nimb_os_free(h);
      return NIMB_APPMNG_UPDATE_RESULT_LIST_ERROR;
    }
  }
  for (int32_t i = 0; g.apps && i < nimbList_count(g.apps);) {
    auto *h = reinterpret_cast<nimb_app_handle *>(nimbList_getAt(g.apps, i));
    if (!h || !h->entry) return NIMB_APPMNG_UPDATE_RESULT_POINTER_ERROR;
    if (!nimb_appIni_appFileExists(h->entry->name)) {
      if (delete_item(h) != 0) return NIMB_APPMNG_UPDATE_RESULT_REMOVE_ERROR;
      continue;
    }
    i++;
  }
  if (nimb_appMng_iniExists() == 0 && nimb_appIni_getList() && !nimb_appIni_write())
    return NIMB_APPMNG_UPDATE_RESULT_WRITE_INI_ERROR;
  return NIMB_APPMNG_UPDATE_RESULT_SUCCESS;
}

uint32_t checked_update() {
  uint32_t r = update();
  if (r != NIMB_APPMNG_UPDATE_RESULT_SUCCESS) {
    nimb_app_log(2, "nimb_appMng_update result %u", static_cast<unsigned>(r));
    free_lists();
    return NIMB_APPMNG_RESULT_UPDATE;
  }
  return 0;
}

// ---- module load, start and stop (on "TskAppStart" only)

uint32_t virt_base(const app_module_record *r) { return r->module.txm_module_instance_areas.code_start; }

uint32_t app_mng_load_start(nimb_app_handle *h, const char *name, const char *path);

uint32_t app_mng_start(nimb_app_handle *h) {
  if (!h || !h->entry) return NIMB_APPMNG_RESULT_BAD_ARG;
  const char *name = h->entry->name;
  // From the nimb pool, not the host's heap: the module this starts runs
  // above this task, and a run that ends meanwhile leaves the task where
  // it stands.
  const uint32_t path_size = static_cast<uint32_t>(strlen(name)) + 7;
  char *path = static_cast<char *>(nimb_os_calloc(1, path_size));
  if (!path) {
    nimb_app_log(2, "app_mng_start file_path calloc error");
    return NIMB_APPMNG_RESULT_ERROR;
  }
  snprintf(path, path_size, NIMB_APPMNG_DIR "/%s", name);
  const uint32_t result = app_mng_load_start(h, name, path);
  nimb_os_free(path);
  return result;
}

uint32_t app_mng_load_start(nimb_app_handle *h, const char *name, const char *path) {
  auto *r = static_cast<app_module_record *>(h->module);
  if (r) {
    UINT s = app_module_start_check(r) == 0 ? txm_module_manager_start(&r->module) : TX_NOT_DONE;
    if (s == TX_SUCCESS && app_module_running_set(r, 1) != 0) {
      txm_module_manager_stop(&r->module);
      s = TX_NOT_DONE;
    }
    if (s == TX_SUCCESS) {
      nimb_app_log(3, "Skerry:pModInstance != NULL app %s STARTED ", name);
      return 0;
    }
    nimb_app_log(2, "Skerry:pModInstance != NULL app %s NOT STARTED! error: %d ", name, static_cast<int>(s));
    return NIMB_APPMNG_RESULT_ERROR;
  }
  r = static_cast<app_module_record *>(nimb_os_calloc(1, sizeof(app_module_record)));
  if (!r) return NIMB_APPMNG_RESULT_NO_MEMORY;
  h->module = r;
  uint32_t result = NIMB_APPMNG_RESULT_ERROR;
  bool loaded = false, mapped = false;
  app_module_set_option(r, APP_STORAGE_EFS);
  // Every application loads under the one module name the families'
  // ownership is checked against; the console names each by its file.
  app_module_console_name_set(r, name);
  int s = app_module_load(r, kModuleName, 0, path);
  if (s != 0) {
    nimb_app_log(2, "Skerry: file %s NOT LOADED! error %d ", path, s);
  } else {
    loaded = true;
    // Only an image the module loader has authenticated may run: its
    // segments checked against its hash segment by the secure world.
    if (app_module_is_elf(r, path, 1) != 0 || app_module_authenticate(r) != 0) {
      nimb_app_log(2, "Skerry: file %s NOT LOADED! error %d ", path, APP_ERR_INVALID);
    } else if ((s = app_module_prepare(r)) != 0) {
      nimb_app_log(2, "Skerry: file %s NOT MAPPED! invalid MMU setup erro %d ", path, s);
    } else {
      mapped = true;
      h->phys_base = r->data_virt;
      nimb_app_log(4, "app_mng_start vekt_mapping  module_phys_base: %d size: %d", static_cast<int>(h->phys_base),
                   static_cast<int>(r->data_size));
      nimb_app_log(4, "app_mng_start txm_module_instance_virt_base: %d  app_tostart->address: %d",
                   static_cast<int>(virt_base(r)), static_cast<int>(h->entry->address));
      if (h->entry->address != virt_base(r)) nimb_appIni_setItem(name, NIMB_APPINI_ITEM_ADDRESS, 0, virt_base(r));
      if ((s = app_module_start_check(r)) == 0 && txm_module_manager_start(&r->module) == TX_SUCCESS) {
        if (app_module_running_set(r, 1) == 0) {
          nimb_app_log(3, "Skerry: app %s STARTED ", name);
          return 0;
        }
        txm_module_manager_stop(&r->module);
      }
      nimb_app_log(2, "Skerry: app %s NOT STARTED! error: %d ", name, s);
    }
  }
  if (mapped) app_module_space_delete(r);
  if (loaded) txm_module_manager_unload(&r->module);
  nimb_os_free(r);
  h->module = nullptr;
  return result;
}

uint32_t app_mng_stop(nimb_app_handle *h) {
  if (!h) return NIMB_APPMNG_RESULT_BAD_ARG;
  auto *r = static_cast<app_module_record *>(h->module);
  if (!r) {
    nimb_app_log(2, "app_mng_stop ERROR module NULL");
    return NIMB_APPMNG_RESULT_ERROR;
  }
  if (txm_module_manager_stop(&r->module) != TX_SUCCESS) {
    nimb_app_log(2, "app_mng_stop ERROR module stop");
    return NIMB_APPMNG_RESULT_ERROR;
  }
  app_module_running_set(r, 0);
  nimb_app_log(4, "app_mng_stop end >>> ok");
  return 0;
}

void set_state(nimb_app_handle *h, uint8_t state) {
  h->flags = static_cast<uint8_t>((h->flags & ~NIMB_APP_STATE_MASK) | state);
}

void appMngThread(ULONG argument) {
  auto q = reinterpret_cast<nimb_os_q_t>(argument);
  for (;;) {
    appmng_msg m{};
    if (nimb_os_q_rx(q, &m, TX_WAIT_FOREVER) != 0) continue;
    nimb_app_handle *h = m.handle;
    switch (m.primitive) {
    case APP_LOAD:
      if (!h) {
        nimb_app_log(2, "appMngThread APP_LOAD pAppMngHandle == NULL");
        break;
      }
      // A handle deleted while its load was on the way is no longer ours:
      // looked up among the list's own before anything of it is read.
      if (position_of(h) < 0) break;
      timer_drop(reinterpret_cast<TX_TIMER **>(&h->timer));
      if (h->is_running) {
        nimb_app_log(3, "appMngThread APP_LOAD pAppMngHandle is_running TRUE");
      } else if (app_mng_start(h) == 0) {
        h->is_running = 1;
        set_state(h, NIMB_APP_STATE_STARTED);
        nimb_app_log(3, "appMngThread app_mng_start app: %s STARTED", h->entry->name);
      } else {
        nimb_app_log(2, "appMngThread APP_LOAD pAppMngHandle == NIMB_APPMNG_RESULT_ERROR");
      }
      break;
    case APP_UNLOAD:
      if (!h) {
        nimb_app_log(2, "appMngThread APP_UNLOAD pAppMngHandle == NULL");
        break;
      }
      if (position_of(h) < 0) break;
      if (!h->is_running) {
        nimb_app_log(3, "appMngThread APP_UNLOAD pAppMngHandle is_running FALSE");
      } else if (app_mng_stop(h) == 0) {
        h->is_running = 0;
        set_state(h, NIMB_APP_STATE_STOPPED);
        nimb_app_log(3, "appMngThread app_mng_start app: %s STOPPED", h->entry->name);
      } else {
        nimb_app_log(2, "appMngThread APP_UNLOAD pAppMngHandle == NIMB_APPMNG_RESULT_ERROR");
      }
      break;
    case START_ALL_APP:
      timer_drop(&g.m2m_timer);
      for (int32_t i = 0; g.apps && i < nimbList_count(g.apps);) {
        auto *a = reinterpret_cast<nimb_app_handle *>(nimbList_getAt(g.apps, i));
        if (!a || !(a->flags & NIMB_APP_FLAG_RUN)) {
          i++;
          continue;
        }
        if (select_start_app_on_delay(a) != 0) {
          nimb_app_log(2, "appMngThread START_ALL_APP nimb_appMng_start ERROR");
          if (handle_check(a) == 0 && delete_item(a) == 0) continue;
        }
        i++;
      }
      break;
    default: nimb_app_log(2, "appMngThread error default case"); break;
    }
  }
}

void teardown_task() {
  if (g.task) nimb_os_task_delete(g.task);
  g.task = nullptr;
  if (g.queue) nimb_os_q_deinit(g.queue);
  g.queue = nullptr;
}

// The arguments of an entry are its argument string's words between commas
// and blanks, at most 255 of them; they are read where they stand.
constexpr uint32_t kMaxArgs = 255;

struct arg_word {
  const char *text;
  uint32_t length;
};

bool arg_separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// The next word from *at on, or false past the last one (or the 255th).
bool next_arg(const char **at, uint32_t *count, arg_word *word) {
  const char *p = *at;
  if (!p || *count >= kMaxArgs) return false;
  while (*p && arg_separator(*p)) p++;
  if (!*p) return false;
  const char *start = p;
  while (*p && !arg_separator(*p)) p++;
  *at = p;
  (*count)++;
  *word = {start, static_cast<uint32_t>(p - start)};
  return true;
}

// The number of words, and word number index (from 1) when there is one.
uint32_t arg_at(const char *args, uint32_t index, arg_word *found) {
  uint32_t count = 0;
  arg_word w{};
  for (const char *at = args; next_arg(&at, &count, &w);)
    if (count == index) *found = w;
  return count;
}

// The argument string with word number index (from 1) replaced by value, or
// value appended when index is past the last word; words joined by ",".
// From the nimb pool; null when it has no room.
char *args_with(const char *args, uint32_t index, const char *value, uint32_t value_length) {
  char *out = static_cast<char *>(nimb_os_malloc(static_cast<uint32_t>(strlen(args)) + value_length + 2));
  if (!out) return nullptr;
  uint32_t used = 0, count = 0, words = 0;
  auto put = [&](const char *text, uint32_t length) {
    if (words++) out[used++] = ',';
    memcpy(out + used, text, length);
    used += length;
  };
  arg_word w{};
  for (const char *at = args; next_arg(&at, &count, &w);) {
    if (count == index) put(value, value_length);
    else put(w.text, w.length);
  }
  if (index > count) put(value, value_length);
  out[used] = '\0';
  return out;
}

}  // namespace

extern "C" uint32_t nimb_appMng_update(void) { return checked_update(); }

namespace {

// The queue, the task and the automatic start of a manager whose list is up
// to date; on a failure the caller takes down what was made.
uint32_t start_task(uint8_t run, uint8_t delay) {
  nimb_os_attr_t attr = nullptr;
  uint32_t r = nimb_os_q_setAttrItem(&attr, 4, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_Q_ITEM_WORDS,
                                     NIMB_OS_Q_ITEM_BUFFER_SIZE, 0u, reinterpret_cast<uint32_t>("tskAppSupport_Q"),
                                     2u, kQueueBytes);
  if (r == 0) r = nimb_os_q_init(&g.queue, &attr);
  if (attr) nimb_os_q_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  if (r != 0) {
    g.queue = nullptr;
    nimb_app_log(2, "nimb_appMng_init nimb_os_q_init error EXIT");
    return NIMB_APPMNG_RESULT_ERROR;
  }
  r = nimb_os_task_create(&g.task, "TskAppStart", appMngThread, reinterpret_cast<ULONG>(g.queue), kTaskStack,
                          kTaskPriority, kTaskPriority);
  if (r != 0) {
    nimb_app_log(2, "nimb_appMng_init Thread creation failed; error %d", static_cast<int>(r));
    g.task = nullptr;
    return NIMB_APPMNG_RESULT_ERROR;
  }
  if (run == NIMB_APPMNG_RUN_AT_ONCE && post(START_ALL_APP, nullptr, TX_WAIT_FOREVER) != 0)
    return NIMB_APPMNG_RESULT_ERROR;
  if (run == NIMB_APPMNG_RUN_AFTER_DELAY) {
    g.m2m_timer = timer_make("tmr_m2m_run", delay, m2m_expiry, 0);
    if (!g.m2m_timer) {
      nimb_app_log(2, "nimb_os_tmr_setAttrItem ERROR");
      return NIMB_APPMNG_RESULT_ERROR;
    }
  }
  return 0;
}

}  // namespace

extern "C" uint32_t nimb_appMng_init(void) {
  int read = nimb_appIni_read_checked();
  if (read == 0) return NIMB_APPMNG_RESULT_INI_OPEN;
  if (read < 0) return NIMB_APPMNG_RESULT_INI_PARSE;
  uint8_t run = nimb_appIni_getRun();
  if (run != NIMB_APPMNG_RUN_NONE && run != NIMB_APPMNG_RUN_AT_ONCE && run != NIMB_APPMNG_RUN_AFTER_DELAY) {
    g.status = NIMB_APPMNG_STATUS_CONFIG_ERROR;
    nimb_app_log(2, "nimb_appMng_init m2m_total_run unknown");
    return NIMB_APPMNG_RESULT_M2M;
  }
  if (run == NIMB_APPMNG_RUN_NONE) {
    g.status = NIMB_APPMNG_STATUS_DISABLED;
    nimb_app_log(3, "nimb_appMng_init m2m_total_run = 0");
    return 0;
  }
  uint8_t delay = nimb_appIni_getDelay();
  if (run == NIMB_APPMNG_RUN_AT_ONCE && delay != 0 && !nimb_appIni_setM2m(0, NIMB_APPMNG_RUN_AT_ONCE)) {
    nimb_app_log(2, "nimb_appMng_init ini_app_mod_m2m_fields save to ini FALSE ");
    return NIMB_APPMNG_RESULT_INI_OPEN;
  }
  if (run == NIMB_APPMNG_RUN_AFTER_DELAY && (delay < NIMB_APPMNG_RUN_DELAY_MIN || delay > NIMB_APPMNG_RUN_DELAY_MAX)) {
    g.status = NIMB_APPMNG_STATUS_CONFIG_ERROR;
    nimb_app_log(2, "nimb_appMng_init m2m_total_delay error");
    return NIMB_APPMNG_RESULT_M2M;
  }
  if (checked_update() != 0) return NIMB_APPMNG_RESULT_UPDATE;
  g.status = NIMB_APPMNG_STATUS_RUNNING;
  const uint32_t result = start_task(run, delay);
  if (result != 0) {
    teardown_task();
    free_lists();
  }
  return result;
}

extern "C" uint32_t select_start_app_on_delay(nimb_app_handle *h) {
  if (checked_update() != 0) return NIMB_APPMNG_RESULT_UPDATE;
  if (!g.queue) {
    nimb_app_log(2, "select_start_app_on_delay delay_period appHandle_Q = NIMB_OS_Q_INVALID");
    return NIMB_APPMNG_RESULT_ERROR;
  }
  if (uint32_t c = handle_check(h)) return c;
  int32_t at = position_of(h);
  if (check_crc_single_app(g.apps, at) != 0) {
    verifyAndRestoreBackupApp(at);
    return NIMB_APPMNG_RESULT_INTEGRITY;
  }
  verifyAndStoreBackupApp(at);
  if (h->delay == 0) {
    nimb_app_log(4, "app_tostart->delay == 0");
    return post(APP_LOAD, h, TX_WAIT_FOREVER);
  }
  timer_drop(reinterpret_cast<TX_TIMER **>(&h->timer));
  TX_TIMER *t = timer_make(h->entry->name, h->delay, app_delay_expiry, reinterpret_cast<ULONG>(h));
  if (!t) {
    nimb_app_log(2, "nimb_os_tmr_init ERROR");
    return NIMB_APPMNG_RESULT_ERROR;
  }
  h->timer = t;
  return 0;
}

extern "C" uint32_t nimb_appMng_stop(nimb_app_handle *h) {
  if (checked_update() != 0) return NIMB_APPMNG_RESULT_UPDATE;
  if (!g.queue) {
    nimb_app_log(2, "select_start_app_on_delay delay_period appHandle_Q = NIMB_OS_Q_INVALID");
    return NIMB_APPMNG_RESULT_ERROR;
  }
  if (uint32_t c = handle_check(h)) return c;
  if (h->is_running) return post(APP_UNLOAD, h, TX_WAIT_FOREVER);
  timer_drop(reinterpret_cast<TX_TIMER **>(&h->timer));
  return NIMB_APPMNG_RESULT_NOT_RUNNING;
}

extern "C" uint32_t nimb_appMng_deleteItem(nimb_app_handle *h) {
  if (checked_update() != 0) return NIMB_APPMNG_RESULT_UPDATE;
  if (uint32_t c = handle_check(h)) return c;
  return delete_item(h);
}

extern "C" uint32_t nimb_appMng_setItem(nimb_app_handle *h, uint32_t selector, uintptr_t value, uint32_t index) {
  if (checked_update() != 0) return NIMB_APPMNG_RESULT_UPDATE;
  if (uint32_t c = handle_check(h)) return c;
  nimb_app_ini_entry *e = h->entry;
  switch (selector) {
  case NIMB_APPMNG_SET_ARG: {
    if (!g.max_arg_len) return NIMB_APPMNG_RESULT_INI_WRITE;
    if (!e->args) return NIMB_APPMNG_RESULT_BAD_ARG;
    const char *text = reinterpret_cast<const char *>(value);
    if (!text || index == 0) return NIMB_APPMNG_RESULT_BAD_ARG;
    uint32_t length = static_cast<uint32_t>(strlen(text));
    if (length >= g.max_arg_len) length = g.max_arg_len - 1;
    char *joined = args_with(e->args, index, text, length);
    if (!joined) return NIMB_APPMNG_RESULT_NO_MEMORY;
    const int saved = nimb_appIni_setItem(e->name, NIMB_APPINI_ITEM_ARGS, 0, reinterpret_cast<uintptr_t>(joined));
    nimb_os_free(joined);
    return saved ? 0 : NIMB_APPMNG_RESULT_INI_WRITE;
  }
  case NIMB_APPMNG_SET_ARG_MAX: g.max_arg_len = static_cast<uint32_t>(value); return 0;
  case NIMB_APPMNG_SET_DELAY: h->delay = static_cast<uint32_t>(value); return 0;
  case NIMB_APPMNG_SET_INI_DELAY:
    return nimb_appIni_setItem(e->name, NIMB_APPINI_ITEM_DELAY, 0, value) ? 0 : NIMB_APPMNG_RESULT_INI_WRITE;
  case NIMB_APPMNG_SET_RUN:
    h->run = static_cast<uint8_t>(value);
    h->flags = static_cast<uint8_t>((h->flags & ~NIMB_APP_FLAG_RUN) | ((value & 1u) ? NIMB_APP_FLAG_RUN : 0u));
    return 0;
  case NIMB_APPMNG_SET_INI_RUN:
    return nimb_appIni_setItem(e->name, NIMB_APPINI_ITEM_RUN, 0, value) ? 0 : NIMB_APPMNG_RESULT_INI_WRITE;
  default: return NIMB_APPMNG_RESULT_SELECTOR;
  }
}

extern "C" uint32_t nimb_appMng_getItem(nimb_app_handle *h, uint32_t selector, void *output, uint32_t index) {
  if (checked_update() != 0) return NIMB_APPMNG_RESULT_UPDATE;
  if (uint32_t c = handle_check(h)) return c;
  if (!output) return NIMB_APPMNG_RESULT_BAD_ARG;
  nimb_app_ini_entry *e = h->entry;
  auto put = [output](uint32_t v) { memcpy(output, &v, sizeof v); };
  arg_word word{};
  const uint32_t args = arg_at(e->args, index, &word);
  switch (selector) {
  case NIMB_APPMNG_GET_NAME_LEN: put(static_cast<uint32_t>(strlen(e->name))); return 0;
  case NIMB_APPMNG_GET_NAME: memcpy(output, e->name, strlen(e->name) + 1); return 0;
  case NIMB_APPMNG_GET_ADDRESS: put(e->address); return 0;
  case NIMB_APPMNG_GET_ARG_COUNT:
    if (args == 0) return NIMB_APPMNG_RESULT_NO_ARG;
    *static_cast<uint8_t *>(output) = static_cast<uint8_t>(args);
    return 0;
  case NIMB_APPMNG_GET_ARG:
  case NIMB_APPMNG_GET_ARG_LEN:
    if (index == 0 || index > args) return NIMB_APPMNG_RESULT_NO_ARG;
    if (selector == NIMB_APPMNG_GET_ARG) {
      memcpy(output, word.text, word.length);
      static_cast<char *>(output)[word.length] = '\0';
    } else {
      put(word.length);
    }
    return 0;
  case NIMB_APPMNG_GET_DELAY: put(h->delay); return 0;
  case NIMB_APPMNG_GET_INI_DELAY: put(e->delay); return 0;
  case NIMB_APPMNG_GET_RUN: put(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(h->run)))); return 0;
  case NIMB_APPMNG_GET_INI_RUN: put(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(e->run)))); return 0;
  case NIMB_APPMNG_GET_STATE: put(h->flags & NIMB_APP_STATE_MASK); return 0;
  default: return NIMB_APPMNG_RESULT_SELECTOR;
  }
}

extern "C" uint8_t nimb_appMng_getAppCount(void) {
  return g.apps ? static_cast<uint8_t>(nimbList_count(g.apps)) : 0;
}

extern "C" nimb_app_handle *nimb_appMng_getHandleByIndex(uint32_t index) {
  if (!g.apps) return nullptr;
  return reinterpret_cast<nimb_app_handle *>(nimbList_getAt(g.apps, static_cast<int32_t>(index)));
}

extern "C" nimb_app_handle *nimb_appMng_getHandleByName(const char *name) {
  int32_t at = find_by_name(name);
  return at < 0 ? nullptr : nimb_appMng_getHandleByIndex(static_cast<uint32_t>(at));
}

extern "C" int32_t nimb_appMng_add(const char *name, uint32_t mode) {
  if (!name) return -1;
  if (!nimb_appIni_getList()) nimb_appIni_read();
  if (nimb_appIni_getApp(name)) return 0;
  if (!nimb_appIni_addApp(name, 0, nullptr, 0, (mode == 1 || mode == 2) ? 1 : 0)) return -1;
  nimb_app_ini_entry *e = nimb_appIni_getApp(name);
  if (!e) return -1;
  nimb_app_handle *h = make_handle(e);
  if (!h) return -1;
  if (!g.apps) g.apps = nimbList_create(NIMBLIST_OWNS_ITEMS, &g_app_callbacks);
  if (!g.apps || nimbList_add(g.apps, reinterpret_cast<uintptr_t>(h)) < 0) {
    nimb_os_free(h);
    return -1;
  }
  return 0;
}

extern "C" int nimb_appMng_iniExists(void) {
  int fd = efs_open(NIMB_APPMNG_INI, EFS_O_RDONLY);
  if (fd < 0) return 0;
  efs_close(fd);
  return 1;
}

// Cancels the pending automatic start. The task and its queue stay: start
// and stop requests keep working after a kill, and so do the applications
// already running.
extern "C" void nimb_appMng_kill(void) {
  g.kill_requested = 1;
  if (!g.task) return;
  timer_drop(&g.m2m_timer);
}

extern "C" uint8_t nimb_appMng_status(void) { return g.status; }
extern "C" int nimb_appMng_task_alive(void) { return g.task && g.queue ? 1 : 0; }

extern "C" void nimb_appMng_reset_state(void) {
  timer_drop(&g.m2m_timer);
  teardown_task();
  if (g.apps) nimbList_destroy(&g.apps);
  g = appmng_state{};
  nimb_appIni_reset_state();
  nimb_app_check_reset_state();
}
