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

}  // extern "C"
