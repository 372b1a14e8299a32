// A reader of what the ETB holds: CoreSight formatter frames, then the MIPI
// STPv2 packets of one trace id, then the tracer's records. Written from the
// two formats, not from the board's model.
#ifndef STP_DECODER_H
#define STP_DECODER_H

#include <stdint.h>

#include <string>
#include <vector>

namespace stp {

// Formatter frames (16 bytes): the bytes of trace id `id`.
inline std::vector<uint8_t> deformat(const std::vector<uint8_t> &raw, uint8_t want, bool *ok) {
  std::vector<uint8_t> out;
  // No id equals -1, so bytes ahead of the first id change are dropped.
  int id = -1;
  *ok = raw.size() % 16 == 0;
  // A trailing part of a frame is not decoded; it only makes *ok false, and the whole frames
  // before it still count.
  for (size_t f = 0; f + 16 <= raw.size(); f += 16) {
    const uint8_t *b = &raw[f];
    // Byte 15 has one bit for each even byte of the frame: the lowest bit of a data byte, or, at
    // an id change, whether the next byte still belongs to the old id.
    const uint8_t aux = b[15];
    auto put = [&](int from, uint8_t d) {
      if (from == want) out.push_back(d);
    };
    for (int i = 0; i < 8; i++) {
      const uint8_t e = b[2 * i];
      const bool aux_bit = aux & (1u << i);
      if (e & 1) {  // id change
        const int next = e >> 1;
        // The last even byte is followed by the auxiliary byte, not by data, so the new id starts
        // with the next frame.
        if (i == 7) {
          id = next;
          break;
        }
        if (!aux_bit) {
          id = next;
          put(id, b[2 * i + 1]);
        } else {
          // The old id still owns this byte, so it must be put before the id changes.
          put(id, b[2 * i + 1]);
          id = next;
        }
      } else {
        // Bit 0 served as the id marker, so the data's own bit comes from the auxiliary byte: 0x40
        // with its bit set is 0x41.
        put(id, uint8_t(e | (aux_bit ? 1 : 0)));
        if (i < 7) put(id, b[2 * i + 1]);
      }
    }
  }
  return out;
}

enum kind { DATA, FLAG, TRIG, VERSION };

struct packet {
  kind k;
  unsigned master, channel;
  unsigned bytes;  // data size
  uint64_t value;
  bool marked, stamped;
};

// STPv2 packets; false on a malformed stream.
class reader {
 public:
  // Only a reference is kept, so the bytes must outlive the reader.
  explicit reader(const std::vector<uint8_t> &b) : b_(b) {}
  // An unknown opcode stops the decoding at once, while a cut-off packet or a bad timestamp length
  // shows only in the final result. Either way *out keeps the packets decoded so far.
  bool run(std::vector<packet> *out) {
    while (pos_ < b_.size() * 2) {
      unsigned op = nib();
      if (op == 0) continue;  // NULL
      if (op == 0xF) {
        unsigned op2 = nib();
        if (op2 == 0xF) {  // ASYNC: more 0xF, then 0
          unsigned n = 2;
          while (pos_ < b_.size() * 2 && nib() == 0xF) n++;
          // The count starts at 2 for the two nibbles already read.
          if (n < 20) return false;
          master_ = channel_ = 0;
          continue;
        }
        if (op2 == 0) {
          unsigned op3 = nib();
          if (op3 == 0) {
            out->push_back({VERSION, master_, channel_, 0, nib(), false, false});
          } else if (op3 == 6 || op3 == 7) {
            uint64_t v = val(2);
            if (op3 == 7) ts();
            out->push_back({TRIG, master_, channel_, 1, v, false, op3 == 7});
          } else {
            return false;
          }
          continue;
        }
        switch (op2) {
        case 0x3: channel_ = unsigned(val(4)); continue;  // C16
        case 0xE: out->push_back({FLAG, master_, channel_, 0, 0, false, false}); continue;
        // The low two bits of the opcode give the size: 4, 5 and 6 mean 1, 2 and 4 bytes. After
        // the 0xF prefix unmarked data has a timestamp and marked data has none; without the
        // prefix it is the other way round.
        case 0x4: case 0x5: case 0x6: data(out, 1u << (op2 - 4), false, true); continue;
        case 0x8: case 0x9: case 0xA: data(out, 1u << (op2 - 8), true, false); continue;
        default: return false;
        }
      }
      switch (op) {
      // A new master starts at channel 0, so its channel packet has to come after this one.
      case 0x1: master_ = unsigned(val(2)); channel_ = 0; break;
      case 0x3: channel_ = unsigned(val(2)); break;
      case 0x4: case 0x5: case 0x6: data(out, 1u << (op - 4), false, false); break;
      case 0x8: case 0x9: case 0xA: data(out, 1u << (op - 8), true, true); break;
      case 0xE: ts(); out->push_back({FLAG, master_, channel_, 0, 0, false, true}); break;
      default: return false;
      }
    }
    return !bad_;
  }

 private:
  // The low nibble comes first: 0x3F gives 0xF, then 3. Reading past the end gives 0 and sets
  // bad_, so callers need no check of their own.
  unsigned nib() {
    if (pos_ >= b_.size() * 2) {
      bad_ = true;
      return 0;
    }
    uint8_t byte = b_[pos_ / 2];
    unsigned n = (pos_ % 2) ? byte >> 4 : byte & 0xF;
    pos_++;
    return n;
  }
  // The first nibble is the most significant, although nib takes the low half of a byte first:
  // byte 0x21 reads as the value 0x12.
  uint64_t val(unsigned nibbles) {
    uint64_t v = 0;
    for (unsigned i = 0; i < nibbles; i++) v = v << 4 | nib();
    return v;
  }
  // The time is thrown away, but its nibbles must be consumed to reach the next opcode. Length
  // codes 1 to 12 count nibbles directly, 13 means 14 and 14 means 16.
  void ts() {
    unsigned len = nib();
    unsigned n = len == 13 ? 14 : len == 14 ? 16 : len;
    if (len == 0 || len == 15) bad_ = true;
    val(n);
  }
  void data(std::vector<packet> *out, unsigned bytes, bool marked, bool stamped) {
    uint64_t v = val(2 * bytes);
    if (stamped) ts();
    out->push_back({DATA, master_, channel_, bytes, v, marked, stamped});
  }
  const std::vector<uint8_t> &b_;
  size_t pos_ = 0;
  unsigned master_ = 0, channel_ = 0;
  bool bad_ = false;
};

// One record of a tracer client or an event: the header (or the event word
// for a bare event), the payload bytes, and where it came from.
struct record {
  unsigned master, channel;
  uint32_t header;  // 0 for a bare event word
  uint32_t event_word;
  std::string payload;
  bool closed;
};

inline std::vector<record> records(const std::vector<packet> &ps) {
  std::vector<record> out;
  std::vector<record *> open;  // by channel
  // The newest record of the port decides: if it is closed, later data there belongs to none. The
  // pointer goes into out, so it holds only until the next push_back.
  auto find_open = [&](unsigned m, unsigned c) -> record * {
    for (size_t i = out.size(); i-- > 0;)
      if (out[i].master == m && out[i].channel == c) return out[i].closed ? nullptr : &out[i];
    return nullptr;
  };
  for (const packet &p : ps) {
    // This must come before the header test, which would also take a marked word. Event 105
    // arrives as 105 * 256 + 0x80, or 0x6980.
    if (p.k == DATA && p.marked && p.stamped && p.bytes == 4 && (p.value & 0xFF) == 0x80) {
      out.push_back({p.master, p.channel, 0, uint32_t(p.value), {}, true});
      continue;
    }
    if (p.k == DATA && p.marked) {
      out.push_back({p.master, p.channel, uint32_t(p.value), 0, {}, false});
      continue;
    }
    // Data or a flag with no open record on its port is ignored.
    record *r = find_open(p.master, p.channel);
    if (p.k == DATA && r) {
      // Payload bytes return to memory order, low byte first: the word 1174 (0x496) becomes 96 04
      // 00 00.
      for (unsigned i = 0; i < p.bytes; i++) r->payload.push_back(char(p.value >> (8 * i)));
    } else if (p.k == FLAG && r) {
      r->closed = true;
    }
  }
  return out;
}

}  // namespace stp

#endif
