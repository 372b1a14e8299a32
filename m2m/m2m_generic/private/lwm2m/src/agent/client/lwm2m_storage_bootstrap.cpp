// The bootstrap server's status and key as the storage keeps them, and the
// default bootstrap server found among the stage's security instances.
#include "lwm2m_storage_internal.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
  const storage_span t(text, strnlen(text, static_cast<size_t>(length)));
  size_t comma = t.find(',');
  if (comma == storage_span::npos) {
    LWM2M_ERR("Malformed URL: no bootstrap data info");
    return -1;
  }
  if (t.find(',', comma + 1) != storage_span::npos) {
    LWM2M_ERR("Malformed URL: too much commas in the URL sequence");
    return -1;
  }
  const storage_span uri = t.substr(0, comma), flag = t.substr(comma + 1);
  long f = 0;
  // Each value is one line of the file: a line break inside one would add lines.
  if (uri.empty() || uri.size() >= LWM2M_STORAGE_URI || uri.find_first_of("\r\n") != storage_span::npos ||
      !whole_int(flag, &f)) {
    LWM2M_ERR("## Matches (%d) not correct; data possibly malformed!", uri.empty() ? 0 : 1);
    return -1;
  }
  const char *path = Lwm2mCore_GetWorkingPath(core);
  if (!path || !path[0]) return -1;
  storage_text out;
  out.add("0_0=").add(uri).add("\r\n1_0=").add_int(f).add("\r\n");
  if (out.short_of_memory()) return -1;
  if (ostra_lwm2m_utils_get_agent_flag() != 1) {
    if (!write_file(join(path, "0_0_STS"), out.view())) return -1;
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
  const storage_path dir = stage_path(path, status);
  char es[LWM2M_FILES_PATH_MAX + 8];
  EFSDIR *d = dir.ok && efs(dir.text, es, sizeof es) ? efs_opendir(es) : nullptr;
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
  char name[24];
  snprintf(name, sizeof name, "0_%ld", lowest);
  storage_text instance;
  if (lowest < 0 || !read_file(join(dir.text, name), &instance)) {
    LWM2M_ERR("*** the file 0_X does not exist");
    return -1;
  }
  const storage_span rest_of = instance.view();
  size_t rest = rest_of.starts_with("2_0=") ? 0 : rest_of.find("\n2_0=");
  if (rest != storage_span::npos) out.add(rest_of.substr(rest == 0 ? 0 : rest + 1));
  // Without the memory for the whole status the old file stays.
  bool written = !out.short_of_memory() && write_file(join(path, "0_0_STS"), out.view());
  if (!written) return -1;
  LWM2M_DBG("...copied %d bytes into destination file", (int)out.size());
  return 0;
}

int Lwm2mCore_ReadBootstrapServerStatus(Lwm2mCore *core, char uri[LWM2M_STORAGE_URI], uint8_t *flag) {
  const char *path = core ? Lwm2mCore_GetWorkingPath(core) : nullptr;
  storage_text text;
  if (!uri || !flag || !path || !read_file(join(path, "0_0_STS"), &text)) return -1;
  line_cursor lines(text.view());
  storage_span l0, l1;
  int count = lines.next(&l0) ? 1 : 0;
  if (count == 1 && lines.next(&l1)) count = 2;
  long f = 0;
  bool ok = count >= 2 && l0.starts_with("0_0=") && l0.size() > 4 && l0.size() - 4 < LWM2M_STORAGE_URI &&
            l1.starts_with("1_0=") && whole_int(l1.substr(4), &f);
  // Both lines are ended: a file cut inside its second line is not taken.
  const storage_span all = text.view();
  if (ok && all.find('\n', all.find('\n') + 1) == storage_span::npos) ok = false;
  if (!ok) {
    while (lines.next(&l1)) count++;
    LWM2M_ERR("## Matches (%d) not correct; file possibly malformed!", count);
    return -1;
  }
  memcpy(uri, l0.data() + 4, l0.size() - 4);
  uri[l0.size() - 4] = '\0';
  *flag = f != 0;
  return 0;
}

int Lwm2mCore_ReadStoredBootstrapKey(char key[LWM2M_STORAGE_URI], const char *path) {
  storage_text text;
  if (!key || !path || !read_file(join(path, "BST/0_1"), &text)) return -1;
  key[0] = 0;
  line_cursor lines(text.view());
  storage_span l;
  while (lines.next(&l)) {
    if (!l.starts_with("5_0=")) continue;
    LWM2M_DBG("--Got Resource 5");
    uint8_t clear[kSecretMax];
    uint32_t n = 0;
    bool ok = open_secret(l.substr(4), clear, &n) && n != 0 && n * 2 < 65;
    for (uint32_t k = 0; ok && k < n; k++) {
      key[2 * k] = kHex[clear[k] >> 4];
      key[2 * k + 1] = kHex[clear[k] & 15];
      key[2 * k + 2] = 0;
    }
    memset(clear, 0, sizeof clear);
    return ok ? 0 : -1;
  }
  return 0;
}

int Lwm2mCore_FindDefaultBootstrapServer(char uri[LWM2M_STORAGE_URI], uint8_t *found, const char *path) {
  if (!uri || !found || !path) return -1;
  *found = 0;
  const storage_path def = join(path, "DEF/");
  storage_text list;
  if (!read_file(join(def.text, "object_list"), &list)) return -1;
  int servers = 0;
  line_cursor entries(list.view());
  storage_span e;
  while (entries.next(&e)) {
    int32_t o, i;
    char rest;
    if (scan_head(e, "%" SCNd32 "_%" SCNd32 "%c", &o, &i, &rest) != 2 || o != LWM2M_OBJ_SECURITY) continue;
    storage_text text;
    storage_span u;
    if (!read_file(join(def.text, name_of(o, i).text), &text)) continue;
    bool bootstrap = false;
    line_cursor lines(text.view());
    storage_span l;
    while (lines.next(&l)) {
      if (l.starts_with("0_0=")) u = l.substr(4);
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
    memcpy(uri, u.data(), u.size());
    uri[u.size()] = '\0';
    *found = 1;
  }
  return 0;
}

}  // extern "C"
