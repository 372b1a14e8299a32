// Requests, stream decoding and the readable forms of the module's packets.
// The framing is the firmware's own codec; everything here is the tool's.
#include "diag_client.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lz4.h>

namespace hxdiag {
namespace {

constexpr uint8_t kErrBadCmd = 19, kErrBadParm = 20, kErrBadLen = 21, kErrLocked = 71;
constexpr uint8_t kSubsys = 75, kSubsysV2 = 128;
constexpr uint8_t kBlock = 0x9B;
constexpr size_t kBlockHeader = 7, kBlockPlainMax = 0x10000;
constexpr uint8_t kLegacyMsg = 31, kLog = 0x10, kEvent = 0x60, kExtMsg = 0x79, kHashedMsg = 0x92, kIdPrefix = 0x98;
constexpr uint8_t kUlogSubsys = 77;
constexpr uint8_t kVersion = 0, kExtBuildId = 124;
constexpr size_t kVersionSize = 55, kExtBuildIdSize = 16;
constexpr uint8_t kDiagSubsys = 18;
constexpr uint16_t kTimeEcho = 40;
constexpr size_t kTimeEchoHead = 12;  // header and time stamp before the echo
const bytes kHdlcOffAnswer = {75, 18, 0x18, 0x02, 1, 0};
// The module's receive buffer: no packet of either direction is longer.
constexpr uint32_t kPacketMax = 16384;

uint16_t u16(const bytes &b, size_t at) { return (uint16_t)(b[at] | b[at + 1] << 8); }
uint32_t u32(const bytes &b, size_t at) { return (uint32_t)u16(b, at) | (uint32_t)u16(b, at + 2) << 16; }
uint64_t u64(const bytes &b, size_t at) { return (uint64_t)u32(b, at) | (uint64_t)u32(b, at + 4) << 32; }

// Time stamps count 1.25 ms units in bits 63-16, 1/49152 units below.
std::string timestamp(uint64_t ts) {
  double ms = (double)(ts >> 16) * 1.25 + (double)(ts & 0xFFFF) * 1.25 / 49152.0;
  char buf[32];
  snprintf(buf, sizeof buf, "%.3fs", ms / 1000.0);
  return buf;
}

// A NUL-ended text at at, no further than the packet; at moves past it.
std::string text_at(const bytes &b, size_t &at) {
  std::string s;
  while (at < b.size() && b[at]) s += (char)b[at++];
  if (at < b.size()) at++;
  return s;
}

std::string printable(const uint8_t *p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += isprint(p[i]) || p[i] == '\n' ? (char)p[i] : '.';
  return s;
}

std::string describe_error(const bytes &p) {
  static const char *const names[] = {"command not registered", "bad parameter", "bad length"};
  const char *name = p[0] == kErrLocked ? "diagnostics locked" : names[p[0] - kErrBadCmd];
  return "error " + std::to_string(p[0]) + " (" + name + "): request " +
         hex(p.data() + 1, p.size() - 1);
}

// Extended (0x79) and hashed (0x92) F3 messages share a 20-byte head.
std::string describe_f3(const bytes &p) {
  if (p.size() < 20) return "F3 (short) " + hex(p);
  uint8_t nargs = p[2], drops = p[3];
  uint16_t line = u16(p, 12), ssid = u16(p, 14);
  uint32_t level = u32(p, 16);
  size_t at = 20;
  char lvl[16];
  snprintf(lvl, sizeof lvl, "0x%x", level);
  std::string head = "F3 " + timestamp(u64(p, 4)) + " ssid " + std::to_string(ssid) + " level " + lvl + " ";
  std::string tail = drops ? " (" + std::to_string(drops) + " dropped before)" : "";
  if (p[0] == kHashedMsg) {
    if (p.size() < at + 4 + 4u * nargs) return head + "(short) " + hex(p);
    char h[16];
    snprintf(h, sizeof h, "0x%08X", u32(p, at));
    std::string s = head + "line " + std::to_string(line) + " hash " + h;
    for (uint8_t i = 0; i < nargs; i++) s += " " + std::to_string(u32(p, at + 4 + 4u * i));
    return s + tail;
  }
  if (p.size() < at + 4u * nargs) return head + "(short) " + hex(p);
  std::vector<uint32_t> args;
  for (uint8_t i = 0; i < nargs; i++) args.push_back(u32(p, at + 4u * i));
  at += 4u * nargs;
  std::string format = text_at(p, at);
  std::string file = text_at(p, at);
  return head + file + ":" + std::to_string(line) + ": " + format_f3(format, args) + tail;
}

std::string describe_legacy(const bytes &p) {
  if (p.size() < 87) return "legacy message (short) " + hex(p);
  std::string file((const char *)&p[12], strnlen((const char *)&p[12], 13));
  std::string format((const char *)&p[27], strnlen((const char *)&p[27], 40));
  std::vector<uint32_t> args = {u32(p, 67), u32(p, 71), u32(p, 75)};
  return "F3 " + timestamp(u64(p, 79)) + " " + file + ":" + std::to_string(u16(p, 25)) + ": " +
         format_f3(format, args);
}

std::string describe_log(const bytes &p) {
  if (p.size() < 16) return "log (short) " + hex(p);
  uint16_t len = u16(p, 4);
  size_t payload = len >= 12 && 4u + len <= p.size() ? len - 12u : p.size() - 16;
  char code[8];
  snprintf(code, sizeof code, "0x%04X", u16(p, 6));
  return std::string("log ") + code + " " + timestamp(u64(p, 8)) + " " + std::to_string(payload) +
         " bytes: " + hex(p.data() + 16, payload);
}

std::string describe_events(const bytes &p) {
  if (p.size() < 3) return "event report (short) " + hex(p);
  size_t end = 3u + u16(p, 1) <= p.size() ? 3u + u16(p, 1) : p.size();
  std::string s;
  uint64_t last = 0;
  for (size_t at = 3; at + 2 <= end;) {
    uint16_t field = u16(p, at);
    at += 2;
    uint16_t id = field & 0x0FFF;
    uint32_t lenc = (field >> 13) & 3;
    uint64_t ts;
    if (field & 0x8000) {
      if (at + 2 > end) break;
      // bits 8-23 of the time stamp; the rest as the event before
      ts = (last & ~0xFFFF00ull) | (uint64_t)u16(p, at) << 8;
      at += 2;
    } else {
      if (at + 8 > end) break;
      ts = u64(p, at);
      at += 8;
    }
    last = ts;
    size_t len = lenc;
    if (lenc == 3) {
      if (at >= end) break;
      len = p[at++];
    }
    if (at + len > end) len = end - at;
    if (!s.empty()) s += "\n";
    s += "event " + std::to_string(id) + " " + timestamp(ts);
    if (len) s += " payload " + hex(p.data() + at, len);
    at += len;
  }
  return s.empty() ? "event report: no events" : s;
}

std::string describe_ulog(const bytes &p) {
  uint8_t op = (uint8_t)(u16(p, 2) & 0xFF);
  std::string s = "ulog op " + std::to_string(op);
  if (p.size() < 8) return s + " " + hex(p);
  s += " status " + std::to_string(u32(p, 4));
  if ((op == 5 || op == 6) && p.size() >= 12) {
    size_t len = u32(p, 8);
    if (len > p.size() - 12) len = p.size() - 12;
    return s + ":\n" + printable(p.data() + 12, len);
  }
  if (op == 4 && p.size() >= 16) {
    s += " offset " + std::to_string(u32(p, 8)) + " count " + std::to_string(u32(p, 12)) + ":";
    for (size_t at = 16; at < p.size();) {
      std::string name = text_at(p, at);
      if (!name.empty()) s += " " + name;
    }
    return s;
  }
  if (p.size() > 8) s += " " + hex(p.data() + 8, p.size() - 8);
  return s;
}

// The version answer: compile date and time, release date and time, the
// build id's first 8 characters, then the chip version (high byte first).
std::string describe_version(const bytes &p) {
  auto field = [&](size_t at, size_t n) { return printable(p.data() + at, strnlen((const char *)&p[at], n)); };
  char chip[8];
  snprintf(chip, sizeof chip, "0x%04x", (unsigned)(p[53] << 8 | p[54]));
  return "version: compiled " + field(1, 11) + " " + field(12, 8) + ", released " + field(20, 11) + " " +
         field(31, 8) + ", build id " + field(39, 8) + ", chip version " + chip;
}

// The extended build id: its version, the hardware version (chip version
// x 16 | chip id), the model code, and two texts (often empty).
std::string describe_ext_build_id(const bytes &p) {
  char hw[16];
  snprintf(hw, sizeof hw, "0x%08x", u32(p, 4));
  size_t at = 12;
  std::string revision = text_at(p, at);
  std::string model = text_at(p, at);
  std::string s = "extended build id: version " + std::to_string(p[1]) + ", hardware version " + hw + ", model " +
                  std::to_string(u32(p, 8));
  if (!revision.empty()) s += ", software revision \"" + revision + "\"";
  if (!model.empty()) s += ", model name \"" + model + "\"";
  return s;
}

std::string describe_subsys(const bytes &p) {
  if (p.size() < 4) return hex(p);
  uint16_t code = u16(p, 2);
  if (p[0] == kSubsys && p[1] == kUlogSubsys) return describe_ulog(p);
  if (p[0] == kSubsysV2 && p.size() >= 12)
    return "subsys " + std::to_string(p[1]) + " code " + std::to_string(code) + " (delayed id " +
           std::to_string(u16(p, 8)) + ", response " + std::to_string(u16(p, 10)) + ", status " +
           std::to_string(u32(p, 4)) + ")" + (p.size() > 12 ? ": " + hex(p.data() + 12, p.size() - 12) : "");
  return "subsys " + std::to_string(p[1]) + " code " + std::to_string(code) +
         (p.size() > 4 ? ": " + hex(p.data() + 4, p.size() - 4) : "");
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = (char)tolower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

} // namespace

const std::vector<named_request> &request_names() {
  static const std::vector<named_request> names = {
      {"version", {0x00}, "version and build dates"},
      {"build-id", {124}, "extended build id"},
      {"hdlc-off", {75, 18, 0x18, 0x02, 1}, "switch the link to unframed packets"},
      {"tables", {128, 18, 0x06, 0x02, 1}, "list the registered command tables"},
      {"drain", {75, 18, 93, 0}, "drain the outbound buffer now"},
      {"events-on", {0x60, 1}, "event reporting on"},
      {"events-off", {0x60, 0}, "event reporting off"},
      {"event-mask", {0x81}, "read the event mask"},
      {"ulog-version", {75, 77, 0x00, 0x01}, "ULog command version"},
      {"ulog-list", {75, 77, 0x04, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, "names of the ULog logs"},
      {"buffer-stream", {75, 18, 0x05, 0x02, 0, 0}, "stream to the host (buffering off; what is buffered comes first)"},
      {"buffer-threshold", {75, 18, 0x05, 0x02, 0, 1}, "threshold buffering: compressed, sent at the high-water mark"},
      {"buffer-circular", {75, 18, 0x05, 0x02, 0, 2}, "circular buffering: compressed, oldest lost, sent on request"},
      {"buffer-drain", {75, 18, 0x05, 0x02, 6}, "send the compressed buffer now"},
      {"buffer-use", {75, 18, 0x05, 0x02, 8}, "compressed buffer use (percent) and bytes not yet compressed"},
      {"buffer-lost", {75, 18, 0x05, 0x02, 7}, "bytes lost to circular buffering"},
  };
  return names;
}

// ULog requests: header, log number, then the operation's field.
bytes ulog_request(uint8_t op, uint32_t log) {
  bytes r = {kSubsys, kUlogSubsys, op, 0x01};
  for (int i = 0; i < 4; i++) r.push_back((uint8_t)(log >> (8 * i)));
  return r;
}

std::optional<bytes> parse_request(const std::string &text) {
  for (const auto &n : request_names())
    if (text == n.name) return n.request;
  if (text.rfind("ulog-find=", 0) == 0 && text.size() > 10) {
    bytes r = ulog_request(0x01, 0);
    r.insert(r.end(), text.begin() + 10, text.end());
    r.push_back(0);
    return r;
  }
  if (text.rfind("ulog-read=", 0) == 0 && text.size() > 10) {
    char *end = nullptr;
    unsigned long log = strtoul(text.c_str() + 10, &end, 0);
    if (*end) return std::nullopt;
    bytes r = ulog_request(0x05, (uint32_t)log);
    r.insert(r.end(), {0, 0, 0, 0}); // as text
    return r;
  }
  bytes out;
  int high = -1;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && high < 0) {
      i++;
      continue;
    }
    if (c == ' ' || c == ',' || c == ':' || c == '\t') {
      if (high >= 0) out.push_back((uint8_t)high);
      high = -1;
      continue;
    }
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out.push_back((uint8_t)(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) out.push_back((uint8_t)high);
  if (out.empty()) return std::nullopt;
  return out;
}

bytes frame(const bytes &request, bool unframed) {
  bytes out(unframed ? request.size() + DIAG_HDLC_OFF_OVERHEAD : DIAG_HDLC_ENCODED_MAX(request.size()));
  uint32_t n = unframed ? diag_hdlc_off_encode(request.data(), (uint32_t)request.size(), out.data(), (uint32_t)out.size())
                        : diag_hdlc_encode(request.data(), (uint32_t)request.size(), out.data(), (uint32_t)out.size());
  out.resize(n);
  return out;
}

stream_decoder::stream_decoder() : buffer_(kPacketMax) {
  diag_hdlc_decoder_init(&decoder_, buffer_.data(), kPacketMax);
}

void stream_decoder::set_unframed(bool on) {
  unframed_ = on;
  diag_hdlc_decoder_reset(&decoder_);
}

std::vector<bytes> stream_decoder::feed(const uint8_t *data, size_t size) {
  std::vector<bytes> out;
  uint32_t pos = 0;
  while (pos < size) {
    uint32_t len = 0;
    diag_hdlc_result r = unframed_ ? diag_hdlc_off_decode(&decoder_, data, (uint32_t)size, &pos, &len)
                                   : diag_hdlc_decode(&decoder_, data, (uint32_t)size, &pos, &len);
    if (r == DIAG_HDLC_MORE) break;
    if (r != DIAG_HDLC_PACKET) {
      bad_++;
      continue;
    }
    out.emplace_back(buffer_.begin(), buffer_.begin() + len);
    if (!unframed_ && out.back() == kHdlcOffAnswer) set_unframed(true);
  }
  return out;
}

bool answers(const bytes &request, const bytes &packet) {
  if (request.empty() || packet.empty()) return false;
  if ((packet[0] >= kErrBadCmd && packet[0] <= kErrBadLen) || packet[0] == kErrLocked) {
    size_t echo = packet.size() - 1;
    return echo > 0 && echo <= request.size() && memcmp(packet.data() + 1, request.data(), echo) == 0;
  }
  if (request[0] == kSubsys || request[0] == kSubsysV2)
    return request.size() >= 4 && packet.size() >= 4 && memcmp(packet.data(), request.data(), 4) == 0;
  return packet[0] == request[0];
}

bytes session_request(uint64_t tag) {
  bytes r = {kSubsys, kDiagSubsys, (uint8_t)kTimeEcho, (uint8_t)(kTimeEcho >> 8)};
  for (int i = 0; i < 8; i++) r.push_back((uint8_t)(tag >> (8 * i)));
  return r;
}

bool answers_session(const bytes &request, const bytes &packet) {
  if (packet.size() == request.size() + 1 && (packet[0] == kErrBadCmd || packet[0] == kErrBadLen))
    return memcmp(packet.data() + 1, request.data(), request.size()) == 0;
  return packet.size() == request.size() + kTimeEchoHead - 4 + 1 && memcmp(packet.data(), request.data(), 4) == 0 &&
         memcmp(packet.data() + kTimeEchoHead, request.data() + 4, request.size() - 4) == 0;
}

bool stream_record(const bytes &packet) {
  if (packet.empty()) return false;
  switch (packet[0]) {
  case kLegacyMsg:
  case kLog:
  case kEvent:
  case kExtMsg:
  case kHashedMsg:
  case kIdPrefix:
  case kBlock:
    return true;
  default:
    return false;
  }
}

std::optional<std::vector<bytes>> unpack_block(const bytes &p) {
  if (p.size() < kBlockHeader || p[0] != kBlock) return std::nullopt;
  const size_t length = u16(p, 1);
  if (length != p.size() - kBlockHeader || length == 0) return std::nullopt;
  bytes plain(kBlockPlainMax);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(p.data() + kBlockHeader),
                                    reinterpret_cast<char *>(plain.data()), (int)length, (int)plain.size());
  if (n <= 0) return std::nullopt;
  // Each packet in the unframed encoding: 0x7E, version 1, u16 length, payload, 0x7E.
  std::vector<bytes> out;
  size_t at = 0;
  while (at < (size_t)n) {
    if ((size_t)n - at < 5 || plain[at] != 0x7E || plain[at + 1] != 0x01) return std::nullopt;
    const size_t len = u16(plain, at + 2);
    if (len > (size_t)n - at - 5 || plain[at + 4 + len] != 0x7E) return std::nullopt;
    out.emplace_back(plain.begin() + (long)at + 4, plain.begin() + (long)(at + 4 + len));
    at += len + 5;
  }
  return out;
}

std::string describe(const bytes &p) {
  if (p.empty()) return "(empty packet)";
  switch (p[0]) {
  case kBlock: {
    std::optional<std::vector<bytes>> inner = unpack_block(p);
    if (!inner) return "compressed block (undecodable) " + hex(p);
    std::string s = "compressed block of " + std::to_string(p.size() - kBlockHeader) + " bytes, " +
                    std::to_string(inner->size()) + " packets:";
    for (const bytes &q : *inner) s += "\n  " + describe(q);
    return s;
  }
  case kErrBadCmd:
  case kErrBadParm:
  case kErrBadLen:
  case kErrLocked:
    return describe_error(p);
  case kExtMsg:
  case kHashedMsg:
    return describe_f3(p);
  case kLegacyMsg:
    return describe_legacy(p);
  case kLog:
    return describe_log(p);
  case kEvent:
    return describe_events(p);
  case kIdPrefix:
    if (p.size() < 9) return "id-prefixed (short) " + hex(p);
    return "[id " + std::to_string(u32(p, 4)) + "] " + describe(bytes(p.begin() + 8, p.end()));
  case kSubsys:
  case kSubsysV2:
    return describe_subsys(p);
  case kVersion:
    if (p.size() != kVersionSize) break;
    return describe_version(p);
  case kExtBuildId:
    if (p.size() < kExtBuildIdSize || p[1] != 1) break;
    return describe_ext_build_id(p);
  default:
    break;
  }
  return "command " + std::to_string(p[0]) + (p.size() > 1 ? ": " + hex(p.data() + 1, p.size() - 1) : "");
}

std::string hex(const uint8_t *data, size_t size) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < size; i++) {
    snprintf(b, sizeof b, i ? " %02x" : "%02x", data[i]);
    s += b;
  }
  return s;
}

std::string format_f3(const std::string &format, const std::vector<uint32_t> &args) {
  std::string out;
  size_t next = 0;
  auto arg = [&]() -> uint32_t { return next < args.size() ? args[next++] : 0; };
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    size_t start = i++;
    while (i < format.size() && strchr("-+ #0", format[i])) i++;
    while (i < format.size() && (isdigit((unsigned char)format[i]) || format[i] == '.')) i++;
    while (i < format.size() && strchr("hlzjt", format[i])) i++;
    if (i >= format.size()) {
      out += format.substr(start);
      break;
    }
    char conv = format[i];
    // Flags and width as written; the length is always the 32-bit word.
    std::string directive;
    for (size_t k = start; k < i; k++)
      if (!strchr("hlzjt", format[k])) directive += format[k];
    char buf[64];
    switch (conv) {
    case '%':
      out += '%';
      continue;
    case 'd':
    case 'i':
      snprintf(buf, sizeof buf, (directive + "d").c_str(), (int)arg());
      break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      snprintf(buf, sizeof buf, (directive + conv).c_str(), (unsigned)arg());
      break;
    case 'c':
      snprintf(buf, sizeof buf, (directive + "c").c_str(), (int)(arg() & 0xFF));
      break;
    case 'p':
    case 's':
      // Addresses in the module: the text does not travel.
      snprintf(buf, sizeof buf, conv == 's' ? "<string at 0x%08x>" : "0x%08x", (unsigned)arg());
      break;
    default:
      out += format.substr(start, i - start + 1);
      continue;
    }
    out += buf;
  }
  return out;
}

} // namespace hxdiag
