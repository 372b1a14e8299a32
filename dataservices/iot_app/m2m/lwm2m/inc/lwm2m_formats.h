/* The client's paths as text and as Uri-Path segments, the TLV content
 * format and the link format of discover. */
#ifndef LWM2M_FORMATS_H
#define LWM2M_FORMATS_H

#include <stddef.h>
#include <stdint.h>

#include "coap_packet.h"
#include "lwm2m_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- paths ---- */

/* The decimal segment that starts at *position, which is left on the "/"
 * or the end that closes it; -1 for an empty segment, a character that is
 * no digit or a value past 32 bits. */
int32_t uri_read_decimal(const char *text, size_t length, size_t *position);
/* The whole segment as a decimal value, or -1. */
int32_t uri_segment_to_id(const uint8_t *segment, size_t length);
/* A request's Uri-Path segments as a new path record (lwm2m_free it), or
 * null for a path that is not the client's. */
lwm2m_uri_t *uri_from_coap_path(const char *altPath, const coap_multi_option *segments);
/* A path written as text ("/3/0/1"): the characters consumed, 0 when the
 * text is not a path. */
size_t uri_from_text(const char *text, size_t length, lwm2m_uri_t *uri);
/* "/", the object, instance and resource ids that are set and a final "/"
 * (no NUL); the characters written, or -1. */
int uri_to_text(const lwm2m_uri_t *uri, uint8_t *buffer, size_t size, int *depth);

/* ---- TLV (content format 11542) ---- */

#define LWM2M_TLV_TYPE_OBJECT_INSTANCE 0x00u
#define LWM2M_TLV_TYPE_RESOURCE_INSTANCE 0x40u
#define LWM2M_TLV_TYPE_MULTIPLE_RESOURCE 0x80u
#define LWM2M_TLV_TYPE_RESOURCE 0xC0u
#define LWM2M_TLV_TYPE_UNKNOWN 0xFFu
/* The largest value a header's 24-bit length can carry, plus one. */
#define LWM2M_TLV_MAX_VALUE 0x1000000u

/* The top-level records of a payload (lwm2m_data_free them); 0 on failure,
 * *out then null. */
int tlv_parse(const uint8_t *buffer, size_t length, lwm2m_data_t **out);
/* The records as a new payload (lwm2m_free it): its length, 0 on failure. */
size_t tlv_serialize(int isResourceInstance, int count, lwm2m_data_t *array, uint8_t **buffer);
size_t tlv_total_length(int count, const lwm2m_data_t *array);
/* One TLV's type, id and value: its whole length, 0 when it does not fit or
 * is malformed. */
size_t tlv_read_header(const uint8_t *buffer, size_t length, lwm2m_data_type_t *type, uint16_t *id,
                       size_t *valueOffset, size_t *valueLength);
int tlv_write_header(uint8_t *header, int isResourceInstance, lwm2m_data_type_t type, uint16_t id, size_t length);
int tlv_header_length(uint16_t id, size_t length);
uint8_t tlv_header_type(lwm2m_data_type_t type);
lwm2m_data_type_t tlv_data_type(uint8_t bits);

/* ---- discover (content format 40) ---- */

#define LWM2M_LINK_MAX 1024

/* The link text of a discover of uri over the object's listing (lwm2m_free
 * the buffer): its length, 0 when nothing was written, -1 on error. */
int discover_serialize(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, int count, lwm2m_data_t *array,
                       uint8_t **buffer);
int discover_serialize_object(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, uint8_t **buffer);
int discover_write_record(lwm2m_context_t *ctx, const lwm2m_data_t *record, const lwm2m_attributes_t *inherited,
                          const lwm2m_uri_t *uri, const char *parentPath, size_t parentLength, uint8_t *buffer,
                          size_t size, int child);
/* The attributes of uri over the "," at buffer[position]: the characters
 * the text grew by (0 without attributes), or -1. */
int discover_write_attributes(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, const lwm2m_attributes_t *inherited,
                              uint8_t *buffer, size_t position, size_t size);
/* What the server whose request is being served set on uri, or null. */
lwm2m_attributes_t *prv_findAttributes(lwm2m_context_t *ctx, const lwm2m_uri_t *uri);

/* Fills the core's content-format slots. */
void lwm2m_formats_install(void);

#ifdef __cplusplus
}
#endif

#endif
