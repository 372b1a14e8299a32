// The registry of supported messages and the common handlers of 0x1E and
// 0x1F that answer from it.
#include "nexo_supported_msgs.h"

#include <string.h>

#include "memheap.h"
#include "nexo_service_objects.h"
#include "vekt.h"

namespace {

// The entry is held by value, so the caller's copy may go once it is registered. Its desc is only
// a pointer that the handlers read through later, so the description has to outlive the
// registration.
struct reg_entry {
  reg_entry *next;
  nexo_supported_msgs_entry e;
};

// The mutex exists only after init, so made is checked before the mutex is taken; the mutex guards
// head and the list behind it.
struct registry {
  bool made;
  vekt_mutex_t mutex;
  reg_entry *head;
};
registry g;

// Returned before any response is sent, so a declined request is still unanswered.
constexpr uint32_t kDeclined = 1;

// The one match of the service and instance, copied out.
bool find(const nexo_idl_service_object *service, uint32_t instance, nexo_supported_msgs_entry *out) {
  // Room for one is enough, because register refuses a second entry with the same service and
  // instance.
  return nexo_supported_msgs_lookup(service, instance, out, 1) != 0;
}

bool supported(const nexo_supported_msgs_kind &k, uint32_t id) {
  // Null words and an id past highest_id must be ruled out before words is indexed; highest_id
  // itself is a valid index.
  return k.words && id <= k.highest_id && (k.words[id] & NEXO_SUPPORTED_MSG);
}

void fill_fields(const nexo_supported_msgs_kind &k, uint32_t id, nexo_supported_fields *f) {
  if (!supported(k, id)) return;
  const uint32_t bits = k.words[id] & NEXO_SUPPORTED_FIELDS_MASK;
  f->valid = 1;
  f->len = 0;
  for (uint32_t i = 0; i < 4; i++) {
    f->fields[i] = (uint8_t)(bits >> (8 * i));
    // len ends after the last non-zero byte: masked bits 0x00000305 give 5, 3, 0, 0 and len 2.
    // With no bits set len stays 0 while valid is 1, which tells a message without such fields
    // from an unsupported one.
    if (f->fields[i]) f->len = i + 1;
  }
}

}  // namespace

extern "C" void nexo_supported_msgs_init(void) {
  if (g.made) return;
  vekt_pimutex_init(&g.mutex);
  g.made = true;
}

extern "C" uint32_t nexo_supported_msgs_register(const nexo_supported_msgs_entry *entry) {
  if (!g.made || !entry || !entry->desc) return 1;
  vekt_mutex_guard hold(&g.mutex);
  // idl_major is not compared, so one service and instance cannot be registered under two
  // versions.
  for (reg_entry *r = g.head; r; r = r->next)
    if (r->e.service_id == entry->service_id && r->e.instance == entry->instance) return 1;
  auto *r = static_cast<reg_entry *>(sys_calloc(1, sizeof(reg_entry)));
  if (!r) return NEXO_CSI_NO_MEM;
  *r = reg_entry{g.head, *entry};
  g.head = r;
  return 0;
}

extern "C" uint32_t nexo_supported_msgs_lookup(const nexo_idl_service_object *service, uint32_t instance,
                                               nexo_supported_msgs_entry *out, uint32_t max) {
  uint32_t id = 0, major = 0;
  if (!g.made || nexo_svc_obj_service_id(service, &id) != 0 || nexo_svc_obj_idl_version(service, &major) != 0)
    return 0;
  vekt_mutex_guard hold(&g.mutex);
  uint32_t n = 0;
  for (reg_entry *r = g.head; r; r = r->next) {
    if (r->e.service_id != id || r->e.instance != instance || r->e.idl_major != major) continue;
    // Copied while the mutex is held. n counts on past max, so the result is the number of
    // matches, and a null out only counts.
    if (out && n < max) out[n] = r->e;
    n++;
  }
  return n;
}

extern "C" uint32_t nexo_common_supported_msgs_handler(const nexo_idl_service_object *service, uint32_t instance,
                                                       uint32_t msg_id, nexo_csi_req_handle req, void *, uint32_t) {
  nexo_supported_msgs_entry e{};
  if (!find(service, instance, &e)) return kDeclined;
  auto *resp = static_cast<nexo_get_supported_msgs_resp *>(sys_calloc(1, sizeof(nexo_get_supported_msgs_resp)));
  if (!resp) return NEXO_CSI_NO_MEM;
  const nexo_supported_msgs_kind &k = e.desc->kinds[NEXO_IDL_REQUEST];
  // One bit for each id from 0 to highest_id: a highest_id of 33 needs 1 + 4 = 5 bytes, and id 33
  // is bit 1 of byte 4.
  const uint32_t len = k.words ? 1u + k.highest_id / 8u : 0u;
  if (len > NEXO_SUPPORTED_MSGS_MAX) {
    // An error response is still an answer, so the handler goes on to send it and returns 0, not
    // kDeclined.
    resp->resp = {1, 3};
  } else {
    for (uint32_t id = 0; k.words && id <= k.highest_id; id++)
      if (supported(k, id)) resp->supported_msgs[id >> 3] |= (uint8_t)(1u << (id & 7));
    resp->supported_msgs_valid = 1;
    resp->supported_msgs_len = len;
  }
  nexo_csi_send_resp(req, msg_id, resp, sizeof *resp);
  sys_free(resp);
  return 0;
}

extern "C" uint32_t nexo_common_supported_fields_handler(const nexo_idl_service_object *service, uint32_t instance,
                                                         uint32_t msg_id, nexo_csi_req_handle req, void *req_struct,
                                                         uint32_t req_struct_len) {
  nexo_supported_msgs_entry e{};
  if (!find(service, instance, &e)) return kDeclined;
  auto *resp = static_cast<nexo_get_supported_fields_resp *>(sys_calloc(1, sizeof(nexo_get_supported_fields_resp)));
  if (!resp) return NEXO_CSI_NO_MEM;
  if (!req_struct || req_struct_len < sizeof(nexo_get_supported_fields_req)) {
    resp->resp = {1, 3};
  } else {
    const uint32_t asked = static_cast<const nexo_get_supported_fields_req *>(req_struct)->msg_id;
    fill_fields(e.desc->kinds[NEXO_IDL_REQUEST], asked, &resp->request_fields);
    fill_fields(e.desc->kinds[NEXO_IDL_RESPONSE], asked, &resp->response_fields);
    fill_fields(e.desc->kinds[NEXO_IDL_INDICATION], asked, &resp->indication_fields);
    // One kind that knows the id is enough for a good answer; the others keep valid 0 from the
    // calloc.
    if (!resp->request_fields.valid && !resp->response_fields.valid && !resp->indication_fields.valid)
      resp->resp = {1, 3};
  }
  nexo_csi_send_resp(req, msg_id, resp, sizeof *resp);
  sys_free(resp);
  return 0;
}

// made is false again afterwards, so register and lookup refuse until the next init.
extern "C" void nexo_supported_msgs_forget_boot(void) { g = registry{}; }
