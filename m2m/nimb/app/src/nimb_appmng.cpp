// The application manager: the list of applications in /mod, the task
// "TskAppStart" that runs every module operation, the automatic start with
// its delays, and the requests of callers and applications.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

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

nimbList_callbacks g_app_callbacks = {app_compare, app_free};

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
  h->flags = static_cast<uint8_t>((e->run & 1u) << 4);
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
      if (h->entry->address != virt_base(r)) nimb_appIni_setItem(name, 1, 0, virt_base(r));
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

void set_state(nimb_app_handle *h, uint8_t state) { h->flags = static_cast<uint8_t>((h->flags & 0xF0u) | state); }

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
        if (!a || !(a->flags & 0x10u)) {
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

std::vector<std::string> split_args(const char *args) {
  std::vector<std::string> out;
  if (!args) return out;
  std::string s(args), cur;
  for (char c : s) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  if (out.size() > 255) out.resize(255);
  return out;
}

}  // namespace

extern "C" uint32_t nimb_appMng_update(void) { return checked_update(); }

extern "C" uint32_t nimb_appMng_init(void) {
  int read = nimb_appIni_read_checked();
  if (read == 0) return NIMB_APPMNG_RESULT_INI_OPEN;
  if (read < 0) return NIMB_APPMNG_RESULT_INI_PARSE;
  uint8_t run = nimb_appIni_getRun();
  if (run != 0 && run != 1 && run != 4) {
    g.status = NIMB_APPMNG_STATUS_CONFIG_ERROR;
    nimb_app_log(2, "nimb_appMng_init m2m_total_run unknown");
    return NIMB_APPMNG_RESULT_M2M;
  }
  if (run == 0) {
    g.status = NIMB_APPMNG_STATUS_DISABLED;
    nimb_app_log(3, "nimb_appMng_init m2m_total_run = 0");
    return 0;
  }
  uint8_t delay = nimb_appIni_getDelay();
  if (run == 1 && delay != 0 && !nimb_appIni_setM2m(0, 1)) {
    nimb_app_log(2, "nimb_appMng_init ini_app_mod_m2m_fields save to ini FALSE ");
    return NIMB_APPMNG_RESULT_INI_OPEN;
  }
  if (run == 4 && (delay < 10 || delay > 60)) {
    g.status = NIMB_APPMNG_STATUS_CONFIG_ERROR;
    nimb_app_log(2, "nimb_appMng_init m2m_total_delay error");
    return NIMB_APPMNG_RESULT_M2M;
  }
  if (checked_update() != 0) return NIMB_APPMNG_RESULT_UPDATE;
  g.status = NIMB_APPMNG_STATUS_RUNNING;
  nimb_os_attr_t attr = nullptr;
  uint32_t r = nimb_os_q_setAttrItem(&attr, 4, 0u, 2u, 4u, 6u, 0u, reinterpret_cast<uint32_t>("tskAppSupport_Q"),
                                     2u, kQueueBytes);
  if (r == 0) r = nimb_os_q_init(&g.queue, &attr);
  if (attr) nimb_os_q_setAttrItem(&attr, 1, 1u, 0u);
  if (r != 0) {
    g.queue = nullptr;
    nimb_app_log(2, "nimb_appMng_init nimb_os_q_init error EXIT");
    free_lists();
    return NIMB_APPMNG_RESULT_ERROR;
  }
  r = nimb_os_task_create(&g.task, "TskAppStart", appMngThread, reinterpret_cast<ULONG>(g.queue), kTaskStack,
                          kTaskPriority, kTaskPriority);
  if (r != 0) {
    nimb_app_log(2, "nimb_appMng_init Thread creation failed; error %d", static_cast<int>(r));
    g.task = nullptr;
    teardown_task();
    free_lists();
    return NIMB_APPMNG_RESULT_ERROR;
  }
  if (run == 1 && post(START_ALL_APP, nullptr, TX_WAIT_FOREVER) != 0) {
    teardown_task();
    free_lists();
    return NIMB_APPMNG_RESULT_ERROR;
  }
  if (run == 4) {
    g.m2m_timer = timer_make("tmr_m2m_run", delay, m2m_expiry, 0);
    if (!g.m2m_timer) {
      nimb_app_log(2, "nimb_os_tmr_setAttrItem ERROR");
      teardown_task();
      free_lists();
      return NIMB_APPMNG_RESULT_ERROR;
    }
  }
  return 0;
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
  case 4: {
    if (!g.max_arg_len) return NIMB_APPMNG_RESULT_INI_WRITE;
    if (!e->args) return NIMB_APPMNG_RESULT_BAD_ARG;
    const char *text = reinterpret_cast<const char *>(value);
    if (!text || index == 0) return NIMB_APPMNG_RESULT_BAD_ARG;
    std::vector<std::string> args = split_args(e->args);
    std::string v(text);
    if (v.size() >= g.max_arg_len) v.resize(g.max_arg_len - 1);
    if (index > args.size()) args.push_back(v);
    else args[index - 1] = v;
    std::string joined;
    for (size_t i = 0; i < args.size(); i++) joined += (i ? "," : "") + args[i];
    return nimb_appIni_setItem(e->name, 2, 0, reinterpret_cast<uintptr_t>(joined.c_str()))
               ? 0
               : NIMB_APPMNG_RESULT_INI_WRITE;
  }
  case 5: g.max_arg_len = static_cast<uint32_t>(value); return 0;
  case 6: h->delay = static_cast<uint32_t>(value); return 0;
  case 7: return nimb_appIni_setItem(e->name, 3, 0, value) ? 0 : NIMB_APPMNG_RESULT_INI_WRITE;
  case 8:
    h->run = static_cast<uint8_t>(value);
    h->flags = static_cast<uint8_t>((h->flags & ~0x10u) | ((value & 1u) << 4));
    return 0;
  case 9: return nimb_appIni_setItem(e->name, 4, 0, value) ? 0 : NIMB_APPMNG_RESULT_INI_WRITE;
  default: return NIMB_APPMNG_RESULT_SELECTOR;
  }
}

extern "C" uint32_t nimb_appMng_getItem(nimb_app_handle *h, uint32_t selector, void *output, uint32_t index) {
  if (checked_update() != 0) return NIMB_APPMNG_RESULT_UPDATE;
  if (uint32_t c = handle_check(h)) return c;
  if (!output) return NIMB_APPMNG_RESULT_BAD_ARG;
  nimb_app_ini_entry *e = h->entry;
  auto put = [output](uint32_t v) { memcpy(output, &v, sizeof v); };
  std::vector<std::string> args = split_args(e->args);
  switch (selector) {
  case 0: put(static_cast<uint32_t>(strlen(e->name))); return 0;
  case 1: memcpy(output, e->name, strlen(e->name) + 1); return 0;
  case 2: put(e->address); return 0;
  case 3:
    if (args.empty()) return NIMB_APPMNG_RESULT_NO_ARG;
    *static_cast<uint8_t *>(output) = static_cast<uint8_t>(args.size());
    return 0;
  case 4:
  case 5:
    if (index == 0 || index > args.size()) return NIMB_APPMNG_RESULT_NO_ARG;
    if (selector == 4) memcpy(output, args[index - 1].c_str(), args[index - 1].size() + 1);
    else put(static_cast<uint32_t>(args[index - 1].size()));
    return 0;
  case 6: put(h->delay); return 0;
  case 7: put(e->delay); return 0;
  case 8: put(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(h->run)))); return 0;
  case 9: put(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(e->run)))); return 0;
  case 10: put(h->flags & 0x0Fu); return 0;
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

extern "C" uint32_t nimb_rm_init(void) { return 1; }

extern "C" void nimb_appMng_reset_state(void) {
  timer_drop(&g.m2m_timer);
  teardown_task();
  if (g.apps) nimbList_destroy(&g.apps);
  g = appmng_state{};
  nimb_appIni_reset_state();
  nimb_app_check_reset_state();
}
