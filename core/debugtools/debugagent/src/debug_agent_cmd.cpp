// The agent's instructions: information and checks, nesting, delays, the
// trace sink, the STM, hardware events, cross-triggers, the ETM and software
// tracing. Subsystem 1 is served here through the tracer and KELP control;
// the modem, the WCN and the ADSP through the remote trace-control service,
// and the RPM through one of them.
#include <string.h>
#include <strings.h>

#include "chipinfo.h"
#include "debug_agent_internal.h"
#include "kelp.h"
#include "kelp_nexo_ctrl_v01.h"
#include "timetick.h"
#include "tracer.h"

using namespace debug_agent;

namespace {

// These are numbers from kSubsystems. kLastRemote bounds the walk in swt_reset, and kAll is what
// the word "all" parses to; swt_of has no operations for it.
constexpr uint32_t kApps = 1, kRpm = 4, kAll = 255, kLastRemote = 10;

// The processors that serve the remote trace-control service themselves.
bool is_remote(uint8_t ss) { return ss == 2 || ss == 3 || ss == 5; }

// Software tracing of one processor, wherever it is served: a true answer
// is success.
struct swt_ops {
  // The subsystem number is passed to every operation because one remote table serves several
  // processors; the local functions leave it unnamed.
  bool (*set_state)(uint8_t ss, uint8_t on);
  bool (*get_state)(uint8_t ss, uint32_t *on);
  bool (*entity_set)(uint8_t ss, uint8_t entity, uint8_t on);
  bool (*entity_get)(uint8_t ss, uint8_t entity, uint32_t *on);
  bool (*event_set)(uint8_t ss, uint32_t event, uint8_t on);
  bool (*event_get)(uint8_t ss, uint32_t event, uint32_t *on);
  // The caller provides room for 13 bytes, the 12 characters and a terminator.
  bool (*tag_get)(uint8_t ss, char tag[KELP_NEXO_CTRL_TAG_LEN + 1]);
};

// Tracer answers of 128 and above are failures; "unchanged" is not.
bool tracer_ok(uint8_t rc) { return rc < 128; }

// Setting a state that already holds counts as success, because tracer_ok accepts every answer
// below 128.
bool local_set_state(uint8_t, uint8_t on) { return tracer_ok(tracer_set_state(on)); }
bool local_get_state(uint8_t, uint32_t *on) {
  *on = tracer_is_enabled();
  return true;
}
bool local_entity_set(uint8_t, uint8_t e, uint8_t on) { return tracer_ok(tracer_entity_set(e, on)); }
bool local_entity_get(uint8_t, uint8_t e, uint32_t *on) {
  *on = tracer_entity_is_enabled(e);
  return true;
}
// The tracer takes signed ids, so the agent's "all events" value 0xFFFFFFFF arrives there as -1.
bool local_event_set(uint8_t, uint32_t id, uint8_t on) { return tracer_ok(tracer_event_set(int32_t(id), on)); }
bool local_event_get(uint8_t, uint32_t id, uint32_t *on) {
  *on = tracer_event_is_enabled(int32_t(id));
  return true;
}
bool local_tag_get(uint8_t, char tag[KELP_NEXO_CTRL_TAG_LEN + 1]) {
  // The tracer is told of 12 bytes only; the thirteenth is terminated here, so the tag can be
  // handled as a string whatever was written before it.
  tracer_tag_get(tag, KELP_NEXO_CTRL_TAG_LEN);
  tag[KELP_NEXO_CTRL_TAG_LEN] = '\0';
  return true;
}

bool remote_set_state(uint8_t ss, uint8_t on) { return remote_set(ss, KELP_NEXO_CTRL_SET_SWT, on); }
bool remote_get_state(uint8_t ss, uint32_t *on) { return remote_get(ss, KELP_NEXO_CTRL_GET_SWT, nullptr, on); }
bool remote_entity_set(uint8_t ss, uint8_t e, uint8_t on) {
  // Switching all entities has a message of its own that carries just the state, while a single
  // entity is sent as a pair of number and state.
  return e == TRACER_ENTITY_ALL ? remote_set(ss, KELP_NEXO_CTRL_SET_ENTITY_ALL, on)
                                : remote_set_pair(ss, KELP_NEXO_CTRL_SET_ENTITY, e, on);
}
bool remote_entity_get(uint8_t ss, uint8_t e, uint32_t *on) {
  if (e != TRACER_ENTITY_ALL) {
    // The request value is read through a pointer to 32 bits, so the 8-bit entity number is
    // widened into a variable first.
    const uint32_t entity = e;
    return remote_get(ss, KELP_NEXO_CTRL_GET_ENTITY, &entity, on);
  }
  // As the local tracer answers for 255: its own bit of the mask.
  uint8_t mask[KELP_NEXO_CTRL_ENTITY_MASK_LEN];
  // Only TRACER_ENTITY_ALL gets this far. For 255 the bit is number 7 of byte 31, the last one in
  // the mask. When the request fails, *on is left untouched.
  if (!remote_entities(ss, mask)) return false;
  *on = (mask[e / 8] >> (e % 8)) & 1;
  return true;
}
bool remote_event_set(uint8_t ss, uint32_t id, uint8_t on) {
  return remote_set_pair(ss, KELP_NEXO_CTRL_SET_EVENT, id, on);
}
bool remote_event_get(uint8_t ss, uint32_t id, uint32_t *on) {
  return remote_get(ss, KELP_NEXO_CTRL_GET_EVENT, &id, on);
}

// The two tables have the same members, so swt_switch, swt_get and swt_reset_one need not know
// where a processor's tracer runs. An operation added to swt_ops must be filled in both, or its
// pointer stays null.
constexpr swt_ops kLocalSwt = {
    .set_state = local_set_state,
    .get_state = local_get_state,
    .entity_set = local_entity_set,
    .entity_get = local_entity_get,
    .event_set = local_event_set,
    .event_get = local_event_get,
    .tag_get = local_tag_get,
};
constexpr swt_ops kRemoteSwt = {
    .set_state = remote_set_state,
    .get_state = remote_get_state,
    .entity_set = remote_entity_set,
    .entity_get = remote_entity_get,
    .event_set = remote_event_set,
    .event_get = remote_event_get,
    .tag_get = remote_tag,
};

// Null for a processor whose tracing cannot be reached.
const swt_ops *swt_of(uint8_t ss) { return ss == kApps ? &kLocalSwt : is_remote(ss) ? &kRemoteSwt : nullptr; }

// The funnel port each processor's ETM trace enters by.
const char *etm_port(uint8_t ss) {
  // The application processor has no entry, since etm_switch handles it before asking for a port.
  // For a number without a port, null makes etm_switch refuse before it has changed anything.
  switch (ss) {
  case 2: return "port_mpss";
  case 3: return "port_tabrin";
  case 4: return "port_rpm";
  case 5: return "port_adsp";
  default: return nullptr;
  }
}

struct ss_name {
  uint32_t number;
  // Unused slots are null and are skipped by the search, so a subsystem can have up to three
  // accepted spellings.
  const char *names[3];
  // Padded to six characters so that names line up in the messages.
  const char *printed;
};
// Rows 0 and 11 have no accepted spelling: they can be printed but never chosen by a command.
// Numbers are not accepted either, only the words listed here.
constexpr ss_name kSubsystems[] = {
    {0, {}, "RSV   "},
    {1, {"apss", "apps"}, "APPS  "},
    {2, {"modem", "mpss"}, "MODEM "},
    {3, {"wcnss", "wcn", "tabrin"}, "WCNSS "},
    {4, {"rpm"}, "RPM   "},
    {5, {"adsp"}, "ADSP  "},
    {6, {"video", "lumio"}, "LUMIO "},
    {7, {"gnss"}, "GNSS  "},
    {8, {"sensor"}, "SENSOR"},
    {9, {"audio"}, "AUDIO "},
    {10, {"vpu"}, "VPU   "},
    {11, {}, "LAST  "},
    {255, {"all"}, "ALL   "},
};

struct entity_name {
  const char *name;
  uint8_t number;
};
// A command must name an entity by one of these words; a plain number is answered with
// DA_ERR_UNSUPPORTED.
constexpr entity_name kEntities[] = {{"none", 0}, {"tds", 1},   {"event", 2}, {"ulog", 11},
                                     {"prof", 12}, {"diag", 13}, {"all", 255}};

// The word is only looked at, not consumed, and the end of the command also gives false. That is
// why callers then compare index with count, to tell a wrong word (DA_ERR_UNSUPPORTED) from an
// absent one (DA_ERR_MISSING).
bool next_is(parse_context *c, const char *word) {
  return c->index < c->count && strcasecmp(c->tokens[c->index], word) == 0;
}

uint32_t entity_of(parse_context *c, uint8_t *e) {
  const char *t;
  if (debug_agent_param(c, &t) != DA_OK) return DA_ERR_MISSING;
  for (const entity_name &n : kEntities)
    if (strcasecmp(n.name, t) == 0) {
      *e = n.number;
      // The index moves only on a match, so after an error it still points at the word that was
      // not understood.
      c->index++;
      return DA_OK;
    }
  return DA_ERR_UNSUPPORTED;
}

bool chip_id(char *buf, uint32_t size) {
  DalDeviceHandle *h = nullptr;
  // Nothing is attached when this fails, so there is nothing to detach either.
  if (DalDev_AttachByIdChecked(0, DALDEVICEID_CHIPINFO, CHIPINFO_INTERFACE_VERSION, &h) != 0) return false;
  bool ok = ChipInfo_GetChipIdString(h, buf, size) == 0;
  // Detached whether or not the string could be read, so that a failed read does not keep the
  // handle.
  DalDev_Detach(h);
  return ok;
}

// ---- info ----

uint32_t info_get_version(parse_context *) {
  debug_agent_msg(2, "DA: ver=%d.%d.%d", int(g.major), int(g.minor), int(g.build));
  return DA_OK;
}
uint32_t info_get_chipid(parse_context *) {
  char id[16] = {};
  if (!chip_id(id, sizeof id)) return DA_ERR_FAILED;
  debug_agent_msg(2, "DA: chipID=%s", id);
  return DA_OK;
}
uint32_t info_get_sinks(parse_context *) {
  debug_agent_msg(2, "DA: sinks are TO DO, yet");
  return DA_ERR_FAILED;
}
uint32_t info_get_tag(parse_context *c) {
  uint8_t ss = 0;
  debug_agent_subsystem(c, &ss);
  debug_agent_msg(2, "DA: Get SS=%d swevent tag **To Do**", int(ss));
  return DA_ERR_FAILED;
}
uint32_t info_check_chipid(parse_context *c) {
  const char *want;
  if (debug_agent_param(c, &want) != DA_OK) return DA_ERR_MISSING;
  char id[16] = {};
  // Unlike the keywords, the id is compared with regard to case and in full, so a mere prefix of
  // the chip's id fails.
  bool ok = chip_id(id, sizeof id) && strlen(want) == strlen(id) && strcmp(want, id) == 0;
  // The outcome is stored either way: a failed check after a good one takes back the permission
  // that hwe_setreg looks for before it writes a register.
  g.chip_id_verified = ok;
  debug_agent_msg(2, ok ? "DA: Chip ID is valid, %s" : "DA: Check chip ID failed, %s", want);
  return ok ? DA_OK : DA_ERR_FAILED;
}
// The words are <ss> type event <tag>. The result matters beyond the message, as swt_switch lets
// single events be switched only on a processor whose tag was verified.
uint32_t info_check_tag(parse_context *c) {
  uint8_t ss = 0;
  // Relies on DA_OK being zero, so that any nonzero answer is passed on unchanged. The helper
  // leaves the index on the subsystem's word, hence the step that follows.
  if (uint32_t rc = debug_agent_subsystem(c, &ss)) return rc;
  c->index++;
  if (!next_is(c, "type")) return c->index < c->count ? DA_ERR_UNSUPPORTED : DA_ERR_MISSING;
  c->index++;
  if (!next_is(c, "event")) return c->index < c->count ? DA_ERR_UNSUPPORTED : DA_ERR_MISSING;
  c->index++;
  const char *want;
  if (debug_agent_param(c, &want) != DA_OK) return DA_ERR_MISSING;
  char tag[KELP_NEXO_CTRL_TAG_LEN + 1] = {};
  const swt_ops *ops = swt_of(ss);
  // The order of the tests counts: a processor without operations is never asked, and the length
  // is checked before memcmp reads 12 bytes of the given text.
  const bool ok = ops && ops->tag_get(ss, tag) && strlen(want) == KELP_NEXO_CTRL_TAG_LEN &&
                  memcmp(want, tag, KELP_NEXO_CTRL_TAG_LEN) == 0;
  // Of the accepted names only "all" has a number above 10. It leaves here so that
  // tag_verified_set is called just for a single subsystem.
  if (ss > 10) {
    debug_agent_msg(2, "DA: Check SS%d swevt tag failed %s.", int(ss), want);
    return DA_ERR_NO_DATA;
  }
  // A mismatch or an unreachable processor also clears an earlier success.
  tag_verified_set(ss, ok);
  debug_agent_msg(2, ok ? "DA: SS%d swevt tag is valid %s" : "DA: Check SS%d swevt tag failed %s.", int(ss), want);
  return ok ? DA_OK : DA_ERR_FAILED;
}

// From here to kInfo the tables are nested, one for each word: "info get tag type event" passes
// through kInfo, kInfoGet, kInfoGetTag and kInfoGetTagType. The inner ones come first because the
// handlers refer to them. The row with the null handler has to stay last in each table.
const keyword kInfoGetTagType[] = {{"event", info_get_tag}, {"", nullptr}};
uint32_t info_get_tag_type(parse_context *c) { return debug_agent_lookup(c, kInfoGetTagType); }
const keyword kInfoGetTag[] = {{"type", info_get_tag_type}, {"", nullptr}};
uint32_t info_get_tag_kw(parse_context *c) { return debug_agent_lookup(c, kInfoGetTag); }
const keyword kInfoGet[] = {{"version", info_get_version},
                            {"chipid", info_get_chipid},
                            {"sinks", info_get_sinks},
                            {"tag", info_get_tag_kw},
                            {"", nullptr}};
const keyword kInfoCheck[] = {{"chipid", info_check_chipid}, {"tag", info_check_tag}, {"", nullptr}};
uint32_t info_get(parse_context *c) { return debug_agent_lookup(c, kInfoGet); }
uint32_t info_check(parse_context *c) { return debug_agent_lookup(c, kInfoCheck); }
const keyword kInfo[] = {{"get", info_get}, {"check", info_check}, {"", nullptr}};

// ---- nesting, delay, end, reset ----

uint32_t startup_cfg(uint8_t n) { return debug_agent_open(n) == 0 ? DA_OK : DA_ERR_FAILED; }
// debug_agent_open takes a number rather than a name: 1 is the buffer, 2 the default file and 3
// the first configuration file.
uint32_t startup_buffer(parse_context *) { return startup_cfg(1); }
uint32_t startup_def(parse_context *) { return startup_cfg(2); }
uint32_t startup_cfg1(parse_context *) { return startup_cfg(3); }
// The names are fixed keywords, so a command cannot open any other file by giving its path.
const keyword kStartup[] = {{"agent_cfg_buffer", startup_buffer},
                            {"agent_cfg_def.txt", startup_def},
                            {"agent_cfg1.txt", startup_cfg1},
                            {"", nullptr}};

uint32_t cmd_delay(parse_context *c) {
  uint32_t ms = 0;
  if (uint32_t rc = debug_agent_number(c, &ms, 4)) return rc;
  debug_agent_msg(2, "DA delaying");
  // The wait is made one millisecond at a time, so ms * 1000 is never formed; for 5000000 ms that
  // product would no longer fit in 32 bits. The caller is held in the loop for the whole time.
  for (uint32_t i = 0; i < ms; i++) busywait_us(1000);
  return DA_OK;
}
uint32_t cmd_end(parse_context *) {
  debug_agent_msg(2, "DA end instruction.");
  // The answer of debug_agent_end becomes the instruction's own result.
  return debug_agent_end();
}
uint32_t cmd_reset(parse_context *) {
  debug_agent_msg(2, "DA resetting");
  return DA_ERR_FAILED;
}

// ---- sink, stm ----

uint32_t sink_to(uint8_t sink, const char *name) {
  // 0xFF stands for a sink that has no KELP number. It is tested first, so KELP is never called
  // with it and the command ends in the failure message.
  if (sink != 0xFF && kelp_sink_set(sink) == KELP_OK) {
    debug_agent_msg(2, "DA: sink set to %s", name);
    return DA_OK;
  }
  debug_agent_msg(1, "DA: sink set to %s failed", name);
  return DA_ERR_FAILED;
}
uint32_t sink_etb(parse_context *) { return sink_to(KELP_SINK_ETB, "ETB"); }
uint32_t sink_ddr(parse_context *) { return sink_to(KELP_SINK_DDR, "DDR"); }
uint32_t sink_tpiua(parse_context *) { return sink_to(KELP_SINK_TPIU, "TPIU A"); }
uint32_t sink_tpiub(parse_context *) { return sink_to(0xFF, "TPIU B"); }
uint32_t sink_sd(parse_context *) { return sink_to(KELP_SINK_SD, "SD"); }
// A bare "usb" selects the plain USB sink, and "usb type buffered" the buffered one; once "type"
// is given, no other word is accepted after it.
uint32_t sink_usb(parse_context *c) {
  if (next_is(c, "type")) {
    c->index++;
    if (!next_is(c, "buffered")) return c->index < c->count ? DA_ERR_UNSUPPORTED : DA_ERR_MISSING;
    return sink_to(KELP_SINK_USB_BUFFERED, "USB buffered");
  }
  return sink_to(KELP_SINK_USB, "USB");
}
const keyword kSinkSet[] = {{"etb", sink_etb}, {"ddr", sink_ddr}, {"tpiuA", sink_tpiua}, {"tpiuB", sink_tpiub},
                            {"sd", sink_sd},   {"usb", sink_usb}, {"", nullptr}};
uint32_t sink_set(parse_context *c) { return debug_agent_lookup(c, kSinkSet); }
uint32_t sink_get(parse_context *) {
  uint8_t s = 0;
  if (kelp_sink_get(&s) != KELP_OK) {
    debug_agent_msg(1, "DA: sink=%d failed *To do*", 255);
    return DA_ERR_FAILED;
  }
  // KELP and the agent number the sinks differently, and the index here is KELP's number: 3 is
  // reported as 4, and 5 as 255.
  static const uint8_t kAgentNumber[] = {0, 1, 2, 4, 5, 255, 6};
  // The bound keeps a KELP number of 7 or more from reading past the table; it is reported as 255
  // too.
  int n = s < sizeof kAgentNumber ? kAgentNumber[s] : 255;
  debug_agent_msg(2, "DA: sink=%d *To do*", n);
  return DA_OK;
}
const keyword kSink[] = {{"set", sink_set}, {"get", sink_get}, {"", nullptr}};

// Both directions share one path; success is reported at message level 2 and failure at level 1,
// as for the sink.
uint32_t stm_to(uint8_t on) {
  const char *what = on ? "enable" : "disable";
  if (kelp_stm_set(on) == KELP_OK) {
    debug_agent_msg(2, "DA: stm set to %s", what);
    return DA_OK;
  }
  debug_agent_msg(1, "DA: stm set to %s failed", what);
  return DA_ERR_FAILED;
}
uint32_t stm_enable(parse_context *) { return stm_to(1); }
uint32_t stm_disable(parse_context *) { return stm_to(0); }
uint32_t stm_state(parse_context *) {
  bool on = false;
  if (kelp_stm_state_get(&on) != KELP_OK) {
    debug_agent_msg(1, "DA: STM get failed");
    return DA_ERR_FAILED;
  }
  debug_agent_msg(2, "DA: STM=%d", int(on));
  return DA_OK;
}
const keyword kStmGet[] = {{"state", stm_state}, {"", nullptr}};
uint32_t stm_get(parse_context *c) { return debug_agent_lookup(c, kStmGet); }
const keyword kStm[] = {{"enable", stm_enable}, {"disable", stm_disable}, {"get", stm_get}, {"", nullptr}};

// ---- hardware events ----

// KELP's answer as the hardware-event messages take it: 0 stays, 3 and 5
// become 2, 4 (an address not allowed) "param invalid", the rest 1.
uint32_t hwe_report(int kelp_rc, const char *what) {
  // The result is a scale of its own, and its 3 is not KELP's 3: KELP's 4 becomes 3 and ends as
  // DA_ERR_UNSUPPORTED, while KELP's 3 becomes 2 and ends as DA_ERR_FAILED, just like 1.
  const int mapped = kelp_rc == 0 ? 0 : (kelp_rc == 3 || kelp_rc == 5) ? 2 : kelp_rc == 4 ? 3 : 1;
  if (mapped == 0) {
    debug_agent_msg(2, "DA: hwe %s succeeded", what);
    return DA_OK;
  }
  if (mapped == 3) {
    debug_agent_msg(1, "DA: hwe %s param invalid", what);
    return DA_ERR_UNSUPPORTED;
  }
  debug_agent_msg(1, "DA: hwe %s failed", what);
  return DA_ERR_FAILED;
}
uint32_t hwe_enable(parse_context *) { return hwe_report(kelp_hwevent_set(1), "enabled"); }
uint32_t hwe_disable(parse_context *) { return hwe_report(kelp_hwevent_set(0), "disabled"); }
uint32_t hwe_get(parse_context *c) {
  if (!next_is(c, "state")) return c->index < c->count ? DA_ERR_UNSUPPORTED : DA_ERR_MISSING;
  bool on = false;
  return hwe_report(kelp_hwevent_state_get(&on), "get state");
}
uint32_t hwe_set(parse_context *c) {
  // Remembered before the index moves on, because next_is looks at the current word and the choice
  // is needed again after the number is read.
  bool detect = next_is(c, "detect");
  if (!detect && !next_is(c, "trigger")) return c->index < c->count ? DA_ERR_UNSUPPORTED : DA_ERR_MISSING;
  c->index++;
  uint32_t mask = 0;
  if (uint32_t rc = debug_agent_number(c, &mask, 4)) return rc;
  return detect ? hwe_report(kelp_hwevent_enable_mask_set(mask), "set detect mask")
                : hwe_report(kelp_hwevent_trigger_mask_set(mask), "set trigger mask");
}
// The index must already stand behind "setreg". The pairs "addr <n>" and "value <n>" may come in
// either order, and when one is repeated the last number counts.
uint32_t hwe_setreg(parse_context *c, uint8_t ss) {
  bool have_addr = false, have_value = false;
  uint32_t addr = 0, value = 0;
  while (c->index < c->count) {
    bool is_addr = next_is(c, "addr");
    if (!is_addr && !next_is(c, "value")) return DA_ERR_UNSUPPORTED;
    c->index++;
    if (uint32_t rc = debug_agent_number(c, is_addr ? &addr : &value, 4)) return rc;
    c->index++;
    (is_addr ? have_addr : have_value) = true;
  }
  // Syntax is judged before the chip check, so an incomplete command gets DA_ERR_MISSING even
  // while the chip is unverified.
  if (!have_addr || !have_value) return DA_ERR_MISSING;
  // Register writes need the chip identified first.
  if (!g.chip_id_verified) return hwe_report(1, "set register");
  // Locally KELP's own code reaches hwe_report, so a refused address is told as "param invalid".
  // Over the remote service only success or failure is known, and a refusal there reads as
  // "failed".
  if (ss == kApps) return hwe_report(kelp_hwevent_reg_set(addr, value), "set register");
  // The RPM and the subsystems without the remote service stop at is_remote, and no request is
  // sent for them.
  const bool ok = is_remote(ss) && remote_set_pair(ss, KELP_NEXO_CTRL_SET_HWE_REG, addr, value);
  return hwe_report(ok ? 0 : 1, "set register");
}
const keyword kHwe[] = {{"enable", hwe_enable}, {"disable", hwe_disable}, {"get", hwe_get},
                        {"set", hwe_set},       {"", nullptr}};

uint32_t cmd_hwe(parse_context *c) {
  // hwe <ss> setreg ... names a subsystem first.
  if (c->index + 1 < c->count && strcasecmp(c->tokens[c->index + 1], "setreg") == 0) {
    // The lookahead is needed because the word "setreg" comes second, where a keyword table would
    // look at the subsystem's name first.
    uint8_t ss = 0;
    if (uint32_t rc = debug_agent_subsystem(c, &ss)) return rc;
    // Skips the subsystem and "setreg" together: in "hwe modem setreg addr ..." the index moves
    // from "modem" to "addr".
    c->index += 2;
    return hwe_setreg(c, ss);
  }
  return debug_agent_lookup(c, kHwe);
}

enum class cti_op { map, unmap, reset };

// block <text>, type input|output, trigger <n>, channel <n>, in any order.
uint32_t cti_params(parse_context *c, cti_op op, const char *msg) {
  // One flag for each parameter, since 0 is a valid type, trigger and channel and so cannot mean
  // "not given".
  bool have_block = false, have_type = false, have_trigger = false, have_channel = false;
  const char *block = nullptr;
  uint8_t type = 0, trigger = 0, channel = 0;
  // Each branch leaves the index on the value it has read, and the step at the end of the loop
  // passes it. A branch that moved further would skip a word.
  while (c->index < c->count) {
    if (next_is(c, "block")) {
      c->index++;
      if (debug_agent_param(c, &block)) return DA_ERR_MISSING;
      have_block = true;
    } else if (next_is(c, "type")) {
      c->index++;
      if (next_is(c, "input"))
        type = 1;
      else if (next_is(c, "output"))
        type = 0;
      else
        return c->index < c->count ? DA_ERR_UNSUPPORTED : DA_ERR_MISSING;
      have_type = true;
    } else if (next_is(c, "trigger") || next_is(c, "channel")) {
      bool is_trigger = next_is(c, "trigger");
      c->index++;
      // The last argument is the size of the target in bytes: trigger and channel are single
      // bytes, so 4 here would write past them.
      if (uint32_t rc = debug_agent_number(c, is_trigger ? &trigger : &channel, 1)) return rc;
      (is_trigger ? have_trigger : have_channel) = true;
    } else {
      return DA_ERR_UNSUPPORTED;
    }
    c->index++;
  }
  debug_agent_msg(2, "%s", msg);
  // A reset concerns the whole block and needs nothing else, while mapping and unmapping need all
  // four parameters.
  if (!have_block || (op != cti_op::reset && !(have_type && have_trigger && have_channel))) return DA_ERR_MISSING;
  int rc = op == cti_op::map     ? kelp_cti_map(block, type, trigger, channel)
           : op == cti_op::unmap ? kelp_cti_unmap(block, type, trigger, channel)
                                 : kelp_cti_reset(block);
  return rc == KELP_OK ? DA_OK : DA_ERR_FAILED;
}
uint32_t cti_map(parse_context *c) { return cti_params(c, cti_op::map, "DA: CTI map is TBD"); }
uint32_t cti_unmap(parse_context *c) { return cti_params(c, cti_op::unmap, "DA: CTI unmap"); }
uint32_t cti_reset(parse_context *c) { return cti_params(c, cti_op::reset, "DA: CTI reset"); }
uint32_t cti_get(parse_context *) {
  debug_agent_msg(2, "DA: CTI get");
  return DA_ERR_FAILED;
}
const keyword kCti[] = {{"map", cti_map}, {"unmap", cti_unmap}, {"reset", cti_reset}, {"get", cti_get}, {"", nullptr}};

// ---- etm, swt ----

uint32_t ss_from(parse_context *c, uint8_t *ss) {
  if (uint32_t rc = debug_agent_subsystem(c, ss)) return rc;
  c->index++;
  return DA_OK;
}

// A remote ETM is switched on its processor first, then its funnel port.
bool etm_switch(uint8_t ss, uint8_t on) {
  // The application processor's ETM goes through KELP alone, with no separate step for a port.
  if (ss == kApps) return kelp_etm_set(on) == KELP_OK;
  const char *port = etm_port(ss);
  if (!port) return false;
  // The RPM does not serve the remote service itself and has its own request, which needs no
  // subsystem number.
  const bool remote_ok = ss == kRpm ? remote_rpm_etm(on) : remote_set(ss, KELP_NEXO_CTRL_SET_ETM, on);
  // The port is left alone when the processor refused, so the funnel does not change for an ETM
  // that was not switched.
  return remote_ok && kelp_funnel_port_set(port, on) == KELP_OK;
}

bool etm_state(uint8_t ss, uint32_t *state) {
  if (ss == kApps) {
    bool on = false;
    // The local state is read from the funnel port and not from the ETM; *state is written only
    // when that succeeds.
    if (kelp_funnel_port_state("port_apps_etm", &on) != KELP_OK) return false;
    *state = on;
    return true;
  }
  // The RPM fails here although its ETM can be switched, because is_remote excludes it.
  return is_remote(ss) && remote_get(ss, KELP_NEXO_CTRL_GET_ETM, nullptr, state);
}

// Only the modem and the ADSP keep ETM configurations.
bool etm_config_owner(uint8_t ss) { return ss == 2 || ss == 5; }

// The forms are <ss> enable, <ss> disable, <ss> get state, <ss> get config <text> and <ss> config
// <text>. "config" directly after the subsystem writes a configuration, and after "get" it reads
// one.
uint32_t cmd_etm(parse_context *c) {
  uint8_t ss = 0;
  if (uint32_t rc = ss_from(c, &ss)) return rc;
  bool on = next_is(c, "enable");
  if (on || next_is(c, "disable")) {
    const char *what = on ? "enabled" : "disabled";
    if (etm_switch(ss, on)) {
      // The subsystem is printed in hexadecimal, so number 10 appears as SSA.
      debug_agent_msg(2, "DA: SS%X ETM %s", unsigned(ss), what);
      return DA_OK;
    }
    debug_agent_msg(1, "DA: SS%X ETM %s failed", unsigned(ss), what);
    return DA_ERR_FAILED;
  }
  if (next_is(c, "get")) {
    c->index++;
    if (next_is(c, "state")) {
      uint32_t state = 0;
      if (etm_state(ss, &state)) {
        debug_agent_msg(2, "DA: SS%X ETM=%d", unsigned(ss), int(state));
        return DA_OK;
      }
      debug_agent_msg(1, "DA: SS%X ETM get state failed.", unsigned(ss));
      return DA_ERR_FAILED;
    }
    if (next_is(c, "config")) {
      c->index++;
      const char *t;
      if (debug_agent_param(c, &t)) return DA_ERR_MISSING;
      // Cleared and one byte longer than the longest text the service can carry, so a full 128
      // characters still leave room for the terminator.
      char config[KELP_NEXO_CTRL_TEXT_MAX + 1] = {};
      // Ownership is tested first, so the WCN, though reachable, is never asked for a
      // configuration it does not keep.
      if (etm_config_owner(ss) && remote_etm_config_get(ss, t, config)) {
        debug_agent_msg(2, "DA: SS%X ETM config is %s", unsigned(ss), config);
        return DA_OK;
      }
      debug_agent_msg(1, "DA: SS%X ETM get config failed; %s", unsigned(ss), t);
      return DA_ERR_FAILED;
    }
    return c->index < c->count ? DA_ERR_UNSUPPORTED : DA_ERR_MISSING;
  }
  if (next_is(c, "config")) {
    c->index++;
    const char *t;
    if (debug_agent_param(c, &t)) return DA_ERR_MISSING;
    if (etm_config_owner(ss) && remote_etm_config_set(ss, t)) {
      debug_agent_msg(2, "DA: SS%X ETM set config %s", unsigned(ss), t);
      return DA_OK;
    }
    debug_agent_msg(1, "DA: SS%X ETM set config failed: %s", unsigned(ss), t);
    return DA_ERR_FAILED;
  }
  return c->index < c->count ? DA_ERR_UNSUPPORTED : DA_ERR_MISSING;
}

// Groups are numbered from 0 to 15.
constexpr uint32_t kRpmGroups = 16;

// Every RPM event group alike, stopping at the first that fails.
bool rpm_event_groups(uint32_t destination, uint64_t mask) {
  // Groups before the failing one keep their new mask, as nothing is rolled back.
  for (uint32_t group = 0; group < kRpmGroups; group++)
    if (!remote_rpm_event(destination, group, mask)) return false;
  return true;
}

// The RPM's events are set by group: the command's record gives no
// destination, group or mask here, so they go as the cleared record has them.
bool rpm_event_set(uint32_t id) { return id == 0xFFFFFFFFu ? rpm_event_groups(0, 0) : remote_rpm_event(0, 0, 0); }

// What follows "enable" or "disable" decides the target: no word means the tracer itself, "event
// id <n>" an event, and anything else is taken as an entity's name.
uint32_t swt_switch(parse_context *c, uint8_t ss, bool on) {
  const char *done = on ? "enabled" : "disabled", *verb = on ? "enable" : "disable";
  // Null for the RPM, for "all" and for every processor without the service, so each use below
  // tests it before calling.
  const swt_ops *ops = swt_of(ss);
  if (c->index >= c->count) {  // the tracer itself
    debug_agent_msg(3, "DA: %s SW trace %s", debug_agent_subsystem_name(ss), done);
    if (ops && ops->set_state(ss, on)) {
      debug_agent_msg(2, "DA: SS%X SWT %s", unsigned(ss), done);
      return DA_OK;
    }
    debug_agent_msg(1, "DA: SS%X SWT %s failed", unsigned(ss), verb);
    return DA_ERR_FAILED;
  }
  if (next_is(c, "event")) {
    c->index++;
    if (!next_is(c, "id")) return c->index < c->count ? DA_ERR_UNSUPPORTED : DA_ERR_MISSING;
    c->index++;
    uint32_t id = 0;
    if (uint32_t rc = debug_agent_number(c, &id, 4)) return rc;
    // A single event needs a tag match recorded by info_check_tag: "swt modem enable event id 5"
    // fails until "info check tag modem type event <tag>" has succeeded. The value for all events
    // and the RPM are exempt.
    if (id != 0xFFFFFFFFu && ss != kRpm && !tag_verified_get(ss)) return DA_ERR_FAILED;
    const bool ok = ss == kRpm ? rpm_event_set(id) : ops && ops->event_set(ss, id, on);
    if (!ok) return DA_ERR_FAILED;
    debug_agent_msg(2, "DA: SS%X SW event 0x%X %s", unsigned(ss), id, done);
    return DA_OK;
  }
  uint8_t e = 0;
  // A misspelt "event" also ends up here and is reported as an unsupported entity.
  if (uint32_t rc = entity_of(c, &e)) return rc;
  debug_agent_msg(3, "DA: %s SW entity %s", debug_agent_subsystem_name(ss), done);
  if (ops && ops->entity_set(ss, e, on)) {
    debug_agent_msg(2, "DA: SS%X SW entity %d %s", unsigned(ss), int(e), done);
    return DA_OK;
  }
  debug_agent_msg(1, "DA: SS%X SW entity%d %s failed", unsigned(ss), int(e), verb);
  return DA_ERR_FAILED;
}

// Reading needs no verified tag, unlike the switching of a single event. The state is printed only
// after the operation has succeeded, so the initial 0 is never shown as an answer.
uint32_t swt_get(parse_context *c, uint8_t ss) {
  const swt_ops *ops = swt_of(ss);
  uint32_t state = 0;
  if (next_is(c, "state")) {
    if (!ops || !ops->get_state(ss, &state)) return DA_ERR_FAILED;
    debug_agent_msg(2, "DA: SS%X SWT=%d TO DO", unsigned(ss), int(state));
    return DA_OK;
  }
  if (next_is(c, "event")) {
    c->index++;
    if (!next_is(c, "id")) return c->index < c->count ? DA_ERR_UNSUPPORTED : DA_ERR_MISSING;
    c->index++;
    uint32_t id = 0;
    if (uint32_t rc = debug_agent_number(c, &id, 4)) return rc;
    if (!ops || !ops->event_get(ss, id, &state)) return DA_ERR_FAILED;
    debug_agent_msg(2, "DA: SS%X SW envent0x%X=%d TO DO", unsigned(ss), id, int(state));
    return DA_OK;
  }
  // Any word other than "state" and "event" is tried as an entity's name, and a missing one gives
  // DA_ERR_MISSING from entity_of.
  uint8_t e = 0;
  if (uint32_t rc = entity_of(c, &e)) return rc;
  if (!ops || !ops->entity_get(ss, e, &state)) {
    debug_agent_msg(1, "DA: SS%X get SW entity state failed", unsigned(ss));
    return DA_ERR_FAILED;
  }
  debug_agent_msg(2, "DA: SS%X SW entity0x%X=%d", unsigned(ss), unsigned(e), int(state));
  return DA_OK;
}

// destination <n> group <n> mask <n>, in any order; each keeps its own value.
uint32_t swt_rpm_set(parse_context *c) {
  if (!next_is(c, "event")) return DA_ERR_FORMAT;
  c->index++;
  bool have_dest = false, have_group = false, have_mask = false;
  uint32_t destination = 0, group = 0;
  // 64 bits wide, unlike the other two, to match the mask of the RPM event request.
  uint64_t mask = 0;
  while (c->index < c->count) {
    const bool d = next_is(c, "destination"), gr = next_is(c, "group"), m = next_is(c, "mask");
    if (!d && !gr && !m) return DA_ERR_UNSUPPORTED;
    c->index++;
    // The target and the size in the next call must agree: the mask takes 8 bytes and the others
    // 4. An 8 for destination or group would overrun the variable.
    void *dest = d ? static_cast<void *>(&destination) : gr ? static_cast<void *>(&group) : &mask;
    if (uint32_t rc = debug_agent_number(c, dest, m ? 8 : 4)) return rc;
    c->index++;
    (d ? have_dest : gr ? have_group : have_mask) = true;
  }
  // There are no defaults, so even a zero has to be written out. Nothing is sent until the whole
  // command has been read.
  if (!have_dest || !have_group || !have_mask) return DA_ERR_MISSING;
  if (!remote_rpm_event(destination, group, mask)) return DA_ERR_FAILED;
  debug_agent_msg(2, "DA: RPM event configured");
  return DA_OK;
}

bool swt_reset_one(uint8_t ss) {
  const swt_ops *ops = swt_of(ss);
  // The tracer is switched off first, then all its entities and then all its events. The chain
  // stops at the first step that fails, and later steps are not tried.
  return ops && ops->set_state(ss, 0) && ops->entity_set(ss, TRACER_ENTITY_ALL, 0) &&
         ops->event_set(ss, 0xFFFFFFFFu, 0);
}

uint32_t swt_reset(uint8_t ss) {
  // A zero mask is sent to all sixteen groups, since the RPM has no entry in swt_of.
  if (ss == kRpm) return rpm_event_groups(0, 0) ? DA_OK : DA_ERR_FAILED;
  if (ss != kAll) return swt_reset_one(ss) ? DA_OK : DA_ERR_FAILED;
  // Every processor is tried, so that one that cannot be reached leaves
  // the others reset.
  bool ok = true;
  // The call stands left of && on purpose: with the operands exchanged, the first failure would
  // keep the remaining processors from being tried.
  for (uint8_t s = kApps; s <= kLastRemote; s++) ok = swt_reset_one(s) && ok;
  return ok ? DA_OK : DA_ERR_FAILED;
}

uint32_t cmd_swt(parse_context *c) {
  uint8_t ss = 0;
  // The subsystem comes before the action, as in "swt modem enable", so it is read once here for
  // all the forms.
  if (uint32_t rc = ss_from(c, &ss)) return rc;
  bool on = next_is(c, "enable");
  if (on || next_is(c, "disable")) {
    c->index++;
    return swt_switch(c, ss, on);
  }
  if (next_is(c, "get")) {
    c->index++;
    return swt_get(c, ss);
  }
  if (next_is(c, "set")) {
    c->index++;
    // Only the RPM is configured by destination, group and mask; for any other processor "set" is
    // a format error, whatever follows it.
    return ss == kRpm ? swt_rpm_set(c) : DA_ERR_FORMAT;
  }
  if (next_is(c, "reset")) return swt_reset(ss);
  return c->index < c->count ? DA_ERR_UNSUPPORTED : DA_ERR_MISSING;
}

// ---- odl placeholders ----
uint32_t odl_msg(const char *m) {
  // The text is passed as an argument and not as the format, so a percent sign in it would be
  // printed as it stands.
  debug_agent_msg(2, "%s", m);
  return DA_OK;
}
uint32_t odl_fname(parse_context *) { return odl_msg("DA: odl fname"); }
uint32_t odl_start(parse_context *) { return odl_msg("DA: odl start"); }
uint32_t odl_stop(parse_context *) { return odl_msg("DA: odl stopr"); }
uint32_t odl_bcount(parse_context *) { return odl_msg("DA: odl bcount"); }
const keyword kOdl[] = {{"fname", odl_fname}, {"start", odl_start}, {"stop", odl_stop}, {"bcount", odl_bcount}, {"", nullptr}};

uint32_t cmd_info(parse_context *c) { return debug_agent_lookup(c, kInfo); }
uint32_t cmd_startup(parse_context *c) { return debug_agent_lookup(c, kStartup); }
uint32_t cmd_sink(parse_context *c) { return debug_agent_lookup(c, kSink); }
uint32_t cmd_stm(parse_context *c) { return debug_agent_lookup(c, kStm); }
uint32_t cmd_cti(parse_context *c) { return debug_agent_lookup(c, kCti); }
uint32_t cmd_odl(parse_context *c) { return debug_agent_lookup(c, kOdl); }

// The first word of a command is looked up here, and each handler continues with the words after
// it. A new instruction needs a handler above and a row before the closing one.
const keyword kInstructions[] = {
    {"info", cmd_info}, {"reset", cmd_reset}, {"startup", cmd_startup}, {"delay", cmd_delay},
    {"end", cmd_end},   {"sink", cmd_sink},   {"stm", cmd_stm},         {"hwe", cmd_hwe},
    {"cti", cmd_cti},   {"etm", cmd_etm},     {"swt", cmd_swt},         {"odl", cmd_odl},
    {"", nullptr},
};

}  // namespace

uint32_t debug_agent::execute_instruction(parse_context *c) {
  // Parsing starts from the first word even if the context was used before; all the handlers below
  // rely on this one index.
  c->index = 0;
  return debug_agent_lookup(c, kInstructions);
}

// On success the index stays on the name, so the caller has to step over it; on failure *ss is not
// written. Case is ignored.
uint32_t debug_agent::debug_agent_subsystem(parse_context *c, uint8_t *ss) {
  const char *t;
  if (debug_agent_param(c, &t) != DA_OK) return DA_ERR_MISSING;
  for (const ss_name &s : kSubsystems)
    for (const char *n : s.names)
      if (n && strcasecmp(n, t) == 0) {
        *ss = uint8_t(s.number);
        return DA_OK;
      }
  return DA_ERR_UNSUPPORTED;
}

// Never returns null, so the result can go straight into a %s. The strings are constants that live
// as long as the program, and the caller must not free them.
extern "C" const char *debug_agent_subsystem_name(uint32_t number) {
  for (const ss_name &s : kSubsystems)
    if (s.number == number) return s.printed;
  return "Unknown";
}
