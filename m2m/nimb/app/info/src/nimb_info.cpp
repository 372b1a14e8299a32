// The information API over the modem's device-management and SIM services
// and the factory item store.
#include "nimb_info.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "nexo_client.h"
#include "nimb_app_internal.h"
#include "nimb_info_nexo.h"
#include "nimb_item.h"
#include "nimb_list.h"
#include "nimb_secure_ms.h"
#include "nimb_os.h"

struct nimb_info_record {
  nexo_client_type dms;
  nexo_client_type sim;
  nexo_client_type nv;
  uint16_t size;
  char *result;
};

namespace {

nimbList_record *g_handles;
nimbList_callbacks g_callbacks = {.compare = nullptr, .free = nullptr};

constexpr uint32_t kErrRejected52 = 52, kErrRejected93 = 93;

// The service indices of the clients a handle holds.
constexpr uint32_t kServiceDms = 1, kServiceNv = 6, kServiceSim = 7;

const nexo_idl_service_object *service_of(uint32_t index) {
  switch (index) {
  case kServiceDms: return &nimb_info_idl::kDms;
  case kServiceNv: return &nimb_info_idl::kNv;
  case kServiceSim: return &nimb_info_idl::kSim;
  default: return nullptr;
  }
}

// A client of the device-management, non-volatile-item or SIM service, or 0.
nexo_client_type client_open(uint32_t index) {
  const nexo_idl_service_object *svc = service_of(index);
  if (!svc) return 0;
  nexo_client_os_params os{};
  os.sig = 1;
  os.timer_sig = 2;
  nexo_client_type notifier = 0, client = 0;
  if (nexo_client_notifier_init(svc, &os, &notifier) != 0) return 0;
  if (nexo_client_init_instance(svc, 0, nullptr, nullptr, &os, NIMB_INFO_CONNECT_MS, &client) != 0) client = 0;
  nexo_client_release(notifier);
  return client;
}

bool known(nimb_info_record *h) { return h && g_handles && nimbList_find(g_handles, reinterpret_cast<uintptr_t>(h)) >= 0; }

bool answered(int32_t sent, const nimb_nexo_std_resp &r, uint8_t valid) {
  return sent == 0 && r.result == 0 && r.error != static_cast<int32_t>(kErrRejected52) &&
         r.error != static_cast<int32_t>(kErrRejected93) && valid;
}

// The text of one answer, built before it goes into the handle's result:
// the longest is an ICCID, two digits a byte of the SIM file.
struct info_text {
  char s[2 * NIMB_SIM_CONTENT_MAX + 1];
  uint32_t n;

  void add(char c) {
    if (n + 1 >= sizeof s) return;
    s[n++] = c;
    s[n] = '\0';
  }
  void assign(const char *t, size_t length) {
    n = 0;
    s[0] = '\0';
    for (size_t i = 0; i < length; i++) add(t[i]);
  }
  void clear() { assign("", 0); }
};

uint32_t store(nimb_info_record *h, const info_text &text, const char **out) {
  if (text.n + 1 > h->size) {
    nimb_os_free(h->result);
    h->result = static_cast<char *>(nimb_os_malloc(text.n + 1));
    h->size = h->result ? static_cast<uint16_t>(text.n + 1) : 0;
    if (!h->result) return 0;
  }
  memcpy(h->result, text.s, text.n + 1);
  *out = h->result;
  return 1;
}

bool dms_text(nimb_info_record *h, uint32_t msg, info_text &text, int32_t *error = nullptr) {
  nimb_dms_text_resp r{};
  int32_t sent = nexo_client_send_msg_sync(h->dms, msg, nullptr, 0, &r, sizeof r, 0);
  if (error) *error = sent == 0 ? r.resp.error : -1;
  if (!answered(sent, r.resp, r.text_valid)) return false;
  text.assign(r.text, strnlen(r.text, sizeof r.text));
  return true;
}

bool dms_serial(nimb_info_record *h, bool sv, info_text &text) {
  nimb_dms_serial_resp r{};
  int32_t sent = nexo_client_send_msg_sync(h->dms, NIMB_DMS_GET_SERIAL, nullptr, 0, &r, sizeof r, 0);
  if (!answered(sent, r.resp, sv ? r.imeisv_valid : r.imei_valid)) return false;
  const char *t = sv ? r.imeisv : r.imei;
  text.assign(t, strnlen(t, NIMB_DMS_IMEI_MAX + 1));
  return true;
}

// The primary subscription's session (0); the path's 16-bit elements go
// low byte first.
bool sim_read(nimb_info_record *h, uint16_t file, std::initializer_list<uint16_t> path, nimb_sim_read_resp &r) {
  nimb_sim_read_req q{};
  q.file_id = file;
  for (uint16_t e : path) {
    q.path[q.path_len++] = static_cast<uint8_t>(e);
    q.path[q.path_len++] = static_cast<uint8_t>(e >> 8);
  }
  int32_t sent = nexo_client_send_msg_sync(h->sim, NIMB_SIM_READ_TRANSPARENT, &q, sizeof q, &r, sizeof r, 0);
  return answered(sent, r.resp, r.content_valid);
}

char nibble(uint8_t n) { return static_cast<char>(n < 10 ? '0' + n : 'A' + n - 10); }

bool factory_version(int8_t *v) { return nimb_item_read(1, v, 1) == 0; }

void add_hex(info_text &t, const uint8_t *b, size_t n) {
  char two[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(two, sizeof two, "%02x", b[i]);
    t.add(two[0]);
    t.add(two[1]);
  }
}

void add_text(info_text &t, const char *text) {
  while (*text) t.add(*text++);
}

// The secure data area's terminal id, derived from the factory data; when
// that cannot be read the zeros stand for it.
void sda_terminal_id(info_text &t) {
  t.clear();
  char *tid = nimb_sda_get_tid();
  if (tid) add_text(t, tid);
  else
    for (int i = 0; i < 32; i++) t.add('0');
  nimb_os_free(tid);
  add_text(t, ",0");
}

}  // namespace

extern "C" uint32_t nimb_info_init(nimb_info_handle *out) {
  if (!out) return 0;
  *out = nullptr;
  auto *h = static_cast<nimb_info_record *>(nimb_os_calloc(1, sizeof(nimb_info_record)));
  if (!h) return 0;
  h->sim = client_open(kServiceSim);  // the SIM items fail without it
  h->dms = client_open(kServiceDms);
  if (h->dms) h->nv = client_open(kServiceNv);
  if (!h->dms || !h->nv || (!g_handles && !(g_handles = nimbList_create(0, &g_callbacks))) ||
      nimbList_add(g_handles, reinterpret_cast<uintptr_t>(h)) < 0) {
    if (h->nv) nexo_client_release(h->nv);
    if (h->dms) nexo_client_release(h->dms);
    if (h->sim) nexo_client_release(h->sim);
    nimb_os_free(h);
    return 0;
  }
  *out = h;
  return 1;
}

extern "C" int32_t nimb_info_deinit(nimb_info_handle h) {
  if (!known(h)) return -1;
  nimb_os_free(h->result);
  if (h->sim) nexo_client_release(h->sim);
  if (h->dms) nexo_client_release(h->dms);
  int32_t r = h->nv ? nexo_client_release(h->nv) : 0;
  int32_t at = nimbList_find(g_handles, reinterpret_cast<uintptr_t>(h));
  if (at < 0 || nimbList_removeAt(g_handles, at) < 0) nimb_app_log(2, "%s@%d: can't delete handle from list", __func__, __LINE__);
  nimbList_destroyIfEmpty(&g_handles);
  nimb_os_free(h);
  return r;
}

extern "C" uint32_t nimb_info_get(nimb_info_handle h, uint32_t selector, const char **out) {
  if (!known(h) || !out || selector >= NIMB_INFO_SELECTORS) return 0;
  info_text t{};
  switch (selector) {
  case NIMB_INFO_SERIAL:
    if (!dms_serial(h, false, t)) return 0;
    break;
  case NIMB_INFO_FW_VERSION: {
    if (!dms_text(h, NIMB_DMS_GET_VERSION, t)) return 0;
    // The line after the first line feed, up to its carriage return.
    const char *lf = static_cast<const char *>(memchr(t.s, '\n', t.n));
    if (!lf) return 0;
    const char *line = lf + 1;
    const char *cr = static_cast<const char *>(memchr(line, '\r', t.s + t.n - line));
    info_text version{};
    version.assign(line, static_cast<size_t>((cr ? cr : t.s + t.n) - line));
    t = version;
    break;
  }
  case NIMB_INFO_SW_VERSION:
    if (!dms_text(h, NIMB_DMS_GET_VERSION, t)) return 0;
    break;
  case NIMB_INFO_MANUFACTURER:
    if (!dms_text(h, NIMB_DMS_GET_MANUFACTURER, t)) return 0;
    break;
  case NIMB_INFO_MODEL:
    if (!dms_text(h, NIMB_DMS_GET_MODEL, t)) return 0;
    break;
  case NIMB_INFO_HW_REVISION:
    if (!dms_text(h, NIMB_DMS_GET_REVISION, t)) return 0;
    break;
  case NIMB_INFO_MSISDN: {
    int32_t error = 0;
    if (!dms_text(h, NIMB_DMS_GET_MSISDN, t, &error)) {
      if (error != static_cast<int32_t>(NIMB_NEXO_ERR_NOT_PROVISIONED)) return 0;
      t.clear();
    }
    break;
  }
  case NIMB_INFO_IMSI: {
    nimb_sim_read_resp r{};
    if (!h->sim || !sim_read(h, 0x6F07, {0x3F00, 0x7FFF}, r) || r.content_len < 9) return 0;
    t.add(static_cast<char>('0' + (r.content[1] >> 4)));
    for (int i = 2; i < 9; i++) {
      t.add(static_cast<char>('0' + (r.content[i] & 0x0F)));
      t.add(static_cast<char>('0' + (r.content[i] >> 4)));
    }
    break;
  }
  case NIMB_INFO_IMEISV:
    if (!dms_serial(h, true, t)) return 0;
    break;
  case NIMB_INFO_LIB_REVISION: add_text(t, "undefined"); break;
  case NIMB_INFO_SMS_REF: {
    nimb_sim_read_resp r{};
    if (!h->sim || !sim_read(h, 0x6F43, {0x3F00, 0x7FFF}, r)) return 0;
    if (r.content_len == 0) return 0;
    char number[4];
    snprintf(number, sizeof number, "%u", static_cast<unsigned>(r.content[0]));
    add_text(t, number);
    break;
  }
  case NIMB_INFO_TERMINAL_ID: {
    int8_t v = 0;
    uint8_t item11[8] = {}, item3[8] = {};
    bool zero = true;
    if (factory_version(&v) && v >= 4 && nimb_item_read(11, item11, sizeof item11) == 0) {
      for (uint8_t b : item11) zero = zero && b == 0;
    }
    if (v >= 4 && !zero && nimb_item_read(3, item3, sizeof item3) == 0) {
      add_hex(t, item11, 8);
      add_hex(t, item3, 8);
      add_text(t, ",1");
    } else {
      sda_terminal_id(t);
    }
    break;
  }
  case NIMB_INFO_ICCID: {
    nimb_sim_read_resp r{};
    if (!h->sim || !sim_read(h, 0x2FE2, {0x3F00}, r)) return 0;
    for (uint32_t i = 0; i < r.content_len; i++) {
      const uint8_t lo = r.content[i] & 0x0F, hi = r.content[i] >> 4;
      if (lo == 0xF) break;
      t.add(nibble(lo));
      if (hi == 0xF) break;
      t.add(nibble(hi));
    }
    break;
  }
  case NIMB_INFO_FACTORY_SERIAL: {
    int8_t v = 0;
    if (!factory_version(&v) || v < 3) {
      if (!dms_serial(h, false, t)) return 0;
      break;
    }
    uint8_t item[32];
    if (nimb_item_read(12, item, sizeof item) != 0) {
      nimb_app_log(2, "getSerialNumFactory - Something wrong happens");
      return 0;
    }
    if (item[30] != NIMB_INFO_IMEI_CHECK0 || item[31] != NIMB_INFO_IMEI_CHECK1) {
      nimb_app_log(2, "CalcImeiFromIco - BAD CHECK WORDS");
      if (!dms_serial(h, false, t)) return 0;
      break;
    }
    uint8_t d[15];
    for (int i = 0; i < 15; i++) d[i] = static_cast<uint8_t>((item[i] ^ item[i + 15]) & 0x0F);
    char s[32];
    snprintf(s, sizeof s, "%02X%02X%02X%02X%02X%02X%02X%d", d[0] << 4 | d[1], d[2] << 4 | d[3], d[4] << 4 | d[5],
             d[6] << 4 | d[7], d[8] << 4 | d[9], d[10] << 4 | d[11], d[12] << 4 | d[13], d[14]);
    add_text(t, s);
    break;
  }
  default: return 0;
  }
  return store(h, t, out);
}

extern "C" uint32_t nimb_info_check_sim_ready(uint8_t *card_present, uint8_t *pin_blocked) {
  if (!card_present || !pin_blocked) return 0;
  *card_present = 1;
  *pin_blocked = 0;
  nimb_info_handle h = nullptr;
  if (nimb_info_init(&h) != 1) return 0;
  nimb_sim_card_status_req q{{1, 0}};
  nimb_sim_card_status_resp r{};
  if (h->sim) {
    const int32_t sent = nexo_client_send_msg_sync(h->sim, NIMB_SIM_GET_CARD_STATUS, &q, sizeof q, &r, sizeof r, 0);
    if (answered(sent, r.resp, r.status_valid)) {
      *card_present = r.card_state == NIMB_SIM_CARD_PRESENT ? 1 : 0;
      *pin_blocked = r.pin1_state == NIMB_SIM_PIN_NOT_VERIFIED || r.pin1_state == NIMB_SIM_PIN_BLOCKED ||
                             r.pin1_state == NIMB_SIM_PIN_PERM_BLOCKED
                         ? 1
                         : 0;
    }
  }
  nimb_info_deinit(h);
  return 1;
}
