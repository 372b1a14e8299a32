// The host names its USB endpoint in a few data-format and data-service
// messages; the modem must see the module's endpoint instead, and answers
// that name one must show the host what it sent. Each such message is
// decoded, its endpoint changed and encoded back into the same packet.
#include <stddef.h>
#include <string.h>

#include "ds_log.h"
#include "memheap.h"
#include "tlx_rmnet.h"

tlx_rmnet_state tlx_rmnet;

namespace {

enum class xlat : uint8_t { set_format, to_module, to_host };

struct rewrite_row {
  const nexo_idl_service_object *service;
  uint32_t kind;
  uint16_t msg_id;
  const char *name;
  uint32_t size;
  uint32_t ep_valid_at;
  uint32_t ep_at;
  xlat how;
  const char *absent_text;
};

#define TLX_ROW(svc, kind, id, name, S, how, absent) \
  {&nm_msgs::svc, kind, id, name, sizeof(S), offsetof(S, ep_valid), offsetof(S, ep), how, absent}

const rewrite_row kRows[] = {
    TLX_ROW(kWda, NEXO_IDL_REQUEST, TLX_WDA_SET_DATA_FORMAT, "WDA_SET_DATA_FORMAT_MESSAGE", nm_wda_format_req,
            xlat::set_format, "USB EP ID TLV valid set to false for WDA_SET_DATA_FORMAT_MESSAGE"),
    TLX_ROW(kWda, NEXO_IDL_REQUEST, TLX_WDA_GET_DATA_FORMAT, "WDA_GET_DATA_FORMAT_MSG", nm_wda_get_format_req,
            xlat::to_module, "USB EP ID TLV valid set to false for WDA_GET_DATA_FORMAT_MSG"),
    TLX_ROW(kWda, NEXO_IDL_REQUEST, TLX_WDA_SET_WENDEL_SETTINGS, "WDA_SET_WENDEL_SETTINGS_MSG", nm_wda_wendel_req,
            xlat::to_module, "USB EP ID TLV valid set to false for WDA_SET_WENDEL_SETTINGS_MSG"),
    TLX_ROW(kWds, NEXO_IDL_REQUEST, TLX_WDS_BIND_MUX_DATA_PORT, "WDS_BIND_MUX_DATA_PORT", nm_bind_req,
            xlat::to_module, "USB EP ID TLV valid set to false for WDS_BIND_MUX_DATA_PORT"),
};

#undef TLX_ROW

tlx_ep_info_fn g_ep_source;

nm_ep *ep_in(void *record, const rewrite_row &row) {
  return reinterpret_cast<nm_ep *>(static_cast<uint8_t *>(record) + row.ep_at);
}

int rewrite(const rewrite_row &row, uint8_t *packet, uint32_t *length) {
  uint32_t described = 0;
  // A message the service's description does not hold carries no endpoint
  // the bridge knows of: it goes on as it is.
  if (nexo_idl_get_message_c_struct_len(row.service, row.kind, row.msg_id, &described) != NEXO_NO_ERR) return 0;
  void *record = sys_malloc(row.size);
  if (!record) return -1;
  memset(record, 0, row.size);
  int rc = 0;
  if (row.how == xlat::set_format) tlx_rmnet.module_ep = tlx_rmnet.usb_ep;
  if (tlx_rmnet_nexo_message_decode(row.service, row.kind, row.msg_id, packet, *length, record, row.size) != 0) {
    DS_LOG(" %s decode failure ", row.name);
    rc = -1;
  } else if (!static_cast<uint8_t *>(record)[row.ep_valid_at]) {
    DS_LOG("%s", row.absent_text);
  } else {
    nm_ep *ep = ep_in(record, row);
    uint8_t type = (uint8_t)ep->ep_type;
    uint32_t id = ep->iface_id;
    if (row.how == xlat::set_format) tlx_rmnet.host_ep = tlx_ep{type, id};
    if (row.how == xlat::to_host) tlx_rmnet_ep_info_translation_resp(&id, &type);
    else tlx_rmnet_ep_info_translation_req(&id, &type);
    ep->ep_type = type;
    ep->iface_id = id;
    if (tlx_rmnet_nexo_message_encode(row.service, row.kind, row.msg_id, record, row.size, packet, length) != 0) {
      DS_LOG(" %s encode failure ", row.name);
      rc = -1;
    }
  }
  sys_free(record);
  return rc;
}

int process(const nexo_idl_service_object *service, uint32_t kind, uint8_t *packet, uint32_t *length,
            uint16_t msg_id) {
  if (!packet || !length || *length < TLX_CORBEL_HDR_LEN) return -1;
  for (const rewrite_row &row : kRows)
    if (row.service == service && row.kind == kind && row.msg_id == msg_id) return rewrite(row, packet, length);
  return 0;
}

}  // namespace

extern "C" void tlx_rmnet_set_ep_source(tlx_ep_info_fn fn) { g_ep_source = fn; }

extern "C" int tlx_rmnet_ph_get_ep_info(void) {
  tlx_ep ep{};
  if (!g_ep_source || g_ep_source(&ep) != 0) return -1;
  tlx_rmnet.usb_ep = ep;
  return 0;
}

extern "C" void tlx_rmnet_ep_info_translation_req(uint32_t *iface_id, uint8_t *type) {
  DS_LOG("EP info before translation: type %d iface id %u", *type, (unsigned)*iface_id);
  *iface_id = tlx_rmnet.module_ep.iface_id;
  *type = tlx_rmnet.module_ep.type;
  DS_LOG("EP info after translation: type %d iface id %u", *type, (unsigned)*iface_id);
}

extern "C" void tlx_rmnet_ep_info_translation_resp(uint32_t *iface_id, uint8_t *type) {
  DS_LOG("EP info before translation: type %d iface id %u", *type, (unsigned)*iface_id);
  *iface_id = tlx_rmnet.host_ep.iface_id;
  *type = tlx_rmnet.host_ep.type;
  DS_LOG("EP info after translation: type %d iface id %u", *type, (unsigned)*iface_id);
}

extern "C" int tlx_rmnet_nexo_message_decode(const nexo_idl_service_object *service, uint32_t kind, uint16_t msg_id,
                                             const uint8_t *packet, uint32_t length, void *record, uint32_t size) {
  if (length < TLX_CORBEL_HDR_LEN ||
      nexo_idl_message_decode(service, kind, msg_id, packet + TLX_CORBEL_HDR_LEN, length - TLX_CORBEL_HDR_LEN, record,
                              size) != NEXO_NO_ERR) {
    DS_LOG("Error in decoding NEXO message %d", msg_id);
    return -1;
  }
  return 0;
}

extern "C" int tlx_rmnet_nexo_message_encode(const nexo_idl_service_object *service, uint32_t kind, uint16_t msg_id,
                                             const void *record, uint32_t size, uint8_t *packet, uint32_t *length) {
  uint32_t encoded = 0;
  const int32_t rc = nexo_idl_message_encode(service, kind, msg_id, record, size, packet + TLX_CORBEL_HDR_LEN,
                                             *length - TLX_CORBEL_HDR_LEN, &encoded);
  if (rc != NEXO_NO_ERR) {
    DS_LOG("Error in encoding response message. ret_val %d", (int)rc);
    return -1;
  }
  // The endpoint's values have fixed sizes, but the codec writes only the
  // TLVs it knows: when the host sent others the message is shorter now,
  // and both lengths of the header must say so.
  const uint32_t total = TLX_CORBEL_HDR_LEN + encoded;
  if (total != *length) {
    const uint16_t corbel = (uint16_t)(total - 1), message = (uint16_t)encoded;
    packet[1] = (uint8_t)corbel;
    packet[2] = (uint8_t)(corbel >> 8);
    packet[11] = (uint8_t)message;
    packet[12] = (uint8_t)(message >> 8);
    *length = total;
  }
  DS_LOG("Successfully encoded response message");
  return 0;
}

extern "C" int tlx_process_wda_msg(uint8_t *packet, uint32_t *length, uint16_t msg_id) {
  return process(&nm_msgs::kWda, NEXO_IDL_REQUEST, packet, length, msg_id);
}

extern "C" int tlx_process_wds_req(uint8_t *packet, uint32_t *length, uint16_t msg_id) {
  return process(&nm_msgs::kWds, NEXO_IDL_REQUEST, packet, length, msg_id);
}

extern "C" int tlx_process_wds_resp(uint8_t *packet, uint32_t *length, uint16_t msg_id) {
  // The modem's start-network and throughput answers as described here
  // carry no endpoint: they go to the host unchanged.
  if (msg_id == TLX_WDS_START_NETWORK) DS_LOG("USB EP ID will not be set for successful call setup");
  else if (msg_id == TLX_WDS_GET_LAST_THROUGHPUT_INFO)
    DS_LOG("EP info Not valid for NEXO_WDS_GET_LAST_THROUGHPUT_INFO_RESP_MSG");
  return process(&nm_msgs::kWds, NEXO_IDL_RESPONSE, packet, length, msg_id);
}
