// The bootstrap server's status and key as the storage keeps them, and the
// default bootstrap server found among the stage's security instances.
#include "lwm2m_storage_internal.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "efs.h"
#include "nimb_os.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_utils_files.h"
#include "ostra_lwm2m_utils.h"

using namespace lwm2m_storage_impl;

extern "C" {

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
