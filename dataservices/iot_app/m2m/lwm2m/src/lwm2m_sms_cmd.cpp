// SMS wake-up and SMS commands: a WAP push whose body is a CoAP request,
// taken out of the SMS the modem delivered, checked against the servers
// that may send it and their access rights, limited per hour for the two
// commands that act at once (factory reset, registration update), and the
// client woken. Every length comes from the network: each is checked
// against the bytes received before it is used.
#include <stdio.h>
#include <string.h>

#include "efs.h"
#include "lwm2m_client_conn.h"
#include "lwm2m_service.h"

#define CMD_FILE "lwm2m_sms_cmd.c"
#define CMD_INFO(...) lwm2m_log(CMD_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)
#define CMD_ERR(...) lwm2m_log(CMD_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)

extern "C" {
lwm2m_sms_command lwm2m_sms_cmd;
uint32_t lwm2m_sms_limit_factory_reset = 1;
uint32_t lwm2m_sms_limit_reg_update = 1;
uint8_t lwm2m_sms_factory_reset_requested;
}

namespace {

constexpr const char *kRateFile = "/datatx/lwm2m/sms_rate";
constexpr const char *kRateTemp = "/datatx/lwm2m/sms_rate.tmp";
constexpr uint32_t kWindow = 3600;
constexpr size_t kMaxMatches = 10;
constexpr uint8_t kPushPdu = 6;
constexpr uint8_t kLwm2mDmAppId = 0x9A;

struct rate_record {
  uint16_t count;
  uint32_t windowEnd;
  uint8_t valid;
};

void put(uint8_t *b, const rate_record &r) {
  memset(b, 0, 12);
  memcpy(b, &r.count, 2);
  memcpy(b + 4, &r.windowEnd, 4);
  b[8] = r.valid;
}

rate_record get(const uint8_t *b) {
  rate_record r{};
  memcpy(&r.count, b, 2);
  memcpy(&r.windowEnd, b + 4, 4);
  r.valid = b[8];
  return r;
}

// Both records, or false when the file is not there. A short file reads
// as records that are not valid.
bool read_rates(uint8_t file[24]) {
  memset(file, 0, 24);
  int fd = efs_open(kRateFile, EFS_O_RDONLY);
  if (fd < 0) return false;
  efs_read(fd, file, 24);
  efs_close(fd);
  return true;
}

// Written under a temporary name and renamed: a power cut leaves the old
// records or the new ones.
bool write_rates(const uint8_t file[24]) {
  efs_mkdir("/datatx", 0755);
  efs_mkdir("/datatx/lwm2m", 0755);
  int fd = efs_open(kRateTemp, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = efs_write(fd, file, 24) == 24;
  efs_close(fd);
  if (!ok || efs_rename(kRateTemp, kRateFile) != 0) {
    efs_unlink(kRateTemp);
    return false;
  }
  return true;
}

void clear_command() {
  lwm2m_free(lwm2m_sms_cmd.payload);
  memset(&lwm2m_sms_cmd, 0, sizeof lwm2m_sms_cmd);
}

bool read_int(lwm2m_context_t *ctx, uint16_t object, uint16_t instance, uint16_t resource, int64_t *out) {
  lwm2m_uri_t uri{};
  uri.flag = LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID;
  uri.objectId = object;
  uri.instanceId = instance;
  uri.resourceId = resource;
  int count = 0;
  lwm2m_data_t *d = nullptr;
  if (object_readData(ctx, &uri, &count, &d, nullptr) != COAP_205_CONTENT || count < 1) {
    if (d != nullptr) lwm2m_data_free(count, d);
    return false;
  }
  uint8_t b = 0;
  bool ok = lwm2m_data_decode_int(&d[0], out) == 1;
  if (!ok && lwm2m_data_decode_bool(&d[0], &b) == 1) {
    *out = b;
    ok = true;
  }
  lwm2m_data_free(count, d);
  return ok;
}

bool read_text(lwm2m_context_t *ctx, uint16_t object, uint16_t instance, uint16_t resource, char *out, size_t n) {
  lwm2m_uri_t uri{};
  uri.flag = LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID;
  uri.objectId = object;
  uri.instanceId = instance;
  uri.resourceId = resource;
  int count = 0;
  lwm2m_data_t *d = nullptr;
  out[0] = '\0';
  if (object_readData(ctx, &uri, &count, &d, nullptr) != COAP_205_CONTENT || count < 1) {
    if (d != nullptr) lwm2m_data_free(count, d);
    return false;
  }
  bool ok = false;
  if (d[0].type == LWM2M_TYPE_STRING || d[0].type == LWM2M_TYPE_OPAQUE) {
    const size_t len = d[0].value.asBuffer.length < n - 1 ? d[0].value.asBuffer.length : n - 1;
    memcpy(out, d[0].value.asBuffer.buffer, len);
    out[len] = '\0';
    ok = true;
  }
  lwm2m_data_free(count, d);
  return ok;
}

// Numbers compare on their digits: "+1555..." and "1555..." are one sender.
bool same_number(const char *a, const char *b) {
  if (*a == '+') a++;
  if (*b == '+') b++;
  return *a != '\0' && strcmp(a, b) == 0;
}

}  // namespace

extern "C" {

void lwm2m_sms_command_clear(void) { clear_command(); }

void lwm2m_sms_wakeup_parse(const uint8_t *data, size_t length) {
  // The last SMS's command goes first: a message that parses to nothing
  // must not run it again.
  clear_command();
  if (data == nullptr || length < 1) {
    CMD_ERR("LMW2M_LOG: Passed message is not sms-wakeup \n ");
    return;
  }
  const size_t h = data[0];
  if (h + 3 >= length || data[h + 2] != kPushPdu) {
    CMD_ERR(" Message is not PUSH type ");
    return;
  }
  const size_t l = data[h + 3];
  if (h + l + 3 >= length) {
    CMD_ERR(" Size of CoAP message is not valid or message is NULL ");
    return;
  }
  if (data[h + l + 3] != kLwm2mDmAppId) CMD_INFO("Application id URN is not x-wap-application:lwm2m.dm ");
  const size_t start = h + l + 4;
  if (length <= start) {
    CMD_ERR(" Size of CoAP message is not valid or message is NULL ");
    return;
  }
  const size_t n = length - start;
  uint8_t copy[256];
  if (n > sizeof copy) {
    CMD_ERR(" Size of CoAP message is not valid or message is NULL ");
    return;
  }
  memcpy(copy, data + start, n);
  coap_packet m{};
  const uint32_t rc = coap_packet_parse(&m, copy, static_cast<uint32_t>(n), nullptr);
  if (rc != 0) {
    CMD_ERR(" CoAP error code  %d \n", static_cast<int>(rc));
    coap_packet_free_options(&m, nullptr);
    return;
  }
  if (m.version != 1) {
    CMD_ERR(" The message have version of %d \n", m.version);
  } else {
    if (m.type != COAP_TYPE_CON) CMD_INFO(" The message type recieved is NOT CON MSG TYPE \n ");
    if (m.code != COAP_POST) {
      CMD_ERR(" The passed message is not of POST type\n");
    } else {
      lwm2m_uri_t uri{};
      lwm2m_context_t *ctx = lwm2m_client_context;
      if (lwm2m_decode_uri(ctx != nullptr ? ctx->altPath : nullptr, m.uri_path, &uri) == COAP_NO_ERROR &&
          (uri.flag & LWM2M_URI_FLAG_OBJECT_ID)) {
        lwm2m_sms_cmd.valid = 1;
        lwm2m_sms_cmd.uri = uri;
        if (m.payload != nullptr && m.payload_len > 0 && (uri.flag & LWM2M_URI_FLAG_RESOURCE_ID) &&
            uri.resourceId == 8) {
          lwm2m_sms_cmd.payload = static_cast<uint8_t *>(lwm2m_malloc(m.payload_len));
          if (lwm2m_sms_cmd.payload != nullptr) {
            memcpy(lwm2m_sms_cmd.payload, m.payload, m.payload_len);
            lwm2m_sms_cmd.payloadLen = m.payload_len;
          }
        }
      }
    }
  }
  coap_mem_free(nullptr, m.payload);
  m.payload = nullptr;
  coap_packet_free_options(&m, nullptr);
}

void lwm2m_sms_wakeup_handle(void) {
  if (!iotapp_wms.present && iotapp_wms.stored) nexo_wms_raw_read_msg();
  if (!iotapp_wms.present) {
    CMD_ERR("Error in SMS payload parsing \n");
    return;
  }
  uint8_t *payload = nullptr;
  const int n = sms_decode_user_data(iotapp_wms.data, iotapp_wms.dataLen, &payload, 0);
  // A message delivered by transfer route is the module's to acknowledge,
  // whatever it carried.
  if (iotapp_wms.transactionId != 0) {
    iotapp_nexo_wms_send_ack();
    iotapp_wms.transactionId = 0;
  }
  iotapp_wms.present = 0;
  if (n <= 0 || payload == nullptr) {
    CMD_ERR("Error in SMS payload parsing \n");
    lwm2m_free(payload);
    return;
  }
  lwm2m_sms_wakeup_parse(payload, static_cast<size_t>(n));
  if (!lwm2m_sms_cmd.valid)
    CMD_ERR("Not valid SMS \n");
  else
    CMD_INFO("Wakeup SMS successfully handled\n");
  lwm2m_free(payload);
}

int lwm2m_sms_rate_check(int operation) {
  if (operation != 0 && operation != 1) return 0;
  const uint32_t limit = operation == 0 ? lwm2m_sms_limit_factory_reset : lwm2m_sms_limit_reg_update;
  CMD_INFO("SMS operation : %d\n", operation);
  const uint32_t now = lwm2m_gettime();
  uint8_t file[24];
  uint8_t *rec = file + 12 * operation;
  const rate_record fresh{static_cast<uint16_t>(limit > 0 ? limit - 1 : 0), now + kWindow, 1};
  if (!read_rates(file)) {
    if (limit == 0) return 0;
    CMD_INFO("No SMS rate limit File. Creating one \n");
    put(rec, fresh);
    if (!write_rates(file)) CMD_ERR("Failed to store SMS info\n");
    return 1;
  }
  rate_record r = get(rec);
  if (!r.valid) {
    if (limit == 0) return 0;
    CMD_INFO("Entry not present in the persistence, create one\n");
    put(rec, fresh);
    if (!write_rates(file)) CMD_ERR("Failed to store SMS info\n");
    return 1;
  }
  CMD_INFO("Count remaining %d \n", r.count);
  // A limit of 0 refuses whatever an older file held.
  if (limit == 0) return 0;
  if (r.count > 0) {
    if (now >= r.windowEnd) {
      r.windowEnd = now + kWindow;
      r.count = static_cast<uint16_t>(limit);
    }
    r.count--;
    put(rec, r);
  } else {
    if (now < r.windowEnd) return 0;
    put(rec, fresh);
  }
  if (!write_rates(file)) {
    CMD_ERR("Failed to store SMS info\n");
    return 0;
  }
  return 1;
}

int lwm2m_sms_command_handle(lwm2m_context_t *ctx) {
  if (!lwm2m_sms_cmd.valid) {
    CMD_ERR("Invalid SMS payload...!!! \n");
    return 0;
  }
  const lwm2m_uri_t uri = lwm2m_sms_cmd.uri;
  CMD_INFO(" Object id %x \n", uri.objectId);
  CMD_INFO(" Object instance id %x \n", (uri.flag & LWM2M_URI_FLAG_INSTANCE_ID) ? uri.instanceId : 0);
  CMD_INFO(" Resource id %x \n", (uri.flag & LWM2M_URI_FLAG_RESOURCE_ID) ? uri.resourceId : 0);
  CMD_INFO(" SMS Number %s \n", lwm2m_sms_sender);
  int woken = 0;
  lwm2m_object_t *serverObject = ctx != nullptr ? lwm2m_find_object(ctx, 1) : nullptr;
  int64_t v = 0;
  lwm2m_server_t *target = nullptr;
  if (serverObject == nullptr) {
    CMD_ERR(" Server object list is not valid\n");
  } else if (lwm2m_list_find(serverObject->instanceList, uri.instanceId) == nullptr ||
             !read_int(ctx, 1, uri.instanceId, 0, &v)) {
    CMD_ERR(" Server instance associated with the URI instance ID [0x%x] not found", uri.instanceId);
  } else if ((target = lwm2m_find_server(ctx->serverList, static_cast<uint16_t>(v))) == nullptr) {
    CMD_ERR(" Server object associated with the URI instance ID [0x%x] not found", uri.instanceId);
  }
  if (target == nullptr) {
    clear_command();
    return 0;
  }
  int64_t trigger = 1;
  if (target->version > 1.0f && read_int(ctx, 1, uri.instanceId, 21, &trigger) && trigger == 0) {
    CMD_ERR("LWM2M_ERROR: Discarding the SMS message command - trigger set to false for SSID[%d]\n",
            target->shortID);
    clear_command();
    return 0;
  }
  // The servers whose security instance names the sender's number.
  uint16_t ids[kMaxMatches];
  size_t matches = 0;
  lwm2m_object_t *security = lwm2m_find_object(ctx, 0);
  for (lwm2m_list_t *i = security != nullptr ? security->instanceList : nullptr; i != nullptr && matches < kMaxMatches;
       i = i->next) {
    int64_t bs = 0, ssid = 0;
    char number[32];
    if (read_int(ctx, 0, i->id, 1, &bs) && bs != 0) continue;
    if (!read_text(ctx, 0, i->id, 9, number, sizeof number) || !same_number(number, lwm2m_sms_sender)) continue;
    if (!read_int(ctx, 0, i->id, 10, &ssid)) continue;
    ids[matches++] = static_cast<uint16_t>(ssid);
  }
  if (matches == 0) {
    CMD_ERR("No server with matching SMS number\n");
    clear_command();
    return 0;
  }
  CMD_INFO("Server count with matching SMS number %d\n", static_cast<int>(matches));
  acc_ctrl_oi_t *acl = get_acc_cl_objectinst(ctx, &uri);
  if (acl == nullptr || lwm2m_server_count(ctx) == 1) {
    CMD_INFO("Access Control Object instance for this object instance is not found, or single DM server, hence allowing operation with full permission\n");
  } else {
    bool allowed = false;
    lwm2m_server_t *saved = ctx->currentServer;
    for (size_t k = 0; k < matches && !allowed; k++) {
      CMD_INFO("Checking ShortId %d\n", ids[k]);
      ctx->currentServer = lwm2m_find_server(ctx->serverList, ids[k]);
      if (ctx->currentServer == nullptr) continue;
      acc_ctrl_ri_t *entry = get_acc_cl_resourceinst(ctx, acl);
      allowed = entry == nullptr ? acl->accCtrlOwner == ids[k] : (entry->value & ACL_RIGHT_EXECUTE) != 0;
    }
    ctx->currentServer = saved;
    if (!allowed) {
      CMD_ERR("Server is not authorized for the operation\n");
      clear_command();
      return 0;
    }
  }
  const bool hasRes = (uri.flag & LWM2M_URI_FLAG_RESOURCE_ID) != 0;
  if (uri.objectId == 3 && uri.instanceId == 0 && hasRes && uri.resourceId == 5) {
    if (!lwm2m_sms_rate_check(0)) {
      CMD_ERR("Factory Reset limit exceeded, not executing the operation\n");
    } else {
      CMD_INFO("Factory Reset through SMS\n");
      lwm2m_sms_factory_reset_requested = 1;
      lwm2m_reset_flags(0);
    }
    clear_command();
    return 0;
  }
  if (uri.objectId == 1 && hasRes && uri.resourceId == 8) {
    if (!lwm2m_sms_rate_check(1)) {
      CMD_ERR("Reg update limit exceeded, not execting the operation\n");
      clear_command();
      return 0;
    }
    lwm2m_update_flags_raise(target, LWM2M_UPDATE_REGISTRATION);
    if (serverObject->executeFunc != nullptr)
      serverObject->executeFunc(uri.instanceId, uri.resourceId, lwm2m_sms_cmd.payload,
                                static_cast<int>(lwm2m_sms_cmd.payloadLen), serverObject);
  }
  lwm2m_last_active_time = lwm2m_gettime();
  lwm2m_sleep_state = 0;
  if (lwm2m_psm_feature)
    CMD_INFO("PSM result  %d", lwm2m_psm_report(ctx, 0, nullptr, LWM2M_PSM_NODE_SERVER, LWM2M_PSM_ALL_CHANGED));
  woken = 1;
  clear_command();
  return woken;
}

}  // extern "C"
