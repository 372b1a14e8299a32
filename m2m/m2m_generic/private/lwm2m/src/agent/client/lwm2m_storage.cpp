// The object storage of one client core: stage directories, instance files
// and the object list, saved after writes and loaded back. The built-in
// objects (security, server, access control) are read and written through
// their own handlers; every other object through the core's store.
#include "lwm2m_storage_internal.h"

#include <inttypes.h>
#include <string.h>

#include "efs.h"
#include "ostra_lwm2m_utils_files.h"

using namespace lwm2m_storage_impl;

namespace lwm2m_storage_impl {

const lwm2m_storage_crypt_ops *g_crypt;

constexpr const char *kStages[] = {"DEF/", "BST/", "CUR/"};
constexpr uint32_t kMaxFile = 8192;
constexpr char kTmp[] = ".tmp";

std::string efs(const std::string &p) {
  char out[LWM2M_FILES_PATH_MAX + 8];
  return ostra_lwm2m_utils_files_efs_path(p.c_str(), out, sizeof out) == 0 ? std::string(out) : std::string();
}

bool is_dir(const std::string &p) { return ostra_lwm2m_utils_files_isDir(p.c_str()) == 0; }

bool read_file(const std::string &p, std::string *out) {
  std::string e = efs(p);
  int fd = e.empty() ? -1 : efs_open(e.c_str(), EFS_O_RDONLY);
  if (fd < 0) return false;
  out->clear();
  char buf[256];
  int32_t n;
  bool ok = true;
  while ((n = efs_read(fd, buf, sizeof buf)) > 0) {
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > kMaxFile) {
      ok = false;
      break;
    }
  }
  if (n < 0) ok = false;
  if (efs_close(fd) != 0) LWM2M_ERR("Failed closing file.");
  return ok;
}

// The whole file under a temporary name, then renamed over the old one:
// the rename is the file system's one step, so a cut leaves either file.
bool write_file(const std::string &p, const std::string &text) {
  std::string e = efs(p), t = efs(p + kTmp);
  if (e.empty() || t.empty()) return false;
  int fd = efs_open(t.c_str(), EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) {
    LWM2M_ERR("Can't open file: %s \n", p.c_str());
    return false;
  }
  bool ok = efs_write(fd, text.data(), static_cast<uint32_t>(text.size())) == static_cast<int32_t>(text.size());
  if (efs_close(fd) != 0) {
    LWM2M_ERR("Failed closing file.");
    ok = false;
  }
  if (ok) ok = efs_rename(t.c_str(), e.c_str()) == 0;
  if (!ok) efs_unlink(t.c_str());
  return ok;
}

bool ends_with(const char *s, const char *tail) {
  size_t a = strlen(s), b = strlen(tail);
  return a >= b && strcmp(s + a - b, tail) == 0;
}

const char *stage_of(int status) { return status >= 0 && status < 3 ? kStages[status] : nullptr; }

// Every resource instance of one instance that holds a value: built-in
// objects hold single instances (0), the others what the object tree has.
template <typename F>
void for_each_value(Lwm2mCore *core, int32_t o, int32_t i, F fn) {
  ObjectDefinition *od = definition_lookup_object(registry_of(core, o), o);
  if (!od) return;
  for (Lwm2mList *l = od->Resources.next; l != &od->Resources; l = l->next) {
    auto *d = reinterpret_cast<ResourceDefinition *>(l);
    if (d->Operation == Operations_E) continue;
    if (builtin(core, o)) {
      if (d->MaximumInstances <= 1) fn(d, 0);
      continue;
    }
    ObjectTreeIterator it = {o, i, static_cast<int32_t>(d->ResourceID), -1};
    int32_t ri;
    while ((ri = object_tree_next_resource_instance(core->Data.Objects, &it)) >= 0) {
      fn(d, ri);
      it.ResourceInstanceID = ri;
    }
  }
}

std::string stage_path(const char *path, int status) { return std::string(path) + stage_of(status); }

}  // namespace lwm2m_storage_impl

extern "C" {

void lwm2m_storage_crypt_set(const lwm2m_storage_crypt_ops *ops) { g_crypt = ops; }

int Lwm2mCore_GetStorageDirStatus(const char *path) {
  if (!path || !strstr(path, "lwm2m/")) return Lwm2mStorage_None;
  std::string p(path);
  if (!is_dir(p.substr(0, p.size() - (p.back() == '/' ? 1 : 0)))) {
    LWM2M_LOG("dir \"%s\" not existent!", path);
    return Lwm2mStorage_None;
  }
  for (int s = Lwm2mStorage_Cur; s >= Lwm2mStorage_Def; s--)
    if (is_dir(p + std::string(kStages[s], 3))) return s;
  return Lwm2mStorage_None;
}

int Lwm2mCore_ResolveWorkingDir(Lwm2mCore *core, const char *path) {
  int s = Lwm2mCore_GetStorageDirStatus(path);
  Lwm2mCore_SetCurrentWorkingDir(core, static_cast<uint8_t>(s));
  return s;
}

void Lwm2mCore_SetCurrentWorkingDir(Lwm2mCore *core, uint8_t status) {
  if (core) core->CurrentWorkingDir = status;
}

uint8_t Lwm2mCore_GetCurrentWorkingDir(const Lwm2mCore *core) {
  if (!core) {
    LWM2M_ERR("Lwm2mCore_GetCurrentWorkingDir called with invalid context.");
    return Lwm2mStorage_None;
  }
  return core->CurrentWorkingDir;
}

int Lwm2mCore_storeObjResourceChange(const char *path, Lwm2mCore *core, int32_t o, int32_t i) {
  if (!path || !core) {
    LWM2M_ERR("Lwm2mCore_storeObjResourceChange. BAD ARGS. ");
    return -1;
  }
  LWM2M_DBG("Lwm2mCore_storeObjResourceChange");
  int status = Lwm2mCore_GetStorageDirStatus(path);
  if (status == Lwm2mStorage_None) {
    LWM2M_ERR("Valid directory structure not found");
    return -1;
  }
  char name[24];
  snprintf(name, sizeof name, "%d_%d", (int)o, (int)i);
  std::string file = stage_path(path, status) + name;
  LWM2M_DBG("Server cfg '%s' \n", file.c_str());
  if (!definition_lookup_object(registry_of(core, o), o)) {
    LWM2M_ERR("ERROR #2. Object not defined \n");
    return -1;
  }
  const Lwm2mCustomValues *cv = lwm2m_custom_values();
  std::string text;
  for_each_value(core, o, i, [&](const ResourceDefinition *d, int32_t ri) {
    // A value the agent's custom values hold is theirs to keep.
    if (cv && cv->Check && cv->Check(o, i, static_cast<int32_t>(d->ResourceID), ri) == 0) return;
    const void *v = nullptr;
    uint32_t n = 0;
    if (read_value(core, d, o, i, ri, &v, &n) != 0 || n == 0) return;
    LWM2M_DBG("/%d/%d/%d/%d size (%d) type (%d)", (int)o, (int)i, (int)d->ResourceID, (int)ri, (int)n, (int)d->Type);
    std::string line;
    char prefix[24];
    snprintf(prefix, sizeof prefix, "%d_%d=", (int)d->ResourceID, (int)ri);
    if (!format_value(o, d, static_cast<const uint8_t *>(v), n, &line)) return;
    text += prefix + line + "\r\n";
  });
  return write_file(file, text) ? 0 : -1;
}

int Lwm2mCore_updateObjectList(const char *path, int32_t o, int32_t i) {
  if (!path) {
    LWM2M_ERR("UPDATE NOT POSSIBLE\n");
    return 0;
  }
  int status = Lwm2mCore_GetStorageDirStatus(path);
  if (status == Lwm2mStorage_None) {
    LWM2M_ERR("Valid directory structure not find.\n");
    return 1;
  }
  std::string list = stage_path(path, status) + "object_list", text;
  if (!read_file(list, &text)) return 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    int32_t a, b;
    if (sscanf(line.c_str(), "%" SCNd32 "_%" SCNd32, &a, &b) != 2) {
      LWM2M_DBG("## Matches (%d): objectId and ObjectInstId not found", 0);
      continue;
    }
    if (a == o && b == i) return 1;
  }
  // A list cut in its last line by a power cut gets that line ended first.
  if (!text.empty() && text.back() != '\n') text += "\r\n";
  char entry[24];
  snprintf(entry, sizeof entry, "%d_%d\r\n", (int)o, (int)i);
  return write_file(list, text + entry) ? 0 : 1;
}

int Lwm2mCore_fileCopyToUltimateDirectory(const char *path, const char *stage) {
  if (!path || !stage) return -1;
  bool bootstrap = strcmp(stage, "BST/") == 0;
  std::string source;
  if (!bootstrap) {
    LWM2M_DBG("*** directory verify");
    source = std::string(path) + (is_dir(std::string(path) + "BST") ? "BST/" : "DEF/");
  } else {
    LWM2M_DBG("*** entering here only in bootstrap case");
    source = std::string(path) + "DEF/";
  }
  std::string target = std::string(path) + stage;
  std::string building = target.substr(0, target.size() - 1) + kTmp + "/";
  LWM2M_LOG("Lwm2mCore_fileCopyToUltimateDirectory: %s -> %s", source.c_str(), target.c_str());
  // The stage appears whole or not at all: it is built under another name
  // and renamed once every file is in.
  ostra_lwm2m_utils_files_removeDirFromEfs(building.c_str());
  ostra_lwm2m_utils_files_makeDirs(building.c_str());
  std::string es = efs(source);
  EFSDIR *dir = es.empty() ? nullptr : efs_opendir(es.c_str());
  if (!dir || !is_dir(building.substr(0, building.size() - 1))) {
    if (dir) efs_closedir(dir);
    LWM2M_ERR(" directory could not be managed for FS problems");
    return -1;
  }
  bool ok = true;
  while (efs_dirent *e = efs_readdir(dir)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || ends_with(e->d_name, kTmp)) continue;
    int32_t a, b;
    if (sscanf(e->d_name, "%" SCNd32 "_%" SCNd32, &a, &b) != 2) {
      LWM2M_DBG("## Matches (%d): objectId and ObjectInstId not found", 0);
    } else if (bootstrap && (a == LWM2M_OBJ_SECURITY || a == LWM2M_OBJ_SERVER)) {
      LWM2M_DBG("skipping file '%s' from copy", e->d_name);
      continue;
    }
    std::string text;
    if (is_dir(source + e->d_name)) continue;
    if (!read_file(source + e->d_name, &text)) {
      LWM2M_ERR("open Src fail");
      ok = false;
      continue;
    }
    if (!write_file(building + e->d_name, text)) {
      LWM2M_ERR("open Dst fail");
      ok = false;
      continue;
    }
    LWM2M_DBG("...copying %d bytes", (int)text.size());
  }
  efs_closedir(dir);
  std::string from = efs(building.substr(0, building.size() - 1)), to = efs(target.substr(0, target.size() - 1));
  if (!ok || efs_rename(from.c_str(), to.c_str()) != 0) {
    ostra_lwm2m_utils_files_removeDirFromEfs(building.c_str());
    return -1;
  }
  return 0;
}

int Lwm2mCore_CleanStorageDirs(const char *path) {
  if (!path) return -1;
  if (Lwm2mCore_GetStorageDirStatus(path) == Lwm2mStorage_Cur &&
      ostra_lwm2m_utils_files_removeDirFromEfs((std::string(path) + "CUR/").c_str()) != 0)
    return -1;
  if (Lwm2mCore_GetStorageDirStatus(path) == Lwm2mStorage_Bst &&
      ostra_lwm2m_utils_files_removeDirFromEfs((std::string(path) + "BST/").c_str()) != 0)
    return -1;
  return 0;
}

int Lwm2mCore_addBootstrappedEntry(Lwm2mCore *core, int32_t o, int32_t i) {
  if (o < 0 || o > 65534 || i < 0 || i > 65534) {
    LWM2M_ERR("Invalid object ID or object instance ID, bad arguments");
    return -2;
  }
  if (!core) {
    LWM2M_ERR("Invalid context, bad arguments");
    return -2;
  }
  for (uint32_t k = 0; k < core->BootstrapEntryCount; k++)
    if (core->BootstrapEntries[k][0] == o && core->BootstrapEntries[k][1] == i) {
      LWM2M_DBG("This entry is already present");
      return 0;
    }
  if (core->BootstrapEntryCount >= LWM2M_CORE_BOOTSTRAP_ENTRIES) {
    LWM2M_ERR("The requested number of bootstrap entries is exceeding the maximum allowed (%d)",
              (int)LWM2M_CORE_BOOTSTRAP_ENTRIES);
    return -1;
  }
  core->BootstrapEntries[core->BootstrapEntryCount][0] = static_cast<uint16_t>(o);
  core->BootstrapEntries[core->BootstrapEntryCount][1] = static_cast<uint16_t>(i);
  core->BootstrapEntryCount++;
  return 0;
}

int Lwm2mCore_saveBootstrappedValuesFromMemory(Lwm2mCore *core) {
  if (!core) return -2;
  int r = 0;
  const char *path = Lwm2mCore_GetWorkingPath(core);
  for (uint32_t k = 0; k < core->BootstrapEntryCount; k++) {
    int32_t o = core->BootstrapEntries[k][0], i = core->BootstrapEntries[k][1];
    LWM2M_DBG("Lwm2mCore_saveBootstrappedValuesFromMemory: %d of %d", (int)k + 1, (int)core->BootstrapEntryCount);
    LWM2M_DBG("values: /%d/%d", (int)o, (int)i);
    if (Lwm2mCore_storeObjResourceChange(path, core, o, i) != 0) {
      r = -1;
      continue;
    }
    Lwm2mCore_updateObjectList(path, o, i);
  }
  return r;
}

int Lwm2mCore_hasObjectBootstrappedFromServer(Lwm2mCore *core, int32_t o, uint8_t *flag) {
  LWM2M_DBG("Lwm2mCore_hasObjectBootstrappedFromServer");
  if (o < 0 || o > 65534) {
    LWM2M_ERR("Invalid object ID, bad arguments");
    return -2;
  }
  if (!flag) {
    LWM2M_ERR("Invalid output, bad arguments");
    return -2;
  }
  if (!core) return -2;
  *flag = 0;
  for (uint32_t k = 0; k < core->BootstrapEntryCount; k++)
    if (core->BootstrapEntries[k][0] == o) *flag = 1;
  return 0;
}

int Lwm2mCore_freeBootstrappedEntries(Lwm2mCore *core) {
  if (!core) return -2;
  core->BootstrapEntryCount = 0;
  return 0;
}

void Lwm2mCore_SaveAfterWrite(Lwm2mCore *core, int32_t o, int32_t i) {
  const char *path = Lwm2mCore_GetWorkingPath(core);
  if (!core || !path || !path[0]) return;
  int status = Lwm2mCore_GetStorageDirStatus(path);
  if (core->BootstrapState == 5) {
    if (!core->WriteToFileEnable || status == Lwm2mStorage_None) return;
    if (status != Lwm2mStorage_Cur) {
      LWM2M_DBG("Copying the files...");
      if (Lwm2mCore_fileCopyToUltimateDirectory(path, "CUR/") == 0) {
        Lwm2mCore_SetCurrentWorkingDir(core, Lwm2mStorage_Cur);
        LWM2M_DBG("...done!");
      } else {
        LWM2M_ERR("...copy fails!");
      }
    }
    if (Lwm2mCore_storeObjResourceChange(path, core, o, i) == 0) Lwm2mCore_updateObjectList(path, o, i);
    return;
  }
  if (status == Lwm2mStorage_None) return;
  if (status != Lwm2mStorage_Bst) {
    LWM2M_DBG("Copying the files...");
    if (Lwm2mCore_fileCopyToUltimateDirectory(path, "BST/") == 0) Lwm2mCore_SetCurrentWorkingDir(core, Lwm2mStorage_Bst);
  }
  if (Lwm2mCore_addBootstrappedEntry(core, o, i) != 0) LWM2M_ERR("Error storing object instance /%d/%d", (int)o, (int)i);
}

}  // extern "C"
