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

storage_text &storage_text::add(const void *s, size_t n) {
  if (short_ || n == 0) return *this;
  if (cap_ - len_ <= n) {
    size_t cap = cap_ ? cap_ : 128;
    while (cap - len_ <= n) cap *= 2;
    // Grown by copy, not in place, so that no old block keeps a secret.
    auto *p = static_cast<char *>(nimb_os_malloc(static_cast<uint32_t>(cap)));
    if (p == nullptr) {
      short_ = true;
      return *this;
    }
    if (p_) {
      memcpy(p, p_, len_);
      wipe();
      nimb_os_free(p_);
    }
    p_ = p;
    cap_ = cap;
  }
  memcpy(p_ + len_, s, n);
  len_ += n;
  p_[len_] = '\0';
  return *this;
}

storage_text &storage_text::add_int(long long v) {
  char b[24];
  snprintf(b, sizeof b, "%lld", v);
  return add(b, strlen(b));
}

storage_path join(const char *a, const char *b, const char *c) {
  storage_path p;
  int n = snprintf(p.text, sizeof p.text, "%s%s%s", a, b, c);
  p.ok = n >= 0 && static_cast<size_t>(n) < sizeof p.text;
  if (!p.ok) p.text[0] = '\0';
  return p;
}

bool efs(const char *p, char *out, size_t size) { return ostra_lwm2m_utils_files_efs_path(p, out, size) == 0; }

using efs_name = char[LWM2M_FILES_PATH_MAX + 8];

bool is_dir(const storage_path &p) { return p.ok && ostra_lwm2m_utils_files_isDir(p.text) == 0; }

// A directory's path without its closing "/".
storage_path without_slash(const storage_path &p) {
  storage_path d = p;
  size_t n = strlen(d.text);
  if (n > 0 && d.text[n - 1] == '/') d.text[n - 1] = '\0';
  return d;
}

bool read_file(const storage_path &p, storage_text *out) {
  efs_name e;
  int fd = p.ok && efs(p.text, e, sizeof e) ? efs_open(e, EFS_O_RDONLY) : -1;
  if (fd < 0) return false;
  out->clear();
  char buf[256];
  int32_t n;
  bool ok = true;
  while ((n = efs_read(fd, buf, sizeof buf)) > 0) {
    out->add(buf, static_cast<size_t>(n));
    if (out->size() > kMaxFile || out->short_of_memory()) {
      ok = false;
      break;
    }
  }
  memset(buf, 0, sizeof buf);
  if (n < 0) ok = false;
  if (efs_close(fd) != 0) LWM2M_ERR("Failed closing file.");
  return ok;
}

// The whole file under a temporary name, then renamed over the old one:
// the rename is the file system's one step, so a cut leaves either file.
bool write_file(const storage_path &p, storage_span text) {
  efs_name e, t;
  storage_path tp = join(p.text, kTmp);
  if (!p.ok || !tp.ok || !efs(p.text, e, sizeof e) || !efs(tp.text, t, sizeof t)) return false;
  int fd = efs_open(t, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) {
    LWM2M_ERR("Can't open file: %s \n", p.text);
    return false;
  }
  bool ok = efs_write(fd, text.data(), static_cast<uint32_t>(text.size())) == static_cast<int32_t>(text.size());
  if (efs_close(fd) != 0) {
    LWM2M_ERR("Failed closing file.");
    ok = false;
  }
  if (ok) ok = efs_rename(t, e) == 0;
  if (!ok) efs_unlink(t);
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

storage_path stage_path(const char *path, int status, const char *name) { return join(path, stage_of(status), name); }

instance_name name_of(int32_t o, int32_t i) {
  instance_name n;
  snprintf(n.text, sizeof n.text, "%d_%d", (int)o, (int)i);
  return n;
}

int scan_head(storage_span line, const char *format, int32_t *a, int32_t *b, char *rest) {
  char head[40];
  size_t n = line.size() < sizeof head ? line.size() : sizeof head - 1;
  memcpy(head, line.data(), n);
  head[n] = '\0';
  return rest ? sscanf(head, format, a, b, rest) : sscanf(head, format, a, b);
}

}  // namespace lwm2m_storage_impl

extern "C" {

void lwm2m_storage_crypt_set(const lwm2m_storage_crypt_ops *ops) { g_crypt = ops; }

int Lwm2mCore_GetStorageDirStatus(const char *path) {
  if (!path || !strstr(path, "lwm2m/")) return Lwm2mStorage_None;
  if (!is_dir(without_slash(join(path)))) {
    LWM2M_LOG("dir \"%s\" not existent!", path);
    return Lwm2mStorage_None;
  }
  for (int s = Lwm2mStorage_Cur; s >= Lwm2mStorage_Def; s--)
    if (is_dir(without_slash(stage_path(path, s)))) return s;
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
  const storage_path file = stage_path(path, status, name_of(o, i).text);
  LWM2M_DBG("Server cfg '%s' \n", file.c_str());
  if (!definition_lookup_object(registry_of(core, o), o)) {
    LWM2M_ERR("ERROR #2. Object not defined \n");
    return -1;
  }
  const Lwm2mCustomValues *cv = lwm2m_custom_values();
  storage_text text;
  bool short_line = false;
  for_each_value(core, o, i, [&](const ResourceDefinition *d, int32_t ri) {
    // A value the agent's custom values hold is theirs to keep.
    if (cv && cv->Check && cv->Check(o, i, static_cast<int32_t>(d->ResourceID), ri) == 0) return;
    const void *v = nullptr;
    uint32_t n = 0;
    if (read_value(core, d, o, i, ri, &v, &n) != 0 || n == 0) return;
    LWM2M_DBG("/%d/%d/%d/%d size (%d) type (%d)", (int)o, (int)i, (int)d->ResourceID, (int)ri, (int)n, (int)d->Type);
    storage_text line;
    char prefix[24];
    snprintf(prefix, sizeof prefix, "%d_%d=", (int)d->ResourceID, (int)ri);
    if (!format_value(o, d, static_cast<const uint8_t *>(v), n, &line)) return;
    text.add(prefix).add(line.view()).add("\r\n");
    if (line.short_of_memory()) short_line = true;
  });
  // Without the memory for every line the old file stays whole.
  if (short_line || text.short_of_memory()) {
    LWM2M_ERR("Lwm2mCore_storeObjResourceChange. Error initializing vars. ");
    return -1;
  }
  return write_file(file, text.view()) ? 0 : -1;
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
  const storage_path list = stage_path(path, status, "object_list");
  storage_text text;
  if (!read_file(list, &text)) return 0;
  line_cursor lines(text.view());
  storage_span line;
  while (lines.next(&line)) {
    int32_t a, b;
    if (scan_head(line, "%" SCNd32 "_%" SCNd32, &a, &b, nullptr) != 2) {
      LWM2M_DBG("## Matches (%d): objectId and ObjectInstId not found", 0);
      continue;
    }
    if (a == o && b == i) return 1;
  }
  // A list cut in its last line by a power cut gets that line ended first.
  if (!text.empty() && text.view().back() != '\n') text.add("\r\n");
  text.add(name_of(o, i).text).add("\r\n");
  if (text.short_of_memory()) return 1;
  return write_file(list, text.view()) ? 0 : 1;
}

int Lwm2mCore_fileCopyToUltimateDirectory(const char *path, const char *stage) {
  if (!path || !stage) return -1;
  bool bootstrap = strcmp(stage, "BST/") == 0;
  storage_path source;
  if (!bootstrap) {
    LWM2M_DBG("*** directory verify");
    source = join(path, is_dir(join(path, "BST")) ? "BST/" : "DEF/");
  } else {
    LWM2M_DBG("*** entering here only in bootstrap case");
    source = join(path, "DEF/");
  }
  const storage_path target = join(path, stage);
  const storage_path building = join(without_slash(target).text, kTmp, "/");
  if (!source.ok || !target.ok || !building.ok) return -1;
  LWM2M_LOG("Lwm2mCore_fileCopyToUltimateDirectory: %s -> %s", source.c_str(), target.c_str());
  // The stage appears whole or not at all: it is built under another name
  // and renamed once every file is in.
  ostra_lwm2m_utils_files_removeDirFromEfs(building.c_str());
  ostra_lwm2m_utils_files_makeDirs(building.c_str());
  efs_name es;
  EFSDIR *dir = efs(source.text, es, sizeof es) ? efs_opendir(es) : nullptr;
  if (!dir || !is_dir(without_slash(building))) {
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
    storage_text text;
    if (is_dir(join(source.text, e->d_name))) continue;
    if (!read_file(join(source.text, e->d_name), &text)) {
      LWM2M_ERR("open Src fail");
      ok = false;
      continue;
    }
    if (!write_file(join(building.text, e->d_name), text.view())) {
      LWM2M_ERR("open Dst fail");
      ok = false;
      continue;
    }
    LWM2M_DBG("...copying %d bytes", (int)text.size());
  }
  efs_closedir(dir);
  efs_name from, to;
  if (!efs(without_slash(building).text, from, sizeof from)) from[0] = '\0';
  if (!efs(without_slash(target).text, to, sizeof to)) to[0] = '\0';
  if (!ok || efs_rename(from, to) != 0) {
    ostra_lwm2m_utils_files_removeDirFromEfs(building.c_str());
    return -1;
  }
  return 0;
}

int Lwm2mCore_CleanStorageDirs(const char *path) {
  if (!path) return -1;
  if (Lwm2mCore_GetStorageDirStatus(path) == Lwm2mStorage_Cur &&
      ostra_lwm2m_utils_files_removeDirFromEfs(join(path, "CUR/").c_str()) != 0)
    return -1;
  if (Lwm2mCore_GetStorageDirStatus(path) == Lwm2mStorage_Bst &&
      ostra_lwm2m_utils_files_removeDirFromEfs(join(path, "BST/").c_str()) != 0)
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
