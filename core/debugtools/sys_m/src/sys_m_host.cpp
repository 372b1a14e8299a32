// The system monitor's side towards an external host, on platforms that have
// one: the host's text commands, the answers sent back on the host stream,
// and the host-interface lines (the error line and the acknowledgement line).
#include <string.h>

#include "dal.h"
#include "dalprop.h"
#include "dsm_packet.h"
#include "dsm_pool.h"
#include "err.h"
#include "sfr_buffer.h"
#include "sio.h"
#include "sys_m.h"
#include "sys_m_internal.h"
#include "tlmm.h"

namespace {

constexpr uint32_t kCompareBytes = 50;
constexpr uint32_t kLineLow = 0, kLineHigh = 1;  // TLMM_GpioOut's levels
constexpr char kSfrReturn[] = "ssr:return:";
constexpr char kUnknownSuffix[] = ":unknown";
constexpr err_fatal_const kNoLines = {__LINE__, ERR_FATAL_FORMAT, "sys_m.c"};
constexpr err_fatal_const kNoTlmm = {__LINE__, ERR_FATAL_FORMAT, "sys_m.c"};
constexpr err_fatal_const kLineConfig = {__LINE__, ERR_FATAL_FORMAT, "sys_m.c"};

// The host-interface lines of this platform, as "pl_info_struct_arr" of
// "tms_sys_m" gives their GPIO numbers; the configuration words' other bits
// (drive, pull) are the platform's.
struct sys_m_host_lines {
  uint32_t error_gpio;
  uint32_t ack_gpio;
};

// What the host's lines and stream look like once sys_m_gpio_init ran.
struct sys_m_host_state {
  DalDeviceHandle *tlmm;
  uint32_t error_config;
  uint32_t ack_config;
  uint8_t lines_ready;
  // Nothing binds the host stream in this image (device-mapper service 9
  // has no registered handlers), so it stays closed.
  sio_stream_id stream = SIO_NO_STREAM_ID;
  char command[kCompareBytes + 1];
} g_host;

// Both lines are outputs: the error line rests low and rises on an error;
// the acknowledgement line rests high and drops to acknowledge.
uint32_t line_config(uint32_t gpio, uint32_t rest) {
  return TLMM_GPIO_CFG_OUT(gpio & TLMM_GPIO_PIN_MASK, 0, TLMM_GPIO_OUTPUT, 0, 0, rest);
}

}  // namespace

// Reported by the modem as {event name, processor, kind}: kind 2 before a
// shutdown, 1 after a power-up, as the subsystem event's codes count them.
extern const sys_m_notification sys_m_notifications[SYS_M_NOTIFICATION_COUNT] = {
    {"ssr:modem:before_shutdown", "modem", 2},         {"ssr:wcnss:before_shutdown", "wcnss", 2},
    {"ssr:dsps:before_shutdown", "dsps", 2},           {"ssr:gnss:before_shutdown", "gnss", 2},
    {"ssr:ext_modem:before_shutdown", "ext_modem", 2}, {"ssr:lpass:before_shutdown", "lpass", 2},
    {"ssr:adsp:before_shutdown", "adsp", 2},           {"ssr:modem:after_powerup", "modem", 1},
    {"ssr:wcnss:after_powerup", "wcnss", 1},           {"ssr:dsps:after_powerup", "dsps", 1},
    {"ssr:gnss:after_powerup", "gnss", 1},             {"ssr:ext_modem:after_powerup", "ext_modem", 1},
    {"ssr:lpass:after_powerup", "lpass", 1},           {"ssr:adsp:after_powerup", "adsp", 1},
};

// The host's command is judged on its first 50 bytes; what it asks for is
// carried out by the task.
sys_m_host_verdict sys_m_host_judge(const char *text, uint32_t length) {
  char cmd[kCompareBytes + 1] = {};
  memcpy(cmd, text, length < kCompareBytes ? length : kCompareBytes);
  static const struct {
    const char *command;
    sys_m_host_action action;
    const char *answer;
  } kCommands[] = {
      {"ssr:shutdown", sys_m_host_action::reset, "ssr:ack"},
      {"system:reset", sys_m_host_action::reset, "system:ack"},
      {"ssr:poweroff", sys_m_host_action::poweroff, "ssr:ack"},
      {"system:shutdown", sys_m_host_action::poweroff, "system:ack"},
      {"ssr:retrieve:sfr", sys_m_host_action::send_sfr, nullptr},
  };
  sys_m_host_verdict v{};
  v.notification = -1;
  for (int i = 0; i < (int)SYS_M_NOTIFICATION_COUNT; i++)
    if (!strcmp(cmd, sys_m_notifications[i].event)) v.notification = i;
  for (const auto &c : kCommands) {
    if (strcmp(cmd, c.command)) continue;
    v.action = c.action;
    strcpy(v.answer, c.answer ? c.answer : "");
    return v;
  }
  v.action = v.notification >= 0 ? sys_m_host_action::notify : sys_m_host_action::answer;
  if (v.notification >= 0) {
    strcpy(v.answer, "ssr:ack");
  } else if (strstr(cmd, "info:version")) {
    strcpy(v.answer, "info:version:0:1");
  } else {
    const size_t field = strcspn(cmd, ":");
    if ((field == 3 && !strncmp(cmd, "ssr", 3)) || (field == 4 && !strncmp(cmd, "info", 4))) {
      memcpy(v.answer, cmd, field);
      strcpy(v.answer + field, kUnknownSuffix);
    } else {
      strcpy(v.answer, "err:unknown");
    }
  }
  return v;
}

void sys_m_host_receive(const char *text, uint32_t length) {
  memset(g_host.command, 0, sizeof g_host.command);
  memcpy(g_host.command, text, length < kCompareBytes ? length : kCompareBytes);
  sys_m_host_command_raise();
}

const char *sys_m_host_command() { return g_host.command; }

extern "C" uint32_t sys_m_send_to_host(const char *text, uint32_t length) {
  if (!sys_m_host_attached() || g_host.stream == SIO_NO_STREAM_ID || length > 0xFFFFu) return 0;
  dsm_item_type *item = nullptr;
  if (dsm_pushdown_tail(&item, text, (uint16_t)length, &dsm_small_item_pool, __FILE__, __LINE__) != length) {
    dsm_free_packet(&item, __FILE__, __LINE__);
    return 0;
  }
  sio_transmit(g_host.stream, item);
  return length;
}

void sys_m_host_ack_line_low() {
  if (g_host.lines_ready) (void)TLMM_GpioOut(g_host.tlmm, g_host.ack_config, kLineLow);
}

extern "C" void sys_m_error_line_raise(void) {
  if (g_host.lines_ready && sys_m_host_attached())
    (void)TLMM_GpioOut(g_host.tlmm, g_host.error_config, kLineHigh);
}

// Only a host-attached platform has the lines; one that has a host but no
// description of them cannot be driven and is a fault of the build.
extern "C" void sys_m_gpio_init(void) {
  if (!sys_m_host_attached()) return;
  DalPropHandle props;
  DalPropValue v{};
  if (DalProp_GetHandleByName("tms_sys_m", &props) != DAL_SUCCESS ||
      DalProp_GetValue(&props, "pl_info_struct_arr", 0, &v) != DAL_SUCCESS || v.length < sizeof(sys_m_host_lines))
    err_fatal_raise(&kNoLines, 0, 0, 0);
  const auto *lines = reinterpret_cast<const sys_m_host_lines *>(static_cast<uintptr_t>(v.value));
  if (DalDev_AttachById(DALDEVICEID_TLMM, &g_host.tlmm) != DAL_SUCCESS || !g_host.tlmm)
    err_fatal_raise(&kNoTlmm, 0, 0, 0);
  g_host.error_config = line_config(lines->error_gpio, TLMM_GPIO_OUTPUT_LOW);
  g_host.ack_config = line_config(lines->ack_gpio, TLMM_GPIO_OUTPUT_HIGH);
  if (TLMM_ConfigGpio(g_host.tlmm, g_host.error_config, 1) != DAL_SUCCESS ||
      TLMM_ConfigGpio(g_host.tlmm, g_host.ack_config, 1) != DAL_SUCCESS)
    err_fatal_raise(&kLineConfig, 0, 0, 0);
  g_host.lines_ready = 1;
}

// On a host-attached platform the host reads the SFR as a return report.
void sys_m_host_sfr_init() {
  if (!sys_m_host_attached()) return;
  char *sfr = sys_m_sfr_get();
  if (strncmp(sfr, kSfrReturn, sizeof kSfrReturn - 1)) memcpy(sfr, kSfrReturn, sizeof kSfrReturn);
}

void sys_m_host_reset_state() { g_host = sys_m_host_state{}; }
