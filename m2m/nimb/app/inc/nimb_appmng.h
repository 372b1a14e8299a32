/* The application manager of the application layer: the applications that
 * live as files in /mod, their configuration file /mod/appcfg.ini, and the
 * task "TskAppStart" that loads, starts and stops them as modules. An
 * application is accepted only after the module loader has authenticated
 * its image (the hash segment checked by the secure monitor call); the
 * first application of the list is kept in the backup store and restored
 * from it, with a reboot, when its file is refused. */
#ifndef NIMB_APPMNG_H
#define NIMB_APPMNG_H

#include <stdint.h>

#include "nimb_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_APPMNG_DIR "/mod"
#define NIMB_APPMNG_INI "/mod/appcfg.ini"
#define NIMB_APPMNG_MAGIC 0x4150504Du

/* Results of the manager's operations. */
#define NIMB_APPMNG_RESULT_SUCCESS 0u
#define NIMB_APPMNG_RESULT_ERROR 1u
#define NIMB_APPMNG_RESULT_BAD_ARG 2u
#define NIMB_APPMNG_RESULT_NO_MEMORY 3u
#define NIMB_APPMNG_RESULT_INI_WRITE 6u
#define NIMB_APPMNG_RESULT_NO_ARG 7u
#define NIMB_APPMNG_RESULT_NOT_RUNNING 8u
#define NIMB_APPMNG_RESULT_SELECTOR 10u
#define NIMB_APPMNG_RESULT_MAGIC 11u
#define NIMB_APPMNG_RESULT_INI_OPEN 16u
#define NIMB_APPMNG_RESULT_INI_PARSE 17u
#define NIMB_APPMNG_RESULT_NOT_IN_LIST 18u
#define NIMB_APPMNG_RESULT_INTEGRITY 19u
#define NIMB_APPMNG_RESULT_M2M 24u
#define NIMB_APPMNG_RESULT_UPDATE 26u

#define NIMB_APPMNG_UPDATE_RESULT_SUCCESS 0u
#define NIMB_APPMNG_UPDATE_RESULT_LIST_ERROR 1u
#define NIMB_APPMNG_UPDATE_RESULT_REMOVE_ERROR 2u
#define NIMB_APPMNG_UPDATE_RESULT_ALLOC_ERROR 3u
#define NIMB_APPMNG_UPDATE_RESULT_WRITE_INI_ERROR 4u
#define NIMB_APPMNG_UPDATE_RESULT_POINTER_ERROR 5u

/* Manager status. */
#define NIMB_APPMNG_STATUS_RUNNING 1u
#define NIMB_APPMNG_STATUS_DISABLED 2u
#define NIMB_APPMNG_STATUS_CONFIG_ERROR 3u

/* Queue primitives. */
#define APP_LOAD 0u
#define APP_UNLOAD 1u
#define START_ALL_APP 2u

/* Application states (flags bits 0 to 3); bit 4 is the run flag. */
#define NIMB_APP_STATE_NEVER 0u
#define NIMB_APP_STATE_STARTED 1u
#define NIMB_APP_STATE_STOPPED 2u
#define NIMB_APP_STATE_MASK 0x0Fu
#define NIMB_APP_FLAG_RUN 0x10u

/* [m2m] run modes. */
#define NIMB_APPMNG_RUN_NONE 0u
#define NIMB_APPMNG_RUN_AT_ONCE 1u
#define NIMB_APPMNG_RUN_AFTER_DELAY 4u
/* The total delay of mode 4, in seconds. */
#define NIMB_APPMNG_RUN_DELAY_MIN 10u
#define NIMB_APPMNG_RUN_DELAY_MAX 60u

/* Selectors of nimb_appMng_setItem. */
#define NIMB_APPMNG_SET_ARG 4u         /* argument number index (from 1), text */
#define NIMB_APPMNG_SET_ARG_MAX 5u     /* the maximum argument length, manager-wide */
#define NIMB_APPMNG_SET_DELAY 6u       /* the handle's delay (not saved) */
#define NIMB_APPMNG_SET_INI_DELAY 7u   /* the entry's delay, saved */
#define NIMB_APPMNG_SET_RUN 8u         /* the handle's run value and flag (not saved) */
#define NIMB_APPMNG_SET_INI_RUN 9u     /* the entry's run, saved */

/* Selectors of nimb_appMng_getItem. */
#define NIMB_APPMNG_GET_NAME_LEN 0u
#define NIMB_APPMNG_GET_NAME 1u
#define NIMB_APPMNG_GET_ADDRESS 2u
#define NIMB_APPMNG_GET_ARG_COUNT 3u /* 8 bits */
#define NIMB_APPMNG_GET_ARG 4u
#define NIMB_APPMNG_GET_ARG_LEN 5u
#define NIMB_APPMNG_GET_DELAY 6u
#define NIMB_APPMNG_GET_INI_DELAY 7u
#define NIMB_APPMNG_GET_RUN 8u
#define NIMB_APPMNG_GET_INI_RUN 9u
#define NIMB_APPMNG_GET_STATE 10u

/* Items of nimb_appIni_setItem. */
#define NIMB_APPINI_ITEM_ADDRESS 1u
#define NIMB_APPINI_ITEM_ARGS 2u
#define NIMB_APPINI_ITEM_DELAY 3u
#define NIMB_APPINI_ITEM_RUN 4u

typedef struct nimb_app_ini_entry {
  char *name;
  uint32_t address;
  char *args; /* none when the application has no arguments */
  uint32_t delay;
  uint8_t run;
} nimb_app_ini_entry;

typedef struct nimb_app_handle {
  uint32_t magic;
  nimb_app_ini_entry *entry;
  uint8_t is_running;
  void *module; /* the loader's app_module_record, or none */
  uint32_t phys_base;
  uint32_t delay;
  uint8_t run;
  void *timer; /* the start-delay timer, or none */
  uint8_t flags;
} nimb_app_handle;

/* ---- the application-ini layer */
int nimb_appIni_read(void);
nimbList_record *nimb_appIni_getList(void);
uint8_t nimb_appIni_getRun(void);
uint8_t nimb_appIni_getDelay(void);
int nimb_appIni_setM2m(uint8_t delay, uint8_t run);
int nimb_appIni_addApp(const char *name, uint32_t address, const char *args, uint32_t delay, uint8_t run);
/* item: NIMB_APPINI_ITEM_*; the arguments are text. */
int nimb_appIni_setItem(const char *name, uint32_t item, uint32_t unused, uintptr_t value);
int32_t nimb_appIni_findApp(const char *name);
nimb_app_ini_entry *nimb_appIni_getApp(const char *name);
int nimb_appIni_removeApp(const char *name);
int nimb_appIni_write(void);
int nimb_appIni_appFileExists(const char *name);
void nimb_appIni_freeList(void);

/* ---- the manager */
uint32_t nimb_appMng_init(void);
uint32_t select_start_app_on_delay(nimb_app_handle *handle);
uint32_t nimb_appMng_stop(nimb_app_handle *handle);
uint32_t nimb_appMng_deleteItem(nimb_app_handle *handle);
uint32_t nimb_appMng_setItem(nimb_app_handle *handle, uint32_t selector, uintptr_t value, uint32_t index);
uint32_t nimb_appMng_getItem(nimb_app_handle *handle, uint32_t selector, void *output, uint32_t index);
uint8_t nimb_appMng_getAppCount(void);
nimb_app_handle *nimb_appMng_getHandleByIndex(uint32_t index);
nimb_app_handle *nimb_appMng_getHandleByName(const char *name);
uint32_t nimb_appMng_update(void);
int32_t nimb_appMng_add(const char *name, uint32_t mode);
int nimb_appMng_iniExists(void);
void nimb_appMng_kill(void);
uint8_t nimb_appMng_status(void);
/* Whether "TskAppStart" lives (its queue can be posted to). */
int nimb_appMng_task_alive(void);

/* ---- image check, backup and the reserved application */
/* Results of the image check. */
#define NIMB_APP_CHECK_OK 0u
#define NIMB_APP_CHECK_SHORT_HEADER 2u
#define NIMB_APP_CHECK_NO_MEMORY 3u
#define NIMB_APP_CHECK_CANNOT_OPEN 14u
#define NIMB_APP_CHECK_REFUSED 20u /* not a packed image, or its segments do not match its hash segment */
#define NIMB_APP_CHECK_NO_NAME 23u
uint32_t check_crc_single_app(nimbList_record *list, int32_t position);
void verifyAndStoreBackupApp(int32_t position);
void verifyAndRestoreBackupApp(int32_t position);
/* Results of the reserved application's start. */
#define NIMB_RESERVED_APP_STARTED 0u
#define NIMB_RESERVED_APP_FAILED 1u
#define NIMB_RESERVED_APP_NO_MEMORY 3u
#define NIMB_RESERVED_APP_NO_PATH 10u
#define NIMB_RESERVED_APP_NOT_FOUND 23u
uint32_t nimb_reserved_app_start(const char *path);
#define NIMB_RESERVED_APP_PATH "/firmware/simos.bin"
#define NIMB_RESERVED_APP_DISABLE "/firmware/vsim_disable"

/* The backup service: one stored copy of the first application. */
#define NIMB_BACKUP_DIR "/m2m"
#define NIMB_BACKUP_ENABLE_FILE "/m2m/backup_enable"
#define NIMB_BACKUP_COPY_FILE "/m2m/backup_app"
#define NIMB_BACKUP_INFO_FILE "/m2m/backup_app.crc"
typedef struct nimb_backup_record *nimb_backup_handle;
int nimb_backup_init(nimb_backup_handle *handle, uint32_t unused1, uint32_t unused2);
int nimb_backup_get_enable(nimb_backup_handle handle, uint8_t *flag);
int nimb_backup_set_enable(nimb_backup_handle handle, uint8_t flag);
/* crcs: {header CRC, file CRC} or none. */
int nimb_backup_check(nimb_backup_handle handle, const uint32_t *crcs, uint32_t size, uint8_t *valid);
int nimb_backup_store(nimb_backup_handle handle, const char *path, const uint32_t *crcs, uint32_t size);
int nimb_backup_restore(nimb_backup_handle handle, const char *path);
int nimb_backup_deinit(nimb_backup_handle handle);
/* The copy of the application last checked at position 0, when backups
 * are allowed: 1 stored (or already the one stored), 0 otherwise; a second
 * request on a handle while one runs is refused. */
int nimb_backup_request(nimb_backup_handle handle);

/* The module's reboot; tests replace it (null restores the system's). */
void nimb_sys_reboot(void);
void nimb_sys_reboot_hook_set(void (*hook)(void));

/* The application layer's main start-up: the reserved application, /mod
 * and the manager (after the request manager's start-up). */
void nimb_app_startup(void);

/* Tests: forget every manager and ini state (the task must be gone). */
void nimb_appMng_reset_state(void);

/* Family 29 of the request dispatcher. */
struct nimb_rm_context;
uint32_t nimb_appMng_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                        struct nimb_rm_context *context);
/* Family 24, backup; a stopped module's backup handles are closed. */
uint32_t nimb_backup_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                         struct nimb_rm_context *context);
void nimb_backup_release_context(struct nimb_rm_context *context);

#ifdef __cplusplus
}
#endif

#endif
