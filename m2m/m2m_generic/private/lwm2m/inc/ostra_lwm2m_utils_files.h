/* The agent's files and folders: each agent's working directory in the
 * flash file system, and the file utilities every part of the agent uses
 * on it (tests, directory creation, whole-file values, scans, backup
 * copies, removal). Paths are relative to the file system's root. Results
 * are 0 for success and -1 for failure unless stated. */
#ifndef OSTRA_LWM2M_UTILS_FILES_H
#define OSTRA_LWM2M_UTILS_FILES_H

#include <stddef.h>
#include <stdint.h>

#include "ostra_lwm2m_utils_generic.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_FILES_PATH_MAX 113u /* a path is shorter */
#define LWM2M_FILES_DIR_SIZE 32u
#define LWM2M_FILES_NAME_SIZE 80u
#define LWM2M_FILES_MKDIRS_MAX 31u
#define LWM2M_FILES_SOME_FAILED (-101)

typedef struct lwm2m_split_path {
  char directory[LWM2M_FILES_DIR_SIZE];
  char name[LWM2M_FILES_NAME_SIZE];
} lwm2m_split_path;

/* The scan list: a circular list behind its head. */
typedef struct lwm2m_scan_info {
  struct lwm2m_scan_info *next;
  char path[LWM2M_FILES_PATH_MAX];
} lwm2m_scan_info;

int32_t setTaskDirPath(uint32_t task, uint8_t under_lwm2m);
int32_t ostra_lwm2m_utils_files_exists(const char *path);
int32_t ostra_lwm2m_utils_files_isFile(const char *path);
int32_t ostra_lwm2m_utils_files_isDir(const char *path);
int32_t ostra_lwm2m_utils_files_getSize(const char *path);
int32_t ostra_lwm2m_utils_files_makeDirs(const char *path);
int32_t ostra_lwm2m_utils_files_splitPath(const char *path, lwm2m_split_path *out);
int32_t ostra_lwm2m_utils_files_createFile(const char *path);
int32_t getContentFromFileAsValue(const char *path, lwm2m_generic_data *value);
int32_t setContentOnFileAsValue(const char *path, const lwm2m_generic_data *value);
lwm2m_scan_info *ostra_lwm2m_utils_files_scanDir(const char *directory, uint8_t names_only);
int32_t ostra_lwm2m_utils_files_deleteScanInfo(lwm2m_scan_info *list);
int32_t ostra_lwm2m_utils_files_backupDir(const char *directory);
int32_t ostra_lwm2m_utils_files_removeBackups(const char *directory);
int32_t ostra_lwm2m_utils_files_removeFileFromEfs(const char *path);
int32_t ostra_lwm2m_utils_files_removeDirFromEfs(const char *directory);
/* The file system's path of an agent path ("/" in front of a relative one). */
int32_t ostra_lwm2m_utils_files_efs_path(const char *path, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
