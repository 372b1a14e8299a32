// The error services' reach above the platform: the image hands the fatal
// path the real secure monitor, shared log, system monitor, watchdog, F3
// trace and drivers, so the error library links none of them.
#include "appsfw_image.h"
#include "chippower.h"
#include "dal.h"
#include "dog.h"
#include "err_hooks.h"
#include "f3_msg.h"
#include "f3_trace.h"
#include "scm.h"
#include "sfr_buffer.h"
#include "smem_log.h"
#include "sys_m.h"
#include "time_genoff.h"
#include "timetick.h"

static_assert(ERR_SFR_BYTES == ERR_SFR_BUFFER_SIZE);
static_assert(ERR_SCM_ARG_BLOCK_WORDS == SCM_ARG_BLOCK_WORDS);
static_assert(DAL_SUCCESS == 0);

namespace {

// The path's F3 records, at the lines the dump tools know them by. The
// build keeps no table of format hashes, so the records carry their texts.
alignas(4) constexpr char kInitDoneText[] = "err.c:err_init done";
alignas(4) constexpr char kExceptionText[] = "err.c:ExIPC: Page Fault @ %lx, and instruction addr: %x, TID: %x";
alignas(4) constexpr char kNoPowerDeviceText[] = "err.c:err_init: no reset and power device";
alignas(4) constexpr char kItemUnreadText[] = "err_nv.c:err_nv_read: item %d not read";
constexpr f3_msg_const kInitDoneRecord = {287, 100, F3_LVL_HIGH, {kInitDoneText}};
constexpr f3_msg_const kNoPowerDeviceRecord = {258, 100, F3_LVL_ERROR, {kNoPowerDeviceText}};
constexpr f3_msg_const kExceptionRecord = {111, 100, F3_LVL_FATAL, {kExceptionText}};
constexpr f3_msg_const kItemUnreadRecord = {121, 100, F3_LVL_ERROR, {kItemUnreadText}};

int attach_power_device(void **device) {
  DalDeviceHandle *h = nullptr;
  int rc = DalDev_AttachById(DALDEVICEID_CHIPPOWER, &h);
  *device = h;
  return rc;
}

int attach_system_timer(void **timer) {
  DalDeviceHandle *h = nullptr;
  int rc = DalDev_AttachByName(TIMETICK_DEVICE_NAME, &h);
  *timer = h;
  return rc;
}

int read_system_timer(void *timer, uint64_t *tick) {
  return timetick_read_count64(static_cast<DalDeviceHandle *>(timer), tick);
}

// The time services' get takes no lock: the offsets are read as they stand.
void read_time_of_day(uint64_t *stamp) {
  qword_type q{};
  time_get(&q);
  *stamp = (uint64_t)q.high << 32 | q.low;
}

uint32_t register_settings(uint32_t slot, uint8_t first, uint8_t last, const nv_item_entry *items,
                           const char *folder) {
  return nv_group_register(&nv_group_err, slot, first, last, items, folder);
}

uint32_t write_setting_default(uint32_t index, const nv_item_entry *items, const char *folder, uint8_t value) {
  return nv_group_write_default(&nv_group_err, index, items, folder, value);
}

uint32_t read_setting(uint8_t id, uint32_t size, void *out) { return nv_group_read(&nv_group_err, id, size, out); }

void report_init_done() { f3_msg_send0(&kInitDoneRecord); }
void report_no_power_device() { f3_msg_send0(&kNoPowerDeviceRecord); }
void report_setting_unread(uint32_t id) { f3_msg_send1(&kItemUnreadRecord, id); }
void report_exception(uint32_t fault_address, uint32_t instruction, uint32_t thread) {
  f3_msg_send3(&kExceptionRecord, fault_address, instruction, thread);
}

}  // namespace

extern "C" const err_fatal_hooks err_fatal_image_hooks = {
    .attach_power_device = attach_power_device,
    .attach_system_timer = attach_system_timer,
    .read_system_timer = read_system_timer,
    .register_settings = register_settings,
    .write_setting_default = write_setting_default,
    .read_setting = read_setting,
    .host_attached = sys_m_host_attached,
    .report_init_done = report_init_done,
    .report_no_power_device = report_no_power_device,
    .report_setting_unread = report_setting_unread,
    .report_exception = report_exception,
    .read_time_of_day = read_time_of_day,
    .kick_watchdog = dog_hw_kick_nolock,
    .bite_watchdog = dog_force_bite,
    .trace_fatal_error = f3_trace_err_fatal,
    .retain_trace = f3_trace_retain,
    .notify_secure_world = scm_call_nolock,
    .write_shared_log = smem_log_event6_raw,
    .sfr_buffer = sys_m_sfr_get,
    .sfr_locked = sys_m_sfr_locked,
    .tell_modem = sys_m_smp2p_set_nolock,
    .modem_ack = sys_m_smp2p_get_ack,
    .tell_secure_world_action = scm_call_block_nolock,
    .write_dload_cookie = tz_dload_cookie_write,
    .write_dload_cookie_nolock = tz_dload_cookie_write_nolock,
};
