/* The application module loader: the module manager's set-up on
 * "OEM_POOL", loading of module images from the flash file system or a raw
 * NAND partition, their authentication, address spaces and data mapping,
 * the running-module table, and the start-up loads of the list files. */
#ifndef APP_MODULE_H
#define APP_MODULE_H

#include <stdint.h>

#include "txm_module.h"

#ifdef __cplusplus
extern "C" {
#endif

#define APP_STORAGE_EFS 0u
#define APP_STORAGE_NAND 0x11A11Du

#define APP_ERR_NULL (-2)
#define APP_ERR_INVALID (-4)
#define APP_ERR_FAILED (-7)

#define APP_LOADED_MAX 10u
#define APP_RUNNING_MAX 8u
#define APP_LIST_MAX 2048u
#define APP_PATH_MAX 136u

typedef struct {
  TXM_MODULE_INSTANCE module; /* first: the module manager's record */
  uint32_t storage;           /* APP_STORAGE_* */
  uint32_t asid;
  uint32_t data_virt;
  uint32_t data_size;
  const void *metadata; /* kept for authentication until it ends */
  uint32_t metadata_size;
  char name[APP_PATH_MAX];
  char console_name[APP_PATH_MAX]; /* "" : the console names it by name */
} app_module_record;

/* The file operations of one storage kind: open a path (EFS) or a partition
 * name (NAND) read-only, read at an offset (the bytes read, negative on
 * error), close. */
typedef struct {
  int (*open)(void *ctx, const char *name, void **handle);
  int32_t (*read)(void *ctx, void *handle, uint32_t offset, void *buf, uint32_t len);
  void (*close)(void *ctx, void *handle);
  void *ctx;
} app_file_ops;
/* What the loader reads from storage through: files of the flash file
 * system by descriptor, and raw NAND partitions by handle. The image
 * registers the real calls before the boot. */
#define APP_PART_PAGE_ERASED (-5) /* part_read: the range reaches an erased page */
typedef struct {
  int (*file_open)(const char *path); /* read-only: a descriptor, or < 0 */
  int (*file_is_regular)(int fd);     /* 1 for a regular file, 0 otherwise or on error */
  int32_t (*file_seek)(int fd, int32_t offset); /* from the start: the new offset, or < 0 */
  int32_t (*file_read)(int fd, void *buf, uint32_t len); /* bytes read, 0 at the end, < 0 */
  int (*file_close)(int fd);
  int (*root_block_size)(uint32_t *bytes); /* 0, or < 0 without a root file system */
  int (*last_error)(void);                 /* the file system's error number */
  int (*part_open)(const char *name, void **part); /* 0 or a failure */
  int (*part_info)(void *part, uint32_t *page_size_kb, uint32_t *page_count);
  int (*part_read)(void *part, uint32_t offset, uint32_t len, void *buf); /* 0, APP_PART_PAGE_ERASED, other */
  void (*part_close)(void *part);
} app_storage_ops;
void app_module_storage_set(const app_storage_ops *ops);

/* Replaces the operations of a storage kind (tests: a file source of
 * their own); null restores the built-in ones. */
void app_module_file_ops_set(uint32_t storage, const app_file_ops *ops);

/* The sink of the loader's log lines (level, source file, line, text); null
 * restores the default (F3 messages). */
typedef void (*app_log_sink)(uint32_t level, const char *file, uint32_t line, const char *text);
void app_module_log_sink_set(app_log_sink sink);

int vekt_txm_module_manager_start(void);
int zemra_load(void);
int oem_app_load(void);
/* The three as start-up initialisers (group 1: the set-up, then zemra;
 * group 7: the list loads); failures go to the loader's log. */
void vekt_txm_module_manager_rcinit(void);
void zemra_rcinit(void);
void oem_app_load_rcinit(void);

int app_module_set_option(app_module_record *record, uint32_t storage);
int app_module_load(app_module_record *record, const char *name, uint32_t options, const char *path);
/* The name the console shows for the record's next loads, when it is not
 * the module name the load gives (a loader that loads every image under one
 * fixed name names them by their files): 0, or APP_ERR_NULL. */
int app_module_console_name_set(app_module_record *record, const char *console_name);
int app_module_is_elf(app_module_record *record, const void *path_or_buffer, int from_file);
int app_module_authenticate(app_module_record *record);
int app_module_space_create(app_module_record *record);
int app_module_prepare(app_module_record *record);
int app_module_space_delete(app_module_record *record);
/* A record loaded and given its space outside the module lists: its data
 * area mapped into its space and the kernel's, then its start. */
int app_module_map_data(app_module_record *record);
int app_module_start(app_module_record *record);
int app_module_start_check(app_module_record *record);
int app_module_running_set(app_module_record *record, int add);

/* The list loads: the records and how many modules they started. */
app_module_record *app_module_loaded(uint32_t index);
uint32_t app_module_loaded_count(void);
/* The record of the fixed module `zemra_load` loads. */
app_module_record *app_module_zemra(void);

#ifdef __cplusplus
}
#endif

#endif
