// The agent's working directories and the file utilities over the flash
// file system. A value file holds the value's bytes and nothing else.
#define LWM2M_SRC "ostra_lwm2m_utils_files"
#include "ostra_lwm2m_utils_files.h"

#include <stdio.h>
#include <string.h>

#include "efs.h"
#include "tx_api.h"
#include "fs_stream.h"
#include "nimb_os.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_debug.h"

namespace {

struct efs_name {
  char text[LWM2M_FILES_PATH_MAX + 2];
  bool ok;
};

efs_name efs_of(const char *path) {
  efs_name n{};
  n.ok = path && ostra_lwm2m_utils_files_efs_path(path, n.text, sizeof n.text) == 0;
  return n;
}

bool stat_of(const char *path, efs_stat_type *st) {
  if (!path || !*path) return false;
  efs_name n = efs_of(path);
  return n.ok && efs_stat(n.text, st) == 0;
}

lwm2m_scan_info *new_node() {
  auto *n = static_cast<lwm2m_scan_info *>(nimb_os_calloc(1, sizeof(lwm2m_scan_info)));
  if (n) n->next = n;
  return n;
}

// The name part of a listed path.
const char *name_of(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

extern "C" int32_t ostra_lwm2m_utils_files_efs_path(const char *path, char *out, size_t size) {
  if (!path || !out) return -1;
  int n = snprintf(out, size, "%s%s", path[0] == '/' ? "" : "/", path);
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

extern "C" int32_t setTaskDirPath(uint32_t task, uint8_t under_lwm2m) {
  const char *name = getCustomizationName(getTaskCustomizationID(task));
  size_t n = strlen(name);
  char dir[LWM2M_DIR_PATH_SIZE];
  bool ok = strcmp(name, "---") != 0 && n >= 1 && n <= (under_lwm2m ? 73u : 79u);
  // The longest names allowed leave no room for the terminator in the
  // stored record: a directory cut short of its "/" is refused, never kept.
  if (ok) ok = static_cast<size_t>(snprintf(dir, sizeof dir, "%s%s/", under_lwm2m ? "lwm2m/" : "", name)) < sizeof dir;
  if (ok) {
    if (ostra_lwm2m_utils_files_makeDirs(dir) != 0)
      LWM2M_LOG("Directory %s already exists or cannot be created", dir);
    ok = lwm2m_task_dir_store(task, dir) == 0;
  }
  if (!ok) {
    LWM2M_ERR("Error. Not able to get task dir info. ");
    return -1;
  }
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_files_exists(const char *path) {
  efs_stat_type st;
  return stat_of(path, &st) ? 0 : -1;
}

extern "C" int32_t ostra_lwm2m_utils_files_isFile(const char *path) {
  efs_stat_type st;
  return stat_of(path, &st) && (st.st_mode & EFS_S_IFMT) == EFS_S_IFREG ? 0 : -1;
}

extern "C" int32_t ostra_lwm2m_utils_files_isDir(const char *path) {
  efs_stat_type st;
  return stat_of(path, &st) && (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR ? 0 : -1;
}

extern "C" int32_t ostra_lwm2m_utils_files_getSize(const char *path) {
  if (ostra_lwm2m_utils_files_isFile(path) != 0) return -1;
  efs_name n = efs_of(path);
  efs_stream_type *s = efs_fopen(n.text, "r");
  if (!s) return -1;
  int32_t size = efs_fseek(s, 0, SEEK_END) == 0 ? efs_ftell(s) : -1;
  efs_fclose(s);
  return size;
}

extern "C" int32_t ostra_lwm2m_utils_files_makeDirs(const char *path) {
  if (!path) return -1;
  size_t n = strlen(path);
  if (n < 1 || n > LWM2M_FILES_MKDIRS_MAX) return -1;
  char prefix[LWM2M_FILES_MKDIRS_MAX + 1];
  for (size_t i = 0; i < n; i++) {
    if (path[i] != '/' || i == 0) continue;
    memcpy(prefix, path, i);
    prefix[i] = 0;
    if (ostra_lwm2m_utils_files_exists(prefix) == 0) continue;
    efs_name e = efs_of(prefix);
    if (!e.ok || efs_mkdir(e.text, 0666) != 0) {
      LWM2M_ERR("Directory %s cannot be created. ", prefix);
      return -1;
    }
    LWM2M_LOG("Directory %s created. ", prefix);
  }
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_files_splitPath(const char *path, lwm2m_split_path *out) {
  if (!path || !out) return -1;
  memset(out, 0, sizeof *out);
  const char *slash = strrchr(path, '/');
  size_t dir_len = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  size_t name_len = strlen(path) - dir_len;
  if (dir_len >= LWM2M_FILES_DIR_SIZE || name_len >= LWM2M_FILES_NAME_SIZE) return -1;
  memcpy(out->directory, path, dir_len);
  memcpy(out->name, path + dir_len, name_len);
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_files_createFile(const char *path) {
  lwm2m_split_path parts;
  if (!path || strlen(path) >= LWM2M_FILES_PATH_MAX || ostra_lwm2m_utils_files_splitPath(path, &parts) != 0)
    return -1;
  if (parts.directory[0]) {
    LWM2M_LOG("Creating directory %s", parts.directory);
    if (ostra_lwm2m_utils_files_makeDirs(parts.directory) != 0) return -1;
  }
  if (ostra_lwm2m_utils_files_exists(path) == 0) {
    LWM2M_LOG("File not created - Already exist");
    return 0;
  }
  efs_name n = efs_of(path);
  int fd = n.ok ? efs_open(n.text, EFS_O_CREAT | EFS_O_WRONLY, 0644) : -1;
  if (fd < 0) {
    LWM2M_ERR("Error!!! File not created!!!");
    return -1;
  }
  efs_close(fd);
  LWM2M_LOG("File created");
  return 0;
}

extern "C" int32_t getContentFromFileAsValue(const char *path, lwm2m_generic_data *value) {
  if (!path || !value) {
    LWM2M_ERR("Failed retrieving value from file. INVALID ARGS");
    return -2;
  }
  int32_t size = ostra_lwm2m_utils_files_getSize(path);
  if (size < 0) {
    LWM2M_ERR("Failed retrieving value from %s.", path);
    return -1;
  }
  if (ostra_lwm2m_utils_prepare_generic_data(value, static_cast<uint32_t>(size)) != 0) {
    LWM2M_ERR("Failed preparing data to read value from %s", path);
    return -1;
  }
  if (size == 0) return 0;
  efs_name n = efs_of(path);
  efs_stream_type *s = efs_fopen(n.text, "r");
  if (!s) {
    // Zeros of the file's size are not its content: the read fails.
    ostra_lwm2m_utils_free_generic_data(value);
    LWM2M_ERR("Failed retrieving value from %s.", path);
    return -1;
  }
  size_t got = efs_fread(value->data, 1, static_cast<size_t>(size), s);
  efs_fclose(s);
  // A short read leaves no half value: the value is what the file held or
  // nothing.
  if (got != static_cast<size_t>(size)) ostra_lwm2m_utils_free_generic_data(value);
  return 0;
}

// The value goes to a temporary file that is then renamed over the old
// one: a refused value, a failed write or a cut in between leaves the old
// value whole (it was truncated first).
extern "C" int32_t setContentOnFileAsValue(const char *path, const lwm2m_generic_data *value) {
  if (!path || !value || strlen(path) >= LWM2M_FILES_PATH_MAX) return -2;
  if (value->length && !value->data) return -1;
  lwm2m_split_path parts;
  if (ostra_lwm2m_utils_files_splitPath(path, &parts) != 0 ||
      (parts.directory[0] && ostra_lwm2m_utils_files_makeDirs(parts.directory) != 0)) {
    LWM2M_ERR("setContentOnFileAsValue fails: FILE ERROR");
    return -1;
  }
  efs_name n = efs_of(path);
  char temporary[sizeof n.text + 2];
  if (!n.ok || snprintf(temporary, sizeof temporary, "%s~", n.text) >= static_cast<int>(sizeof temporary)) return -1;
  efs_stream_type *s = efs_fopen(temporary, "w");
  if (!s) {
    LWM2M_ERR("setContentOnFileAsValue fails: WRONG FILE ACCESS");
    return -1;
  }
  int32_t result = 0;
  if (value->length && efs_fwrite(value->data, 1, value->length, s) != value->length) {
    LWM2M_ERR("setContentOnFileAsValue fails: WRITE ERROR");
    result = -1;
  }
  if (efs_fclose(s) != 0) {
    LWM2M_ERR("Error closing file %s", path);
    result = -1;
  }
  if (result == 0 && efs_rename(temporary, n.text) != 0) {
    LWM2M_ERR("setContentOnFileAsValue fails: FILE ERROR");
    result = -1;
  }
  if (result != 0) efs_unlink(temporary);
  return result;
}

extern "C" lwm2m_scan_info *ostra_lwm2m_utils_files_scanDir(const char *directory, uint8_t names_only) {
  if (ostra_lwm2m_utils_files_isDir(directory) != 0) return nullptr;
  efs_name n = efs_of(directory);
  EFSDIR *dir = efs_opendir(n.text);
  if (!dir) return nullptr;
  lwm2m_scan_info *head = new_node();
  if (!head) {
    efs_closedir(dir);
    return nullptr;
  }
  lwm2m_scan_info *tail = head;
  char full[LWM2M_FILES_PATH_MAX];
  while (struct efs_dirent *e = efs_readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    int len = snprintf(full, sizeof full, "%s%s", directory, e->d_name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof full) continue;
    if (ostra_lwm2m_utils_files_isDir(full) == 0) continue;
    lwm2m_scan_info *node = new_node();
    if (!node) break;
    const char *text = names_only == 1 ? e->d_name : full;
    memcpy(node->path, text, strnlen(text, sizeof node->path - 1));  // the node is zero-filled
    node->next = head;
    tail->next = node;
    tail = node;
  }
  efs_closedir(dir);
  return head;
}

extern "C" int32_t ostra_lwm2m_utils_files_deleteScanInfo(lwm2m_scan_info *list) {
  if (!list) return -1;
  while (list->next != list) {
    lwm2m_scan_info *node = list->next;
    list->next = node->next;
    nimb_os_free(node);
  }
  nimb_os_free(list);
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_files_backupDir(const char *directory) {
  lwm2m_scan_info *list = ostra_lwm2m_utils_files_scanDir(directory, 0);
  if (!list) return -1;
  int32_t result = 0;
  for (lwm2m_scan_info *node = list->next; node != list; node = node->next) {
    if (ostra_lwm2m_utils_files_getSize(node->path) <= 0) continue;
    lwm2m_generic_data value{0, nullptr};
    if (getContentFromFileAsValue(node->path, &value) != 0 || value.length == 0) {
      ostra_lwm2m_utils_free_generic_data(&value);
      continue;
    }
    lwm2m_split_path parts;
    char copy[LWM2M_FILES_PATH_MAX];
    if (ostra_lwm2m_utils_files_splitPath(node->path, &parts) == 0 && strlen(node->path) + 3 < LWM2M_FILES_PATH_MAX) {
      size_t d = strlen(parts.directory), f = strlen(parts.name);
      memcpy(copy, parts.directory, d);
      memcpy(copy + d, "cp_", 3);
      memcpy(copy + d + 3, parts.name, f + 1);  // below 113 in all: checked above
      if (setContentOnFileAsValue(copy, &value) != 0) result = LWM2M_FILES_SOME_FAILED;
    }
    ostra_lwm2m_utils_free_generic_data(&value);
  }
  ostra_lwm2m_utils_files_deleteScanInfo(list);
  return result;
}

extern "C" int32_t ostra_lwm2m_utils_files_removeBackups(const char *directory) {
  lwm2m_scan_info *list = ostra_lwm2m_utils_files_scanDir(directory, 0);
  if (!list) return -1;
  int32_t result = 0;
  for (lwm2m_scan_info *node = list->next; node != list; node = node->next) {
    const char *name = name_of(node->path);
    if (strlen(name) > 3 && strncmp(name, "cp_", 3) == 0 && ostra_lwm2m_utils_files_removeFileFromEfs(node->path) != 0)
      result = LWM2M_FILES_SOME_FAILED;
  }
  ostra_lwm2m_utils_files_deleteScanInfo(list);
  return result;
}

extern "C" int32_t ostra_lwm2m_utils_files_removeFileFromEfs(const char *path) {
  if (!path || !*path || strcmp(path, ".") == 0 || strcmp(path, "..") == 0) return -1;
  if (ostra_lwm2m_utils_files_exists(path) == 0) {
    efs_name n = efs_of(path);
    if (n.ok) efs_unlink(n.text);
  }
  return ostra_lwm2m_utils_files_exists(path) == 0 ? -1 : 0;
}

extern "C" int32_t ostra_lwm2m_utils_files_removeDirFromEfs(const char *directory) {
  if (!directory || !*directory) return -1;
  lwm2m_scan_info *list = ostra_lwm2m_utils_files_scanDir(directory, 0);
  if (list) {
    for (lwm2m_scan_info *node = list->next; node != list; node = node->next)
      if (ostra_lwm2m_utils_files_removeFileFromEfs(node->path) != 0)
        LWM2M_ERR("ostra_lwm2m_utils_files_removeDirFromEfs: %s not removed", node->path);
    ostra_lwm2m_utils_files_deleteScanInfo(list);
  } else {
    LWM2M_ERR("ostra_lwm2m_utils_files_removeDirFromEfs: scan of %s failed", directory);
  }
  efs_name n = efs_of(directory);
  return n.ok && efs_rmdir(n.text) == 0 ? 0 : -1;
}
