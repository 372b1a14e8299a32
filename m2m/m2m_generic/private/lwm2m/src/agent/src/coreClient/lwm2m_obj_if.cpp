// The agents' custom values: white-listed resource instances with their
// default and current values, kept in memory and in each agent's
// "custom/" directory.
#include "lwm2m_obj_if.h"

#include <stdio.h>
#include <string.h>

#include "lwm2m_tree_node.h"
#include "ostra_lwm2m_obj_if_monitor.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_files.h"
#include "ostra_lwm2m_utils_generic.h"

#define LWM2M_SRC "ostra_lwm2m_obj_if"
#include "ostra_lwm2m_utils_debug.h"

#define LWM2M_WARN(...) LWM2M_TRACE(LWM2M_LVL_WARNING, __VA_ARGS__)

namespace {

Lwm2mList g_lists = {&g_lists, &g_lists};
nimb_os_sem_t g_sem;
uint8_t g_file_root;
obj_if_change_report_fn g_change_report;

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
constexpr char kWhiteListFile[] = "white_listed";

#define KEY_ARGS(k) (k)->ObjectID, (k)->InstanceID, (k)->ResourceID, (k)->ResourceInstanceID

bool same_key(const ResourceKey &a, const ResourceKey &b) {
  return a.ObjectID == b.ObjectID && a.InstanceID == b.InstanceID && a.ResourceID == b.ResourceID &&
         a.ResourceInstanceID == b.ResourceInstanceID;
}

// All ids of the common agent and above are one list.
bool same_agent(uint8_t a, uint8_t b) { return a == b || (a >= COMMON_AGENT && b >= COMMON_AGENT); }

AgentWhiteList *find_list(uint8_t agent) {
  LWM2M_LIST_FOR(AgentWhiteList, l, &g_lists)
  if (same_agent(l->AgentID, agent)) return l;
  return nullptr;
}

AgentWhiteList *get_list(uint8_t agent) {
  if (AgentWhiteList *l = find_list(agent)) return l;
  auto *l = static_cast<AgentWhiteList *>(nimb_os_malloc(sizeof(AgentWhiteList)));
  if (!l) return nullptr;
  memset(l, 0, sizeof *l);
  lwm2m_list_init(&l->list);
  lwm2m_list_init(&l->Items);
  l->AgentID = agent > COMMON_AGENT ? COMMON_AGENT : agent;
  if (custom_dir_path(l->AgentID, l->CustomDir, sizeof l->CustomDir) != 0) {
    LWM2M_WARN("Error retrieving directory. Persistency of new values could be compromized.");
    l->CustomDir[0] = 0;
  } else if (ostra_lwm2m_utils_files_isDir(l->CustomDir) != 0 && ostra_lwm2m_utils_files_makeDirs(l->CustomDir) != 0) {
    LWM2M_WARN("Error creating dir %s. Persistency of new values could be compromized.", l->CustomDir);
  }
  lwm2m_list_append(&g_lists, &l->list);
  return l;
}

WhiteListItem *find_item(AgentWhiteList *l, const ResourceKey &key) {
  WhiteListItem *found = nullptr;
  if (!l) return nullptr;
  LWM2M_LIST_FOR(WhiteListItem, it, &l->Items)
  if (same_key(it->Key, key)) found = it;
  return found;
}

// Lines "%d_%d_%d_%d" of the "white_listed" text, each handed to `each`
// until it answers true.
template <typename F>
bool for_each_line(const lwm2m_generic_data &v, F each) {
  const char *p = reinterpret_cast<const char *>(v.data), *end = p + v.length;
  while (p && p < end) {
    const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    size_t n = static_cast<size_t>((eol ? eol : end) - p);
    char line[25];
    if (n > sizeof line - 1) n = sizeof line - 1;
    memcpy(line, p, n);
    line[n] = 0;
    ResourceKey k;
    if (sscanf(line, "%hu_%hu_%hu_%hu", &k.ObjectID, &k.InstanceID, &k.ResourceID, &k.ResourceInstanceID) == 4 &&
        each(k))
      return true;
    p = eol ? eol + 1 : end;
  }
  return false;
}

bool join(char *out, size_t size, const char *dir, const char *name) {
  int n = snprintf(out, size, "%s%s", dir, name);
  return n > 0 && static_cast<size_t>(n) < size;
}

int white_list_file_add(const char *dir, const ResourceKey *key) {
  if (!dir || !*dir || !key) return -1;
  char path[LWM2M_FILES_PATH_MAX];
  if (!join(path, sizeof path, dir, kWhiteListFile)) return -1;
  lwm2m_generic_data v{0, nullptr};
  if (ostra_lwm2m_utils_files_exists(path) != 0) {
    LWM2M_WARN("Whitelist file %s not present", path);
  } else if (getContentFromFileAsValue(path, &v) == 0 &&
             for_each_line(v, [&](const ResourceKey &k) { return same_key(k, *key); })) {
    ostra_lwm2m_utils_free_generic_data(&v);
    return 0;
  }
  char line[32];
  int n = snprintf(line, sizeof line, "%d_%d_%d_%d\r\n", KEY_ARGS(key));
  // The whole text goes back with the new line at its end.
  lwm2m_generic_data out{0, nullptr};
  int32_t r = ostra_lwm2m_utils_prepare_generic_data(&out, v.length + static_cast<uint32_t>(n));
  if (r == 0) {
    if (v.length) memcpy(out.data, v.data, v.length);
    memcpy(out.data + v.length, line, static_cast<size_t>(n));
    out.length = v.length + static_cast<uint32_t>(n);
    r = setContentOnFileAsValue(path, &out);
  }
  ostra_lwm2m_utils_free_generic_data(&out);
  ostra_lwm2m_utils_free_generic_data(&v);
  return r == 0 ? 0 : -1;
}

WhiteListItem *find_or_create(uint8_t agent, const ResourceKey &key, uint32_t type, bool create) {
  AgentWhiteList *l = create ? get_list(agent) : find_list(agent);
  if (!l) return nullptr;
  WhiteListItem *it = find_item(l, key);
  if (!it && create) {
    it = static_cast<WhiteListItem *>(nimb_os_malloc(sizeof(WhiteListItem)));
    if (!it) {
      LWM2M_WARN("Not able to create WhiteListItem [%d]->/%d/%d/%d/%d.", l->AgentID, KEY_ARGS(&key));
      return nullptr;
    }
    memset(it, 0, sizeof *it);
    lwm2m_list_init(&it->list);
    it->Key = key;
    it->Owner = l;
    lwm2m_list_append(&l->Items, &it->list);
    if (white_list_file_add(l->CustomDir, &key) != 0)
      LWM2M_WARN("Failed to add [%d]->/%d/%d/%d/%d on configuration file.", l->AgentID, KEY_ARGS(&key));
  }
  if (it && type) {
    if (!it->Type) {
      it->Type = type;
    } else if (it->Type != type) {
      LWM2M_WARN("Not able to change Resource Type to %d to WhiteListItem [%d]->/%d/%d/%d/%d. Already %d.",
                 static_cast<int>(type), l->AgentID, KEY_ARGS(&key), static_cast<int>(it->Type));
    }
  }
  return it;
}

bool value_path(const WhiteListItem *it, bool current, char *out, size_t size) {
  const ResourceKey *k = &it->Key;
  int n = current ? snprintf(out, size, "%s%d_%d_%d_%d", it->Owner->CustomDir, KEY_ARGS(k))
                  : snprintf(out, size, "%s%s_%d_%d_%d_%d", it->Owner->CustomDir, "def", KEY_ARGS(k));
  return n > 0 && static_cast<size_t>(n) < size;
}

int custom_value_load(WhiteListItem *it, bool current) {
  const char *which = current ? "current" : "default";
  char path[LWM2M_FILES_PATH_MAX];
  if (!it->Owner || !it->Owner->CustomDir[0] || !value_path(it, current, path, sizeof path)) {
    LWM2M_WARN("Load %s value of /%d/%d/%d/%d from file: Not able to identify directory.", which, KEY_ARGS(&it->Key));
    return -1;
  }
  if (ostra_lwm2m_utils_files_getSize(path) <= 0) {
    LWM2M_WARN("Load %s value of /%d/%d/%d/%d from file: file does not exist or is empty.", which,
               KEY_ARGS(&it->Key));
    return -1;
  }
  ValueSlot *slot = current ? &it->Current : &it->Default;
  if (current) it->HasCurrent = 0;
  lwm2m_generic_data v{0, nullptr};
  if (ostra_lwm2m_utils_files_isFile(path) != 0) {
    LWM2M_WARN("File '%s' not present", path);
    return -1;
  }
  if (getContentFromFileAsValue(path, &v) != 0) {
    LWM2M_WARN("'%s' read failed", path);
    ostra_lwm2m_utils_free_generic_data(&v);
    return -1;
  }
  int r = value_slot_set(slot, v.data, v.length);
  ostra_lwm2m_utils_free_generic_data(&v);
  if (r != 0) {
    LWM2M_WARN("Failed preparing data to read new value for /%d/%d/%d/%d", KEY_ARGS(&it->Key));
    return -1;
  }
  if (current) it->HasCurrent = 1;
  return 0;
}

int custom_value_set(WhiteListItem *it, const ValueSlot *value, bool current, int storeMode) {
  if (!it) return 6;
  if (!it->Type) return 0;
  bool empty = !value || !value->Buffer || !value->Size ||
               (it->Type == ResourceTypeEnum_TypeString && strnlen(reinterpret_cast<const char *>(value->Buffer),
                                                                   value->Size) == 0);
  if (empty && current && storeMode == CustomStore_File && custom_value_load(it, true) == 0) return 0;
  // A value of the wrong size is refused before anything changes: the
  // value held so far stays.
  if (value && value->Buffer && value->Size && checkResourseTypeForNewValue(it->Type, value->Size) != 0) return 2;
  ValueSlot *slot = current ? &it->Current : &it->Default;
  value_slot_free(slot);
  int result = 0;
  if (value && value->Buffer && value->Size) {
    if (value_slot_set(slot, value->Buffer, value->Size) != 0) {
      if (current) it->HasCurrent = 0;
      result = 3;
    } else if (current) {
      it->HasCurrent = 1;
    }
  }
  if (storeMode == CustomStore_None) return result;
  if (!it->Owner || !it->Owner->CustomDir[0]) {
    LWM2M_WARN("Set current custom value. Not able to identify directory for /%d/%d/%d/%d", KEY_ARGS(&it->Key));
    return 5;
  }
  if (storeMode != CustomStore_File) return result;
  char path[LWM2M_FILES_PATH_MAX];
  if (!value_path(it, current, path, sizeof path)) return result == 0 ? 4 : result;
  if (!slot->Size) {
    LWM2M_WARN("Skip to store value for %s. Empty case.", path);
    return result;
  }
  LWM2M_DBG("Custom set in file %s", path);
  lwm2m_generic_data v{slot->Size, slot->Buffer};
  if (setContentOnFileAsValue(path, &v) != 0 && result == 0) result = 4;
  return result;
}

bool sem_take(void) { return g_sem && nimb_os_sem_get(g_sem, kWaitForever) == 0; }

void sem_make(void) {
  if (g_sem) return;
  nimb_os_attr_t attr = nullptr;
  uint32_t e = nimb_os_sem_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_SEM_ITEM_COUNT,
                                       0u, reinterpret_cast<uint32_t>("lwm2mCustomObjSem"), 1u);
  if (e != 0) {
    LWM2M_WARN("CustomObj - SemInit setAttrItem creation failed. Error %d", static_cast<int>(e));
    return;
  }
  e = nimb_os_sem_init(&g_sem, &attr);
  if (e != 0) {
    LWM2M_WARN("CustomObj - SemInit nimb_os_sem_init creation failed. Error %d", static_cast<int>(e));
    g_sem = nullptr;
  }
  nimb_os_sem_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
}

// The item of an application's key: the common list first, then agent 0's.
WhiteListItem *app_item(const ResourceKey &key) {
  WhiteListItem *it = find_item(find_list(COMMON_AGENT), key);
  return it ? it : find_item(find_list(0), key);
}

int check_hook(int32_t o, int32_t i, int32_t r, int32_t ri) {
  ResourceKey k = {static_cast<uint16_t>(o), static_cast<uint16_t>(i), static_cast<uint16_t>(r),
                   static_cast<uint16_t>(ri < 0 ? LWM2M_KEY_NONE : ri)};
  return white_list_check(getTaskIdentifier(0), &k);
}

int copy_hook(int32_t o, int32_t i, int32_t r, int32_t ri, uint8_t **value, uint32_t *size) {
  ResourceKey k = {static_cast<uint16_t>(o), static_cast<uint16_t>(i), static_cast<uint16_t>(r),
                   static_cast<uint16_t>(ri < 0 ? 0 : ri)};
  const void *v = nullptr;
  int result = ostra_lwm2m_get_custom(&k, &v, size);
  *value = static_cast<uint8_t *>(const_cast<void *>(v));
  return result;
}

int write_hook(int32_t o, int32_t i, int32_t r, int32_t ri, const void *value, uint32_t size) {
  ResourceKey k = {static_cast<uint16_t>(o), static_cast<uint16_t>(i), static_cast<uint16_t>(r),
                   static_cast<uint16_t>(ri < 0 ? 0 : ri)};
  return ostra_lwm2m_set_custom(&k, value, size);
}

const Lwm2mCustomValues kHooks = {check_hook, copy_hook, write_hook};

}  // namespace

extern "C" {

int value_slot_set(ValueSlot *slot, const void *bytes, uint32_t size) {
  if (!slot) return -1;
  value_slot_free(slot);
  if (!bytes || !size) return 0;
  auto *b = static_cast<uint8_t *>(nimb_os_malloc(size));
  if (!b) return -1;
  memcpy(b, bytes, size);
  slot->Buffer = b;
  slot->Size = size;
  return 0;
}

void value_slot_free(ValueSlot *slot) {
  if (!slot) return;
  nimb_os_free(slot->Buffer);
  slot->Buffer = nullptr;
  slot->Size = 0;
}

uint8_t agent_file_root_flag(void) { return g_file_root; }
void agent_file_root_flag_set(uint8_t flag) { g_file_root = flag; }

int custom_dir_path(uint8_t agentId, char *buffer, uint32_t size) {
  if (!buffer || !size) return -1;
  const char *root = g_file_root ? "lwm2m/" : "";
  int n = agentId < COMMON_AGENT ? snprintf(buffer, size, "%s%s/custom/", root, getCustomizationName(agentId))
                                 : snprintf(buffer, size, "%scustom/", root);
  if (n < 0 || static_cast<uint32_t>(n) >= size) {
    buffer[0] = 0;
    return -1;
  }
  return 0;
}

int checkResourseTypeForNewValue(uint32_t type, uint32_t size) {
  bool ok = false;
  switch (type) {
  case ResourceTypeEnum_TypeString:
  case ResourceTypeEnum_TypeOpaque:
  case ResourceTypeEnum_TypeObjectLink: ok = true; break;
  case ResourceTypeEnum_TypeInteger:
  case ResourceTypeEnum_TypeFloat: ok = size == 4 || size == 8; break;
  case ResourceTypeEnum_TypeBoolean: ok = size == 1 || size == 4 || size == 8; break;
  case ResourceTypeEnum_TypeTime: ok = size == 8; break;
  default: break;
  }
  if (!ok) LWM2M_WARN("checkResourseTypeForNewValue: size %d invalid for type %d", static_cast<int>(size),
                      static_cast<int>(type));
  return ok ? 0 : -1;
}

int white_list_check(uint8_t agentId, const ResourceKey *key) {
  if (!key) return 6;
  nimb_os_mtx_guard hold(lwm2m_mtx_agent_obj_init());
  auto listed = [&](const ResourceKey &k) {
    if (find_item(find_list(agentId), k)) return true;
    return agentId < COMMON_AGENT && find_item(find_list(COMMON_AGENT), k) != nullptr;
  };
  if (listed(*key)) return 0;
  if (key->ResourceInstanceID == LWM2M_KEY_NONE) {
    ResourceKey zero = *key;
    zero.ResourceInstanceID = 0;
    if (listed(zero)) return 0;
  }
  return 6;
}

int white_list_add(uint8_t agentId, const ResourceKey *key, const ValueSlot *value, uint32_t type, int storeMode) {
  sem_make();
  if (!key) return 1;
  if (agentId > COMMON_AGENT) agentId = COMMON_AGENT;
  nimb_os_mtx_guard hold(lwm2m_mtx_agent_obj_init());
  AgentWhiteList *l = get_list(agentId);
  bool fresh = !find_item(l, *key);
  WhiteListItem *it = find_or_create(agentId, *key, type, true);
  if (!it) return 1;
  int r = custom_value_set(it, value, false, storeMode);
  if (fresh) r = custom_value_set(it, value, true, storeMode);
  return r;
}

int ostra_lwm2m_set_custom(const ResourceKey *key, const void *value, uint32_t size) {
  if (!key) return -1;
  if (!sem_take()) {
    LWM2M_WARN("ostra_lwm2m_set_custom(%d, %d, %d, %d). SEM ERR.", KEY_ARGS(key));
    return -1;
  }
  int result = -1;
  {
    nimb_os_mtx_guard hold(lwm2m_mtx_agent_obj_init());
    WhiteListItem *it = app_item(*key);
    ValueSlot scratch = {0, nullptr};
    int r = value_slot_set(&scratch, value, size) == 0 ? custom_value_set(it, &scratch, true, CustomStore_File) : 1;
    value_slot_free(&scratch);
    if (r == 3)
      LWM2M_WARN("LWM2M SET CUSTOM WARNING(%d, %d, %d, %d): Persistency of new value done but current value compromized.",
                 KEY_ARGS(key));
    if (r == 4)
      LWM2M_WARN("LWM2M SET CUSTOM WARNING(%d, %d, %d, %d): Current value changed but persistency of new value compromized.",
                 KEY_ARGS(key));
    // A value refused for its size changed nothing and is no success.
    if (r == 0 || r == 3 || r == 4) result = 0;
  }
  nimb_os_sem_put(g_sem);
  // Reported outside the locks: the observers read the value back through
  // the custom-value lookup, which takes the semaphore again.
  obj_if_change_report_fn report = g_change_report;
  if (result == 0 && report && report(key) != 0)
    LWM2M_WARN("LWM2M SET CUSTOM WARNING(%d, %d, %d, %d): change not reported to the observers.", KEY_ARGS(key));
  return result;
}

int ostra_lwm2m_get_custom(const ResourceKey *key, const void **value, uint32_t *size) {
  if (!key) return -2;
  if (!sem_take()) {
    LWM2M_WARN("ostra_lwm2m_get_custom(%d, %d, %d, %d). SEM ERR.", KEY_ARGS(key));
    return -1;
  }
  int result = -2;
  {
    nimb_os_mtx_guard hold(lwm2m_mtx_agent_obj_init());
    WhiteListItem *it = value && size ? app_item(*key) : nullptr;
    if (!it) {
      LWM2M_WARN("ostra_lwm2m_get_custom(%d, %d, %d, %d): no such custom value.", KEY_ARGS(key));
    } else {
      if (it->HasCurrent || custom_value_load(it, true) == 0) {
        result = 0;
      } else if (value_slot_set(&it->Current, it->Default.Buffer, it->Default.Size) != 0) {
        LWM2M_WARN("Failed preparing data to read new value for /%d/%d/%d/%d", KEY_ARGS(key));
        result = -1;
      } else {
        it->HasCurrent = 1;
        result = LWM2M_GET_CUSTOM_DEFAULT;
      }
      // A copy of its own: the item's value may change as soon as the
      // semaphore is given back.
      *value = nullptr;
      *size = 0;
      if (result != -1 && it->Current.Size) {
        auto *copy = static_cast<uint8_t *>(nimb_os_malloc(it->Current.Size));
        if (!copy) {
          result = -1;
        } else {
          memcpy(copy, it->Current.Buffer, it->Current.Size);
          *value = copy;
          *size = it->Current.Size;
        }
      }
    }
  }
  nimb_os_sem_put(g_sem);
  return result;
}

int white_list_restore(uint8_t agentId, const CustomRestoreCore *core) {
  char dir[LWM2M_CUSTOM_DIR_SIZE];
  if (!core || custom_dir_path(agentId, dir, sizeof dir) != 0 || !dir[0]) return 0;
  lwm2m_scan_info *files = ostra_lwm2m_utils_files_scanDir(dir, 1);
  if (!files) return 0;
  if (ostra_lwm2m_utils_files_backupDir(dir) != 0)
    LWM2M_WARN("Backup errors occur. Restore of values could be compromized. ");
  char path[LWM2M_FILES_PATH_MAX];
  lwm2m_generic_data list{0, nullptr};
  int count = 0;
  if (!join(path, sizeof path, dir, kWhiteListFile) || ostra_lwm2m_utils_files_exists(path) != 0 ||
      getContentFromFileAsValue(path, &list) != 0) {
    LWM2M_WARN("Whitelist file %s not present", path);
  } else {
    auto in_listing = [&](const ResourceKey &k, bool deflt) {
      for (lwm2m_scan_info *f = files->next; f != files; f = f->next) {
        ResourceKey got;
        char prefix[8] = "";
        bool hit = deflt ? sscanf(f->path, "%7[^_]_%hu_%hu_%hu_%hu", prefix, &got.ObjectID, &got.InstanceID,
                                  &got.ResourceID, &got.ResourceInstanceID) == 5 && strcmp(prefix, "def") == 0
                         : sscanf(f->path, "%hu_%hu_%hu_%hu", &got.ObjectID, &got.InstanceID, &got.ResourceID,
                                  &got.ResourceInstanceID) == 4;
        if (hit && same_key(got, k)) return true;
      }
      return false;
    };
    // Reads the backup copy of a value file and drops it.
    auto backup = [&](const ResourceKey &k, bool deflt, lwm2m_generic_data *v) {
      char name[LWM2M_FILES_PATH_MAX];
      int n = deflt ? snprintf(name, sizeof name, "%scp_def_%d_%d_%d_%d", dir, KEY_ARGS(&k))
                    : snprintf(name, sizeof name, "%scp_%d_%d_%d_%d", dir, KEY_ARGS(&k));
      if (n <= 0 || static_cast<size_t>(n) >= sizeof name) return false;
      bool ok = getContentFromFileAsValue(name, v) == 0;
      ostra_lwm2m_utils_files_removeFileFromEfs(name);
      return ok;
    };
    for_each_line(list, [&](const ResourceKey &k) {
      bool created = false;
      if (!core->InstanceExists || !core->InstanceExists(core->Client, k.ObjectID, k.InstanceID)) {
        // Stored in the registry's own function type: void (*)(void) carries it across.
        auto fn = reinterpret_cast<lwm2m_instance_create_fn>(reinterpret_cast<void (*)(void)>(getInitFn(0, k.ObjectID)));
        if (!fn || fn(core->Client, k.ObjectID, k.InstanceID) != 0) return false;
        created = true;
      }
      bool hasDefault = in_listing(k, true), hasCurrent = in_listing(k, false);
      ResourceType type = core->ResourceTypeOf ? core->ResourceTypeOf(core->Client, k.ObjectID, k.InstanceID,
                                                                      k.ResourceID)
                                               : static_cast<ResourceType>(ResourceTypeEnum_TypeInvalid);
      if (type == ResourceTypeEnum_TypeInvalid) return false;
      LWM2M_LOG("Adding /%d/%d/%d/%d to whitelist.", KEY_ARGS(&k));
      white_list_add(agentId, &k, nullptr, type, CustomStore_None);
      count++;
      nimb_os_mtx_guard hold(lwm2m_mtx_agent_obj_init());
      WhiteListItem *it = find_item(find_list(agentId), k);
      lwm2m_generic_data v{0, nullptr};
      if (it && hasDefault && backup(k, true, &v)) {
        ValueSlot slot = {v.length, v.data};
        custom_value_set(it, &slot, false, CustomStore_None);
        custom_value_set(it, &slot, true, CustomStore_None);
      }
      ostra_lwm2m_utils_free_generic_data(&v);
      if (it && hasCurrent && backup(k, false, &v)) {
        ValueSlot slot = {v.length, v.data};
        custom_value_set(it, &slot, true, created ? CustomStore_File : CustomStore_None);
      }
      ostra_lwm2m_utils_free_generic_data(&v);
      return false;
    });
  }
  ostra_lwm2m_utils_free_generic_data(&list);
  ostra_lwm2m_utils_files_removeBackups(dir);
  ostra_lwm2m_utils_files_deleteScanInfo(files);
  return count;
}

int white_list_restore_common(const CustomRestoreCore *core) { return white_list_restore(COMMON_AGENT, core); }

void obj_if_install_custom_values(void) { lwm2m_custom_values_set(&kHooks); }

void obj_if_reset_state(void) {
  lwm2m_custom_values_set(nullptr);
  while (!lwm2m_list_empty(&g_lists)) {
    auto *l = reinterpret_cast<AgentWhiteList *>(g_lists.next);
    while (!lwm2m_list_empty(&l->Items)) {
      auto *it = reinterpret_cast<WhiteListItem *>(l->Items.next);
      value_slot_free(&it->Default);
      value_slot_free(&it->Current);
      lwm2m_list_remove(&it->list);
      nimb_os_free(it);
    }
    lwm2m_list_remove(&l->list);
    nimb_os_free(l);
  }
  if (g_sem) nimb_os_sem_deinit(g_sem);
  g_sem = nullptr;
  g_file_root = 0;
}

}  // extern "C"

extern "C" void obj_if_set_change_report(obj_if_change_report_fn report) { g_change_report = report; }

extern "C" int32_t ostra_lwm2m_monitor(const lwm2m_monitor_key *key, uint8_t enable) {
  if (!key) return -2;
  return setActivatedMonStatus(key, enable, LWM2M_MONITOR_MAX);
}

extern "C" int32_t ostra_lwm2m_get_monitor_list(lwm2m_monitor_key *out, uint32_t maximum) {
  if (!out || maximum == 0) return -2;
  int32_t r = lwm2m_monitor_list(out, maximum);
  if (r != 0) LWM2M_ERR("ostra_lwm2m_get_monitor_list: error in reporting data back");
  return r;
}

extern "C" int32_t ostra_lwm2m_nfyack_enable(uint16_t taskId, uint8_t operation, uint8_t *enabled) {
  if (taskId >= LWM2M_AGENT_IDS || !enabled) {
    LWM2M_ERR("bad arg(s): taskID %hu, enabled %p", taskId, static_cast<void *>(enabled));
    return -2;
  }
  return lwm2m_nfyack_status(taskId, operation, enabled);
}

extern "C" int32_t ostra_lwm2m_nfyack_uri(uint16_t taskId, uint8_t action, const lwm2m_nfyack_uri *uri) {
  if (taskId >= LWM2M_AGENT_IDS || !uri) {
    LWM2M_ERR("bad arg(s): taskID %hu, pUri %p", taskId, static_cast<const void *>(uri));
    return -2;
  }
  return lwm2m_nfyack_set_uri(taskId, action, uri);
}

extern "C" int32_t ostra_lwm2m_nfyack_uri_list(uint16_t taskId, lwm2m_monitor_key *list, uint16_t *count) {
  if (taskId >= LWM2M_AGENT_IDS || !list || !count || *count == 0) {
    LWM2M_ERR("bad arg(s): taskID %hu, pUriList %p", taskId, static_cast<void *>(list));
    return -2;
  }
  return lwm2m_nfyack_list(taskId, list, count);
}
