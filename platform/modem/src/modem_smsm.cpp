// The modem's SMSM side: it owns entry 1, asks to hear of every change of
// the application processor's word, and rings it when a bit it watches
// changes.
#include <string.h>

#include "modem_link.h"
#include "modem_peer.h"

namespace {

constexpr uint32_t kStateItem = 85, kMaskItem = 333;
constexpr uint32_t kAppsEntry = 0, kModemEntry = 1, kAppsHost = 0, kModemHost = 1;
constexpr uint32_t kInit = 0x1;

volatile uint32_t *g_words;
volatile uint32_t *g_masks;
uint32_t g_hosts = MODEM_SMSM_HOSTS;

}  // namespace

void modem_smsm_start(const modem_smem *m) {
  g_words = static_cast<volatile uint32_t *>(modem_smem_alloc(m, kStateItem, MODEM_SMSM_ENTRIES * 4));
  g_masks = static_cast<volatile uint32_t *>(
      modem_smem_alloc(m, kMaskItem, MODEM_SMSM_HOSTS * MODEM_SMSM_ENTRIES * 4));
  if (!g_words || !g_masks) return;
  g_masks[kAppsEntry * g_hosts + kModemHost] = 0xFFFFFFFFu;
  // A modem that comes back after a reset starts its word over, the reset
  // bit its watchdog left included.
  modem_smsm_modify(0xFFFFFFFFu, kInit);
}

void modem_smsm_modify(uint32_t clear, uint32_t set) {
  if (!g_words) return;
  uint32_t old = g_words[kModemEntry];
  uint32_t now = (old & ~clear) | set;
  g_words[kModemEntry] = now;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if ((old ^ now) & g_masks[kModemEntry * g_hosts + kAppsHost]) modem_ring_apps(MODEM_IRQ_SMSM);
}

uint32_t modem_smsm_get(uint32_t entry) { return g_words && entry < MODEM_SMSM_ENTRIES ? g_words[entry] : 0; }

void modem_smsm_rung(void) {
  if (!g_words) return;
  modem_smd_apps_state(g_words[kAppsEntry]);
  modem_bamdmux_apps_state(g_words[kAppsEntry]);
}
