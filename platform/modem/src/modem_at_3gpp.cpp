// The 27.007 network commands of the modem's AT processor (modem_at_3gpp.h):
// each command is one function over its form and parameters, and every
// answer is built from the scenario at the moment it is asked.
#include "modem_at_3gpp.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <vector>

#include "modem_scenario.h"

namespace {

constexpr unsigned kCids = 16;   // contexts 1 to 16
constexpr size_t kApnMax = 100;  // the longest APN a context holds
const char kAbsent[] = "\n";     // no key's value: a line ends at a newline

// The ME errors of +CME ERROR these commands give.
enum class cme_error : uint16_t {
  operation_not_supported = 4,
  no_network_service = 30,
  incorrect_parameters = 50,
};

const char *cme_text(cme_error e) {
  switch (e) {
  case cme_error::operation_not_supported: return "operation not supported";
  case cme_error::no_network_service: return "no network service";
  case cme_error::incorrect_parameters: return "Incorrect parameters";
  }
  return "unknown";
}

// <stat> of +CREG and +CEREG.
enum reg_stat : unsigned {
  REG_NOT_SEARCHING = 0,
  REG_HOME = 1,
  REG_SEARCHING = 2,
  REG_ROAMING = 5,
};

enum class at_form : uint8_t { action, read, test, set, bad };

struct at_param {
  std::string text;
  bool given = false;
};

struct at_cmd {
  std::string name;  // upper case, "+CSQ"
  at_form form = at_form::bad;
  std::vector<at_param> params;
};

// Parameters split at the commas outside quotes; a quoted string's quotes
// go, an unquoted value is taken without its blanks.
bool split_params(const std::string &text, std::vector<at_param> *out) {
  at_param p;
  bool quoted = false;
  for (size_t i = 0; i <= text.size(); ++i) {
    const char ch = i < text.size() ? text[i] : ',';
    if (ch == '"') {
      quoted = !quoted;
      p.given = true;
    } else if (ch == ',' && !quoted) {
      out->push_back(p);
      p = at_param{};
    } else if (quoted || ch != ' ') {
      p.text += ch;
      p.given = true;
    }
  }
  return !quoted;
}

at_cmd parse(const std::string &body) {
  at_cmd c;
  const size_t end = body.find_first_of("=?");
  c.name = body.substr(0, end);
  for (char &ch : c.name) ch = (char)toupper((unsigned char)ch);
  if (end == std::string::npos) {
    c.form = at_form::action;
  } else if (body.compare(end, std::string::npos, "?") == 0) {
    c.form = at_form::read;
  } else if (body.compare(end, std::string::npos, "=?") == 0) {
    c.form = at_form::test;
  } else if (body[end] == '=' && split_params(body.substr(end + 1), &c.params)) {
    c.form = at_form::set;
  }
  return c;
}

// A decimal parameter up to `max`; an omitted one is `fallback` when there
// is one (fallback >= 0).
bool number_param(const std::vector<at_param> &ps, size_t i, unsigned max, long fallback, unsigned *out) {
  if (i >= ps.size() || !ps[i].given) {
    if (fallback < 0) return false;
    *out = (unsigned)fallback;
    return true;
  }
  const std::string &t = ps[i].text;
  if (t.empty() || t.size() > 5) return false;
  unsigned v = 0;
  for (char ch : t) {
    if (!isdigit((unsigned char)ch)) return false;
    v = v * 10 + (unsigned)(ch - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// The scenario's number (decimal or 0x hex, signed), or false when it is
// "-" (the modem does not know it) or no number.
bool scenario_long(const char *key, long fallback, long *out) {
  const std::string v = modem_scenario_get(key, std::to_string(fallback));
  char *end = nullptr;
  const long n = strtol(v.c_str(), &end, 0);
  if (v.empty() || v == "-" || *end) return false;
  *out = n;
  return true;
}

long scenario_long_or(const char *key, long fallback) {
  long v = fallback;
  return scenario_long(key, fallback, &v) ? v : fallback;
}

void set_key(const char *key, long value) { modem_scenario_set(key, std::to_string(value)); }

bool radio_on() { return scenario_long_or("cfun", 1) == 1; }

// The registration of the serving network as the device-information API
// reports it (nas.service, nas.roaming); with the radio off, none.
unsigned network_stat() {
  if (!radio_on()) return REG_NOT_SEARCHING;
  if (scenario_long_or("nas.service", 1) != 1) return REG_SEARCHING;
  return scenario_long_or("nas.roaming", 0) == 1 ? REG_ROAMING : REG_HOME;
}
bool registered(unsigned stat) { return stat == REG_HOME || stat == REG_ROAMING; }
bool attached() { return scenario_long_or("cgatt", 1) != 0 && registered(network_stat()); }
// A host's detach leaves the packet domain, and so the EPS registration.
unsigned eps_stat() { return scenario_long_or("cgatt", 1) == 0 ? REG_NOT_SEARCHING : network_stat(); }

unsigned act() { return scenario_long_or("nas.lte_mode", 2) == 3 ? 9 : 7; }

// ,<tac>,<ci>,<AcT> of a registered cell, each left empty when unknown.
std::string location() {
  char b[64];
  long tac = 0, ci = 0;
  std::string s = ",";
  if (scenario_long("nas.tac", 0x10, &tac)) {
    snprintf(b, sizeof b, "\"%04lX\"", tac & 0xFFFF);
    s += b;
  }
  s += ",";
  if (scenario_long("nas.cell_id", 0x1A2B3C, &ci)) {
    snprintf(b, sizeof b, "\"%08lX\"", ci & 0xFFFFFFFF);
    s += b;
  }
  return s + "," + std::to_string(act());
}

// "<stat>[,<tac>,<ci>,<AcT>]": the location goes with <n> 2 and a registration.
std::string registration(unsigned n, unsigned stat) {
  std::string s = std::to_string(stat);
  if (n == 2 && registered(stat)) s += location();
  return s;
}

std::string operator_numeric() { return modem_scenario_get("nas.mcc", "001") + modem_scenario_get("nas.mnc", "01"); }

// ---- the answer ----

struct answer {
  const modem_at_3gpp_state *s;
  std::string *out;
  void info(const std::string &text) { *out += "\r\n" + text + "\r\n"; }
  void ok() { *out += "\r\nOK\r\n"; }
  // A form the command does not have: V.250's ERROR whatever +CMEE says.
  void error() { *out += "\r\nERROR\r\n"; }
  void cme(cme_error e) {
    switch (s->cmee) {
    case 1: *out += "\r\n+CME ERROR: " + std::to_string((unsigned)e) + "\r\n"; break;
    case 2: *out += std::string("\r\n+CME ERROR: ") + cme_text(e) + "\r\n"; break;
    default: error(); break;
    }
  }
};

using verdict = modem_at_3gpp_verdict;

verdict csq(modem_at_3gpp_state *, const at_cmd &c, answer &a) {
  if (c.form == at_form::test) return a.info("+CSQ: (0-31,99),(99)"), a.ok(), verdict::answered;
  if (c.form != at_form::action) return a.error(), verdict::answered;
  // <rssi>: 0 at -113 dBm or less, 2 dB a step, 31 at -51 dBm or more.
  long dbm = 0;
  unsigned rssi = 99;
  if (radio_on() && scenario_long("nas.signal", -85, &dbm))
    rssi = dbm <= -113 ? 0 : dbm >= -51 ? 31 : (unsigned)(dbm + 113) / 2;
  a.info("+CSQ: " + std::to_string(rssi) + ",99");
  a.ok();
  return verdict::answered;
}

// +CREG and +CEREG: the same forms over their own <n> and <stat>.
verdict reg(uint8_t *n, std::string *told, const char *name, unsigned stat, const at_cmd &c, answer &a) {
  switch (c.form) {
  case at_form::read: a.info(std::string(name) + ": " + std::to_string(*n) + "," + registration(*n, stat)); break;
  case at_form::test: a.info(std::string(name) + ": (0-2)"); break;
  case at_form::set: {
    unsigned v = 0;
    if (c.params.size() > 1 || !number_param(c.params, 0, 2, 0, &v))
      return a.cme(cme_error::incorrect_parameters), verdict::answered;
    *n = (uint8_t)v;
    *told = std::string(name) + ": " + registration(v, stat);
    break;
  }
  default: return a.error(), verdict::answered;
  }
  a.ok();
  return verdict::answered;
}

verdict cops(modem_at_3gpp_state *, const at_cmd &c, answer &a) {
  const bool on = registered(network_stat());
  switch (c.form) {
  case at_form::read:
    a.info(on ? "+COPS: 0,2,\"" + operator_numeric() + "\"," + std::to_string(act()) : std::string("+COPS: 0"));
    break;
  case at_form::test:
    a.info(std::string("+COPS: ") +
           (on ? "(2,\"" + modem_scenario_get("operator") + "\",\"\",\"" + operator_numeric() + "\"," +
                     std::to_string(act()) + ")"
               : std::string()) +
           ",,(0,3),(2)");
    break;
  case at_form::set: {
    // Automatic selection is what the modem does, and the numeric format
    // the one it knows the operator by: a manual selection or another
    // format is not supported.
    unsigned mode = 0, format = 2;
    if (c.params.size() > 4 || !number_param(c.params, 0, 4, -1, &mode) || !number_param(c.params, 1, 2, 2, &format) ||
        (mode == 3 && (c.params.size() < 2 || !c.params[1].given)))
      return a.cme(cme_error::incorrect_parameters), verdict::answered;
    if ((mode != 0 && mode != 3) || format != 2 || c.params.size() > 2)
      return a.cme(cme_error::operation_not_supported), verdict::answered;
    break;
  }
  default: return a.error(), verdict::answered;
  }
  a.ok();
  return verdict::answered;
}

verdict cfun(modem_at_3gpp_state *s, const at_cmd &c, answer &a, bool taken_back) {
  switch (c.form) {
  case at_form::read: a.info("+CFUN: " + std::to_string(scenario_long_or("cfun", 1))); break;
  case at_form::test: a.info("+CFUN: (0,1,4),(0-1)"); break;
  case at_form::set: {
    unsigned fun = 0, rst = 0;
    if (c.params.size() > 2 || !number_param(c.params, 0, 4, -1, &fun) || (fun != 0 && fun != 1 && fun != 4) ||
        !number_param(c.params, 1, 1, 0, &rst))
      return a.cme(cme_error::incorrect_parameters), verdict::answered;
    if (taken_back) {
      s->cfun_due = (int)fun;
      return verdict::forward;
    }
    set_key("cfun", fun);
    break;
  }
  default: return a.error(), verdict::answered;
  }
  a.ok();
  return verdict::answered;
}

// A context of the scenario: false when it is not defined.
bool context(unsigned cid, std::string *type, std::string *apn) {
  std::string v = modem_scenario_get("pdp." + std::to_string(cid), kAbsent);
  if (v == kAbsent) {
    if (cid != 1) return false;
    std::istringstream apns(modem_scenario_get("wds.apns"));
    std::string first;
    apns >> first;
    v = "IPV4V6 " + first;
  }
  std::istringstream in(v);
  in >> *type >> *apn;
  for (char &ch : *type) ch = (char)toupper((unsigned char)ch);
  return *type == "IP" || *type == "IPV6" || *type == "IPV4V6";
}

bool good_apn(const std::string &apn) {
  if (apn.size() > kApnMax) return false;
  for (char ch : apn)
    if (!isalnum((unsigned char)ch) && ch != '.' && ch != '-' && ch != '_') return false;
  return true;
}

bool zero_or_omitted(const std::vector<at_param> &ps, size_t i) {
  unsigned v = 0;
  return number_param(ps, i, 0, 0, &v);
}

verdict cgdcont(modem_at_3gpp_state *, const at_cmd &c, answer &a) {
  switch (c.form) {
  case at_form::read:
    for (unsigned cid = 1; cid <= kCids; ++cid) {
      std::string type, apn;
      if (context(cid, &type, &apn))
        a.info("+CGDCONT: " + std::to_string(cid) + ",\"" + type + "\",\"" + apn + "\",\"\",0,0");
    }
    break;
  case at_form::test:
    for (const char *type : {"IP", "IPV6", "IPV4V6"})
      a.info("+CGDCONT: (1-" + std::to_string(kCids) + "),\"" + type + "\",,,(0),(0)");
    break;
  case at_form::set: {
    const std::vector<at_param> &p = c.params;
    unsigned cid = 0;
    if (!number_param(p, 0, kCids, -1, &cid) || cid == 0)
      return a.cme(cme_error::incorrect_parameters), verdict::answered;
    const std::string key = "pdp." + std::to_string(cid);
    // +CGDCONT=<cid> alone undefines the context.
    if (p.size() == 1) {
      modem_scenario_set(key, "");
      break;
    }
    std::string type = p[1].text;
    for (char &ch : type) ch = (char)toupper((unsigned char)ch);
    const std::string apn = p.size() > 2 ? p[2].text : "";
    if (p.size() > 6 || (type != "IP" && type != "IPV6" && type != "IPV4V6") || !good_apn(apn) ||
        (p.size() > 3 && !p[3].text.empty()) || !zero_or_omitted(p, 4) || !zero_or_omitted(p, 5))
      return a.cme(cme_error::incorrect_parameters), verdict::answered;
    modem_scenario_set(key, apn.empty() ? type : type + " " + apn);
    break;
  }
  default: return a.error(), verdict::answered;
  }
  a.ok();
  return verdict::answered;
}

verdict cgatt(modem_at_3gpp_state *, const at_cmd &c, answer &a) {
  switch (c.form) {
  case at_form::read: a.info(std::string("+CGATT: ") + (attached() ? "1" : "0")); break;
  case at_form::test: a.info("+CGATT: (0,1)"); break;
  case at_form::set: {
    unsigned state = 0;
    if (c.params.size() > 1 || !number_param(c.params, 0, 1, -1, &state))
      return a.cme(cme_error::incorrect_parameters), verdict::answered;
    if (state == 1 && !registered(network_stat())) return a.cme(cme_error::no_network_service), verdict::answered;
    set_key("cgatt", state);
    break;
  }
  default: return a.error(), verdict::answered;
  }
  a.ok();
  return verdict::answered;
}

verdict cmee(modem_at_3gpp_state *s, const at_cmd &c, answer &a) {
  switch (c.form) {
  case at_form::read: a.info("+CMEE: " + std::to_string(s->cmee)); break;
  case at_form::test: a.info("+CMEE: (0-2)"); break;
  case at_form::set: {
    unsigned n = 0;
    if (c.params.size() > 1 || !number_param(c.params, 0, 2, 0, &n))
      return a.cme(cme_error::incorrect_parameters), verdict::answered;
    s->cmee = (uint8_t)n;
    break;
  }
  default: return a.error(), verdict::answered;
  }
  a.ok();
  return verdict::answered;
}

// +WS46 (27.007 5.9): the radio access the modem selects. Its values are
// the ones the test form lists; the scenario may hold any other, and the
// read answers it as it stands.
constexpr unsigned kWs46[] = {12, 22, 25, 28, 29, 30, 31};

verdict ws46(modem_at_3gpp_state *, const at_cmd &c, answer &a) {
  switch (c.form) {
  case at_form::read: a.info("+WS46: " + modem_scenario_get("nas.ws46", "28")); break;
  case at_form::test: a.info("+WS46: (12,22,25,28,29,30,31)"); break;
  case at_form::set: {
    unsigned n = 0;
    if (c.params.size() > 1 || !number_param(c.params, 0, 31, -1, &n) ||
        std::find(std::begin(kWs46), std::end(kWs46), n) == std::end(kWs46))
      return a.cme(cme_error::incorrect_parameters), verdict::answered;
    set_key("nas.ws46", n);
    break;
  }
  default: return a.error(), verdict::answered;
  }
  a.ok();
  return verdict::answered;
}

// #WS46: the LTE technologies the modem may use: 0 CAT-M1, 1 NB-IoT, 2
// both.
verdict iot_selection(modem_at_3gpp_state *, const at_cmd &c, answer &a) {
  switch (c.form) {
  case at_form::read: a.info("#WS46: " + modem_scenario_get("nas.iot_sel", "2")); break;
  case at_form::test: a.info("#WS46: (0-2)"); break;
  case at_form::set: {
    unsigned n = 0;
    if (c.params.size() > 1 || !number_param(c.params, 0, 2, -1, &n))
      return a.cme(cme_error::incorrect_parameters), verdict::answered;
    set_key("nas.iot_sel", n);
    break;
  }
  default: return a.error(), verdict::answered;
  }
  a.ok();
  return verdict::answered;
}

}  // namespace

modem_at_3gpp_verdict modem_at_3gpp_command(modem_at_3gpp_state *s, const std::string &body, bool taken_back,
                                            std::string *out) {
  const at_cmd c = parse(body);
  answer a{s, out};
  if (c.name == "+CSQ") return csq(s, c, a);
  if (c.name == "+CREG") return reg(&s->creg_n, &s->creg_told, "+CREG", network_stat(), c, a);
  if (c.name == "+CEREG") return reg(&s->cereg_n, &s->cereg_told, "+CEREG", eps_stat(), c, a);
  if (c.name == "+COPS") return cops(s, c, a);
  if (c.name == "+CFUN") return cfun(s, c, a, taken_back);
  if (c.name == "+CGDCONT") return cgdcont(s, c, a);
  if (c.name == "+CGATT") return cgatt(s, c, a);
  if (c.name == "+CMEE") return cmee(s, c, a);
  if (c.name == "+WS46") return ws46(s, c, a);
  if (c.name == "#WS46") return iot_selection(s, c, a);
  return verdict::not_mine;
}

void modem_at_3gpp_forwarded(modem_at_3gpp_state *s, bool ok) {
  if (ok && s->cfun_due >= 0) set_key("cfun", s->cfun_due);
  s->cfun_due = -1;
}

std::string modem_at_3gpp_urcs(modem_at_3gpp_state *s) {
  std::string out;
  auto due = [&](uint8_t n, std::string *told, const char *name, unsigned stat) {
    if (n == 0) return;
    const std::string now = std::string(name) + ": " + registration(n, stat);
    if (now == *told) return;
    *told = now;
    out += "\r\n" + now + "\r\n";
  };
  due(s->creg_n, &s->creg_told, "+CREG", network_stat());
  due(s->cereg_n, &s->cereg_told, "+CEREG", eps_stat());
  return out;
}

void modem_at_3gpp_watch(const std::function<void()> &changed) {
  for (const char *key : {"cfun", "cgatt", "nas.service", "nas.roaming", "nas.lte_mode", "nas.tac", "nas.cell_id"})
    modem_scenario_watch(key, [changed](const std::string &) { changed(); });
}

void modem_at_3gpp_reset(modem_at_3gpp_state *s) { *s = modem_at_3gpp_state{}; }
