// The power handshake with the modem's data engine over two SMSM bits: this
// processor's vote (0x2) and acknowledge toggle (0x800), the modem's power
// (0x2) and its acknowledge toggle (0x800). Every request is guarded by a
// time-out whose expiry is fatal. The handshake's mutex is never held while
// the multiplexer hears of an event.
#include <stddef.h>

#include "bam_dmux.h"
#include "bam_dmux_internal.h"
#include "dsr.h"
#include "err.h"
#include "smsm.h"
#include "timer.h"
#include "vekt.h"

namespace {

// The same two masks apply to both processors' SMSM words. kWatched also limits what the DSR
// compares, so changes in the modem's other bits cause no handshake step.
constexpr uint32_t kVoteBit = 0x2, kAckBit = 0x800, kWatched = kVoteBit | kAckBit;
constexpr uint32_t kAckMs = 1000, kPowerOnMs = 5000;

struct handshake {
  vekt_mutex_t mutex;
  // vote is what this side last asked for, set before the modem has agreed. ack_pending is 1 from
  // that request until the modem's toggle is handled, and blocks a further vote or unvote
  // meanwhile.
  uint8_t vote, ack_pending;
  dsr_obj *dsr;
  // The modem's watched bits as the DSR last took them. An acknowledgement is a flip, not a level,
  // so it shows only as a difference from this value.
  uint32_t last_seen;
  timer_type ack_timer, on_timer;
};

handshake h;

uint32_t tid() { return (uint32_t)(uintptr_t)vekt_thread_get_id(); }

void plog(const char *level, const char *func, uint32_t line, const char *msg) {
  ULogHandle log = level[0] == 'D' ? bam_dmux_dbg_log : bam_dmux_info_log;
  if (!log) return;
  // The 9 counts the arguments after the format and must change with it.
  ULogFront_Printf(log, 9, "%s:POWER:%s@%d:0x%X: %s. vote=%d, ack_pending=%d, SMSM APPS=0x%08X, Modem=0x%08X.", level,
                   func, line, tid(), msg, h.vote, h.ack_pending, smsm_state_get(SMSM_APPS_STATE),
                   smsm_state_get(SMSM_MODEM_STATE));
}

// Each message is written as a sentence; the line's form supplies its full
// stop. The log keeps the pointer, not the text, so the message without its
// stop is made once, at compile time, in static storage.
template <size_t N>
struct plog_message {
  char text[N];
  constexpr plog_message(const char (&s)[N]) : text{} {
    for (size_t i = 0; i + 1 < N; i++) text[i] = s[i];
    // N includes the terminator, so the last character is at N - 2: "Func End." has N = 10 and its
    // stop at index 8.
    if (N >= 2 && text[N - 2] == '.') text[N - 2] = 0;
  }
};
#define PLOG(level, msg)                                         \
  do {                                                           \
    static constexpr plog_message plog_msg(msg);                 \
    plog(level, __func__, __LINE__, plog_msg.text);              \
  } while (0)

struct lock {
  lock() { vekt_pimutex_lock(&h.mutex); }
  ~lock() { vekt_pimutex_unlock(&h.mutex); }
  lock(const lock &) = delete;
  lock &operator=(const lock &) = delete;
};

bool own_vote_bit() { return (smsm_state_get(SMSM_APPS_STATE) & kVoteBit) != 0; }

// Handshake mutex held.
void bam_dmux_power_update_a2_pc(uint32_t vote) {
  // The caller's mutex keeps a quick answer from being handled before ack_pending is set, because
  // bam_dmux_power_a2_pc_ack_cb takes the same mutex.
  if (vote) smsm_state_set(SMSM_APPS_STATE, kVoteBit);
  else smsm_state_clr(SMSM_APPS_STATE, kVoteBit);
  h.ack_pending = 1;
  timer_set32(&h.ack_timer, kAckMs, 0, TIMER_UNIT_MSEC);
}

void bam_dmux_power_a2_pc_ack() {
  lock l;
  // Flipping the bit is the whole message: 0x802 becomes 0x002 for one event and 0x802 again for
  // the next.
  if (smsm_state_get(SMSM_APPS_STATE) & kAckBit) smsm_state_clr(SMSM_APPS_STATE, kAckBit);
  else smsm_state_set(SMSM_APPS_STATE, kAckBit);
}

void bam_dmux_power_a2_pc_ack_cb() {
  bool was;
  uint8_t vote;
  {
    lock l;
    timer_clr32(&h.ack_timer, TIMER_UNIT_MSEC);
    // Kept from before the reset below, so that a toggle nobody waited for is logged but raises no
    // event.
    was = h.ack_pending != 0;
    if (!was) PLOG("ERR", "BAM DMUX is not waiting for ack.");
    h.ack_pending = 0;
    // The vote is granted but the engine is not up yet, so the wait for power starts here. The DSR
    // has already stored both bits: if they arrived together, last_seen is 0x802 and no timer is
    // started.
    if (h.vote == 1 && !(h.last_seen & kVoteBit)) timer_set32(&h.on_timer, kPowerOnMs, 0, TIMER_UNIT_MSEC);
    vote = h.vote;
  }
  if (was) bam_dmux_power_event(vote ? POWER_VOTED : POWER_UNVOTED);
}

void bam_dmux_power_a2_pc_on_cb() {
  {
    lock l;
    timer_clr32(&h.on_timer, TIMER_UNIT_MSEC);
  }
  // The acknowledgement goes out only after the multiplexer's handler for the event has returned.
  bam_dmux_power_event(POWER_ON);
  bam_dmux_power_a2_pc_ack();
}

void bam_dmux_power_a2_pc_off_cb() {
  {
    lock l;
    // A vote still awaiting its acknowledgement is no fault here. In either case the event and the
    // acknowledgement below follow.
    if (own_vote_bit() && !h.ack_pending)
      PLOG("ERR", "BAM DMUX is not voted from Power down, even though A2 is power down.");
  }
  bam_dmux_power_event(POWER_OFF);
  bam_dmux_power_a2_pc_ack();
}

void bam_dmux_power_dsr_cb(dsr_obj *, void *, void *) {
  uint32_t now, before;
  {
    lock l;
    now = smsm_state_get(SMSM_MODEM_STATE) & kWatched;
    // The word is read afresh on each run, so a run that finds nothing new ends here.
    if (now == h.last_seen) return;
    before = h.last_seen;
    h.last_seen = now;
  }
  uint32_t changed = now ^ before;
  // The acknowledgement goes first, so that a change from 0 to 0x802 gives POWER_VOTED before
  // POWER_ON.
  if (changed & kAckBit) bam_dmux_power_a2_pc_ack_cb();
  if (changed & kVoteBit) (now & kVoteBit) ? bam_dmux_power_a2_pc_on_cb() : bam_dmux_power_a2_pc_off_cb();
}

void bam_dmux_power_smsm_cb(uint32_t, uint32_t, uint32_t, void *) { dsr_enqueue(h.dsr, nullptr); }

void bam_dmux_power_ack_timeout_cb(timer_cb_data_type) {
  bool fatal = false;
  {
    lock l;
    // The expiry can lose the race for the mutex to the acknowledgement, which has then cleared
    // ack_pending.
    if (!h.ack_pending) {
      PLOG("ERR", "Unexpected A2 power ack timedout.");
      return;
    }
    // The toggle is in the modem's word but the DSR has not taken it yet, as with last_seen 0 and
    // the word at 0x800. ack_pending stays set for the DSR to clear.
    if ((smsm_state_get(SMSM_MODEM_STATE) & kAckBit) != (h.last_seen & kAckBit)) {
      PLOG("INFO", "Looks like Ack is set just before the timedout.");
      return;
    }
    if (own_vote_bit()) PLOG("ERR", "A2 power on request ack is timedout.");
    else PLOG("ERR", "A2 power off request ack is timedout.");
    fatal = true;
  }
  if (fatal) bam_dmux_power_event(POWER_FATAL);
}

void bam_dmux_power_on_timeout_cb(timer_cb_data_type) {
  bool fatal = false;
  {
    lock l;
    // The modem's word is read live, so power that has come up but is not yet handled by the DSR
    // is not fatal. Nor is an expiry after an unvote, which leaves on_timer running but sets vote
    // to 0.
    if (h.vote == 1 && own_vote_bit() && !h.ack_pending && !(smsm_state_get(SMSM_MODEM_STATE) & kVoteBit)) {
      PLOG("ERR", "A2 power control on timedout.");
      fatal = true;
    }
  }
  if (fatal) bam_dmux_power_event(POWER_FATAL);
}

// The set-up's fatal lines have their own forms and go to the INFO log.
void fatal_line(const char *format, uint32_t count, uint32_t line, uint32_t thread, uint32_t a = 0, uint32_t b = 0,
                uint32_t c = 0) {
  // count says how many of the arguments the format uses, from line onwards; the rest stay 0.
  if (bam_dmux_info_log) ULogFront_Printf(bam_dmux_info_log, count, format, line, thread, a, b, c);
}

void define_timer(timer_type *t, void (*cb)(timer_cb_data_type)) {
  const int ret = timer_def(t, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(cb), 0);
  if (ret != TIMER_OK) {
    fatal_line("FATAL:OS:%d:0x%X: timer_def_osal failed!, cb=0x%X, cb_ctx=0x%X, ret=%d.", 5, __LINE__, tid(),
               (uint32_t)(uintptr_t)cb, 0, (uint32_t)ret);
    ERR_FATAL(__LINE__, ret, 0);
  }
}

}  // namespace

extern "C" void bam_dmux_power_init(void) {
  vekt_pimutex_init(&h.mutex);
  PLOG("INFO", "Func Start.");
  h.vote = 0;
  h.ack_pending = 0;
  h.last_seen = 0;
  // As the multiplexer's inactivity timer: an earlier start's time-outs are
  // let go, not redefined while their records are still in use.
  timer_undef(&h.ack_timer);
  timer_undef(&h.on_timer);
  define_timer(&h.ack_timer, bam_dmux_power_ack_timeout_cb);
  define_timer(&h.on_timer, bam_dmux_power_on_timeout_cb);
  if (!dsr_create(&h.dsr, bam_dmux_power_dsr_cb, nullptr, 2, 0)) {
    fatal_line("FATAL:POWER:%d:0x%X: dsr_create failed!", 2, __LINE__, tid());
    ERR_FATAL(__LINE__, 0, 0);
  }
  // Registered after the timers and the DSR are made, since the callback uses h.dsr and the DSR's
  // work uses the timers.
  const int32_t ret = (int32_t)smsm_cb_register(SMSM_MODEM_STATE, kWatched, bam_dmux_power_smsm_cb, nullptr);
  if (ret != 1) {
    fatal_line("FATAL:POWER:%d:0x%X: smsm_cb_register failed!, ret=%d.", 3, __LINE__, tid(), (uint32_t)ret);
    ERR_FATAL(__LINE__, ret, 0);
  }
  // The modem may have powered up before this start. Against last_seen 0 its power bit counts as a
  // change, and the DSR takes the usual power-on path.
  if (smsm_state_get(SMSM_MODEM_STATE) & kVoteBit) dsr_enqueue(h.dsr, nullptr);
  PLOG("INFO", "Func End.");
}

extern "C" uint32_t bam_dmux_power_vote(void) {
  lock l;
  PLOG("INFO", "Func Start.");
  // A refusal changes nothing. A return of 1 means only that the request was made; the grant comes
  // later as POWER_VOTED.
  if (h.vote == 1 || h.ack_pending || own_vote_bit()) {
    PLOG("WRN", "Power control ack is pending or already voted.");
    return 0;
  }
  h.vote = 1;
  bam_dmux_power_update_a2_pc(1);
  PLOG("INFO", "Func End.");
  return 1;
}

extern "C" uint32_t bam_dmux_power_unvote(void) {
  lock l;
  PLOG("INFO", "Func Start.");
  // Also refuses an unvote before any vote, since vote starts at 0.
  if (h.vote == 0 || h.ack_pending || !own_vote_bit()) {
    PLOG("WRN", "Power control ack is pending or already unvoted.");
    return 0;
  }
  h.vote = 0;
  bam_dmux_power_update_a2_pc(0);
  PLOG("INFO", "Func End.");
  return 1;
}
