/* The nimb request of loaded applications: kernel request 0x50000 with
 * (operation, callback descriptor, request record). The record names an API
 * family and a subfamily and carries the request and response structures,
 * each starting with its own size as the application was built. Plain C:
 * the module side compiles it too. */
#ifndef NIMB_RM_API_H
#define NIMB_RM_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_RM_REQUEST_ID 0x50000u

/* Operations (the call's first word). */
#define NIMB_RM_OP_SUBMIT 0u
#define NIMB_RM_OP_NOTHING 1u
#define NIMB_RM_OP_QUERY 2u
#define NIMB_RM_QUERY_KIND_READY 0u
#define NIMB_RM_ERR_QUERY (-4)
#define NIMB_RM_ERR_OPERATION (-5)
/* The record, the descriptor or a structure lies outside the calling
 * module's memory: refused before anything is read or written. */
#define NIMB_RM_ERR_MEMORY (-6)

/* Results of a submitted request. */
#define NIMB_REQIND_OK 0u
#define NIMB_REQIND_ERROR_FAMILY 1u            /* family 30 or above */
#define NIMB_REQIND_ERROR_SUBFAMILY 2u         /* unknown subfamily */
#define NIMB_REQIND_ERROR_CONTEXT 3u           /* the source is not the caller's live context */
/* The family's service is not in this image yet; the response is untouched. */
#define NIMB_REQIND_ERROR_NOT_AVAILABLE 4u
#define NIMB_REQIND_ERROR_NO_ARGUMENT 5u       /* a command that needs its argument had none */
#define NIMB_REQIND_ERROR_LARGER 9u            /* the application's structure is larger than the firmware's */
#define NIMB_REQIND_ERROR_INVALID_PARAMETER 11u
#define NIMB_REQIND_FORWARD_OVERFLOW 255u      /* a serving application answered 254 or more */

/* Records the firmware builds carry source 3; the request that creates a
 * context has source 1 and target 3. */
#define NIMB_RM_SOURCE_CREATE 1u
#define NIMB_RM_SOURCE_FIRMWARE 3u
#define NIMB_RM_TARGET_CREATE 3u

typedef struct {
  uint16_t size; /* 32 */
  uint16_t reserved;
  uint32_t source;
  uint32_t target;
  uint16_t word12;
  uint16_t family;
  uint16_t subfamily;
  uint16_t pad;
  uint32_t request;  /* address of the request structure, or 0 */
  uint32_t response; /* address of the response structure, or 0 */
  uint32_t unused;
} nimb_module_request;

/* Kinds of a callback descriptor. A loaded application's deliveries are
 * direct calls run on its own callback thread: the firmware copies the
 * record and its structures into the delivery area named by words 4 and 5
 * (in the application's data) and calls the function with (source word of
 * the record, descriptor, record in the area); its return value is the
 * answer. */
#define NIMB_RM_DESC_DIRECT 1u
#define NIMB_RM_DESC_QUEUE 2u
#define NIMB_RM_DESC_QUEUE_POOL 4u

typedef struct {
  uint32_t user0;
  uint32_t kind;
  uint32_t user2;
  uint32_t queue_and_function; /* address of {callback queue, direct-call function} */
  uint32_t area_size;          /* bytes of the delivery area (direct calls) */
  uint32_t area;               /* the delivery area, or the byte pool (kind 4) */
} nimb_rm_callback_descriptor;

/* Families. */
#define NIMB_FAMILY_RM 0u
#define NIMB_FAMILY_FS 1u
#define NIMB_FAMILY_SMS 2u
#define NIMB_FAMILY_GNSS 3u
#define NIMB_FAMILY_PDP 4u
#define NIMB_FAMILY_SOCKET 5u
#define NIMB_FAMILY_SSL 6u
#define NIMB_FAMILY_OS 7u
#define NIMB_FAMILY_SIM 8u
#define NIMB_FAMILY_NET 9u
#define NIMB_FAMILY_INFO 10u
#define NIMB_FAMILY_HW_TIMER 11u
#define NIMB_FAMILY_ATP 12u
#define NIMB_FAMILY_IPRAW 13u
#define NIMB_FAMILY_GPIO 14u
#define NIMB_FAMILY_USB 15u
#define NIMB_FAMILY_UART 16u
#define NIMB_FAMILY_I2C 17u
#define NIMB_FAMILY_SPI 18u
#define NIMB_FAMILY_RTC 19u
#define NIMB_FAMILY_POWER 20u
#define NIMB_FAMILY_ATI 21u
#define NIMB_FAMILY_TRACE 22u
#define NIMB_FAMILY_FOTA 23u
#define NIMB_FAMILY_BACKUP 24u
#define NIMB_FAMILY_LWM2M 25u
#define NIMB_FAMILY_CRYPTO 26u
#define NIMB_FAMILY_SECURE_MS 27u
#define NIMB_FAMILY_SECURE_MS_CRYPTO 28u
#define NIMB_FAMILY_APP_MANAGER 29u
#define NIMB_FAMILIES 30u

/* Family 0: 0 creates the caller's context (response word at 4: the
 * context, or 1); 1 serves the family in the request's u16 at 2 (response
 * byte at 4: 1 success, 0 refused). */
#define NIMB_RM_SUB_CREATE_CONTEXT 0u
#define NIMB_RM_SUB_SERVE 1u
typedef struct {
  uint16_t size;
  uint16_t family;
} nimb_rm_serve_req;
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t result;
} nimb_rm_word_resp;

/* The byte result of an operation that succeeded. */
#define NIMB_RESULT_SUCCESS 1u

/* Family 1, file system. The request's word at 4 is the object: the
 * application's own nonzero handle of a stream or a directory iterator
 * (fopen and opendir name the new one), a plain descriptor for the
 * descriptor calls, 0 for the path calls; `arg` holds the operation's other
 * arguments in order (addresses in the application's memory). The
 * response's word at 4 is the result as the call gives it (fopen and
 * opendir: the handle, or 0; fgets: the buffer's address, or 0); readdir
 * answers in nimb_fs_dirent_resp. Reserved paths are refused by fopen,
 * rename, remove, open, stat, unlink and statvfs. */
#define NIMB_FS_SUB_FOPEN 0u    /* path, mode text */
#define NIMB_FS_SUB_FWRITE 1u   /* buffer, size, count */
#define NIMB_FS_SUB_FREAD 2u    /* buffer, size, count */
#define NIMB_FS_SUB_FCLOSE 3u
#define NIMB_FS_SUB_FSEEK 4u    /* offset, whence */
#define NIMB_FS_SUB_FTELL 5u
#define NIMB_FS_SUB_FFLUSH 6u
#define NIMB_FS_SUB_FILENO 7u
#define NIMB_FS_SUB_FGETC 8u
#define NIMB_FS_SUB_FGETS 9u    /* buffer, size */
#define NIMB_FS_SUB_FPUTC 10u   /* character */
#define NIMB_FS_SUB_FPUTS 11u   /* text */
#define NIMB_FS_SUB_RENAME 12u  /* old path, new path */
#define NIMB_FS_SUB_REMOVE 13u  /* path */
#define NIMB_FS_SUB_OPEN 14u    /* path, flags */
#define NIMB_FS_SUB_READ 15u    /* buffer, length */
#define NIMB_FS_SUB_WRITE 16u   /* buffer, length */
#define NIMB_FS_SUB_CLOSE 17u
#define NIMB_FS_SUB_LSEEK 18u   /* offset, whence */
#define NIMB_FS_SUB_STAT 19u    /* path, status record (efs_stat_type) */
#define NIMB_FS_SUB_FSTAT 20u   /* status record */
#define NIMB_FS_SUB_UNLINK 21u  /* path */
#define NIMB_FS_SUB_TRUNCATE 22u /* path, length */
#define NIMB_FS_SUB_MKDIR 23u   /* path, mode */
#define NIMB_FS_SUB_RMDIR 24u   /* path */
#define NIMB_FS_SUB_OPENDIR 25u /* path */
#define NIMB_FS_SUB_READDIR 26u
#define NIMB_FS_SUB_CLOSEDIR 27u
#define NIMB_FS_SUB_STATVFS 28u /* path, record (efs_statvfs_type) */
#define NIMB_FS_SUB_ERRNO 29u
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t handle;
  uint32_t arg[3];
} nimb_fs_req;
/* readdir: the result (0 an entry, -1 none left) and the entry's name. */
typedef struct {
  uint16_t size;
  uint16_t pad;
  int32_t result;
  char name[257];
  uint8_t pad2[3];
} nimb_fs_dirent_resp;

/* Family 7, OS: 262 the tick length in milliseconds (a 32-bit float in the
 * response's word at 4); 282 the module pool's size and free bytes stored
 * where the request's words at 4 and 8 point. */
#define NIMB_OS_SUB_TICK_LENGTH 262u
#define NIMB_OS_SUB_MODULE_POOL 282u
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t size_out;
  uint32_t free_out;
} nimb_os_module_pool_req;
typedef struct {
  uint16_t size;
  uint16_t pad;
} nimb_os_plain_req;

/* Family 11, hardware timer: 0 create, 1 delete, 2 start, 3 stop, 4 get an
 * item, 5 the time. The application's handle of a timer is the address of
 * its timer attribute record (the request's word at 4). */
#define NIMB_HWTMR_SUB_CREATE 0u
#define NIMB_HWTMR_SUB_DELETE 1u
#define NIMB_HWTMR_SUB_START 2u
#define NIMB_HWTMR_SUB_STOP 3u
#define NIMB_HWTMR_SUB_GET_ITEM 4u
#define NIMB_HWTMR_SUB_GET_TIME 5u
typedef struct {
  uint32_t callback;
  uint32_t argument;
  uint32_t period_us;
  uint8_t spare;
  uint8_t periodic;
  uint8_t auto_start;
  uint8_t flags; /* bit 0: the high word of the period is valid */
  uint32_t period_high;
} nimb_hwtmr_app_attr;
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t timer;     /* the application's handle: its nimb_hwtmr_app_attr */
  uint32_t period_us; /* create */
  uint8_t pad2;
  uint8_t periodic;   /* create, used when flags_given is 1 */
  uint8_t auto_start;
  uint8_t pad3;
  uint32_t flags_given;
  uint32_t selector;  /* get an item */
  uint32_t out;       /* get an item: where the value goes; get the time: a 64-bit value */
} nimb_hwtmr_req;
/* The event of an expiry: size 8 and the application's handle. */
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t timer;
} nimb_event8;

/* Family 29, application manager: 0 start, 1 stop, 2 delete, 3 set an
 * item, 4 get an item, 5 the count, 6 the handle of the application with
 * 1-based index `index`, 7 the handle of the application named by the
 * text at `value`, 8 nothing. The response's word at 4 is the result, the
 * count or the handle (0: none). */
#define NIMB_APPMNG_SUB_START 0u
#define NIMB_APPMNG_SUB_STOP 1u
#define NIMB_APPMNG_SUB_DELETE 2u
#define NIMB_APPMNG_SUB_SET_ITEM 3u
#define NIMB_APPMNG_SUB_GET_ITEM 4u
#define NIMB_APPMNG_SUB_COUNT 5u
#define NIMB_APPMNG_SUB_BY_INDEX 6u
#define NIMB_APPMNG_SUB_BY_NAME 7u
#define NIMB_APPMNG_SUB_NOTHING 8u
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t handle;   /* the manager's handle of an application */
  uint32_t selector; /* set and get an item */
  uint32_t value;    /* a number, or the address of a text (set selector 4, request 7) */
  uint32_t index;
  uint32_t out;      /* get an item: where the value goes */
  uint32_t out_size; /* and its room in bytes */
} nimb_appmng_req;

/* Family 16, UART: 0 open (the path at `pointer`, the flags in `value`;
 * the response's word at 4 is the application's handle, or -1), 1 close,
 * 2 ioctl (`command`; odd commands 1 to 17 read into `pointer`, even ones
 * 2 to 16 take `value`; 0 takes the configuration record at `pointer`, 18
 * the callback at `pointer`, which the firmware replaces by its delivery
 * of family 16), 3 read `length` bytes into `pointer`, 4 write `length`
 * bytes from `pointer`. Events come as nimb_event20 records. */
#define NIMB_UART_SUB_OPEN 0u
#define NIMB_UART_SUB_CLOSE 1u
#define NIMB_UART_SUB_IOCTL 2u
#define NIMB_UART_SUB_READ 3u
#define NIMB_UART_SUB_WRITE 4u
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t handle;
  uint32_t command;
  uint32_t length;
  uint32_t pointer;
  uint32_t value;
} nimb_dev_req;
/* Family 4, PDP contexts, with nimb_pdp_req: 0 init under the
 * application's own nonzero `handle`, 1 deinit, 2 activate `cid` with the
 * NUL-ended texts at `apn`, `username`, `password` (0: none) and
 * `ip_version`, 3 deactivate, 4 status (a byte at `out`), 5 the address of
 * `ip_version` (4 or 16 bytes at `out`), 6 the DNS servers (at `out` and
 * `out2`), 7 set the APN, 8 the APN into the `length` bytes at `out`, 9 the
 * cid of APN class `value` (a byte at `out`), 10 create a profile (a byte
 * at `out`), 11 activate with profile `value`, 12 the cid's profile (a
 * byte at `out`), 13 set PDP type `value`, 14 the PDP type (a byte at
 * `out`), 15 set authentication type `value`, 16 the authentication type,
 * 17 and 18 the profile name (not available: 0), 19 data volume of action
 * `action` (words at `out` and `out2`), 20 counters of action `action`
 * (nimb_pdp_stats_t, 36 bytes packed as 8-byte words, at `out`), 21 the
 * default cid (a byte at `out`). The response's word at 4 is the
 * operation's result (1, 0 or -1). Events come as nimb_event20 records:
 * the event 0 up or 1 down, the value the cid. */
#define NIMB_PDP_SUB_INIT 0u
#define NIMB_PDP_SUB_DEINIT 1u
#define NIMB_PDP_SUB_ACTIVATE 2u
#define NIMB_PDP_SUB_DEACTIVATE 3u
#define NIMB_PDP_SUB_GET_STATUS 4u
#define NIMB_PDP_SUB_GET_MY_IP 5u
#define NIMB_PDP_SUB_GET_DNS 6u
#define NIMB_PDP_SUB_APN_SET 7u
#define NIMB_PDP_SUB_APN_GET 8u
#define NIMB_PDP_SUB_APNCLASS2CID 9u
#define NIMB_PDP_SUB_CREATE_PROFILE 10u
#define NIMB_PDP_SUB_ACTIVATE_PROFILE 11u
#define NIMB_PDP_SUB_CID2PROFILE 12u
#define NIMB_PDP_SUB_TYPE_SET 13u
#define NIMB_PDP_SUB_TYPE_GET 14u
#define NIMB_PDP_SUB_AUTHTYPE_SET 15u
#define NIMB_PDP_SUB_AUTHTYPE_GET 16u
#define NIMB_PDP_SUB_PROFILE_NAME_SET 17u
#define NIMB_PDP_SUB_PROFILE_NAME_GET 18u
#define NIMB_PDP_SUB_DATAVOL_GET 19u
#define NIMB_PDP_SUB_STATS 20u
#define NIMB_PDP_SUB_DEFAULT_CID_GET 21u
#define NIMB_PDP_EV_UP 0u
#define NIMB_PDP_EV_DOWN 1u
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t handle;
  uint8_t cid;
  uint8_t ip_version;
  uint8_t value;
  uint8_t pad2;
  uint32_t action;
  uint32_t apn;
  uint32_t username;
  uint32_t password;
  uint32_t out;
  uint32_t out2;
  uint32_t length;
} nimb_pdp_req;

/* Family 9, network information, with nimb_net_req: 0 init under the
 * application's own nonzero `handle`, 1 deinit, 2 set the indication mode
 * to `value` when `id` is 1 (`id` 0 does nothing), 3 the indication mode
 * into the byte at `out`, 4 enable (`value` nonzero) or disable
 * indication `id` (7, the registration), 5 the signal, 6 the error
 * rate, 7 the operator, 8 the cells, 9 the network scan, 10 the
 * registration status, 11 the eDRX settings of access technology
 * `technology`, 12 set them (`value` the cycle in its low 4 bits and the
 * paging time window in its high 4, `mode`). The response's word at 4 is
 * the result (1 sent, 0 not). Answers and indications come as the 20-byte
 * event (the event code, the payload's size as event_size) followed by
 * the payload: the records of nimb_net.h (event 6 and 7 a nimb_net_app_reg
 * record), with each pointer in them (the signal's additional record, a
 * list's first entry, an entry's record and next entry) given as the
 * offset of what it points to from the payload's start, 0 for none; what
 * they point to follows in the same payload. */
#define NIMB_NET_SUB_INIT 0u
#define NIMB_NET_SUB_DEINIT 1u
#define NIMB_NET_SUB_CONF 2u
#define NIMB_NET_SUB_CONF_GET 3u
#define NIMB_NET_SUB_ENABLE_IND 4u
#define NIMB_NET_SUB_SIGNAL 5u
#define NIMB_NET_SUB_BER 6u
#define NIMB_NET_SUB_OPERATOR 7u
#define NIMB_NET_SUB_CELLS 8u
#define NIMB_NET_SUB_SCAN 9u
#define NIMB_NET_SUB_REG_STATUS 10u
#define NIMB_NET_SUB_EDRX_GET 11u
#define NIMB_NET_SUB_EDRX_SET 12u
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t handle;
  uint8_t id;
  uint8_t value;
  uint8_t technology;
  uint8_t mode;
  uint32_t out;
} nimb_net_req;
typedef struct {
  uint8_t result;
  uint8_t state;
  uint8_t rat;
  uint8_t domain;
  uint16_t area;
  uint16_t pad;
  uint32_t cell;
} nimb_net_app_reg;
/* The answers' records as the application gets them (nimb_net.h's, the
 * pointers as offsets): event 1 the signal (`extra` the UMTS Ec/Io, u16,
 * or the LTE {u8 RSRQ, u8, u16 RSRP, u16 SNR}), 2 {result, RAT, u16 bit
 * error rate}, 3 nimb_net_app_operator, 4 and 5 a nimb_net_app_list of
 * nimb_net_app_cell or nimb_net_app_network entries, 8 {result, access
 * technology, cycle and window, enabled}, 9 and 10 {result, accepted}. */
typedef struct {
  uint8_t result;
  uint8_t rat;
  uint8_t rssi;
  uint8_t pad;
  uint16_t extra_size;
  uint16_t pad2;
  uint32_t extra;
} nimb_net_app_signal;
typedef struct {
  uint8_t result;
  uint8_t zero;
  uint16_t mcc;
  uint16_t mnc;
  uint8_t rat;
  uint8_t pad;
} nimb_net_app_operator;
typedef struct {
  uint8_t result;
  uint8_t zero;
  uint16_t count;
  uint32_t first;
} nimb_net_app_list;
typedef struct {
  uint16_t mcc;
  uint16_t mnc;
  uint8_t availability;
  uint8_t rat;
  uint16_t pad;
  uint32_t next;
} nimb_net_app_network;
typedef struct {
  uint8_t neighbour;
  uint8_t rat;
  uint8_t kind;
  uint8_t pad;
  uint16_t size;
  uint16_t pad2;
  uint32_t record;
  uint32_t next;
  uint8_t idle;
  uint8_t pad3[3];
} nimb_net_app_cell;

/* Family 2, SMS, with nimb_sms_req (nimb_sms.h's operations, their
 * arguments in order from `arg[0]`, the word at 8): 0 init under the
 * application's own nonzero `handle`, 1 deinit, 2 the configuration item
 * named by the byte at 8 (0, 2, 4 or 6) set to the byte at 9, 10, 11 or 12,
 * 3 item 1, 3, 5 or 7 (the byte at 8) set to the word at 12, 20, 28 or 36
 * (another item leaves the response untouched), 4 enable_ind (event, on),
 * 5 send (PDU address, length), 6 write (PDU address, length, tag),
 * 7 send_from_mem (index), 8 ack (success, transaction), 9 read (index),
 * 10 delete (index), 11 set_tag (index, tag), 12 set_sca (address of the
 * 22-byte address record), 13 get_sca, 14 set_route (class, storage,
 * action), 15 get_route (class, address of the storage byte, address of
 * the action byte), 16 set_storage (storage), 17 get_storage_stat
 * (storage), 18 get_storage_indexes (storage). The response's word at 4
 * is the operation's result byte (1 taken, 0 an unknown handle, 255
 * refused). Answers and indications come as the 20-byte event (the event
 * code, the record's size as event_size and value) followed by the
 * record of nimb_sms.h. */
#define NIMB_SMS_SUB_INIT 0u
#define NIMB_SMS_SUB_DEINIT 1u
#define NIMB_SMS_SUB_CONF8 2u
#define NIMB_SMS_SUB_CONF32 3u
#define NIMB_SMS_SUB_ENABLE_IND 4u
#define NIMB_SMS_SUB_SEND 5u
#define NIMB_SMS_SUB_WRITE 6u
#define NIMB_SMS_SUB_SEND_FROM_MEM 7u
#define NIMB_SMS_SUB_ACK 8u
#define NIMB_SMS_SUB_READ 9u
#define NIMB_SMS_SUB_DELETE 10u
#define NIMB_SMS_SUB_SET_TAG 11u
#define NIMB_SMS_SUB_SET_SCA 12u
#define NIMB_SMS_SUB_GET_SCA 13u
#define NIMB_SMS_SUB_SET_ROUTE 14u
#define NIMB_SMS_SUB_GET_ROUTE 15u
#define NIMB_SMS_SUB_SET_STORAGE 16u
#define NIMB_SMS_SUB_STORAGE_STAT 17u
#define NIMB_SMS_SUB_STORAGE_INDEXES 18u
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t handle;
  uint32_t arg[8];
} nimb_sms_req;

/* Family 6, SSL, with nimb_ssl_req: `handle` is the application's own
 * nonzero handle of a context (0 create, 8 delete, 10 load a security file
 * into it), a configuration (1 create, 7 delete) or a connection (2 secure
 * a socket, 3 handshake, 4 write, 5 read, 6 shut down). 1: arg[0] the
 * protocol index, arg[1] the authentication, arg[2] the cipher-suite
 * indices (bytes), arg[3] their count. 2: arg[0] the configuration,
 * arg[1] the context, arg[2] the socket (family 5's handles), arg[3] the
 * address of the server's host name (terminated, at most 63 characters;
 * 0: none, the socket's peer address is the name checked). 4 and 5:
 * arg[0] the buffer, arg[1] its length. 9 store, 10 load and 11 delete a
 * security file: arg[0] its type (0 CA list, 1 certificate and key, 2 PSK
 * table), arg[1] its name; 9: arg[2] its nimb_ssl_app_cert record. The
 * response's word at 4 is the operation's result (0, -1, -6; 4 and 5 the
 * bytes or the SSL layer's negative code). */
#define NIMB_SSL_SUB_CREATE_CTXT 0u
#define NIMB_SSL_SUB_CREATE_CONFIG 1u
#define NIMB_SSL_SUB_SECURE_SOCKET 2u
#define NIMB_SSL_SUB_CONNECT 3u
#define NIMB_SSL_SUB_WRITE 4u
#define NIMB_SSL_SUB_READ 5u
#define NIMB_SSL_SUB_SHUTDOWN 6u
#define NIMB_SSL_SUB_DELETE_CONFIG 7u
#define NIMB_SSL_SUB_DELETE_CTXT 8u
#define NIMB_SSL_SUB_CERT_STORE 9u
#define NIMB_SSL_SUB_CERT_LOAD 10u
#define NIMB_SSL_SUB_CERT_DELETE 11u
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t handle;
  uint32_t arg[4];
} nimb_ssl_req;
/* A security file's contents: CA list {count (1 to 10), ten addresses of
 * {buffer, size} entries}; certificate {certificate, its size, key, its
 * size, pass key (a string, may be 0)}; PSK table {buffer, size}. */
typedef struct {
  uint32_t word[11];
} nimb_ssl_app_cert;

/* Family 5, sockets, with nimb_socket_req: `handle` is the application's
 * own nonzero handle of the socket (0 socket makes one under it, 4 accept
 * the new one under arg[0]); the arguments follow in arg[] in the order of
 * the BSD call (addresses, buffers and their lengths in the caller's
 * memory; an address is a nimb_sockaddr of 16 bytes, family 2, or 28,
 * family 10; descriptor sets are NIMB_SOCKET_SETSIZE application handles
 * behind their count). The response's word at 4 is the call's result (0
 * socket and 4 accept: the handle, or -1; -1 and the reason from 20 on
 * failure). 27 resolves a name through the DNS servers of the cid in
 * `handle`: arg[0] the name, arg[1] the family, arg[2] a nimb_hostent
 * (five words), arg[3] the buffer and arg[4] its length, arg[5] the word
 * that gets the entry's address (0 on failure), arg[6] the error word (17,
 * 214, 4, 210; 0 on success; may be 0). */
#define NIMB_SOCKET_SUB_SOCKET 0u
#define NIMB_SOCKET_SUB_BIND 1u
#define NIMB_SOCKET_SUB_CONNECT 2u
#define NIMB_SOCKET_SUB_LISTEN 3u
#define NIMB_SOCKET_SUB_ACCEPT 4u
#define NIMB_SOCKET_SUB_CLOSE 5u
#define NIMB_SOCKET_SUB_GETPEERNAME 6u
#define NIMB_SOCKET_SUB_GETSOCKNAME 7u
#define NIMB_SOCKET_SUB_RECV 8u
#define NIMB_SOCKET_SUB_RECVFROM 9u
#define NIMB_SOCKET_SUB_SEND 10u
#define NIMB_SOCKET_SUB_SENDTO 11u
#define NIMB_SOCKET_SUB_GETSOCKOPT 12u
#define NIMB_SOCKET_SUB_SETSOCKOPT 13u
#define NIMB_SOCKET_SUB_IOCTL 14u
#define NIMB_SOCKET_SUB_SELECT 15u
#define NIMB_SOCKET_SUB_FD_ZERO 16u
#define NIMB_SOCKET_SUB_FD_CLR 17u
#define NIMB_SOCKET_SUB_FD_SET 18u
#define NIMB_SOCKET_SUB_FD_ISSET 19u
#define NIMB_SOCKET_SUB_ERRNO 20u
#define NIMB_SOCKET_SUB_HTONS 21u
#define NIMB_SOCKET_SUB_NTOHS 22u
#define NIMB_SOCKET_SUB_HTONL 23u
#define NIMB_SOCKET_SUB_NTOHL 24u
#define NIMB_SOCKET_SUB_INET_NTOP 25u
#define NIMB_SOCKET_SUB_INET_PTON 26u
#define NIMB_SOCKET_SUB_GETHOSTBYNAME 27u
#define NIMB_SOCKET_SUB_SET_CID 28u
#define NIMB_SOCKET_SETSIZE 16u
#define NIMB_SOCKET_AF_INET 2u
#define NIMB_SOCKET_AF_INET6 10u
#define NIMB_SOCKET_SOL 0xFFFFu
#define NIMB_SOCKET_FIONBIO 1u
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t handle;
  uint32_t arg[7];
} nimb_socket_req;
typedef struct {
  uint8_t length;
  uint8_t family;
  uint16_t port;
  uint32_t address;
  uint8_t zero[8];
} nimb_sockaddr_in;
typedef struct {
  uint32_t count;
  uint32_t handles[NIMB_SOCKET_SETSIZE];
} nimb_socket_fd_set;

/* Family 13, raw IP, with nimb_ipraw_req: `handle` is the application's own
 * nonzero handle (0 init makes one under it), 1 deinit, 2 open the raw
 * socket: family arg[0] (0 IPv4, 1 IPv6), receive time-out arg[1] (ms),
 * bound to the address of cid arg[2], 3 the configuration into a byte at
 * arg[0], a u16 at arg[1] and a byte at arg[2] (each 0 when not wanted),
 * 4 send and 5 recv of arg[1] bytes at arg[0] (one IP datagram). The
 * response's word at 4 is the result (1, 0, -1; send and recv: the bytes
 * or -1). Events come as nimb_event20 records: event 0, the value the
 * bytes waiting. */
#define NIMB_IPRAW_SUB_INIT 0u
#define NIMB_IPRAW_SUB_DEINIT 1u
#define NIMB_IPRAW_SUB_CONF_SET 2u
#define NIMB_IPRAW_SUB_CONF_GET 3u
#define NIMB_IPRAW_SUB_SEND 4u
#define NIMB_IPRAW_SUB_RECV 5u
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t handle;
  uint32_t arg[3];
} nimb_ipraw_req;

/* Family 19, RTC, with nimb_dev_req: 0 open the path at `pointer` (flags
 * in `value`) under the application's own nonzero `handle`, 1 close, 2
 * ioctl request `command` with its argument at `pointer` (nimb_rtc.h). The
 * response's word at 4 is the call's result (open: the descriptor, or -1). */
#define NIMB_RTC_SUB_OPEN 0u
#define NIMB_RTC_SUB_CLOSE 1u
#define NIMB_RTC_SUB_IOCTL 2u

/* Family 20, power, with nimb_dev_req: 0 init under the application's own
 * nonzero `handle`, 1 deinit, 2 the command in the low byte of `command`
 * (the request's byte at 8): 0 reboot, 1 shut down; any other gives 255
 * and the answer 1. The response's word at 4 is 1 or 0. */
#define NIMB_POWER_SUB_INIT 0u
#define NIMB_POWER_SUB_DEINIT 1u
#define NIMB_POWER_SUB_REQUEST 2u

/* Family 22, trace, with nimb_trace_req: 0 enable every class and, with
 * `selector` 1 to 3, take that output (1 and 2 the USB serial ports, 3 the
 * UART port); 1 release the output `selector`; 2 and 3 enable and disable
 * class `cls`; 4 print the NUL-ended text at `text`, whose first 13
 * characters the firmware overwrites with "QV[<context in hex>]:", as a
 * trace line of `file`, `line`, `cls` and level `selector` (output 0) or
 * on the output 1 to 3. The response's word at 4 is 1 or 0; a missing
 * response gives 5. */
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t cls;
  uint32_t selector; /* the output (0, 1), the level (4) */
  uint32_t output;   /* 4 */
  uint32_t pad2;
  uint32_t file;
  uint32_t line;
  uint32_t text;
} nimb_trace_req;

/* Family 10, information, with nimb_dev_req: 0 init under the
 * application's `handle` (also written where `pointer` points, unless it
 * is 0), 1 deinit, 2 get item `command`
 * as text into the `length` bytes at `pointer`. The response's word at 4
 * is 1 or 0. */
#define NIMB_INFO_SUB_INIT 0u
#define NIMB_INFO_SUB_DEINIT 1u
#define NIMB_INFO_SUB_GET 2u

/* Family 15, USB serial, with nimb_dev_req: 0 open (the path at
 * `pointer`, the flags in `value`; the response's word at 4 is the
 * application's handle, or -1), 1 close, 2 ioctl (`command` 0: `pointer`
 * names a record whose first word is a callback; 2: `pointer` is a
 * callback; either, when non-null, has the firmware deliver the handle's
 * events to the application as nimb_event20 records (0 received, 1
 * transmitted), null stops them; other commands answer -1), 3 read
 * `length` bytes into `pointer` (without waiting), 4 write `length` bytes
 * from `pointer`. */
#define NIMB_USB_SUB_OPEN 0u
#define NIMB_USB_SUB_CLOSE 1u
#define NIMB_USB_SUB_IOCTL 2u
#define NIMB_USB_SUB_READ 3u
#define NIMB_USB_SUB_WRITE 4u

/* Family 14, GPIO, with nimb_dev_req: 0 open (the path "/dev/GPIO<pin>" at
 * `pointer`; the response's word at 4 is the application's handle, or -1),
 * 1 close, 2 ioctl (`command`, its argument at `pointer`: 500 a
 * nimb_gpio_cfg, 501 a nimb_gpio_irq_cfg whose callback, when non-null,
 * has the firmware deliver the pin's interrupts as nimb_event8 records;
 * 10 a callback (the same); 6 and 12 take no value of the application's;
 * the other commands of nimb_gpio.h take `pointer` as their value), 3 read
 * the level into the byte at `pointer`, 4 drive the level of the byte at
 * `pointer` (`length` at least 1). 500 and 501 without a record give 5. */
#define NIMB_GPIO_SUB_OPEN 0u
#define NIMB_GPIO_SUB_CLOSE 1u
#define NIMB_GPIO_SUB_IOCTL 2u
#define NIMB_GPIO_SUB_READ 3u
#define NIMB_GPIO_SUB_WRITE 4u

/* Family 17, I2C, with nimb_dev_req: 0 open ("/dev/I2C-<n>"), 1 close,
 * 2 ioctl (`command` of nimb_i2c.h, its value at `pointer`), 3 read
 * `length` bytes into `pointer`, 4 write `length` bytes from `pointer`. */
#define NIMB_I2C_SUB_OPEN 0u
#define NIMB_I2C_SUB_CLOSE 1u
#define NIMB_I2C_SUB_IOCTL 2u
#define NIMB_I2C_SUB_READ 3u
#define NIMB_I2C_SUB_WRITE 4u

/* Family 18, SPI, with nimb_spi_req: 0 to 4 as I2C ("/dev/SPI-<n>"; ioctl 1
 * takes a nimb_spi_cfg at `pointer`), 5 write `length` bytes from `pointer`
 * while reading `read_length` bytes into `read_pointer`. */
#define NIMB_SPI_SUB_OPEN 0u
#define NIMB_SPI_SUB_CLOSE 1u
#define NIMB_SPI_SUB_IOCTL 2u
#define NIMB_SPI_SUB_READ 3u
#define NIMB_SPI_SUB_WRITE 4u
#define NIMB_SPI_SUB_WRITE_READ 5u
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t handle;
  uint32_t command;
  uint32_t length;
  uint32_t pointer;
  uint32_t value;
  uint32_t read_pointer;
  uint32_t read_length;
} nimb_spi_req;

/* Family 24, backup, with nimb_dev_req: 0 init under the application's
 * `handle` (also written where `pointer` points, unless it is 0), 1 deinit, 2 a backup of the first
 * application as last checked (refused while one of the handle runs), 3
 * allow (`value` 1) or forbid (0) backups. The response's word at 4 is 1
 * or 0. */
/* Family 25, LwM2M, with nimb_lwm2m_req on the application's own nonzero
 * `handle`: 0 init, 1 deinit, 2 enable (the 5-byte parameters at
 * `pointer`), 3 disable, 4 ack (the action byte at `pointer`), 5 read (URI
 * record at `pointer`, `length` bytes into `buffer`), 6 write (`length`
 * bytes from `buffer`), 7 exec, 8 set (as write), 9 get (as read), 10
 * get_stat, 11 sts (the request at `pointer`, its URI in the application's
 * data), 12 mon and 13 newinst (the 2 bytes at `buffer`), 14
 * nfy_ack_status (operation `value`, its byte `length`), 15 nfy_ack_uri
 * (action `value`, URI at `pointer`), 16 nfy_ack_list (`length` URI records
 * at `buffer`). The response's word at 4 is the operation's result byte.
 * Read and get answer later into `buffer`, which must stay the
 * application's until the answer comes. Answers and indications come as
 * nimb_lwm2m_app_event records (below; the delivery area must hold one
 * and the record): the event id is the record's subfamily. */
#define NIMB_LWM2M_SUB_INIT 0u
#define NIMB_LWM2M_SUB_DEINIT 1u
#define NIMB_LWM2M_SUB_ENABLE 2u
#define NIMB_LWM2M_SUB_DISABLE 3u
#define NIMB_LWM2M_SUB_ACK 4u
#define NIMB_LWM2M_SUB_READ 5u
#define NIMB_LWM2M_SUB_WRITE 6u
#define NIMB_LWM2M_SUB_EXEC 7u
#define NIMB_LWM2M_SUB_SET 8u
#define NIMB_LWM2M_SUB_GET 9u
#define NIMB_LWM2M_SUB_GET_STAT 10u
#define NIMB_LWM2M_SUB_STS 11u
#define NIMB_LWM2M_SUB_MON 12u
#define NIMB_LWM2M_SUB_NEWINST 13u
#define NIMB_LWM2M_SUB_NFYACK_STATUS 14u
#define NIMB_LWM2M_SUB_NFYACK_URI 15u
#define NIMB_LWM2M_SUB_NFYACK_LIST 16u
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t handle;
  uint32_t pointer;
  uint32_t buffer;
  uint32_t length;
  uint32_t value;
} nimb_lwm2m_req;

/* Family 23, firmware update, with nimb_dev_req on the application's
 * `handle`: 0 init, 1 deinit, 2 download (`command` the type, 0 HTTP or 2
 * FTP; the request record of that type, `length` bytes at `pointer`, is
 * copied), 3 reset, 4 last result (a word at `pointer`), 5 configuration
 * set (`command` verbose level, `value` trace speed), 6 configuration get
 * (two words at `pointer`), 7 package area's block size and size (two
 * words), 8 write one erase block of the package area at offset `command`
 * from `pointer`, 9 package check (`command` the mode, 0 or 1), 10 start,
 * 11 state reset, 12 state (a word at `pointer`). The response's word at
 * 4 is the API's result, 1 or 0. A download's end comes as a nimb_event20
 * whose event is 0 (HTTP) or 1 (FTP) and whose value is its result. */
#define NIMB_FOTA_SUB_INIT 0u
#define NIMB_FOTA_SUB_DEINIT 1u
#define NIMB_FOTA_SUB_GET_DELTA 2u
#define NIMB_FOTA_SUB_RESET 3u
#define NIMB_FOTA_SUB_LAST_RESULT_GET 4u
#define NIMB_FOTA_SUB_CONFIG_SET 5u
#define NIMB_FOTA_SUB_CONFIG_GET 6u
#define NIMB_FOTA_SUB_PACKAGE_INFO_GET 7u
#define NIMB_FOTA_SUB_PACKAGE_BLOCK_WRITE 8u
#define NIMB_FOTA_SUB_PACKAGE_CHECK 9u
#define NIMB_FOTA_SUB_START 10u
#define NIMB_FOTA_SUB_STATE_RESET 11u
#define NIMB_FOTA_SUB_STATE_GET 12u

#define NIMB_BACKUP_SUB_INIT 0u
#define NIMB_BACKUP_SUB_DEINIT 1u
#define NIMB_BACKUP_SUB_REQUEST 2u
#define NIMB_BACKUP_SUB_SET_ENABLE 3u

/* Family 21, AT instance: 0 init of `instance` under the application's
 * own nonzero handle `handle`, 1 deinit, 2 send the `length` bytes at
 * `buffer` as a command, 3 take up to `length` response bytes into
 * `buffer` (the response's word at 4: the count). Events come as
 * nimb_event20 records (the event's value: the response bytes written). */
#define NIMB_ATI_SUB_INIT 0u
#define NIMB_ATI_SUB_DEINIT 1u
#define NIMB_ATI_SUB_SEND 2u
#define NIMB_ATI_SUB_RECEIVE 3u
typedef struct {
  uint16_t size;
  int16_t instance;
  uint32_t handle;
  uint32_t buffer;
  uint32_t length;
} nimb_ati_req;

/* Family 12, AT parser: 0 init under the application's `handle`, 1 deinit,
 * 2 register the command named by the text at `text` ("+NAME", at most 15
 * characters), 3 deregister it, 4 add `length` bytes of the text at `text`
 * to the answer of the command being served, 5 release: send that answer
 * to the terminal with OK (`value` 1) or ERROR (0). The response's word at
 * 4 is 1 or 0. A forwarded command comes as nimb_atp_event (event 1, its
 * value the op code: 1 name, 5 read, 7 test, 11 set): its name, and its
 * parameters each ended by a NUL. The other subfamilies answer 4 (not
 * available). */
#define NIMB_ATP_SUB_INIT 0u
#define NIMB_ATP_SUB_DEINIT 1u
#define NIMB_ATP_SUB_REGISTER 2u
#define NIMB_ATP_SUB_DEREGISTER 3u
#define NIMB_ATP_SUB_MSGOUT 4u
#define NIMB_ATP_SUB_RELEASE 5u
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t handle;
  uint32_t text;
  uint32_t length;
  uint32_t value;
} nimb_atp_req;

/* Family 3, GNSS, with nimb_dev_req: 0 init under the application's
 * `handle` (also written where `pointer` points, unless it is 0), 1 deinit, 2 enable and 3 disable the
 * service `command` (0 position, 1 NMEA), 4 start, 5 stop. The response's
 * word at 4 is 1 or 0. A position report comes as nimb_gnss_event (164
 * bytes: the delivery area must hold it and the record); an NMEA event as
 * its header alone, the value the sentence's length. */
#define NIMB_GNSS_SUB_INIT 0u
#define NIMB_GNSS_SUB_DEINIT 1u
#define NIMB_GNSS_SUB_ENABLE 2u
#define NIMB_GNSS_SUB_DISABLE 3u
#define NIMB_GNSS_SUB_START 4u
#define NIMB_GNSS_SUB_STOP 5u

/* The 20-byte event of a family's object: the application's handle, the
 * event (also the indication's subfamily) and its size, the event's value
 * (a count, or a flag) and the application's context. */
typedef struct {
  uint16_t size;
  uint16_t pad;
  uint32_t handle;
  uint16_t event;
  uint16_t event_size;
  uint32_t value;
  uint32_t user;
} nimb_event20;

/* An event's payload as the application receives it: the agent's record
 * (its pointers are the agent's, except a buffer the application gave), and
 * the bytes of a list or value the agent owns (a monitoring list, an
 * information value) in `data`, their count in the head's value. */
#define NIMB_LWM2M_EVENT_PAYLOAD 32u
#define NIMB_LWM2M_EVENT_DATA 64u
typedef struct nimb_lwm2m_app_event {
  nimb_event20 head;
  uint8_t payload[NIMB_LWM2M_EVENT_PAYLOAD];
  uint8_t data[NIMB_LWM2M_EVENT_DATA];
} nimb_lwm2m_app_event;

/* A command forwarded to an application of family 12. */
typedef struct {
  nimb_event20 head;
  char name[16];
  char params[128];
} nimb_atp_event;

/* A position report: the event header, then the 144-byte report record
 * (valid byte and value pairs: latitude at 0 and 8, longitude at 16 and
 * 24, ...). */
typedef struct {
  nimb_event20 head;
  uint8_t report[144];
} nimb_gnss_event;

#ifdef __cplusplus
}
#endif

#endif
