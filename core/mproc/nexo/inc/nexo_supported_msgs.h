/* The registry of supported messages behind the common messages 0x1E (the
 * list of supported messages of a service) and 0x1F (the supported fields
 * of one message): a service instance that registers a description here is
 * answered by the common handlers; any other instance's 0x1E and 0x1F go on
 * to the service's own dispatch. The "nexo_fw" start-up entry makes the
 * registry and registers the two handlers. */
#ifndef NEXO_SUPPORTED_MSGS_H
#define NEXO_SUPPORTED_MSGS_H

#include <stdint.h>

#include "nexo_csi.h"
#include "nexo_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A message id's word: the id is supported when bit 31 is set; bits 0 to
 * 30 are its supported fields (bit n is bit (n & 7) of byte n >> 3 of the
 * field list 0x1F answers). */
#define NEXO_SUPPORTED_MSG 0x80000000u
#define NEXO_SUPPORTED_FIELDS_MASK 0x7FFFFFFFu

typedef struct {
  uint16_t highest_id;  /* words[0] to words[highest_id] */
  const uint32_t *words; /* null: no message of this kind */
} nexo_supported_msgs_kind;

/* Indexed by message kind: request, response, indication. */
typedef struct {
  nexo_supported_msgs_kind kinds[3];
} nexo_supported_msgs_desc;

typedef struct {
  uint32_t service_id;
  uint32_t instance;
  uint32_t idl_major;
  uint32_t idl_minor;
  const nexo_supported_msgs_desc *desc;
} nexo_supported_msgs_entry;

/* Makes the registry and its mutex; later calls do nothing. */
void nexo_supported_msgs_init(void);
/* 0; 1 for a duplicate (service id, instance), a null entry or description,
 * or a registry not made yet; 7 without memory. */
uint32_t nexo_supported_msgs_register(const nexo_supported_msgs_entry *entry);
/* Copies of the entries of the object's service id and IDL version for the
 * instance, at most max of them: the number of matches. */
uint32_t nexo_supported_msgs_lookup(const nexo_idl_service_object *service, uint32_t instance,
                                    nexo_supported_msgs_entry *out, uint32_t max);

/* The common handlers of 0x1E and 0x1F (nexo_csi_common_handler): 0 when
 * they answered, 7 without memory for the response, non-zero when the
 * instance is not registered. */
uint32_t nexo_common_supported_msgs_handler(const nexo_idl_service_object *service, uint32_t instance,
                                            uint32_t msg_id, nexo_csi_req_handle req, void *req_struct,
                                            uint32_t req_struct_len);
uint32_t nexo_common_supported_fields_handler(const nexo_idl_service_object *service, uint32_t instance,
                                              uint32_t msg_id, nexo_csi_req_handle req, void *req_struct,
                                              uint32_t req_struct_len);

/* A test's chip reset: the registry went with the heap of the boot before. */
void nexo_supported_msgs_forget_boot(void);

#ifdef __cplusplus
}
#endif

#endif
