// What the codec's encoder, decoder and message lookup share: one element
// of a description read into a record, and the walk from a message id to
// its description.
#ifndef NEXO_IDL_INTERNAL_H
#define NEXO_IDL_INTERNAL_H

#include <stdint.h>

#include "nexo_idl.h"

struct nexo_idl_element {
  uint32_t flags;
  uint32_t type;
  uint32_t offset;
  uint32_t max; // valid with NEXO_IDL_FLAG_ARRAY
  uint32_t count_distance; // valid when has_count_field
  bool has_count_field;
  uint16_t type_ref;
  uint32_t range_index;
};

// Reads one element at d and returns the byte after it. Descriptions are
// the firmware's own constant data; only the wire is outside input.
const uint8_t *nexo_idl_parse_element(const uint8_t *d, nexo_idl_element *e);

// Walks one TLV entry header of a message description.
struct nexo_idl_tlv_entry {
  uint8_t header;
  uint8_t type;
  uint8_t valid_distance; // 0 for a mandatory TLV
  bool optional;
  bool last;
  const uint8_t *element;
};
const uint8_t *nexo_idl_parse_tlv_entry(const uint8_t *d, nexo_idl_tlv_entry *t);

struct nexo_idl_found_message {
  const nexo_idl_message_table_entry *message;
  const nexo_idl_type_table_object *table;
  uint16_t max_msg_len;
};
// 0, or the status of a bad object, kind or unknown id.
int32_t nexo_idl_find_message(const nexo_idl_service_object *service, uint32_t kind, uint16_t message_id,
                              nexo_idl_found_message *found);
// The type a type-7 element names, with the table its own references index.
int32_t nexo_idl_resolve_type(const nexo_idl_type_table_object *table, uint16_t ref,
                              const nexo_idl_type_table_entry **type, const nexo_idl_type_table_object **type_table);
bool nexo_idl_version_known(const nexo_idl_service_object *service);

// Bytes of one element in the structure and, for types 0 to 6, on the wire.
inline uint32_t nexo_idl_struct_size(uint32_t type) {
  return type <= NEXO_IDL_GENERIC_8_BYTE ? 1u << type : type == NEXO_IDL_STRING ? 1u : 4u;
}
inline uint32_t nexo_idl_wire_size(uint32_t type) {
  return type <= NEXO_IDL_GENERIC_8_BYTE ? 1u << type : type == NEXO_IDL_2_BYTE_ENUM ? 2u : 1u;
}
inline uint32_t nexo_idl_prefix_size(uint32_t flags) {
  return (flags & NEXO_IDL_FLAG_COUNT32) ? 4u : (flags & NEXO_IDL_FLAG_COUNT16) ? 2u : 1u;
}
inline bool nexo_idl_is_variable(const nexo_idl_element &e) {
  return (e.flags & (NEXO_IDL_FLAG_VARIABLE | NEXO_IDL_FLAG_ZERO_TERMINATED)) != 0;
}

#endif
