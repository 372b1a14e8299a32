// The object storage of one client core: stage directories, instance files
// and the object list, saved after writes and loaded back. The built-in
// objects (security, server, access control) are read and written through
// their own handlers; every other object through the core's store.
#include "lwm2m_storage.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "efs.h"
#include "lwm2m_core_objects.h"
#include "nimb_os.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_utils_files.h"
#include "ostra_lwm2m_utils.h"

#define LWM2M_SRC "lwm2m_storage"
#include "ostra_lwm2m_utils_debug.h"

namespace {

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

// ---- the objects of a core, built-in or not ----

Lwm2mCoreObjects *builtin(const Lwm2mCore *core, int32_t o) {
  return core && core->BuiltIn && o >= LWM2M_OBJ_SECURITY && o <= LWM2M_OBJ_ACL ? core->BuiltIn : nullptr;
}
void *context_of(Lwm2mCoreObjects *b, int32_t o) {
  if (o == LWM2M_OBJ_SECURITY) return &b->Security;
  if (o == LWM2M_OBJ_SERVER) return &b->Server;
  return &b->Acl;
}
DefinitionRegistry *registry_of(const Lwm2mCore *core, int32_t o) {
  Lwm2mCoreObjects *b = builtin(core, o);
  return b ? b->Data.Definitions : core->Data.Definitions;
}

bool instance_exists(Lwm2mCore *core, int32_t o, int32_t i) {
  if (Lwm2mCoreObjects *b = builtin(core, o)) {
    if (o == LWM2M_OBJ_SECURITY) return security_find_instance(&b->Security, i) != nullptr;
    if (o == LWM2M_OBJ_SERVER) return server_find_instance(&b->Server, i) != nullptr;
    return object_tree_exists(b->Data.Objects, o, i, -1, -1);
  }
  return Lwm2mCore_Exists(core, o, i, -1) != 0;
}

int create_instance(Lwm2mCore *core, int32_t o, int32_t i) {
  if (Lwm2mCoreObjects *b = builtin(core, o)) {
    ObjectDefinition *d = definition_lookup_object(b->Data.Definitions, o);
    return d && d->Handlers.New && d->Handlers.New(context_of(b, o), o, i) == i ? 0 : -1;
  }
  return Lwm2mCore_CreateObjectInstance(core, o, i) == i ? 0 : -1;
}

// 0 with the value (valid until the next call), or -1.
int read_value(Lwm2mCore *core, const ResourceDefinition *d, int32_t o, int32_t i, int32_t ri, const void **v,
               uint32_t *n) {
  if (Lwm2mCoreObjects *b = builtin(core, o)) {
    if (!d->Handlers.Read) return -1;
    LWM2M_DBG("Read  /%d/%d/%d-%d using own handler.", (int)o, (int)i, (int)d->ResourceID, (int)ri);
    uint16_t len = 0;
    int code = d->Handlers.Read(context_of(b, o), o, i, static_cast<int32_t>(d->ResourceID), ri, v, &len);
    *n = len;
    if (code < 200 || code > 299) {
      LWM2M_ERR("Read on /%d/%d/%d-%d failed, handler returned %d", (int)o, (int)i, (int)d->ResourceID, (int)ri, code);
      return -1;
    }
    return 0;
  }
  // A live value is the module's or its object's (a package URI restored
  // at start would order the download again): it is not stored.
  if (d->Live) return -1;
  uint16_t len = 0;
  if (Lwm2mCore_GetResourceInstanceValue(core, o, i, static_cast<int32_t>(d->ResourceID), ri, v, &len) < 0) return -1;
  *n = len;
  return 0;
}

int write_value(Lwm2mCore *core, const ResourceDefinition *d, int32_t o, int32_t i, int32_t ri, const void *v,
                uint32_t n) {
  if (n > 0xFFFF) return -1;
  if (Lwm2mCoreObjects *b = builtin(core, o)) {
    if (!d->Handlers.Write) return -1;
    bool changed = false;
    int r = d->Handlers.Write(context_of(b, o), o, i, static_cast<int32_t>(d->ResourceID), ri,
                              static_cast<const uint8_t *>(v), static_cast<uint16_t>(n), &changed);
    if (r < 0) return -1;
    object_tree_add_resource_instance(b->Data.Objects, o, i, static_cast<int32_t>(d->ResourceID), ri);
    return 0;
  }
  return Lwm2mCore_SetResourceInstanceValue(core, o, i, static_cast<int32_t>(d->ResourceID), ri, v,
                                            static_cast<uint16_t>(n));
}

bool secret(int32_t o, uint32_t r) { return o == LWM2M_OBJ_SECURITY && (r == 5 || r == 8); }

const char kHex[] = "0123456789ABCDEF";

// One resource instance's line, or false when nothing is to be written.
bool format_value(int32_t o, const ResourceDefinition *d, const uint8_t *v, uint32_t n, std::string *out) {
  char num[48];
  switch (d->Type) {
  case ResourceTypeEnum_TypeString: out->append(reinterpret_cast<const char *>(v), n); return true;
  case ResourceTypeEnum_TypeInteger:
  case ResourceTypeEnum_TypeTime: {
    int64_t x = 0;
    if (n == 1) x = static_cast<int8_t>(v[0]);
    else if (n == 2) { int16_t t; memcpy(&t, v, 2); x = t; }
    else if (n == 4) { int32_t t; memcpy(&t, v, 4); x = t; }
    else if (n == 8) memcpy(&x, v, 8);
    else LWM2M_ERR("Failure in creating the input value; it will be set to 0");
    snprintf(num, sizeof num, "%" PRId64, x);
    out->append(num);
    return true;
  }
  case ResourceTypeEnum_TypeFloat: {
    float f = 0;
    if (n == 4) memcpy(&f, v, 4);
    else if (n == 8) { double g; memcpy(&g, v, 8); f = static_cast<float>(g); }
    snprintf(num, sizeof num, "%.6f", static_cast<double>(f));
    out->append(num);
    return true;
  }
  case ResourceTypeEnum_TypeBoolean: out->append(n && v[0] ? "1" : "0"); return true;
  case ResourceTypeEnum_TypeOpaque: {
    if (!secret(o, d->ResourceID)) {
      LWM2M_DBG("..... Opaque Normal case");
      out->append(reinterpret_cast<const char *>(v), n);
      return true;
    }
    // A secret is never written in the clear: sealed, as hexadecimal text.
    uint8_t sealed[256];
    uint32_t m = 0;
    if (!g_crypt || !g_crypt->seal || g_crypt->seal(v, n, sealed, sizeof sealed, &m) != 0 || m > sizeof sealed) {
      LWM2M_ERR("Secret ENCR Error");
      return false;
    }
    LWM2M_DBG("..... Opaque PSK");
    for (uint32_t k = 0; k < m; k++) {
      out->push_back(kHex[sealed[k] >> 4]);
      out->push_back(kHex[sealed[k] & 15]);
    }
    memset(sealed, 0, sizeof sealed);
    return true;
  }
  default: LWM2M_ERR("..... Type %d not supported!!", (int)d->Type); return true;
  }
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A sealed secret's hexadecimal text opened into its clear bytes.
bool open_secret(const std::string &text, std::string *bytes) {
  if (!g_crypt || !g_crypt->open || text.size() % 2 || text.size() > 512) return false;
  const char *s = text.c_str();
  uint8_t sealed[256], clear[256];
  uint32_t m = static_cast<uint32_t>(text.size() / 2), c = 0;
  for (uint32_t k = 0; k < m; k++) {
    int hi = hex(s[2 * k]), lo = hex(s[2 * k + 1]);
    if (hi < 0 || lo < 0) return false;
    sealed[k] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (g_crypt->open(sealed, m, clear, sizeof clear, &c) != 0 || c > sizeof clear) {
    LWM2M_ERR("ERROR! decrypt_and_tag");
    return false;
  }
  bytes->assign(reinterpret_cast<char *>(clear), c);
  memset(clear, 0, sizeof clear);
  return true;
}

// A file's lines without their ends.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string l = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// A whole decimal integer, nothing around it.
bool whole_int(const std::string &t, long *out) {
  if (t.empty()) return false;
  errno = 0;
  char *end = nullptr;
  long v = strtol(t.c_str(), &end, 10);
  if (*end || errno == ERANGE || end == t.c_str()) return false;
  *out = v;
  return true;
}

// A line's value text into the bytes of its type; false for text that is
// not wholly a value of it (a cut or altered file sets nothing).
bool parse_value(int32_t o, const ResourceDefinition *d, const std::string &text, std::string *bytes) {
  const char *s = text.c_str();
  char *end = nullptr;
  switch (d->Type) {
  case ResourceTypeEnum_TypeString: *bytes = text; return true;
  case ResourceTypeEnum_TypeOpaque: {
    if (!secret(o, d->ResourceID)) {
      *bytes = text;
      return true;
    }
    return open_secret(text, bytes);
  }
  case ResourceTypeEnum_TypeInteger:
  case ResourceTypeEnum_TypeTime:
  case ResourceTypeEnum_TypeBoolean: {
    errno = 0;
    long long x = strtoll(s, &end, 10);
    if (end == s || *end || errno == ERANGE) return false;
    if (d->Type == ResourceTypeEnum_TypeBoolean && x != 0 && x != 1) return false;
    // A value past 32 bits keeps its 8 bytes rather than being cut.
    if (x >= INT32_MIN && x <= INT32_MAX) {
      int32_t v = static_cast<int32_t>(x);
      bytes->assign(reinterpret_cast<char *>(&v), 4);
    } else {
      int64_t v = x;
      bytes->assign(reinterpret_cast<char *>(&v), 8);
    }
    return true;
  }
  case ResourceTypeEnum_TypeFloat: {
    errno = 0;
    float f = strtof(s, &end);
    if (end == s || *end || errno == ERANGE) return false;
    bytes->assign(reinterpret_cast<char *>(&f), 4);
    return true;
  }
  case ResourceTypeEnum_TypeInvalid: LWM2M_ERR("Resource %d/%d/%d not existent\n", (int)o, -1, (int)d->ResourceID); return false;
  default: LWM2M_ERR("Resource %d/%d/%d is of type %d, not managed. INVALID TYPE", (int)o, -1, (int)d->ResourceID,
                     (int)d->Type);
    return false;
  }
}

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

bool parse_prefix(const std::string &line, int32_t *a, int32_t *b, size_t *value_at) {
  int n = 0;
  if (sscanf(line.c_str(), "%" SCNd32 "_%" SCNd32 "=%n", a, b, &n) != 2 || n == 0) return false;
  *value_at = static_cast<size_t>(n);
  return true;
}

std::string stage_path(const char *path, int status) { return std::string(path) + stage_of(status); }

}  // namespace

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

int Lwm2mCore_loadObjInstanceFromFile(Lwm2mCore *core, const char *file, uint16_t *shortServerId) {
  if (!core || !file) return 0;
  const char *base = strrchr(file, '/');
  base = base ? base + 1 : file;
  int32_t o = -1, i = -1;
  char prefix[16];
  if (sscanf(base, "%" SCNd32 "_%" SCNd32, &o, &i) != 2 &&
      !(strlen(base) > 3 && sscanf(base, "%15[^_]_%" SCNd32 "_%" SCNd32, prefix, &o, &i) == 3 &&
        strcmp(prefix, "cp") == 0))
    return 0;
  if (o < 0 || o > 65534 || i < 0 || i > 65534) return 0;
  DefinitionRegistry *reg = registry_of(core, o);
  if (!definition_lookup_object(reg, o)) return 0;
  std::string text;
  if (!read_file(file, &text)) return 0;
  // The lines with their values: a line that does not start "r_ri=" goes
  // on the value before it.
  struct line {
    int32_t r, ri;
    std::string value;
  };
  std::vector<line> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string l = text.substr(at, nl == std::string::npos ? std::string::npos : nl + 1 - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    int32_t r, ri;
    size_t v;
    if (parse_prefix(l, &r, &ri, &v)) {
      lines.push_back({r, ri, l.substr(v)});
    } else if (!lines.empty()) {
      if (lines.back().value.size() + l.size() > LWM2M_STORAGE_VALUE) {
        LWM2M_ERR("Warning - resource value could be compromised for multiline values.");
        return 0;
      }
      lines.back().value += l;
    } else {
      LWM2M_ERR("## Matches (%d) not correct; file possibly malformed!", 0);
      return 0;
    }
  }
  for (line &l : lines) {
    std::string &v = l.value;
    // The line's own end goes; inner line breaks of a multiline value stay.
    if (v.size() >= 2 && v.compare(v.size() - 2, 2, "\r\n") == 0) v.resize(v.size() - 2);
    else if (!v.empty() && v.back() == '\n') v.pop_back();
  }
  // Customisation 0: the diagnostic server (security instance 2) takes its
  // key and identity from the operator key store, not from the file.
  bool diag = o == LWM2M_OBJ_SECURITY && i == 2 && core->BuiltIn && core->BuiltIn->Bootstrap.CustomisationIndex == 0;
  std::vector<bool> from_store(lines.size(), false);
  if (diag) {
    for (size_t k = 0; k < lines.size(); k++) {
      if (lines[k].r != 5 && lines[k].r != 3) continue;
      char value[66] = {};
      if (lines[k].r == 5)
        getPskForDiagSrvVzw(value);
      else
        getIdentityForDiagSrvVzw(value);
      value[sizeof value - 1] = 0;
      if (!value[0]) LWM2M_ERR("Diag %d Resource value could be compromised.", (int)lines[k].r);
      std::fill(lines[k].value.begin(), lines[k].value.end(), 0);
      lines[k].value = value;
      from_store[k] = true;
      memset(value, 0, sizeof value);
    }
  }
  // Check every line before anything changes: a cut or altered file sets
  // nothing and the instance keeps what it had.
  std::vector<std::string> bytes(lines.size());
  for (size_t k = 0; k < lines.size(); k++) {
    if (from_store[k]) {
      bytes[k] = lines[k].value;
      continue;
    }
    ResourceDefinition *d = definition_lookup_resource(reg, o, lines[k].r);
    if (!d || lines[k].ri < 0 || lines[k].ri > 65534 || !parse_value(o, d, lines[k].value, &bytes[k])) {
      LWM2M_ERR("## Matches (%d) not correct; file possibly malformed!", (int)k);
      return 0;
    }
  }
  if (!instance_exists(core, o, i)) {
    LWM2M_DBG("## Creating object instance: /%d/%d", (int)o, (int)i);
    if (create_instance(core, o, i) != 0) {
      LWM2M_ERR("Creation of /%d/%d failed ", (int)o, (int)i);
      return 0;
    }
  }
  // The key resource first, so that records are found by their short server id.
  int32_t key = o == LWM2M_OBJ_SECURITY ? 10 : o == LWM2M_OBJ_SERVER ? 0 : -1;
  int last = 0;
  for (int pass = 0; pass < 2; pass++)
    for (size_t k = 0; k < lines.size(); k++) {
      if ((pass == 0) != (lines[k].r == key)) continue;
      ResourceDefinition *d = definition_lookup_resource(reg, o, lines[k].r);
      if (!d || (from_store[k] && bytes[k].empty())) continue;
      last = write_value(core, d, o, i, lines[k].ri, bytes[k].data(), static_cast<uint32_t>(bytes[k].size())) == 0;
      if (o == LWM2M_OBJ_SECURITY && lines[k].r == 10 && shortServerId && bytes[k].size() >= 2)
        memcpy(shortServerId, bytes[k].data(), 2);
      if (o == LWM2M_OBJ_SECURITY && lines[k].r == 1)
        Lwm2mCore_SetBootstrapServerConfigured(core, !bytes[k].empty() && bytes[k][0] != 0 ? 1u : 0u);
    }
  for (std::string &b : bytes) std::fill(b.begin(), b.end(), 0);
  return last;
}

int Lwm2mCore_loadObjectsFromFiles(Lwm2mCore *core, const char *path, Lwm2mList *failures) {
  if (!core || !path) return 0;
  int status = Lwm2mCore_ResolveWorkingDir(core, path);
  if (status == Lwm2mStorage_None) {
    LWM2M_LOG("Valid directory structure not find. Old INI file system");
    return 0;
  }
  std::string dir = stage_path(path, status), text;
  if (!read_file(dir + "object_list", &text)) return 0;
  uint16_t sync[LWM2M_STORAGE_SYNC];
  uint32_t synced = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string l = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.empty()) continue;
    LWM2M_DBG("Resource row read is: %s", l.c_str());
    int32_t o, i;
    char rest;
    if (sscanf(l.c_str(), "%" SCNd32 "_%" SCNd32 "%c", &o, &i, &rest) != 2) {
      LWM2M_ERR("## Matches (%d) not correct; file possibly malformed!", 0);
      break;
    }
    char name[24];
    snprintf(name, sizeof name, "%d_%d", (int)o, (int)i);
    uint16_t ssid = 0;
    std::string file = dir + name;
    if (!Lwm2mCore_loadObjInstanceFromFile(core, file.c_str(), &ssid)) {
      LWM2M_ERR("Info of file %s not loaded.", file.c_str());
      if (failures && !file.empty() && file.size() <= 112) {
        auto *f = static_cast<Lwm2mLoadFailure *>(nimb_os_calloc(1, sizeof(Lwm2mLoadFailure)));
        if (f) {
          memcpy(f->Name, file.c_str(), file.size() + 1);
          lwm2m_list_append(failures, &f->link);
        }
      }
      continue;
    }
    if (o == LWM2M_OBJ_SECURITY && ssid && synced < LWM2M_STORAGE_SYNC) sync[synced++] = ssid;
  }
  if (core->BuiltIn)
    for (uint32_t k = 0; k < synced; k++)
      LWM2M_DBG("Synchronizing info for %d: %s ", (int)sync[k],
                server_sync_security(&core->BuiltIn->Server, sync[k]) == 0 ? "success" : "failed");
  return 1;
}

int Lwm2mCore_reloadFromFiles(Lwm2mCore *core) {
  if (!core) return -2;
  const char *path = Lwm2mCore_GetWorkingPath(core);
  if (!path || !path[0]) return -1;
  LWM2M_LOG("Cleaning data...");
  if (Lwm2mCoreObjects *b = core->BuiltIn) {
    acl_destroy_list(&b->Acl);
    Lwm2mServer_DestroyList(&b->Server);
    Lwm2mSecurity_DestroyList(&b->Security);
  }
  Lwm2mCore_setBootstrapRequired(core, 0);
  LWM2M_LOG("Loading info...");
  if (!Lwm2mCore_loadObjectsFromFiles(core, path, nullptr))
    LWM2M_ERR("Loading info from files failed. Data could be compromised.");
  Lwm2mCore_WriteToFileEnable(core, 1);
  return 0;
}

int Lwm2mCore_bootstrapFilesStep(Lwm2mCore *core) {
  if (!core) return -2;
  int r = 0;
  switch (core->PostBootstrapStep) {
  case 2:
    Lwm2mCore_WriteToFileEnable(core, 0);
    if (core->FirstBootstrap) {
      // A bootstrap server that wrote no access control leaves the stage's.
      uint8_t acl = 0;
      if (Lwm2mCore_hasObjectBootstrappedFromServer(core, LWM2M_OBJ_ACL, &acl) == 0 && !acl) {
        const char *path = Lwm2mCore_GetWorkingPath(core);
        LWM2M_LOG("##### ACL adding ##### %s", path ? path : "");
        if (path && path[0] && !Lwm2mCore_loadBootstrappedObjects(core, path, LWM2M_OBJ_ACL)) r = -1;
      }
      if (Lwm2mCore_saveBootstrappedValuesFromMemory(core) != 0) r = -1;
      Lwm2mCore_freeBootstrappedEntries(core);
      core->FirstBootstrap = 0;
    }
    core->PostBootstrapStep = 3;
    break;
  case 3:
    LWM2M_LOG("Updating configuration after Bootstrap...");
    if (Lwm2mCore_reloadFromFiles(core) != 0) LWM2M_ERR("Loading info from files failed. Data could be compromised.");
    core->PostBootstrapStep = 0;
    if (core->BuiltIn) Lwm2mCore_UpdateAllServers(&core->BuiltIn->Server, 1);
    break;
  default: break;
  }
  return r;
}

void Lwm2mCore_FreeLoadFailures(Lwm2mList *failures) {
  if (!failures) return;
  while (!lwm2m_list_empty(failures)) {
    Lwm2mList *l = failures->next;
    lwm2m_list_remove(l);
    nimb_os_free(reinterpret_cast<Lwm2mLoadFailure *>(l));
  }
}

int Lwm2mCore_loadBootstrappedObjects(Lwm2mCore *core, const char *path, int32_t objectId) {
  if (!core || !path) return 0;
  std::string dir = std::string(path) + "BST/", text;
  if (!read_file(dir + "object_list", &text)) return 0;
  uint16_t sync[LWM2M_STORAGE_SYNC];
  uint32_t synced = 0;
  for (const std::string &l : lines_of(text)) {
    if (l.empty()) continue;
    int32_t o, i;
    char rest;
    if (sscanf(l.c_str(), "%" SCNd32 "_%" SCNd32 "%c", &o, &i, &rest) != 2) {
      LWM2M_ERR("## Matches (%d) not correct; file possibly malformed!", 0);
      break;
    }
    if (objectId != 0xFFFF && o != objectId) {
      LWM2M_DBG("## Object /%d/%d discarded", (int)o, (int)i);
      continue;
    }
    LWM2M_DBG("## Object instance: /%d/%d\n", (int)o, (int)i);
    char name[24];
    snprintf(name, sizeof name, "%d_%d", (int)o, (int)i);
    if (ostra_lwm2m_utils_files_exists((dir + name).c_str()) != 0) {
      LWM2M_ERR("WARNING: Resource list file %s not present\n", (dir + name).c_str());
      continue;
    }
    uint16_t ssid = 0;
    if (!Lwm2mCore_loadObjInstanceFromFile(core, (dir + name).c_str(), &ssid)) {
      LWM2M_ERR("Error creating objInst %d/%d. Data could be compromised!", (int)o, (int)i);
      continue;
    }
    if (o == LWM2M_OBJ_SECURITY && ssid && synced < LWM2M_STORAGE_SYNC) sync[synced++] = ssid;
  }
  if (core->BuiltIn)
    for (uint32_t k = 0; k < synced; k++)
      LWM2M_DBG("Synchronizing info for %d: %s ", (int)sync[k],
                server_sync_security(&core->BuiltIn->Server, sync[k]) == 0 ? "success" : "failed");
  return 1;
}

int Lwm2mCore_storeBootstrapServerStatus(Lwm2mCore *core, const char *text, int length) {
  if (!core || !text || length <= 0) {
    LWM2M_ERR("Invalid input data");
    return -1;
  }
  std::string t(text, strnlen(text, static_cast<size_t>(length)));
  size_t comma = t.find(',');
  if (comma == std::string::npos) {
    LWM2M_ERR("Malformed URL: no bootstrap data info");
    return -1;
  }
  if (t.find(',', comma + 1) != std::string::npos) {
    LWM2M_ERR("Malformed URL: too much commas in the URL sequence");
    return -1;
  }
  std::string uri = t.substr(0, comma), flag = t.substr(comma + 1);
  long f = 0;
  // Each value is one line of the file: a line break inside one would add lines.
  if (uri.empty() || uri.size() >= LWM2M_STORAGE_URI || uri.find_first_of("\r\n") != std::string::npos ||
      !whole_int(flag, &f)) {
    LWM2M_ERR("## Matches (%d) not correct; data possibly malformed!", uri.empty() ? 0 : 1);
    return -1;
  }
  const char *path = Lwm2mCore_GetWorkingPath(core);
  if (!path || !path[0]) return -1;
  std::string out = "0_0=" + uri + "\r\n1_0=" + std::to_string(f) + "\r\n";
  if (ostra_lwm2m_utils_get_agent_flag() != 1) {
    if (!write_file(std::string(path) + "0_0_STS", out)) return -1;
    LWM2M_DBG("....copied %d bytes into destination file", (int)out.size());
    return 0;
  }
  // Agent files under "lwm2m": the later stages go, and the status keeps
  // the rest of the security instance it stands for (from its "2_0=" line).
  if (Lwm2mCore_CleanStorageDirs(path) != 0) return -1;
  int status = Lwm2mCore_GetStorageDirStatus(path);
  if (status == Lwm2mStorage_None) {
    LWM2M_ERR("**** Impossible case were directory selected does not exist");
    return -2;
  }
  std::string dir = stage_path(path, status), es = efs(dir);
  EFSDIR *d = es.empty() ? nullptr : efs_opendir(es.c_str());
  if (!d) {
    LWM2M_ERR("*** directory selected does not exist");
    return -1;
  }
  // The lowest security instance: "10_0" also holds "0_", yet is no
  // security instance, and the directory's order is not the instances'.
  long lowest = -1;
  while (efs_dirent *e = efs_readdir(d)) {
    const char *n = e->d_name;
    long i = 0;
    if (strncmp(n, "0_", 2) == 0 && whole_int(n + 2, &i) && i >= 0 && (lowest < 0 || i < lowest)) lowest = i;
  }
  efs_closedir(d);
  std::string instance;
  if (lowest < 0 || !read_file(dir + "0_" + std::to_string(lowest), &instance)) {
    LWM2M_ERR("*** the file 0_X does not exist");
    return -1;
  }
  size_t rest = instance.compare(0, 4, "2_0=") == 0 ? 0 : instance.find("\n2_0=");
  if (rest != std::string::npos) out += instance.substr(rest == 0 ? 0 : rest + 1);
  std::fill(instance.begin(), instance.end(), 0);
  bool written = write_file(std::string(path) + "0_0_STS", out);
  std::fill(out.begin(), out.end(), 0);
  if (!written) return -1;
  LWM2M_DBG("...copied %d bytes into destination file", (int)out.size());
  return 0;
}

int Lwm2mCore_ReadBootstrapServerStatus(Lwm2mCore *core, char uri[LWM2M_STORAGE_URI], uint8_t *flag) {
  const char *path = core ? Lwm2mCore_GetWorkingPath(core) : nullptr;
  std::string text;
  if (!uri || !flag || !path || !read_file(std::string(path) + "0_0_STS", &text)) return -1;
  std::vector<std::string> l = lines_of(text);
  long f = 0;
  bool ok = l.size() >= 2 && l[0].compare(0, 4, "0_0=") == 0 && l[0].size() > 4 &&
            l[0].size() - 4 < LWM2M_STORAGE_URI && l[1].compare(0, 4, "1_0=") == 0 && whole_int(l[1].substr(4), &f);
  // Both lines are ended: a file cut inside its second line is not taken.
  if (ok && text.find("\n", text.find('\n') + 1) == std::string::npos) ok = false;
  if (!ok) {
    LWM2M_ERR("## Matches (%d) not correct; file possibly malformed!", (int)l.size());
    return -1;
  }
  memcpy(uri, l[0].c_str() + 4, l[0].size() - 3);
  *flag = f != 0;
  return 0;
}

int Lwm2mCore_ReadStoredBootstrapKey(char key[LWM2M_STORAGE_URI], const char *path) {
  std::string text;
  if (!key || !path || !read_file(std::string(path) + "BST/0_1", &text)) return -1;
  key[0] = 0;
  for (const std::string &l : lines_of(text)) {
    if (l.compare(0, 4, "5_0=") != 0) continue;
    LWM2M_DBG("--Got Resource 5");
    std::string clear;
    bool ok = open_secret(l.substr(4), &clear) && !clear.empty() && clear.size() * 2 < 65;
    for (size_t k = 0; ok && k < clear.size(); k++) {
      key[2 * k] = kHex[static_cast<uint8_t>(clear[k]) >> 4];
      key[2 * k + 1] = kHex[static_cast<uint8_t>(clear[k]) & 15];
      key[2 * k + 2] = 0;
    }
    std::fill(clear.begin(), clear.end(), 0);
    std::fill(text.begin(), text.end(), 0);
    return ok ? 0 : -1;
  }
  return 0;
}

int Lwm2mCore_FindDefaultBootstrapServer(char uri[LWM2M_STORAGE_URI], uint8_t *found, const char *path) {
  if (!uri || !found || !path) return -1;
  *found = 0;
  std::string def = std::string(path) + "DEF/", list;
  if (!read_file(def + "object_list", &list)) return -1;
  int servers = 0;
  for (const std::string &e : lines_of(list)) {
    int32_t o, i;
    char rest;
    if (sscanf(e.c_str(), "%" SCNd32 "_%" SCNd32 "%c", &o, &i, &rest) != 2 || o != LWM2M_OBJ_SECURITY) continue;
    std::string text, u;
    char name[24];
    snprintf(name, sizeof name, "%d_%d", (int)o, (int)i);
    if (!read_file(def + name, &text)) continue;
    bool bootstrap = false;
    for (const std::string &l : lines_of(text)) {
      if (l.compare(0, 4, "0_0=") == 0) u = l.substr(4);
      if (l == "1_0=1") bootstrap = true;
    }
    if (!bootstrap) continue;
    LWM2M_DBG("-Incrementing bootstrap servers: %d", ++servers);
    if (servers > 1) {
      LWM2M_ERR("-ERROR: more than one bstrap server. Fail");
      *found = 0;
      return -3;
    }
    if (u.empty() || u.size() >= LWM2M_STORAGE_URI) continue;
    memcpy(uri, u.c_str(), u.size() + 1);
    *found = 1;
  }
  return 0;
}

}  // extern "C"
