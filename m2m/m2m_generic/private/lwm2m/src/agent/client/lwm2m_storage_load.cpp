// The objects loaded back: an instance file read into its object, a stage's
// files at start and after a bootstrap, and the failures kept for the caller.
#include "lwm2m_storage_internal.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>


#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_utils_files.h"

using namespace lwm2m_storage_impl;

namespace {

// A value line of an instance file: its value's place in the file's text
// and its bytes' place in the arena they are parsed into.
struct stored_line {
  int32_t r, ri;
  size_t value_at, value_len;
  size_t bytes_at, bytes_len;
  bool from_store;
};

int load_lines(Lwm2mCore *core, int32_t o, int32_t i, storage_text *text, stored_line *lines, size_t count,
               uint16_t *shortServerId) {
  DefinitionRegistry *reg = registry_of(core, o);
  const storage_span all = text->view();
  // The lines with their values: a line that does not start "r_ri=" goes
  // on the value before it.
  size_t n = 0;
  for (size_t at = 0; at < all.size();) {
    size_t nl = all.find('\n', at);
    size_t end = nl == storage_span::npos ? all.size() : nl + 1;
    int32_t r, ri;
    size_t v;
    if (parse_prefix(all.substr(at, end - at), &r, &ri, &v) && n < count) {
      lines[n++] = {r, ri, at + v, end - at - v, 0, 0, false};
    } else if (n > 0) {
      if (lines[n - 1].value_len + (end - at) > LWM2M_STORAGE_VALUE) {
        LWM2M_ERR("Warning - resource value could be compromised for multiline values.");
        return 0;
      }
      lines[n - 1].value_len += end - at;
    } else {
      LWM2M_ERR("## Matches (%d) not correct; file possibly malformed!", 0);
      return 0;
    }
    at = end;
  }
  for (size_t k = 0; k < n; k++) {
    // The line's own end goes; inner line breaks of a multiline value stay.
    storage_span v = all.substr(lines[k].value_at, lines[k].value_len);
    if (v.size() >= 2 && v.substr(v.size() - 2) == "\r\n") lines[k].value_len -= 2;
    else if (!v.empty() && v.back() == '\n') lines[k].value_len -= 1;
  }
  // Customisation 0: the diagnostic server (security instance 2) takes its
  // key and identity from the operator key store, not from the file.
  storage_text bytes;
  bool diag = o == LWM2M_OBJ_SECURITY && i == 2 && core->BuiltIn && core->BuiltIn->Bootstrap.CustomisationIndex == 0;
  if (diag) {
    for (size_t k = 0; k < n; k++) {
      if (lines[k].r != 5 && lines[k].r != 3) continue;
      char value[66] = {};
      if (lines[k].r == 5)
        getPskForDiagSrvVzw(value);
      else
        getIdentityForDiagSrvVzw(value);
      value[sizeof value - 1] = 0;
      if (!value[0]) LWM2M_ERR("Diag %d Resource value could be compromised.", (int)lines[k].r);
      lines[k].bytes_at = bytes.size();
      bytes.add(value, strlen(value));
      lines[k].bytes_len = bytes.size() - lines[k].bytes_at;
      lines[k].from_store = true;
      memset(value, 0, sizeof value);
    }
  }
  // Check every line before anything changes: a cut or altered file sets
  // nothing and the instance keeps what it had.
  for (size_t k = 0; k < n; k++) {
    if (lines[k].from_store) continue;
    ResourceDefinition *d = definition_lookup_resource(reg, o, lines[k].r);
    lines[k].bytes_at = bytes.size();
    if (!d || lines[k].ri < 0 || lines[k].ri > 65534 ||
        !parse_value(o, d, all.substr(lines[k].value_at, lines[k].value_len), &bytes)) {
      LWM2M_ERR("## Matches (%d) not correct; file possibly malformed!", (int)k);
      return 0;
    }
    lines[k].bytes_len = bytes.size() - lines[k].bytes_at;
  }
  if (bytes.short_of_memory()) {
    LWM2M_ERR("No memory for the values of /%d/%d", (int)o, (int)i);
    return 0;
  }
  // The file's text may hold secrets in the clear: it goes as soon as it is read.
  text->wipe();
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
    for (size_t k = 0; k < n; k++) {
      if ((pass == 0) != (lines[k].r == key)) continue;
      ResourceDefinition *d = definition_lookup_resource(reg, o, lines[k].r);
      if (!d || (lines[k].from_store && lines[k].bytes_len == 0)) continue;
      const char *b = bytes.c_str() + lines[k].bytes_at;
      const uint32_t len = static_cast<uint32_t>(lines[k].bytes_len);
      last = write_value(core, d, o, i, lines[k].ri, b, len) == 0;
      if (o == LWM2M_OBJ_SECURITY && lines[k].r == 10 && shortServerId && len >= 2) memcpy(shortServerId, b, 2);
      if (o == LWM2M_OBJ_SECURITY && lines[k].r == 1)
        Lwm2mCore_SetBootstrapServerConfigured(core, len != 0 && b[0] != 0 ? 1u : 0u);
    }
  return last;
}

}  // namespace

extern "C" {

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
  if (!definition_lookup_object(registry_of(core, o), o)) return 0;
  storage_text text;
  if (!read_file(join(file), &text)) return 0;
  // One record a value line, in the pool: a file of many lines is refused
  // for want of memory, never taken in part.
  size_t count = 0;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.view().find('\n', at);
    size_t end = nl == storage_span::npos ? text.size() : nl + 1;
    int32_t r, ri;
    size_t v;
    if (parse_prefix(text.view().substr(at, end - at), &r, &ri, &v)) count++;
    at = end;
  }
  auto *lines = count ? static_cast<stored_line *>(nimb_os_calloc(count, sizeof(stored_line))) : nullptr;
  if (count && !lines) {
    LWM2M_ERR("No memory for the %d values of %s", (int)count, base);
    return 0;
  }
  const int r = load_lines(core, o, i, &text, lines, count, shortServerId);
  nimb_os_free(lines);
  return r;
}

int Lwm2mCore_loadObjectsFromFiles(Lwm2mCore *core, const char *path, Lwm2mList *failures) {
  if (!core || !path) return 0;
  int status = Lwm2mCore_ResolveWorkingDir(core, path);
  if (status == Lwm2mStorage_None) {
    LWM2M_LOG("Valid directory structure not find. Old INI file system");
    return 0;
  }
  const storage_path dir = stage_path(path, status);
  storage_text text;
  if (!read_file(join(dir.text, "object_list"), &text)) return 0;
  uint16_t sync[LWM2M_STORAGE_SYNC];
  uint32_t synced = 0;
  line_cursor lines(text.view());
  storage_span l;
  while (lines.next(&l)) {
    if (l.empty()) continue;
    LWM2M_DBG("Resource row read is: %.*s", (int)l.size(), l.data());
    int32_t o, i;
    char rest;
    if (scan_head(l, "%" SCNd32 "_%" SCNd32 "%c", &o, &i, &rest) != 2) {
      LWM2M_ERR("## Matches (%d) not correct; file possibly malformed!", 0);
      break;
    }
    uint16_t ssid = 0;
    const storage_path file = join(dir.text, name_of(o, i).text);
    if (!Lwm2mCore_loadObjInstanceFromFile(core, file.c_str(), &ssid)) {
      LWM2M_ERR("Info of file %s not loaded.", file.c_str());
      const size_t file_len = strlen(file.text);
      if (failures && file_len != 0 && file_len <= 112) {
        auto *f = static_cast<Lwm2mLoadFailure *>(nimb_os_calloc(1, sizeof(Lwm2mLoadFailure)));
        if (f) {
          memcpy(f->Name, file.text, file_len + 1);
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
  const storage_path dir = join(path, "BST/");
  storage_text text;
  if (!read_file(join(dir.text, "object_list"), &text)) return 0;
  uint16_t sync[LWM2M_STORAGE_SYNC];
  uint32_t synced = 0;
  line_cursor lines(text.view());
  storage_span l;
  while (lines.next(&l)) {
    if (l.empty()) continue;
    int32_t o, i;
    char rest;
    if (scan_head(l, "%" SCNd32 "_%" SCNd32 "%c", &o, &i, &rest) != 2) {
      LWM2M_ERR("## Matches (%d) not correct; file possibly malformed!", 0);
      break;
    }
    if (objectId != 0xFFFF && o != objectId) {
      LWM2M_DBG("## Object /%d/%d discarded", (int)o, (int)i);
      continue;
    }
    LWM2M_DBG("## Object instance: /%d/%d\n", (int)o, (int)i);
    const storage_path file = join(dir.text, name_of(o, i).text);
    if (ostra_lwm2m_utils_files_exists(file.c_str()) != 0) {
      LWM2M_ERR("WARNING: Resource list file %s not present\n", file.c_str());
      continue;
    }
    uint16_t ssid = 0;
    if (!Lwm2mCore_loadObjInstanceFromFile(core, file.c_str(), &ssid)) {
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

}  // extern "C"
