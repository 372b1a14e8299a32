/* The KORUCom driver: the normal world's client of the secure OS. It asks
 * for the OS version, announces the secure application region, registers the
 * log buffer, loads tessera from "/firmware/image", registers listeners and
 * runs their request-and-response exchange when a secure call comes back
 * asking for listener service. Results: 0 or a negative code. */
#ifndef KORUCOM_H
#define KORUCOM_H

#include <stdint.h>

#include "scm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORUCOM_ERR_INVALID (-124)
#define KORUCOM_ERR_NOMEM (-128)
#define KORUCOM_ERR_PATH (-808)
#define KORUCOM_ERR_ABORT (-812)
#define KORUCOM_ERR_NO_LISTENER (-817)
#define KORUCOM_ERR_DUPLICATE (-831)
#define KORUCOM_ERR_REFUSED (-837)
#define KORUCOM_ERR_LOAD (-838)

#define KORUOS_RESULT_SUCCESS 0u
#define KORUOS_RESULT_INCOMPLETE 1u
#define KORUOS_RESULT_BLOCKED 2u
#define KORUOS_RESULT_FAILURE 0xFFFFFFFFu

#define KORUCOM_LOG_BUF_SIZE 0x1004u

/* Control entry commands. */
enum {
  KORUCOM_IOCTL_LOAD_APP = 0x1046F,
  KORUCOM_IOCTL_REGISTER_LISTENER = 0x10470,
  KORUCOM_IOCTL_UNREGISTER_LISTENER = 0x10471,
  KORUCOM_IOCTL_RECEIVE_REQ = 0x10472,
  KORUCOM_IOCTL_SEND_RESP = 0x10473,
  KORUCOM_IOCTL_VERSION = 0x10474,
  KORUCOM_IOCTL_OPEN = 0x10475,
  KORUCOM_IOCTL_CLOSE = 0x10476,
  KORUCOM_IOCTL_APP_LOADED_QUERY = 0x10477,
  KORUCOM_IOCTL_UNLOAD_APP = 0x10478,
  KORUCOM_IOCTL_MEM_ALLOC = 0x10479,
  KORUCOM_IOCTL_MEM_FREE = 0x1047A,
  KORUCOM_IOCTL_FS_READ_TO_KERNEL_BUF = 0x1047B,
};

typedef struct {
  uint32_t result;
  uint16_t resp_type;
  uint32_t data;
} scm_resp;

/* {size, alignment, pool}: pool 0 "DEFAULT_PHYSPOOL", 1 "KORUCOM_POOL". */
typedef struct {
  uint32_t size, alignment, pool;
} korucom_mem_alloc_req;
typedef struct {
  uint32_t listener_id, mem_handle, sb_length;
} korucom_register_req;
typedef struct {
  void *buf;
  uint32_t mem_handle;
  uint32_t length;
} korucom_xfer_req;
/* {a word the driver does not read, descriptor, offset into the memory
 * object, length, count read (the driver's)}. */
typedef struct {
  uint32_t reserved, fd, offset, length, count;
} korucom_fs_read_req;

int korucom_driver_init(void);
int korucom_ioctl(uint32_t cmd, uint32_t handle, void *arg);
int korucom_load_tessera(const char *name);
int korucom_process_listener_result(scm_desc *desc);
/* Copies between a caller's memory and the driver's: copy_from_caller's
 * source and copy_to_caller's destination are the caller's. Both take the
 * smaller of the two sizes; 0, or -2 (a null pointer, one size 0, a size
 * above 0x7FFFFFFF or a range past the end of the address space,
 * overlapping ranges), 14 (no calling thread), -4 (an application without
 * memory areas) or -9 (the caller's range outside the application's data
 * and shared memory, or the driver's range inside the application's). Both
 * sizes 0 copy nothing and answer 0. */
int copy_from_caller(void *dst, uint32_t dst_size, const void *src, uint32_t src_size);
int copy_to_caller(void *dst, uint32_t dst_size, const void *src, uint32_t src_size);
/* The log buffer registered with the secure OS (null before). */
void *korucom_log_buffer(uint32_t *size);
uint32_t korucom_version(void);
int korucom_tessera_loaded(void);
/* The start-up entry "korucom_init": the driver, then both file listeners. */
void korucom_init(void);

/* The user API of the listeners. */
typedef struct korucom_handle korucom_handle;
int KORUCom_register_listener(korucom_handle **handle, uint32_t listener_id, uint32_t sb_length);
int KORUCom_unregister_listener(korucom_handle *handle);
int KORUCom_receive_req(korucom_handle *handle, void *buf, uint32_t len);
int KORUCom_send_resp(korucom_handle *handle, const void *buf, uint32_t len);

/* Crypto clock vote around secure calls (reference-counted). */
int korucom_crypto_vote(int on);

/* Test hook: forget the driver's state (listeners, flags, the buffers). */
void korucom_reset_for_test(void);

#ifdef __cplusplus
}
#endif

#endif
