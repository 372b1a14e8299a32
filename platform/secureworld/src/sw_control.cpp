// Commands of the control socket, one line each:
//   load PATH                      -> ok TA
//   open TA SERVICE                -> ok OBJ        (the application object's open;
//                                     error open answered STATUS | error ended CODE)
//   invoke TA OBJ OP IN-HEX|- OUTSIZE -> ok RESULT OUT-HEX|-
//   call TA OBJ OP INS OUTSIZES NOBJ -> ok RESULT OUTS OBJ... (INS and OUTS: hex buffers
//                                     joined by ",", "-" an empty one, "none" for no buffers;
//                                     OUTSIZES sizes joined by ","; output objects stay held)
//   release TA OBJ                 -> ok RESULT
//   stop TA                        -> ok RESULT
//   status TA                      -> ok running | ok ended CODE
//   opens TA SERVICE               -> ok COUNT      (kernel opens of a service)
//   gp TA COMMAND REQ-HEX RSPSIZE  -> ok RESULT REQ-HEX RSP-HEX (a GP client's request;
//                                     the request comes back as the application left it)
//   shm SIZE                       -> ok ADDRESS    (normal-world memory for GP requests)
//   shmwrite ADDRESS HEX           -> ok
//   shmread ADDRESS SIZE           -> ok HEX
//   log                            -> "log LINE" per line since the last call, then ok
//   quit                           -> ok
#include "sw_control.h"

#include <deque>
#include <mutex>
#include <sstream>

#include "sw_link.h"
#include "sw_loader.h"
#include "sw_services.h"

namespace {

std::mutex g_log_m;
std::deque<std::string> g_log;
constexpr size_t kLogKeep = 1000;

bool parse_u32(const std::string &s, uint32_t *out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xffffffffu) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parse_hex(const std::string &s, std::vector<uint8_t> *out) {
  out->clear();
  if (s == "-") return true;
  if (s.size() % 2 || s.size() > 2 * 65536) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

std::string hex(const std::vector<uint8_t> &v) {
  if (v.empty()) return "-";
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

std::string answer(const sw_ta::job &j) {
  if (j.ended) return "ok ended " + std::to_string(j.result);
  return "ok " + std::to_string(j.result);
}

}  // namespace

void sw_log_line(const std::string &text) {
  // An application's text must stay one line: a control character could
  // otherwise end the line early and forge an answer of the control socket.
  std::string line = text;
  for (char &ch : line)
    if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f) ch = '.';
  std::lock_guard<std::mutex> lk(g_log_m);
  // The kernel's log transport: stdout, and the control socket's backlog.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  g_log.push_back(line);
  if (g_log.size() > kLogKeep) g_log.pop_front();
  sw_link_log(line);
}

std::string sw_control_command(const std::string &line, bool *quit) {
  std::istringstream is(line);
  std::vector<std::string> w;
  for (std::string t; is >> t;) w.push_back(t);
  if (w.empty()) return "error empty command";
  const std::string &cmd = w[0];
  uint32_t ta_id = 0, a = 0, b = 0, c = 0;

  if (cmd == "quit") {
    *quit = true;
    return "ok";
  }
  if (cmd == "log") {
    std::lock_guard<std::mutex> lk(g_log_m);
    std::string out;
    for (auto &l : g_log) out += "log " + l + "\n";
    g_log.clear();
    return out + "ok";
  }
  if (cmd == "load") {
    if (w.size() != 2) return "error usage: load PATH";
    std::string err;
    uint32_t id = sw_ta_load(w[1], &err);
    return id ? "ok " + std::to_string(id) : "error " + err;
  }
  if (cmd == "shm" && w.size() == 2 && parse_u32(w[1], &a)) {
    uint32_t address = sw_shm_add(a);
    return address ? "ok " + std::to_string(address) : "error bad size";
  }
  std::vector<uint8_t> bytes;
  if (cmd == "shmwrite" && w.size() == 3 && parse_u32(w[1], &a) && parse_hex(w[2], &bytes))
    return sw_shm_write(a, bytes) ? "ok" : "error outside the shared memory";
  if (cmd == "shmread" && w.size() == 3 && parse_u32(w[1], &a) && parse_u32(w[2], &b) && b <= 65536)
    return sw_shm_read(a, b, &bytes) ? "ok " + hex(bytes) : "error outside the shared memory";
  if (w.size() < 2 || !parse_u32(w[1], &ta_id)) return "error unknown command or bad application id";
  sw_ta *ta = sw_ta_find(ta_id);
  if (!ta) return "error no such application";

  sw_ta::job j{};
  if (cmd == "status") {
    if (ta->state == sw_ta_state::ended) return "ok ended " + std::to_string(ta->exit_code.load());
    return "ok running";
  }
  if (cmd == "opens" && w.size() == 3 && parse_u32(w[2], &a)) {
    std::lock_guard<std::mutex> lk(ta->m);
    auto it = ta->opens.find(a);
    return "ok " + std::to_string(it == ta->opens.end() ? 0 : it->second);
  }
  if (cmd == "open" && w.size() == 3 && parse_u32(w[2], &a)) {
    j.kind = sw_ta::job::open;
    j.target = ta->app_object;
    j.service = a;
    sw_ta_run(ta, &j);
    // A refused open has no object to name: an "ok" here would read as one.
    if (j.ended) return "error ended " + std::to_string(j.result);
    if (j.result != 0) return "error open answered " + std::to_string(j.result);
    return "ok " + std::to_string(j.target);
  }
  if (cmd == "invoke" && w.size() == 6 && parse_u32(w[2], &a) && parse_u32(w[3], &b) && parse_hex(w[4], &j.in) &&
      parse_u32(w[5], &c) && c <= 65536) {
    j.kind = sw_ta::job::invoke_local;
    j.target = a;
    j.op = b;
    j.out_size = c;
    sw_ta_run(ta, &j);
    if (j.ended) return answer(j);
    return "ok " + std::to_string(j.result) + " " + hex(j.out);
  }
  if (cmd == "call" && w.size() == 7 && parse_u32(w[2], &a) && parse_u32(w[3], &b) && parse_u32(w[6], &c)) {
    j.kind = sw_ta::job::invoke_args;
    j.target = a;
    j.op = b;
    j.out_objects = c;
    auto split = [](const std::string &s) {
      std::vector<std::string> parts;
      if (s == "none") return parts;
      size_t start = 0;
      for (size_t at; (at = s.find(',', start)) != std::string::npos; start = at + 1) parts.push_back(s.substr(start, at - start));
      parts.push_back(s.substr(start));
      return parts;
    };
    for (const std::string &h : split(w[4])) {
      j.ins.emplace_back();
      if (!parse_hex(h.empty() ? "-" : h, &j.ins.back())) return "error bad arguments";
    }
    for (const std::string &n : split(w[5])) {
      uint32_t size = 0;
      if (!parse_u32(n, &size) || size > 65536) return "error bad arguments";
      j.out_sizes.push_back(size);
    }
    sw_ta_run(ta, &j);
    if (j.ended) return answer(j);
    std::string out = "ok " + std::to_string(j.result) + " ";
    if (j.outs.empty()) out += "none";
    for (size_t i = 0; i < j.outs.size(); ++i) out += (i ? "," : "") + hex(j.outs[i]);
    for (uint32_t id : j.objects) out += " " + std::to_string(id);
    return out;
  }
  if (cmd == "gp" && w.size() == 5 && parse_u32(w[2], &a) && parse_hex(w[3], &j.in) && parse_u32(w[4], &c) &&
      c <= 65536) {
    j.kind = sw_ta::job::gp_request;
    j.target = ta->app_object;
    j.op = a;
    j.out_size = c;
    sw_ta_run(ta, &j);
    if (j.ended) return answer(j);
    return "ok " + std::to_string(static_cast<uint32_t>(j.result)) + " " + hex(j.in) + " " + hex(j.out);
  }
  if (cmd == "release" && w.size() == 3 && parse_u32(w[2], &a)) {
    j.kind = sw_ta::job::release_local;
    j.target = a;
    sw_ta_run(ta, &j);
    return answer(j);
  }
  if (cmd == "stop" && w.size() == 2) {
    j.kind = sw_ta::job::stop;
    j.target = ta->app_object;
    sw_ta_run(ta, &j);
    return answer(j);
  }
  return "error bad arguments";
}
