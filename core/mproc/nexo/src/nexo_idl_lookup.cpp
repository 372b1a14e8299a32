// The codec's way from a service object and message id to a description,
// the description's element reader, and the service object's accessors.
#include "nexo_idl_internal.h"

namespace {

constexpr uint32_t kParentsFrom = 5;

const nexo_idl_service_object *parent_of(const nexo_idl_service_object *s) {
  return s->library_version >= kParentsFrom ? s->parent_service_obj : nullptr;
}

// The table a reference's bits 12 to 15 (or 8 to 11 for types) select in
// the list of the referencing table; entry 0 is the table itself.
const nexo_idl_type_table_object *referenced(const nexo_idl_type_table_object *table, uint32_t index) {
  if (!table) return nullptr;
  if (!table->referenced_tables) return index == 0 ? table : nullptr;
  return table->referenced_tables[index];
}

}  // namespace

bool nexo_idl_version_known(const nexo_idl_service_object *service) {
  return service->library_version >= 1 && service->library_version <= 6;
}

const uint8_t *nexo_idl_parse_element(const uint8_t *d, nexo_idl_element *e) {
  uint32_t flags = *d++;
  if (flags & NEXO_IDL_FLAG_SECOND_BYTE) {
    flags |= (uint32_t)*d++ << 8;
    if (flags & NEXO_IDL_FLAG_THIRD_BYTE) flags |= (uint32_t)*d++ << 16;
  }
  e->flags = flags;
  e->type = flags & NEXO_IDL_ELEM_TYPE_MASK;
  uint32_t offset = *d++;
  if (flags & NEXO_IDL_FLAG_OFFSET16) {
    offset |= (uint32_t)*d++ << 8;
  } else if (flags & NEXO_IDL_FLAG_OFFSET24) {
    offset |= (uint32_t)d[0] << 8 | (uint32_t)d[1] << 16;
    d += 2;
  }
  e->offset = offset;
  e->max = 0;
  if (flags & NEXO_IDL_FLAG_ARRAY) {
    if (flags & (NEXO_IDL_FLAG_COUNT16 | NEXO_IDL_FLAG_COUNT32)) {
      e->max = (uint32_t)d[0] | (uint32_t)d[1] << 8;
      d += (flags & NEXO_IDL_FLAG_COUNT32) ? 4 : 2;
    } else {
      e->max = *d++;
    }
  }
  e->has_count_field = (flags & NEXO_IDL_FLAG_VARIABLE) && e->type != NEXO_IDL_STRING &&
                       !(flags & NEXO_IDL_FLAG_ZERO_TERMINATED);
  e->count_distance = e->has_count_field ? *d++ : 0;
  e->type_ref = 0;
  if (e->type == NEXO_IDL_AGGREGATE) {
    e->type_ref = (uint16_t)(d[0] | d[1] << 8);
    d += 2;
  }
  e->range_index = 0;
  if (flags & NEXO_IDL_FLAG_RANGE_CHECK) {
    e->range_index = (uint32_t)d[0] | (uint32_t)d[1] << 8 | (uint32_t)d[2] << 16 | (uint32_t)d[3] << 24;
    d += 4;
  }
  return d;
}

const uint8_t *nexo_idl_parse_tlv_entry(const uint8_t *d, nexo_idl_tlv_entry *t) {
  t->header = *d++;
  t->last = (t->header & NEXO_IDL_TLV_LAST) != 0;
  t->optional = (t->header & NEXO_IDL_TLV_OPTIONAL) != 0;
  if (t->optional) {
    t->type = *d++;
    t->valid_distance = t->header & NEXO_IDL_TLV_LOW_MASK;
  } else {
    t->type = t->header & NEXO_IDL_TLV_LOW_MASK;
    t->valid_distance = 0;
  }
  t->element = d;
  nexo_idl_element e;
  return nexo_idl_parse_element(d, &e);
}

int32_t nexo_idl_find_message(const nexo_idl_service_object *service, uint32_t kind, uint16_t message_id,
                              nexo_idl_found_message *found) {
  if (!service || kind > NEXO_IDL_INDICATION) return NEXO_IDL_LIB_ERR_PARAMETER;
  for (const nexo_idl_service_object *s = service; s; s = parent_of(s)) {
    if (!nexo_idl_version_known(s)) return NEXO_IDL_LIB_ERR_UNRECOGNIZED_VERSION;
    const nexo_idl_service_message_table_entry *table = s->msgid_to_msg[kind];
    if (!table) continue;
    uint32_t lo = 0, hi = s->n_msgs[kind];
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (table[mid].message_id == message_id) {
        const nexo_idl_type_table_object *t = referenced(s->type_table, table[mid].message_ref >> 12);
        uint32_t index = table[mid].message_ref & 0x0FFFu;
        if (!t || index >= t->n_messages) return NEXO_IDL_LIB_ERR_MSG_ID_NOT_FOUND;
        found->message = &t->messages[index];
        found->table = t;
        found->max_msg_len = table[mid].max_msg_len;
        return 0;
      }
      if (table[mid].message_id < message_id) lo = mid + 1;
      else hi = mid;
    }
  }
  return NEXO_IDL_LIB_ERR_MSG_ID_NOT_FOUND;
}

int32_t nexo_idl_resolve_type(const nexo_idl_type_table_object *table, uint16_t ref,
                              const nexo_idl_type_table_entry **type, const nexo_idl_type_table_object **type_table) {
  const nexo_idl_type_table_object *t = referenced(table, (ref >> 8) & 0x0Fu);
  uint32_t index = (ref & 0xFFu) | ((uint32_t)(ref >> 12) << 8);
  if (!t || index >= t->n_types) return NEXO_IDL_LIB_ERR_PARAMETER;
  *type = &t->types[index];
  *type_table = t;
  return 0;
}

int32_t nexo_idl_get_message_c_struct_len(const nexo_idl_service_object *service, uint32_t kind,
                                          uint16_t message_id, uint32_t *c_struct_len) {
  if (!c_struct_len) return NEXO_IDL_LIB_ERR_PARAMETER;
  nexo_idl_found_message f;
  int32_t rc = nexo_idl_find_message(service, kind, message_id, &f);
  if (rc == 0) *c_struct_len = f.message->c_struct_size;
  return rc;
}

int32_t nexo_idl_get_max_message_len(const nexo_idl_service_object *service, uint32_t kind, uint16_t message_id,
                                     uint32_t *max_len) {
  if (!max_len) return NEXO_IDL_LIB_ERR_PARAMETER;
  nexo_idl_found_message f;
  int32_t rc = nexo_idl_find_message(service, kind, message_id, &f);
  if (rc == 0) *max_len = f.max_msg_len;
  return rc;
}

int32_t nexo_idl_get_max_c_struct_len(const nexo_idl_service_object *service, uint32_t *max_len) {
  if (!service || !max_len) return NEXO_IDL_LIB_ERR_PARAMETER;
  uint32_t largest = 0;
  for (const nexo_idl_service_object *s = service; s; s = parent_of(s)) {
    if (!nexo_idl_version_known(s)) return NEXO_IDL_LIB_ERR_UNRECOGNIZED_VERSION;
    const nexo_idl_type_table_object *t = s->type_table;
    if (!t) continue;
    for (uint32_t i = 0; i < t->n_messages; i++)
      if (t->messages[i].c_struct_size > largest) largest = t->messages[i].c_struct_size;
  }
  *max_len = largest;
  return 0;
}

int32_t nexo_idl_encode_resp_tlv(uint16_t result, uint16_t error, void *buf, uint32_t buf_size) {
  if (!buf || buf_size < 7) return NEXO_IDL_LIB_ERR_PARAMETER;
  uint8_t *b = static_cast<uint8_t *>(buf);
  b[0] = NEXO_RESULT_TLV_TYPE;
  b[1] = 4;
  b[2] = 0;
  b[3] = (uint8_t)result;
  b[4] = (uint8_t)(result >> 8);
  b[5] = (uint8_t)error;
  b[6] = (uint8_t)(error >> 8);
  return 0;
}

uint32_t nexo_idl_resp_tlv_len(void) { return 7; }

namespace {

int32_t checked(const nexo_idl_service_object *service, const void *out) {
  if (!service || !out) return NEXO_IDL_LIB_ERR_PARAMETER;
  if (!nexo_idl_version_known(service)) return NEXO_IDL_LIB_ERR_UNRECOGNIZED_VERSION;
  return 0;
}

}  // namespace

int32_t nexo_svc_obj_idl_version(const nexo_idl_service_object *service, uint32_t *version) {
  int32_t rc = checked(service, version);
  if (rc == 0) *version = service->idl_version;
  return rc;
}

int32_t nexo_svc_obj_service_id(const nexo_idl_service_object *service, uint32_t *service_id) {
  int32_t rc = checked(service, service_id);
  if (rc == 0) *service_id = service->service_id;
  return rc;
}

int32_t nexo_svc_obj_max_msg_len(const nexo_idl_service_object *service, uint32_t *max_len) {
  int32_t rc = checked(service, max_len);
  if (rc == 0) *max_len = service->max_msg_len;
  return rc;
}

int32_t nexo_svc_obj_minor_version(const nexo_idl_service_object *service, uint32_t *version) {
  int32_t rc = checked(service, version);
  if (rc != 0) return rc;
  if (service->library_version < kParentsFrom) return NEXO_IDL_LIB_ERR_FIELD_NOT_PRESENT;
  *version = service->idl_minor_version;
  return 0;
}

const nexo_idl_service_object *nexo_svc_obj_parent(const nexo_idl_service_object *service) {
  return service ? parent_of(service) : nullptr;
}
