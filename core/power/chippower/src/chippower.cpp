// The chip power device: the callbacks registered with it, then the PMIC's
// reset configuration, and the power hold dropped. The power goes with the
// hold; if it does not, the watchdog is kicked for a bounded while and the
// error path takes over, rather than kicking for ever on a chip that stays
// up with nothing running.
#include <string.h>

#include "chippower.h"
#include "dal_stub.h"
#include "dog.h"
#include "err.h"
#include "err_action.h"
#include "memheap.h"
#include "pm.h"
#include "scm.h"
#include "smsm.h"
#include "timetick.h"
#include "tx_api.h"
#include "vekt.h"
#include "board.h"

namespace {
constexpr uint32_t kPowerHold = 0x004AB000u;
constexpr uint32_t kResetBit = 0x40000u;

struct callback_record {
  DalChipPower_Callback fn;
  void *argument;
  callback_record *next;
};

struct chippower_state {
  bool ready;
  vekt_mutex_t mutex;
  callback_record *head;
};
chippower_state g;

constexpr err_fatal_const kNoMutex = {__LINE__, ERR_FATAL_FORMAT, "chippower.cpp"};
constexpr err_fatal_const kPowerStayed = {__LINE__, ERR_FATAL_FORMAT, "chippower.cpp"};

int device_init(DalDeviceHandle *) {
  if (!g.ready) {
    if (vekt_pimutex_init(&g.mutex) != 0) err_fatal_raise(&kNoMutex, 0, 0, 0);
    g.ready = true;
  }
  return DAL_SUCCESS;
}

// Each record is taken off the list as its callback is called, so a
// callback that registers another sees it called too.
void call_callbacks(uint32_t reset) {
  if (!g.ready) return;
  vekt_pimutex_lock(&g.mutex);
  while (callback_record *r = g.head) {
    g.head = r->next;
    r->fn(r->argument, reset, 0, 0);
    sys_free(r);
  }
  vekt_pimutex_unlock(&g.mutex);
}

[[noreturn]] void common_tail() {
  tx_interrupt_control(TX_INT_DISABLE);
  // Neither call's failure may keep the power: the hold still drops.
  (void)tz_dload_cookie_write_nolock(0);
  dog_set_mode(0);
  const uint32_t words[2] = {1, 0};
  (void)tz_secure_cfg_call(words);
  board_reg_write32(kPowerHold, 0);
  for (uint32_t i = 0; i < CHIPPOWER_KICKS_BEFORE_FATAL; i++) {
    dog_hw_kick_nolock();
    busywait_us(CHIPPOWER_KICK_INTERVAL_US);
  }
  err_fatal_raise(&kPowerStayed, kPowerHold, 0, 0);
}

int op_power_off(DalDeviceHandle *) {
  call_callbacks(0);
  pm_pon_reset_cfg_a(0, 4);
  common_tail();
}

int op_reset(DalDeviceHandle *) {
  call_callbacks(1);
  smstate_modify(SMSM_APPS_STATE, 0, kResetBit);
  // A failed write does not stop the reset: the power hold still drops.
  pm_comm_write_byte_mask(0, 0x085A, 0x80, 0x00, 0);
  busywait_us(310);
  pm_comm_write_byte_mask(0, 0x085A, 0x0F, 0x04, 0);
  pm_comm_write_byte_mask(0, 0x085A, 0x80, 0x80, 0);
  pm_comm_write_byte_mask(0, 0x0880, 0x02, 0x00, 0);
  common_tail();
}

int op_register_callback(DalDeviceHandle *, DalChipPower_Callback fn, void *argument) {
  auto *r = static_cast<callback_record *>(sys_malloc(sizeof(callback_record)));
  if (!r) return -1;
  *r = {fn, argument, nullptr};
  vekt_pimutex_lock(&g.mutex);
  callback_record **tail = &g.head;
  while (*tail) tail = &(*tail)->next;
  *tail = r;
  vekt_pimutex_unlock(&g.mutex);
  return 0;
}

struct DalChipPower {
  DalInterface base;
  int (*PowerOff)(DalDeviceHandle *);
  int (*Reset)(DalDeviceHandle *);
  int (*RegisterCallback)(DalDeviceHandle *, DalChipPower_Callback, void *);
};

DalDeviceContext g_device;
DalDriverContext g_driver = {
    .driver_init = nullptr,
    .driver_deinit = nullptr,
    .device_count = 1,
    .device_size = sizeof(DalDeviceContext),
    .initialised = 0,
    .refs = 0,
    .devices = &g_device,
};
DalClientContext g_client;
extern const DalChipPower kInterface;
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = &g_client,
    .client_size = 0,
    .iface = &kInterface.base,
    .version = DAL_VERSION(1, 0),
    .device_init = device_init,
    .device_deinit = nullptr,
    .sys_request_status = DAL_SUCCESS,
    .no_props = true,
};
constexpr DalChipPower kInterface = {
    .base = dal_stub<kStub>::base,
    .PowerOff = op_power_off,
    .Reset = op_reset,
    .RegisterCallback = op_register_callback,
};
const DalDeviceId kIds[] = {DALDEVICEID_CHIPPOWER};

const DalChipPower *ops(DalDeviceHandle *h) {
  return reinterpret_cast<const DalChipPower *>(DalDev_Iface(h, DALDEVICEID_CHIPPOWER));
}
}  // namespace

extern const DalDriverInfo chippower_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 1, .ids = kIds};

extern "C" int DalChipPower_PowerOff(DalDeviceHandle *h) {
  const DalChipPower *t = ops(h);
  return t ? t->PowerOff(h) : DAL_ERROR;
}
extern "C" int DalChipPower_Reset(DalDeviceHandle *h) {
  const DalChipPower *t = ops(h);
  return t ? t->Reset(h) : DAL_ERROR;
}
extern "C" int DalChipPower_RegisterCallback(DalDeviceHandle *h, DalChipPower_Callback callback, void *argument) {
  const DalChipPower *t = ops(h);
  if (!t || !callback) return DAL_ERROR;
  return t->RegisterCallback(h, callback, argument);
}

extern "C" void chippower_reset_state(void) { g = chippower_state{}; }
