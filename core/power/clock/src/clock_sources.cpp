// Clock sources: one record per oscillator or PLL with plain and
// suppressible references, parents enabled first, PLL rate changes with the
// rail voted high enough, calibration on first use, and the crystal
// oscillator behind the "/xo/cxo" resource.
#include <string.h>

#include "chipinfo.h"
#include "clock_internal.h"
#include "err.h"
#include "memheap.h"
#include "npa_remote.h"
#include "npa_resource.h"
#include "rpm.h"
#include "sleep_lpr.h"
#include "tracer.h"

namespace {

// The one test behind three exemptions: a lock-free source skips the mutex, the rail vote and the
// references on its parent.
bool lock_free(const ClockSourceRecord *s) { return s->flags & CLOCK_FLAG_SOURCE_LOCK_FREE; }
// The flag is tested first, so the platform is looked up only for sources that carry it.
bool skip_hw(const ClockSourceRecord *s) {
  return (s->flags & CLOCK_FLAG_SOURCE_NO_EMULATION_HW) && Clock_GetPlatformType() == CLOCK_PLATFORM_EMULATION;
}
uint8_t level_of(const SourceFreqEntry *e) { return e ? (uint8_t)e->level : 0; }

// Holds the driver lock for a scope unless the source is lock-free. The choice is stored at
// construction, so the unlock matches the lock even if the source's flags change in between.
struct source_guard {
  ClockDriverContext *ctx;
  bool held;
  source_guard(ClockDriverContext *c, const ClockSourceRecord *s) : ctx(c), held(!lock_free(s)) {
    if (held) Clock_Lock(ctx);
  }
  ~source_guard() {
    if (held) Clock_Unlock(ctx);
  }
};

// An id is simply the address of its record, so callers must pass one obtained from
// Clock_GetSourceId; the operations below reject only null.
ClockSourceRecord *source_of(ClockSourceIdType id) { return reinterpret_cast<ClockSourceRecord *>(id); }

// The VCO is not part of the comparison. Without input_and_alpha the source and fraction are
// ignored too, so entries that differ only in these look the same and the first one wins.
bool same_pll(const HALClockPLLConfig &a, const HALClockPLLConfig &b, bool input_and_alpha) {
  if (input_and_alpha && (a.source != b.source || a.alpha != b.alpha || a.alpha_upper != b.alpha_upper)) return false;
  return a.pre_div == b.pre_div && a.post_div == b.post_div && a.l == b.l && a.reserved[0] == b.reserved[0] &&
         a.reserved[1] == b.reserved[1];
}

// A lock-free source runs without the driver lock and therefore stays out of the rail votes, which
// all sources share through the context.
void vote(ClockDriverContext *ctx, ClockSourceRecord *s, uint8_t level, bool suppressible) {
  if (!lock_free(s)) Clock_VoltageRequest(ctx, &s->vote, {level, (uint8_t)suppressible});
}

// Board flags 0x2, 0x4 and 0x8 add outputs, and the last call is made for every source. Each code
// for on is one above its code for off, so the two lists must stay paired.
void outputs(ClockSourceRecord *s, bool on) {
  if (skip_hw(s)) return;
  uint32_t f = s->bsp->flags;
  if (on) {
    if (f & 0x2) HAL_clk_ConfigSource(s->id, 4);
    if (f & 0x4) HAL_clk_ConfigSource(s->id, 6);
    if (f & 0x8) HAL_clk_ConfigSource(s->id, 10);
    HAL_clk_ConfigSource(s->id, 12);
  } else {
    if (f & 0x2) HAL_clk_ConfigSource(s->id, 3);
    if (f & 0x4) HAL_clk_ConfigSource(s->id, 5);
    if (f & 0x8) HAL_clk_ConfigSource(s->id, 9);
    HAL_clk_ConfigSource(s->id, 11);
  }
}

// Starts the PLL at its calibration rate, with outputs off, then moves it to the wanted rate while
// it runs. The outputs come on last, so users never see the calibration rate.
int calibrate(ClockDriverContext *ctx, ClockSourceRecord *s) {
  if (s->flags & CLOCK_FLAG_SOURCE_CONFIGURED) return 0;
  // The PLL is about to be reprogrammed while off, so nobody may hold it. This works on a first
  // enable because the counts are raised only after hw_enable returns.
  if (s->refs || s->refs_suppressible || !s->calibration) return CLOCK_ERROR;
  // With no known rate the PLL simply stays at its calibration rate.
  if (!s->active) s->active = s->calibration;
  // The later move happens on a running PLL, which may not change its VCO; Clock_ConfigSource
  // keeps the same rule.
  if (s->active->pll.vco != s->calibration->pll.vco) return CLOCK_ERROR;
  outputs(s, false);
  bool hw = !skip_hw(s);
  if (hw && !HAL_clk_ConfigPLL(s->id, &s->calibration->pll, 0)) return CLOCK_ERROR_INTERNAL;
  // The rail must carry both ends of the move. With calibration at level 5 and the active entry at
  // 7, 7 is voted before the PLL starts.
  uint8_t high = level_of(s->active) > level_of(s->calibration) ? level_of(s->active) : level_of(s->calibration);
  vote(ctx, s, high, s->vote.suppressible);
  if (hw && !HAL_clk_EnableSource(s->id, 0, nullptr)) return CLOCK_ERROR_INTERNAL;
  if (s->active != s->calibration) {
    if (hw && !HAL_clk_ConfigPLL(s->id, &s->active->pll, 1)) return CLOCK_ERROR_INTERNAL;
    // Lowered only after the PLL has left the calibration rate that needed the higher level.
    if (level_of(s->active) < high) vote(ctx, s, level_of(s->active), s->vote.suppressible);
  }
  outputs(s, true);
  // Set only after the whole sequence succeeded, so that later enables can skip it.
  s->flags |= CLOCK_FLAG_SOURCE_CONFIGURED;
  return 0;
}

// Brings the source up for its first user, with the rail voted before the hardware starts. A
// hardware failure is fatal here, which is why nothing is returned. value is 1 for a required user
// and 0 for a suppressible one.
void hw_enable(ClockDriverContext *ctx, ClockSourceRecord *s, npa_resource_state value, bool suppressible) {
  if (s->flags & CLOCK_FLAG_SOURCE_NOT_CONTROLLED) return;
  if ((s->flags & CLOCK_FLAG_SOURCE_CALIBRATE) && !(s->flags & CLOCK_FLAG_SOURCE_CONFIGURED)) {
    // Also records whether the vote is suppressible; calibrate() reads that back for its own
    // votes.
    vote(ctx, s, level_of(s->active), suppressible);
    if (calibrate(ctx, s) != 0) ERR_FATAL(s->id, 0, 0);
  } else {
    vote(ctx, s, level_of(s->active), suppressible);
    if (s->npa) {
      npa_issue_request(s->npa, value);
    } else if (skip_hw(s)) {
    } else if (!(s->bsp->flags & CLOCK_SOURCE_BOARD_VOTED)) {
      // The saved word is offered only while the source is still configured; otherwise null makes
      // the HAL start without it.
      uint32_t *word = (s->flags & CLOCK_FLAG_SOURCE_CONFIGURED) ? &s->calibration_word : nullptr;
      if (!HAL_clk_EnableSource(s->id, s->bsp->mode, word)) ERR_FATAL(s->id, s->bsp->mode, 0);
      s->calibration_word = 0;
      s->flags |= CLOCK_FLAG_SOURCE_CONFIGURED;
    } else if (!HAL_clk_EnableSourceVote(s->id)) {
      ERR_FATAL(s->id, 0, 0);
    }
  }
  if ((s->flags & CLOCK_FLAG_LOG_STATE_CHANGE) || (ctx->flags & CLOCK_GLOBAL_FLAG_LOG_SOURCE_STATE))
    Clock_Log(ctx, "%s (Enabled: 1)", s->name);
  tracer_event_simple_args(CLOCK_TRACE_SOURCE_STATE, 2, s->id, 1u);
}

// Reverses hw_enable: the hardware stops first and the rail vote is dropped last, so the source
// never runs without its level.
void hw_disable(ClockDriverContext *ctx, ClockSourceRecord *s, bool suppressible) {
  if (s->flags & CLOCK_FLAG_SOURCE_NOT_CONTROLLED) return;
  if (s->npa) {
    npa_issue_request(s->npa, 0);
  } else if (skip_hw(s)) {
  } else if (!(s->bsp->flags & CLOCK_SOURCE_BOARD_VOTED)) {
    // Mode 0 loses the set-up, so APCSPLL0, which has mode 0 and the calibrate flag, is calibrated
    // again on the next enable.
    if (s->bsp->mode == 0) s->flags &= ~CLOCK_FLAG_SOURCE_CONFIGURED;
    HAL_clk_DisableSource(s->id, s->bsp->mode, &s->calibration_word);
  } else {
    HAL_clk_DisableSourceVote(s->id);
  }
  if ((s->flags & CLOCK_FLAG_LOG_STATE_CHANGE) || (ctx->flags & CLOCK_GLOBAL_FLAG_LOG_SOURCE_STATE))
    Clock_Log(ctx, "%s (Enabled: 0)", s->name);
  vote(ctx, s, 0, suppressible);
  tracer_event_simple_args(CLOCK_TRACE_SOURCE_STATE, 2, s->id, 0u);
}

}  // namespace

uint32_t Clock_SourceHz(const ClockSourceRecord *s) { return s && s->active ? s->active->hz : 0; }

// Asks the platform device once and keeps the answer. A failure is kept as well, as type 0, and is
// not tried again.
uint32_t Clock_GetPlatformType() {
  static bool known;
  static uint32_t type;
  if (!known) {
    DalDeviceHandle *h = nullptr;
    if (DalDev_AttachById(DALDEVICEID_PLATFORMINFO, &h) == DAL_SUCCESS) {
      if (PlatformInfo_GetPlatform(h, &type) != DAL_SUCCESS) type = 0;
      DalDev_Detach(h);
    }
    known = true;
  }
  return type;
}

// Builds the records in two passes: the first fills ids, names and the map, the second finds
// active rates and parents. A parent may come later in the table, so the map must be complete
// before the second pass.
int Clock_InitSources(ClockDriverContext *ctx) {
  const void *v;
  if (Clock_GetPropertyValue("ClockSources", &v) != 0) ERR_FATAL(0, 0, 0);
  const ClockSourceConfig *bsp = static_cast<const ClockSourceConfig *>(v);
  uint32_t n = 0;
  while (bsp[n].id) n++;
  if (n == 0) {
    ERR_FATAL(0, 0, 0);
    return CLOCK_ERROR;
  }
  // Zeroed memory gives each record no references, no vote, no client and no known rate.
  ctx->sources = static_cast<ClockSourceRecord *>(sys_calloc(n, sizeof(ClockSourceRecord)));
  if (!ctx->sources) ERR_FATAL(n, 0, 0);
  ctx->source_count = n;
  memset(ctx->source_map, CLOCK_SOURCE_NONE, sizeof ctx->source_map);
  for (uint32_t i = 0; i < n; i++) {
    if (bsp[i].id < HAL_CLK_NUM_SOURCES) ctx->source_map[bsp[i].id] = (uint8_t)i;
    ctx->sources[i].id = bsp[i].id;
    ctx->sources[i].name = bsp[i].name;
    ctx->sources[i].bsp = &bsp[i];
  }
  // Must come after the names are filled in and before the next loop, which tests the flags to
  // decide whether to read the hardware.
  Clock_InitFlags(ctx, 3);
  for (uint32_t i = 0; i < n; i++) {
    ClockSourceRecord *s = &ctx->sources[i];
    const SourceFreqEntry *t = s->bsp->table;
    if (!t || !t->hz) continue;
    // An entry without a PLL input, or a source the driver does not control, is taken to run at
    // its first rate.
    if (t->pll.source == 0 || (s->flags & CLOCK_FLAG_SOURCE_NOT_CONTROLLED)) {
      s->active = t;
    } else {
      HALClockPLLConfig hw;
      HAL_clk_DetectPLLConfig(s->id, &hw);
      // A zero source means that no configuration was detected, so active stays null and nothing
      // is logged.
      if (hw.source) {
        for (const SourceFreqEntry *e = t; e->hz; e++)
          if (same_pll(e->pll, hw, true)) {
            s->active = e;
            break;
          }
        if (!s->active) Clock_Log(ctx, "Unable to match source[%s] detected HW state with BSP frequency config.", s->name);
      }
    }
    if (s->active) s->parent = Clock_MapSource(ctx, s->active->pll.source);
    if (s->bsp->calibration) {
      // The first entry that fits this chip wins, so order matters in the table. A table with no
      // fitting entry is fatal.
      for (const SourceFreqEntry *e = s->bsp->calibration; e->hz; e++)
        if (Clock_IsBSPSupported(&e->version)) {
          s->calibration = e;
          break;
        }
      if (!s->calibration) {
        ERR_FATAL(s->id, 0, 0);
        return CLOCK_ERROR_INTERNAL;
      }
    }
  }
  return 0;
}

// The hardware and the parent are touched only on the first reference of each kind, so a source
// holds at most one reference of a kind on its parent. Enabling APCSPLL0 twice leaves its refs at
// 2 and adds 1 to the refs of XO.
int Clock_EnableSourceInternal(ClockDriverContext *ctx, ClockSourceRecord *s, bool suppressible) {
  if (!s) return CLOCK_ERROR;
  int rc;
  if (suppressible) {
    if (s->refs_suppressible == 0) {
      // The parent runs before the PLL that needs it. If it fails, this source's counts have not
      // changed yet.
      if (!lock_free(s) && s->parent && (rc = Clock_EnableSourceInternal(ctx, s->parent, true)) != 0) return rc;
      if (s->refs == 0) hw_enable(ctx, s, 0, true);
    }
    s->refs_suppressible++;
  } else {
    if (s->refs == 0) {
      if (!lock_free(s) && s->parent && (rc = Clock_EnableSourceInternal(ctx, s->parent, false)) != 0) return rc;
      // The source already runs for suppressible users, so only the request and the rail vote are
      // raised to required.
      if (s->refs_suppressible) {
        if (s->npa) npa_issue_request(s->npa, 1);
        vote(ctx, s, level_of(s->active), false);
      } else {
        hw_enable(ctx, s, 1, false);
      }
    }
    s->refs++;
  }
  return 0;
}

// Mirrors the enable: this source stops before its parent is released. Releasing with a count
// already at zero succeeds and leaves the parent alone.
int Clock_DisableSourceInternal(ClockDriverContext *ctx, ClockSourceRecord *s, bool suppressible, bool keep_on) {
  if (!s) return CLOCK_ERROR;
  // Once a source is kept on, its ancestors are too, since the computed value is passed up with
  // each call.
  keep_on = keep_on || (s->flags & CLOCK_FLAG_LEAVE_ALWAYS_ON) || (ctx->flags & CLOCK_GLOBAL_FLAG_SOURCE_ALWAYS_ON);
  if (suppressible) {
    if (s->refs_suppressible == 0) return 0;
    if (--s->refs_suppressible == 0) {
      if (!keep_on && s->refs == 0) hw_disable(ctx, s, true);
      if (!lock_free(s) && s->parent) return Clock_DisableSourceInternal(ctx, s->parent, true, keep_on);
    }
  } else {
    if (s->refs == 0) return 0;
    if (--s->refs == 0) {
      if (!keep_on) {
        // Suppressible users remain, so the source keeps running and only its request and vote are
        // weakened.
        if (s->refs_suppressible) {
          if (s->npa) npa_issue_request(s->npa, 0);
          vote(ctx, s, level_of(s->active), true);
        } else {
          hw_disable(ctx, s, false);
        }
      }
      if (!lock_free(s) && s->parent) return Clock_DisableSourceInternal(ctx, s->parent, false, keep_on);
    }
  }
  return 0;
}

// Moves a source to another table entry. An idle source is programmed freely, while one in use
// must be a calibrated PLL and keep its VCO.
int Clock_ConfigSource(ClockDriverContext *ctx, ClockSourceRecord *s, const SourceFreqEntry *e) {
  if (!s || !e) return CLOCK_ERROR;
  if (s->active == e) return 0;
  if (e->pll.source >= HAL_CLK_NUM_SOURCES || !Clock_MapSource(ctx, e->pll.source)) return CLOCK_ERROR;
  if (s->refs || s->refs_suppressible) {
    if (!(s->flags & CLOCK_FLAG_SOURCE_CALIBRATE) || !(s->flags & CLOCK_FLAG_SOURCE_CONFIGURED)) return CLOCK_ERROR;
    if (!s->active || s->active->pll.vco != e->pll.vco) return CLOCK_ERROR;
    // A running PLL may move between two fractional rates or two whole multiples, but not from one
    // kind to the other.
    bool frac_old = s->active->pll.alpha || s->active->pll.alpha_upper, frac_new = e->pll.alpha || e->pll.alpha_upper;
    if (frac_old != frac_new) return CLOCK_ERROR;
    // The rail rises before a faster rate and falls only after a slower one. Going from level 5 to
    // 9 votes 9 first; going back, 5 is voted after the PLL has moved.
    if (level_of(e) > s->vote.level) vote(ctx, s, level_of(e), s->vote.suppressible);
    if (!skip_hw(s) && !HAL_clk_ConfigPLL(s->id, &e->pll, 1)) return CLOCK_ERROR_INTERNAL;
    if (level_of(e) < s->vote.level) vote(ctx, s, level_of(e), s->vote.suppressible);
  } else if (!skip_hw(s) && !HAL_clk_ConfigPLL(s->id, &e->pll, 0)) {
    return CLOCK_ERROR_INTERNAL;
  }
  s->parent = Clock_MapSource(ctx, e->pll.source);
  s->active = e;
  if ((s->flags & CLOCK_FLAG_LOG_FREQ_CHANGE) || (ctx->flags & CLOCK_GLOBAL_FLAG_LOG_SOURCE_FREQ))
    Clock_Log(ctx, "%s (Freq: %lu)", s->name, e->hz);
  return 0;
}

// Unlike Clock_ConfigSource alone, this also switches the outputs on, even when the entry was
// already active.
int Clock_SetSourceConfig(ClockDriverContext *ctx, uint32_t id, uint32_t hz) {
  ClockSourceRecord *s = Clock_MapSource(ctx, id);
  if (!s || !s->bsp->table || !s->bsp->table->hz) return CLOCK_ERROR;
  const SourceFreqEntry *e = s->bsp->table;
  if (hz && Clock_FindSourceConfig(s->bsp->table, hz, CLOCK_FREQUENCY_HZ_EXACT, &e) != 0) return CLOCK_ERROR;
  int rc = Clock_ConfigSource(ctx, s, e);
  if (rc != 0) return rc;
  outputs(s, true);
  if ((s->bsp->flags & CLOCK_SOURCE_BOARD_VOTED) && !skip_hw(s)) HAL_clk_ConfigSource(s->id, 1);
  return 0;
}

// ---- device operations ------------------------------------------------------

int Clock_GetSourceId(DalDeviceHandle *, const char *name, ClockSourceIdType *id) {
  if (!name || !id) return CLOCK_ERROR_INVALID_PARAMETER;
  ClockDriverContext *ctx = Clock_GetDriverContext();
  for (uint32_t i = 0; i < ctx->source_count; i++)
    if (strcmp(ctx->sources[i].name, name) == 0) {
      *id = reinterpret_cast<ClockSourceIdType>(&ctx->sources[i]);
      return 0;
    }
  return CLOCK_ERROR_NOT_FOUND;
}

int Clock_EnableSource(DalDeviceHandle *, ClockSourceIdType id) {
  ClockSourceRecord *s = source_of(id);
  if (!s) return CLOCK_ERROR_INVALID_PARAMETER;
  ClockDriverContext *ctx = Clock_GetDriverContext();
  source_guard lock(ctx, s);
  // Only the first outside caller takes an internal reference. If that fails, refs_external stays
  // at 0 and a retry starts afresh.
  if (s->refs_external == 0 && Clock_EnableSourceInternal(ctx, s, false) != 0) return CLOCK_ERROR_INTERNAL;
  s->refs_external++;
  return 0;
}

int Clock_DisableSource(DalDeviceHandle *, ClockSourceIdType id) {
  ClockSourceRecord *s = source_of(id);
  if (!s) return CLOCK_ERROR_INVALID_PARAMETER;
  ClockDriverContext *ctx = Clock_GetDriverContext();
  source_guard lock(ctx, s);
  if (s->refs_external == 1 && Clock_DisableSourceInternal(ctx, s, false, false) != 0) return CLOCK_ERROR_INTERNAL;
  // The test keeps an unmatched disable from wrapping the count below zero.
  if (s->refs_external) s->refs_external--;
  return 0;
}

int Clock_SetSourceFrequency(DalDeviceHandle *, ClockSourceIdType id, uint32_t freq, uint32_t match, uint32_t *out) {
  // Cleared before any check, so a failed call leaves 0 rather than an old value.
  if (out) *out = 0;
  ClockSourceRecord *s = source_of(id);
  if (!s) return CLOCK_ERROR_INVALID_PARAMETER;
  ClockDriverContext *ctx = Clock_GetDriverContext();
  uint32_t unit = Clock_SplitMatch(&freq, &match);
  const SourceFreqEntry *e;
  if (Clock_FindSourceConfig(s->bsp->table, freq, match, &e) != 0) return CLOCK_ERROR_NOT_SUPPORTED;
  source_guard lock(ctx, s);
  if (s->active != e) {
    if (Clock_ConfigSource(ctx, s, e) != 0) return CLOCK_ERROR_INTERNAL;
    if ((s->flags & CLOCK_FLAG_LOG_FREQ_CHANGE) || (ctx->flags & CLOCK_FLAG_LOG_FREQ_CHANGE))
      Clock_Log(ctx, "%s (Freq: %lu)", s->name, e->hz);
    tracer_event_simple_args(CLOCK_TRACE_SOURCE_FREQ, 2, s->id, e->hz);
  }
  // Converts back to the caller's unit, rounding down: with a unit of 1000, 806400000 Hz is stored
  // as 806400.
  if (out) *out = e->hz / unit;
  return 0;
}

int Clock_GetSourceFrequency(DalDeviceHandle *, ClockSourceIdType id, uint32_t *hz) {
  ClockSourceRecord *s = source_of(id);
  if (!s || !hz) return CLOCK_ERROR_INVALID_PARAMETER;
  ClockDriverContext *ctx = Clock_GetDriverContext();
  source_guard lock(ctx, s);
  *hz = 0;
  if (s->active) {
    *hz = s->active->hz;
    return 0;
  }
  // With no known entry the hardware is read and matched loosely, without input or fraction. No
  // match still returns success, with 0 Hz.
  HALClockPLLConfig hw;
  HAL_clk_DetectPLLConfig(s->id, &hw);
  for (const SourceFreqEntry *e = s->bsp->table; e && e->hz; e++)
    if (same_pll(e->pll, hw, false)) {
      *hz = e->hz;
      break;
    }
  return 0;
}

// ---- the crystal oscillator -------------------------------------------------

namespace {

// Null until "/sleep/lpr" exists, which is what makes xo_apply hold its votes back.
npa_client_handle g_lpr_client;
constexpr uint32_t kRpmClk0 = RPM_KEY('c', 'l', 'k', '0');
kvp_t *g_xo_on;
kvp_t *g_xo_off;
// The remote name is binary rather than text: the resource type and id 0, the same pair that
// xo_apply posts to.
const uint32_t g_xo_rpm_id[2] = {kRpmClk0, 0};
npa_remote_resource_definition g_xo_remote = {
    .local_resource_name = "/clkregim/apps/xo/cxo",
    .remote_resource_name = reinterpret_cast<const char *>(g_xo_rpm_id),
    .protocol_type = NPA_RPM_PROTOCOL,
    .plugin = &npa_plugin_max,
    .driver_fcn = npa_remote_resource_available,
    .units = "Enable/Disable",
    .max = 1,
    .attributes = 0,
    .data = nullptr,
    .handle = nullptr,
};

// Both votes are built ahead, at start, so changing the oscillator's state allocates nothing here.
kvp_t *xo_vote(uint32_t enable) {
  kvp_t *k = kvp_create(12);
  if (!k) ERR_FATAL(0, 0, 0);
  kvp_put(k, RPM_KEY('E', 'n', 'a', 'b'), sizeof enable, &enable);
  return k;
}

// 1: the oscillator must stay on while the processor sleeps; 0: it may
// stop. The RPM's sleep-set vote and the "cxo" low-power mode's permission
// through "/sleep/lpr" always change together, so neither moves before
// "/sleep/lpr" exists. The RPM client holds sleep-set votes until the way
// into sleep hands the set over (rpm_force_sync).
npa_resource_state xo_apply(npa_resource_state state) {
  if (!g_lpr_client) return state;
  rpm_post_request(RPM_SLEEP_SET, kRpmClk0, 0, state ? g_xo_on : g_xo_off);
  // The senses are opposite: needing the oscillator withdraws the permission to stop it, and not
  // needing it requests that permission.
  if (state) npa_complete_request(g_lpr_client);
  else npa_issue_request(g_lpr_client, 1);
  return state;
}

// The initializing call only accepts the starting state; nothing is sent for it.
npa_resource_state xo_driver(npa_resource *, npa_client *client, npa_resource_state state) {
  return client->type == NPA_CLIENT_INITIALIZE ? state : xo_apply(state);
}

npa_resource_definition g_xo_resource = {
    .name = "/xo/cxo",
    .units = "on/off",
    .max = 1,
    .plugin = &npa_plugin_max,
    .attributes = 0,
    .data = reinterpret_cast<npa_user_data>(1),
    .query_fcn = nullptr,
    .link_query_fcn = nullptr,
    .handle = nullptr,
};
npa_node_definition g_xo_node = {
    .name = "/node/xo/cxo",
    .driver_fcn = xo_driver,
    .attributes = 0,
    .data = nullptr,
    .dependency_count = 0,
    .dependencies = nullptr,
    .resource_count = 1,
    .resources = &g_xo_resource,
};

// The client is created outside the driver lock, which covers only storing it in the XO record.
void xo_available(void *, unsigned int, void *, unsigned int) {
  ClockDriverContext *ctx = Clock_GetDriverContext();
  npa_client_handle c = npa_create_sync_client("/xo/cxo", "/clock", NPA_CLIENT_REQUIRED, 0, nullptr);
  if (!c) return;
  Clock_Lock(ctx);
  if (ClockSourceRecord *xo = Clock_MapSource(ctx, HAL_CLK_SOURCE_XO)) xo->npa = c;
  Clock_Unlock(ctx);
}

void lpr_available(void *, unsigned int, void *, unsigned int) {
  npa_client_handle c = npa_create_sync_client(SLEEP_LPR_RESOURCE, "/clock", NPA_CLIENT_REQUIRED, 0, nullptr);
  npa_resource *r = g_xo_resource.handle;
  if (!c || !r) return;
  // The client carries the "cxo" resource's modes only once registered.
  sleep_lpr_register_by_name("cxo", c);
  // Set after the registration, because a non-null client lets xo_apply issue requests through it.
  g_lpr_client = c;
  // Replays the state requested while votes were held back. The resource lock keeps a new request
  // from slipping in between reading that state and applying it.
  npa_resource_lock(r);
  npa_assign_resource_state(r, xo_apply(r->request_state));
  npa_resource_unlock(r);
}

}  // namespace

// Prepares the votes and clears the old client before defining anything, since the NPA callbacks
// can run as soon as their resource exists. The node is defined before waiting for "/sleep/lpr",
// because lpr_available gives up without the resource's handle.
int Clock_InitXO(ClockDriverContext *ctx) {
  g_lpr_client = nullptr;
  // Made at every start: the votes an earlier boot made (a process that
  // boots again, as the tests do) went with that boot's heap.
  g_xo_on = xo_vote(1);
  g_xo_off = xo_vote(0);
  g_xo_node.data = ctx;
  npa_resource_state initial = 0;
  npa_define_node(&g_xo_node, &initial, xo_available, nullptr);
  g_xo_remote.handle = nullptr;
  npa_remote_define_resource(&g_xo_remote, 0);
  npa_resource_available(SLEEP_LPR_RESOURCE, lpr_available, nullptr);
  return 0;
}
