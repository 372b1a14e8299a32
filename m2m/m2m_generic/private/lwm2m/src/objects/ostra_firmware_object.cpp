// The Firmware Update object (5): a package URI written by a server is
// checked against the protocols in force and downloaded over the FOTA API
// through the agent's FOTA handle; the download's end and the package
// check move the state; Update starts the update and restarts the module
// 4 seconds later. Marker files carry the outcome over the restart.
#include "ostra_objects.h"

#include <stdio.h>
#include <string.h>

#include "nimb_appmng.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_utils_connectivity.h"
#include "ostra_lwm2m_utils_files.h"
#include "ostra_lwm2m_utils_os.h"

#define LWM2M_SRC "ostra_firmware_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr int32_t kObject = 5;
constexpr uint32_t kRebootMs = 4000;
constexpr uint32_t kNone = 100;
constexpr uint32_t kUriSize = 256;
constexpr uint32_t kChecks = 5;

struct scheme {
  uint32_t code;
  const char *text;
};
const scheme kSchemes[] = {{0, "coap://"}, {1, "coaps://"}, {2, "http://"}, {3, "https://"}, {99, "ftp://"}};

struct fw_record {
  char ActiveUri[kUriSize];
  char PackageUri[kUriSize];
  char QueuedUri[kUriSize];
  uint32_t ActiveProtocol;
  uint32_t QueuedProtocol;
  uint32_t DownloadFlag;
  uint32_t State;
  uint32_t Result;
  uint32_t Protocols[5];
  uint32_t ProtocolCount;
  uint32_t DeliveryMethod;
  char Texts[3][255];
  uint8_t UpdateSupportedObjects;
  fota_ftp_request Ftp;
  fota_http_request Http;
  Lwm2mStaticClient *Client;
  uint32_t Task;
};

bool vzw() { return getClientCustomization() == LWM2M_CUSTOM_VZW; }
int skip(const ostra_resource_def *r) { return r->Id == 4 && !vzw(); }

const ostra_resource_def kResources[] = {
    {0, "Package", ResourceTypeEnum_TypeOpaque, 1, 1, Operations_W, 0},
    {1, "Package URI", ResourceTypeEnum_TypeString, 1, 1, Operations_RW, 0},
    {2, "Update", ResourceTypeEnum_TypeNone, 1, 1, Operations_E, 0},
    {3, "State", ResourceTypeEnum_TypeInteger, 1, 1, Operations_R, 0},
    {4, "Update Supported Objects", ResourceTypeEnum_TypeBoolean, 1, 1, Operations_RW, 0},
    {5, "Update Result", ResourceTypeEnum_TypeInteger, 0, 1, Operations_R, 0},
    {6, "PkgName", ResourceTypeEnum_TypeString, 0, 1, Operations_R, 0},
    {7, "PkgVersion", ResourceTypeEnum_TypeString, 0, 1, Operations_R, 0},
    {8, "Firmware Update Protocol Support", ResourceTypeEnum_TypeInteger, 1, 2, Operations_R, 2},
    {9, "Firmware Update Delivery Method", ResourceTypeEnum_TypeInteger, 1, 1, Operations_R, 0},
};

int init_cb(void *client, int32_t, int32_t instanceId) {
  return ostra_firmware_object_init_cb(static_cast<Lwm2mStaticClient *>(client), kObject, instanceId);
}

uint8_t agent_cid() {
  int32_t cid = getTaskContext(0);
  return cid > 0 && cid < 256 ? static_cast<uint8_t>(cid) : ostra_lwm2m_utils_get_agent_cid(1);
}

void init_data(Lwm2mStaticClient *client, int32_t, void *p) {
  auto *f = static_cast<fw_record *>(p);
  f->ActiveProtocol = f->QueuedProtocol = kNone;
  const uint32_t protocols[5] = {2, 3, 99, 0, 1};
  memcpy(f->Protocols, protocols, sizeof protocols);
  f->ProtocolCount = 2;  // HTTP and HTTPS only
  f->Ftp.passive = 1;
  f->Ftp.carried1 = 100;
  f->Ftp.carried2 = 0;
  f->Ftp.carried3 = 1;
  f->Ftp.carried4 = 1;
  f->Ftp.cid = agent_cid();
  f->Ftp.context_active = 1;
  f->Ftp.carried5 = 300;
  f->Ftp.carried6 = 90;
  f->Ftp.carried7 = 600;
  f->Ftp.carried8 = 50;
  f->Http.cid = f->Ftp.cid;
  snprintf(f->Http.host, sizeof f->Http.host, "%s", "192.0.2.1");
  f->Http.port = 8080;
  snprintf(f->Http.resource, sizeof f->Http.resource, "%s", "/pubfile/lwm2m/delta_B064.bin");
  f->Http.timeout = 1800000;
  f->Client = client;
  f->Task = getCurrentTaskHandle();
  // After a restart the update this agent ordered reports its success.
  uint32_t c = getClientCustomization();
  if (c == LWM2M_CUSTOM_OSTRA || c == LWM2M_CUSTOM_VZW || c == LWM2M_CUSTOM_CUSTOM) {
    uint8_t ok = 0;
    ostra_lwm2m_utils_fota_success_check(&ok, c == LWM2M_CUSTOM_OSTRA ? 0 : 1);
    if (ok) f->Result = OstraFwResult_Success;
  }
}

const ostra_object_def kDef = {kObject, "Firmware Update", 0, 1, 1, kResources, sizeof kResources / sizeof kResources[0],
                               ostra_firmware_object_handler, sizeof(fw_record), init_data, skip, init_cb};

// The FOTA callbacks come on the download task; the record's owner is
// what they change, and observers hear of it.
Lwm2mStaticClient *client_of(fw_record *f) {
  return f->Client ? f->Client : static_cast<Lwm2mStaticClient *>(getClientInstance());
}

void set_state(MgmtInstance *rec, uint32_t state) {
  auto *f = static_cast<fw_record *>(rec->PrivateData);
  f->State = state;
  StaticClient_NotifyIfObserved(client_of(f), kObject, rec->InstanceID, 3);
}

void set_result(MgmtInstance *rec, uint32_t result) {
  auto *f = static_cast<fw_record *>(rec->PrivateData);
  f->Result = result;
  StaticClient_NotifyIfObserved(client_of(f), kObject, rec->InstanceID, 5);
}

void set_state_result(MgmtInstance *rec, uint32_t state, uint32_t result) {
  set_result(rec, result);
  set_state(rec, state);
}

const scheme *find_scheme(const char *uri) {
  for (const scheme &s : kSchemes)
    if (strncmp(uri, s.text, strlen(s.text)) == 0) return &s;
  return nullptr;
}

bool in_force(const fw_record *f, uint32_t code) {
  for (uint32_t k = 0; k < f->ProtocolCount && k < 5; ++k)
    if (f->Protocols[k] == code) return true;
  return false;
}

bool parse_ftp(fw_record *f) {
  char scheme_text[16], user[256], password[256], rest[250];
  if (sscanf(f->ActiveUri, "%15[^:/]://%255[^:]:%255[^@]@%249s", scheme_text, user, password, rest) != 4 ||
      !user[0] || !password[0] || !rest[0]) {
    f->Ftp.url[0] = f->Ftp.user[0] = f->Ftp.password[0] = 0;
    return false;
  }
  snprintf(f->Ftp.url, sizeof f->Ftp.url, "%s%s", "ftp://", rest);
  snprintf(f->Ftp.user, sizeof f->Ftp.user, "%s", user);
  snprintf(f->Ftp.password, sizeof f->Ftp.password, "%s", password);
  return true;
}

bool parse_http(fw_record *f, bool tls) {
  LWM2M_LOG("HTTP URI Parser of %s ", f->ActiveUri);
  char scheme_text[16], host[257] = {}, path[767] = {};
  int port = 0;
  int got = sscanf(f->ActiveUri, "%15[^:/]://%256[^:/]:%d/%766s", scheme_text, host, &port, path);
  if (got < 3) {
    host[0] = path[0] = 0;
    port = tls ? 443 : 80;
    got = sscanf(f->ActiveUri, "%15[^:/]://%256[^/]/%766s", scheme_text, host, path);
  }
  // A port outside 1..65535 is no address to download from.
  if (!host[0] || !path[0] || port < 1 || port > 65535) {
    f->Http.host[0] = f->Http.resource[0] = 0;
    f->Http.port = 0;
    return false;
  }
  snprintf(f->Http.host, sizeof f->Http.host, "%s", host);
  snprintf(f->Http.resource, sizeof f->Http.resource, "/%s", path);
  f->Http.port = static_cast<uint16_t>(port);
  f->Http.tls = tls ? 1 : 0;
  f->Http.tls_request = nullptr;
  LWM2M_LOG("URI Parser: Addr %s Port %d RESOURCE %s SSL %d", f->Http.host, port, f->Http.resource, f->Http.tls);
  return true;
}

void download_package(MgmtInstance *rec) {
  auto *f = static_cast<fw_record *>(rec->PrivateData);
  LWM2M_LOG("Download manager.");
  if (!getTaskLwm2mHandle(0, LWM2M_HND_FOTA)) {
    LWM2M_ERR("Ostra_FirmwareObject_DownloadPackage: NULL FOTA HANDLE ");
    set_state_result(rec, OstraFwState_Idle, OstraFwResult_Lost);
    return;
  }
  uint32_t p = f->ActiveProtocol;
  if (p != 2 && p != 3 && p != 99) {
    LWM2M_ERR("Ostra_FirmwareObject_DownloadPackage fails. Unsupported protocol %d.", static_cast<int>(p));
    set_result(rec, OstraFwResult_Unsupported);
    return;
  }
  LWM2M_LOG("Download manager. Protocol is valid.");
  bool parsed = p == 99 ? parse_ftp(f) : parse_http(f, p == 3);
  if (!parsed) {
    if (p == 99) LWM2M_ERR("Failed Parsing FTP URI ");
    else LWM2M_ERR("Failed Parsing HTTP%c URI ", p == 3 ? 'S' : ' ');
    set_state_result(rec, OstraFwState_Downloading, OstraFwResult_InvalidUri);
    LWM2M_ERR("Download manager. Something wrong happened, download not started.");
    set_state_result(rec, OstraFwState_Idle, OstraFwResult_Failed);
    return;
  }
  if (p == 99) LWM2M_LOG("Calling fota_pkg_download  FTP");
  else LWM2M_LOG("Calling fota_pkg_download HTTP%c", p == 3 ? 'S' : ' ');
  f->DownloadFlag = 1;
  set_state_result(rec, OstraFwState_Downloading, OstraFwResult_Initial);
  f->Http.cid = f->Ftp.cid = agent_cid();
  uint32_t started = p == 99 ? ostra_lwm2m_utils_fota_package_download(0, FOTA_DOWNLOAD_FTP, &f->Ftp)
                             : ostra_lwm2m_utils_fota_package_download(0, FOTA_DOWNLOAD_HTTP, &f->Http);
  if (started == 1) {
    LWM2M_LOG("Download manager. Download called with success.");
    return;
  }
  // Nothing downloads: the object goes back to idle with the failure, so
  // that a new URI is taken (left downloading, every URI was refused).
  LWM2M_ERR("Download manager. Something wrong happened, download not started.");
  f->DownloadFlag = 0;
  set_state_result(rec, OstraFwState_Idle, OstraFwResult_Failed);
}

void clear_uris(fw_record *f, bool keep_package) {
  f->ActiveUri[0] = f->QueuedUri[0] = 0;
  if (!keep_package) f->PackageUri[0] = 0;
  f->ActiveProtocol = f->QueuedProtocol = kNone;
}

int write_uri(MgmtInstance *rec, const void *value, uint32_t length, bool *changed) {
  auto *f = static_cast<fw_record *>(rec->PrivateData);
  if (length >= kUriSize) {
    if (f->State == OstraFwState_Downloading || f->State == OstraFwState_Updating) return 400;
    set_result(rec, OstraFwResult_InvalidUri);
    return 500;
  }
  if (length == kUriSize - 1) return 500;
  char text[kUriSize];
  memcpy(text, value, length);
  text[length] = 0;
  if (memchr(value, 0, length)) return 400;  // a URI carries no NUL
  if (!text[0]) {
    LWM2M_LOG("Uri clean. ");
    clear_uris(f, false);
    set_state_result(rec, OstraFwState_Idle, OstraFwResult_Initial);
    *changed = true;
    return 204;
  }
  if (f->State == OstraFwState_Downloading || f->State == OstraFwState_Updating) {
    LWM2M_ERR("Download denied. Already active ");
    return 400;
  }
  const scheme *s = find_scheme(text);
  if (!s || !in_force(f, s->code)) {
    if (s) LWM2M_ERR("Protocol %s is not supported.", s->text);
    clear_uris(f, true);
    snprintf(f->PackageUri, sizeof f->PackageUri, "%s", text);
    set_result(rec, s ? OstraFwResult_Unsupported : OstraFwResult_InvalidUri);
    *changed = true;
    return 204;
  }
  LWM2M_LOG("Protocol %s is supported.", s->text);
  LWM2M_LOG("Received New URI to download.");
  if (s->code != 2 && s->code != 3 && s->code != 99) {
    LWM2M_ERR("Protocol %d is not supported.", static_cast<int>(s->code));
    set_result(rec, OstraFwResult_Unsupported);
  } else if (f->DownloadFlag == 1) {
    LWM2M_LOG("Download to start when possible.");
    snprintf(f->QueuedUri, sizeof f->QueuedUri, "%s", text);
    snprintf(f->PackageUri, sizeof f->PackageUri, "%s", text);
    f->QueuedProtocol = s->code;
    set_state_result(rec, OstraFwState_Downloading, OstraFwResult_Initial);
  } else {
    LWM2M_LOG("Download to start now.");
    snprintf(f->ActiveUri, sizeof f->ActiveUri, "%s", text);
    snprintf(f->PackageUri, sizeof f->PackageUri, "%s", text);
    f->ActiveProtocol = s->code;
    f->QueuedUri[0] = 0;
    f->QueuedProtocol = kNone;
    download_package(rec);
  }
  *changed = true;
  return 204;
}

nimb_hw_timer_t g_reboot_timer;
MgmtInstance *g_reboot_record;

void reboot_cb(nimb_hw_timer_t, uint32_t) {
  if (MgmtInstance *rec = g_reboot_record) {
    static_cast<fw_record *>(rec->PrivateData)->DownloadFlag = 0;
    set_state_result(rec, OstraFwState_Idle, OstraFwResult_Initial);
  }
  LWM2M_LOG("Reboot scheduled from server");
  nimb_sys_reboot();
}

int execute_update(MgmtInstance *rec) {
  auto *f = static_cast<fw_record *>(rec->PrivateData);
  if (f->State != OstraFwState_Downloaded || !getTaskLwm2mHandle(0, LWM2M_HND_FOTA)) {
    LWM2M_ERR("Update not allowed. State is %d", static_cast<int>(f->State));
    return 400;
  }
  LWM2M_LOG("Calling fota update.");
  if (ostra_lwm2m_utils_fota_start() != 1) {
    set_state_result(rec, OstraFwState_Downloaded, OstraFwResult_Failed);
    return 500;
  }
  bool ostra = getClientCustomization() == LWM2M_CUSTOM_OSTRA;
  int answer = 200;
  if (g_reboot_timer || ostra_lwm2m_utils_tmr_start(&g_reboot_timer, kRebootMs, reboot_cb, 0) == 0) {
    g_reboot_record = rec;
    bool sent = false;
    if (ostra && getTaskStateMachine()) {
      LWM2M_LOG("FW Update OBJ - sending URC");
      if (auto *info = static_cast<uint8_t *>(nimb_os_calloc(1, 20))) {
        info[0] = 0;  // firmware reboot
        memcpy(info + 4, &kRebootMs, 4);
        if (ostra_lwm2m_primitive_send(getTaskIdentifier(0), OSTRA_INFO_IND, info) == 0) sent = true;
        else nimb_os_free(info);
      }
    } else if (!ostra) {
      sent = ostra_lwm2m_utils_debug_urc("#LWM2MINFO: \"GEN\",\"FOTA REBOOT\"", 0) == 0;
    }
    if (!sent) LWM2M_ERR("FW Update OBJ - error sending URC");
    set_state_result(rec, OstraFwState_Updating, OstraFwResult_Initial);
  } else {
    g_reboot_timer = nullptr;
    set_state_result(rec, OstraFwState_Downloaded, OstraFwResult_Failed);
    answer = 500;
  }
  const char *marker = ostra ? "FOTA_LWM2M_KRV" : "FOTA_LWM2M_CAR";
  if (ostra_lwm2m_utils_files_exists(marker) != 0 && ostra_lwm2m_utils_files_createFile(marker) != 0)
    LWM2M_ERR("Not able to create %s", marker);
  return answer;
}

int do_read(ostra_tmp_vars *t, fw_record *f, int32_t r, int32_t ri, void **data, uint32_t *size) {
  switch (r) {
  case 1: return ostra_answer_text(t, f->PackageUri, data, size);
  case 3: return ostra_answer_int32(t, static_cast<int32_t>(f->State), data, size);
  case 4: return ostra_answer_bool(t, f->UpdateSupportedObjects, data, size);
  case 5: return ostra_answer_int32(t, static_cast<int32_t>(f->Result), data, size);
  case 6: return ostra_answer_text(t, f->Texts[1], data, size);
  case 7: {
    char v[OSTRA_TEXT_SIZE] = {};
    if (ostra_lwm2m_utils_get_sw_version(v, sizeof v) != 0) return 500;
    v[strcspn(v, "\r\n")] = 0;
    return ostra_answer_text(t, v, data, size);
  }
  case 8: {
    int32_t i = ri < 0 ? 0 : ri;
    if (f->ProtocolCount == 0 || i >= static_cast<int32_t>(f->ProtocolCount) || i >= 5) return 500;
    return ostra_answer_int32(t, static_cast<int32_t>(f->Protocols[i]), data, size);
  }
  case 9: return ostra_answer_int32(t, static_cast<int32_t>(f->DeliveryMethod), data, size);
  default: return 500;
  }
}

void download_result(MgmtInstance *rec, uint32_t event, uint8_t code) {
  auto *f = static_cast<fw_record *>(rec->PrivateData);
  bool ftp = event == FOTA_EVENT_FTP;
  if (f->QueuedUri[0]) {
    memcpy(f->ActiveUri, f->QueuedUri, sizeof f->ActiveUri);
    f->ActiveProtocol = f->QueuedProtocol;
    f->QueuedUri[0] = 0;
    f->QueuedProtocol = kNone;
    f->DownloadFlag = 0;
    download_package(rec);
    return;
  }
  if (!f->ActiveUri[0]) {
    LWM2M_LOG("Current uri has been cleaned. Do nothing. ");
    f->DownloadFlag = 0;
    return;
  }
  if (code == 0) {
    if (ftp) {
      f->DownloadFlag = 0;
      if (ostra_lwm2m_utils_fota_package_check_setup(0) == 1) set_state(rec, OstraFwState_Downloaded);
      else set_state_result(rec, OstraFwState_Idle, OstraFwResult_Integrity);
    } else if (setTaskDeltaInfo(f->Task, 1) != 0) {
      LWM2M_ERR("Error setting new delta availability");
    }
    return;
  }
  uint32_t state = OstraFwState_Downloaded, result = OstraFwResult_Failed;
  switch (code) {
  case 2:
  case 6:
    LWM2M_ERR("FOTA result: invalid uri. ");
    state = OstraFwState_Idle, result = OstraFwResult_InvalidUri;
    break;
  case 3:
    LWM2M_ERR(ftp ? "FOTA result: socket error. " : "FOTA result: generic error. ");
    state = ftp ? OstraFwState_Idle : OstraFwState_Downloaded;
    break;
  case 4:
  case 7:
    LWM2M_ERR("FOTA result: connection lost. ");
    state = OstraFwState_Idle, result = OstraFwResult_Lost;
    break;
  case 8:
    LWM2M_ERR("FOTA result: noflash. ");
    state = OstraFwState_Idle, result = OstraFwResult_NoFlash;
    break;
  default: LWM2M_ERR("FOTA result: generic error. "); break;
  }
  f->DownloadFlag = state == OstraFwState_Idle ? 0 : 2;
  set_state_result(rec, state, result);
}

}  // namespace

extern "C" {

void ostra_firmware_object_define(Lwm2mStaticClient *client) { ostra_object_define(client, &kDef); }

int32_t ostra_firmware_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId) {
  if (ostra_object_create_instance(client, &kDef, instanceId) != 0) return -1;
  // The FOTA handle's callback finds the record through the handle datum.
  MgmtInstance *rec = mgmt_get_instance(client, kObject, instanceId, nullptr, false);
  if (rec && setTaskLwm2mHandleData(0, LWM2M_HND_FOTA, reinterpret_cast<uint32_t>(rec)) != 0)
    LWM2M_ERR("Not able to store the firmware record for the FOTA handle");
  return 0;
}

int32_t ostra_firmware_object_init_cb(Lwm2mStaticClient *client, int32_t, int32_t instanceId) {
  if (!client || instanceId == 0xFFFF) return 0;
  return ostra_firmware_object_create_instance(client, instanceId);
}

int32_t ostra_firmware_object_create_default(Lwm2mStaticClient *client) {
  return ostra_firmware_object_create_instance(client, 0);
}

int ostra_firmware_object_handler(void *context, int32_t operation, int32_t objectId, int32_t instanceId,
                                  int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                  bool *changed) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  ostra_tmp_vars *t = nullptr;
  MgmtInstance *rec = nullptr;
  if (ostra_object_prologue(client, &kDef, objectId, instanceId, operation, true, &t, &rec) != 0) return 500;
  if (int c = ostra_object_common_ops(client, &kDef, operation, instanceId, "Firmware")) return c;
  auto *f = static_cast<fw_record *>(rec->PrivateData);
  if (!f) {
    LWM2M_ERR("Not able to find firmware data.");
    return 500;
  }
  switch (operation) {
  case OstraOp_Read:
    if (!data || !size) return 500;
    return do_read(t, f, resourceId, resourceInstanceId, data, size);
  case OstraOp_Write:
    if (!data || !size || !changed || (!*data && *size)) return 500;
    if (resourceId == 1) return write_uri(rec, *data ? *data : "", *size, changed);
    if (resourceId == 0) return f->DeliveryMethod != 0 ? 204 : 500;
    if (resourceId == 4 && vzw()) {
      int64_t v = 0;
      if (ostra_value_int64(*data, *size, &v) != 0 || !ostra_lwm2m_utils_is_bool(static_cast<uint32_t>(v)))
        return 400;
      f->UpdateSupportedObjects = static_cast<uint8_t>(v);
      *changed = true;
      return 204;
    }
    return 500;
  case OstraOp_Execute:
    LWM2M_LOG("Executing resource: %d", static_cast<int>(resourceId));
    return resourceId == 2 ? execute_update(rec) : 500;
  default: return 500;
  }
}

void ostra_firmware_object_fota_cb(nimb_fota_handle, uint32_t event, uint32_t size, void *response, void *user) {
  auto *rec = static_cast<MgmtInstance *>(user);
  if (event != FOTA_EVENT_HTTP && event != FOTA_EVENT_FTP) return;
  if (!rec || !rec->PrivateData) {
    LWM2M_ERR(event == FOTA_EVENT_FTP ? "INVALID FW CALLBACK USER DATA " : "INVALID FW CALLBACK USER DATA FOR HTTP ");
    return;
  }
  uint8_t code = response && size >= 1 ? *static_cast<const uint8_t *>(response) : 1;
  download_result(rec, event, code);
}

int32_t Ostra_Firmware_DeltaCheck(Lwm2mStaticClient *client) {
  LWM2M_LOG("Ostra_Firmware_DeltaCheck entered!");
  MgmtInstance *rec = client ? mgmt_get_instance(client, kObject, 0, nullptr, false) : nullptr;
  if (!rec || !rec->PrivateData) {
    LWM2M_ERR("Integrity check failed!");
    return -1;
  }
  auto *f = static_cast<fw_record *>(rec->PrivateData);
  f->DownloadFlag = 0;
  bool passed = false;
  for (uint32_t k = 1; k <= kChecks && !passed; ++k) {
    passed = ostra_lwm2m_utils_fota_package_check_setup(0) == 1;
    if (!passed) LWM2M_ERR("Integrity check failed  %d/%d.", static_cast<int>(k), static_cast<int>(kChecks));
  }
  if (passed) {
    LWM2M_LOG("Integrity check OK!");
    set_state(rec, OstraFwState_Downloaded);
  } else {
    set_state_result(rec, OstraFwState_Idle, OstraFwResult_Integrity);
  }
  if (setTaskDeltaInfo(f->Task, 0) != 0) LWM2M_ERR("Error resetting new delta availability ");
  return 0;
}

int32_t ostra_firmware_object_get_state_result(Lwm2mStaticClient *client, uint32_t *state, uint32_t *result) {
  MgmtInstance *rec = client ? mgmt_get_instance(client, kObject, 0, nullptr, false) : nullptr;
  if (!rec || !rec->PrivateData || !state || !result) return -1;
  auto *f = static_cast<const fw_record *>(rec->PrivateData);
  *state = f->State;
  *result = f->Result;
  return 0;
}

void ostra_firmware_object_reset_state(void) {
  g_reboot_timer = nullptr;
  g_reboot_record = nullptr;
}

}  // extern "C"
