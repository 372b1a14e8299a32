/* The remote file-system service (NEXO service 229): the modem's command
 * processor works on files of this processor's file system through it.
 * Registered and served by the service thread "NEXO_FS_SVC". */
#ifndef FS_NEXO_SVC_H
#define FS_NEXO_SVC_H

#include <stdint.h>

#include "nexo_csi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The service object for exactly IDL 1.0 and library version 6, else null. */
const nexo_idl_service_object *fs_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);

/* The service's handle, or 0. */
nexo_csi_service_handle fs_nexo_svc_register(const nexo_csi_os_params *os_params);

#define NEXO_FS_SVC_STACK 16384u
#define NEXO_FS_SVC_SIG 0x4000000u

/* Starts the service thread "NEXO_FS_SVC", which registers and serves it. */
void fs_nexo_svc_start(void);

/* The AT layer's profile restore and reset (restore flag, profile digit,
 * value, flag): 0 is a failure. Set by its owner through the AT extension
 * table (id 8); null until then, when the profile commands answer 1. */
typedef int32_t (*fs_nexo_profile_cb)(uint8_t restore, uint8_t profile, uint8_t value, uint8_t flag);
void fs_nexo_svc_set_profile_cb(fs_nexo_profile_cb callback);

/* The application layer's data-context calls that the "pdp_ctx" command
 * makes, each 1 on success: a handle made once, a context activated (APN,
 * user name and password, absent ones null; IP type 0 IPv4, 1 IPv6,
 * 2 IPv4v6) and deactivated. The layer lies above the file system, so the
 * image sets them; null until then, when the command answers 1. */
typedef struct {
  int32_t (*init)(void **handle);
  int32_t (*activate)(void *handle, uint8_t cid, const char *apn, const char *username, const char *password,
                      uint8_t ip_type);
  int32_t (*deactivate)(void *handle, uint8_t cid);
} fs_nexo_pdp_ops;
void fs_nexo_svc_set_pdp_ops(const fs_nexo_pdp_ops *ops);

#ifdef __cplusplus
}
#endif

#endif
