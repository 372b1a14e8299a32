// The modem's control socket commands: one text line in, one line out
// ("OK ..." or "ERROR ..."), for tests and users who play the modem's side.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "modem_gateway.h"
#include "modem_link.h"
#include "modem_peer.h"
#include "modem_rfs.h"
#include "modem_scenario.h"
#include "modem_ssctl.h"

namespace {

// Base 0 lets the prefix choose the radix: "0x10" gives 16, "010" gives 8 and "10" gives 10. The
// caller's value is written only on success, so it must not be used after a false return.
bool parse_bits(const std::string &s, uint32_t *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  unsigned long v = strtoul(s.c_str(), &end, 0);
  // The end pointer must have reached the terminator, so "12z" is refused rather than read as 12.
  // The range check matters where unsigned long is 64 bits wide, since the cast below would drop
  // the upper half.
  if (*end != 0 || v > 0xFFFFFFFFul) return false;
  *out = (uint32_t)v;
  return true;
}

std::string hex(uint32_t v) {
  // Ten characters and the terminator need 11 bytes, so 16 is enough; 255 becomes "0x000000ff".
  char b[16];
  snprintf(b, sizeof b, "0x%08x", (unsigned)v);
  return b;
}

// It starts with "ERROR" so that a handler can return it unchanged as a complete one-line reply.
const char kUsage[] =
    "ERROR commands: pid | smsm | smsm set|clr BITS | smp2p | smp2p create NAME | smp2p set|clr NAME BITS | "
    "smp2p get NAME | ring smsm|smp2p|smd | smd | smd open|loopback NAME [stream|packet] [FIFO] | "
    "smd write NAME TEXT | smd read NAME | smd close NAME | glink | glink open|loopback NAME | "
    "glink write NAME TEXT | glink read NAME | glink sigs NAME BITS | glink close NAME | bamdmux ...";

std::string smsm(const std::vector<std::string> &w) {
  if (w.size() == 1) return "OK apps " + hex(modem_smsm_get(0)) + " modem " + hex(modem_smsm_get(1));
  uint32_t bits;
  if (w.size() != 3 || !parse_bits(w[2], &bits)) return kUsage;
  // The modify call takes the bits to clear first and the bits to set second, so "set" and "clr"
  // differ only in which argument is zero.
  if (w[1] == "set") {
    modem_smsm_modify(0, bits);
  } else if (w[1] == "clr") {
    modem_smsm_modify(bits, 0);
  } else {
    return kUsage;
  }
  // The word is read again after the change, so the reply shows the resulting state and not just
  // the bits asked for.
  return "OK modem " + hex(modem_smsm_get(1));
}

std::string smp2p(const std::vector<std::string> &w) {
  if (w.size() == 1) return "OK " + modem_smp2p_describe();
  std::string why;
  if (w.size() == 3 && w[1] == "create") {
    return modem_smp2p_create(w[2].c_str(), &why) == 0 ? "OK" : "ERROR " + why;
  }
  if (w.size() == 3 && w[1] == "get") {
    uint32_t v = 0;
    return modem_smp2p_read(w[2].c_str(), &v) == 0 ? "OK " + hex(v) : "ERROR no such entry";
  }
  uint32_t bits;
  // parse_bits runs last in this condition, so bits has a value whenever the body is entered; a
  // bad number falls through to the usage reply.
  if (w.size() == 4 && (w[1] == "set" || w[1] == "clr") && parse_bits(w[3], &bits)) {
    int st = w[1] == "set" ? modem_smp2p_modify(w[2].c_str(), 0, bits, &why)
                           : modem_smp2p_modify(w[2].c_str(), bits, 0, &why);
    return st == 0 ? "OK" : "ERROR " + why;
  }
  return kUsage;
}

std::string smd(const std::string &line, const std::vector<std::string> &w) {
  if (w.size() == 1) return "OK " + modem_smd_describe();
  std::string why;
  // Index 1 exists here because the one-word form has already returned.
  if ((w[1] == "open" || w[1] == "loopback") && w.size() >= 3 && w.size() <= 5) {
    uint32_t xfr = 0, fifo = 0;
    size_t at = 3;
    // Both options may be left out, so the index moves on only when a word is taken. "smd open DS
    // 4096" skips this step and reads 4096 as the FIFO size, with xfr left at 0.
    if (at < w.size() && (w[at] == "stream" || w[at] == "packet")) xfr = w[at++] == "stream" ? 1 : 2;
    if (at < w.size() && !parse_bits(w[at++], &fifo)) return kUsage;
    // A leftover word means a wrong order, as in "open DS 4096 packet", and nothing is opened.
    if (at != w.size()) return kUsage;
    return modem_smd_open(w[2].c_str(), w[1] == "loopback", xfr, fifo, &why) == 0 ? "OK" : "ERROR " + why;
  }
  if (w[1] == "close" && w.size() == 3) return modem_smd_close(w[2].c_str(), &why) == 0 ? "OK" : "ERROR " + why;
  if (w[1] == "read" && w.size() == 3) {
    std::string hex;
    uint32_t count = 0;
    if (modem_smd_read(w[2].c_str(), &hex, &count, &why) != 0) return "ERROR " + why;
    // With no data the reply ends after the count, without a trailing space.
    return "OK " + std::to_string(count) + (hex.empty() ? "" : " " + hex);
  }
  if (w[1] == "write" && w.size() >= 4) {
    // The text is the rest of the line after the name, as typed.
    size_t at = line.find(w[2], line.find("write") + 5) + w[2].size() + 1;
    return modem_smd_write(w[2].c_str(), line.substr(at), &why) == 0 ? "OK" : "ERROR " + why;
  }
  return kUsage;
}

std::string glink(const std::string &line, const std::vector<std::string> &w) {
  if (w.size() == 1) return "OK " + modem_glink_describe();
  std::string why;
  if ((w[1] == "open" || w[1] == "loopback") && w.size() == 3)
    return modem_glink_open(w[2].c_str(), w[1] == "loopback", &why) == 0 ? "OK" : "ERROR " + why;
  if (w[1] == "close" && w.size() == 3) return modem_glink_close(w[2].c_str(), &why) == 0 ? "OK" : "ERROR " + why;
  if (w[1] == "read" && w.size() == 3) {
    std::string hex;
    uint32_t count = 0;
    if (modem_glink_read(w[2].c_str(), &hex, &count, &why) != 0) return "ERROR " + why;
    return "OK " + std::to_string(count) + (hex.empty() ? "" : " " + hex);
  }
  if (w[1] == "write" && w.size() >= 4) {
    // The raw line is used because splitting into words would lose the spacing inside the text.
    size_t at = line.find(w[2], line.find("write") + 5) + w[2].size() + 1;
    return modem_glink_write(w[2].c_str(), line.substr(at), &why) == 0 ? "OK" : "ERROR " + why;
  }
  if (w[1] == "sigs" && w.size() == 4)
    return modem_glink_sigs(w[2].c_str(), (uint32_t)strtoul(w[3].c_str(), nullptr, 0), &why) == 0 ? "OK" : "ERROR " + why;
  return kUsage;
}

}  // namespace

// The line is split on whitespace and the first word picks the handler, which gets the whole word
// list, that first word included. Handlers that need text as typed also get the raw line. An empty
// or blank line gets the usage reply.
std::string modem_control_command(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  if (w.empty()) return kUsage;
  if (w[0] == "pid" && w.size() == 1) return "OK " + std::to_string(getpid());
  if (w[0] == "smsm") return smsm(w);
  if (w[0] == "smp2p") return smp2p(w);
  if (w[0] == "smd") return smd(line, w);
  if (w[0] == "glink") return glink(line, w);
  if (w[0] == "bamdmux") return modem_bamdmux_command(line, w);
  if (w[0] == "router" || w[0] == "nexo") return modem_router_command(w);
  if (w[0] == "scenario") return modem_scenario_command(line, w);
  if (w[0] == "thermal") return modem_thermal_command(w);
  if (w[0] == "rfs") return modem_rfs_command(line, w);
  if (w[0] == "ssctl") return modem_ssctl_command(w);
  if (w[0] == "dms") return modem_dms_command(w);
  if (w[0] == "loc") return modem_loc_command(w);
  if (w[0] == "nas") return modem_nas_command(w);
  if (w[0] == "dsd") return modem_dsd_command(w);
  if (w[0] == "netsvc") return modem_netsvcs_command(w);
  if (w[0] == "sms") return modem_wms_status();
  if (w[0] == "nonip") return modem_nonip_command(w);
  if (w[0] == "gateway") return modem_gateway_command(w);
  if (w[0] == "psm") return modem_psm_command(w);
  if (w[0] == "time") return modem_time_command(w);
  if (w[0] == "pmapp") return modem_pmapp_command(w);
  if (w[0] == "at") return modem_at_command(w);
  if (w[0] == "rtc") return modem_rtc_command(w);
  if (w[0] == "rmnet") return modem_rmnet_ctl_status();
  if (w[0] == "diag") return modem_diag_command(w);
  // A ring without a change, as a modem that wrote its item by other means
  // gives.
  if (w[0] == "ring" && w.size() == 2 && (w[1] == "smsm" || w[1] == "smp2p" || w[1] == "smd")) {
    // The condition above admits just three names, so the last branch can only be "smd".
    modem_ring_apps(w[1] == "smsm" ? MODEM_IRQ_SMSM : w[1] == "smp2p" ? MODEM_IRQ_SMP2P : MODEM_IRQ_SMD);
    return "OK";
  }
  return kUsage;
}
