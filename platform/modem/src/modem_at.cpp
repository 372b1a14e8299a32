// The modem's AT command processor: the lines a host types on a bridged
// port reach it on the port's G-Link channel ("DS" for the application
// processor's data port 1025, "DATA11" for 1045, "DATA1" to "DATA3" for the
// multiplexer's channels). It answers the V.250 basics, the
// identification and SIM commands and the 27.007 network commands
// (modem_at_3gpp.h) from the scenario, hands the commands the application
// processor registered through the AT forwarding service back to it, and
// answers "ERROR" to the rest. The AT service takes the lines the
// application layer sends it ("cmux_closed_sig").
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "atfwd_idl.h"
#include "m2m_at_idl.h"
#include "modem_at_3gpp.h"
#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"

namespace {

// The longest command line the parser takes, its "AT" included.
constexpr size_t kLineMax = 1024;

struct at_channel {
  at_channel(const char *n, uint32_t idx) : name(n), port_idx(idx) {}
  const char *name;
  uint32_t port_idx;  // the numbering the application processor's bridge uses
  bool connected = false;
  bool echo = true;
  bool waiting = false;  // a forwarded command awaits its answer
  bool overlong = false;  // the line being typed passed the parser's length
  std::string line;
  std::string answer;  // the forwarded command's text so far
  modem_at_3gpp_state net;
};
at_channel g_ch[] = {{"DS", 6}, {"DATA11", 11}, {"DATA1", 7}, {"DATA2", 8}, {"DATA3", 9}};

modem_nexo_service *g_fwd;
std::vector<std::string> g_registered;  // names the application processor takes back
struct pending {
  uint32_t handle;
  at_channel *ch;
};
std::vector<pending> g_pending;
uint32_t g_lines, g_forwarded, g_cmux_closed;
// The firmware took the long parameter block at its registration.
bool g_ext_granted;
// An unsolicited result code arrives in pieces; the host sees it whole.
std::string g_urc;
// The port the host last forwarded a command from: its unsolicited result
// codes go there (a host that drives the client on the USB modem port hears
// its requests there). The main port until then, and again when that port
// goes.
at_channel *g_urc_port = &g_ch[0];
// Codes that came while that port ran a command, for after its result.
std::string g_urc_held;
// The port whose command runs: its result codes wait for the final one.
at_channel *g_running;

// The AT service's lines run on a channel of their own whose output is
// the service's reply rather than a G-Link write.
at_channel g_service_ch{"", 0};
std::string g_service_out;
// The line request a forwarded command of the service channel answers.
modem_nexo_request g_service_req;
modem_nexo_service *g_service_svc;

void write(at_channel &c, const std::string &s) {
  if (&c == &g_service_ch) {
    g_service_out += s;
    return;
  }
  std::string why;
  if (c.connected && !s.empty()) modem_glink_write(c.name, s, &why);
}
void result(at_channel &c, bool ok) { write(c, ok ? "\r\nOK\r\n" : "\r\nERROR\r\n"); }
void info(at_channel &c, const std::string &text) { write(c, "\r\n" + text + "\r\n"); }

// The firmware's text comes framed in "\n\r" pairs and ends its own lines
// with "\n"; the host sees each of its lines as the modem's own, between
// CR LF pairs. Empty when the text holds nothing but line ends.
std::string host_lines(const std::string &text) {
  // Built afresh rather than replaced in place, which g++ -O3 takes for an
  // overlapping copy.
  std::string t;
  for (size_t i = 0; i < text.size(); i++) {
    const char ch = text[i];
    if ((ch == '\n' || ch == '\r') && i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r') &&
        text[i + 1] != ch) {
      t += '\n';
      i++;
    } else {
      t += ch;
    }
  }
  size_t s = t.find_first_not_of(" \n\r"), e = t.find_last_not_of(" \n\r");
  if (s == std::string::npos) return "";
  t = t.substr(s, e - s + 1);
  std::string out;
  for (char ch : t) {
    if (ch == '\r') continue;
    if (ch == '\n') out += "\r\n";
    else out += ch;
  }
  return out;
}

std::string upper(std::string s) {
  for (char &ch : s) ch = (char)toupper((unsigned char)ch);
  return s;
}

bool registered(const std::string &name) {
  for (const std::string &r : g_registered)
    if (strcasecmp(r.c_str(), name.c_str()) == 0) return true;
  return false;
}

// The parameters of a set, each ended by a NUL: split at the commas outside
// double quotes, the quotes kept for the firmware's own parsers. A quote
// left open has no end to the parameter: the line is refused.
bool split_params(const std::string &rest, std::string *params) {
  bool quoted = false;
  for (char ch : rest) {
    if (ch == '"') quoted = !quoted;
    if (ch == ',' && !quoted) *params += '\0';
    else if (ch == '\0') return false;
    else *params += ch;
  }
  *params += '\0';
  return !quoted;
}

// The command's name, op code and parameters (each ended by a NUL).
void forward(at_channel &c, const std::string &cmd) {
  size_t end = cmd.find_first_of("=?");
  std::string name = upper(cmd.substr(0, end));
  uint8_t op = atfwd_idl::kPartWhole;
  std::string params;
  if (end == std::string::npos) {
    op = 1;
  } else if (cmd.compare(end, 2, "=?") == 0) {
    op = 7;
  } else if (cmd[end] == '?') {
    op = 5;
  } else {
    op = 11;
    if (!split_params(cmd.substr(end + 1), &params)) {
      modem_at_3gpp_forwarded(&c.net, false);
      result(c, false);
      return;
    }
  }
  // The long block holds what the short one cannot, when the firmware took it.
  const size_t room = g_ext_granted ? atfwd_idl::kExtParams : atfwd_idl::kParams;
  if (name.size() >= atfwd_idl::kCmdName || params.size() > room) {
    modem_at_3gpp_forwarded(&c.net, false);
    result(c, false);
    return;
  }
  atfwd_idl::fwd_ind ind{};
  ind.handle = c.port_idx;
  ind.op = op;
  memcpy(ind.name, name.data(), name.size());
  // A block too long for the short field goes in the long one alone: cut,
  // it would hand a reader of the short one a parameter that is not the
  // host's.
  if (params.size() <= atfwd_idl::kParams) {
    ind.param_len = (uint32_t)params.size();
    memcpy(ind.params, params.data(), params.size());
  }
  ind.ext_len = (uint32_t)params.size();
  memcpy(ind.ext, params.data(), params.size());
  if (modem_nexo_indicate(g_fwd, atfwd_idl::kMsgForward, &ind, sizeof ind) <= 0) {
    modem_at_3gpp_forwarded(&c.net, false);
    result(c, false);
    return;
  }
  ++g_forwarded;
  // Codes held for the port's running command still go out there, after
  // its result.
  if (&c != &g_service_ch && g_urc_held.empty()) g_urc_port = &c;
  c.waiting = true;
  c.answer.clear();
  g_pending.push_back({c.port_idx, &c});
}

void flush_held_urcs() {
  if (g_urc_held.empty()) return;
  std::string out;
  out.swap(g_urc_held);
  write(*g_urc_port, out);
}

// The service channel's output as the line's reply: 0 when it ended in OK.
void service_reply(m2m_at_idl::line_resp *r) {
  const bool ok = g_service_out.size() >= 4 && g_service_out.compare(g_service_out.size() - 4, 4, "OK\r\n") == 0;
  r->result = ok ? 0 : 1;
  snprintf(r->reply, sizeof r->reply, "%s", g_service_out.c_str());
}

// One extended or basic command of a line.
void command(at_channel &c, const std::string &body) {
  const std::string u = upper(body);
  auto scenario = [](const char *key, const char *fallback) { return modem_scenario_get(key, fallback); };
  if (u.empty()) return result(c, true);
  if (u[0] == '+' || u[0] == '$' || u[0] == '#') {
    std::string name = u.substr(0, u.find_first_of("=?"));
    const bool taken_back = registered(name);
    // The application processor takes +CFUN back for the resets it does;
    // the functionality it reads and tests is still the modem's.
    // The firmware takes one forwarded command at a time: while the port's
    // last one waits, another is refused, and the waiting one's state stays.
    if (!taken_back || name == "+CFUN") {
      std::string out;
      const modem_at_3gpp_state before = c.net;
      switch (modem_at_3gpp_command(&c.net, body, taken_back, &out)) {
      case modem_at_3gpp_verdict::answered: return write(c, out);
      case modem_at_3gpp_verdict::forward:
        if (c.waiting) return c.net = before, result(c, false);
        return forward(c, body);
      case modem_at_3gpp_verdict::not_mine: break;
      }
    }
    if (taken_back) return c.waiting ? result(c, false) : forward(c, body);
    if (u == "+CGMI") return info(c, scenario("manufacturer", "HX")), result(c, true);
    if (u == "+CGMM") return info(c, scenario("model", "HX300")), result(c, true);
    if (u == "+CGMR") return info(c, modem_scenario_get("revision", modem_image_version())), result(c, true);
    if (u == "+CGSN") return info(c, modem_scenario_imei()), result(c, true);
    if (u == "+CIMI") return info(c, scenario("imsi", "001010123456789")), result(c, true);
    if (u == "+CPIN?") return info(c, "+CPIN: " + scenario("pin", "READY")), result(c, true);
    return result(c, false);
  }
  if (u == "I" || u == "I0")
    return info(c, scenario("manufacturer", "HX") + " " + scenario("model", "HX300") + "\r\nRevision: " +
                       modem_scenario_get("revision", modem_image_version())),
           result(c, true);
  if (u == "E0" || u == "E1") {
    c.echo = u == "E1";
    return result(c, true);
  }
  if (u == "Z" || u == "&F") {
    c.echo = true;
    modem_at_3gpp_reset(&c.net);
    return result(c, true);
  }
  result(c, false);
}

void line(at_channel &c, std::string l) {
  ++g_lines;
  while (!l.empty() && (l.back() == ' ' || l.back() == '\n')) l.pop_back();
  size_t start = l.find_first_not_of(" \n");
  if (start == std::string::npos) return;
  l = l.substr(start);
  if (l.size() < 2 || toupper((unsigned char)l[0]) != 'A' || toupper((unsigned char)l[1]) != 'T') return;
  // A forwarded command that waits for the firmware's answer holds up no
  // other line: its answer comes when the firmware gives it.
  g_running = &c;
  command(c, l.substr(2));
  g_running = nullptr;
  if (!c.waiting) write(c, modem_at_3gpp_urcs(&c.net));
  if (!c.waiting && &c == g_urc_port) flush_held_urcs();
}

void rx(at_channel &c, const std::string &packet) {
  // A modem's parser echoes what one read brought in as one write, not a
  // packet per character; what a line's answer writes goes after its echo.
  std::string echo;
  auto echo_out = [&] {
    if (!echo.empty()) write(c, echo);
    echo.clear();
  };
  for (char ch : packet) {
    if (c.echo) echo += ch;
    if (ch == '\r') {
      echo_out();
      std::string l;
      l.swap(c.line);
      // A command line cut at the parser's length would run as a command
      // the host never typed.
      if (c.overlong) {
        c.overlong = false;
        const size_t at = l.find_first_not_of(" \n");
        if (at != std::string::npos && l.size() - at >= 2 && toupper((unsigned char)l[at]) == 'A' &&
            toupper((unsigned char)l[at + 1]) == 'T') {
          ++g_lines;
          result(c, false);
        }
        continue;
      }
      line(c, l);
    } else if (ch == '\b' || ch == 0x7F) {
      if (!c.line.empty()) c.line.pop_back();
    } else if (c.line.size() < kLineMax) {
      c.line += ch;
    } else {
      c.overlong = true;
    }
  }
  echo_out();
}

template <size_t I>
struct entry {
  static void connected() {
    g_ch[I].connected = true;
    g_ch[I].line.clear();
  }
  static void disconnected() {
    g_ch[I].connected = false;
    g_ch[I].waiting = false;
    g_ch[I].overlong = false;
    modem_at_3gpp_forwarded(&g_ch[I].net, false);
    if (&g_ch[I] == g_urc_port) {
      g_urc_held.clear();
      g_urc_port = &g_ch[0];
    }
  }
  static void receive(const std::string &p) { rx(g_ch[I], p); }
  static constexpr modem_glink_client kClient = {connected, disconnected, receive};
};
const modem_glink_client *const kClients[] = {&entry<0>::kClient, &entry<1>::kClient, &entry<2>::kClient,
                                              &entry<3>::kClient, &entry<4>::kClient};

// ---- the AT forwarding service ----

void respond_plain(modem_nexo_service *svc, const modem_nexo_request &req, uint16_t res, uint16_t err) {
  atfwd_idl::plain_resp r{{res, err}};
  modem_nexo_respond(svc, req, &r, sizeof r);
}

std::string field(const char *p, size_t n) { return std::string(p, strnlen(p, n)); }

void fwd_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  using namespace atfwd_idl;
  switch (req.msg_id) {
  case kMsgRegister: {
    reg_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0 || in.count > kMaxNames) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    for (uint32_t i = 0; i < in.count; ++i) {
      std::string n = upper(field(in.entries[i].name, kNameLen));
      if (!n.empty() && !registered(n)) g_registered.push_back(n);
    }
    g_ext_granted = in.ext_valid && in.ext_wanted;
    reg_resp r{{0, 0}, 1, g_ext_granted ? (uint8_t)1 : (uint8_t)0};
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  case kMsgDeregister: {
    dereg_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0 || in.count > kMaxNames) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    for (uint32_t i = 0; i < in.count; ++i) {
      std::string n = field(in.names[i], kNameLen);
      g_registered.erase(std::remove_if(g_registered.begin(), g_registered.end(),
                                        [&](const std::string &r) { return strcasecmp(r.c_str(), n.c_str()) == 0; }),
                         g_registered.end());
    }
    respond_plain(svc, req, 0, 0);
    return;
  }
  case kMsgResponse: {
    resp_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0 || in.len > kRespText) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    auto it = std::find_if(g_pending.begin(), g_pending.end(), [&](const pending &p) { return p.handle == in.handle; });
    if (it == g_pending.end()) {
      respond_plain(svc, req, 1, kNexoErrMalformed);
      return;
    }
    at_channel &c = *it->ch;
    c.answer.append(in.text, in.len);
    respond_plain(svc, req, 0, 0);
    if (in.part == kPartWhole || in.part == kPartLast) {
      g_pending.erase(it);
      modem_at_3gpp_forwarded(&c.net, in.result == 1);
      c.waiting = false;
      const std::string t = host_lines(c.answer);
      if (!t.empty()) info(c, t);
      result(c, in.result == 1);
      write(c, modem_at_3gpp_urcs(&c.net));
      if (&c == g_urc_port) flush_held_urcs();
      if (&c == &g_service_ch && g_service_svc != nullptr) {
        m2m_at_idl::line_resp lr{};
        service_reply(&lr);
        modem_nexo_respond(g_service_svc, g_service_req, &lr, sizeof lr);
        g_service_svc = nullptr;
      }
    }
    return;
  }
  case kMsgUrc: {
    urc_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0 || in.len > kUrcText) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    // Unsolicited result codes go to the host's port, each whole and
    // framed as the modem's own; a piece out of order starts afresh.
    if (in.part == kPartFirst || in.part == kPartWhole) g_urc.clear();
    g_urc.append(in.text, in.len);
    if (in.part == kPartWhole || in.part == kPartLast) {
      const std::string t = host_lines(g_urc);
      g_urc.clear();
      if (!t.empty()) {
        // Not inside the echo, information lines and result of a command.
        if (g_urc_port->waiting || g_running == g_urc_port) g_urc_held += "\r\n" + t + "\r\n";
        else write(*g_urc_port, "\r\n" + t + "\r\n");
      }
    }
    respond_plain(svc, req, 0, 0);
    return;
  }
  default: modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
  }
}

// ---- the AT service ----

void line_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  using namespace m2m_at_idl;
  line_req in{};
  if (req.msg_id != kMsgLine || modem_nexo_decode(svc, req, &in, sizeof in) != 0) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  line_resp r{};
  const std::string l = field(in.line, kLineLen);
  if (l == "cmux_closed_sig") {
    ++g_cmux_closed;
    snprintf(r.reply, sizeof r.reply, "OK");
  } else if (l.size() >= 2 && toupper((unsigned char)l[0]) == 'A' && toupper((unsigned char)l[1]) == 'T') {
    // A line of the application processor's own AT parser: answered as a
    // port would answer it, without echo. A command the application
    // processor registered goes back to it as a port's would, and its
    // answer is this request's, once the last piece came.
    ++g_lines;
    if (g_service_ch.waiting) {
      r.result = 1;
      snprintf(r.reply, sizeof r.reply, "\r\nERROR\r\n");
      modem_nexo_respond(svc, req, &r, sizeof r);
      return;
    }
    g_service_ch.echo = false;
    g_service_out.clear();
    command(g_service_ch, l.substr(2));
    if (g_service_ch.waiting) {
      g_service_req = req;
      g_service_svc = svc;
      return;
    }
    service_reply(&r);
  } else {
    r.result = 1;
    r.error = kNexoErrNotSupported;
  }
  modem_nexo_respond(svc, req, &r, sizeof r);
}

}  // namespace

void modem_at_start(void) {
  // The scenario's "at_ports" names the channels served ("-" none): a test
  // that plays a channel's far side itself leaves it out.
  std::istringstream in(modem_scenario_get("at_ports", "DS DATA11 DATA1 DATA2 DATA3"));
  std::vector<std::string> ports;
  for (std::string w; in >> w;) ports.push_back(w);
  std::string why;
  for (size_t i = 0; i < std::size(g_ch); ++i) {
    if (std::find(ports.begin(), ports.end(), g_ch[i].name) == ports.end()) continue;
    if (modem_glink_attach(g_ch[i].name, kClients[i], &why) != 0)
      fprintf(stderr, "modem: at: channel %s: %s\n", g_ch[i].name, why.c_str());
  }
  // A port that asked for registration result codes hears of each change.
  modem_at_3gpp_watch([] {
    for (at_channel &c : g_ch)
      if (c.connected && !c.waiting && &c != g_running) write(c, modem_at_3gpp_urcs(&c.net));
  });
  g_fwd = modem_nexo_service_add(&atfwd_idl::kService, atfwd_idl::kInstance, fwd_request);
  if (!g_fwd) fprintf(stderr, "modem: at: the forwarding service has no port\n");
  if (!modem_nexo_service_add(&m2m_at_idl::kService, m2m_at_idl::kInstance, line_request))
    fprintf(stderr, "modem: at: the AT service has no port\n");
}

// at | at registered
std::string modem_at_command(const std::vector<std::string> &w) {
  if (w.size() == 1) {
    char b[128];
    snprintf(b, sizeof b, "OK lines %u forwarded %u cmux_closed %u ds %s", g_lines, g_forwarded, g_cmux_closed,
             g_ch[0].connected ? "connected" : "closed");
    return b;
  }
  if (w.size() == 2 && w[1] == "registered") {
    std::string s = "OK";
    for (const std::string &r : g_registered) s += " " + r;
    return s;
  }
  return "ERROR commands: at | at registered";
}
