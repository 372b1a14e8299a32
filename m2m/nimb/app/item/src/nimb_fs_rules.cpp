// The secure-data-area operator items restored from their factory copies,
// the paths applications must not touch, and the file-system error numbers
// as the application API gives them.
#include <stdio.h>
#include <string.h>

#include <array>

#include "crc.h"
#include "efs.h"
#include "fs_stream.h"
#include "fs_osal.h"
#include "nimb_app_internal.h"
#include "nimb_fota.h"
#include "nimb_item.h"
#include "nimb_os.h"

namespace {

nimb_sda_set_reader g_reader;

// An item's CRC-32 covers the first (size x 8) mod 65536 bits: the bit
// count is 16 bits, so only the first size mod 8192 bytes count.
uint32_t item_crc_bytes(uint32_t size) { return static_cast<uint16_t>(size * 8u) / 8u; }

constexpr uint32_t kMaxRecords = 5;
const char *const kExpected[kMaxRecords] = {"/SDA/oe_perso_data.ini", "/SDA/TSD/1", "/SDA/TSD/2", "/SDA/TSD/3",
                                            "/SDA/TSD/4"};

// A record of the set; its path is the set's own text, terminated there.
struct record {
  const uint8_t *data;
  uint32_t size;
  uint32_t crc;
  const char *path;
};
struct record_list {
  std::array<record, kMaxRecords> items;
  uint32_t count;
};

uint32_t word_at(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The set: version, offset of the first record, records back to back.
bool parse_set(const uint8_t *set, uint32_t length, uint32_t &version, record_list &out) {
  if (length < 8) return false;
  version = word_at(set);
  if (version != 4 && version != 5) return true;
  uint64_t at = word_at(set + 4);
  for (uint32_t i = 0; i < version; i++) {
    if (at + 16 > length) return false;
    const uint8_t *r = set + at;
    const uint32_t data_off = word_at(r), size = word_at(r + 4), gap = word_at(r + 8), crc = word_at(r + 12);
    const uint64_t path_max = length - (at + 16);
    size_t n = strnlen(reinterpret_cast<const char *>(r + 16), static_cast<size_t>(path_max));
    if (n == path_max || at + data_off + size > length || data_off < 16 + n + 1) return false;
    out.items[out.count++] = {r + data_off, size, crc, reinterpret_cast<const char *>(r + 16)};
    at += static_cast<uint64_t>(data_off) + size + gap;
  }
  return true;
}

bool dot_entry(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// The names are gathered first (each terminated, back to back in a block
// of the nimb pool), then unlinked once the directory is closed.
bool empty_directory(const char *dir) {
  EFSDIR *d = efs_opendir(dir);
  if (!d) return false;
  char *names = nullptr;
  uint32_t used = 0;
  bool gathered = true;
  while (struct efs_dirent *e = efs_readdir(d)) {
    if (dot_entry(e->d_name)) continue;
    const uint32_t n = static_cast<uint32_t>(strlen(e->d_name)) + 1;
    auto *grown = static_cast<char *>(nimb_os_realloc(names, used + n));
    if (!grown) {
      gathered = false;
      break;
    }
    names = grown;
    memcpy(names + used, e->d_name, n);
    used += n;
  }
  efs_closedir(d);
  bool ok = gathered;
  for (uint32_t at = 0; ok && at < used; at += static_cast<uint32_t>(strlen(names + at)) + 1) {
    char p[EFS_PATH_MAX + 1];
    if (snprintf(p, sizeof p, "%s%s", dir, names + at) >= static_cast<int>(sizeof p)) {
      ok = false;
      break;
    }
    efs_stat_type st;
    if (efs_stat(p, &st) == 0 && (st.st_mode & EFS_S_IFDIR)) continue;
    if (efs_unlink(p) != 0) ok = false;
  }
  nimb_os_free(names);
  return ok;
}

bool check_tsd_dir(uint32_t expected) {
  EFSDIR *d = efs_opendir("/SDA/TSD/");
  if (!d) return true;  // nothing to clear: the restore makes it
  uint32_t all = 0, named = 0;
  while (struct efs_dirent *e = efs_readdir(d)) {
    const char *n = e->d_name;
    if (dot_entry(n)) continue;
    all++;
    if (strcmp(n, "1") == 0 || strcmp(n, "2") == 0 || strcmp(n, "3") == 0 || strcmp(n, "4") == 0) named++;
  }
  efs_closedir(d);
  if (all != named && !empty_directory("/SDA/TSD/")) {
    nimb_app_log(2, "check_TSD_dir_state empty_directory FALSE");
    return false;
  }
  if (named > expected && !empty_directory("/SDA/TSD/")) {
    nimb_app_log(2, "check_TSD_dir_state oe_file_count empty_directory FALSE");
    return false;
  }
  return true;
}

bool write_file(const char *path, const uint8_t *data, uint32_t size) {
  efs_mkdir("/SDA", 0755);
  efs_mkdir("/SDA/TSD", 0755);
  int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = size == 0 || efs_write(fd, data, size) == static_cast<int32_t>(size);
  return efs_close(fd) == 0 && ok;
}

struct area {
  const char *prefix;
  bool unless_unlocked;
};
constexpr area kAreas[8] = {{"/SDA", true},   {"/.efs_private", false}, {"/firmware", true},   {"/safe", false},
                            {"/datatx", false}, {"/efs_public", false}, {"/nv", false}, {"/ril", false}};

bool matches(const char *path, const char *prefix) {
  const char *p = path[0] == '/' ? path + 1 : path;
  const char *q = prefix + 1;
  size_t n = strlen(q);
  return strncmp(p, q, n) == 0 && (p[n] == '\0' || p[n] == '/');
}

// Secure storage's management query 0 (a device never locked) would open
// /SDA and /firmware to applications: on a fresh device that is every
// module, with writes to the secure world's own images. Both stay reserved.
bool secure_area_unlocked() { return false; }

}  // namespace

extern "C" void nimb_sda_set_reader_set(nimb_sda_set_reader reader) { g_reader = reader; }

extern "C" int32_t nimb_sda_check_file(const char *path, uint32_t size, uint32_t crc) {
  efs_stat_type st;
  if (!path || efs_stat(path, &st) != 0) {
    nimb_app_log(3, "file does not exist");
    return NIMB_SDA_CHECK_MISSING;
  }
  if (st.st_size != size) return NIMB_SDA_CHECK_SIZE;
  // The items are small; a size past this is not one of them.
  if (size > (1u << 20)) return NIMB_SDA_CHECK_TOO_LARGE;
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return NIMB_SDA_CHECK_CANNOT_OPEN;
  // Read piece by piece, the CRC carried from one piece to the next.
  const uint32_t covered = item_crc_bytes(size);
  uint8_t piece[512];
  uint32_t got = 0, sum = 0;
  int32_t n = 0;
  while (got < size) {
    const uint32_t want = size - got < sizeof piece ? size - got : static_cast<uint32_t>(sizeof piece);
    if ((n = efs_read(fd, piece, want)) <= 0) break;
    if (got < covered) {
      const uint32_t counted = static_cast<uint32_t>(n) < covered - got ? static_cast<uint32_t>(n) : covered - got;
      sum = crc32_calc_bits(piece, static_cast<uint16_t>(counted * 8u), sum);
    }
    got += static_cast<uint32_t>(n);
  }
  efs_close(fd);
  if (got != size) return NIMB_SDA_CHECK_SHORT_READ;
  return sum == crc ? NIMB_SDA_CHECK_OK : NIMB_SDA_CHECK_CRC;
}

namespace {

// The factory copy in "ico" comes through the NV backup image's operator
// item record: after its magic and count it holds the number of items (the
// set's version) and the offset of the first record from there, so the set
// starts at the record's third word.
constexpr uint32_t kIcoSetRead = 0x20000;
constexpr uint32_t kIcoSetStart = 8;

// The set from the partition into buffer; 0 when the partition cannot be
// had, -1 when the set cannot be read, 1 with set and length.
int32_t read_ico_set(void **buffer, const uint8_t **set, uint32_t *length) {
  if (!nimb_fota_base_buffer_alloc(kIcoSetRead, buffer)) return 0;
  uint32_t count = 0, item_size = 0;
  const int32_t r = NORBAK_ico_oe_items_read(*buffer, kIcoSetRead, &count, &item_size);
  if (r == -2) return 0;
  if (r != 0) return -1;
  *set = static_cast<const uint8_t *>(*buffer) + kIcoSetStart;
  *length = kIcoSetRead - kIcoSetStart;
  return 1;
}

int32_t restore_set(const uint8_t *set, uint32_t length) {
  uint32_t version = 0;
  record_list records{};
  if (!set || !parse_set(set, length, version, records)) return -1;
  if (version != 4 && version != 5) return 0;
  if (!check_tsd_dir(version - 1)) return 0;
  bool restore = false;
  for (uint32_t i = 0; i < records.count; i++) {
    if (strcmp(records.items[i].path, kExpected[i]) != 0) return 0;
    if (nimb_sda_check_file(records.items[i].path, records.items[i].size, records.items[i].crc) != 0) restore = true;
  }
  if (!restore) return 1;
  for (uint32_t i = 0; i < records.count; i++) {
    const record &r = records.items[i];
    if (!write_file(r.path, r.data, r.size)) return 0;
    if (nimb_sda_check_file(r.path, r.size, r.crc) != 0) return 0;
  }
  return 1;
}

}  // namespace

extern "C" int32_t nimb_sda_restore_oe_items(void) {
  const uint8_t *set = nullptr;
  uint32_t length = 0;
  // A reader given here stands in for the partition (the tests' sets).
  if (g_reader) {
    if (g_reader(&set, &length) != 0) return 0;
    return restore_set(set, length);
  }
  void *buffer = nullptr;
  int32_t r = read_ico_set(&buffer, &set, &length);
  if (r == 1) r = restore_set(set, length);
  if (buffer) nimb_fota_base_buffer_free(buffer);
  return r;
}

extern "C" int nimb_fs_is_reserved_path(const char *path) {
  if (!path) return 0;
  for (const area &a : kAreas) {
    if (!matches(path, a.prefix)) continue;
    if (a.unless_unlocked && secure_area_unlocked()) continue;
    return 1;
  }
  return 0;
}

// The application API numbers its errors as POSIX does.
extern "C" int32_t nimb_fs_map_error(int32_t e) {
  switch (e) {
  case 0: return 0;
  case 4: return 84;
  case EFS_EINVAL: return 22;
  case EFS_ENOCARD: return 12;
  case EFS_EPERM: return 1;
  case EFS_ENOENT: return 2;
  case EFS_EEXIST: return 17;
  case EFS_EBADF: return 9;
  case NIMB_FS_EFS_EACCES: return 13;
  case EFS_EBUSY: return 16;
  case EFS_EXDEV: return 18;
  case EFS_ENODEV: return 19;
  case EFS_ENOTDIR: return 20;
  case EFS_EISDIR: return 21;
  case EFS_EMFILE: return 24;
  case EFS_ETXTBSY: return 26;
  case EFS_ENOSPC: return 28;
  case EFS_ESPIPE: return 29;
  case EFS_ENAMETOOLONG: return 36;
  case EFS_ENOTEMPTY: return 39;
  case EFS_ELOOP: return 40;
  case EFS_ETIMEDOUT: return 110;
  case EFS_ESTALE: return 116;
  case EFS_EDQUOT: return 122;
  default: return 5;
  }
}

extern "C" int32_t nimb_fs_map_errno(void) { return nimb_fs_map_error(*efs_errno_location()); }

namespace {
bool refused(const char *path) {
  if (!path) {
    efs_errno = EFS_EINVAL;
    return true;
  }
  if (!nimb_fs_is_reserved_path(path)) return false;
  efs_errno = NIMB_FS_EFS_EACCES;
  return true;
}
}  // namespace

extern "C" int nimb_fs_open(const char *path, int flags) { return refused(path) ? -1 : efs_open(path, flags, 0644); }
extern "C" int nimb_fs_close(int fd) { return efs_close(fd); }
extern "C" int nimb_fs_stat(const char *path, void *status) {
  return refused(path) ? -1 : efs_stat(path, static_cast<efs_stat_type *>(status));
}
extern "C" int nimb_fs_unlink(const char *path) { return refused(path) ? -1 : efs_unlink(path); }
extern "C" int nimb_fs_rename(const char *from, const char *to) {
  return refused(from) || refused(to) ? -1 : efs_rename(from, to);
}
extern "C" int nimb_fs_remove(const char *path) { return refused(path) ? -1 : efs_unlink(path); }
extern "C" int nimb_fs_statvfs(const char *path, void *status) {
  return refused(path) ? -1 : efs_statvfs(path, static_cast<efs_statvfs_type *>(status));
}
extern "C" int nimb_fs_app_open(const char *path, int flags) { return nimb_fs_open(path, flags); }
extern "C" int32_t nimb_fs_read(int fd, void *buffer, uint32_t length) { return efs_read(fd, buffer, length); }
extern "C" int32_t nimb_fs_write(int fd, const void *data, uint32_t length) { return efs_write(fd, data, length); }
extern "C" efs_stream_type *nimb_fs_fopen(const char *path, const char *mode) {
  return refused(path) ? nullptr : efs_fopen(path, mode);
}
