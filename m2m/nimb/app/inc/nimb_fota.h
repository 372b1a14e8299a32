/* The firmware update: the partition base over the application flash calls,
 * the state record at the start of "t_fota_stat" and the update routine the
 * main task runs once at every start. Results: 1 success, 0 failure, unless
 * a function says otherwise. */
#ifndef NIMB_FOTA_H
#define NIMB_FOTA_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Partition ids of the base layer. */
#define FOTA_PART_STAT 0u
#define FOTA_PART_APPS 1u
#define FOTA_PART_BACKUP 2u
#define FOTA_PART_PACKAGE 3u
#define FOTA_PART_SCRUB 4u
#define FOTA_PART_RAM 19u
#define FOTA_PART_ID_LIMIT 35u

uint32_t nimb_fota_base_partition_name_get(uint32_t id, const char **name);
uint32_t nimb_fota_base_partition_info_get(uint32_t id, uint32_t *block_size, uint32_t *partition_size);
uint32_t nimb_fota_base_partition_info_get_extended(uint32_t id, uint32_t *block_size, uint32_t *partition_size,
                                                   uint32_t *page_size);
uint32_t nimb_fota_base_offset_adjust(uint32_t id, uint32_t *offset);
uint32_t nimb_fota_base_partition_data_read(uint32_t id, uint32_t offset, void *buffer, uint32_t size);
uint32_t nimb_fota_base_partition_data_write(uint32_t id, uint32_t offset, const void *buffer, uint32_t size);
uint32_t nimb_fota_base_partition_block_erase(uint32_t id, uint32_t offset);
uint32_t nimb_fota_base_partition_block_write(uint32_t id, uint32_t offset, const void *buffer);
uint32_t nimb_fota_base_partition_block_blank(uint32_t id, uint32_t offset);
uint32_t nimb_fota_base_partition_block_read(uint32_t id, uint32_t offset, void *buffer);
uint32_t nimb_fota_base_buffer_alloc(uint32_t size, void **out);
uint32_t nimb_fota_base_buffer_free(void *p);
uint32_t nimb_fota_base_disable_lpm(void);
uint32_t fota_installer_version_get(char *buffer);
void fota_activity_init(void);
void fota_activity_tick(void);
uint32_t fota_partition_copy(uint32_t from, uint32_t to);
uint32_t fota_partition_sha256(uint32_t id, uint32_t length, uint32_t start, uint8_t digest[32]);
/* Blanks the whole partition, block by block. */
uint32_t nimb_fota_partition_erase(uint32_t id);

/* The global geometry of the package area, refreshed before each download. */
extern uint32_t nimb_fota_package_block_size; /* initially 0x20000 */
extern uint32_t nimb_fota_package_write_unit; /* initially 0x800 */

/* The state record, 248 bytes little-endian at offset 0 of id 0. */
#define FOTA_STATE_RECORD_SIZE 248u
#define FOTA_STATE_MAGIC 0x69676968u /* "higi" */
#define FOTA_APPS_MARKER 0xAABBu
#define FOTA_SKIP_BACKUP_RESTORE 0xCCDDu

typedef struct {
  uint16_t state;
  uint16_t state_inv;
  uint16_t verbose;
  uint16_t trace_speed;
  uint16_t nv_substate;
  uint16_t apps_marker;
  uint16_t reserved0;
  uint16_t reserved1;
  uint16_t backup_restore;
  uint8_t fill[226];
  uint32_t magic;
} fota_state_record;

/* States of the record. */
#define FOTA_STATE_LAST_PHASE 0xF000u
#define FOTA_STATE_CHECK_PACKAGE 0xF800u
#define FOTA_STATE_VERSION 0xFF00u
#define FOTA_STATE_PARAM_REQ 0xFF10u
#define FOTA_STATE_APPLIED 0xFF15u
#define FOTA_STATE_PARAM 0xFF20u
#define FOTA_STATE_PARAM2 0xFF30u
#define FOTA_STATE_PARAM_DONE 0xFF33u
#define FOTA_STATE_NEW_FW 0xFF40u
#define FOTA_STATE_ANNOUNCED 0xFF50u
#define FOTA_STATE_NOTHING 0xFF60u
#define FOTA_STATE_IDLE 0xFFFFu

/* Reads the record; an invalid or erased one yields the defaults (success). */
uint32_t fota_state_record_read(fota_state_record *rec);
uint32_t fota_state_record_write(const fota_state_record *rec);
void fota_state_record_default(fota_state_record *rec);
/* The bytes as stored and back; decode refuses a bad magic or complement. */
void fota_state_record_encode(const fota_state_record *rec, uint8_t out[FOTA_STATE_RECORD_SIZE]);
uint32_t fota_state_record_decode(const uint8_t *in, uint32_t len, fota_state_record *rec);

uint32_t nimb_fota_state_set(uint32_t state);
uint32_t nimb_fota_state_apps_set(uint32_t state, uint32_t marker);
uint32_t nimb_fota_state_get(uint32_t *state);
uint32_t nimb_fota_state_erase(void);
uint32_t nimb_fota_state_reset(void);
uint32_t nimb_fota_config_set(uint32_t verbose, uint32_t speed);
uint32_t nimb_fota_config_get(uint32_t *verbose, uint32_t *speed);
uint32_t nimb_fota_skip_backup_restore_set(uint32_t marker);
uint32_t nimb_fota_update_in_progress(void);
void fota_running_set(void);
uint32_t fota_running_get(void);

/* Package layout. */
#define FOTA_PKG_HEADER_SIZE 480u
#define FOTA_PART_HEADER_SIZE 256u
#define FOTA_PART_HEADER_BASE 0x1E0u
/* The signature in the package header's unused room: u16 length at 0xDE
 * (0: unsigned), then an ECDSA P-256 signature (DER) over the SHA-256 of
 * header bytes 0 .. 0xDD. The key is the PEM file below; without it every
 * package is refused (FOTA_RES_NO_KEY). */
#define FOTA_PKG_SIG_OFFSET 0xDEu
#define FOTA_PKG_SIG_MAX 72u
#define FOTA_PKG_KEY_PATH "/safe/fota/pkg_key.pem"

/* A partition header as the agents see it (decoded). */
typedef struct {
  uint16_t partition_id;
  uint32_t src_len, dst_len;
  uint8_t src_sha[32], dst_sha[32];
  uint32_t agent_len, agent_offset;
  uint16_t agent_type, check_src, check_dst, apply, reboot, special_erase, apps_marker, first_cnv, skip_restore;
  uint8_t raw[FOTA_PART_HEADER_SIZE];
} fota_partition_header;
void fota_partition_header_decode(const uint8_t raw[FOTA_PART_HEADER_SIZE], fota_partition_header *h);

/* An update agent: 0 or a negative code. */
typedef int32_t (*fota_agent_fn)(fota_partition_header **header);
/* The agents of types 0, 1, 2 and 5 (null: none installed, which fails the
 * phase as an unsupported agent would). */
void fota_agents_set(fota_agent_fn raw, fota_agent_fn type1, fota_agent_fn rb, fota_agent_fn special);
/* The check of the stored package: mode 0 source, 1 destination, 2 the
 * package's digest and signature alone (the update routine's, before the
 * first agent of a start). */
typedef int32_t (*fota_package_check_fn)(uint32_t mode);
void fota_package_check_set(fota_package_check_fn fn);

int32_t fota_update_main(void);
/* The start-up entry of the image (group 7, after the nimb memory pool and
 * before the application layer): fota_update_main. */
void fota_update_rcinit(void);
void fota_reboot(void);
void fota_printf(uint32_t level, uint32_t unused, const char *format, ...);
void fota_vprintf(uint32_t level, const char *format, va_list ap);
void fota_progress(uint32_t percent);
uint32_t nimb_fota_printfInit(uint32_t speed, uint32_t verbose);
uint32_t fota_package_header_wipe(void);
/* The running image's version in the shared-memory image-version table
 * (slot SMEM_IMAGE_INDEX_APPS) and the crash record: the target name of the
 * last update applied over this build, or the build's own name. 0 done, else
 * the table's error. At every start that goes on past the update routine. */
#define FOTA_IMAGE_VERSION_MAX 71u
uint32_t fota_image_version_publish(void);
/* Records an applied update's target name (printable, 1 to 71 characters)
 * for the publications of this and later starts: 0 done, 1 a bad name, 2
 * the record could not be written. */
uint32_t fota_image_version_record(const char *target);

/* What the routine does that a test cannot let happen: the waits, the
 * module restart and the endless idle of a failed update. Null restores. */
typedef struct {
  void (*sleep_ms)(uint32_t ms);
  void (*reboot)(void);  /* must not return */
  void (*halt)(void);    /* must not return */
  void (*urc)(const char *text);
  /* With sleep_ms the routine's timers and semaphores are not made: each
   * period is a sleep_ms and then the timer's expiry, in the caller's
   * thread. */
  uint32_t (*time_now)(uint64_t *out); /* the activity output's counter; 0 for a count */
  uint32_t activity_pin;               /* 0: GPIO 76 */
  uint32_t period_ms;                  /* of the routine's timers; 0: 5000 */
} fota_update_env;
void fota_update_env_set(const fota_update_env *env);
/* Forgets the activity output's pin and level (test boots). */
void fota_activity_reset(void);
void fota_activity_toggle(void);

/* The FOTA API: handles, package downloads into the package area, the
 * package check, the state record through a handle. Results 1/0; the last
 * result holds the code of the last operation. */
#define FOTA_RES_TASK 0u
#define FOTA_RES_OK 1u
#define FOTA_RES_READ 3u
#define FOTA_RES_WRITE 4u
#define FOTA_RES_INFO 5u
#define FOTA_RES_VERBOSE 6u
#define FOTA_RES_SPEED 7u
#define FOTA_RES_NO_MEMORY 9u
#define FOTA_RES_NO_TAG 10u
#define FOTA_RES_BAD_ACTION 13u
#define FOTA_RES_BACKUP 14u
#define FOTA_RES_HANDLE 18u
#define FOTA_RES_SHA_CALC 20u
#define FOTA_RES_SHA_MISMATCH 21u
#define FOTA_RES_BUSY 22u
#define FOTA_RES_SIGNATURE 23u
/* No package key is installed (FOTA_PKG_KEY_PATH): nothing can be verified. */
#define FOTA_RES_NO_KEY 24u
/* A partition header names a partition no update may write (the update's
 * own partitions, the RAM window, the secure data, a fallback copy). */
#define FOTA_RES_PARTITION 25u

/* An HTTP download's result when the server announces a package larger
 * than the package area: refused before anything is written. */
#define FOTA_HTTP_RES_TOO_LARGE 11u

#define FOTA_DOWNLOAD_HTTP 0u
#define FOTA_DOWNLOAD_FTP 2u
#define FOTA_EVENT_HTTP 0u
#define FOTA_EVENT_FTP 1u

typedef struct nimb_fota_handle_record *nimb_fota_handle;
/* (handle, event, 8, response, user data) when a download ends. */
typedef void (*nimb_fota_cb)(nimb_fota_handle handle, uint32_t event, uint32_t size, void *response, void *user);
typedef struct {
  uint8_t result;
  uint32_t value;
} nimb_fota_download_response;

typedef struct {
  char url[256];
  char user[256];
  char password[256];
  uint8_t passive;
  uint32_t carried1;
  uint8_t private_ip_ignore;
  uint8_t carried2, carried3, carried4;
  uint8_t cid;
  uint8_t context_active;
  uint16_t carried5, carried6, carried7, carried8;
  uint32_t carried9;
} fota_ftp_request;

typedef struct {
  uint8_t unused;
  uint8_t authenticate;
  const uint8_t *suites;
  uint8_t suite_count;
} fota_http_tls_request;

typedef struct {
  uint8_t cid;
  char host[257];
  uint16_t port; /* 0: 80 */
  char resource[768];
  uint32_t timeout;
  uint8_t tls;
  const fota_http_tls_request *tls_request;
} fota_http_request;

/* The page writer of a download: one write unit of the package area in
 * memory, each block erased just before its first page. */
typedef struct {
  uint8_t *page;
  uint32_t pos;
  uint32_t room;
  uint32_t offset;
} fota_write_ctx;

uint32_t nimb_fota_init(nimb_fota_handle *handle, nimb_fota_cb callback, void *user);
uint32_t nimb_fota_deinit(nimb_fota_handle handle);
uint32_t nimb_fota_get_delta(nimb_fota_handle handle, uint8_t type, void *request);
uint32_t nimb_fota_reset(nimb_fota_handle handle);
uint32_t nimb_fota_last_result_get(nimb_fota_handle handle, uint32_t *result);
uint32_t nimb_fota_package_info_get(nimb_fota_handle handle, uint32_t *block_size, uint32_t *size);
uint32_t nimb_fota_package_block_write(nimb_fota_handle handle, uint32_t offset, const void *buffer);
uint32_t nimb_fota_update_package_check(nimb_fota_handle handle, uint8_t mode);
uint32_t nimb_fota_update_package_check_setup(nimb_fota_handle handle, void *at_port, uint16_t at_instance, uint8_t mode,
                                              uint16_t report_level);
uint32_t nimb_fota_start(nimb_fota_handle handle);
uint32_t nimb_fota_partition_backup(nimb_fota_handle handle, uint32_t action);
int32_t nimb_fota_ftp_write_partition(fota_write_ctx *ctx, const void *data, uint32_t length);
int32_t nimb_fota_ftp_write_last_block(fota_write_ctx *ctx);
int32_t nimb_fota_http_write_partition(fota_write_ctx *ctx, const void *data, uint32_t length);
int32_t nimb_fota_http_write_last_block(fota_write_ctx *ctx);
void fota_urc(uint32_t level, uint32_t unused, const char *format, ...);
uint32_t fota_nv_substate_get(uint16_t *value);
uint32_t fota_nv_substate_set(uint16_t value);
uint32_t fota_state_field12_get(uint16_t *value);
uint32_t fota_state_field12_set(uint16_t value);
uint32_t fota_state_field14_get(uint16_t *value);
uint32_t fota_state_field14_set(uint16_t value);
/* The URL of an FTP download: host, directory (may be empty) and file. */
int32_t fota_ftp_url_parse(const char *url, char **host, char **dir, char **file);
/* Starts the HTTP download task in a slot: 1 started. */
uint32_t fota_http_task_create(void *params, uint32_t slot);
/* Stops the IP stack's HTTP client service. */
void nimb_fota_http_stop(void);
/* The package check the update routine runs: 1 verified. */
int32_t fota_package_check_run(uint32_t mode);
/* FOTA_RES_OK when the header's signature verifies with the package key;
 * FOTA_RES_NO_KEY when no key is installed, else FOTA_RES_SIGNATURE. */
uint32_t fota_package_signature_verify(const uint8_t header[FOTA_PKG_HEADER_SIZE]);

/* The URC of the update to every AT port (the update routine's sender). */
void fota_urc_broadcast(const char *text);
/* 1 when the URCs have a sender to reach the AT ports. */
uint32_t fota_urc_sender_set(void);

/* The SMS-triggered update. The information the SMS carries: five
 * NUL-terminated texts (host, optionally "ftp://"-prefixed, user,
 * password, path on the server, target software version) and one spare. */
typedef struct {
  char host[96];
  char user[96];
  char password[96];
  char path[96];
  char version[96];
  char spare[96];
} sms_fota_info;
#define SMS_FOTA_CARRIER_NV_ITEM 50107u
/* 1 when the download task was started, else 0 or nimb_fota_init's result.
 * The FTP download runs on cid 3 for carrier "VZW", else on cid 1 with
 * retries on cids 2..6 for carriers other than "VZW" and "ATT"; success
 * checks and starts the update, sends "#OTAEV: \"FOTA REBOOT\"" and
 * restarts the module. */
uint32_t sms_fota_start(sms_fota_info info);
/* The SMS manager's form: 0 started, -1 not. */
int32_t sms_fota_start_slots(const char slots[6][96]);
void sms_fota_busy_set(uint8_t busy);
uint8_t sms_fota_busy_get(void);
uint8_t sms_fota_cid_get(void);
/* Reads an NV item's text: 1 when read. A test's stand-in for the NV
 * API's read of the carrier item. */
typedef int32_t (*sms_fota_nv_reader)(uint32_t item, char *out, uint32_t size);
void sms_fota_nv_reader_set(sms_fota_nv_reader reader);
void sms_fota_reset_state(void);
struct nimb_pdp_record;
void PDPCallback(struct nimb_pdp_record *handle, uint32_t event, uint8_t cid, void *user);
void sms_fota_getdelta_cb(nimb_fota_handle handle, uint32_t event, uint32_t size, void *response, void *user);

/* Family 23 of the request dispatcher, its event worker and the release of
 * a stopped module's handles. */
struct nimb_rm_context;
uint32_t nimb_fota_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                       struct nimb_rm_context *context);
void nimb_fota_callback_priv(uint32_t handle, uint32_t event, uint16_t unused, uint32_t value,
                             struct nimb_rm_context *context);
void nimb_fota_release_context(struct nimb_rm_context *context);

/* The update agents; 0 or a negative code. */
int32_t fota_agent_raw(fota_partition_header **header);
int32_t fota_agent_type1(fota_partition_header **header);
int32_t fota_agent_rb(fota_partition_header **header);
int32_t fota_agent_special_cases(fota_partition_header **header);
int32_t fota_agent_nvbackup_erase(uint16_t first);
/* Forgets the handles and the shared record (test boots: a fresh pool). */
void nimb_fota_reset_state(void);
/* The agents and the package check of this firmware, for the update routine. */
void fota_agents_install(void);

/* The NV backup image in "ico". */
#define FOTA_PART_ICO 5u
#define NORBAK_IMAGE_SIZE 0x40200u
uint32_t norbak_cnv_count_get(uint32_t *count);
uint32_t norbak_field_check(uint32_t kind, uint32_t id, const void *value);
uint32_t norbak_field_addr_get(uint8_t *image, uint32_t kind, uint32_t id, uint8_t **address);
uint32_t norbak_field_set(uint8_t *image, uint32_t kind, uint32_t id, const void *value);
int32_t NORBAK_ico_oe_items_read(void *buffer, uint32_t length, uint32_t *count, uint32_t *item_size);

#ifdef __cplusplus
}

/* The record operations through an API handle (checked and counted as every
 * API call); the handle-less forms above are the record layer's. */
uint32_t nimb_fota_state_set(nimb_fota_handle handle, uint32_t state);
uint32_t nimb_fota_state_apps_set(nimb_fota_handle handle, uint32_t state, uint32_t marker);
uint32_t nimb_fota_skip_backup_restore_set(nimb_fota_handle handle, uint32_t marker);
uint32_t nimb_fota_state_erase(nimb_fota_handle handle);
uint32_t nimb_fota_state_reset(nimb_fota_handle handle);
uint32_t nimb_fota_state_get(nimb_fota_handle handle, uint32_t *state);
uint32_t nimb_fota_config_set(nimb_fota_handle handle, uint32_t verbose, uint32_t speed);
uint32_t nimb_fota_config_get(nimb_fota_handle handle, uint32_t *verbose, uint32_t *speed);
uint32_t nimb_fota_partition_erase(nimb_fota_handle handle, uint32_t id);
#endif

#endif
