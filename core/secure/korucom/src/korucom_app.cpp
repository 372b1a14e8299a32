// The KORUCom driver's secure applications: their images read from the file
// system and loaded, the query of a loaded one, and its unload.
#include <stdio.h>
#include <string.h>

#include "efs.h"
#include "korucom_internal.h"

namespace korucom_drv {

namespace {

// A region holding the image "/firmware/image/NAME.mbn" (NAME under 64
// characters), read whole and cleaned from the cache: 0, or the failure's
// code.
int read_image(const char *name, vekt_mem_region_t *region, uint32_t *phys, uint32_t *img_len) {
  char path[64];
  int n = snprintf(path, sizeof path, "/firmware/image/%s.mbn", name);
  if (n < 0 || (size_t)n >= sizeof path) {
    KERR("FW Path too long\n");
    return KORUCOM_ERR_PATH;
  }
  efs_stat_type st;
  const int stat_rc = efs_stat(path, &st);
  if (stat_rc != 0 || st.st_size == 0) {
    KERR("FStat on %s failed\n", path);
    return KORUCOM_ERR_INVALID;
  }
  uint8_t *virt = nullptr;
  // A library larger than the default pool holds goes for the while of its
  // load to the update pool, which nothing uses at start-up.
  if (!make_region(st.st_size, region, &virt, phys) && !make_region(st.st_size, region, &virt, phys, "FOTA_POOL"))
    return -1;
  int rc = 0;
  int fd = efs_open(path, EFS_O_RDONLY);
  uint32_t done = 0;
  while (fd >= 0 && done < st.st_size) {
    int32_t got = efs_read(fd, virt + done, st.st_size - done);
    if (got <= 0) break;
    done += (uint32_t)got;
  }
  if (fd >= 0) efs_close(fd);
  if (done != st.st_size) {
    KERR("Not all bytes could be read\n");
    rc = KORUCOM_ERR_INVALID;
  } else if (vekt_mem_cache_clean((uint32_t)(uintptr_t)virt, st.st_size, VEKT_CACHE_OP_CLEAN, VEKT_CACHE_DATA) != 0) {
    KERR("cache operation failed %d\n", -1);
    rc = KORUCOM_ERR_INVALID;
  }
  if (rc != 0) {
    vekt_mem_region_delete(*region);
    *region = nullptr;
  }
  *img_len = st.st_size;
  return rc;
}

// An image sent whole, its metadata none: the load's own answer.
int load_image(const char *name, uint32_t cmd, scm_resp *resp) {
  vekt_mem_region_t region = nullptr;
  uint32_t phys = 0, img_len = 0;
  int rc = read_image(name, &region, &phys, &img_len);
  if (rc != 0) return rc;
  const uint32_t mdt_len = 0;
  uint32_t words[3] = {mdt_len, img_len, phys};
  int send = korucom_scm_call(KORUOS, cmd, words, 3, resp);
  vekt_mem_region_delete(region);
  if (send != 0) {
    KERR("scm_call to load failed : ret %d\n", send);
    return KORUCOM_ERR_LOAD;
  }
  if (resp->result == KORUOS_RESULT_FAILURE) {
    KERR("scm call failed w/response result%d\n", (int)resp->result);
    return KORUCOM_ERR_INVALID;
  }
  if (resp->result == KORUOS_RESULT_INCOMPLETE) {
    KERR("KORUOS_RESULT_INCOMPLETE in tessera load not supported");
    return KORUCOM_ERR_INVALID;
  }
  if (resp->result != 0) {
    KERR("scm call return unknown response %d\n", (int)resp->result);
    return KORUCOM_ERR_INVALID;
  }
  return 0;
}

}  // namespace

// The application's name, 64 bytes from the caller, NUL-terminated within.
bool app_name_from(const void *arg, char *name) {
  if (copy_from_caller(name, kNameMax, arg, kNameMax) != 0 || !memchr(name, 0, kNameMax)) return false;
  return name[0] != 0;
}

// Command 3: the name in a zeroed page, sent as its address and length.
// The application's id, or -1 when it is not loaded.
int query_app(const char *name, uint32_t *app_id) {
  vekt_mem_region_t region = nullptr;
  uint8_t *virt = nullptr;
  uint32_t phys = 0;
  if (!make_region(4096, &region, &virt, &phys)) return KORUCOM_ERR_NOMEM;
  const uint32_t len = (uint32_t)strlen(name);
  memcpy(virt, name, len);
  int rc = vekt_mem_cache_clean((uint32_t)(uintptr_t)virt, 4096, VEKT_CACHE_OP_CLEAN, VEKT_CACHE_DATA);
  scm_resp resp;
  if (rc == 0) {
    uint32_t words[2] = {phys, len};
    rc = korucom_scm_call(KORUOS, kCmdAppLookup, words, 2, &resp);
  } else {
    KERR("cache operation failed %d\n", rc);
    rc = KORUCOM_ERR_INVALID;
  }
  vekt_mem_region_delete(region);
  if (rc != 0) return rc;
  if (resp.result != 0) return -1;
  *app_id = resp.data;
  return 0;
}

int korucom_load_app(client *c, const void *arg) {
  char name[kNameMax];
  if (!app_name_from(arg, name)) return KORUCOM_ERR_INVALID;
  uint32_t id = 0;
  if (query_app(name, &id) != 0) {
    scm_resp resp;
    int rc = load_image(name, kCmdAppStart, &resp);
    if (rc != 0) return rc;
    id = resp.data;
  }
  c->type = kClientApp;
  c->app_id = id;
  memcpy(c->app_name, name, kNameMax);
  return 0;
}

int korucom_unload_app(client *c) {
  uint32_t words[1] = {c->app_id};
  scm_resp resp;
  int rc = korucom_scm_call(KORUOS, kCmdAppShutdown, words, 1, &resp);
  if (rc != 0) {
    KERR("scm_call() failed with err: %d (app_id = %d)\n", rc, (int)c->app_id);
    return KORUCOM_ERR_INVALID;
  }
  if (resp.result != 0) {
    KERR("fail:resp res= %d,app_id = %d,lstr = %d\n", (int)resp.result, (int)c->app_id, 0);
    return KORUCOM_ERR_INVALID;
  }
  c->type = kClientOpen;
  return 0;
}

}  // namespace korucom_drv

using namespace korucom_drv;

extern "C" int korucom_load_tessera(const char *name) {
  if (!name) return KORUCOM_ERR_INVALID;
  size_t len = strlen(name);
  if (len >= kNameMax) {
    KERR("The tessera_name (%s) with length %zu is not valid\n", name, len);
    return KORUCOM_ERR_INVALID;
  }
  scm_resp resp;
  return load_image(name, kCmdLoadLibrary, &resp);
}
