// The remote trace-control service (0x33) on the modem's node, on each
// instance "trace.instances" names (default 2, the modem itself; another
// number stands in for that processor). What it answers and what it is set
// to live in the scenario, so a test sets them and reads them back there:
//   trace.N.swt 0|1, trace.N.etm 0|1, trace.N.rpm_etm 0|1
//   trace.N.entities  the 32-byte entity mask in hexadecimal (bit e of byte e/8)
//   trace.N.events    "all" when every event is on, and the event numbers
//                     whose state differs from that
//   trace.N.tag       the 12-character software-event tag (absent: none)
//   trace.N.etm_config.NAME   a configuration get answers; a set stores
//                     its text in trace.N.etm_config
//   trace.N.hwe.0xADDR        the last value written to that register
//   trace.N.rpm_event.GROUP   "DESTINATION 0xMASK" of the last RPM set
//   trace.N.fail      message ids (0x2c ...) answered with a failed result
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelp_nexo_ctrl_v01.h"
#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"

namespace {

constexpr uint16_t kNexoErrInternal = 0x03;
constexpr uint32_t kRpmGroups = 16;

std::vector<std::string> words(const std::string &s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool number(const std::string &s, unsigned long *v) {
  char *end = nullptr;
  *v = strtoul(s.c_str(), &end, 0);
  return !s.empty() && *end == '\0';
}

std::string key(uint32_t n, const std::string &what) { return "trace." + std::to_string(n) + "." + what; }

std::string hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

bool failing(uint32_t n, uint16_t msg_id) {
  unsigned long v = 0;
  for (const std::string &w : words(modem_scenario_get(key(n, "fail"))))
    if (number(w, &v) && v == msg_id) return true;
  return false;
}

// A name or text from the processor becomes part of a scenario line: one
// printable word for a key, printable characters for a value.
bool printable(const char *s, bool spaces) {
  if (!*s) return false;
  for (; *s; s++)
    if (!isprint((unsigned char)*s) || (!spaces && *s == ' ')) return false;
  return true;
}

void entities(uint32_t n, uint8_t mask[KELP_NEXO_CTRL_ENTITY_MASK_LEN]) {
  memset(mask, 0, KELP_NEXO_CTRL_ENTITY_MASK_LEN);
  const std::string h = modem_scenario_get(key(n, "entities"));
  for (size_t i = 0; i < KELP_NEXO_CTRL_ENTITY_MASK_LEN && 2 * i + 1 < h.size(); i++)
    mask[i] = (uint8_t)strtoul(h.substr(2 * i, 2).c_str(), nullptr, 16);
}
void entities_store(uint32_t n, const uint8_t mask[KELP_NEXO_CTRL_ENTITY_MASK_LEN]) {
  std::string h;
  char b[3];
  for (size_t i = 0; i < KELP_NEXO_CTRL_ENTITY_MASK_LEN; i++) {
    snprintf(b, sizeof b, "%02x", mask[i]);
    h += b;
  }
  modem_scenario_set(key(n, "entities"), h);
}

struct event_states {
  bool all = false;
  std::set<unsigned long> differ;
  bool on(unsigned long id) const { return all != (differ.count(id) != 0); }
};
event_states events(uint32_t n) {
  event_states e;
  unsigned long v = 0;
  for (const std::string &w : words(modem_scenario_get(key(n, "events")))) {
    if (w == "all") e.all = true;
    else if (number(w, &v)) e.differ.insert(v);
  }
  return e;
}
void events_store(uint32_t n, const event_states &e) {
  std::string s = e.all ? "all" : "";
  for (unsigned long id : e.differ) s += (s.empty() ? "" : " ") + std::to_string(id);
  modem_scenario_set(key(n, "events"), s);
}

template <typename Resp>
void answer(modem_nexo_service *svc, const modem_nexo_request &req, const Resp &r) {
  modem_nexo_respond(svc, req, &r, sizeof r);
}
void ok(modem_nexo_service *svc, const modem_nexo_request &req) { answer(svc, req, kelp_nexo_ctrl_resp{0, 0}); }
void state(modem_nexo_service *svc, const modem_nexo_request &req, uint32_t v) {
  kelp_nexo_ctrl_state_resp r{};
  r.state_valid = 1;
  r.state = v;
  answer(svc, req, r);
}
uint32_t flag(uint32_t n, const char *what) { return (uint32_t)modem_scenario_number(key(n, what), 0); }
void set_flag(uint32_t n, const char *what, uint32_t v) { modem_scenario_set(key(n, what), v ? "1" : "0"); }

// The requests whose body is decoded into `in`; false (answered) when it
// does not decode or is out of range.
template <typename Req>
bool take(modem_nexo_service *svc, const modem_nexo_request &req, Req *in) {
  *in = Req{};
  if (modem_nexo_decode(svc, req, in, sizeof *in) == 0) return true;
  modem_nexo_respond_error(svc, req, kNexoErrMalformed);
  return false;
}

void on_request(uint32_t n, modem_nexo_service *svc, const modem_nexo_request &req) {
  if (req.msg_id < KELP_NEXO_CTRL_GET_SWT || req.msg_id > KELP_NEXO_CTRL_SET_ETM_CONFIG) {
    modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
    return;
  }
  if (failing(n, req.msg_id)) {
    modem_nexo_respond_error(svc, req, kNexoErrInternal);
    return;
  }
  kelp_nexo_ctrl_value_req v;
  kelp_nexo_ctrl_pair_req p;
  kelp_nexo_ctrl_text_req t;
  switch (req.msg_id) {
  case KELP_NEXO_CTRL_GET_SWT: return state(svc, req, flag(n, "swt"));
  case KELP_NEXO_CTRL_GET_ETM: return state(svc, req, flag(n, "etm"));
  case KELP_NEXO_CTRL_SET_SWT:
  case KELP_NEXO_CTRL_SET_ETM:
  case KELP_NEXO_CTRL_SET_RPM_ETM:
    if (!take(svc, req, &v)) return;
    if (v.value > 1) return (void)modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    set_flag(n, req.msg_id == KELP_NEXO_CTRL_SET_SWT ? "swt" : req.msg_id == KELP_NEXO_CTRL_SET_ETM ? "etm" : "rpm_etm",
             v.value);
    return ok(svc, req);
  case KELP_NEXO_CTRL_GET_ENTITY: {
    if (!take(svc, req, &v)) return;
    if (v.value > 255) return (void)modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    uint8_t mask[KELP_NEXO_CTRL_ENTITY_MASK_LEN];
    entities(n, mask);
    return state(svc, req, (mask[v.value / 8] >> (v.value % 8)) & 1);
  }
  case KELP_NEXO_CTRL_SET_ENTITY: {
    if (!take(svc, req, &p)) return;
    if (p.id > 255 || p.value > 1) return (void)modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    uint8_t mask[KELP_NEXO_CTRL_ENTITY_MASK_LEN];
    entities(n, mask);
    const uint8_t bit = (uint8_t)(1u << (p.id % 8));
    mask[p.id / 8] = p.value ? (uint8_t)(mask[p.id / 8] | bit) : (uint8_t)(mask[p.id / 8] & ~bit);
    entities_store(n, mask);
    return ok(svc, req);
  }
  case KELP_NEXO_CTRL_GET_ENTITY_ALL: {
    kelp_nexo_ctrl_entities_resp r{};
    r.mask_valid = 1;
    entities(n, r.mask);
    return answer(svc, req, r);
  }
  case KELP_NEXO_CTRL_SET_ENTITY_ALL: {
    if (!take(svc, req, &v)) return;
    if (v.value > 1) return (void)modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    uint8_t mask[KELP_NEXO_CTRL_ENTITY_MASK_LEN];
    memset(mask, v.value ? 0xFF : 0x00, sizeof mask);
    entities_store(n, mask);
    return ok(svc, req);
  }
  case KELP_NEXO_CTRL_GET_TAG: {
    kelp_nexo_ctrl_tag_resp r{};
    const std::string tag = modem_scenario_get(key(n, "tag"));
    if (!tag.empty()) {
      r.tag_valid = 1;
      tag.copy(r.tag, KELP_NEXO_CTRL_TAG_LEN);
    }
    return answer(svc, req, r);
  }
  case KELP_NEXO_CTRL_GET_EVENT:
    if (!take(svc, req, &v)) return;
    return state(svc, req, events(n).on(v.value));
  case KELP_NEXO_CTRL_SET_EVENT: {
    if (!take(svc, req, &p)) return;
    if (p.value > 1) return (void)modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    event_states e = events(n);
    if (p.id == 0xFFFFFFFFu) {
      e = event_states{};
      e.all = p.value != 0;
    } else if (e.on(p.id) != (p.value != 0)) {
      if (!e.differ.erase(p.id)) e.differ.insert(p.id);
    }
    events_store(n, e);
    return ok(svc, req);
  }
  case KELP_NEXO_CTRL_SET_RPM_EVENT: {
    kelp_nexo_ctrl_rpm_event_req r;
    if (!take(svc, req, &r)) return;
    if (r.destination > 1 || r.group >= kRpmGroups) return (void)modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    modem_scenario_set(key(n, "rpm_event." + std::to_string(r.group)), std::to_string(r.destination) + " " + hex(r.mask));
    return ok(svc, req);
  }
  case KELP_NEXO_CTRL_SET_HWE_REG:
    if (!take(svc, req, &p)) return;
    modem_scenario_set(key(n, "hwe." + hex(p.id)), hex(p.value));
    return ok(svc, req);
  case KELP_NEXO_CTRL_GET_ETM_CONFIG: {
    if (!take(svc, req, &t)) return;
    const std::string config = printable(t.text, false) ? modem_scenario_get(key(n, std::string("etm_config.") + t.text)) : "";
    if (config.empty()) return (void)modem_nexo_respond_error(svc, req, kNexoErrInternal);
    kelp_nexo_ctrl_text_resp r{};
    r.text_valid = 1;
    config.copy(r.text, KELP_NEXO_CTRL_TEXT_MAX);
    return answer(svc, req, r);
  }
  case KELP_NEXO_CTRL_SET_ETM_CONFIG:
    if (!take(svc, req, &t)) return;
    if (!printable(t.text, true)) return (void)modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    modem_scenario_set(key(n, "etm_config"), t.text);
    return ok(svc, req);
  }
}

}  // namespace

void modem_trace_start(void) {
  unsigned long n = 0;
  for (const std::string &w : words(modem_scenario_get("trace.instances", "2"))) {
    if (!number(w, &n) || n < 1 || n > 10) {
      fprintf(stderr, "modem: trace control: no such subsystem %s\n", w.c_str());
      continue;
    }
    const uint32_t instance = (uint32_t)n;
    if (!modem_nexo_service_add(&kelp_nexo_ctrl_v01::kObject, instance,
                                [instance](modem_nexo_service *svc, const modem_nexo_request &req) {
                                  on_request(instance, svc, req);
                                }))
      fprintf(stderr, "modem: trace control %u has no port\n", instance);
  }
}
