// The task "sys_m_smp2p": the modem's "slave-kernel" entry tells of its
// failure (bit 0, its own reason text kept in the SFR), its acknowledgement
// of ours (bit 3), and its reset, power-off and shutdown-now requests.
#include <string.h>

#include "err.h"
#include "f3_msg.h"
#include "npa_resource.h"
#include "rcinit.h"
#include "sfr_buffer.h"
#include "smem.h"
#include "smp2p.h"
#include "sys_m.h"
#include "sys_m_internal.h"

namespace {

constexpr err_fatal_const kNoOutbound = {152, ERR_FATAL_FORMAT, "sys_m_smp2p.c"};
constexpr err_fatal_const kNoInbound = {159, ERR_FATAL_FORMAT, "sys_m_smp2p.c"};
constexpr err_fatal_const kWaitFailed = {190, ERR_FATAL_FORMAT, "sys_m_smp2p.c"};
constexpr err_fatal_const kReadFailed = {212, ERR_FATAL_FORMAT, "sys_m_smp2p.c"};
constexpr err_fatal_const kModemFailed = {786, ERR_FATAL_FORMAT, "sys_m_smp2p.c"};
alignas(4) constexpr char kChangeText[] = "sys_m_smp2p.c:modem smp2p value %x changed %x";
constexpr f3_msg_const kChange = {250, 0, F3_LVL_HIGH, {kChangeText}};
constexpr char kSfrPrefix[] = "ssr:return:VCX-MPSS:";
constexpr char kNoSfrText[] = "No SFR data available";

struct smp2p_state_type {
  smp2p_context_type *out;
  smp2p_context_type *in;
  uint32_t last;
  uint32_t modem_state;
  uint8_t shutdown_now_once;
};
smp2p_state_type g_smp2p;

// "ssr:return:VCX-MPSS:" and the modem's own text, bounded by the buffer and
// by the item's size: the modem's item need not be terminated.
void keep_modem_sfr() {
  char *sfr = sys_m_sfr_get();
  memset(sfr, 0, ERR_SFR_BUFFER_SIZE);
  size_t n = sizeof kSfrPrefix - 1;
  memcpy(sfr, kSfrPrefix, n);
  uint32_t size = 0;
  const char *text = static_cast<const char *>(smem_find_item(SYS_M_SFR_ITEM, &size));
  size_t len = text ? strnlen(text, size) : 0;
  if (!len) {
    text = kNoSfrText;
    len = sizeof kNoSfrText - 1;
  }
  if (len > ERR_SFR_BUFFER_SIZE - 1 - n) len = ERR_SFR_BUFFER_SIZE - 1 - n;
  memcpy(sfr + n, text, len);
  sys_m_sfr_lock();
}

void on_change(uint32_t value, uint32_t changed) {
  f3_msg_send2(&kChange, value, changed);
  uint32_t rising = changed & value;
  if (rising & SYS_M_SMP2P_ERR_FATAL) {
    g_smp2p.modem_state = SYS_M_SMP2P_ERR_ACK;
    keep_modem_sfr();
    err_fatal_raise(&kModemFailed, value, 0, 0);
  }
  if (rising & SYS_M_SMP2P_ERR_ACK) g_smp2p.modem_state = SYS_M_SMP2P_ERR_ACK;
  if (rising & SYS_M_SMP2P_RESET) sys_m_request_reset();
  if (rising & SYS_M_SMP2P_POWEROFF) sys_m_request_poweroff();
  if (rising & SYS_M_SMP2P_SHUTDOWN_NOW) {
    if (g_smp2p.shutdown_now_once) {
      g_smp2p.shutdown_now_once = 0;
    } else {
      sys_m_shutdown_now();
    }
  }
}

}  // namespace

void sys_m_smp2p_reset_state() { g_smp2p = smp2p_state_type{}; }

extern "C" int32_t sys_m_smp2p_set(uint32_t value, uint32_t entry) {
  if (entry != SMP2P_REMOTE_MODEM || !g_smp2p.out) return SMP2P_ENOTOPEN;
  return smp2p_modify(g_smp2p.out, 0xFFFFFFFFu, value, 0);
}

extern "C" int32_t sys_m_smp2p_set_nolock(uint32_t value) {
  if (!g_smp2p.out) return SMP2P_ENOTOPEN;
  return smp2p_modify(g_smp2p.out, 0xFFFFFFFFu, value, SMP2P_FLAGS_NO_LOCK);
}

extern "C" uint32_t sys_m_smp2p_get_ack(void) {
  if (g_smp2p.modem_state == SYS_M_SMP2P_ERR_ACK) return SYS_M_SMP2P_ERR_ACK;
  uint32_t value = 0;
  // Read on the error path, where no lock may be waited for.
  if (g_smp2p.in && smp2p_read_nolock(g_smp2p.in, &value) == SMP2P_EOK && (value & SYS_M_SMP2P_ERR_ACK))
    g_smp2p.modem_state = SYS_M_SMP2P_ERR_ACK;
  return g_smp2p.modem_state == SYS_M_SMP2P_ERR_ACK ? SYS_M_SMP2P_ERR_ACK : 0;
}

extern "C" void sys_m_smp2p_task(uint32_t) {
  rcinit_handshake_startup();
  // An entry whose link is not open yet, or whose remote entry does not
  // exist yet, waits inside SMP2P: neither is a failure.
  int32_t st = smp2p_create(&g_smp2p.out, SMP2P_REMOTE_MODEM, "master-kernel");
  if (st != SMP2P_EOK && st != SMP2P_ENOTOPEN) err_fatal_raise(&kNoOutbound, (uint32_t)st, 0, 0);
  st = smp2p_register(&g_smp2p.in, SMP2P_REMOTE_MODEM, "slave-kernel");
  if (st != SMP2P_EOK && st != SMP2P_ENOENT && st != SMP2P_ENOTOPEN) err_fatal_raise(&kNoInbound, (uint32_t)st, 0, 0);
  npa_define_marker("/ssr/smp2p/inited");
  for (;;) {
    if (smp2p_wait(g_smp2p.in) != SMP2P_EOK) err_fatal_raise(&kWaitFailed, 0, 0, 0);
    uint32_t value = 0;
    if (smp2p_read(g_smp2p.in, &value) != SMP2P_EOK) err_fatal_raise(&kReadFailed, 0, 0, 0);
    uint32_t changed = value ^ g_smp2p.last;
    g_smp2p.last = value;
    if (changed) on_change(value, changed);
  }
}
