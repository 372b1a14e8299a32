// The configuration file's grammar: a global part of "debug" and "sampling",
// then sections, each a setting whose fields its algorithm's parser reads.
// The cursor rules (what a pending field takes, what an unknown name skips)
// are the file format's and are kept exactly: files written for it parse
// the same here.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "thermal.h"

namespace {

// Turns configuration text into entries of a thermal_setting_list. thermal_config_parse handles
// the global fields and cuts out the section bodies; parse_section picks a field table by
// algorithm, and parse_fields calls the matching parser, which takes its value from the cursor it
// is handed. Presets from thermal_add_builtin_settings sit on the same list, so a later section of
// the same name changes the preset instead of adding an entry. thermal_config_complete has to
// follow the parse, as it settles the threshold count, order and sampling of monitor sections.
// Parsing writes into the text, so the buffer must be writable.
bool ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A view of a region of the text: [pos, end) with a NUL also ending it.
struct cursor {
  char *text;
  uint32_t pos, end;
  bool at_end() const { return pos >= end || text[pos] == '\0'; }
  char cur() const { return text[pos]; }
  void skip_ws() {
    while (!at_end() && ws(text[pos])) pos++;
  }
  // The end of a name: the first whitespace from here, or end() when none.
  uint32_t name_end() const {
    uint32_t i = pos;
    while (i < end && text[i] && !ws(text[i])) i++;
    // A NUL counts as running off the region, so callers need to compare the result with end
    // alone.
    return (i < end && text[i]) ? i : end;
  }
  // The position just after the next LF from i, or end() when none.
  uint32_t after_lf(uint32_t i) const {
    while (i < end && text[i] && text[i] != '\n') i++;
    return (i < end && text[i] == '\n') ? i + 1 : end;
  }
};

struct name_buf {
  char s[64];
  name_buf(const char *p, uint32_t n) {
    // A longer name is cut to 63 characters, not refused.
    if (n >= sizeof s) n = sizeof s - 1;
    memcpy(s, p, n);
    s[n] = 0;
  }
};

// A value: the text from the cursor to the next LF (or the region's end),
// the cursor left after it.
struct value {
  char s[THERMAL_CONFIG_BUF];
  static value read(cursor &c) {
    value v;
    uint32_t i = c.pos;
    while (i < c.end && c.text[i] && c.text[i] != '\n') i++;
    uint32_t n = i - c.pos;
    // Needs a region shorter than s: thermal_config_parse caps the text at THERMAL_CONFIG_BUF - 1,
    // which leaves room for the NUL.
    memcpy(v.s, c.text + c.pos, n);
    v.s[n] = 0;
    // Without an LF the cursor stays on the NUL or at the end, where at_end() stops the caller's
    // loop.
    c.pos = (i < c.end && c.text[i] == '\n') ? i + 1 : i;
    return v;
  }
  // Tokens split at whitespace, at most max of them.
  uint32_t tokens(char out[][THERMAL_CONFIG_BUF / 8], uint32_t max) const {
    // Tokens past max are left out without a report, so a caller that must notice extras asks for
    // one more than it wants, as exactly_one does.
    uint32_t n = 0;
    const char *p = s;
    while (*p && n < max) {
      while (*p && ws(*p)) p++;
      if (!*p) break;
      const char *b = p;
      while (*p && !ws(*p)) p++;
      uint32_t len = (uint32_t)(p - b);
      // A token that is too long is cut; p has already passed its end, so the rest does not turn
      // into a second token.
      if (len >= THERMAL_CONFIG_BUF / 8) len = THERMAL_CONFIG_BUF / 8 - 1;
      memcpy(out[n], b, len);
      out[n][len] = 0;
      n++;
    }
    return n;
  }
};

typedef char token[THERMAL_CONFIG_BUF / 8];

// Optional spaces, an optional "-", then digits; no digits reads 0.
int32_t parse_int(const char *p) {
  while (*p == ' ') p++;
  bool neg = *p == '-';
  if (neg) p++;
  // 64 bits wide, so a step past the edge, at most 0x80000000 * 10 + 9, still fits before it is
  // cut back.
  int64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    if (v > 0x80000000ll) v = 0x80000000ll;  // held at the edge, not wrapped
  }
  v = neg ? -v : v;
  // The held value is one above INT32_MAX but exactly INT32_MIN once negated: "3000000000" gives
  // 2147483647 and "-3000000000" gives -2147483648.
  return v > INT32_MAX ? INT32_MAX : (int32_t)v;
}

// out needs room for THERMAL_MAX_THRESHOLDS values; items past that are dropped. An empty value
// returns 0 and leaves out untouched.
uint32_t int_list(const value &v, int32_t *out) {
  token t[THERMAL_MAX_THRESHOLDS];
  uint32_t n = v.tokens(t, THERMAL_MAX_THRESHOLDS);
  for (uint32_t i = 0; i < n; i++) out[i] = parse_int(t[i]);
  thermal_log_printf(THERMAL_LOG_DEBUG, 1, "No. of items found : %d", (int)n);
  return n;
}

// A value whose words are thresholds and whose '+' parts are the items of one threshold:
// "cpu+modem cpu" gives groups 2 with items 2 and 1.
struct group_list {
  uint32_t groups;
  uint32_t items[THERMAL_MAX_THRESHOLDS];
  char item[THERMAL_MAX_THRESHOLDS][THERMAL_MAX_ACTIONS][64];
};

void split_groups(const value &v, group_list *g) {
  token t[THERMAL_MAX_THRESHOLDS];
  g->groups = v.tokens(t, THERMAL_MAX_THRESHOLDS);
  for (uint32_t i = 0; i < g->groups; i++) {
    g->items[i] = 0;
    char *p = t[i];
    // Parts past THERMAL_MAX_ACTIONS are dropped.
    while (g->items[i] < THERMAL_MAX_ACTIONS) {
      char *plus = strchr(p, '+');
      // An empty part still counts as an item, so "+5" gives an empty first item and keeps 5 in
      // second place.
      uint32_t len = plus ? (uint32_t)(plus - p) : (uint32_t)strlen(p);
      if (len >= 64) len = 63;
      memcpy(g->item[i][g->items[i]], p, len);
      g->item[i][g->items[i]][len] = 0;
      thermal_log_printf(THERMAL_LOG_DEBUG, 1, "Found action '%s'", g->item[i][g->items[i]]);
      g->items[i]++;
      if (!plus) break;
      p = plus + 1;
    }
  }
  thermal_log_printf(THERMAL_LOG_DEBUG, 1, "No. of items found : %d", (int)g->groups);
}

// dst must hold THERMAL_NAME_LEN bytes; a longer name is cut to fit with its NUL.
void copy_name(char *dst, const char *src) {
  size_t n = strnlen(src, THERMAL_NAME_LEN - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// Returns the context's own spelling, not the file's: the match here ignores case, while
// sensors_manager_find tells case apart.
const char *find_sensor(const thermal_parse_ctx *ctx, const char *name) {
  for (uint32_t i = 0; i < ctx->num_sensors; i++)
    if (strncasecmp(ctx->sensors[i], name, THERMAL_NAME_LEN) == 0) return ctx->sensors[i];
  return nullptr;
}

const char *find_device(const thermal_parse_ctx *ctx, const char *name) {
  for (uint32_t i = 0; i < ctx->num_devices; i++)
    if (strncasecmp(ctx->devices[i].name, name, THERMAL_NAME_LEN) == 0) return ctx->devices[i].name;
  return nullptr;
}

// Raises a period below 250 ms to 250, so 100, 0 and negative values become 250. level sets how
// loudly the change is logged.
int32_t sampling_floor(int32_t v, uint32_t level) {
  if (v < 250) {
    v = 250;
    thermal_log_printf(level, 1, "Sampling time specified too low, using %d ms", (int)v);
  }
  return v;
}

// One field: its value's effect, or its error message.
typedef const char *(*field_fn)(setting_info *s, cursor &c, const thermal_parse_ctx *ctx);

struct field {
  const char *name;
  field_fn apply;  // null: takes no value (descending)
};

const char *exactly_one(cursor &c, int32_t *out, const char *err) {
  value v = value::read(c);
  // Two tokens are asked for so that extras show: "1000 ms" counts as two and fails. A single word
  // without digits passes and reads 0. On failure out is not written.
  token t[2];
  if (v.tokens(t, 2) != 1) return err;
  *out = parse_int(t[0]);
  return nullptr;
}

const char *sensor_field(char *dst, cursor &c, const thermal_parse_ctx *ctx) {
  value v = value::read(c);
  // Room for one token, so words after the first are ignored. dst is written only when the name is
  // known.
  token t[1];
  if (v.tokens(t, 1) != 1) return "Invalid sensor";
  const char *found = find_sensor(ctx, t[0]);
  if (!found) {
    thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: Unknown sensor %s", "parse_sensor_field", t[0]);
    return "Invalid sensor";
  }
  copy_name(dst, found);
  return nullptr;
}

const char *device_field(char *dst, cursor &c, const thermal_parse_ctx *ctx) {
  value v = value::read(c);
  token t[1];
  if (v.tokens(t, 1) != 1) return "Invalid device";
  const char *found = find_device(ctx, t[0]);
  if (!found) {
    thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: Unknown device %s", "parse_device_field", t[0]);
    return "Invalid device";
  }
  copy_name(dst, found);
  return nullptr;
}

const char *disable_field(setting_info *s, cursor &c, const thermal_parse_ctx *) {
  int32_t v;
  if (const char *e = exactly_one(c, &v, "Invalid disable value")) return e;
  // A value of 0 leaves the flag alone, so it does not re-enable a section that is already
  // disabled.
  if (v != 0) s->disabled = 1;
  return nullptr;
}

// ---- monitor ----
const char *tm_sampling(setting_info *s, cursor &c, const thermal_parse_ctx *) {
  int32_t v;
  if (const char *e = exactly_one(c, &v, "Invalid sampling value")) return e;
  s->data.tm.sampling = sampling_floor(v, THERMAL_LOG_DEBUG);
  return nullptr;
}
// Fills the trigger or the clear levels by position: the second value belongs to the second
// threshold. The two lists keep separate counts for thermal_config_complete to compare, so their
// fields can come in either order.
const char *tm_levels(setting_info *s, cursor &c, bool clear) {
  int32_t v[THERMAL_MAX_THRESHOLDS];
  uint32_t n = int_list(value::read(c), v);
  if (n < 1) return clear ? "Invalid thresholds_clr" : "Invalid thresholds";
  for (uint32_t i = 0; i < n; i++) (clear ? s->data.tm.t[i].lvl_clr : s->data.tm.t[i].lvl_trig) = v[i];
  (clear ? s->data.tm.thresholds_clr_count : s->data.tm.thresholds_count) = (int32_t)n;
  return nullptr;
}
const char *tm_thresholds(setting_info *s, cursor &c, const thermal_parse_ctx *) { return tm_levels(s, c, false); }
const char *tm_thresholds_clr(setting_info *s, cursor &c, const thermal_parse_ctx *) { return tm_levels(s, c, true); }
const char *tm_actions(setting_info *s, cursor &c, const thermal_parse_ctx *ctx) {
  static group_list g;  // large; parsing runs on one task
  split_groups(value::read(c), &g);
  if (g.groups < 1) return "Invalid actions";
  for (uint32_t i = 0; i < g.groups; i++) {
    thermal_threshold &t = s->data.tm.t[i];
    t.num_actions = (int32_t)g.items[i];
    for (uint32_t j = 0; j < g.items[i]; j++) {
      const char *found = find_device(ctx, g.item[i][j]);
      if (!found) {
        thermal_log_printf(THERMAL_LOG_ERROR, 1, "Unknown action '%s'", g.item[i][j]);
        // An unknown device keeps its slot with an empty name, so the action_info values still
        // line up by position.
        t.actions[j].device[0] = 0;
        continue;
      }
      copy_name(t.actions[j].device, found);
      thermal_log_printf(THERMAL_LOG_DEBUG, 3, "Threshold %d Action[%d] : %s", (int)i, (int)j, t.actions[j].device);
    }
  }
  s->data.tm.actions_count = (int32_t)g.groups;
  return nullptr;
}
// Pairs with tm_actions by position: "1190400+2 800000" gives threshold 0 the infos 1190400 and 2
// for its first two actions, and threshold 1 the info 800000. The two fields touch different
// members, so neither has to come first.
const char *tm_action_info(setting_info *s, cursor &c, const thermal_parse_ctx *) {
  static group_list g;
  split_groups(value::read(c), &g);
  if (g.groups < 1) return "Invalid action info";
  for (uint32_t i = 0; i < g.groups; i++)
    for (uint32_t j = 0; j < g.items[i]; j++) {
      s->data.tm.t[i].actions[j].info = parse_int(g.item[i][j]);
      thermal_log_printf(THERMAL_LOG_DEBUG, 3, "Threshold %d Action Info[%d] : %d", (int)i, (int)j,
                         (int)s->data.tm.t[i].actions[j].info);
    }
  s->data.tm.action_info_count = (int32_t)g.groups;
  return nullptr;
}
const char *tm_sensor(setting_info *s, cursor &c, const thermal_parse_ctx *ctx) {
  return sensor_field(s->data.tm.sensor, c, ctx);
}

// The names a monitor section accepts, matched without regard to case. A new field needs a row
// here and a parser that consumes its value from the cursor.
const field kTmFields[] = {{"sampling", tm_sampling},       {"thresholds", tm_thresholds},
                           {"thresholds_clr", tm_thresholds_clr}, {"actions", tm_actions},
                           {"action_info", tm_action_info},   {"disable", disable_field},
                           {"sensor", tm_sensor},             {"descending", nullptr}};

// ---- pid ----
const char *pid_sampling(setting_info *s, cursor &c, const thermal_parse_ctx *) {
  int32_t v;
  if (const char *e = exactly_one(c, &v, "Invalid sampling value")) return e;
  s->data.pid.sampling = sampling_floor(v, THERMAL_LOG_DEBUG);
  return nullptr;
}
// A missing number keeps the old value and does not fail the section, unlike the fields read
// through exactly_one. Text that strtof cannot read becomes 0.
const char *pid_float(float *dst, const char *name, cursor &c) {
  value v = value::read(c);
  token t[1];
  if (v.tokens(t, 1) == 1) {
    *dst = strtof(t[0], nullptr);
    thermal_log_printf(THERMAL_LOG_DEBUG, 2, "%s: %f", name, (double)*dst);
  }
  return nullptr;
}
const char *pid_p(setting_info *s, cursor &c, const thermal_parse_ctx *) { return pid_float(&s->data.pid.p_const, "p_const", c); }
const char *pid_i(setting_info *s, cursor &c, const thermal_parse_ctx *) { return pid_float(&s->data.pid.i_const, "i_const", c); }
const char *pid_d(setting_info *s, cursor &c, const thermal_parse_ctx *) { return pid_float(&s->data.pid.d_const, "d_const", c); }
const char *pid_w(setting_info *s, cursor &c, const thermal_parse_ctx *) {
  return pid_float(&s->data.pid.err_weight, "err_weight", c);
}
const char *pid_i_samples(setting_info *s, cursor &c, const thermal_parse_ctx *) {
  int32_t v = 0;
  // A missing, multiple or non-positive window falls back to 11 and keeps the section alive. The
  // "x" just marks failure and is not logged.
  if (exactly_one(c, &v, "x") || v <= 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "Sampling window invalid, using %d", 11);
    v = 11;
  }
  s->data.pid.i_samples = v;
  return nullptr;
}
const char *pid_units(setting_info *s, cursor &c, const thermal_parse_ctx *) {
  return exactly_one(c, &s->data.pid.units_per_C, "Invalid units per C value");
}
const char *pid_sensor(setting_info *s, cursor &c, const thermal_parse_ctx *ctx) {
  return sensor_field(s->data.pid.sensor, c, ctx);
}
const char *pid_device(setting_info *s, cursor &c, const thermal_parse_ctx *ctx) {
  return device_field(s->data.pid.device, c, ctx);
}
const char *pid_set_point(setting_info *s, cursor &c, const thermal_parse_ctx *) {
  return exactly_one(c, &s->data.pid.set_point, "Invalid set_point value");
}
const char *pid_set_point_clr(setting_info *s, cursor &c, const thermal_parse_ctx *) {
  return exactly_one(c, &s->data.pid.set_point_clr, "Invalid set_point value");
}

const field kPidFields[] = {{"sampling", pid_sampling},   {"p_const", pid_p},
                            {"i_const", pid_i},           {"d_const", pid_d},
                            {"err_weight", pid_w},        {"i_samples", pid_i_samples},
                            {"dev_units_per_calc", pid_units}, {"disable", disable_field},
                            {"sensor", pid_sensor},       {"device", pid_device},
                            {"set_point", pid_set_point}, {"set_point_clr", pid_set_point_clr}};

// ---- ss ----
const char *ss_sampling(setting_info *s, cursor &c, const thermal_parse_ctx *) {
  int32_t v;
  if (const char *e = exactly_one(c, &v, "Invalid sampling value")) return e;
  s->data.ss.sampling = sampling_floor(v, THERMAL_LOG_ERROR);
  return nullptr;
}
const char *ss_sensor(setting_info *s, cursor &c, const thermal_parse_ctx *ctx) {
  return sensor_field(s->data.ss.sensor, c, ctx);
}
const char *ss_device(setting_info *s, cursor &c, const thermal_parse_ctx *ctx) {
  return device_field(s->data.ss.device, c, ctx);
}
const char *ss_set_point(setting_info *s, cursor &c, const thermal_parse_ctx *) {
  return exactly_one(c, &s->data.ss.set_point, "Invalid set_point value");
}
const char *ss_set_point_clr(setting_info *s, cursor &c, const thermal_parse_ctx *) {
  return exactly_one(c, &s->data.ss.set_point_clr, "Invalid set_point_clr value");
}
const char *ss_tc(setting_info *s, cursor &c, const thermal_parse_ctx *) {
  int32_t v;
  if (const char *e = exactly_one(c, &v, "Invalid Time Constant value")) return e;
  // A negative time constant becomes 0 and parsing goes on, whereas a missing one fails the
  // section.
  if (v < 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "Invalid TC specified %d ms", (int)v);
    v = 0;
  }
  s->data.ss.time_constant = v;
  return nullptr;
}

const field kSsFields[] = {{"sampling", ss_sampling},     {"disable", disable_field},
                           {"sensor", ss_sensor},         {"device", ss_device},
                           {"set_point", ss_set_point},   {"set_point_clr", ss_set_point_clr},
                           {"time_constant", ss_tc}};

// A section's fields: false when the section failed (it is then disabled).
bool parse_fields(setting_info *s, cursor c, const field *fields, uint32_t count, const thermal_parse_ctx *ctx) {
  // The loop alternates on this: while it is null the cursor stands at a field name, otherwise at
  // that field's value. c is a copy, so the caller's cursor does not move.
  const field *pending = nullptr;
  while (!c.at_end()) {
    if (ws(c.cur())) {
      c.skip_ws();
      continue;
    }
    if (!pending) {
      uint32_t e = c.name_end();
      // A name needs whitespace after it inside the region; one that runs up to the end fails the
      // section.
      if (e >= c.end) {
        thermal_log_printf(THERMAL_LOG_ERROR, 0, "Error in file");
        return false;
      }
      name_buf name(c.text + c.pos, e - c.pos);
      for (uint32_t i = 0; i < count && !pending; i++)
        if (strcasecmp(fields[i].name, name.s) == 0) pending = &fields[i];
      if (!pending) {
        thermal_log_printf(THERMAL_LOG_ERROR, 1, "Ignoring unknown field '%s'", name.s);
        // Without this jump the unknown field's value would be taken for a field name.
        c.pos = c.after_lf(e + 1);
        continue;
      }
      thermal_log_printf(THERMAL_LOG_DEBUG, 1, "Found field '%s'", name.s);
      c.pos = e + 1;
      // Line ends are whitespace too, so a value may begin on a line below its name.
      c.skip_ws();
      continue;
    }
    const field *f = pending;
    pending = nullptr;
    // Nothing is consumed here, so the next round reads the same text as a name. The one null
    // entry is in kTmFields, which is why data.tm can be written without looking at the algorithm.
    if (!f->apply) {
      s->data.tm.descending = 1;
      thermal_log_printf(THERMAL_LOG_DEBUG, 0, "Descending threshold triggers");
      continue;
    }
    // The first bad value ends the section; what the earlier fields stored stays in s.
    if (const char *err = f->apply(s, c, ctx)) {
      thermal_log_printf(THERMAL_LOG_ERROR, 0, "%s", err);
      return false;
    }
  }
  return true;
}

// Reads the algorithm if the section has to name it, then runs that algorithm's table over the
// rest. Presets arrive with algo_type set and needs_algo_type 0, so their sections begin directly
// with fields.
void parse_section(setting_info *s, cursor c, const thermal_parse_ctx *ctx) {
  thermal_log_printf(THERMAL_LOG_DEBUG, 1, "Parsing section %s", s->desc);
  c.skip_ws();
  if (s->needs_algo_type) {
    uint32_t e = c.name_end();
    if (e >= c.end) {
      thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Error in section", "parse_section");
      return;
    }
    name_buf first(c.text + c.pos, e - c.pos);
    if (strcasecmp(first.s, "algo_type") != 0) {
      thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: algo_type field not first field in section", "parse_section");
      return;
    }
    c.pos = e + 1;
    c.skip_ws();
    value v = value::read(c);
    token t[1];
    // The index found here is stored as algo_type and compared with the THERMAL_ALGO_ constants
    // below, so the order has to match their values.
    const char *types[] = {"monitor", "pid", "ss"};
    int32_t type = THERMAL_ALGO_UNKNOWN;
    bool any = v.tokens(t, 1) == 1;
    for (int32_t i = 0; any && i < 3; i++)
      if (strcasecmp(t[0], types[i]) == 0) type = i;
    if (type != THERMAL_ALGO_UNKNOWN) thermal_log_printf(THERMAL_LOG_DEBUG, 1, "Algo Type '%s'", t[0]);
    else thermal_log_printf(THERMAL_LOG_ERROR, 1, "Unknown algo '%s'", any ? t[0] : "");
    s->algo_type = type;
    c.skip_ws();
  }
  const char *body = c.text + c.pos;
  bool ok;
  switch (s->algo_type) {
  case THERMAL_ALGO_MONITOR:
    thermal_log_printf(THERMAL_LOG_INFO, 3, "%s: Parsing section %s %s", "parse_tm_section", s->desc, body);
    ok = parse_fields(s, c, kTmFields, sizeof kTmFields / sizeof kTmFields[0], ctx);
    break;
  case THERMAL_ALGO_PID:
    thermal_log_printf(THERMAL_LOG_DEBUG, 3, "%s: Parsing section %s %s", "parse_pid_section", s->desc, body);
    ok = parse_fields(s, c, kPidFields, sizeof kPidFields / sizeof kPidFields[0], ctx);
    break;
  case THERMAL_ALGO_SS:
    thermal_log_printf(THERMAL_LOG_DEBUG, 3, "%s: Parsing section %s %s", "parse_ss_section", s->desc, body);
    ok = parse_fields(s, c, kSsFields, sizeof kSsFields / sizeof kSsFields[0], ctx);
    break;
  default:
    thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: Uknown algo type for section %s", "parse_section", s->desc);
    ok = false;
    break;
  }
  // A failure costs this section alone; thermal_config_parse carries on with the next one.
  if (!ok) s->disabled = 1;
}

setting_info *new_setting(void *(*alloc)(uint32_t)) {
  setting_info *s = static_cast<setting_info *>(alloc(sizeof(setting_info)));
  if (!s) return nullptr;
  // alloc may return uncleared memory; zeroing also leaves the list counts and needs_algo_type at
  // 0.
  memset(s, 0, sizeof *s);
  s->algo_type = THERMAL_ALGO_NONE;
  // Marks a section without its own period. No period from the file can equal it, as
  // sampling_floor returns at least 250.
  s->data.tm.sampling = -1;
  return s;
}

}  // namespace

// Ignores case and compares at most THERMAL_NAME_LEN characters. The first match in list order is
// returned, or null when there is none.
extern "C" setting_info *thermal_find_setting(thermal_setting_list *list, const char *desc) {
  for (setting_info *s = list->first; s; s = s->next)
    if (strncasecmp(s->desc, desc, THERMAL_NAME_LEN) == 0) return s;
  return nullptr;
}

// Returns 0 once the text is used up, and -1 for an unclosed '[', a global name that runs into the
// end, or a failed allocation. Sections handled before the error stay on the list.
extern "C" int thermal_config_parse(thermal_setting_list *list, char *text, uint32_t length,
                                    const thermal_parse_ctx *ctx) {
  // The cap keeps a value within the buffer of value::read; text beyond it is ignored.
  if (length > THERMAL_CONFIG_BUF - 1) length = THERMAL_CONFIG_BUF - 1;
  thermal_log_printf(THERMAL_LOG_INFO, 0, "Loading configuration file...");
  thermal_log_printf(THERMAL_LOG_INFO, 1, "Config file read (%d bytes)", (int)length);
  cursor c{text, 0, length};
  enum { NONE, DEBUG, SAMPLING } pending = NONE;
  while (!c.at_end()) {
    char ch = c.cur();
    if (ws(ch)) {
      c.skip_ws();
      continue;
    }
    if (ch == '[') {
      pending = NONE;
      uint32_t rb = c.pos + 1;
      while (rb < c.end && text[rb] && text[rb] != ']') rb++;
      if (rb >= c.end || text[rb] != ']') return -1;
      name_buf name(text + c.pos + 1, rb - c.pos - 1);
      // Cut to what desc can hold, so the lookup uses the same name that copy_name would store.
      name.s[THERMAL_NAME_LEN - 1] = 0;
      setting_info *s = thermal_find_setting(list, name.s);
      if (s) {
        thermal_log_printf(THERMAL_LOG_INFO, 1, "Found section '%s'", name.s);
      } else {
        s = new_setting(ctx->alloc);
        if (!s) {
          thermal_log_printf(THERMAL_LOG_ERROR, 0, "Failed to alloc tm struct setting_info");
          return -1;
        }
        copy_name(s->desc, name.s);
        // A section made from the file has to begin with algo_type. The flag stays set, so a
        // second section of the same name has to repeat it.
        s->needs_algo_type = 1;
        s->next = list->first;
        list->first = s;
        thermal_log_printf(THERMAL_LOG_INFO, 1, "Create section '%s'", s->desc);
      }
      // The body runs to the next '[' wherever that stands, so a value cannot contain one.
      uint32_t body = rb + 1, next = body;
      while (next < c.end && text[next] && text[next] != '[') next++;
      uint32_t body_end = next;
      if (next < c.end && text[next] == '[') {
        // The character before the next '[' becomes the NUL that closes this body: with body at 10
        // and '[' at 40, text[39] is overwritten and the region ends at 39. When '[' directly
        // follows ']' there is no such character; the region is empty and the ']' is left alone.
        if (next - 1 >= body) text[next - 1] = '\0';
        body_end = next - 1 >= body ? next - 1 : body;
      }
      parse_section(s, cursor{text, body, body_end}, ctx);
      // Lands on the next '[' or at the end, so global fields are read only ahead of the first
      // section.
      c.pos = next;
      continue;
    }
    if (pending == NONE) {
      uint32_t e = c.name_end();
      if (e >= c.end) {
        thermal_log_printf(THERMAL_LOG_ERROR, 0, "Error in file");
        return -1;
      }
      name_buf name(text + c.pos, e - c.pos);
      if (strcasecmp(name.s, "debug") == 0) pending = DEBUG;
      else if (strcasecmp(name.s, "sampling") == 0) pending = SAMPLING;
      if (pending == NONE) {
        thermal_log_printf(THERMAL_LOG_ERROR, 1, "Ignoring unknown field '%s'", name.s);
        c.pos = c.after_lf(e + 1);
        continue;
      }
      thermal_log_printf(THERMAL_LOG_DEBUG, 1, "Found field '%s'", name.s);
      c.pos = e + 1;
      c.skip_ws();
      continue;
    }
    if (pending == DEBUG) {
      // The cursor does not move: debug takes no value, and the text here is read as the next
      // name.
      list->debug = 1;
      thermal_log_printf(THERMAL_LOG_INFO, 0, "Debug output enabled from config");
    } else {
      int32_t v[THERMAL_MAX_THRESHOLDS];
      // Later numbers are ignored, and a value without words leaves the default as it was.
      if (int_list(value::read(c), v) >= 1) list->default_sampling = sampling_floor(v[0], THERMAL_LOG_DEBUG);
    }
    pending = NONE;
  }
  return 0;
}

extern "C" void thermal_config_complete(thermal_setting_list *list) {
  for (setting_info *s = list->first; s; s = s->next) {
    if (s->algo_type != THERMAL_ALGO_MONITOR) continue;
    thermal_tm_setting &tm = s->data.tm;
    // Without a trigger level there is nothing to compare, so the section is disabled and skipped.
    if (tm.thresholds_count < 1) {
      s->disabled = 1;
      continue;
    }
    // A threshold needs an entry in each of the four lists, so the shortest sets the count: 3
    // triggers, 3 clears, 2 actions and 3 infos give 2. The cut comes before the sort, so it drops
    // the last entries as written, not the highest levels.
    int32_t n = tm.thresholds_count;
    for (int32_t c : {tm.thresholds_clr_count, tm.actions_count, tm.action_info_count})
      if (c < n) n = c;
    tm.num_thresholds = n;
    // Insertion sort: at most eight records.
    for (int32_t i = 1; i < n; i++) {
      // Whole records move, so clear levels and actions stay with their trigger. Triggers 95000
      // 90000 become 90000 95000, or keep their order when descending is set. Equal triggers stay
      // in file order.
      thermal_threshold t = tm.t[i];
      int32_t j = i - 1;
      while (j >= 0 && (tm.descending ? tm.t[j].lvl_trig < t.lvl_trig : tm.t[j].lvl_trig > t.lvl_trig)) {
        tm.t[j + 1] = tm.t[j];
        j--;
      }
      tm.t[j + 1] = t;
    }
    // A section's own period wins, then the file's global sampling, then 5000 ms.
    if (tm.sampling == -1) {
      if (list->default_sampling > 0) {
        tm.sampling = list->default_sampling;
        thermal_log_printf(THERMAL_LOG_DEBUG, 3, "Using configured default sampling period %dms for section[%s] sensor[%s]",
                           (int)tm.sampling, s->desc, tm.sensor);
      } else {
        tm.sampling = 5000;
        thermal_log_printf(THERMAL_LOG_DEBUG, 3, "Using default sampling period  %dms for section[%s] sensor[%s]\n",
                           (int)tm.sampling, s->desc, tm.sensor);
      }
    }
    thermal_log_printf(THERMAL_LOG_INFO, 3, "Desc '%s' Sensor '%s' config:  sampling %d", s->desc, tm.sensor,
                       (int)tm.sampling);
    for (int32_t i = 0; i < n; i++)
      for (int32_t j = 0; j < tm.t[i].num_actions && j < THERMAL_MAX_ACTIONS; j++)
        thermal_log_printf(THERMAL_LOG_INFO, 4, " %d %d %s %d", (int)tm.t[i].lvl_trig, (int)tm.t[i].lvl_clr,
                           tm.t[i].actions[j].device, (int)tm.t[i].actions[j].info);
  }
}

// Each row is put at the head of the list, so the last row ends up first. A failed allocation
// stops the loop and keeps the rows already added.
extern "C" void thermal_add_builtin_settings(thermal_setting_list *list, void *(*alloc)(uint32_t)) {
  // A preset monitor with a single threshold. The descending rows clear above their trigger (5000,
  // then 10000), the others below it (95000, then 93000).
  struct row {
    const char *desc, *sensor;
    int32_t sampling;
    uint8_t descending;
    int32_t trig, clr;
    const char *device;
    int32_t info;
  };
  static const row kRows[] = {
      {"VDD_RSTR_MONITOR-TSENS0", "tsens_tz_sensor0", 1000, 1, 5000, 10000, "vdd_restriction", 1},
      {"VDD_RSTR_MONITOR-TSENS2", "tsens_tz_sensor2", 1000, 1, 5000, 10000, "vdd_restriction", 1},
      {"CPU-MONITOR0", "tsens_tz_sensor4", 100, 0, 95000, 93000, "cpu", 1190400},
      {"CPU-MONITOR1", "tsens_tz_sensor4", 100, 0, 97000, 94000, "cpu", 1094400},
      {"CPU-MONITOR2", "tsens_tz_sensor4", 100, 0, 99000, 96000, "cpu", 800000},
  };
  for (const row &r : kRows) {
    setting_info *s = new_setting(alloc);
    if (!s) return;
    copy_name(s->desc, r.desc);
    s->algo_type = THERMAL_ALGO_MONITOR;
    thermal_tm_setting &tm = s->data.tm;
    copy_name(tm.sensor, r.sensor);
    // Stored as given: the 100 ms rows do not pass through sampling_floor, which would raise them
    // to 250.
    tm.sampling = r.sampling;
    tm.descending = r.descending;
    // With these counts at 1, a file section that gives a preset two triggers and nothing else
    // still ends with one threshold, because thermal_config_complete takes the minimum.
    tm.num_thresholds = tm.thresholds_count = tm.thresholds_clr_count = tm.actions_count = tm.action_info_count = 1;
    tm.t[0].lvl_trig = r.trig;
    tm.t[0].lvl_clr = r.clr;
    tm.t[0].num_actions = 1;
    copy_name(tm.t[0].actions[0].device, r.device);
    tm.t[0].actions[0].info = r.info;
    s->next = list->first;
    list->first = s;
  }
}
