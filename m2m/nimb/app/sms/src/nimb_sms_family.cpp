// Family 2 of the request dispatcher: the SMS API on handles of the
// application's own. Answers and indications come on the NEXO client's
// thread and reach the application, record and all, through the
// request-support tasks; every address a request names is checked in the
// caller's memory before it is read or written.
#include <string.h>

#include "nimb_os.h"
#include "nimb_rm_internal.h"
#include "nimb_sms.h"

using namespace nimb_rm;

namespace {

void put_result(void *response, int32_t r) {
  const uint32_t value = static_cast<uint8_t>(r);
  memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value);
}

uint8_t byte_at(const nimb_sms_req &req, uint32_t offset) { return reinterpret_cast<const uint8_t *>(&req)[offset]; }

uint32_t word_at(const nimb_sms_req &req, uint32_t offset) {
  uint32_t v;
  memcpy(&v, reinterpret_cast<const uint8_t *>(&req) + offset, sizeof v);
  return v;
}

// On a support task: the event as the application's indication; the block
// is the nimb pool's, freed here.
void sms_callback_priv(uint32_t handle, uint32_t, uint16_t, uint32_t block, nimb_rm_context *context) {
  auto *head = reinterpret_cast<nimb_event20 *>(block);
  head->handle = handle;
  nimb_rm_ind_event(NIMB_FAMILY_SMS, head, static_cast<uint16_t>(sizeof *head + head->event_size), context);
  nimb_os_free(head);
}

// On the NEXO client's thread: the record copied, then posted.
void trampoline(uint32_t handle, uint32_t event, uint32_t size, const void *record, void *user) {
  if (size > 0xFFFFu - sizeof(nimb_event20)) return;
  auto *head = static_cast<nimb_event20 *>(nimb_os_calloc(1, sizeof(nimb_event20) + size));
  if (!head) return;
  head->size = sizeof *head;
  head->event = static_cast<uint16_t>(event);
  if (record && size) memcpy(head + 1, record, size);
  head->event_size = static_cast<uint16_t>(size);
  head->value = size;
  nimb_rm_callback_record r{};
  r.words[0] = handle;
  r.words[1] = event;
  r.words[3] = reinterpret_cast<uint32_t>(head);
  r.context = static_cast<nimb_rm_context *>(user);
  r.worker = sms_callback_priv;
  if (nimb_rm_post_callback(&r) != 0) nimb_os_free(head);
}

// The 8-bit items sit at the bytes after the selector, the 32-bit ones at
// every other word from 12; false for an item the subfamily does not have.
bool conf_value(uint16_t subfamily, const nimb_sms_req &req, uint32_t *item, uint32_t *value) {
  *item = byte_at(req, 8);
  if (subfamily == NIMB_SMS_SUB_CONF8) {
    if (*item > 6 || (*item & 1u)) return false;
    *value = byte_at(req, 9 + *item / 2);
    return true;
  }
  if (*item > 7 || !(*item & 1u)) return false;
  *value = word_at(req, 12 + 8 * (*item / 2));
  return true;
}

// Every place a request names lies in the caller's memory, checked before
// anything else: the PDU, the address record, the route's two bytes.
bool places_are_callers(uint16_t subfamily, const uint32_t *a, const nimb_rm_context *context) {
  switch (subfamily) {
  case NIMB_SMS_SUB_SEND:
  case NIMB_SMS_SUB_WRITE: return a[0] && a[1] <= NIMB_SMS_PDU_MAX && in_context(context, a[0], a[1]);
  case NIMB_SMS_SUB_SET_SCA: return a[0] && in_context(context, a[0], NIMB_SMS_SCA_SIZE);
  case NIMB_SMS_SUB_GET_ROUTE: return a[1] && a[2] && in_context(context, a[1], 1) && in_context(context, a[2], 1);
  default: return true;
  }
}

}  // namespace

extern "C" uint32_t nimb_sms_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                 nimb_rm_context *context) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  if (subfamily > NIMB_SMS_SUB_STORAGE_INDEXES) return NIMB_REQIND_ERROR_SUBFAMILY;
  nimb_sms_req req;
  memcpy(&req, request, sizeof req);
  const uint32_t *a = req.arg;
  if (!places_are_callers(subfamily, a, context)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  const uint32_t h = nimb_rm_handle_firmware(context, NIMB_FAMILY_SMS, req.handle);
  if (subfamily != NIMB_SMS_SUB_INIT && !h) {
    put_result(response, 0);
    return 0;
  }
  int32_t r = 0;
  switch (subfamily) {
  case NIMB_SMS_SUB_INIT: {
    if (!req.handle || h) break;
    uint32_t made = 0;
    r = nimb_sms_init(&made, trampoline, context);
    if (r == 1 && !nimb_rm_handle_add(context, NIMB_FAMILY_SMS, made, req.handle)) {
      nimb_sms_deinit(made);
      r = 0;
    }
    break;
  }
  case NIMB_SMS_SUB_DEINIT:
    r = nimb_sms_deinit(h);
    nimb_rm_handle_remove(context, NIMB_FAMILY_SMS, req.handle);
    break;
  case NIMB_SMS_SUB_CONF8:
  case NIMB_SMS_SUB_CONF32: {
    uint32_t item = 0, value = 0;
    if (!conf_value(subfamily, req, &item, &value)) return 0;
    r = nimb_sms_conf(h, item, value);
    break;
  }
  case NIMB_SMS_SUB_ENABLE_IND: r = nimb_sms_enable_ind(h, a[0], a[1]); break;
  case NIMB_SMS_SUB_SEND:
  case NIMB_SMS_SUB_WRITE: {
    // The PDU is copied out of the application's memory before the call.
    uint8_t pdu[NIMB_SMS_PDU_MAX];
    memcpy(pdu, reinterpret_cast<const void *>(a[0]), a[1]);
    r = subfamily == NIMB_SMS_SUB_SEND ? nimb_sms_send(h, pdu, a[1])
                                       : nimb_sms_write(h, pdu, a[1], static_cast<uint8_t>(a[2]));
    break;
  }
  case NIMB_SMS_SUB_SEND_FROM_MEM: r = nimb_sms_send_from_mem(h, static_cast<int32_t>(a[0])); break;
  case NIMB_SMS_SUB_ACK: r = nimb_sms_ack(h, static_cast<uint8_t>(a[0]), static_cast<int32_t>(a[1])); break;
  case NIMB_SMS_SUB_READ: r = nimb_sms_read(h, static_cast<int32_t>(a[0])); break;
  case NIMB_SMS_SUB_DELETE: r = nimb_sms_delete(h, static_cast<int32_t>(a[0])); break;
  case NIMB_SMS_SUB_SET_TAG: r = nimb_sms_set_tag(h, static_cast<int32_t>(a[0]), static_cast<uint8_t>(a[1])); break;
  case NIMB_SMS_SUB_SET_SCA: {
    char address[NIMB_SMS_SCA_SIZE];
    memcpy(address, reinterpret_cast<const void *>(a[0]), sizeof address);
    r = nimb_sms_set_sca(h, address);
    break;
  }
  case NIMB_SMS_SUB_GET_SCA: r = nimb_sms_get_sca(h); break;
  case NIMB_SMS_SUB_SET_ROUTE:
    r = nimb_sms_set_route(h, static_cast<uint8_t>(a[0]), static_cast<uint8_t>(a[1]), static_cast<uint8_t>(a[2]));
    break;
  case NIMB_SMS_SUB_GET_ROUTE: {
    uint8_t storage = 0, action = 0;
    r = nimb_sms_get_route(h, static_cast<uint8_t>(a[0]), &storage, &action);
    if (r == 1) {
      *reinterpret_cast<uint8_t *>(a[1]) = storage;
      *reinterpret_cast<uint8_t *>(a[2]) = action;
    }
    break;
  }
  case NIMB_SMS_SUB_SET_STORAGE: r = nimb_sms_set_storage(h, static_cast<uint8_t>(a[0])); break;
  case NIMB_SMS_SUB_STORAGE_STAT: r = nimb_sms_get_storage_stat(h, static_cast<uint8_t>(a[0])); break;
  case NIMB_SMS_SUB_STORAGE_INDEXES: r = nimb_sms_get_storage_indexes(h, static_cast<uint8_t>(a[0])); break;
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
  put_result(response, r);
  return 0;
}

// A stopped module's handles: an answer still on its way finds its handle
// gone and is dropped.
void nimb_sms_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_SMS, &app, &firmware)) nimb_sms_deinit(firmware);
}
