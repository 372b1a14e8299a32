// The secure storage's file layer: one record file an item under
// "SDA/<area>/<id>", the loading of an area into its list, and the flushing
// of a changed record. A record is written whole to a new file that then
// replaces the old one, so a power cut leaves the old version or the new.
#include <stdio.h>

#include "efs.h"
#include "nimb_item.h"
#include "secure_ms_internal.h"

namespace {

const char *const kAreaDir[SECURE_MS_AREAS] = {"TSD",  "CSD",  "OSD",  "USD0", "USD1",  "USD2",  "USD3", "USD4",
                                               "USD5", "USD6", "USD7", "USD8", "USD9", "USD10", "USD11"};
constexpr uint16_t kDirMode = 2;
constexpr char kNewSuffix[] = ".new";

void set_error(uint32_t e) { g_secure_ms.last_error = e; }

bool dot_entry(const char *n) { return strcmp(n, ".") == 0 || strcmp(n, "..") == 0; }

bool new_file(const char *n) {
  const size_t l = strlen(n), s = sizeof kNewSuffix - 1;
  return l > s && strcmp(n + l - s, kNewSuffix) == 0;
}

void ensure_dir(uint32_t area) {
  char p[kSecureMsPathMax];
  efs_mkdir("SDA", kDirMode);
  efs_mkdir(file_path(area, 0, p), kDirMode);
}

// The entry names of a directory other than "." and "..", gathered before
// anything in it changes: a block of 12-byte names from the pool (null
// when there are none), their count, and whether every name fitted.
struct name_list {
  char (*names)[12] = nullptr;
  uint32_t count = 0;
  bool complete = true;
  ~name_list() { nimb_os_free(names); }
};

bool gather(const char *dir, name_list *out) {
  EFSDIR *d = efs_opendir(dir);
  if (!d) return false;
  while (struct efs_dirent *e = efs_readdir(d)) {
    if (dot_entry(e->d_name)) continue;
    if (strlen(e->d_name) >= 12) {
      out->complete = false;
      continue;
    }
    auto *grown = static_cast<char(*)[12]>(nimb_os_realloc(out->names, (out->count + 1) * 12));
    if (!grown) {
      out->complete = false;
      break;
    }
    out->names = grown;
    strcpy(out->names[out->count++], e->d_name);
  }
  efs_closedir(d);
  return true;
}

// Reads a whole record file of at least 56 bytes whose size matches its
// length field; the signature is the caller's to check.
secure_ms_record *read_record(const char *path, bool *absent) {
  *absent = false;
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) {
    *absent = true;
    return nullptr;
  }
  secure_ms_record *rec = nullptr;
  efs_stat_type st;
  if (efs_fstat(fd, &st) != 0) {
    set_error(NIMB_SECURE_MS_ERRNO_FS);
  } else if (st.st_size < SECURE_MS_MIN_FILE || st.st_size > SECURE_MS_RECORD_HDR + 65536u ||
             (st.st_size - SECURE_MS_RECORD_HDR) % 16 != 0) {
    set_error(NIMB_SECURE_MS_ERRNO_CORRUPTED);
  } else if (!(rec = secure_ms_record_new(st.st_size))) {
    set_error(NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE);
  } else if (efs_read(fd, rec->img(), st.st_size) != static_cast<int32_t>(st.st_size)) {
    set_error(NIMB_SECURE_MS_ERRNO_FS);
    nimb_os_free(rec);
    rec = nullptr;
  } else if (secure_ms_round16(rec->len()) != st.st_size - SECURE_MS_RECORD_HDR) {
    // A length field that disagrees with the file would have reads run
    // past the data area.
    set_error(NIMB_SECURE_MS_ERRNO_CORRUPTED);
    nimb_os_free(rec);
    rec = nullptr;
  }
  efs_close(fd);
  return rec;
}

}  // namespace

char *file_path(uint32_t area, uint16_t item_id, char *buf) {
  if (item_id) snprintf(buf, kSecureMsPathMax, "SDA/%s/%u", kAreaDir[area], item_id);
  else snprintf(buf, kSecureMsPathMax, "SDA/%s", kAreaDir[area]);
  return buf;
}

secure_ms_record *secure_ms_record_new(uint32_t image_len) {
  auto *r = static_cast<secure_ms_record *>(nimb_os_calloc(1, sizeof(secure_ms_record) + image_len));
  if (r) r->image_len = image_len;
  return r;
}

uint32_t secure_ms_init(void) {
  efs_mkdir("SDA", kDirMode);
  ensure_dir(0);
  return nimb_sda_restore_oe_items() != 0 ? 1 : 0;
}

void secure_ms_insert_record(uint32_t area, secure_ms_record *rec) {
  secure_ms_record **at = &g_secure_ms_fileHead[area], *prev = nullptr;
  while (*at && (*at)->id() >= rec->id()) {
    prev = *at;
    at = &(*at)->next;
  }
  rec->next = *at;
  rec->prev = prev;
  if (*at) (*at)->prev = rec;
  *at = rec;
}

void secure_ms_push_record(uint32_t area, secure_ms_record *rec) {
  rec->prev = nullptr;
  rec->next = g_secure_ms_fileHead[area];
  if (rec->next) rec->next->prev = rec;
  g_secure_ms_fileHead[area] = rec;
}

void secure_ms_unlink_record(uint32_t area, secure_ms_record *rec) {
  if (rec->prev) rec->prev->next = rec->next;
  else g_secure_ms_fileHead[area] = rec->next;
  if (rec->next) rec->next->prev = rec->prev;
  rec->next = rec->prev = nullptr;
}

uint32_t secure_ms_remove_record(uint32_t area, uint16_t item_id) {
  for (secure_ms_record *r = g_secure_ms_fileHead[area]; r; r = r->next) {
    if (r->id() == kItemKey || r->id() == kItemSignature || r->id() != item_id) continue;
    if (r == g_secure_ms.key_record) g_secure_ms.key_record = nullptr;
    secure_ms_unlink_record(area, r);
    nimb_os_free(r);
    return 1;
  }
  return 0;
}

void secure_ms_free_list(uint32_t area) {
  for (secure_ms_record *r = g_secure_ms_fileHead[area], *next; r; r = next) {
    next = r->next;
    if (r == g_secure_ms.key_record) g_secure_ms.key_record = nullptr;
    nimb_os_free(r);
  }
  g_secure_ms_fileHead[area] = nullptr;
}

secure_ms_record *secure_ms_load_area(uint32_t area, uint32_t *failures) {
  char dir[kSecureMsPathMax];
  file_path(area, 0, dir);
  name_list names;
  if (!gather(dir, &names)) {
    ensure_dir(area);
    return g_secure_ms_fileHead[area];
  }
  auto fail = [failures] {
    if (failures) ++*failures;
  };
  if (!names.complete) fail();
  const uint32_t count = names.count;
  for (uint32_t i = 0; i < count; i++) {
    char path[kSecureMsPathMax * 2];
    snprintf(path, sizeof path, "%s/%s", dir, names.names[i]);
    if (new_file(names.names[i])) {
      // A write a power cut stopped before it replaced the record.
      efs_unlink(path);
      continue;
    }
    bool absent = false;
    secure_ms_record *rec = read_record(path, &absent);
    if (absent) set_error(NIMB_SECURE_MS_ERRNO_FS);
    if (!rec) {
      fail();
      continue;
    }
    if (!secure_ms_record_verify(rec)) {
      set_error(NIMB_SECURE_MS_ERRNO_CORRUPTED);
      nimb_os_free(rec);
      fail();
      continue;
    }
    secure_ms_insert_record(area, rec);
  }
  return g_secure_ms_fileHead[area];
}

uint32_t secure_ms_retrieve_item(uint32_t area, uint16_t item_id, secure_ms_record **out) {
  char path[kSecureMsPathMax];
  bool absent = false;
  *out = read_record(file_path(area, item_id, path), &absent);
  if (absent) set_error(NIMB_SECURE_MS_ERRNO_NONE);
  return *out ? 1 : 0;
}

uint32_t secure_ms_update_item(uint32_t area, secure_ms_record *rec, int32_t file_id) {
  if (rec->WriteFlags & WF_WRITING) return 1;
  char path[kSecureMsPathMax], tmp[kSecureMsPathMax + sizeof kNewSuffix];
  file_path(area, rec->id(), path);
  if (rec->WriteFlags & WF_MODIFIED) {
    ensure_dir(area);
    snprintf(tmp, sizeof tmp, "%s%s", path, kNewSuffix);
    int fd = efs_open(tmp, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0600);
    if (fd < 0) {
      set_error(NIMB_SECURE_MS_ERRNO_FS);
      secure_ms_trace("[secure_ms_fs]: secure_ms_update_item() ERROR nimb_fs_open() \n");
      return 0;
    }
    const bool whole = efs_write(fd, rec->img(), rec->image_len) == static_cast<int32_t>(rec->image_len);
    const bool closed = efs_close(fd) == 0;
    if (!whole || !closed || efs_rename(tmp, path) != 0) {
      efs_unlink(tmp);
      set_error(NIMB_SECURE_MS_ERRNO_FS);
      secure_ms_trace("[secure_ms_fs]: secure_ms_update_item() ERROR act_len != nvMemLen \n");
      return 0;
    }
    rec->WriteFlags &= static_cast<uint8_t>(~WF_MODIFIED);
    if (file_id == SECURE_MS_SYSTEM_FILE && rec->id() > kItemSignature) {
      // The new version replaces the older ones in memory; the older files
      // stay on flash in their locked areas.
      secure_ms_record *copy = secure_ms_record_new(rec->image_len);
      if (copy) {
        memcpy(copy->img(), rec->img(), rec->image_len);
        nimb_os_mtx_guard hold(g_secure_ms.m_mtxRecord);
        const uint16_t id = rec->id();
        for (int32_t i = static_cast<int32_t>(g_secure_ms.system_file_index); i >= 0; i--)
          while (secure_ms_remove_record(static_cast<uint32_t>(i), id)) {
          }
        secure_ms_insert_record(g_secure_ms.system_file_index, copy);
      }
    }
  } else if (rec->WriteFlags & WF_DELETED) {
    if (efs_unlink(path) != 0) {
      set_error(NIMB_SECURE_MS_ERRNO_FS);
      secure_ms_trace("[secure_ms_fs]: secure_ms_update_item() ERROR nimb_fs_unlink() \n");
      return 0;
    }
    rec->set_field(34, 0);
    rec->WriteFlags &= static_cast<uint8_t>(~WF_DELETED);
  }
  return 1;
}

uint32_t secure_ms_remove_file(uint32_t area) {
  char dir[kSecureMsPathMax];
  file_path(area, 0, dir);
  name_list names;
  if (!gather(dir, &names)) return 1;
  for (uint32_t i = 0; i < names.count; i++) {
    char path[kSecureMsPathMax * 2];
    snprintf(path, sizeof path, "%s/%s", dir, names.names[i]);
    efs_unlink(path);
  }
  return 1;
}
