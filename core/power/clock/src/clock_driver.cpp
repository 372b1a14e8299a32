// The clock driver: the clock device's records built from the HAL and the
// board data, reference-counted clock and domain enables, frequency changes
// from the domains' plans with the rail votes that go with them, and the
// device's DAL stub.
#include <stdarg.h>
#include <string.h>

#include "chipinfo.h"
#include "clock_internal.h"
#include "dal_drivers.h"
#include "dal_stub.h"
#include "dalprop.h"
#include "err.h"
#include "hwio.h"
#include "memheap.h"
#include "npa_resource.h"
#include "timetick.h"
#include "tracer.h"

namespace {

// The one context of the driver. The device operations, the property lookup and the rail callback
// reach it directly, while the internal functions take it as an argument.
ClockDriverContext g_ctx;
// Set once Clock_DriverInit has succeeded, so a repeated device_init returns at once instead of
// allocating the records a second time.
bool g_built;

// Holds the driver lock for a scope, so the early error returns in the functions below release it
// too.
struct guard {
  ClockDriverContext *ctx;
  explicit guard(ClockDriverContext *c) : ctx(c) { Clock_Lock(ctx); }
  ~guard() { Clock_Unlock(ctx); }
};

// An id is simply the address of the clock's record, as get_clock_id hands it out. Id 0 therefore
// becomes a null pointer, which the record functions reject.
ClockRecord *clock_of(ClockIdType id) { return reinterpret_cast<ClockRecord *>(id); }

// A flag counts when either the record or the whole driver has it, so a bit from ClockLogDefaults
// switches the behaviour on for all clocks at once.
bool logs(const ClockDriverContext *ctx, uint32_t own, uint32_t flag) { return (own | ctx->flags) & flag; }

}  // namespace

ClockDriverContext *Clock_GetDriverContext() { return &g_ctx; }

void Clock_Lock(ClockDriverContext *ctx) {
  // The lock is null until Clock_DriverInit allocates it; before that, locking and unlocking do
  // nothing.
  if (ctx->lock) vekt_pimutex_lock(ctx->lock);
}
void Clock_Unlock(ClockDriverContext *ctx) {
  if (ctx->lock) vekt_pimutex_unlock(ctx->lock);
}

// Every argument is one word and every %s a string that lives on (ULog
// keeps the pointers, not the text).
void Clock_Log(ClockDriverContext *ctx, const char *format, ...) {
  if (!ctx->log) return;
  uint32_t count = 0;
  // ULog needs the number of arguments up front, so the conversions are counted from the format:
  // "%s (Freq: %lu)" gives 2.
  for (const char *p = format; *p; p++)
    if (*p == '%' && p[1] != '%') count++;
  va_list args;
  va_start(args, format);
  ULogFront_VPrintf(ctx->log, count, format, args);
  va_end(args);
}

// Reads from g_ctx.props, which device_init must have set first. On failure *value stays
// untouched; a plain integer property comes back as a pointer holding that number.
int Clock_GetPropertyValue(const char *name, const void **value) {
  DalPropValue v{};
  int rc = DalProp_GetValue(&g_ctx.props, name, 0, &v);
  if (rc != DAL_SUCCESS) return rc;
  if (v.type != DALPROP_ATTR_TYPE_UINT32 && v.type != DALPROP_ATTR_TYPE_STRUCT_PTR) return DAL_ERROR;
  *value = reinterpret_cast<const void *>(static_cast<uintptr_t>(v.value));
  return DAL_SUCCESS;
}

// ---- board-data matching ----------------------------------------------------

namespace {
// Chip facts that the version matching compares against. They must be filled before init_target
// looks up the domains' plans, because unsupported entries are skipped there.
HALClockEnv g_env;
}

// Tells whether a board-data entry applies to this chip. Family, id list and version range must
// all agree, and a null range or a field left at zero places no restriction.
bool Clock_IsBSPSupported(const HWVersionRange *r) {
  if (!r) return true;
  if (r->family && r->family != g_env.chip_family) return false;
  if (r->chip_ids) {
    // The id list has no length; it ends at the first value of CLOCK_CHIP_ID_END or above, so a
    // list without that end mark would be read past its end.
    const uint32_t *id = r->chip_ids;
    while (*id < CLOCK_CHIP_ID_END && *id != g_env.chip_id) id++;
    if (*id >= CLOCK_CHIP_ID_END) return false;
  }
  // Major and minor are packed into one word so that a plain compare orders them. The upper bound
  // is exclusive: 1.0 to 2.0 becomes 0x10000 to 0x20000, which takes 1.5 (0x10005) and refuses
  // 2.0.
  uint32_t min = (uint32_t)r->min_major << 16 | r->min_minor, max = (uint32_t)r->max_major << 16 | r->max_minor;
  if (min == 0 && max == 0) return true;
  return min <= g_env.chip_version && g_env.chip_version < max;
}

namespace {

// The lookup of plans and source tables alike: exact at once, else the
// nearest above and below by the match rule.
template <typename Entry, typename Skip>
int find_entry(const Entry *table, uint32_t hz, uint32_t match, const Entry **out, Skip skip) {
  // The whole table is scanned up to the entry with hz 0, so entries may stand in any order. A
  // null table finds nothing.
  const Entry *above = nullptr, *below = nullptr;
  for (const Entry *e = table; e && e->hz; e++) {
    // Skipping comes before the exact test, so an entry of the right frequency for another chip
    // version cannot win over a usable one further down.
    if (skip(e)) continue;
    if (e->hz == hz) {
      *out = e;
      return 0;
    }
    // The strict compares keep the first of several entries with equal frequency.
    if (e->hz > hz && (!above || e->hz < above->hz)) above = e;
    if (e->hz < hz && (!below || e->hz > below->hz)) below = e;
  }
  const Entry *pick = nullptr;
  switch (match) {
  case CLOCK_FREQUENCY_HZ_AT_LEAST: pick = above; break;
  case CLOCK_FREQUENCY_HZ_AT_MOST: pick = below; break;
  case CLOCK_FREQUENCY_HZ_CLOSEST:
    // A tie goes to the lower entry: for 150 between 100 and 200 both distances are 50, 50 < 50 is
    // false, and 100 is picked.
    if (above && below) pick = (above->hz - hz) < (hz - below->hz) ? above : below;
    else pick = above ? above : below;
    break;
  // An exact request lands here with no pick, since a true match has already returned from the
  // loop; the result is -1 and *out stays as it was.
  default: break;
  }
  if (!pick) return -1;
  *out = pick;
  return 0;
}

// Plan entries fed by these sources are left out of Clock_FindClockConfig, so a frequency request
// cannot select one.
bool external(uint32_t source) { return source >= 14 && source <= 17; }

}  // namespace

int Clock_FindClockConfig(const FreqPlanEntry *plan, uint32_t hz, uint32_t match, const FreqPlanEntry **out) {
  return find_entry(plan, hz, match, out, [](const FreqPlanEntry *e) {
    return !Clock_IsBSPSupported(&e->version) || external(e->mux.source);
  });
}

// Source tables are searched without a filter, unlike plans, so each entry up to the end mark is a
// candidate.
int Clock_FindSourceConfig(const SourceFreqEntry *table, uint32_t hz, uint32_t match, const SourceFreqEntry **out) {
  return find_entry(table, hz, match, out, [](const SourceFreqEntry *) { return false; });
}

// The unit the match argument carries: below 16 Hz, 16 to 31 kHz, 32 up MHz.
uint32_t Clock_SplitMatch(uint32_t *freq, uint32_t *match) {
  // Both arguments are rewritten in place: freq 19 with match 32 + r becomes 19000000 with match
  // r, and the returned 1000000 lets the caller convert the result back. The product is 32 bits
  // wide, so a MHz value has to stay at or below 4294.
  if (*match >= 32) {
    *freq *= 1000000u;
    *match -= 32;
    return 1000000u;
  }
  if (*match >= 16) {
    *freq *= 1000u;
    *match -= 16;
    return 1000u;
  }
  return 1;
}

// The divider is stored doubled to allow halves: div2x 3 means 1.5, and 600 MHz becomes 600 / 3 *
// 2 = 400 MHz. Values up to 2 leave the rate alone. M/N then scales it, multiplying first in 64
// bits so that the product does not overflow and less is lost to rounding.
uint32_t Clock_ApplyDivision(uint32_t hz, const HALClockMuxConfig &mux) {
  uint64_t f = hz;
  if (mux.div2x > 2) f = f / mux.div2x * 2;
  if (mux.m > 1) f = f * mux.m;
  if (mux.n > 1) f = f / mux.n;
  return (uint32_t)f;
}

// Translates the HAL's source number to the driver's record; null means that the number is out of
// range or that the board data has no record for it.
ClockSourceRecord *Clock_MapSource(ClockDriverContext *ctx, uint32_t hal_id) {
  if (hal_id >= HAL_CLK_NUM_SOURCES || ctx->source_map[hal_id] == CLOCK_SOURCE_NONE) return nullptr;
  return &ctx->sources[ctx->source_map[hal_id]];
}

int Clock_FindClock(ClockDriverContext *ctx, const char *name, ClockRecord **out) {
  if (!name || !out) return CLOCK_ERROR_INVALID_PARAMETER;
  for (uint32_t i = 0; i < ctx->clock_count; i++) {
    if (ctx->clocks[i].name && strcmp(ctx->clocks[i].name, name) == 0) {
      *out = &ctx->clocks[i];
      return 0;
    }
  }
  return CLOCK_ERROR_NOT_FOUND;
}

// ---- rail votes -------------------------------------------------------------

namespace {

// Brings one set's rail request in line with its counts. The floor is a level known to be needed:
// the one just counted, or 0. A floor above the current level is taken directly; otherwise the
// scan goes down to the highest level still counted. At level 5 with only count[3] set and floor
// 0, the scan passes 5 and 4 and settles on 3.
void update_set(RailVoteSet *set, uint32_t floor) {
  uint32_t k = set->level, level = floor;
  if (k >= floor) {
    for (uint32_t l = k; l > floor; l--) {
      if (set->count[l]) {
        level = l;
        break;
      }
    }
  }
  if (level == k) return;
  if (set->client) {
    // A drop need not be waited for, so the request is marked fire-and-forget. A rise is issued
    // without the mark, because the caller relies on the voltage being there when it goes on.
    if (level < k) npa_request_attr_set(set->client, NPA_REQUEST_FIRE_AND_FORGET);
    npa_issue_request(set->client, level);
  }
  // The level is recorded even while there is no client yet; rail_available sends it once the rail
  // resource exists.
  set->level = level;
}

}  // namespace

// Moves one holder's vote from its old level and set to the wanted ones. The holder's record must
// be the one used for its earlier votes, since it says which count to take back. Level 0 means no
// vote and is not counted.
int Clock_VoltageRequest(ClockDriverContext *ctx, RailVote *held, RailVote wanted) {
  if (!ctx || !held || held->level >= CLOCK_VREG_NUM_LEVELS || wanted.level >= CLOCK_VREG_NUM_LEVELS) return CLOCK_ERROR;
  if (held->level == wanted.level && held->suppressible == wanted.suppressible) return 0;
  RailVoteSet *old_set = held->suppressible ? &ctx->suppressible : &ctx->required;
  RailVoteSet *new_set = wanted.suppressible ? &ctx->suppressible : &ctx->required;
  if (held->level && old_set->count[held->level]) old_set->count[held->level]--;
  if (wanted.level) new_set->count[wanted.level]++;
  *held = wanted;
  // The new set is raised before the old one is lowered. A vote at level 3 that moves from
  // required to suppressible is thus covered by one of the two throughout, and the rail gets no
  // gap.
  update_set(new_set, wanted.level);
  update_set(old_set, 0);
  return 0;
}

namespace {

void rail_available(void *, unsigned int, void *, unsigned int) {
  ClockDriverContext *ctx = &g_ctx;
  guard lock(ctx);
  // The clients are made once; a second call finds the required client and leaves.
  if (ctx->required.client) return;
  ctx->required.client = npa_create_sync_client("/vdd/cx", "clock", NPA_CLIENT_REQUIRED, 0, nullptr);
  ctx->suppressible.client = npa_create_sync_client("/vdd/cx", "clock", NPA_CLIENT_SUPPRESSIBLE, 0, nullptr);
  // Votes cast before the resource appeared exist only as recorded levels, so they are issued now.
  if (ctx->required.client && ctx->required.level) npa_issue_request(ctx->required.client, ctx->required.level);
  if (ctx->suppressible.client && ctx->suppressible.level)
    npa_issue_request(ctx->suppressible.client, ctx->suppressible.level);
}

// A domain holds a rail vote only while something references it, so changing the configuration of
// an idle domain leaves the rail alone.
bool votes(const ClockDomainRecord *d) {
  return (d->refs || d->refs_suppressible) && !(d->flags & CLOCK_FLAG_DOMAIN_NO_VOTE);
}

}  // namespace

// ---- domains ----------------------------------------------------------------

int Clock_SetDomainConfig(ClockDriverContext *ctx, ClockDomainRecord *d, const FreqPlanEntry *e) {
  if (!d || !e || e->mux.source >= HAL_CLK_NUM_SOURCES) return CLOCK_ERROR;
  bool voting = votes(d);
  // The vote is suppressible only when no required reference is held.
  RailVote vote = {(uint8_t)e->level, (uint8_t)(d->refs == 0)};
  ClockSourceRecord *src = e->mux.source == CLOCK_SOURCE_NONE ? nullptr : Clock_MapSource(ctx, e->mux.source);
  ClockSourceRecord *old = d->source;
  int rc;
  if (src && e->source_config && (rc = Clock_ConfigSource(ctx, src, e->source_config)) != 0) return rc;
  if (src != old && src) {
    // The domain holds one source reference per kind, however many references it has itself, so
    // the new source gets at most one of each.
    if (d->refs && (rc = Clock_EnableSourceInternal(ctx, src, false)) != 0) return rc;
    if (d->refs_suppressible && (rc = Clock_EnableSourceInternal(ctx, src, true)) != 0) return rc;
  }
  // Voltage goes up before the faster setting and down only after the slower one is in place. From
  // level 2 to 4 this line acts; from 4 to 2 the line after the mux change does.
  if (voting && vote.level > d->vote.level) Clock_VoltageRequest(ctx, &d->vote, vote);
  HAL_clk_ConfigClockMux(d->hal, &e->mux);
  if (voting && vote.level < d->vote.level) Clock_VoltageRequest(ctx, &d->vote, vote);
  // The old source can be released only now that the mux no longer selects it.
  if (old != src && old) {
    if (d->refs && (rc = Clock_DisableSourceInternal(ctx, old, false, false)) != 0) return rc;
    if (d->refs_suppressible && (rc = Clock_DisableSourceInternal(ctx, old, true, false)) != 0) return rc;
  }
  d->source = src;
  // With this flag the active entry was allocated and belongs to the domain, so it is freed when
  // replaced. The flag is cleared along with it; code that installs an allocated entry has to set
  // the flag after this call, or the entry being replaced would be freed in its place.
  if ((d->flags & CLOCK_FLAG_DOMAIN_DYNAMIC_CONFIG) && d->active != e) {
    d->flags &= ~CLOCK_FLAG_DOMAIN_DYNAMIC_CONFIG;
    sys_free(const_cast<FreqPlanEntry *>(d->active));
  }
  d->active = e;
  return 0;
}

int Clock_EnableDomain(ClockDriverContext *ctx, ClockDomainRecord *d, uint32_t flags) {
  if (!d) return CLOCK_ERROR;
  // With a plan but no active entry the needed rail level is unknown, so a frequency must be set
  // before the domain can be enabled.
  if (d->plan && !d->active) return CLOCK_ERROR_NOT_ALLOWED;
  // Required and suppressible references are counted apart. Enable and disable must be given the
  // same flag, or the wrong count changes.
  bool suppressible = (flags | d->flags) & CLOCK_FLAG_SUPPRESSIBLE;
  bool casts = !(d->flags & CLOCK_FLAG_DOMAIN_NO_VOTE) && d->active;
  int rc;
  if (!suppressible) {
    if (d->refs == 0) {
      // A failing source returns before the count goes up, so the caller owes no disable.
      if (d->source && (rc = Clock_EnableSourceInternal(ctx, d->source, false)) != 0) return rc;
      if (casts) Clock_VoltageRequest(ctx, &d->vote, {(uint8_t)d->active->level, 0});
    }
    d->refs++;
  } else {
    if (d->refs_suppressible == 0) {
      if (d->source && (rc = Clock_EnableSourceInternal(ctx, d->source, true)) != 0) return rc;
      // A required vote already covers the domain, so a suppressible one is cast only without it.
      if (d->refs == 0 && casts) Clock_VoltageRequest(ctx, &d->vote, {(uint8_t)d->active->level, 1});
    }
    d->refs_suppressible++;
  }
  return 0;
}

int Clock_DisableDomain(ClockDriverContext *ctx, ClockDomainRecord *d, uint32_t flags) {
  if (!d) return CLOCK_ERROR;
  // Only the very last reference of either kind waits for the root to go idle; up to then the
  // domain keeps running anyway.
  if (d->refs + d->refs_suppressible == 1 && (d->flags & CLOCK_FLAG_DOMAIN_WAIT_ROOT_IDLE) &&
      HAL_clk_IsDomainSupported(d->hal, 0)) {
    uint32_t polls = 0;
    // The root's busy answer is "not off" here: it must go idle first.
    while (HAL_clk_IsClockDomainOn(d->hal)) {
      if (++polls > 150) {
        ERR_FATAL(d, polls, 0);
        return CLOCK_ERROR_INTERNAL;
      }
      HAL_clk_BusyWait(1);
    }
  }
  bool suppressible = (flags | d->flags) & CLOCK_FLAG_SUPPRESSIBLE;
  bool no_vote = d->flags & CLOCK_FLAG_DOMAIN_NO_VOTE;
  int rc;
  if (suppressible) {
    if (d->refs_suppressible == 1) {
      if (d->source && (rc = Clock_DisableSourceInternal(ctx, d->source, true, false)) != 0) return rc;
      // The vote is dropped only if no required reference still depends on it.
      if (d->refs == 0 && !no_vote) Clock_VoltageRequest(ctx, &d->vote, {0, 1});
    }
    if (d->refs_suppressible) d->refs_suppressible--;
  } else {
    if (d->refs == 1) {
      if (d->source && (rc = Clock_DisableSourceInternal(ctx, d->source, false, false)) != 0) return rc;
      if (!no_vote && d->active) {
        // When the last required reference goes while suppressible ones remain, the vote stays at
        // the same level but changes kind: {3, 0} becomes {3, 1}. With none left it becomes {0,
        // 0}.
        RailVote v = d->refs_suppressible ? RailVote{(uint8_t)d->active->level, 1} : RailVote{0, 0};
        Clock_VoltageRequest(ctx, &d->vote, v);
      }
    }
    if (d->refs) d->refs--;
  }
  return 0;
}

// ---- start ------------------------------------------------------------------

int Clock_InitFlags(ClockDriverContext *ctx, uint32_t kind) {
  const void *v;
  if (Clock_GetPropertyValue("ClockInitFlags", &v) != 0) {
    Clock_Log(ctx, "Clock_GetPropertyValue failed in Clock_InitFlags.");
    return CLOCK_ERROR;
  }
  for (const ClockInitFlagEntry *e = static_cast<const ClockInitFlagEntry *>(v); e->kind; e++) {
    if (e->kind >= 5) {
      Clock_Log(ctx, "ClockInitFlags contains invalid node type.");
      continue;
    }
    if (e->kind != kind) continue;
    if (kind == 1 || kind == 2) {
      ClockRecord *c;
      if (Clock_FindClock(ctx, e->name, &c) != 0) {
        Clock_Log(ctx, "Unable to get clock ID[%s]", e->name);
        continue;
      }
      // Flags are replaced, not merged, so the last entry for a name wins. A domain has no name of
      // its own and is found through one of its clocks.
      if (kind == 1) c->flags = e->flags;
      else if (c->domain) c->domain->flags = e->flags;
    } else if (kind == 3) {
      ClockSourceRecord *s = nullptr;
      for (uint32_t i = 0; i < ctx->source_count; i++)
        if (strcmp(ctx->sources[i].name, e->name) == 0) {
          s = &ctx->sources[i];
          break;
        }
      if (!s) {
        Clock_Log(ctx, "Unable to get source ID[%s]", e->name);
        continue;
      }
      s->flags = e->flags;
    } else {
      PowerDomainRecord *p = nullptr;
      for (uint32_t i = 0; i < ctx->power_count; i++)
        if (strcmp(ctx->power_domains[i].name, e->name) == 0) p = &ctx->power_domains[i];
      if (!p) {
        Clock_Log(ctx, "Unable to get power domain ID[%s]", e->name);
        continue;
      }
      p->flags = e->flags;
    }
  }
  return 0;
}

namespace {

int init_target(ClockDriverContext *ctx) {
  uint32_t nd = HAL_clk_GetNumberOfClockDomains(), nc = HAL_clk_GetNumberOfClocks(),
           np = HAL_clk_GetNumberOfPowerDomains();
  // At least one element is requested, so that a null result can only mean a failed allocation and
  // not an empty list.
  ctx->domains = static_cast<ClockDomainRecord *>(sys_calloc(nd ? nd : 1, sizeof(ClockDomainRecord)));
  ctx->clocks = static_cast<ClockRecord *>(sys_calloc(nc ? nc : 1, sizeof(ClockRecord)));
  ctx->power_domains = static_cast<PowerDomainRecord *>(sys_calloc(np ? np : 1, sizeof(PowerDomainRecord)));
  if (!ctx->domains || !ctx->clocks || !ctx->power_domains) ERR_FATAL(nd, nc, np);
  // Sources come first because the domains below are linked to their records.
  int rc = Clock_InitSources(ctx);
  if (rc != 0) return rc;
  uint32_t di = 0, ci = 0;
  for (HALClockDomainDesc *hd = HAL_clk_GetNextClockDomain(nullptr); hd; hd = HAL_clk_GetNextClockDomain(hd)) {
    if (HAL_clk_GetNumberOfClocksInDomain(hd) == 0) {
      // Domains without clocks get no record. Lowering the total here keeps the final count check
      // exact.
      nd--;
      continue;
    }
    if (di >= nd) {
      ERR_FATAL(di, nd, 0);
      return CLOCK_ERROR;
    }
    ClockDomainRecord *d = &ctx->domains[di];
    d->hal = hd;
    HALClockMuxConfig mux;
    HAL_clk_DetectClockMuxConfig(hd, &mux);
    uint32_t hz = 0;
    if (mux.source && Clock_MapSource(ctx, mux.source)) {
      d->source = Clock_MapSource(ctx, mux.source);
      hz = Clock_ApplyDivision(Clock_SourceHz(d->source), mux);
    } else if (!mux.source) {
      // With source number 0 the domain is tied to XO but hz stays 0, so no active plan entry is
      // looked up for it below.
      d->source = Clock_MapSource(ctx, HAL_CLK_SOURCE_XO);
    }
    uint32_t i = 0;
    HALClockDesc *hc = HAL_clk_GetNextClockInDomain(hd, 0);
    if (!hc) Clock_Log(ctx, "HAL_clk_GetNextClockInDomain returned 0 (ClockDomain Index: %lu).", di);
    for (; hc; hc = HAL_clk_GetNextClockInDomain(hd, ++i)) {
      if (ci >= nc) {
        ERR_FATAL(ci, nc, 0);
        return CLOCK_ERROR;
      }
      ClockRecord *c = &ctx->clocks[ci++];
      c->hal = hc;
      c->name = HAL_clk_GetClockName(hc);
      c->domain = d;
      const void *plan;
      // Plans are stored under clock names; the first clock in the domain that has one supplies it
      // for the whole domain.
      if (!d->plan && Clock_GetPropertyValue(c->name, &plan) == 0) d->plan = static_cast<const FreqPlanEntry *>(plan);
    }
    const FreqPlanEntry *active;
    // The entry must match the detected rate exactly. A domain found running at any other rate
    // stays without an active entry, and Clock_EnableDomain refuses it until a frequency is set.
    if (d->plan && hz && Clock_FindClockConfig(d->plan, hz, CLOCK_FREQUENCY_HZ_EXACT, &active) == 0) d->active = active;
    di++;
  }
  if (di != nd || ci != nc) {
    ERR_FATAL(di, nd, ci);
    return CLOCK_ERROR;
  }
  // The counts must be in place before the flags are applied, because Clock_FindClock searches
  // only up to clock_count.
  ctx->domain_count = nd;
  ctx->clock_count = nc;
  Clock_InitFlags(ctx, 1);
  Clock_InitFlags(ctx, 2);
  uint32_t pi = 0;
  for (HALPowerDomainDesc *hp = HAL_clk_GetNextPowerDomain(nullptr); hp; hp = HAL_clk_GetNextPowerDomain(hp)) {
    if (pi >= np) break;
    PowerDomainRecord *p = &ctx->power_domains[pi++];
    p->hal = hp;
    p->name = HAL_clk_GetPowerDomainName(hp);
    p->enabled = HAL_clk_IsPowerDomainEnabled(hp);
  }
  if (pi != np) {
    ERR_FATAL(pi, np, 0);
    return CLOCK_ERROR;
  }
  ctx->power_count = np;
  Clock_InitFlags(ctx, 4);
  // The rail may not exist yet, so the votes' clients are created in the callback. The driver lock
  // is not held here, which matters because the callback takes it.
  npa_resource_available("/vdd/cx", rail_available, nullptr);
  return 0;
}

void chip_facts(HALClockEnv *env) {
  DalDeviceHandle *chip = nullptr;
  // Without chip information the fields keep their zeros, so board entries bound to a family, a
  // chip id or a non-zero minimum version do not match.
  if (DalDev_AttachById(DALDEVICEID_CHIPINFO, &chip) != DAL_SUCCESS) return;
  ChipInfo_GetChipVersion(chip, &env->chip_version);
  ChipInfo_GetChipId(chip, &env->chip_id);
  ChipInfo_GetChipFamily(chip, &env->chip_family);
  DalDev_Detach(chip);
}

}  // namespace

// Builds the driver in dependency order: lock, log, register regions, chip facts, HAL, records,
// then the image-specific part. The HAL needs mapped regions, and the records need both the HAL
// and the chip facts.
int Clock_DriverInit(ClockDriverContext *ctx) {
  ctx->lock = static_cast<vekt_mutex_t *>(sys_calloc(1, 64));
  static_assert(sizeof(vekt_mutex_t) <= 64, "the lock fits its 64 bytes");
  if (!ctx->lock || vekt_pimutex_init(ctx->lock) != 0) ERR_FATAL(ctx->lock, 0, 0);
  const void *v;
  const ClockLogDefaults *defaults =
      Clock_GetPropertyValue("ClockLogDefaults", &v) == 0 ? static_cast<const ClockLogDefaults *>(v) : nullptr;
  // A log handle is used even if creation reported an error, and a missing log is no reason to
  // stop, as Clock_Log then does nothing.
  if (ULogFront_CreateLog(&ctx->log, "Clock Log", defaults ? defaults->size : 0, CLOCK_ULOG_FLAGS, ULOG_LOCK_OS) == ULOG_SUCCESS ||
      ctx->log) {
    if (defaults) ctx->flags |= defaults->flags;
    if (ctx->log) ULogCore_SetHeader(ctx->log, "Content-Type: text/tagged-log-1.0;");
  }
  // No register-mapping service in this system: the regions stay at their
  // physical addresses.
  for (const HALRegion *r = HAL_clk_GetHWIORegions(); r->mapped; r++) *r->mapped = r->phys;
  g_env = {busywait_us, 0, 0, 0};
  chip_facts(&g_env);
  HAL_clk_Init(&g_env);
  int rc = init_target(ctx);
  if (rc != 0) return rc;
  if (Clock_InitImage(ctx) != 0) ERR_FATAL(0, 0, 0);
  // The default size applies only if nothing has set one by now, and it has to precede the
  // self-test that may follow.
  if (ctx->bist_log_size == 0) ctx->bist_log_size = 65536;
  if (ctx->bist_at_start) Clock_RunBIST(ctx);
  return 0;
}

// ---- device operations ------------------------------------------------------

namespace {

int get_clock_id(DalDeviceHandle *, const char *name, ClockIdType *id) {
  if (!name || !id) return CLOCK_ERROR_INVALID_PARAMETER;
  ClockRecord *c;
  int rc = Clock_FindClock(&g_ctx, name, &c);
  if (rc == 0) *id = reinterpret_cast<ClockIdType>(c);
  return rc;
}

}  // namespace

// Only the first reference touches the hardware; later ones just count. The domain is enabled
// before the clock's own gate, so the clock has a running root when it opens.
int Clock_EnableClockRecord(ClockDriverContext *ctx, ClockRecord *c) {
  if (!c) return CLOCK_ERROR_INVALID_PARAMETER;
  guard lock(ctx);
  if (c->refs == 0) {
    if (Clock_EnableDomain(ctx, c->domain, c->flags) != 0) return CLOCK_ERROR_INTERNAL;
    HAL_clk_EnableClock(c->hal);
    if (logs(ctx, c->flags, CLOCK_FLAG_LOG_STATE_CHANGE)) Clock_Log(ctx, "%s (Enabled: 1)", c->name);
    if (HAL_clk_IsClockSupported(c->hal, HAL_CLK_OP_IS_ON)) {
      // Waits at most 150 polls with a one-unit pause between them. A clock that still reads off
      // only leaves a warning: the reference is counted and the call succeeds.
      uint32_t polls = 0;
      while (!HAL_clk_IsClockOn(c->hal) && polls++ < 150) HAL_clk_BusyWait(1);
      if (!HAL_clk_IsClockOn(c->hal)) Clock_Log(ctx, "WARNING:Unable to turn ON clock: %s.", c->name);
    }
  }
  c->refs++;
  tracer_event_simple_args(CLOCK_TRACE_CLOCK_STATE, 3, HAL_clk_GetDebugId(c->hal), 1u, c->refs);
  return 0;
}

int Clock_DisableClockRecord(ClockDriverContext *ctx, ClockRecord *c) {
  if (!c) return CLOCK_ERROR_INVALID_PARAMETER;
  guard lock(ctx);
  // With the leave-on flag the count still falls, but the gate stays open and the domain reference
  // is kept.
  if (c->refs == 1 && !logs(ctx, c->flags, CLOCK_FLAG_LEAVE_ALWAYS_ON)) {
    // The reverse of enabling: the gate closes before the domain may lose its source and voltage.
    HAL_clk_DisableClock(c->hal);
    if (logs(ctx, c->flags, CLOCK_FLAG_LOG_STATE_CHANGE)) Clock_Log(ctx, "%s (Enabled: 0)", c->name);
    if (Clock_DisableDomain(ctx, c->domain, c->flags) != 0) return CLOCK_ERROR_INTERNAL;
  }
  // A disable without a matching enable leaves the count at 0 rather than wrapping round.
  if (c->refs) c->refs--;
  tracer_event_simple_args(CLOCK_TRACE_CLOCK_STATE, 3, HAL_clk_GetDebugId(c->hal), 0u, c->refs);
  return 0;
}

// The rate belongs to the domain, so the other clocks in the same domain change with it. *result
// is 0 on failure, otherwise the rate chosen, in the unit of the request.
int Clock_SetClockFrequencyRecord(ClockDriverContext *ctx, ClockRecord *c, uint32_t freq, uint32_t match,
                                  uint32_t *result) {
  if (result) *result = 0;
  if (!c) return CLOCK_ERROR_INVALID_PARAMETER;
  ClockDomainRecord *d = c->domain;
  if (!d) return CLOCK_ERROR_INTERNAL;
  if (!d->plan) return CLOCK_ERROR_NOT_SUPPORTED;
  uint32_t unit = Clock_SplitMatch(&freq, &match);
  const FreqPlanEntry *e;
  if (Clock_FindClockConfig(d->plan, freq, match, &e) != 0) return CLOCK_ERROR_NOT_SUPPORTED;
  guard lock(ctx);
  // If the entry is already active the hardware is left alone, but the rate is still reported.
  if (d->active != e) {
    if (Clock_SetDomainConfig(ctx, d, e) != 0) return CLOCK_ERROR_INTERNAL;
    if (logs(ctx, c->flags, CLOCK_FLAG_LOG_FREQ_CHANGE)) Clock_Log(ctx, "%s (Freq: %lu)", c->name, e->hz);
    tracer_event_simple_args(CLOCK_TRACE_CLOCK_FREQ, 2, HAL_clk_GetDebugId(c->hal), e->hz);
  }
  // The division truncates: 19200000 Hz asked for in MHz is reported as 19.
  if (result) *result = e->hz / unit;
  return 0;
}

namespace {

// Clocks under internal control are refused to clients of the device; driver code calls the record
// functions directly and is not held back. A null id is not closed, so it goes on to the called
// function's own check.
bool closed(ClockIdType id) { return clock_of(id) && (clock_of(id)->flags & CLOCK_FLAG_INTERNAL_CONTROL); }

int enable_clock(DalDeviceHandle *, ClockIdType id) {
  if (closed(id)) return CLOCK_ERROR;
  return Clock_EnableClockRecord(&g_ctx, clock_of(id));
}
int disable_clock(DalDeviceHandle *, ClockIdType id) {
  if (closed(id)) return CLOCK_ERROR;
  return Clock_DisableClockRecord(&g_ctx, clock_of(id));
}
int set_clock_frequency(DalDeviceHandle *, ClockIdType id, uint32_t freq, uint32_t match, uint32_t *result) {
  ClockRecord *c = clock_of(id);
  // The frequency is shared by the domain, so the domain's flag decides here and not the clock's.
  if (c && c->domain && (c->domain->flags & CLOCK_FLAG_INTERNAL_CONTROL)) {
    if (result) *result = 0;
    return CLOCK_ERROR;
  }
  return Clock_SetClockFrequencyRecord(&g_ctx, c, freq, match, result);
}
int set_clock_divider(DalDeviceHandle *h, ClockIdType id, uint32_t divider) {
  return closed(id) ? CLOCK_ERROR : Clock_SetClockDivider(h, id, divider);
}
int invert_clock(DalDeviceHandle *h, ClockIdType id, uint32_t invert) {
  return closed(id) ? CLOCK_ERROR : Clock_InvertClock(h, id, invert);
}
int reset_clock(DalDeviceHandle *h, ClockIdType id, uint32_t reset) {
  return closed(id) ? CLOCK_ERROR : Clock_ResetClock(h, id, reset);
}
int config_clock(DalDeviceHandle *h, ClockIdType id, uint32_t config) {
  return closed(id) ? CLOCK_ERROR : Clock_ConfigClock(h, id, config);
}
int nothing(DalDeviceHandle *) { return 0; }

int device_init(DalDeviceHandle *h) {
  if (g_built) return DAL_SUCCESS;
  // The properties must be in the context before Clock_DriverInit, which already reads
  // ClockLogDefaults from them.
  g_ctx.props = dal_stub_device(h)->prop;
  int rc = Clock_DriverInit(&g_ctx);
  if (rc != 0) return rc;
  g_built = true;
  rc = Clock_RngHookup(&g_ctx);
  if (rc != 0) ERR_FATAL(rc, 0, 0);
  return rc;
}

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

// Declared ahead because the stub description points at the interface while the interface takes
// its base from the stub.
extern const ClockInterface kInterface;
// One client that every attach shares; the driver lives as long as the system.
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = &g_client,
    .client_size = 0,
    .iface = &kInterface.base,
    .version = CLOCK_INTERFACE_VERSION,
    .device_init = device_init,
    .device_deinit = nullptr,
    .sys_request_status = DAL_ERROR,
    .no_props = false,
};
constexpr ClockInterface kInterface = {
    .base = dal_stub<kStub>::base,
    .GetClockId = get_clock_id,
    .EnableClock = enable_clock,
    .DisableClock = disable_clock,
    .SetClockFrequency = set_clock_frequency,
    .SetClockDivider = set_clock_divider,
    .InvertClock = invert_clock,
    .ResetClock = reset_clock,
    .IsClockEnabled = Clock_IsClockEnabled,
    .IsClockOn = Clock_IsClockOn,
    .GetClockFrequency = Clock_GetClockFrequency,
    .SelectExternalSource = Clock_SelectExternalSource,
    .GetPowerDomainId = Clock_GetPowerDomainId,
    .EnablePowerDomain = Clock_EnablePowerDomain,
    .DisablePowerDomain = Clock_DisablePowerDomain,
    .Reserved23 = nothing,
    .Reserved24 = nothing,
    .ProcessorSleep = Clock_ProcessorSleep,
    .ProcessorRestore = Clock_ProcessorRestore,
    .CalcClockFrequency = Clock_CalcClockFrequency,
    .ConfigClock = config_clock,
    .SetFractionalFrequency = Clock_SetFractionalFrequency,
    .LogState = Clock_LogState,
    .GetSourceId = Clock_GetSourceId,
    .EnableSource = Clock_EnableSource,
    .DisableSource = Clock_DisableSource,
    .SetSourceFrequency = Clock_SetSourceFrequency,
    .GetSourceFrequency = Clock_GetSourceFrequency,
    .SetCPUFrequencyAtVoltage = Clock_SetCPUFrequencyAtVoltage,
};
// Callers reach operations by their position in this table, so adding, removing or moving a member
// would break them; the reserved slots hold their places.
static_assert(sizeof(ClockInterface) == 37 * sizeof(void *), "slots 0 to 36");

const DalDeviceId kIds[] = {DALDEVICEID_CLOCK};

DalDeviceHandle *g_regime;

}  // namespace

const DalDriverInfo clock_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 1, .ids = kIds};

void clk_regime_init(void) {
  // The handle is kept, so further calls do nothing; after a failed attach it is null again and
  // the next call retries.
  if (!g_regime && DalDev_AttachById(DALDEVICEID_CLOCK, &g_regime) != DAL_SUCCESS) g_regime = nullptr;
}

// Returns the driver to its state before start, so that the next device_init builds it anew. It
// must not run inside a guard: the lock pointer is cleared too, and the guard's unlock would then
// skip the mutex.
void Clock_Reset() {
  g_regime = nullptr;
  g_built = false;
  Clock_ImageReset();
  g_ctx = ClockDriverContext{};
  g_device = DalDeviceContext{};
  g_driver = {
      .driver_init = nullptr,
      .driver_deinit = nullptr,
      .device_count = 1,
      .device_size = sizeof(DalDeviceContext),
      .initialised = 0,
      .refs = 0,
      .devices = &g_device,
  };
  g_client = DalClientContext{};
  HAL_clk_Reset();
}

// Answers 1 only for a rate in Hz that the domain's plan holds for this chip, without changing
// anything. Unit codes are not accepted here, and domains under internal control answer 0, in line
// with set_clock_frequency.
int DalClock_CanSetClockFrequencyExactly(DalDeviceHandle *h, ClockIdType id, uint32_t hz) {
  if (!DalClock_Iface(h) || !hz) return 0;
  const ClockRecord *c = clock_of(id);
  if (!c || !c->domain || !c->domain->plan || (c->domain->flags & CLOCK_FLAG_INTERNAL_CONTROL)) return 0;
  const FreqPlanEntry *e = nullptr;
  return Clock_FindClockConfig(c->domain->plan, hz, CLOCK_FREQUENCY_HZ_EXACT, &e) == 0 && e && e->hz == hz ? 1 : 0;
}
