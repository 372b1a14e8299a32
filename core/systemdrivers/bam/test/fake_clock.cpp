// The driver tests' clock device: a DAL driver of 0x2000145 behind the clock
// device's interface.
#include "fake_clock.h"

#include <map>

#include "clock.h"
#include "appsfw_image.h"
#include "dal_drivers.h"
#include "dal_stub.h"

namespace {

struct clk {
  std::string name;
  int enabled = 0;
  uint32_t hz = 0;
  uint32_t divider = 1;
};

std::map<std::string, clk> *g_clocks;
bool g_fail_enable;

clk *of(ClockIdType id) { return reinterpret_cast<clk *>(id); }

int get_id(DalDeviceHandle *, const char *name, ClockIdType *id) {
  if (!name || !id) return CLOCK_ERROR_INVALID_PARAMETER;
  clk &c = (*g_clocks)[name];
  c.name = name;
  *id = reinterpret_cast<ClockIdType>(&c);
  return 0;
}
int enable(DalDeviceHandle *, ClockIdType id) {
  if (!id) return CLOCK_ERROR_INVALID_PARAMETER;
  if (g_fail_enable) return CLOCK_ERROR_INTERNAL;
  of(id)->enabled++;
  return 0;
}
int disable(DalDeviceHandle *, ClockIdType id) {
  if (!id) return CLOCK_ERROR_INVALID_PARAMETER;
  if (of(id)->enabled) of(id)->enabled--;
  return 0;
}
int set_freq(DalDeviceHandle *, ClockIdType id, uint32_t f, uint32_t match, uint32_t *result) {
  if (!id) return CLOCK_ERROR_INVALID_PARAMETER;
  uint32_t unit = match >= 32 ? 1000000 : match >= 16 ? 1000 : 1;
  of(id)->hz = f * unit;
  if (result) *result = f;
  return 0;
}
int set_div(DalDeviceHandle *, ClockIdType id, uint32_t d) {
  if (!id) return CLOCK_ERROR_INVALID_PARAMETER;
  of(id)->divider = d;
  return 0;
}
int invert(DalDeviceHandle *, ClockIdType, uint32_t) { return 0; }
int reset(DalDeviceHandle *, ClockIdType, uint32_t) { return 0; }
int is_enabled(DalDeviceHandle *, ClockIdType id, uint32_t *on) {
  *on = of(id)->enabled > 0;
  return 0;
}
int is_on(DalDeviceHandle *, ClockIdType id, uint32_t *on) {
  *on = of(id)->enabled > 0;
  return 0;
}
int get_freq(DalDeviceHandle *, ClockIdType id, uint32_t *hz) {
  *hz = of(id)->hz;
  return 0;
}

DalDeviceContext g_device;
DalDriverContext g_driver = {nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, &g_device};
DalClientContext g_client;
extern const ClockInterface kInterface;
constexpr dal_stub_desc kStub = {&g_driver, &g_client, 0, &kInterface.base, CLOCK_INTERFACE_VERSION,
                                 nullptr, nullptr, DAL_ERROR, true};
// The buses use slots 9 to 18 only; the rest of the interface stays empty.
constexpr ClockInterface kInterface = {dal_stub<kStub>::base, get_id, enable, disable, set_freq, set_div,
                                       invert, reset, is_enabled, is_on, get_freq,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const DalDeviceId kIds[] = {DALDEVICEID_CLOCK};
bool g_present;
// While absent the device refuses every attach, so a driver sees the image
// without a clock driver whatever the system's driver list holds.
int attach(const char *name, DalDeviceId id, DalDeviceHandle **h) {
  return g_present ? dal_stub<kStub>::attach(name, id, h) : DAL_ERROR;
}
const DalDriverInfo kInfo = {attach, 1, kIds};
const DalDriverInfo *const kDrivers[] = {&kInfo};
const DalDriverList kList = {1, kDrivers};

}  // namespace

namespace fclk {

void stand_in() {
  g_present = false;
  // The lists are searched in their slots' order: the system list gives up
  // its slot for a moment so that this device is found before the real one.
  DalDev_DeregisterDriverList(&dal_system_driver_list);
  DalDev_RegisterDriverList(&kList);
  DalDev_RegisterDriverList(&dal_system_driver_list);
}

void leave() {
  g_present = false;
  DalDev_DeregisterDriverList(&kList);
}

void install() {
  delete g_clocks;
  g_clocks = new std::map<std::string, clk>();
  g_fail_enable = false;
  g_device = DalDeviceContext{};
  g_driver.initialised = 0;
  g_driver.refs = 0;
  g_client = DalClientContext{};
  g_present = true;
}

void uninstall() { g_present = false; }

int enabled(const std::string &name) { return g_clocks->count(name) ? (*g_clocks)[name].enabled : 0; }
uint32_t frequency(const std::string &name) { return g_clocks->count(name) ? (*g_clocks)[name].hz : 0; }
uint32_t divider(const std::string &name) { return g_clocks->count(name) ? (*g_clocks)[name].divider : 0; }
void fail_enable(bool fail) { g_fail_enable = fail; }

}  // namespace fclk
