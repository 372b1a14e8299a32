// The power handshake with the modem's data engine over two SMSM bits: this
// processor's vote (0x2) and acknowledge toggle (0x800), the modem's power
// (0x2) and its acknowledge toggle (0x800). Every request is guarded by a
// time-out whose expiry is fatal. The handshake's mutex is never held while
// the multiplexer hears of an event.
#include "bam_dmux.h"
#include "bam_dmux_internal.h"
#include "dsr.h"
#include "err.h"
#include "smsm.h"
#include "timer.h"
#include "vekt.h"

namespace {

constexpr uint32_t kVoteBit = 0x2, kAckBit = 0x800, kWatched = kVoteBit | kAckBit;
constexpr uint32_t kAckMs = 1000, kPowerOnMs = 5000;

struct handshake {
  vekt_mutex_t mutex;
  uint8_t vote, ack_pending;
  dsr_obj *dsr;
  uint32_t last_seen;
  timer_type ack_timer, on_timer;
};

handshake h;

uint32_t tid() { return (uint32_t)(uintptr_t)vekt_thread_get_id(); }

// "%s:POWER:%s@%d:0x%X: %s. vote=%d, ack_pending=%d, SMSM APPS=0x%08X, Modem=0x%08X."
void plog(const char *level, const char *func, uint32_t line, const char *msg) {
  ULogHandle log = level[0] == 'D' ? bam_dmux_dbg_log : bam_dmux_info_log;
  if (!log) return;
  ULogFront_Printf(log, 9, "%s:POWER:%s@%d:0x%X: %s. vote=%d, ack_pending=%d, SMSM APPS=0x%08X, Modem=0x%08X.", level,
                   func, line, tid(), msg, h.vote, h.ack_pending, smsm_state_get(SMSM_APPS_STATE),
                   smsm_state_get(SMSM_MODEM_STATE));
}
#define PLOG(level, msg) plog(level, __func__, __LINE__, msg)
#define PFATAL(msg)                                                                                                  \
  do {                                                                                                               \
    PLOG("FATAL", msg);                                                                                              \
    ERR_FATAL(__LINE__, 0, 0);                                                                                       \
  } while (0)

struct lock {
  lock() { vekt_pimutex_lock(&h.mutex); }
  ~lock() { vekt_pimutex_unlock(&h.mutex); }
  lock(const lock &) = delete;
  lock &operator=(const lock &) = delete;
};

bool own_vote_bit() { return (smsm_state_get(SMSM_APPS_STATE) & kVoteBit) != 0; }

// Handshake mutex held.
void update_a2_pc(uint32_t vote) {
  if (vote) smsm_state_set(SMSM_APPS_STATE, kVoteBit);
  else smsm_state_clr(SMSM_APPS_STATE, kVoteBit);
  h.ack_pending = 1;
  timer_set32(&h.ack_timer, kAckMs, 0, TIMER_UNIT_MSEC);
}

void a2_pc_ack() {
  lock l;
  if (smsm_state_get(SMSM_APPS_STATE) & kAckBit) smsm_state_clr(SMSM_APPS_STATE, kAckBit);
  else smsm_state_set(SMSM_APPS_STATE, kAckBit);
}

void ack_cb() {
  bool was;
  uint8_t vote;
  {
    lock l;
    timer_clr32(&h.ack_timer, TIMER_UNIT_MSEC);
    was = h.ack_pending != 0;
    if (!was) PLOG("ERR", "BAM DMUX is not waiting for ack");
    h.ack_pending = 0;
    if (h.vote == 1 && !(h.last_seen & kVoteBit)) timer_set32(&h.on_timer, kPowerOnMs, 0, TIMER_UNIT_MSEC);
    vote = h.vote;
  }
  if (was) bam_dmux_power_event(vote ? POWER_VOTED : POWER_UNVOTED);
}

void on_cb() {
  {
    lock l;
    timer_clr32(&h.on_timer, TIMER_UNIT_MSEC);
  }
  bam_dmux_power_event(POWER_ON);
  a2_pc_ack();
}

void off_cb() {
  {
    lock l;
    if (own_vote_bit() && !h.ack_pending)
      PLOG("ERR", "BAM DMUX is not voted from Power down, even though A2 is power down");
  }
  bam_dmux_power_event(POWER_OFF);
  a2_pc_ack();
}

void power_dsr_cb(dsr_obj *, void *, void *) {
  uint32_t now, before;
  {
    lock l;
    now = smsm_state_get(SMSM_MODEM_STATE) & kWatched;
    if (now == h.last_seen) return;
    before = h.last_seen;
    h.last_seen = now;
  }
  uint32_t changed = now ^ before;
  if (changed & kAckBit) ack_cb();
  if (changed & kVoteBit) (now & kVoteBit) ? on_cb() : off_cb();
}

void smsm_cb(uint32_t, uint32_t, uint32_t, void *) { dsr_enqueue(h.dsr, nullptr); }

void ack_timeout_cb(timer_cb_data_type) {
  bool fatal = false;
  {
    lock l;
    if (!h.ack_pending) {
      PLOG("ERR", "Unexpected A2 power ack timedout");
      return;
    }
    if ((smsm_state_get(SMSM_MODEM_STATE) & kAckBit) != (h.last_seen & kAckBit)) {
      PLOG("INFO", "Looks like Ack is set just before the timedout");
      return;
    }
    PLOG("ERR", own_vote_bit() ? "A2 power on request ack is timedout" : "A2 power off request ack is timedout");
    fatal = true;
  }
  if (fatal) bam_dmux_power_event(POWER_FATAL);
}

void on_timeout_cb(timer_cb_data_type) {
  bool fatal = false;
  {
    lock l;
    if (h.vote == 1 && own_vote_bit() && !h.ack_pending && !(smsm_state_get(SMSM_MODEM_STATE) & kVoteBit)) {
      PLOG("ERR", "A2 power control on timedout");
      fatal = true;
    }
  }
  if (fatal) bam_dmux_power_event(POWER_FATAL);
}

}  // namespace

extern "C" void bam_dmux_power_init(void) {
  vekt_pimutex_init(&h.mutex);
  PLOG("INFO", "Func Start");
  h.vote = 0;
  h.ack_pending = 0;
  h.last_seen = 0;
  if (timer_def(&h.ack_timer, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(ack_timeout_cb), 0) != TIMER_OK ||
      timer_def(&h.on_timer, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(on_timeout_cb), 0) != TIMER_OK)
    PFATAL("timer_def_osal failed!");
  if (!dsr_create(&h.dsr, power_dsr_cb, nullptr, 2, 0)) PFATAL("dsr_create failed!");
  if (smsm_cb_register(SMSM_MODEM_STATE, kWatched, smsm_cb, nullptr) != 1) PFATAL("smsm_cb_register failed!");
  if (smsm_state_get(SMSM_MODEM_STATE) & kVoteBit) dsr_enqueue(h.dsr, nullptr);
  PLOG("INFO", "Func End");
}

extern "C" uint32_t bam_dmux_power_vote(void) {
  lock l;
  PLOG("INFO", "Func Start");
  if (h.vote == 1 || h.ack_pending || own_vote_bit()) {
    PLOG("WRN", "Power control ack is pending or already voted");
    return 0;
  }
  h.vote = 1;
  update_a2_pc(1);
  PLOG("INFO", "Func End");
  return 1;
}

extern "C" uint32_t bam_dmux_power_unvote(void) {
  lock l;
  PLOG("INFO", "Func Start");
  if (h.vote == 0 || h.ack_pending || !own_vote_bit()) {
    PLOG("WRN", "Power control ack is pending or already unvoted");
    return 0;
  }
  h.vote = 0;
  update_a2_pc(0);
  PLOG("INFO", "Func End");
  return 1;
}
