// The files under "/datatx/lwm2m/" that keep the client's objects across
// restarts: whole-file replacement under a temporary name, record placement,
// the version records, and the purge.
#include <stdio.h>
#include <string.h>

#include "efs.h"
#include "lwm2m_client_cfg.h"

#define PR_FILE "lwm2m_persist.c"

namespace {

// The temporary twin of a file. Readers never look at it, so a cut between
// its write and the rename leaves the old file as it was. Every path the
// file system takes has room for the suffix.
constexpr char kTempSuffix[] = ".new";
using temp_path = char[EFS_PATH_MAX + sizeof kTempSuffix];

bool temp_name(const char *path, temp_path &out) {
  int n = snprintf(out, sizeof out, "%s%s", path, kTempSuffix);
  return n > 0 && static_cast<size_t>(n) < sizeof out;
}

bool write_all(int fd, const uint8_t *data, uint32_t length) {
  while (length > 0) {
    int32_t n = efs_write(fd, data, length);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<uint32_t>(n);
  }
  return true;
}

}  // namespace

extern "C" {

int32_t lwm2m_pr_read_file(const char *path, uint8_t **data) {
  *data = nullptr;
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return -1;
  efs_stat_type st{};
  if (efs_fstat(fd, &st) != 0 || st.st_size > 0x7FFFFFFFu) {
    efs_close(fd);
    return -1;
  }
  uint32_t size = st.st_size;
  uint8_t *buffer = nullptr;
  if (size > 0) {
    buffer = static_cast<uint8_t *>(lwm2m_malloc(size));
    if (buffer == nullptr) {
      efs_close(fd);
      return -1;
    }
    uint32_t got = 0;
    while (got < size) {
      int32_t n = efs_read(fd, buffer + got, size - got);
      if (n <= 0) break;
      got += static_cast<uint32_t>(n);
    }
    if (got != size) {
      lwm2m_free(buffer);
      efs_close(fd);
      return -1;
    }
  }
  efs_close(fd);
  *data = buffer;
  return static_cast<int32_t>(size);
}

int lwm2m_pr_write_file(const char *path, const uint8_t *data, uint32_t length) {
  temp_path temp;
  if (!temp_name(path, temp)) return -2;
  int fd = efs_open(temp, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) {
    efs_mkdir(LWM2M_PR_DIR, 0755);
    fd = efs_open(temp, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  }
  if (fd < 0) return -2;
  bool ok = write_all(fd, data, length);
  if (efs_close(fd) != 0) ok = false;
  if (!ok || efs_rename(temp, path) != 0) {
    efs_unlink(temp);
    return -1;
  }
  return 0;
}

int lwm2m_pr_put_record(const char *path, uint32_t offset, const void *record, uint32_t size) {
  if (record == nullptr || size == 0 || offset > 0x7FFFFFFFu - size) return -1;
  uint8_t *old = nullptr;
  int32_t oldLen = lwm2m_pr_read_file(path, &old);
  if (oldLen < 0) oldLen = 0;
  uint32_t end = offset + size;
  uint32_t total = static_cast<uint32_t>(oldLen) > end ? static_cast<uint32_t>(oldLen) : end;
  auto *buffer = static_cast<uint8_t *>(lwm2m_calloc(1, total));
  if (buffer == nullptr) {
    lwm2m_free(old);
    return -1;
  }
  if (oldLen > 0) memcpy(buffer, old, static_cast<uint32_t>(oldLen));
  lwm2m_free(old);
  memcpy(buffer + offset, record, size);
  int rc = lwm2m_pr_write_file(path, buffer, total);  // -2: the file cannot be opened
  lwm2m_free(buffer);
  return rc;
}

int lwm2m_pr_append_record(const char *path, const void *record, uint32_t size) {
  uint8_t *old = nullptr;
  int32_t oldLen = lwm2m_pr_read_file(path, &old);
  lwm2m_free(old);
  return lwm2m_pr_put_record(path, oldLen < 0 ? 0u : static_cast<uint32_t>(oldLen), record, size);
}

int lwm2m_pr_get_record(const char *path, uint32_t offset, void *record, uint32_t size) {
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return -1;
  int rc = -1;
  if (efs_lseek(fd, static_cast<int32_t>(offset), 0) == static_cast<int32_t>(offset) &&
      efs_read(fd, record, size) == static_cast<int32_t>(size))
    rc = 0;
  efs_close(fd);
  return rc;
}

int lwm2m_pr_mark(const char *path) { return lwm2m_pr_write_file(path, nullptr, 0); }

int lwm2m_pr_exists(const char *path) {
  efs_stat_type st{};
  return efs_stat(path, &st) == 0 ? 1 : 0;
}

int lwm2m_pr_remove(const char *path) {
  temp_path temp;
  if (temp_name(path, temp)) efs_unlink(temp);
  if (efs_unlink(path) == 0 || !lwm2m_pr_exists(path)) return 0;
  return -1;
}

void lwm2m_purge_persistence(void) {
  static const char *const kFiles[] = {
      LWM2M_VERSION_PR_FILE,          LWM2M_SECURITY_PR_FILE,         LWM2M_SERVER_PR_FILE,
      LWM2M_ACL_PR_FILE,              LWM2M_DEVICE_PR_FILE,           LWM2M_FIRMWARE_PR_FILE,
      LWM2M_REGSTATUS_FILE,           "/datatx/lwm2m/observation_pr", LWM2M_APN_CONN_PR_FILE,
      LWM2M_SOFTWARE_PR_FILE,         LWM2M_DEVCAP_PR_FILE,           LWM2M_CELL_NW_PR_FILE,
      LWM2M_LOCATION_DELETE_PR_FILE,  LWM2M_DEVICE_DELETE_PR_FILE,    LWM2M_CONN_MON_DELETE_PR_FILE,
      LWM2M_CONN_STAT_DELETE_PR_FILE, LWM2M_FIRMWARE_DELETE_PR_FILE,  LWM2M_EXTOBJ_FILE,
  };
  for (const char *f : kFiles) {
    if (lwm2m_pr_remove(f) != 0)
      lwm2m_log(PR_FILE, __LINE__, LWM2M_LOG_ERROR, "failed to remove %s\n", f);
  }
}

int lwm2m_store_persisted_version(uint16_t shortID, float version) {
  uint8_t r[LWM2M_VERSION_RECORD_SIZE];
  lwm2m_pr_put32(r, shortID);
  uint32_t bits;
  memcpy(&bits, &version, sizeof bits);
  lwm2m_pr_put32(r + 4, bits);
  return lwm2m_pr_append_record(LWM2M_VERSION_PR_FILE, r, sizeof r);
}

void lwm2m_read_persisted_version(uint16_t shortID, float *version) {
  if (version == nullptr) return;
  uint8_t *data = nullptr;
  int32_t len = lwm2m_pr_read_file(LWM2M_VERSION_PR_FILE, &data);
  for (int32_t at = 0; len > 0 && at + static_cast<int32_t>(LWM2M_VERSION_RECORD_SIZE) <= len;
       at += LWM2M_VERSION_RECORD_SIZE) {
    if ((lwm2m_pr_get32(data + at) & 0xFFFFu) != shortID) continue;
    uint32_t bits = lwm2m_pr_get32(data + at + 4);
    memcpy(version, &bits, sizeof bits);
  }
  lwm2m_free(data);
}

}  // extern "C"
