// The modem's data engine as BAM-DMUX sees it: the power handshake over its
// SMSM word (it acknowledges each change of the application processor's
// vote with a toggle of 0x800 and powers the engine, bit 0x2, while voted),
// and the far end of the two pipes, whose transfers cross the data engine's
// rings in the shared backing file. Channels opened here answer, and in
// loop-back mode echo every data packet. Every header is read with the
// project's own codec and checked against the transfer's length.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "bam_dmux_wire.h"
#include "modem_a2.h"
#include "modem_gateway.h"
#include "modem_peer.h"

namespace {

using namespace bam_dmux_wire;

constexpr uint32_t kVote = 0x2, kAck = 0x800;

struct channel {
  bool open_here = false, apps_open = false, loopback = false;
  uint32_t packets_in = 0;
  std::string received;
};

void *g_area;
channel g_ch[BAM_DMUX_MAX_CHANNELS];
uint32_t g_last_apps; // the application processor's vote bit as last seen
bool g_dropped;       // the control socket keeps the engine off
std::vector<std::vector<uint8_t>> g_waiting; // for a full ring
bool g_sent_unpowered;                       // a transfer went out while the engine was kept off

bool powered() { return (modem_smsm_get(1) & kVote) != 0; }

void flush_waiting() {
  auto *r = modem_a2::ring_at(g_area, MODEM_A2_TO_APPS);
  size_t sent = 0;
  while (sent < g_waiting.size() && modem_a2::put(r, g_waiting[sent].data(), (uint32_t)g_waiting[sent].size())) sent++;
  g_waiting.erase(g_waiting.begin(), g_waiting.begin() + (long)sent);
  if (sent) modem_ring_apps(MODEM_A2_WORD);
}

// One transfer towards the application processor. An engine that is off
// powers up to deliver it, unless the control socket keeps it off.
void send_transfer(std::vector<uint8_t> t) {
  if (!g_area) return;
  g_waiting.push_back(std::move(t));
  if (!powered() && !g_dropped) modem_smsm_modify(0, kVote);
  if (!powered()) g_sent_unpowered = true;
  flush_waiting();
}

void send_cmd(uint8_t cmd, uint8_t options, uint8_t ch) {
  std::vector<uint8_t> t(BAM_DMUX_HDR_SIZE);
  put(t.data(), cmd, options, ch, 0);
  send_transfer(std::move(t));
}

void received(const uint8_t *buf, uint32_t len) {
  parsed p = parse(buf, len);
  if (p.v != ok) {
    fprintf(stderr, "modem: bam-dmux transfer of %u bytes refused (%d)\n", len, (int)p.v);
    return;
  }
  channel &c = g_ch[p.hdr.ch_id];
  switch (p.hdr.cmd) {
  case BAM_DMUX_CMD_OPEN:
  case BAM_DMUX_CMD_OPEN_NO_PC: c.apps_open = true; break;
  case BAM_DMUX_CMD_CLOSE:
    c.apps_open = false;
    // Closed here too: the application processor's record goes.
    if (c.open_here) {
      c.open_here = false;
      send_cmd(BAM_DMUX_CMD_CLOSE, 0, p.hdr.ch_id);
    }
    break;
  case BAM_DMUX_CMD_DATA:
    c.packets_in++;
    if (c.loopback && c.open_here) {
      std::vector<uint8_t> echo(buf, buf + BAM_DMUX_HDR_SIZE + p.payload);
      put(echo.data(), BAM_DMUX_CMD_DATA, 0, p.hdr.ch_id, (uint16_t)p.payload);
      send_transfer(std::move(echo));
    } else if (!modem_gateway_uplink(p.hdr.ch_id, buf + BAM_DMUX_HDR_SIZE, p.payload) && c.received.size() < (1u << 20)) {
      c.received.append(reinterpret_cast<const char *>(buf) + BAM_DMUX_HDR_SIZE, p.payload);
    }
    break;
  default: break;
  }
}

}  // namespace

void modem_bamdmux_start(void *area) {
  g_area = area;
  for (channel &c : g_ch) c = channel{};
  g_last_apps = 0;
  g_dropped = false;
  g_sent_unpowered = false;
  g_waiting.clear();
  if (!area) return;
  // A new life of the engine: nothing of the old one's traffic is left.
  for (uint32_t which : {MODEM_A2_TO_MODEM, MODEM_A2_TO_APPS}) {
    modem_a2::ring *r = modem_a2::ring_at(area, which);
    r->head = 0;
    r->tail = 0;
  }
}

void modem_bamdmux_rung(void) {
  if (!g_area) return;
  auto *r = modem_a2::ring_at(g_area, MODEM_A2_TO_MODEM);
  std::vector<uint8_t> buf(MODEM_A2_MAX_TRANSFER);
  int32_t n;
  bool took = false;
  while ((n = modem_a2::take(r, buf.data())) != -1) {
    took = true;
    if (n < 0) {
      fprintf(stderr, "modem: bam-dmux ring towards the modem inconsistent: emptied\n");
      break;
    }
    received(buf.data(), (uint32_t)n);
  }
  flush_waiting();
  // Room was made: the engine's transmit pipe may go on.
  if (took) modem_ring_apps(MODEM_A2_WORD);
}

void modem_bamdmux_apps_state(uint32_t apps_word) {
  uint32_t vote = apps_word & kVote;
  if (vote == g_last_apps) return;
  g_last_apps = vote;
  uint32_t mine = modem_smsm_get(1);
  uint32_t set = (mine & kAck) ? 0 : kAck, clear = (mine & kAck) ? kAck : 0;
  // The acknowledgement first, then the engine's power follows the vote.
  modem_smsm_modify(clear, set);
  if (vote && !g_dropped && !powered()) modem_smsm_modify(0, kVote);
  if (!vote && powered()) modem_smsm_modify(kVote, 0);
}

int modem_bamdmux_open(uint32_t ch, bool loopback, std::string *why) {
  if (ch >= BAM_DMUX_MAX_CHANNELS) return *why = "bad channel", -1;
  channel &c = g_ch[ch];
  if (c.open_here) return *why = "already open", -1;
  c.open_here = true;
  c.loopback = loopback;
  send_cmd(BAM_DMUX_CMD_OPEN, 0xC2, (uint8_t)ch);
  return 0;
}

bool modem_bamdmux_open_both(uint32_t ch) { return ch < BAM_DMUX_MAX_CHANNELS && g_ch[ch].open_here && g_ch[ch].apps_open; }

int modem_bamdmux_close(uint32_t ch, std::string *why) {
  if (ch >= BAM_DMUX_MAX_CHANNELS || !g_ch[ch].open_here) return *why = "not open", -1;
  g_ch[ch].open_here = false;
  send_cmd(BAM_DMUX_CMD_CLOSE, 0, (uint8_t)ch);
  return 0;
}

int modem_bamdmux_write(uint32_t ch, const std::string &data, std::string *why) {
  if (ch >= BAM_DMUX_MAX_CHANNELS || !g_ch[ch].open_here) return *why = "not open", -1;
  if (data.empty() || data.size() > MODEM_A2_MAX_TRANSFER - BAM_DMUX_HDR_SIZE) return *why = "bad length", -1;
  std::vector<uint8_t> t(BAM_DMUX_HDR_SIZE + data.size());
  put(t.data(), BAM_DMUX_CMD_DATA, 0, (uint8_t)ch, (uint16_t)data.size());
  memcpy(t.data() + BAM_DMUX_HDR_SIZE, data.data(), data.size());
  send_transfer(std::move(t));
  return 0;
}

int modem_bamdmux_read(uint32_t ch, std::string *out, uint32_t *packets, std::string *why) {
  if (ch >= BAM_DMUX_MAX_CHANNELS) return *why = "bad channel", -1;
  *out = g_ch[ch].received;
  *packets = g_ch[ch].packets_in;
  g_ch[ch].received.clear();
  return 0;
}

void modem_bamdmux_power(bool on) {
  g_dropped = !on;
  if (!on && powered()) modem_smsm_modify(kVote, 0);
  // Restored: the engine is up again while the application processor votes
  // or while transfers wait for it.
  // Transfers that went into the ring while it was off wait for it too.
  if (on && !powered() && (g_last_apps || !g_waiting.empty() || g_sent_unpowered)) modem_smsm_modify(0, kVote);
  if (on) g_sent_unpowered = false;
  if (on) flush_waiting();
}

std::string modem_bamdmux_describe(void) {
  std::string s = std::string("power ") + (powered() ? "1" : "0") + " vote " + (g_last_apps ? "1" : "0");
  for (uint32_t i = 0; i < BAM_DMUX_MAX_CHANNELS; i++) {
    const channel &c = g_ch[i];
    if (!c.open_here && !c.apps_open) continue;
    // Appended piece by piece: gcc's -O3 misreads a chain of string sums here
    // as an overlapping copy.
    s += ' ';
    s += std::to_string(i);
    s += '=';
    s += c.open_here ? "open" : "closed";
    s += '/';
    s += c.apps_open ? "open" : "closed";
  }
  return s;
}

std::string modem_bamdmux_command(const std::string &line, const std::vector<std::string> &w) {
  static const char kUsage[] =
      "ERROR usage: bamdmux | bamdmux open|loopback CH | bamdmux close CH | bamdmux write CH TEXT | "
      "bamdmux read CH | bamdmux power drop|restore";
  std::string why;
  if (w.size() == 1) return "OK " + modem_bamdmux_describe();
  if (w.size() == 3 && w[1] == "power" && (w[2] == "drop" || w[2] == "restore")) {
    modem_bamdmux_power(w[2] == "restore");
    return "OK";
  }
  if (w.size() < 3 || w[2].size() != 1 || w[2][0] < '0' || w[2][0] > '8') return kUsage;
  uint32_t ch = (uint32_t)(w[2][0] - '0');
  if ((w[1] == "open" || w[1] == "loopback") && w.size() == 3)
    return modem_bamdmux_open(ch, w[1] == "loopback", &why) == 0 ? "OK" : "ERROR " + why;
  if (w[1] == "close" && w.size() == 3) return modem_bamdmux_close(ch, &why) == 0 ? "OK" : "ERROR " + why;
  if (w[1] == "read" && w.size() == 3) {
    std::string data;
    uint32_t packets = 0;
    if (modem_bamdmux_read(ch, &data, &packets, &why) != 0) return "ERROR " + why;
    return "OK " + std::to_string(packets) + (data.empty() ? "" : " " + data);
  }
  if (w[1] == "write" && w.size() >= 4) {
    // The text is the rest of the line after the channel, as typed.
    size_t at = line.find(w[2], line.find("write") + 5) + w[2].size() + 1;
    return modem_bamdmux_write(ch, line.substr(at), &why) == 0 ? "OK" : "ERROR " + why;
  }
  return kUsage;
}
