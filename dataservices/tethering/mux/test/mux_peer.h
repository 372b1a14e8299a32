// The host's side of 27.010 basic-option framing, written from the standard
// for the tests: frames built and FCS computed bit by bit, with no table.
#ifndef MUX_PEER_H
#define MUX_PEER_H

#include <stdint.h>

#include <vector>

namespace mux_peer {

using bytes = std::vector<uint8_t>;

// FCS of 27.010 annex B: CRC over x^8 + x^2 + x + 1, LSB first, initial all
// ones, transmitted as the ones complement.
inline uint8_t fcs(const bytes &b) {
  uint8_t reg = 0xFF;
  for (uint8_t byte : b) {
    for (int i = 0; i < 8; ++i) {
      bool bit = ((byte >> i) & 1) != ((reg & 1) != 0);
      reg = static_cast<uint8_t>(reg >> 1);
      if (bit) reg ^= 0xE0;
    }
  }
  return static_cast<uint8_t>(~reg);
}

enum : uint8_t { SABM = 0x2F, UA = 0x63, DM = 0x0F, DISC = 0x43, UIH = 0xEF, UI = 0x03 };

inline bytes frame(uint8_t dlci, uint8_t ctrl, bool cr, bool pf, const bytes &info) {
  bytes hdr{static_cast<uint8_t>((dlci << 2) | (cr ? 2 : 0) | 1), static_cast<uint8_t>(ctrl | (pf ? 0x10 : 0))};
  if (info.size() <= 127) {
    hdr.push_back(static_cast<uint8_t>((info.size() << 1) | 1));
  } else {
    hdr.push_back(static_cast<uint8_t>(info.size() << 1));
    hdr.push_back(static_cast<uint8_t>(info.size() >> 7));
  }
  bytes covered = hdr;
  if (ctrl == UI) covered.insert(covered.end(), info.begin(), info.end());
  bytes out{0xF9};
  out.insert(out.end(), hdr.begin(), hdr.end());
  out.insert(out.end(), info.begin(), info.end());
  out.push_back(fcs(covered));
  out.push_back(0xF9);
  return out;
}

// A control-channel message: type octet (EA 1, C/R), length octet, values.
inline bytes msg(uint8_t type, bool command, const bytes &values) {
  bytes m{static_cast<uint8_t>(type | (command ? 2 : 0) | 1), static_cast<uint8_t>((values.size() << 1) | 1)};
  m.insert(m.end(), values.begin(), values.end());
  return m;
}

struct parsed {
  uint8_t dlci;
  uint8_t ctrl;  // without P/F
  bool cr, pf;
  bytes info;
  bool fcs_ok;
};

// Cuts a byte stream into frames: each opens and closes with its own flag.
// `used`, when given, is where the last whole frame ends: a reader keeps
// the bytes after it, the start of a frame still arriving.
inline std::vector<parsed> parse(const bytes &wire, size_t *used = nullptr) {
  std::vector<parsed> out;
  size_t i = 0;
  if (used) *used = 0;
  while (i < wire.size()) {
    if (wire[i] != 0xF9) {
      ++i;
      continue;
    }
    while (i < wire.size() && wire[i] == 0xF9) ++i;
    if (i + 3 > wire.size()) break;
    size_t start = i;
    uint8_t addr = wire[i++], ctrl = wire[i++];
    size_t len = wire[i] >> 1;
    if ((wire[i++] & 1) == 0) len |= static_cast<size_t>(wire[i++]) << 7;
    if (i + len + 2 > wire.size()) break;
    bytes covered(wire.begin() + static_cast<long>(start), wire.begin() + static_cast<long>(i));
    bytes info(wire.begin() + static_cast<long>(i), wire.begin() + static_cast<long>(i + len));
    i += len;
    uint8_t ctl = static_cast<uint8_t>(ctrl & ~0x10);
    if (ctl == UI) covered.insert(covered.end(), info.begin(), info.end());
    bool ok = wire[i++] == fcs(covered);
    ok = ok && wire[i++] == 0xF9;
    out.push_back({static_cast<uint8_t>(addr >> 2), ctl, (addr & 2) != 0, (ctrl & 0x10) != 0, info, ok});
    if (used) *used = i;
  }
  return out;
}

}  // namespace mux_peer

#endif
