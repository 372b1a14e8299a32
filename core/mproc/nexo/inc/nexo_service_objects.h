/* The system's service objects of four modem services (SMS, persistent
 * device configuration, data system determination and service 50), and the
 * shared table of the common messages 0x1E (the list of supported messages)
 * and 0x1F (the supported fields of one message) that the objects of
 * services 1, 2, 3, 5, 11, 17, 22, 24, 26, 36 and 50 reference as their
 * second type table. Each getter answers the object only for exactly its
 * IDL major and minor version and library version 6, else null.
 * The four carry the service's identity and the common messages. The SMS
 * and DSD clients code with objects of the same identity that hold the
 * messages they send (sms_wms::kService, nm_msgs::kDsd, in the layers above
 * this one); no client here speaks PDC or service 50. */
#ifndef NEXO_SERVICE_OBJECTS_H
#define NEXO_SERVICE_OBJECTS_H

#include <stdint.h>

#include "nexo_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NEXO_MSG_GET_SUPPORTED_MSGS 0x1Eu
#define NEXO_MSG_GET_SUPPORTED_FIELDS 0x1Fu
#define NEXO_SUPPORTED_MSGS_MAX 8192u
#define NEXO_SUPPORTED_FIELDS_MAX 32u

/* The result pair of every response, as the structures carry it. */
typedef struct {
  int32_t result;
  int32_t error;
} nexo_common_resp;

typedef struct {
  nexo_common_resp resp;
  uint8_t supported_msgs_valid;
  uint32_t supported_msgs_len;
  uint8_t supported_msgs[NEXO_SUPPORTED_MSGS_MAX]; /* bit (id & 7) of byte (id >> 3) */
} nexo_get_supported_msgs_resp;

typedef struct {
  uint16_t msg_id;
} nexo_get_supported_fields_req;

typedef struct {
  uint8_t valid;
  uint32_t len;
  uint8_t fields[NEXO_SUPPORTED_FIELDS_MAX];
} nexo_supported_fields;

typedef struct {
  nexo_common_resp resp;
  nexo_supported_fields request_fields;    /* TLV 0x10 */
  nexo_supported_fields response_fields;   /* TLV 0x11 */
  nexo_supported_fields indication_fields; /* TLV 0x12 */
} nexo_get_supported_fields_resp;

/* Messages 0 and 2 (the requests of 0x1E and 0x1F) and 1 and 3 (their
 * responses) of the shared table, referenced as table 1. */
extern const nexo_idl_type_table_object nexo_common_msgs_type_table;

/* The request and response entries of 0x1E and 0x1F in an object's sorted
 * message tables, and the object's table list with the shared table second
 * (entry 0 the object's own table). */
#define NEXO_COMMON_REQ_ENTRIES                                   \
  {NEXO_MSG_GET_SUPPORTED_MSGS, 0x1000u | 0u, 0u}, {NEXO_MSG_GET_SUPPORTED_FIELDS, 0x1000u | 2u, 5u}
#define NEXO_COMMON_RESP_ENTRIES                                     \
  {NEXO_MSG_GET_SUPPORTED_MSGS, 0x1000u | 1u, 8204u}, {NEXO_MSG_GET_SUPPORTED_FIELDS, 0x1000u | 3u, 115u}
#define NEXO_COMMON_TABLE_LIST(name, own)                                                          \
  inline const nexo_idl_type_table_object *const name##_refs[] = {&(own), &nexo_common_msgs_type_table}; \
  inline const nexo_idl_type_table_object name = {0, 0, 1, nullptr, nullptr, name##_refs, nullptr}

const nexo_idl_service_object *wms_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);
const nexo_idl_service_object *pdc_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);
const nexo_idl_service_object *dsd_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);
const nexo_idl_service_object *svc50_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);

#ifdef __cplusplus
}

static_assert(sizeof(nexo_get_supported_msgs_resp) == 8208 && sizeof(nexo_get_supported_fields_resp) == 128,
              "common message shapes");
#endif

#endif
