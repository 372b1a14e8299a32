// VBUS detection: the GPIO's change interrupt queues a deferred call, which
// reads VBUS (from the charger when it answers, else from the GPIO), tells
// the USB stack and, while the modem's PMIC application service is there,
// the modem. The detection starts at start-up, so the modem hears of VBUS
// whether or not a USB stack registers; a USB stack that registers later
// has its callback stored and told the state at once.
#include "pmapp_vbus.h"

#include "adc.h"
#include "batt.h"
#include "chipinfo.h"
#include "dal.h"
#include "dsr.h"
#include "f3_msg.h"
#include "i2c.h"
#include "nexo_client.h"
#include "pm.h"
#include "spmi.h"
#include "vekt.h"

namespace {
constexpr uint8_t kCharger = 0x12;
constexpr uint32_t kPlatformNoVbus = 15;
constexpr uint32_t kPmicModel = 36;
constexpr uint16_t kGpioPeriph = 0x00C0;
const I2cClientConfig kConfig = {100, 2500, 0, 0};

// One instance serves the registration, the interrupt, the deferred call and the NEXO notifier.
// Where these hand the callback or the modem client to each other, the mutex guards the copy and
// is released before the copy is used, so neither the USB callback nor a NEXO call runs under it.
struct vbus_state {
  uint8_t chargerPresent;
  uint8_t nexoConnected;
  uint8_t initialised;
  uint8_t last_vbus;
  uint8_t sent_valid, sent_vbus;  // the level the modem was last told, while connected
  pmapp_usb_vbus_cb callback;
  DalDeviceHandle *spmi;
  pm_pmic_info info;
  dsr_obj *deferred;
  uint32_t interrupts, lost_deferrals, runs, reports;
  nexo_client_type client, notifier;
  nexo_client_os_params os_params;
  vekt_mutex_t mutex;
  bool mutex_ready;
  pmapp_vbus_report_req req;
  pmapp_vbus_report_resp resp;
};
vbus_state g;

// The mutex is made on first use, since resetting g wipes it together with its ready flag. The
// registration locks once before it hooks up the interrupt, so the mutex exists by then.
void lock() {
  if (!g.mutex_ready) {
    vekt_pimutex_init(&g.mutex);
    g.mutex_ready = true;
  }
  vekt_pimutex_lock(&g.mutex);
}
void unlock() { vekt_pimutex_unlock(&g.mutex); }

// A scoped I2C link to the charger: the destructor closes what open() left open, so the
// registration can return early from a failed set-up. A null h means there is no link.
struct link {
  DalDeviceHandle *h = nullptr;
  bool open() {
    if (DalDev_AttachById(DALDEVICEID_I2C_DEVICE_2, &h) != DAL_SUCCESS || !h) return (h = nullptr), false;
    if (h->iface->Open(h, 1) != DAL_SUCCESS) {
      DalDev_Detach(h);
      h = nullptr;
      return false;
    }
    return true;
  }
  // A second call finds h null and answers true, which lets the destructor follow an explicit
  // close. The handle is detached even when Close fails, and the failure is still returned.
  bool close() {
    if (!h) return true;
    bool ok = h->iface->Close(h) == DAL_SUCCESS;
    DalDev_Detach(h);
    h = nullptr;
    return ok;
  }
  ~link() { close(); }
  // The register number is written and its byte read back in one batch of two transfers. A batch
  // that succeeds without delivering the byte counts as a failure too.
  bool read(uint8_t reg, uint8_t *out) {
    I2cBuffDesc wd = {&reg, 1}, rd = {out, 1};
    I2cTransfer t[2] = {{&wd, 1, 1, kCharger, I2C_WRITE, I2C_SEQ_FIRST, 0}, {&rd, 1, 1, kCharger, I2C_READ, I2C_SEQ_LAST, 0}};
    I2cSequence s = {t, 2};
    I2cIoResult r{};
    return DalI2C_BatchTransfer(h, &s, &kConfig, &r) == DAL_SUCCESS && r.read == 1;
  }
  bool write(uint8_t reg, uint8_t value) {
    uint8_t b[2] = {reg, value};
    I2cBuffDesc d = {b, 2};
    I2cTransfer t = {&d, 1, 2, kCharger, I2C_WRITE, I2C_SEQ_ALONE, 0};
    uint32_t moved = 0;
    return DalI2C_Write(h, &t, &kConfig, &moved) == DAL_SUCCESS && moved == 2;
  }
};

// This sequence is the VBUS detection's own, not the battery driver's.
bool configure_charger(link &l) {
  uint8_t v = 0;
  l.read(0x30, &v);
  bool ok = l.write(0x30, (uint8_t)(v | 0x80));
  DalDeviceHandle *adc = nullptr;
  adc_input_props props{};
  adc_result r{};
  bool id_ok = DalDev_AttachById(DALDEVICEID_ADC, &adc) == DAL_SUCCESS && adc &&
               Adc_GetInputProperties(adc, "BATT_ID", 0, &props) == 0 && Adc_Read(adc, &props, &r) == 0 &&
               r.eStatus == ADC_RESULT_VALID;
  if (adc) DalDev_Detach(adc);
  if (!ok || !id_ok) return false;
  // The window reaches 15 percent either side of 7500, both ends included: 7500 - 1125 = 6375 and
  // 7500 + 1125 = 8625.
  if (r.nPhysical >= 6375 && r.nPhysical <= 8625) {
    l.read(0x30, &v);
    // The write stands before && so that it is attempted even after an earlier one failed, while
    // ok stays false once it is false.
    ok = l.write(0x30, (uint8_t)(v | 0x02)) && ok;
  }
  ok = l.write(0x09, 0x01) && ok;
  l.read(0x04, &v);
  ok = l.write(0x04, (uint8_t)((v & ~0x03u) | 0x02)) && ok;
  l.read(0x06, &v);
  // Bits 4 and 5 become binary 10 and the others keep their values: 0x1F gives 0x0F, then 0x2F.
  ok = l.write(0x06, (uint8_t)((v & ~0x30u) | 0x20)) && ok;
  return ok;
}

void async_done(nexo_client_type, uint32_t, void *, uint32_t, void *, int32_t result) {
  if (result != 0) F3_MSG_SPRINTF(0, F3_LVL_MED, "Info: %s: async cb err %d", "pmapp_nexo_msg_async_cb", result);
  else F3_MSG_SPRINTF(0, F3_LVL_MED, "Info: %s: sent vbus %d", "pmapp_nexo_msg_async_cb", g.req.vbus);
}

void send_report(uint8_t vbus, const char *who) {
  lock();
  nexo_client_type c = g.nexoConnected ? g.client : 0;
  unlock();
  if (!c) return;
  // The send returns before the answer arrives, so the request and the response sit in g and not
  // on this stack.
  g.req = pmapp_vbus_report_req{1, vbus};
  int32_t rc = nexo_client_send_msg_async(c, PMAPP_VBUS_REPORT, &g.req, sizeof g.req, &g.resp, sizeof g.resp,
                                          async_done, nullptr, nullptr);
  if (rc != 0) {
    F3_MSG_SPRINTF(0, F3_LVL_MED, "Info: %s: nexo send err %d", who, rc);
    return;
  }
  g.reports++;
  // Marked when the send is accepted, not when the answer comes. A refused send leaves the marks
  // alone, so a later run that finds a level differing from them tries again.
  g.sent_valid = 1;
  g.sent_vbus = vbus;
}

void deferred(dsr_obj *, void *, void *) {
  uint8_t vbus = 0;
  if (!g.chargerPresent) {
    uint8_t st = 0;
    pm_comm_read_byte(0, 0xC010, &st, 0);
    vbus = st & 1;
  } else {
    link l;
    if (!l.open()) return;
    uint8_t regs[5] = {};
    // Registers 0x38 to 0x3C are read in turn and VBUS is bit 2 of the last: regs[4] = 0x04 gives
    // (0x04 >> 2) & 1 = 1.
    for (uint8_t i = 0; i < 5; i++) l.read((uint8_t)(0x38 + i), &regs[i]);
    if (!l.close()) return;
    vbus = (regs[4] >> 2) & 1;
  }
  // Kept for the notifier, which reports this level when the modem's service appears, without
  // reading the hardware itself.
  g.last_vbus = vbus;
  batt_vbus_note(vbus);
  lock();
  pmapp_usb_vbus_cb callback = g.callback;
  unlock();
  if (callback) callback(vbus);
  pm_comm_write_byte(0, 0xC014, 1, 0);
  // The modem hears of changes: a run for a USB stack that registered late
  // finds the level the modem already has.
  if (!g.sent_valid || g.sent_vbus != vbus) send_report(vbus, "pmapp_usb_dsr_callback");
  g.runs++;
}

// Runs in interrupt context, so it only counts and queues; the bus reads and the mutex are left to
// the deferred call.
void gpio_isr(void *, uint32_t) {
  g.interrupts++;
  if (!dsr_enqueue(g.deferred, nullptr)) g.lost_deferrals++;
}

// A NEW while connected and a GONE while not connected are ignored, so g holds at most one client.
// When the look-up or the client's set-up fails, nexoConnected stays 0 and a later NEW tries
// again.
void notify(nexo_client_type, const nexo_idl_service_object *service, uint32_t event, void *) {
  lock();
  bool connected = g.nexoConnected;
  unlock();
  if (event == NEXO_CLIENT_SERVICE_NEW && !connected) {
    nexo_service_info info{};
    int32_t rc = nexo_client_get_any_service(service, NEXO_ANY_INSTANCE, &info);
    if (rc != 0) {
      F3_MSG_SPRINTF(0, F3_LVL_MED, "Info: %s: nexo service get instance err %d", "pmapp_nexo_vbus_notify_cb_main", rc);
      return;
    }
    nexo_client_type c = 0;
    rc = nexo_client_init(&info, service, nullptr, nullptr, nullptr, &c);
    if (rc != 0) {
      F3_MSG_SPRINTF(0, F3_LVL_MED, "Info: %s: nexo client init err %d", "pmapp_nexo_vbus_notify_cb_main", rc);
      return;
    }
    lock();
    g.client = c;
    g.nexoConnected = 1;
    unlock();
    send_report(g.last_vbus, "pmapp_nexo_vbus_notify_cb_main");
  } else if (event == NEXO_CLIENT_SERVICE_GONE && connected) {
    lock();
    nexo_client_type c = g.client;
    g.client = 0;
    g.nexoConnected = 0;
    // The next connection starts with no level known to the modem: should its first report fail,
    // the next deferred run sends even an unchanged level.
    g.sent_valid = 0;
    unlock();
    // Not the waiting release: this runs on the thread that would finish
    // it, and every other client of the modem would wait with it.
    if (nexo_client_release_with_cb(c, nullptr, nullptr) != 0)
      F3_MSG_SPRINTF(0, F3_LVL_MED, "Info: %s: nexo release err", "pmapp_nexo_vbus_notify_cb_main");
  }
}

// A failed attach gives 0, which differs from kPlatformNoVbus, so the detection goes on.
uint32_t platform_type() {
  DalDeviceHandle *h = nullptr;
  uint32_t type = 0;
  if (DalDev_AttachById(DALDEVICEID_PLATFORMINFO, &h) == DAL_SUCCESS && h) {
    PlatformInfo_GetPlatform(h, &type);
    DalDev_Detach(h);
  }
  return type;
}
}  // namespace

extern "C" const nexo_idl_service_object *pmapp_vbus_service_object_v01(uint32_t major, uint32_t minor,
                                                                        uint32_t library) {
  const nexo_idl_service_object &o = pmapp_vbus::kService;
  if (major != o.idl_version || minor != o.idl_minor_version || library != o.library_version) return nullptr;
  return &o;
}

extern "C" int pmapp_usb_nexo_register(void) {
  g.os_params = nexo_client_os_params{};
  g.os_params.sig = 1;
  if (nexo_client_notifier_init(pmapp_vbus_service_object_v01(1, 10, 6), &g.os_params, &g.notifier) != 0 ||
      nexo_client_register_notify_cb(g.notifier, notify, nullptr) != 0) {
    F3_MSG_SPRINTF(0, F3_LVL_MED, "Info: %s: nexo clt notifier err %d", "pmapp_usb_nexo_register", 120);
    return 120;
  }
  return 0;
}

// The first call does the whole set-up and marks it done only at the end, so after a return of 5,
// 6 or 129 the next call starts over. Once it is done, a call can only exchange the callback and
// queue a run.
extern "C" int pmapp_usb_vbus_register(pmapp_usb_vbus_cb callback) {
  if (platform_type() == kPlatformNoVbus) return 0;
  int rc = pm_get_pmic_info(0, &g.info);
  if (rc != 0) return rc;
  if (g.initialised) {
    // Started without a USB stack: this one hears the state on the deferred
    // call's thread, as it would have at a registration of its own.
    if (!callback || !g.spmi) return 0;
    lock();
    g.callback = callback;
    unlock();
    if (!dsr_enqueue(g.deferred, nullptr)) g.lost_deferrals++;
    return 0;
  }
  {
    link l;
    if (!l.open()) {
      g.chargerPresent = 0;
      return 5;
    }
    uint8_t v = 0;
    g.chargerPresent = l.read(0x00, &v) ? 1 : 0;
    if (g.chargerPresent && !configure_charger(l)) return 6;
    l.close();
  }
  pm_comm_write_byte(0, 0xC011, 1, 0);
  pm_comm_write_byte(0, 0xC012, 1, 0);
  if (g.chargerPresent) pm_comm_write_byte(0, 0xC042, 5, 0);
  else pm_comm_write_byte(0, 0xC013, 1, 0);
  pm_comm_write_byte(0, 0xC014, 1, 0);
  pm_comm_write_byte(0, 0xC015, 1, 0);
  pm_comm_write_byte(0, 0xC040, 0, 0);
  pm_comm_write_byte(0, 0xC046, 0x80, 0);
  // Created before the interrupt is registered, because gpio_isr queues this object.
  if (!dsr_create(&g.deferred, deferred, nullptr, DSR_PRI_MEDIUM, DSR_CONTEXT_ISR)) return 129;
  int result = 0;
  if (DalDev_AttachByName("DALDEVICEID_SPMI_DEVICE", &g.spmi) == DAL_SUCCESS && g.spmi &&
      g.spmi->iface->Open(g.spmi, 1) == DAL_SUCCESS) {
    lock();
    g.callback = callback;
    unlock();
    if (Spmi_RegisterIsr(g.spmi, kGpioPeriph, 0xFF, gpio_isr, nullptr) != 0) result = 101;
  } else {
    result = 101;
  }
  // Called directly, so that the USB stack hears the present level and last_vbus is filled before
  // the notifier can report it to the modem.
  deferred(g.deferred, nullptr, nullptr);
  // The two results are combined bit by bit: 101 | 120 gives 125.
  if (pm_get_pmic_model(0) == kPmicModel) result |= pmapp_usb_nexo_register();
  g.initialised = 1;
  return result;
}

extern "C" void pmapp_vbus_init(void) {
  int rc = pmapp_usb_vbus_register(nullptr);
  if (rc != 0) F3_MSG_SPRINTF(0, F3_LVL_MED, "Info: %s: vbus detection set-up %d", "pmapp_vbus_init", rc);
}

extern "C" void pmapp_vbus_get_stats(pmapp_vbus_stats *out) {
  *out = {g.interrupts, g.lost_deferrals, g.runs, g.reports, g.chargerPresent, g.nexoConnected, g.initialised};
}

// Handles held in g are forgotten, not closed. With initialised back at 0, the next registration
// does the whole set-up.
extern "C" void pmapp_vbus_reset_state(void) { g = vbus_state{}; }
