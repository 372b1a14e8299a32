// rspcom's core over a test transport: packets acknowledged and delivered
// in any chunking, checksum and escape errors refused, escapes on sending,
// acknowledgements switched off, one transport and one client only.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "mproc_test_env.h"
#include "rspcom.h"
#include "sysdrv_test_env.h"
#include "vekt.h"

namespace {

struct wire {
  std::string written;  // what the core wrote, frames back to back
  std::vector<std::string> delivered;
  std::vector<uint32_t> connects;
  int ctx_word = 0;
} g_w;

int32_t xwrite(void *, const uint8_t *s, uint32_t sl, const uint8_t *p, uint32_t pl, const uint8_t *t, uint32_t tl) {
  g_w.written.append(reinterpret_cast<const char *>(s), sl);
  if (pl) g_w.written.append(reinterpret_cast<const char *>(p), pl);
  if (tl) g_w.written.append(reinterpret_cast<const char *>(t), tl);
  return 0;
}
void on_connect(rspcom_handle, void *, uint32_t connected) { g_w.connects.push_back(connected); }
void on_rx(rspcom_handle, void *, const uint8_t *p, uint32_t n) {
  g_w.delivered.emplace_back(reinterpret_cast<const char *>(p), n);
}

struct link {
  rspcom_handle core = nullptr;
  const rspcom_core_ops *ops = nullptr;
  rspcom_handle client = nullptr;
  void rx(const std::string &s) { ops->rx(core, reinterpret_cast<const uint8_t *>(s.data()), (uint32_t)s.size()); }
};

std::string frame(const std::string &payload) {
  unsigned sum = 0;
  for (unsigned char c : payload) sum += c;
  char cs[3];
  snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
  return "$" + payload + "#" + cs;
}

// Whether a line of the info log since the last look carries the text.
bool info_logged(const std::string &text) {
  bool seen = false;
  for (std::vector<std::string> lines; !(lines = sdt::read_log("RSPCOM_INFO")).empty();)
    for (const std::string &l : lines) seen = seen || l.find(text) != std::string::npos;
  return seen;
}

void with_core(const std::function<void(link &)> &body, uint32_t packet_size = 0) {
  mpt::with_mproc([&] {
    g_w = wire{};
    rspcom_reset_state();
    rspcom_core_init(1);
    link l;
    const rspcom_xport_info xi{"TEST", &g_w.ctx_word};
    const rspcom_xport_ops xo{xwrite};
    ASSERT_EQ(rspcom_xport_register(&xi, &xo, &l.core, &l.ops), 0);
    l.ops->conn_state(l.core, RSPCOM_CONNECTED);
    const rspcom_client_info ci{nullptr, "lldb", on_connect, on_rx, 0, packet_size};
    ASSERT_EQ(rspcom_client_register(&ci, &l.client), 0);
    EXPECT_EQ(g_w.connects, std::vector<uint32_t>{1});  // connected already
    body(l);
    rspcom_reset_state();
  });
}

TEST(Rspcom, PacketsAreAcknowledgedAndDeliveredInAnyChunking) {
  struct row {
    const char *what;
    std::vector<std::string> chunks;
    std::string acks;
    std::vector<std::string> delivered;
  };
  const row rows[] = {
      {"whole", {"$m0,4#fd"}, "+", {"m0,4"}},
      {"bad checksum", {"$m0,4#00"}, "-", {}},
      {"split", {"$m0", ",4#", "f", "d"}, "+", {"m0,4"}},
      {"two in one chunk", {frame("g") + frame("qC")}, "++", {"g", "qC"}},
      {"empty packet", {"$#00"}, "+", {""}},
      {"acks from the host", {"+-+" + frame("s")}, "+", {"s"}},
      {"binary escape", {"$X}\x03" "a#39"}, "+", {"X#a"}},  // 'X' + '}' + 0x03 + 'a'

      {"any byte escaped", {"$X}}}]#2c"}, "+", {"X]}"}},
      // A bad packet costs only itself: the next "$" in its chunk is read.
      {"escape before the end", {"$X}#00" + frame("g")}, "-+", {"g"}},
      {"stray start", {"x" + frame("g")}, "-+", {"g"}},
  };
  for (const row &r : rows) {
    with_core([&](link &l) {
      for (const std::string &c : r.chunks) l.rx(c);
      EXPECT_EQ(g_w.written, r.acks) << r.what;
      EXPECT_EQ(g_w.delivered, r.delivered) << r.what;
    });
  }
}

// Several packets in one chunk larger than the buffer (2048 bytes) are
// taken as long as each fits; a payload past the buffer is refused.
TEST(Rspcom, TheBufferBoundsAPacketNotAChunk) {
  with_core([](link &l) {
    l.rx(frame(std::string(1500, 'a')) + frame(std::string(1600, 'b')));
    ASSERT_EQ(g_w.delivered.size(), 2u);
    EXPECT_EQ(g_w.delivered[1], std::string(1600, 'b'));
    l.rx(frame(std::string(2048, 'c')));
    (void)info_logged("");
    l.rx(frame(std::string(2049, 'd')));
    EXPECT_EQ(g_w.written, "+++-");
    EXPECT_EQ(g_w.delivered.size(), 3u);
    // The byte that overflows is the chunk's 2050th, after the "$".
    EXPECT_TRUE(info_logged(": RX packet size(2049) is more then core RX buf size(2048), idx=2049."));
  });
}

TEST(Rspcom, SendingEscapesTheFramingBytesAndCountsTheEscapes) {
  with_core([](link &l) {
    ASSERT_EQ(rspcom_send_packet(l.client, "a#b", 3), 0);
    const unsigned sum = ('a' + 0x7D + 0x03 + 'b') & 0xFF;
    char cs[3];
    snprintf(cs, sizeof cs, "%02x", sum);
    EXPECT_EQ(g_w.written, std::string("$a}\x03" "b#") + cs);
    g_w.written.clear();
    ASSERT_EQ(rspcom_send_notification(l.client, "Stop", 4), 0);
    EXPECT_EQ(g_w.written, "%" + frame("Stop").substr(1));
  });
}

// Without acknowledgements a packet is delivered without "+", and a send
// from another thread goes out at once (the transmit lock is free).
TEST(Rspcom, WithAcknowledgementsOffPacketsAreDeliveredSilently) {
  with_core([](link &l) {
    ASSERT_EQ(rspcom_set_cfg(l.client, RSPCOM_CFG_NO_ACK), 0);
    EXPECT_EQ(rspcom_set_cfg(l.client, 2), RSPCOM_ERR_REFUSED);
    l.rx(frame("g"));
    EXPECT_EQ(g_w.written, "");
    EXPECT_EQ(g_w.delivered, std::vector<std::string>{"g"});
    static vekt_signal_t done;
    ASSERT_EQ(vekt_signal_init(&done), VEKT_OK);
    static kt::thread t;
    static int32_t rc;
    rc = 1;
    t.create("sender", kt::kMainPriority - 1, [&l] {
      rc = rspcom_send_packet(l.client, "OK", 2);
      vekt_signal_set(&done, 1);
    });
    vekt_signal_wait(&done, 1, VEKT_SIGNAL_ANY);
    vekt_signal_destroy(&done);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(g_w.written, frame("OK"));
  });
}

TEST(Rspcom, OneTransportAndOneClientOnly) {
  with_core([](link &l) {
    rspcom_handle core = nullptr;
    const rspcom_core_ops *ops = nullptr;
    int other = 0;
    const rspcom_xport_info xi{"OTHER", &other};
    const rspcom_xport_ops xo{xwrite};
    EXPECT_EQ(rspcom_xport_register(&xi, &xo, &core, &ops), RSPCOM_ERR_REFUSED);
    const rspcom_client_info ci{nullptr, "second", on_connect, on_rx, 0, 0};
    EXPECT_EQ(rspcom_client_register(&ci, &core), RSPCOM_ERR_REFUSED);
    // Each refusal names what is registered and what was turned away.
    std::string log;
    for (std::vector<std::string> lines; !(lines = sdt::read_log("RSPCOM_INFO")).empty();)
      for (const std::string &line : lines) log += line + "\n";
    EXPECT_NE(log.find(": Already a xport(TEST) registered, multiple xports(new=OTHER) are not supported."),
              std::string::npos) << log;
    EXPECT_NE(log.find(": Already a client(lldb) registered, multiple clients(new=second) are not supported."),
              std::string::npos) << log;
    l.rx(frame("g"));  // the first transport still carries
    EXPECT_EQ(g_w.written, "+");
    l.ops->conn_state(l.core, RSPCOM_CONNECTED);  // the same state again: ignored
    l.ops->conn_state(l.core, RSPCOM_DISCONNECTED);
    EXPECT_EQ(g_w.connects, (std::vector<uint32_t>{1, 0}));
    l.rx(frame("g"));  // before a connection: refused silently
    EXPECT_EQ(g_w.written, "+");
  });
}

TEST(Rspcom, AnInactiveCoreRefusesEverything) {
  mpt::with_mproc([] {
    rspcom_reset_state();
    rspcom_core_init(0);
    rspcom_handle core = nullptr;
    const rspcom_core_ops *ops = nullptr;
    int ctx = 0;
    const rspcom_xport_info xi{"TEST", &ctx};
    const rspcom_xport_ops xo{xwrite};
    EXPECT_EQ(rspcom_xport_register(&xi, &xo, &core, &ops), RSPCOM_ERR_REFUSED);
    const rspcom_client_info ci{nullptr, "lldb", on_connect, on_rx, 0, 0};
    EXPECT_EQ(rspcom_client_register(&ci, &core), RSPCOM_ERR_REFUSED);
    rspcom_reset_state();
  });
}

// The log exists and each message carries the line that raised it
// ("ERR:CORE:<line>:..."), not one line for every message.
TEST(Rspcom, EachMessageNamesTheLineThatRaisedIt) {
  with_core([](link &l) {
    while (!sdt::read_log("RSPCOM_INFO").empty()) {
    }
    l.rx("x");
    l.rx("$a#00");
    const auto line_of = [](const std::vector<std::string> &lines, const std::string &text) {
      for (const std::string &s : lines)
        if (s.rfind("ERR:CORE:", 0) == 0 && s.find(text) != std::string::npos) return atoi(s.c_str() + 9);
      return -1;
    };
    const std::vector<std::string> lines = sdt::read_log("RSPCOM_INFO");
    const int start = line_of(lines, "Unexpected start character"), sum = line_of(lines, "chksum mismatch");
    ASSERT_GT(start, 0);
    ASSERT_GT(sum, 0);
    EXPECT_NE(start, sum);
  });
}

}  // namespace
