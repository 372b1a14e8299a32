// The built-in mitigation devices and their actions: the CPU clock limit and
// the rail floors through NPA, and the modem's mitigation levels through its
// thermal-mitigation-device service, recorded until that service's client
// is registered and replayed then.
#include <string.h>
#include <strings.h>

#include "chipinfo.h"
#include "dal.h"
#include "memheap.h"
#include "nexo_client.h"
#include "npa.h"
#include <initializer_list>

#include "thermal_internal.h"
#include "thermal_tmd.h"

namespace {

struct tmd_entry {
  const char *tmd_device_id;
  const char *display_name;
  uint8_t available;
  int32_t requested_level;
};

struct tmd_client {
  const char *name;
  nexo_client_type client;  // 0 until registered
  uint32_t instance;
  vekt_mutex_t mutex;
  tmd_entry devices[6];
  uint8_t count;
  const char *thread_name;
  vekt_thread_t thread;
  bool thread_started;
};

tmd_client g_modem = {"MODEM", 0, 0, {}, {{"pa", "Modem", 0, 0}, {"cx_vdd_limit", "Modem_cx", 0, 0},
                                         {"cpuv_restriction_cold", "Vdd_restriction", 0, 0},
                                         {"cpr_cold", "Cpr_cold", 0, 0}, {"modem", "Modem_proc", 0, 0},
                                         {"modem_current", "Modem_proc_current", 0, 0}},
                      6, "vcxTMDNexo", nullptr, false};
tmd_client g_adsp = {"ADSP", 0, 1, {}, {{"cpuv_restriction_cold", "Vdd_restriction", 0, 0}}, 1, "adspTMDNexo",
                     nullptr, false};

// A level request's answer is not looked at: only whether it was sent.
constexpr uint32_t kTmdTimeoutMs = 5000;

int send_level(tmd_client &r, const char *id, int32_t level) {
  tmd_set_level_req req{};
  strncpy(req.device_id, id, TMD_DEVICE_ID_MAX);
  req.level = (uint8_t)level;
  tmd_std_resp resp{};
  return nexo_client_send_msg_sync(r.client, TMD_SET_LEVEL, &req, sizeof req, &resp, sizeof resp, kTmdTimeoutMs);
}

struct npa_devices {
  vekt_mutex_t vdd_mutex, mx_mutex, cx_mutex, cpu_mutex;
  uint8_t vdd_state, vdd_ready;
  npa_client_handle vdd_cx, vdd_mx;
  uint8_t mx_enabled, mx_ready, mx_state;
  npa_client_handle mx;
  uint8_t cx_enabled, cx_ready, cx_state;
  npa_client_handle cx;
  npa_client_handle cpu;
  uint8_t cpu_ready;
};
npa_devices g;
DalDeviceHandle *g_chipinfo;
bool g_chipinfo_tried;


void set_req_lvl(tmd_client &r, const char *id, int32_t level) {
  for (uint32_t i = 0; i < r.count; i++)
    if (strncasecmp(r.devices[i].tmd_device_id, id, THERMAL_NAME_LEN) == 0) {
      r.devices[i].requested_level = level;
      return;
    }
  thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: Invalid device %s", "set_req_lvl", id);
}

// A level for a modem device: sent once the record's client exists,
// recorded either way for the replay after (re-)registration.
int modem_level(const char *fn, const char *id, int32_t value, const char *ok_fmt, const char *fail_fmt) {
  int32_t level = value < 0 ? 0 : value > 3 ? 3 : value;
  vekt_mutex_guard l(&g_modem.mutex);
  int rc = 0;
  if (!g_modem.client) {
    thermal_log_printf(THERMAL_LOG_INFO, 2,
                       "%s: Requested level(%d) is recorded and waiting for completing NEXO registration", fn,
                       (int)level);
  } else {
    rc = send_level(g_modem, id, level);
    if (rc == 0) thermal_log_printf(THERMAL_LOG_INFO, 1, ok_fmt, (int)level);
    else thermal_log_printf(THERMAL_LOG_ERROR, 2, fail_fmt, rc, (int)level);
  }
  set_req_lvl(g_modem, id, level);
  return rc;
}

int modem_request(thermal_device *d) {
  return modem_level("modem_request", "pa", d->value, "ACTION: MODEM - Modem mitigation succeeded for level %d.",
                     "Modem mitigation failed with %d for level %d");
}
int modem_cx_request(thermal_device *d) {
  return modem_level("modem_cx_request", "cx_vdd_limit", d->value,
                     "ACTION: MODEM - Modem cx mitigation succeeded for level %d.",
                     "Modem cx mitigation failed with %d for level %d");
}
int modem_proc_request(thermal_device *d) {
  return modem_level("modem_proc_request", "modem", d->value, "ACTION: MODEM_PROC - Modem proc succeeded for level %d.",
                     "Modem proc mitigation failed with %d for level %d");
}
int modem_proc_current_request(thermal_device *d) {
  return modem_level("modem_proc_current_request", "modem_current", d->value,
                     "ACTION: MODEM_CURRENT - Modem current succeeded for level %d.",
                     "Modem current mitigation failed with %d for level %d");
}

int vdd_restrict_nexo_request(int32_t state) {
  int32_t level = state < 0 ? 0 : state > 1 ? 1 : state;
  int rc = 0;
  for (tmd_client *r : {&g_modem, &g_adsp}) {
    vekt_mutex_guard l(&r->mutex);
    rc = 0;
    if (!r->client) {
      thermal_log_printf(THERMAL_LOG_INFO, 3, "%s: %s req level(%d) is recorded and waiting for completing NEXO registration",
                         "vdd_restrict_nexo_request", r->name, (int)level);
    } else {
      rc = send_level(*r, "cpuv_restriction_cold", level);
      if (rc == 0)
        thermal_log_printf(THERMAL_LOG_INFO, 2, "ACTION: %s - Vdd_restriction mitigation succeeded for level %d.",
                           r->name, (int)level);
      else
        thermal_log_printf(THERMAL_LOG_ERROR, 3, "(%s) Vdd_restriction mitigation failed with %d for level %d",
                           r->name, rc, (int)level);
    }
    set_req_lvl(*r, "cpuv_restriction_cold", level);
  }
  if (rc) thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Error making NEXO req", "vdd_restrict_nexo_request");
  return rc;
}

void apply_vdd_floors() {
  if (g.vdd_state) {
    npa_issue_request(g.vdd_cx, 256);
    npa_issue_request(g.vdd_mx, 256);
  } else {
    npa_cancel_request(g.vdd_cx);
    npa_cancel_request(g.vdd_mx);
  }
}

int vdd_restriction_request(thermal_device *d) {
  vekt_mutex_guard l(&g.vdd_mutex);
  g.vdd_state = d->value > 0 ? 1 : 0;
  vdd_restrict_nexo_request(g.vdd_state);
  int rc = -1;
  if (g.vdd_ready) {
    apply_vdd_floors();
    thermal_log_printf(THERMAL_LOG_INFO, 1, "ACTION: VDD_RESTRICTION - Setting to %d", (int)g.vdd_state);
    rc = 0;
  }
  thermal_log_printf(THERMAL_LOG_STATS, 1, "Device ( vdd_restriction:%d )", (int)g.vdd_state);
  return rc;
}

void vdd_rstr_npa_avail_cb(void *, unsigned int, void *, unsigned int) {
  thermal_log_printf(THERMAL_LOG_DEBUG, 1, "%s", "vdd_rstr_npa_avail_cb");
  vekt_mutex_guard l(&g.vdd_mutex);
  g.vdd_cx = npa_create_sync_client("/vdd/cx/active_floor", "THERMAL_DEV_CX_MGR", NPA_CLIENT_REQUIRED, 0, nullptr);
  g.vdd_mx = npa_create_sync_client("/vdd/mx/active_floor", "THERMAL_DEV_MX_MGR", NPA_CLIENT_REQUIRED, 0, nullptr);
  if (!g.vdd_cx || !g.vdd_mx) {
    thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: NPA client create error for %s", "vdd_rstr_npa_avail_cb",
                       !g.vdd_cx ? "/vdd/cx/active_floor" : "/vdd/mx/active_floor");
    return;
  }
  apply_vdd_floors();
  g.vdd_ready = 1;
}

int floor_request(thermal_device *d, bool mx) {
  if (!(mx ? g.mx_enabled : g.cx_enabled)) return -1;
  vekt_mutex_guard l(&(mx ? g.mx_mutex : g.cx_mutex));
  uint8_t &state = mx ? g.mx_state : g.cx_state;
  state = d->value > 0 ? 1 : 0;
  int rc = -1;
  if (mx ? g.mx_ready : g.cx_ready) {
    npa_client_handle c = mx ? g.mx : g.cx;
    if (state) npa_issue_request(c, 2);
    else npa_cancel_request(c);
    thermal_log_printf(THERMAL_LOG_INFO, 1, mx ? "ACTION: MX_MIN_REQUEST - Setting to %d" : "ACTION: CX_MIN_REQUEST - Setting to %d",
                       (int)state);
    rc = 0;
  }
  thermal_log_printf(THERMAL_LOG_STATS, 1, mx ? "Device ( mx_min_request:%d )" : "Device ( cx_min_request:%d )",
                     (int)state);
  return rc;
}
int mx_min_request(thermal_device *d) { return floor_request(d, true); }
int cx_min_request(thermal_device *d) { return floor_request(d, false); }

void floor_avail(bool mx) {
  const char *fn = mx ? "mx_min_req_npa_avail_cb" : "cx_min_req_npa_avail_cb";
  thermal_log_printf(THERMAL_LOG_DEBUG, 1, "%s", fn);
  vekt_mutex_guard l(&(mx ? g.mx_mutex : g.cx_mutex));
  npa_client_handle c = npa_create_sync_client(mx ? "/vdd/mx" : "/vdd/cx", mx ? "THERM_MX_MIN_DEV_MGR" : "THERM_CX_MIN_DEV_MGR",
                                               NPA_CLIENT_REQUIRED, 0, nullptr);
  if (!c) {
    thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: NPA client create error for %s", fn, mx ? "/vdd/mx" : "/vdd/cx");
    return;
  }
  (mx ? g.mx : g.cx) = c;
  if (mx ? g.mx_state : g.cx_state) npa_issue_request(c, 2);
  (mx ? g.mx_ready : g.cx_ready) = 1;
}
void mx_avail(void *, unsigned int, void *, unsigned int) { floor_avail(true); }
void cx_avail(void *, unsigned int, void *, unsigned int) { floor_avail(false); }

int cpu_request(thermal_device *d) {
  thermal_log_printf(THERMAL_LOG_STATS, 1, "Device (cpu_request: %d )", (int)d->value);
  vekt_mutex_guard l(&g.cpu_mutex);
  if (!g.cpu || !g.cpu_ready) return -1;
  if (d->value == 0) npa_complete_request(g.cpu);
  else npa_issue_limit_max_request(g.cpu, (npa_resource_state)d->value);
  return 0;
}

void cpu_req_npa_avail_cb(void *, unsigned int, void *, unsigned int) {
  thermal_log_printf(THERMAL_LOG_DEBUG, 1, "%s", "cpu_req_npa_avail_cb");
  vekt_mutex_guard l(&g.cpu_mutex);
  g.cpu = npa_create_sync_client("/clk/cpu", "THERM_CPU_FREQ_DEV_MGR", NPA_CLIENT_LIMIT_MAX, 0, nullptr);
  if (!g.cpu) {
    thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: NPA client create error for %s", "cpu_req_npa_avail_cb", "/clk/cpu");
    return;
  }
  g.cpu_ready = 1;
}

const tmd_row kRows[] = {
    {.name = "none", .num_lvls = 0, .action = nullptr, .reserved = 0, .kind = DEV_KIND_NOOP},
    {.name = "modem", .num_lvls = 4, .action = modem_request, .reserved = 0, .kind = DEV_KIND_LEVEL},
    {.name = "modem_cx", .num_lvls = 4, .action = modem_cx_request, .reserved = 0, .kind = DEV_KIND_LEVEL},
    {.name = "vdd_restriction",
     .num_lvls = 2,
     .action = vdd_restriction_request,
     .reserved = 0,
     .kind = DEV_KIND_LEVEL},
    {.name = "mx_min_request", .num_lvls = 2, .action = mx_min_request, .reserved = 0, .kind = DEV_KIND_LEVEL},
    {.name = "cx_min_request", .num_lvls = 2, .action = cx_min_request, .reserved = 0, .kind = DEV_KIND_LEVEL},
    {.name = "modem_proc", .num_lvls = 4, .action = modem_proc_request, .reserved = 0, .kind = DEV_KIND_LEVEL},
    {.name = "modem_proc_current",
     .num_lvls = 4,
     .action = modem_proc_current_request,
     .reserved = 0,
     .kind = DEV_KIND_LEVEL},
    {.name = "cpu", .num_lvls = 0x7FFFFFFF, .action = cpu_request, .reserved = 0, .kind = DEV_KIND_OP_VALUE},
};

}  // namespace

extern "C" uint32_t thermal_chip_family_code(void) {
  if (!g_chipinfo_tried) {
    g_chipinfo_tried = true;
    if (DalDev_AttachByIdChecked(0, DALDEVICEID_CHIPINFO, 0x10000, &g_chipinfo) != 0) g_chipinfo = nullptr;
  }
  uint32_t family = 0;
  if (!g_chipinfo || ChipInfo_GetChipFamily(g_chipinfo, &family) != 0) return 0;
  switch (family) {
  case 35: return 1;
  case 45: return 2;
  case 54: return 3;
  case 65: return 4;
  case 66: return 5;
  case 99: return 6;
  default: return 0;
  }
}

extern "C" const nexo_idl_service_object *tmd_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  const nexo_idl_service_object &o = thermal_tmd::kService;
  if (major != o.idl_version || minor != o.idl_minor_version || library != o.library_version) return nullptr;
  return &o;
}

const nexo_idl_service_object *tmd_get_service_object() { return tmd_service_object_v01(1, 2, 6); }

void start_register(tmd_client &r);

// The devices the modem offers mark the record's entries of the same id.
bool verify_tmd_device(tmd_client &r) {
  auto *resp = static_cast<tmd_device_list_resp *>(sys_calloc(1, sizeof(tmd_device_list_resp)));
  if (!resp) return false;
  int32_t rc = nexo_client_send_msg_sync(r.client, TMD_GET_DEVICE_LIST, nullptr, 0, resp, sizeof *resp, kTmdTimeoutMs);
  bool any = false;
  if (rc != 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 3, "%s: NEXO send_msg_sync to %s failed with error %d", "verify_tmd_device",
                       r.name, (int)rc);
  } else if (resp->list_valid) {
    const uint32_t n = resp->list_len < TMD_DEVICES_MAX ? resp->list_len : TMD_DEVICES_MAX;
    for (uint32_t i = 0; i < n; i++)
      for (uint32_t j = 0; j < r.count; j++)
        if (strncasecmp(r.devices[j].tmd_device_id, resp->list[i].device_id, TMD_DEVICE_ID_MAX) == 0) {
          r.devices[j].available = 1;
          any = true;
        }
  }
  sys_free(resp);
  return any;
}

void nexo_clnt_error_cb(nexo_client_type client, int32_t error, void *data) {
  auto *r = static_cast<tmd_client *>(data);
  if (!r) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid argument.", "nexo_clnt_error_cb");
    return;
  }
  thermal_log_printf(THERMAL_LOG_ERROR, 3, "%s: with error %d called for clnt %s", "nexo_clnt_error_cb", (int)error,
                     r->name);
  if (!client) return;
  if (r->thread_started) vekt_thread_join(r->thread, nullptr);
  r->thread_started = false;
  {
    vekt_mutex_guard l(&r->mutex);
    for (uint32_t i = 0; i < r->count; i++) r->devices[i].available = 0;
  }
  start_register(*r);
}

void *nexo_register(void *arg) {
  tmd_client &r = *static_cast<tmd_client *>(arg);
  const nexo_idl_service_object *svc = tmd_get_service_object();
  {
    vekt_mutex_guard l(&r.mutex);
    if (r.client) nexo_client_release(r.client);
    r.client = 0;
  }
  nexo_client_os_params os{};
  os.sig = 1;
  nexo_client_type notifier = 0;
  if (nexo_client_notifier_init(svc, &os, &notifier) != 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 0, "nexo: nexo_client_notifier_init failed.");
    return nullptr;
  }
  nexo_client_type client = 0;
  // Waits without time-out: the modem's service comes when the modem does.
  if (nexo_client_init_instance(svc, r.instance, nullptr, nullptr, &os, 0, &client) != 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s thermal mitigation not available.", r.name);
    nexo_client_release(notifier);
    return nullptr;
  }
  {
    vekt_mutex_guard l(&r.mutex);
    r.client = client;
  }
  if (!verify_tmd_device(r)) {
    vekt_mutex_guard l(&r.mutex);
    nexo_client_release(r.client);
    r.client = 0;
    nexo_client_release(notifier);
    return nullptr;
  }
  nexo_client_register_error_cb(client, nexo_clnt_error_cb, &r);
  thermal_log_printf(THERMAL_LOG_INFO, 1, "%s thermal mitigation available.", r.name);
  {
    vekt_mutex_guard l(&r.mutex);
    for (uint32_t i = 0; i < r.count; i++) {
      tmd_entry &e = r.devices[i];
      if (!e.available) {
        thermal_log_printf(THERMAL_LOG_DEBUG, 3, "%s: %s not supported for clnt %s", "nexo_register", e.tmd_device_id,
                           r.name);
        continue;
      }
      int32_t rc = send_level(r, e.tmd_device_id, e.requested_level);
      if (rc == 0)
        thermal_log_printf(THERMAL_LOG_INFO, 3, "ACTION: %s - Pending request: %s mitigation succeeded for level %d.",
                           r.name, e.display_name, (int)e.requested_level);
      else
        thermal_log_printf(THERMAL_LOG_ERROR, 4, "(%s) %s mitigation failed with %d for level %d", r.name,
                           e.display_name, (int)rc, (int)e.requested_level);
    }
  }
  nexo_client_release(notifier);
  return nullptr;
}

void start_register(tmd_client &r) {
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, r.thread_name);
  vekt_thread_attr_set_stack_size(&attr, 0x1000);
  vekt_thread_attr_set_priority(&attr, (uint16_t)vekt_thread_get_priority(vekt_thread_get_id()));
  r.thread_started = vekt_thread_create(&r.thread, &attr, nexo_register, &r) == 0;
  if (!r.thread_started) thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: thread not started", r.thread_name);
}

int init_generic_devs(void) {
  for (const tmd_row &r : kRows) {
    int rc = generic_dev_add(&r);
    if (rc) {
      thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: failed to add %s device.", "init_generic_devs", r.name);
      return rc;
    }
  }
  return 0;
}

int devices_init(void) {
  // The "ADSP" record is prepared but never started: its levels are only
  // recorded.
  vekt_pimutex_init(&g_modem.mutex);
  vekt_pimutex_init(&g_adsp.mutex);
  if (!tmd_get_service_object()) thermal_log_printf(THERMAL_LOG_ERROR, 0, "nexo: tmd_get_service_object failed.");
  else start_register(g_modem);
  int rc = init_generic_devs();
  if (rc) thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: Init generic TMDs failed %d", "devices_init", rc);
  vekt_pimutex_init(&g.vdd_mutex);
  thermal_log_printf(THERMAL_LOG_STATS, 1, "Device ( vdd_restriction:%d )", (int)g.vdd_state);
  if (vdd_restrict_nexo_request(g.vdd_state))
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Error setting init NEXO req", "vdd_rstr_init");
  static const char *const kFloors[] = {"/vdd/mx/active_floor", "/vdd/cx/active_floor"};
  npa_resources_available(2, kFloors, vdd_rstr_npa_avail_cb, nullptr);
  uint32_t code = thermal_chip_family_code();
  g.mx_enabled = code >= 2 && code <= 6;
  g.cx_enabled = code == 4;
  if (g.mx_enabled) {
    vekt_pimutex_init(&g.mx_mutex);
    thermal_log_printf(THERMAL_LOG_STATS, 1, "Device ( mx_min_request:%d )", (int)g.mx_state);
    npa_resource_available("/vdd/mx", mx_avail, nullptr);
  }
  if (g.cx_enabled) {
    vekt_pimutex_init(&g.cx_mutex);
    thermal_log_printf(THERMAL_LOG_STATS, 1, "Device ( cx_min_request:%d )", (int)g.cx_state);
    npa_resource_available("/vdd/cx", cx_avail, nullptr);
  }
  vekt_pimutex_init(&g.cpu_mutex);
  thermal_log_printf(THERMAL_LOG_STATS, 1, "Device (cpu_request_init:%d )", 0);
  npa_resource_available("/clk/cpu", cpu_req_npa_avail_cb, nullptr);
  return rc;
}

int32_t thermal_tmd_requested_level(const char *record, const char *id) {
  tmd_client *r = strcmp(record, "MODEM") == 0 ? &g_modem : strcmp(record, "ADSP") == 0 ? &g_adsp : nullptr;
  if (!r) return -1;
  vekt_mutex_guard l(&r->mutex);
  for (uint32_t i = 0; i < r->count; i++)
    if (strcmp(r->devices[i].tmd_device_id, id) == 0) return r->devices[i].requested_level;
  return -1;
}

void thermal_devices_reset(void) {
  g = npa_devices{};
  g_chipinfo = nullptr;
  g_chipinfo_tried = false;
  g_modem.client = g_adsp.client = 0;
  g_modem.thread_started = g_adsp.thread_started = false;
  for (tmd_client *r : {&g_modem, &g_adsp})
    for (uint32_t i = 0; i < r->count; i++) r->devices[i].requested_level = r->devices[i].available = 0;
}
