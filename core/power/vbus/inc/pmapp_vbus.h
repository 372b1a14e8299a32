/* USB VBUS detection: whether a USB host supplies VBUS, from the external
 * charger when it answers or else from PMIC GPIO 1 (peripheral 0xC0), each
 * change reported to the USB stack's callback and, on PMIC model 36, to the
 * modem's PMIC application service (service 17, IDL 1.10) over NEXO. The
 * detection starts at start-up ("pmapp_vbus", group 2), before any USB
 * stack registers. */
#ifndef PMAPP_VBUS_H
#define PMAPP_VBUS_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"
#include "nexo_service_objects.h"

#define PMAPP_SERVICE_ID 17u
#define PMAPP_VBUS_REPORT 0x0027u

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*pmapp_usb_vbus_cb)(uint32_t vbus);

/* Once, by the USB stack: 0, the PMIC-information error, 5 (no I2C link), 6
 * (the charger's set-up failed), 129 (no deferred call), 101 (the SPMI
 * attach, open or interrupt failed: registration still completes); on PMIC
 * model 36 the NEXO registration's result ORed in. */
int pmapp_usb_vbus_register(pmapp_usb_vbus_cb callback);
/* Start-up initialiser "pmapp_vbus": the registration without a callback.
 * A USB stack's registration afterwards stores its callback and has it
 * called with the state on the deferred call's thread (result 0). */
void pmapp_vbus_init(void);
/* 0, 115 without the service object, or 120 without a notifier. */
int pmapp_usb_nexo_register(void);

typedef struct {
  uint8_t vbus_valid;
  uint8_t vbus;
} pmapp_vbus_report_req;

typedef struct {
  uint16_t result;
  uint16_t error;
} pmapp_vbus_report_resp;

/* What tests look at: interrupts, lost deferrals, deferral runs, reports sent. */
typedef struct {
  uint32_t interrupts, lost_deferrals, runs, reports;
  uint8_t chargerPresent, nexoConnected, initialised;
} pmapp_vbus_stats;
void pmapp_vbus_get_stats(pmapp_vbus_stats *out);
void pmapp_vbus_reset_state(void); /* test boots */
/* The VBUS notification service's description for IDL 1.10 and library 6,
 * else null. */
struct nexo_idl_service_object;
const struct nexo_idl_service_object *pmapp_vbus_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);

#ifdef __cplusplus
}

namespace pmapp_vbus {
inline const uint8_t kRespType[] = {0x01, 0x00, 0x01, 0x02, 0x20};
inline const uint8_t kReq[] = {0x80 | 0x40 | 1, 0x10, 0x00, 1};
inline const uint8_t kResp[] = {0x82, 0x07, 0x00, 0x00, 0x00};
inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(pmapp_vbus_report_resp), kRespType}};
inline const nexo_idl_message_table_entry kMessages[] = {{sizeof(pmapp_vbus_report_req), kReq},
                                                         {sizeof(pmapp_vbus_report_resp), kResp}};
inline const nexo_idl_type_table_object kTable = {1, 2, 1, kTypes, kMessages, nullptr, nullptr};
NEXO_COMMON_TABLE_LIST(kTables, kTable);
inline const nexo_idl_service_message_table_entry kReqs[] = {NEXO_COMMON_REQ_ENTRIES, {PMAPP_VBUS_REPORT, 0, 16}};
inline const nexo_idl_service_message_table_entry kResps[] = {NEXO_COMMON_RESP_ENTRIES, {PMAPP_VBUS_REPORT, 1, 16}};
inline const nexo_idl_service_object kService = {6,  1, PMAPP_SERVICE_ID, 8204, {3, 3, 0}, {kReqs, kResps, nullptr},
                                                 &kTables, 10, nullptr};
}  // namespace pmapp_vbus
#endif

#endif
