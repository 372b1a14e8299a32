/* The NEXO message codec: a message structure in memory to and from its
 * list of TLVs on the wire, driven by a service's generated description.
 * The codec keeps no state and takes no lock; the modem peer links it too. */
#ifndef NEXO_IDL_H
#define NEXO_IDL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message kinds. */
#define NEXO_IDL_REQUEST 0u
#define NEXO_IDL_RESPONSE 1u
#define NEXO_IDL_INDICATION 2u

/* Codec statuses. */
#define NEXO_IDL_LIB_ERR_ARG_TOO_LONG (-41)
#define NEXO_IDL_LIB_ERR_EXCEEDS_MAX (-42)
#define NEXO_IDL_LIB_ERR_MSG_ID_NOT_FOUND (-43)
#define NEXO_IDL_LIB_ERR_DUPLICATE_TLV (-44)
#define NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY (-45)
#define NEXO_IDL_LIB_ERR_MISSING_TLV (-46)
#define NEXO_IDL_LIB_ERR_PARAMETER (-47)
#define NEXO_IDL_LIB_ERR_UNRECOGNIZED_VERSION (-48)
#define NEXO_IDL_LIB_ERR_UNKNOWN_MANDATORY_TLV (-49)
#define NEXO_IDL_LIB_ERR_FIELD_NOT_PRESENT (-50)
#define NEXO_IDL_LIB_ERR_RANGE_CHECK (-51)

/* The wire header in front of every message's TLVs. */
#define NEXO_HEADER_SIZE 7u
#define NEXO_CTL_REQUEST 0u
#define NEXO_CTL_RESPONSE 2u
#define NEXO_CTL_INDICATION 4u
#define NEXO_RESULT_TLV_TYPE 0x02u

/* Element flags of a description. */
#define NEXO_IDL_ELEM_TYPE_MASK 0x07u
#define NEXO_IDL_FLAG_SECOND_BYTE 0x08u
#define NEXO_IDL_FLAG_VARIABLE 0x10u
#define NEXO_IDL_FLAG_COUNT16 0x20u
#define NEXO_IDL_FLAG_ARRAY 0x40u
#define NEXO_IDL_FLAG_OFFSET16 0x80u
#define NEXO_IDL_FLAG_ZERO_TERMINATED 0x100u
#define NEXO_IDL_FLAG_OFFSET24 0x200u
#define NEXO_IDL_FLAG_UNSIGNED 0x400u
#define NEXO_IDL_FLAG_REST_OF_TLV 0x800u
#define NEXO_IDL_FLAG_COUNT_ONLY 0x1000u
#define NEXO_IDL_FLAG_COUNT_FROM_STRUCT 0x2000u
#define NEXO_IDL_FLAG_COUNT32 0x4000u
#define NEXO_IDL_FLAG_THIRD_BYTE 0x8000u
#define NEXO_IDL_FLAG_RANGE_CHECK 0x400000u

/* Element types. */
#define NEXO_IDL_GENERIC_1_BYTE 0u
#define NEXO_IDL_GENERIC_2_BYTE 1u
#define NEXO_IDL_GENERIC_4_BYTE 2u
#define NEXO_IDL_GENERIC_8_BYTE 3u
#define NEXO_IDL_1_BYTE_ENUM 4u
#define NEXO_IDL_2_BYTE_ENUM 5u
#define NEXO_IDL_STRING 6u
#define NEXO_IDL_AGGREGATE 7u

/* TLV entry header of a message description. */
#define NEXO_IDL_TLV_LAST 0x80u
#define NEXO_IDL_TLV_OPTIONAL 0x40u
#define NEXO_IDL_TLV_LOW_MASK 0x0Fu
/* The byte that ends a type description. */
#define NEXO_IDL_TYPE_END 0x20u

/* A range check sees one value of value_size bytes in place: 0 accepts it,
 * -1 says it replaced it, -2 that it is invalid; a positive answer aborts
 * a decode with that value. */
typedef int32_t (*nexo_idl_range_check_fn)(void *value, uint32_t value_size);

typedef struct {
  uint16_t message_id;
  uint16_t message_ref; /* bits 12-15 referenced table, 0-11 message index */
  uint16_t max_msg_len;
} nexo_idl_service_message_table_entry;

/* Type and message entries share this shape. */
typedef struct {
  uint32_t c_struct_size;
  const uint8_t *description; /* null: a message without TLVs */
} nexo_idl_type_table_entry;
typedef nexo_idl_type_table_entry nexo_idl_message_table_entry;

typedef struct nexo_idl_type_table_object {
  uint16_t n_types;
  uint16_t n_messages;
  uint32_t reserved; /* 1 */
  const nexo_idl_type_table_entry *types;
  const nexo_idl_message_table_entry *messages;
  /* Entry 0 is the table itself; message and type references index it. */
  const struct nexo_idl_type_table_object *const *referenced_tables;
  const nexo_idl_range_check_fn *range_checks; /* may be null */
} nexo_idl_type_table_object;

typedef struct nexo_idl_service_object {
  uint32_t library_version;
  uint32_t idl_version;
  uint32_t service_id;
  uint32_t max_msg_len;
  uint16_t n_msgs[3];
  const nexo_idl_service_message_table_entry *msgid_to_msg[3];
  const nexo_idl_type_table_object *type_table;
  uint32_t idl_minor_version;                       /* library version 5 on */
  const struct nexo_idl_service_object *parent_service_obj; /* library version 5 on */
} nexo_idl_service_object;

int32_t nexo_idl_message_encode(const nexo_idl_service_object *service, uint32_t kind, uint16_t message_id,
                                const void *c_struct, uint32_t c_struct_len, void *buf, uint32_t buf_size,
                                uint32_t *encoded_len);
int32_t nexo_idl_message_decode(const nexo_idl_service_object *service, uint32_t kind, uint16_t message_id,
                                const void *buf, uint32_t buf_len, void *c_struct, uint32_t c_struct_len);
int32_t nexo_idl_get_message_c_struct_len(const nexo_idl_service_object *service, uint32_t kind,
                                          uint16_t message_id, uint32_t *c_struct_len);
int32_t nexo_idl_get_max_message_len(const nexo_idl_service_object *service, uint32_t kind, uint16_t message_id,
                                     uint32_t *max_len);
int32_t nexo_idl_get_max_c_struct_len(const nexo_idl_service_object *service, uint32_t *max_len);
int32_t nexo_idl_encode_resp_tlv(uint16_t result, uint16_t error, void *buf, uint32_t buf_size);
uint32_t nexo_idl_resp_tlv_len(void);

int32_t nexo_svc_obj_idl_version(const nexo_idl_service_object *service, uint32_t *version);
int32_t nexo_svc_obj_service_id(const nexo_idl_service_object *service, uint32_t *service_id);
int32_t nexo_svc_obj_max_msg_len(const nexo_idl_service_object *service, uint32_t *max_len);
int32_t nexo_svc_obj_minor_version(const nexo_idl_service_object *service, uint32_t *version);
const nexo_idl_service_object *nexo_svc_obj_parent(const nexo_idl_service_object *service);

#ifdef __cplusplus
}
#endif

#endif
