/* The operating-mode set of the modem's device-management service (2),
 * which the system family sends beside the service's operating-mode query
 * (the PSM description's); the modem peer serves it from the same tables.
 * Modem modes beyond the family's 0 to 4: 5 shutting down, 6 persistent
 * low power, 7 low power until the mode is set again. */
#ifndef NIMB_SYS_NEXO_H
#define NIMB_SYS_NEXO_H

#include <stddef.h>
#include <stdint.h>

#include "psm_dms.h"

#define NIMB_DMS_SET_OPERATING_MODE 0x002Eu
#define NIMB_DMS_OPRT_SHUTTING_DOWN 5u
#define NIMB_DMS_OPRT_PERSISTENT_LOW_POWER 6u
#define NIMB_DMS_OPRT_MODE_ONLY_LOW_POWER 7u
/* The modem refuses a change it cannot make from its present mode. */
#define NIMB_NEXO_ERR_INVALID_TRANSITION 0x1Fu

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint8_t oprt_mode;
} nimb_dms_set_operating_mode_req;

#ifdef __cplusplus
}

namespace nimb_sys_idl {

inline const uint8_t kSetModeReq[] = {0x81, 0x00,
                                      static_cast<uint8_t>(offsetof(nimb_dms_set_operating_mode_req, oprt_mode))};
inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(dms_std_resp), psm_dms::kStdRespType}};
inline const nexo_idl_message_table_entry kMessages[] = {{sizeof(nimb_dms_set_operating_mode_req), kSetModeReq},
                                                         {sizeof(dms_std_resp), psm_dms::kStdResp}};
inline const nexo_idl_type_table_object kTable = {1, 2, 1, kTypes, kMessages, nullptr, nullptr};
inline const nexo_idl_service_message_table_entry kReqs[] = {{NIMB_DMS_SET_OPERATING_MODE, 0, 4}};
inline const nexo_idl_service_message_table_entry kResps[] = {{NIMB_DMS_SET_OPERATING_MODE, 1, 7}};
// The set, with the rest of the PSM daemon's description as its parent.
inline const nexo_idl_service_object kService = {
    6, 1, DMS_SERVICE_ID, 12311, {1, 1, 0}, {kReqs, kResps, nullptr}, &kTable, 70, &psm_dms::kService};

}  // namespace nimb_sys_idl
#endif

#endif
