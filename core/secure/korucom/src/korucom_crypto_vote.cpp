// The crypto engine's vote: its clocks and bus bandwidth, held while any
// secure call needs them, counted across callers.
#include "clock.h"
#include "dal.h"
#include "icbarb.h"
#include "korucom_internal.h"
#include "npa.h"

namespace {

vekt_mutex_t g_vote_lock;
bool g_vote_made = false;
uint32_t g_votes = 0;

// The crypto engine's clocks and bus bandwidth, held while any call needs
// them.
constexpr const char *kCryptoClocks[] = {"gcc_crypto_ahb_clk", "gcc_crypto_axi_clk", "gcc_crypto_clk"};
constexpr uint32_t kCryptoVoteLevel = 1;
DalDeviceHandle *g_clock;
ClockIdType g_crypto_ids[3];
npa_client_handle g_bw_client;
bool g_bw_asked;

bool vote_lock_ready() {
  if (!g_vote_made) g_vote_made = vekt_pimutex_init(&g_vote_lock) == 0;
  return g_vote_made;
}

void bw_available(void *, unsigned int, void *, unsigned int) {
  if (!vote_lock_ready()) return;
  vekt_mutex_guard hold(&g_vote_lock);
  const icb_arb_pair route = {23, 0};
  if (!g_bw_client) g_bw_client = icb_arb_create_client("/node/apss/crypto", &route, 1);
}

// Under the vote lock. Without a client (the arbiter not yet there, or no
// route for the engine's master) nothing is asked and the clocks go on.
int bw_request(bool on) {
  static const uint64_t kLevels[3][2] = {
      {2400000000ull, 111000000ull}, {1600000000ull, 55250000ull}, {300000000ull, 12350000ull}};
  if (!g_bw_client) return 0;
  icb_arb_request r = {};
  r.type = 8;
  const uint64_t ib = on ? kLevels[kCryptoVoteLevel][0] : 0, ab = on ? kLevels[kCryptoVoteLevel][1] : 0;
  r.value = ib;
  r.param1 = static_cast<uint32_t>(ab);
  r.param2 = static_cast<uint32_t>(ab >> 32);
  return icb_arb_issue_request(g_bw_client, &r, 1) == ICBARB_OK ? 0 : -1;
}

// Under the vote lock.
int crypto_clocks(bool on) {
  if (!g_clock) {
    if (DalDev_AttachById(DALDEVICEID_CLOCK, &g_clock) != DAL_SUCCESS || !g_clock) {
      g_clock = nullptr;
      return -1;
    }
    for (size_t i = 0; i < 3; i++)
      if (DalClock_GetClockId(g_clock, kCryptoClocks[i], &g_crypto_ids[i]) != 0) g_crypto_ids[i] = 0;
  }
  int rc = 0;
  for (ClockIdType id : g_crypto_ids) {
    if (!id) {
      rc = -1;
      continue;
    }
    if ((on ? DalClock_EnableClock(g_clock, id) : DalClock_DisableClock(g_clock, id)) != 0) rc = -1;
  }
  return rc;
}

}  // namespace

extern "C" int korucom_crypto_vote(int on) {
  if (!vote_lock_ready()) return -1;
  // The arbiter's callback takes the vote lock: it is asked for outside it.
  if (on && !g_bw_asked) {
    g_bw_asked = true;
    npa_resource_available("/icb/arbiter", bw_available, nullptr);
  }
  vekt_mutex_guard hold(&g_vote_lock);
  int rc = 0;
  if (on) {
    // Counted even when a clock fails: the caller's vote off follows.
    if (g_votes++ == 0) {
      if (bw_request(true) != 0) rc = -1;
      if (crypto_clocks(true) != 0) rc = -1;
    }
  } else if (g_votes == 0) {
    rc = -1;
  } else if (--g_votes == 0) {
    if (crypto_clocks(false) != 0) rc = -1;
    if (bw_request(false) != 0) rc = -1;
  }
  return rc;
}

void korucom_drv::crypto_vote_reset() {
  g_vote_made = false;
  g_votes = 0;
  if (g_clock) DalDev_Detach(g_clock);
  g_clock = nullptr;
  g_bw_client = nullptr;
  g_bw_asked = false;
}
