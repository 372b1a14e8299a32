// The AT command object (33206): a server writes one command line, runs
// it on the agent's AT instance and reads its status and response lines,
// which the instance's callback collects into ten 512-byte buffers.
#include "ostra_objects.h"

#include <string.h>
#include <strings.h>


#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"

#define LWM2M_SRC "ostra_at_command_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr int32_t kObject = 33206;
constexpr uint32_t kResponses = 10;
constexpr uint32_t kChunk = 512;
enum { kIdle = 0, kRunning = 1, kTimeout = 2 };
const char *const kStatusText[] = {"IDLE", "RUNNING", "TIMEOUT"};

struct at_record {
  uint32_t InstanceId;
  int32_t ResponseIndex;
  uint32_t EchoFilter;
  uint32_t Status;
  lwm2m_generic_data Command;
  lwm2m_generic_data Responses[kResponses];
  Lwm2mStaticClient *Client;
  uint8_t Run;
};

const ostra_resource_def kResources[] = {
    {0, "Command", ResourceTypeEnum_TypeString, 1, 1, Operations_RW, 0},
    {1, "Response", ResourceTypeEnum_TypeString, 1, 10, Operations_R, kResponses},
    {2, "Status", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 0},
    {4, "Run", ResourceTypeEnum_TypeNone, 1, 1, Operations_E, 0},
};

int init_cb(void *client, int32_t, int32_t instanceId) {
  return ostra_at_command_object_init_cb(static_cast<Lwm2mStaticClient *>(client), kObject, instanceId);
}

void init_data(Lwm2mStaticClient *client, int32_t instanceId, void *p) {
  auto *a = static_cast<at_record *>(p);
  a->InstanceId = static_cast<uint32_t>(instanceId);
  a->EchoFilter = getClientAtCmdSkipEcho();
  a->Client = client;
}

const ostra_object_def kDef = {kObject, "Ostra AT Command", 1, 1, 1, kResources, sizeof kResources / sizeof kResources[0],
                               ostra_at_command_object_handler, sizeof(at_record), init_data, nullptr, init_cb};

struct data_lock {
  nimb_os_mtx_t m = Lwm2mData_GetMutex();
  bool held = Lwm2mData_Lock(m, LWM2M_SRC, __LINE__) == 0;
  ~data_lock() {
    if (held) Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
  }
};

at_record *record_of(Lwm2mStaticClient *client, int32_t instanceId) {
  MgmtInstance *rec = mgmt_get_instance(client, kObject, instanceId, nullptr, false);
  return rec ? static_cast<at_record *>(rec->PrivateData) : nullptr;
}

void reset_responses(at_record *a) {
  LWM2M_DBG("Resetting Responses");
  for (auto &r : a->Responses) ostra_lwm2m_utils_free_generic_data(&r);
  a->ResponseIndex = 0;
}

// A chunk that ends the command's answer: its last line is a final
// result code.
bool ends_answer(const uint8_t *chunk, uint32_t n) {
  const char *text = reinterpret_cast<const char *>(chunk);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) n--;
  uint32_t at = n;
  while (at > 0 && text[at - 1] != '\r' && text[at - 1] != '\n') at--;
  const char *last = text + at;
  const size_t len = n - at;
  auto is = [&](const char *code) { return len == strlen(code) && memcmp(last, code, len) == 0; };
  auto starts = [&](const char *code) { return len >= strlen(code) && memcmp(last, code, strlen(code)) == 0; };
  return is("OK") || is("ERROR") || starts("+CME ERROR:") || starts("+CMS ERROR:") || is("NO CARRIER") ||
         is("BUSY") || is("NO ANSWER") || is("NO DIALTONE");
}

bool starts_with_at(const void *data, uint32_t length) {
  return length >= 2 && strncasecmp(static_cast<const char *>(data), "AT", 2) == 0;
}

int write_command(at_record *a, const void *value, uint32_t length, bool *changed) {
  if (a->Status == kRunning) return 500;
  if (memchr(value, ';', length)) return 400;
  // A command is one line of text: no NUL, CR or LF inside it.
  if (memchr(value, 0, length) || memchr(value, '\r', length) || memchr(value, '\n', length)) return 400;
  if (length && !starts_with_at(value, length)) return 400;
  if (length > LWM2M_GENERIC_DATA_MAX) return 400;
  if (length == 0) {
    ostra_lwm2m_utils_free_generic_data(&a->Command);
    a->Run = 0;
  } else if (ostra_lwm2m_utils_set_generic_data(&a->Command, value, length, 0) != 0) {
    return 500;
  }
  reset_responses(a);
  *changed = true;
  return 204;
}

void append_chunk(at_record *a, const uint8_t *bytes, uint32_t n) {
  while (n > 0) {
    if (a->ResponseIndex < 0 || static_cast<uint32_t>(a->ResponseIndex) >= kResponses) return;
    lwm2m_generic_data &r = a->Responses[a->ResponseIndex];
    uint32_t room = kChunk - r.length;
    uint32_t take = n < room ? n : room;
    if (take && ostra_lwm2m_utils_set_generic_data(&r, bytes, take, 1) != 0) return;
    bytes += take;
    n -= take;
    if (r.length >= kChunk) ++a->ResponseIndex;
  }
}

}  // namespace

extern "C" {

void ostra_at_command_object_define(Lwm2mStaticClient *client) { ostra_object_define(client, &kDef); }

int32_t ostra_at_command_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId) {
  MgmtObject *o = mgmt_get_object(client, kObject, false, nullptr, 0);
  if (o && !lwm2m_list_empty(&o->Instances) && !record_of(client, instanceId)) return -1;  // one instance only
  return ostra_object_create_instance(client, &kDef, instanceId);
}

void ostra_at_command_object_release(Lwm2mStaticClient *client) {
  MgmtObject *o = mgmt_get_object(client, kObject, false, nullptr, 0);
  if (!o) return;
  data_lock l;
  LWM2M_LIST_FOR(MgmtInstance, i, &o->Instances) {
    auto *a = static_cast<at_record *>(i->PrivateData);
    if (!a) continue;
    reset_responses(a);
    ostra_lwm2m_utils_free_generic_data(&a->Command);
  }
}

int32_t ostra_at_command_object_init_cb(Lwm2mStaticClient *client, int32_t, int32_t instanceId) {
  if (!client || instanceId == 0xFFFF) return 0;
  return ostra_at_command_object_create_instance(client, instanceId);
}

int32_t ostra_at_command_object_create_default(Lwm2mStaticClient *client) {
  return ostra_at_command_object_create_instance(client, 0);
}

int32_t ostra_atcommand_flush_ati(nimb_ati_handle ati) {
  auto *buffer = static_cast<uint8_t *>(nimb_os_malloc(kChunk));
  if (!buffer) return -1;
  uint32_t n;
  do {
    n = nimb_ati_rcv_resp(ati, buffer, kChunk);
  } while (n == kChunk);
  nimb_os_free(buffer);
  return static_cast<int32_t>(n) < 0 ? -1 : 0;
}

int32_t ostra_atcommand_send_cmd(Lwm2mStaticClient *client, int32_t instanceId) {
  auto ati = reinterpret_cast<nimb_ati_handle>(getTaskLwm2mHandle(0, LWM2M_HND_ATI));
  data_lock l;
  at_record *a = l.held ? record_of(client, instanceId) : nullptr;
  if (!a || !a->Command.data || a->Command.length < 2 || !starts_with_at(a->Command.data, a->Command.length) ||
      a->Status == kRunning || !ati) {
    LWM2M_ERR("ostra_atcommand_send_cmd Skipping CMD ATIdata %x, AT command size %d, ATISTATUS %d, ATIHandle %x",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(a)), a ? static_cast<int>(a->Command.length) : 0,
              a ? static_cast<int>(a->Status) : 0, static_cast<unsigned>(reinterpret_cast<uintptr_t>(ati)));
    return -1;
  }
  if (setTaskLwm2mHandleData(0, LWM2M_HND_ATI, reinterpret_cast<uint32_t>(a)) != 0) {
    LWM2M_ERR("ostra_atcommand_send_cmd Error Setting callback data.");
    return -1;
  }
  auto *line = static_cast<uint8_t *>(nimb_os_malloc(a->Command.length + 1));
  if (!line) {
    LWM2M_ERR("ostra_atcommand_send_cmd Error Sending Command. NULL pointer. ");
    return -1;
  }
  if (ostra_atcommand_flush_ati(ati) != 0) {
    LWM2M_ERR("ostra_atcommand_send_cmd Error flushing ati");
    nimb_os_free(line);
    return -1;
  }
  reset_responses(a);
  memcpy(line, a->Command.data, a->Command.length);
  line[a->Command.length] = '\r';
  // The answer may come before the send returns: the run is on first.
  uint8_t was = a->Run;
  a->Run = 1;
  int32_t r = nimb_ati_send_cmd(ati, line, a->Command.length + 1);
  nimb_os_free(line);
  if (r != 1) {
    a->Run = was;
    LWM2M_ERR("ostra_atcommand_send_cmd Error Sending Command %d", static_cast<int>(r));
    return -1;
  }
  a->Status = kRunning;
  if (a->Client) StaticClient_NotifyIfObserved(a->Client, kObject, instanceId, 2);
  return 0;
}

void Ostra_ATCommand_Callback(nimb_ati_handle ati, uint32_t event, uint32_t, void *, void *user) {
  // The user datum is the slot's word, which send_cmd set to the record.
  auto *slot = static_cast<uint32_t *>(user);
  data_lock l;
  auto *a = slot ? reinterpret_cast<at_record *>(*slot) : nullptr;
  if (!a) {
    LWM2M_ERR("Ostra_ATCommand_Callback ERROR NULL ptr...");
    return;
  }
  switch (event) {
  case NIMB_ATI_EV_RESPONSE: {
    LWM2M_DBG("Ostra_ATCommand_Callback RX data Event...");
    // One event may announce more than a chunk: the ring is read empty, or
    // its rest would wait for an event that never comes.
    uint8_t chunk[kChunk];
    bool done = false;
    for (;;) {
      uint32_t n = nimb_ati_rcv_resp(ati, chunk, sizeof chunk);
      if (static_cast<int32_t>(n) <= 0) break;
      uint32_t cmp = n < a->Command.length ? n : a->Command.length;
      bool echo = a->EchoFilter && cmp && memcmp(chunk, a->Command.data, cmp) == 0;
      if (a->Run == 1 && !echo) {
        append_chunk(a, chunk, n);
        done = ends_answer(chunk, n);
      }
      if (n < sizeof chunk) break;
    }
    // The AT parser reports no state of its own to this instance: the
    // final result code ends the run (else the status stays RUNNING and
    // no further command is taken).
    if (done && a->Status == kRunning) {
      a->Status = kIdle;
      if (a->Client) {
        StaticClient_NotifyIfObserved(a->Client, kObject, static_cast<int32_t>(a->InstanceId), 1);
        StaticClient_NotifyIfObserved(a->Client, kObject, static_cast<int32_t>(a->InstanceId), 2);
      }
    }
    return;
  }
  case NIMB_ATI_EV_STOPPED:
  case NIMB_ATI_EV_RUNNING:
    LWM2M_DBG("Ostra_ATCommand_Callback State change Event (%d).", static_cast<int>(event));
    a->Status = event == NIMB_ATI_EV_STOPPED ? kIdle : kRunning;
    if (!a->Client) {
      LWM2M_ERR("Ostra_ATCommand_Callback ERROR unknown client...");
      return;
    }
    if (event == NIMB_ATI_EV_STOPPED)
      StaticClient_NotifyIfObserved(a->Client, kObject, static_cast<int32_t>(a->InstanceId), 1);
    StaticClient_NotifyIfObserved(a->Client, kObject, static_cast<int32_t>(a->InstanceId), 2);
    return;
  default: LWM2M_DBG("Ostra_ATCommand_Callback Undefined Event %d", static_cast<int>(event)); return;
  }
}

int ostra_at_command_object_handler(void *context, int32_t operation, int32_t objectId, int32_t instanceId,
                                    int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                    bool *changed) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  ostra_tmp_vars *t = nullptr;
  MgmtInstance *rec = nullptr;
  if (ostra_object_prologue(client, &kDef, objectId, instanceId, operation, false, &t, &rec) != 0) return 500;
  if (operation == OstraOp_Delete) {
    MgmtObject *o = mgmt_get_object(client, kObject, false, nullptr, 0);
    if (!o || o->Instances.next->next == &o->Instances) return 405;  // the last one stays
  }
  if (int c = ostra_object_common_ops(client, &kDef, operation, instanceId, "KrvATCommand")) return c;
  auto *a = rec ? static_cast<at_record *>(rec->PrivateData) : nullptr;
  switch (operation) {
  case OstraOp_Read: {
    if (!data || !size) return 500;
    if (resourceId == 0) {
      if (!a) return 404;
      return ostra_answer_bytes(t, a->Command.data, a->Command.length, data, size);
    }
    if (resourceId == 1) {
      data_lock l;
      if (!a || resourceInstanceId < 0 || resourceInstanceId > a->ResponseIndex ||
          resourceInstanceId >= static_cast<int32_t>(kResponses))
        return ostra_answer_text(t, "", data, size);
      const lwm2m_generic_data &r = a->Responses[resourceInstanceId];
      return ostra_answer_bytes(t, r.data, r.length, data, size);
    }
    if (resourceId == 2) {
      if (!a) return 404;
      return ostra_answer_text(t, a->Status <= kTimeout ? kStatusText[a->Status] : "IDLE", data, size);
    }
    return 500;
  }
  case OstraOp_Write:
    if (!data || !size || !changed || !a || (!*data && *size)) return 500;
    if (resourceId == 0) return write_command(a, *data ? *data : "", *size, changed);
    return 500;
  case OstraOp_Execute:
    if (resourceId != 4) return 405;
    if (!a || ostra_atcommand_send_cmd(client, instanceId) != 0) return 500;
    return 200;
  default: return 500;
  }
}

}  // extern "C"
