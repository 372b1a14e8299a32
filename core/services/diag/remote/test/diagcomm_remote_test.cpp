// The modem's side as the test plays the modem over local router sockets:
// its feature mask opens the command connection and is answered with ours,
// its data packets reach the host as frames with a good check sequence,
// command requests go to it and its responses come back to the host only
// when both sides forward responses, and control messages are batched up
// to 4096 bytes a datagram.
#include "diagcomm_remote.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "diag.h"
#include "diag_event.h"
#include "diag_log.h"
#include "diag_test_env.h"
#include "diagcomm_io.h"
#include "diagcomm_port.h"
#include "diagdsm.h"
#include "diagpkt.h"
#include "timer.h"
#include "vekt.h"
#include "ipc_router.h"
#include "ipc_router_xport.h"
#include "ipcr_socket.h"

namespace {

using dgt::bytes;

ipc_router_sockaddr name_addr(uint32_t instance) {
  ipc_router_sockaddr a{};
  a.family = AF_IPC_ROUTER;
  a.addrtype = IPCR_ADDR_NAME;
  a.address.name.service = DIAGCOMM_SERVICE;
  a.address.name.instance = instance;
  return a;
}

void put32(bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bytes feature_mask(uint8_t first, uint8_t second) {
  bytes m;
  put32(m, 8), put32(m, 6), put32(m, 2);
  m.push_back(first);
  m.push_back(second);
  return m;
}

int modem_socket() {
  int fd = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
  EXPECT_GT(fd, 0);
  const uint32_t ms = 5000;
  EXPECT_EQ(ipcr_setsockopt(fd, IPCR_SOL_SOCKET, IPCR_SO_RCVTIMEO, &ms, sizeof ms), 0);
  return fd;
}

bytes recv_from(int fd, ipc_router_sockaddr *from = nullptr) {
  bytes b(16384);
  ipc_router_sockaddr f{};
  uint32_t len = sizeof f;
  const int n = ipcr_recvfrom(fd, b.data(), static_cast<uint32_t>(b.size()), 0, &f, &len);
  if (from) *from = f;
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return b;
}

void send_to(int fd, uint32_t instance, const bytes &b) {
  const ipc_router_sockaddr a = name_addr(instance);
  ASSERT_EQ(ipcr_sendto(fd, b.data(), static_cast<uint32_t>(b.size()), 0, &a, sizeof a), static_cast<int>(b.size()));
}

bytes modem_packet(const bytes &payload) {
  bytes p = {0x7E, 0x01, static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
  p.insert(p.end(), payload.begin(), payload.end());
  p.push_back(0x7E);
  return p;
}

// The modem: its command server, then our side's connections, then its
// feature mask; returns its control socket once ours came back.
struct modem {
  int ctrl = -1, data = -1, cmd = -1;
  bytes our_mask;
};

// The image's start-up brings the router up with its transport to the
// modem; this environment has local sockets only.
void router_up() {
  ipc_router_core_init(IPC_ROUTER_LOCAL_NODE_ID);
  ipcr_init();
}

modem bring_up(uint8_t mask0, uint8_t mask1 = 0x2A) {
  router_up();
  modem m;
  m.cmd = modem_socket();
  const ipc_router_sockaddr cmd_name = name_addr(DIAGCOMM_INSTANCE_CMD);
  EXPECT_EQ(ipcr_bind(m.cmd, &cmd_name, sizeof cmd_name), 0);
  EXPECT_EQ(diagcomm_remote_open(), 0);
  m.ctrl = modem_socket();
  m.data = modem_socket();
  send_to(m.ctrl, DIAGCOMM_INSTANCE_CTRL, feature_mask(mask0, mask1));
  m.our_mask = recv_from(m.ctrl);
  return m;
}

void answer_version() {
  dgt::send({0});
  ASSERT_FALSE(dgt::wait_prefix({0}).empty());
}

TEST(DiagRemote, TheModemsFeatureMaskIsAnsweredAndItsPacketsReachTheHostFramed) {
  dgt::isolated([] {
    modem m = bring_up(0x77);
    EXPECT_EQ(m.our_mask, feature_mask(0x77, 0x2A));
    EXPECT_TRUE(diagcomm_remote_status(DIAGCOMM_REMOTE_CMD));
    uint8_t remote[2];
    ASSERT_TRUE(diagcomm_feature_mask_remote(remote));
    EXPECT_EQ(remote[0], 0x77);
    answer_version();
    // Two packets in one datagram, one with bytes the framing escapes.
    bytes d = modem_packet({0x79, 1, 2, 3});
    bytes second = modem_packet({0x10, 0x7E, 0x7D, 0x55});
    d.insert(d.end(), second.begin(), second.end());
    send_to(m.data, DIAGCOMM_INSTANCE_DATA, d);
    EXPECT_EQ(dgt::wait_prefix({0x79, 1}), (bytes{0x79, 1, 2, 3}));
    EXPECT_EQ(dgt::wait_prefix({0x10, 0x7E}), (bytes{0x10, 0x7E, 0x7D, 0x55}));
    // A packet whose length runs past the datagram is not sent.
    bytes bad = {0x7E, 0x01, 0x40, 0x00, 0x11, 0x7E};
    send_to(m.data, DIAGCOMM_INSTANCE_DATA, bad);
    send_to(m.data, DIAGCOMM_INSTANCE_DATA, modem_packet({0x12}));
    EXPECT_EQ(dgt::wait_prefix({0x12}), (bytes{0x12}));
    for (const bytes &p : dgt::host().packets) EXPECT_NE(p[0], 0x11);
  });
}

TEST(DiagRemote, CommandResponsesReachTheHostOnlyWhenBothSidesForwardThem) {
  for (uint8_t mask0 : {0x77, 0x37}) {
    dgt::isolated([mask0] {
      modem m = bring_up(mask0);
      answer_version();
      const bytes request = {75, 99, 1, 0, 0xAA};
      EXPECT_EQ(diagcomm_send(request.data(), static_cast<uint32_t>(request.size()), 1, 0), -1); // port 1: refused
      ASSERT_EQ(diagcomm_send(request.data(), static_cast<uint32_t>(request.size()), 0, 0), 5);
      ipc_router_sockaddr from{};
      EXPECT_EQ(recv_from(m.cmd, &from), request);
      const bytes response = {0, 0, 5, 0, 75, 99, 1, 0, 0xBB};
      ASSERT_EQ(ipcr_sendto(m.cmd, response.data(), 9, 0, &from, sizeof from), 9);
      const bytes got = dgt::wait_prefix({75, 99}, mask0 & 0x40 ? 2000 : 300);
      if (mask0 & 0x40)
        EXPECT_EQ(got, (bytes{75, 99, 1, 0, 0xBB}));
      else
        EXPECT_TRUE(got.empty());
    });
  }
}

uint8_t log_on_demand_refused(uint16_t) { return 0; }

// Log on demand is the modem's feature: command 120 is answered (with the
// callback's status, or 1 without one) once the modem's feature mask
// announced it, and not at all before or without it.
TEST(DiagRemote, LogOnDemandIsAnsweredOnlyOnceTheModemAnnouncedIt) {
  struct row {
    int mask0;  // -1: no feature mask came
    bool answered;
  };
  for (const row r : {row{0x77, true}, row{0x73, false}, row{-1, false}}) {
    dgt::isolated([r] {
      if (r.mask0 >= 0) bring_up(static_cast<uint8_t>(r.mask0));
      answer_version();
      ASSERT_TRUE(diag_log_on_demand_register(0x1234, log_on_demand_refused));
      dgt::send({120, 0x34, 0x12});
      dgt::send({120, 0x35, 0x12});
      dgt::send({0});  // a later answer shows the task is past both
      ASSERT_FALSE(dgt::wait_prefix({0}).empty());
      bool saw_registered = false, saw_other = false;
      for (const bytes &p : dgt::host().packets) {
        saw_registered |= p == bytes{120, 0x34, 0x12, 0};
        saw_other |= p == bytes{120, 0x35, 0x12, 1};
        EXPECT_FALSE(p[0] == 120 && !r.answered) << "mask " << r.mask0;
      }
      EXPECT_EQ(saw_registered, r.answered) << "mask " << r.mask0;
      EXPECT_EQ(saw_other, r.answered) << "mask " << r.mask0;
    });
  }
}

// The control messages of one type that reach the modem, each one's body,
// until one of them has come or the socket's time-out.
std::vector<bytes> ctrl_messages(int fd, uint32_t type) {
  std::vector<bytes> out;
  for (bytes d; out.empty() && !(d = recv_from(fd)).empty();)
    for (size_t at = 0; at + 8 <= d.size();) {
      uint32_t t, n;
      memcpy(&t, &d[at], 4);
      memcpy(&n, &d[at + 4], 4);
      if (n > d.size() - at - 8) break;
      if (t == type) out.emplace_back(d.begin() + at + 8, d.begin() + at + 8 + n);
      at += 8 + n;
    }
  return out;
}

// Command 532 switches the modem's log trace path with control message 21
// when the modem announced the path (bit 0x02 of its second byte), and
// answers both sides' support and state; the local path stays off.
TEST(DiagRemote, TheTracePathSwitchReachesTheModemAndIsAnsweredWithBothSides) {
  dgt::isolated([] {
    modem m = bring_up(0x77, 0x2A);
    answer_version();
    dgt::send({75, 18, 0x14, 0x02, 2, 0x09, 1});
    EXPECT_EQ(dgt::wait_prefix({75, 18, 0x14, 0x02}), (bytes{75, 18, 0x14, 0x02, 2, 0x09, 1, 0x09, 0x01}));
    EXPECT_EQ(ctrl_messages(m.ctrl, 21), (std::vector<bytes>{{1}}));
    dgt::send({75, 18, 0x14, 0x02, 2, 0x01, 0});
    EXPECT_EQ(dgt::wait_prefix({75, 18, 0x14, 0x02}), (bytes{75, 18, 0x14, 0x02, 2, 0x01, 0, 0x09, 0x00}));
    EXPECT_EQ(ctrl_messages(m.ctrl, 21), (std::vector<bytes>{{0}}));
    // Bad length and bad parameters.
    for (const bytes &bad : {bytes{75, 18, 0x14, 0x02, 2, 1}, bytes{75, 18, 0x14, 0x02, 1, 1, 1},
                             bytes{75, 18, 0x14, 0x02, 2, 1, 3}}) {
      dgt::send(bad);
      const bytes err = dgt::wait_packet([&](const bytes &p) { return p.size() > 4 && p[1] == 75 && p[3] == 0x14; });
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err[0], bad.size() == 6 ? 21 : 20);
    }
  });
  // A modem without the path is answered so, and no setting is kept for
  // the diagnostic task to send it.
  dgt::isolated([] {
    bring_up(0x77, 0x28);
    answer_version();
    dgt::send({75, 18, 0x14, 0x02, 2, 0x01, 1});
    EXPECT_EQ(dgt::wait_prefix({75, 18, 0x14, 0x02}), (bytes{75, 18, 0x14, 0x02, 2, 0x01, 1, 0x08, 0x00}));
    EXPECT_EQ(diagcomm_ctrl_trace_path(), 0xFF);
  });
}

TEST(DiagRemote, ControlMessagesShareADatagramUpTo4096Bytes) {
  dgt::isolated([] {
    modem m = bring_up(0x77);
    bytes a(2048, 0xA1), b(2048, 0xB2), c(1, 0xC3);
    bool sent = true;
    EXPECT_EQ(diagcomm_ctrl_send_mult_pkt(a.data(), 2000, a.data(), 48, false, &sent), 2048u);
    EXPECT_FALSE(sent);
    EXPECT_EQ(diagcomm_ctrl_send_mult_pkt(b.data(), 2048, nullptr, 0, false, &sent), 2048u);
    EXPECT_FALSE(sent);
    // One byte more: the first two go out alone, together.
    EXPECT_EQ(diagcomm_ctrl_send_mult_pkt(c.data(), 1, nullptr, 0, false, &sent), 1u);
    EXPECT_TRUE(sent);
    bytes first = recv_from(m.ctrl);
    ASSERT_EQ(first.size(), 4096u);
    EXPECT_EQ(first[0], 0xA1);
    EXPECT_EQ(first[4095], 0xB2);
    EXPECT_EQ(diagcomm_ctrl_send_mult_pkt(nullptr, 0, nullptr, 0, true, &sent), 0u);
    EXPECT_TRUE(sent);
    EXPECT_EQ(recv_from(m.ctrl), c);
  });
}

TEST(DiagRemote, TheControlParserStaysInsideItsDatagram) {
  struct row {
    bytes datagram;
    uint32_t taken;
  };
  bytes two = feature_mask(0x37, 0);
  bytes more = feature_mask(0x77, 1);
  two.insert(two.end(), more.begin(), more.end());
  bytes cut = feature_mask(0x77, 0);
  cut.pop_back();
  bytes long_len = {8, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  bytes inner_len = {8, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xFF, 0, 0};
  bytes empty_body = {99, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  const row rows[] = {{two, 2}, {cut, 0}, {long_len, 0}, {inner_len, 1}, {empty_body, 2}, {{1, 2, 3}, 0}, {{}, 0}};
  dgt::isolated([&] {
    router_up();
    for (const row &r : rows)
      EXPECT_EQ(diagcomm_ctrl_parse(r.datagram.data(), static_cast<uint32_t>(r.datagram.size())), r.taken);
    // The last whole feature mask is the modem's: a mask length past its
    // message is not taken.
    uint8_t remote[2];
    ASSERT_TRUE(diagcomm_feature_mask_remote(remote));
    EXPECT_EQ(remote[0], 0x77);
    EXPECT_EQ(remote[1], 1);
  });
}

// The next control message of a type from the modem's control socket.
bytes next_ctrl(int fd, uint32_t type) {
  for (int i = 0; i < 20; i++) {
    bytes d = recv_from(fd);
    if (d.empty()) return {};
    for (size_t at = 0; at + 8 <= d.size();) {
      uint32_t t, n;
      memcpy(&t, d.data() + at, 4);
      memcpy(&n, d.data() + at + 4, 4);
      if (n > d.size() - at - 8) break;
      if (t == type) return bytes(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + 8 + n));
      at += 8 + n;
    }
  }
  return {};
}

bytes ctrl_msg(uint32_t type, const bytes &body) {
  bytes m;
  put32(m, type), put32(m, static_cast<uint32_t>(body.size()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

TEST(DiagRemote, TheModemGetsTheEventMaskOnceItsChannelIsUpAndAgainOnEachChange) {
  struct row {
    uint8_t mask0;
    uint32_t type;  // with presets on both sides, else the plain form
  } rows[] = {{0x77, 15}, {0x57, 10}};
  for (const row &r : rows) {
    dgt::isolated([r] {
      modem m = bring_up(r.mask0);
      const uint32_t head = r.type == 15 ? 8 : 7;
      // What the tool has not yet set goes as a status alone.
      bytes first = next_ctrl(m.ctrl, r.type);
      ASSERT_EQ(first.size(), 8u + head) << int(r.mask0);
      EXPECT_EQ(first[8], 1);                     // stream
      EXPECT_TRUE(first[8 + head - 6] == 1 || first[8 + head - 6] == 2);  // all off or on: no mask
      EXPECT_EQ(first[8 + head - 5], diag_event_report_config());
      answer_version();
      // The tool sets events 1 and 9: the modem gets the whole mask at once.
      dgt::send({0x82, 0, 0, 0, 16, 0, 0x02, 0x02});
      ASSERT_FALSE(dgt::wait_prefix({0x82}).empty());
      bytes set = next_ctrl(m.ctrl, r.type);
      ASSERT_EQ(set.size(), 8u + head + EVENT_MASK_BYTES) << int(r.mask0);
      EXPECT_EQ(set[8 + head - 6], 3);
      uint32_t len;
      memcpy(&len, set.data() + 8 + head - 4, 4);
      EXPECT_EQ(len, EVENT_MASK_BYTES);
      EXPECT_EQ(set[8 + head], 0x02);
      EXPECT_EQ(set[8 + head + 1], 0x02);
      // All off through the report control: status 1, nothing more.
      dgt::send({0x60, 0});
      ASSERT_FALSE(dgt::wait_prefix({0x60}).empty());
      bytes off = next_ctrl(m.ctrl, r.type);
      ASSERT_EQ(off.size(), 8u + head);
      EXPECT_EQ(off[8 + head - 6], 1);
    });
  }
}

TEST(DiagRemote, TheModemsEventMasksAndLastIdApplyAndMalformedOnesChangeNothing) {
  dgt::isolated([] {
    modem m = bring_up(0x77);
    answer_version();
    // The mask as the tool reads it. The modem's datagram is taken by the
    // reader thread, which runs below this test's priority: each read waits
    // in the kernel first, so the reader gets its turn.
    auto mask_now = [] {
      dgt::idle(20);
      dgt::host().packets.clear();
      dgt::send({0x81});
      return dgt::wait_prefix({0x81});
    };
    // Type 10: event 3 only.
    bytes mask(EVENT_MASK_BYTES, 0);
    mask[0] = 0x08;
    bytes body = {1, 3, 1};
    put32(body, EVENT_MASK_BYTES);
    body.insert(body.end(), mask.begin(), mask.end());
    send_to(m.ctrl, DIAGCOMM_INSTANCE_CTRL, ctrl_msg(10, body));
    bytes got;
    for (int i = 0; i < 50 && (got.size() < 7 || got[6] != 0x08); i++) got = mask_now();
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ(got[6], 0x08);
    EXPECT_EQ(got[7], 0x00);
    EXPECT_TRUE(diag_event_enabled(3));
    EXPECT_FALSE(diag_event_enabled(4));
    // A length that disagrees with its mask, another stream, another
    // preset: each ignored.
    bytes short_len = {1, 2, 1};
    put32(short_len, 5);
    bytes stream2 = {2, 2, 1};
    put32(stream2, 0);
    bytes preset2 = {1, 2, 2, 1};
    put32(preset2, 0);
    send_to(m.ctrl, DIAGCOMM_INSTANCE_CTRL, ctrl_msg(10, short_len));
    send_to(m.ctrl, DIAGCOMM_INSTANCE_CTRL, ctrl_msg(10, stream2));
    send_to(m.ctrl, DIAGCOMM_INSTANCE_CTRL, ctrl_msg(15, preset2));
    // The last id of 100: 101 bits in 13 bytes. It comes after the three
    // bad ones, so once it shows they were all taken.
    bytes last = {1, 0, 0, 0, 100, 0};
    send_to(m.ctrl, DIAGCOMM_INSTANCE_CTRL, ctrl_msg(22, last));
    for (int i = 0; i < 50 && (got.size() < 6 || got[4] != 101); i++) got = mask_now();
    ASSERT_EQ(got.size(), 6u + 13u);
    EXPECT_EQ(got[4], 101);
    EXPECT_EQ(got[6], 0x08);
    EXPECT_FALSE(diag_event_enabled(5));
    // Type 15 all on.
    bytes on = {1, 1, 2, 1};
    put32(on, 0);
    send_to(m.ctrl, DIAGCOMM_INSTANCE_CTRL, ctrl_msg(15, on));
    for (int i = 0; i < 50 && (got.size() < 7 || got[6] != 0xFF); i++) got = mask_now();
    EXPECT_EQ(got[6], 0xFF);
    diag_event_set_last_id(EVENT_LAST_ID);
  });
}

// A table of the modem's: {u32, command code, subsystem, rows, processor,
// rows of {first, last, word}}.
bytes table_msg(uint32_t type, uint16_t subsys, std::vector<std::pair<uint16_t, uint16_t>> rows, int extra = 0) {
  bytes b;
  auto put16 = [&](uint16_t v) { b.push_back(static_cast<uint8_t>(v)), b.push_back(static_cast<uint8_t>(v >> 8)); };
  put32(b, 1);
  put16(0xFF), put16(subsys), put16(static_cast<uint16_t>(rows.size() + extra)), put16(1);
  for (auto &r : rows) put16(r.first), put16(r.second), put32(b, 0x1234);
  return ctrl_msg(type, b);
}

// The diag task takes the modem's control datagrams in its own time.
bool wait_remote_count(uint32_t n) {
  for (int i = 0; i < 200; i++) {
    if (diagpkt_remote_count() == n) return true;
    dgt::idle(10);
  }
  return false;
}

// The modem's answer to a request it got: {2 bytes, u16 length, payload}.
void answer(int fd, const ipc_router_sockaddr &to, const bytes &payload) {
  bytes d = {0, 0, static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
  d.insert(d.end(), payload.begin(), payload.end());
  ASSERT_EQ(ipcr_sendto(fd, d.data(), static_cast<uint32_t>(d.size()), 0, &to, sizeof to), static_cast<int>(d.size()));
}

TEST(DiagRemote, CommandsTheModemRegisteredGoToItUntilItDeregistersThem) {
  dgt::isolated([] {
    modem m = bring_up(0x77);
    answer_version();
    // Two tables in one datagram, one whose rows disagree with its length
    // (ignored), then the good one.
    bytes d = table_msg(1, 0x21, {{0, 3}}, 1);
    bytes good = table_msg(1, 0x21, {{0, 3}});
    d.insert(d.end(), good.begin(), good.end());
    send_to(m.ctrl, DIAGCOMM_INSTANCE_CTRL, d);
    ASSERT_TRUE(wait_remote_count(1));
    // The same table again (a modem that restarted) is not a second one.
    send_to(m.ctrl, DIAGCOMM_INSTANCE_CTRL, good);
    dgt::idle(100);
    EXPECT_EQ(diagpkt_remote_count(), 1u);

    const bytes request = {75, 0x21, 3, 0, 0x55};
    dgt::send(request);
    ipc_router_sockaddr from{};
    EXPECT_EQ(recv_from(m.cmd, &from), request);
    answer(m.cmd, from, {75, 0x21, 3, 0, 0x66});
    EXPECT_EQ(dgt::wait_prefix({75, 0x21}), (bytes{75, 0x21, 3, 0, 0x66}));
    // A request another task queued is not sent on: the modem's answer
    // goes to the host, and the requester would never hear.
    static bytes queued_answer;
    static int queued_calls;
    ASSERT_TRUE(diag_queue_request(
        request.data(), static_cast<uint32_t>(request.size()),
        [](const void *rsp, uint32_t len, void *) {
          queued_calls++;
          queued_answer.assign(static_cast<const uint8_t *>(rsp), static_cast<const uint8_t *>(rsp) + len);
        },
        nullptr));
    for (int i = 0; i < 100 && queued_calls == 0; i++) dgt::idle(10);
    EXPECT_EQ(queued_calls, 1);
    EXPECT_EQ(queued_answer, (bytes{19, 75, 0x21, 3, 0, 0x55}));
    uint32_t from_len = sizeof from;
    bytes none(64);
    EXPECT_LT(ipcr_recvfrom(m.cmd, none.data(), 64, IPCR_MSG_DONTWAIT, &from, &from_len), 0);

    // Outside its rows: no table of anyone's, error 19 from here.
    dgt::host().packets.clear();
    dgt::send({75, 0x21, 4, 0});
    EXPECT_EQ(dgt::wait_prefix({19}), (bytes{19, 75, 0x21, 4, 0}));

    // The table report of the modem's set (selector 0): one table, then
    // its rows in a delayed response.
    dgt::send({128, 18, 0x06, 0x02, 0});
    bytes head = dgt::wait_prefix({128, 18, 0x06, 0x02});
    ASSERT_EQ(head.size(), 14u);
    EXPECT_EQ(head[12], 0);
    EXPECT_EQ(head[13], 1);
    bytes list = dgt::wait_packet([](const bytes &p) { return p.size() > 14 && p[0] == 128 && p[10] == 1; });
    EXPECT_EQ(list, (bytes{128, 18, 0x06, 0x02, 0, 0, 0, 0, list[8], list[9], 1, 0, 0xFF, 0, 0x21, 0, 1, 0, 1, 0,
                           0, 0, 3, 0}));

    send_to(m.ctrl, DIAGCOMM_INSTANCE_CTRL, table_msg(27, 0x21, {{0, 3}}));
    ASSERT_TRUE(wait_remote_count(0));
    dgt::host().packets.clear();
    dgt::send(request);
    EXPECT_EQ(dgt::wait_prefix({19}), (bytes{19, 75, 0x21, 3, 0, 0x55}));
  });
}

TEST(DiagRemote, MirroredCommandsReachTheModemOnlyWhenItTakesThemAndItsAnswerReplacesAnAnswerDropped) {
  struct row {
    uint8_t mask1;   // 0x08: the modem takes none of them
    bytes request;
    bool forwarded;
    bool local_kept; // the answer from here still goes to the host
  } rows[] = {
      {0x22, {0x81}, true, false},                        // event mask get: dropped if forwarded
      {0x2A, {0x81}, false, true},
      {0x22, {0x82, 0, 0, 0, 16, 0, 0x02, 0x02}, false, true}, // event mask set: applied here, sent as a mask
      {0x22, {0x7D, 0x07}, true, true},                   // a message-mask operation this side keeps
  };
  for (const row &r : rows) {
    dgt::isolated([r] {
      modem m = bring_up(0x77, r.mask1);
      answer_version();
      dgt::host().packets.clear();
      dgt::send(r.request);
      // The request is sent on, or not, while the diag task serves it:
      // once the task has had its turn the datagram is there or never.
      dgt::idle(200);
      ipc_router_sockaddr from{};
      uint32_t from_len = sizeof from;
      bytes got(64);
      const int n = ipcr_recvfrom(m.cmd, got.data(), 64, IPCR_MSG_DONTWAIT, &from, &from_len);
      got.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (!r.forwarded) {
        EXPECT_TRUE(got.empty()) << int(r.request[0]);
        dgt::decode();
        bool answered = false;
        for (const bytes &p : dgt::host().packets) answered = answered || p[0] == r.request[0];
        EXPECT_TRUE(answered) << int(r.request[0]);
        return;
      }
      ASSERT_EQ(got, r.request);
      answer(m.cmd, from, {r.request[0], 0xEE});
      EXPECT_FALSE(dgt::wait_prefix({r.request[0], 0xEE}).empty());
      dgt::decode();
      int local = 0;
      for (const bytes &p : dgt::host().packets)
        if ((p[0] == r.request[0] && !(p.size() == 2 && p[1] == 0xEE)) ||
            (p.size() > 1 && p[0] >= 19 && p[0] <= 21 && p[1] == r.request[0]))
          local++;
      EXPECT_EQ(local, r.local_kept ? 1 : 0) << int(r.request[0]);
    });
  }
}

TEST(DiagRemote, ControlMessagesTheModemHadNoRoomForGoOutInOrderOnceItResumes) {
  dgt::isolated([] {
    modem m = bring_up(0x77);
    answer_version();
    // The modem reads nothing for a while: past the router's quota the
    // sends are refused and kept.
    constexpr uint32_t kCount = 16;
    for (uint32_t i = 0; i < kCount; i++) {
      bytes body = {static_cast<uint8_t>(i)};
      bytes msg = ctrl_msg(99, body);
      diagcomm_ctrl_send_mult_pkt(msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, true, nullptr);
    }
    std::vector<uint8_t> seen;
    // Read without blocking: the diag task resends in its own time.
    for (int reads = 0; reads < 400 && seen.size() < kCount; reads++) {
      bytes d(16384);
      ipc_router_sockaddr from{};
      uint32_t from_len = sizeof from;
      const int got = ipcr_recvfrom(m.ctrl, d.data(), 16384, IPCR_MSG_DONTWAIT, &from, &from_len);
      if (got <= 0) {
        dgt::idle(10);
        continue;
      }
      d.resize(static_cast<size_t>(got));
      for (size_t at = 0; at + 8 <= d.size();) {
        uint32_t t, n;
        memcpy(&t, d.data() + at, 4);
        memcpy(&n, d.data() + at + 4, 4);
        if (n > d.size() - at - 8) break;
        if (t == 99 && n == 1) seen.push_back(d[at + 8]);
        at += 8 + n;
      }
    }
    ASSERT_EQ(seen.size(), kCount);
    for (uint32_t i = 0; i < kCount; i++) EXPECT_EQ(seen[i], i);
  });
}

// Our control sends until the router refuses one, the modem reading
// nothing; the count of messages sent.
uint32_t fill_until_refused() {
  const bytes msg = ctrl_msg(99, {0});
  uint32_t n = 0;
  while (n < 64 && !diagcomm_io_conn[DIAGCOMM_IO_CTRL][DIAGCOMM_PORT_SMD].blocked) {
    diagcomm_ctrl_send_mult_pkt(msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, true, nullptr);
    n++;
  }
  EXPECT_TRUE(diagcomm_io_conn[DIAGCOMM_IO_CTRL][DIAGCOMM_PORT_SMD].blocked);
  return n;
}

// Reads the modem's control socket without blocking until count messages
// of type 99 came, or our feature mask with count 0; the diag task resends
// in its own time.
bool drain_until(int fd, uint32_t count) {
  const bytes ours = feature_mask(0x77, 0x2A);
  const bytes filler = ctrl_msg(99, {0});
  uint32_t seen = 0;
  for (int reads = 0; reads < 400; reads++) {
    bytes d(16384);
    ipc_router_sockaddr from{};
    uint32_t from_len = sizeof from;
    const int got = ipcr_recvfrom(fd, d.data(), 16384, IPCR_MSG_DONTWAIT, &from, &from_len);
    if (got <= 0) {
      dgt::idle(10);
      continue;
    }
    d.resize(static_cast<size_t>(got));
    for (auto at = d.begin(); (at = std::search(at, d.end(), filler.begin(), filler.end())) != d.end(); at++) seen++;
    if (count ? seen >= count : std::search(d.begin(), d.end(), ours.begin(), ours.end()) != d.end()) return true;
  }
  return false;
}

TEST(DiagRemote, OurFeatureMaskCountsAsSentOnceItLeftAndTheModemsCommandsGoToItAfterARefusedSend) {
  // Whether the modem took the refused messages before the channel opened
  // again (the refusal is history) or after (our mask waits behind them).
  for (bool read_before_reopen : {true, false}) {
    dgt::isolated([read_before_reopen] {
      modem m = bring_up(0x77);
      answer_version();
      const uint32_t sent = fill_until_refused();
      // The resume sends the queue.
      if (read_before_reopen) {
        ASSERT_TRUE(drain_until(m.ctrl, sent));
      }
      diagcomm_remote_close();
      ASSERT_EQ(diagcomm_remote_open(), 0);
      EXPECT_FALSE(diagcomm_feature_mask_sent());
      send_to(m.ctrl, DIAGCOMM_INSTANCE_CTRL, feature_mask(0x77, 0x2A));
      if (!read_before_reopen) {
        // Our answer is queued behind what the modem has not read: not sent.
        for (int i = 0; i < 100 && !diagcomm_remote_status(DIAGCOMM_REMOTE_CTRL); i++) dgt::idle(10);
        dgt::idle(100);
        EXPECT_FALSE(diagcomm_feature_mask_sent()) << read_before_reopen;
      }
      ASSERT_TRUE(drain_until(m.ctrl, 0)) << read_before_reopen;
      for (int i = 0; i < 100 && !diagcomm_feature_mask_sent(); i++) dgt::idle(10);
      EXPECT_TRUE(diagcomm_feature_mask_sent()) << read_before_reopen;
      // The modem's command is sent on, and its answer reaches the host.
      send_to(m.ctrl, DIAGCOMM_INSTANCE_CTRL, table_msg(1, 0x21, {{0, 3}}));
      ASSERT_TRUE(wait_remote_count(1));
      const bytes request = {75, 0x21, 3, 0, 0x55};
      dgt::host().packets.clear();
      dgt::send(request);
      // Else error 19 from here: the wait ends on either.
      ipc_router_sockaddr from{};
      bytes got, refused;
      for (int i = 0; i < 200 && got.empty() && refused.empty(); i++) {
        got.resize(64);
        uint32_t from_len = sizeof from;
        const int n = ipcr_recvfrom(m.cmd, got.data(), 64, IPCR_MSG_DONTWAIT, &from, &from_len);
        got.resize(n > 0 ? static_cast<size_t>(n) : 0);
        dgt::decode();
        for (const bytes &p : dgt::host().packets)
          if (p.size() > 1 && p[0] == 19 && p[1] == 75) refused = p;
        if (got.empty() && refused.empty()) dgt::idle(10);
      }
      EXPECT_TRUE(refused.empty()) << read_before_reopen;
      ASSERT_EQ(got, request) << read_before_reopen;
      answer(m.cmd, from, {75, 0x21, 3, 0, 0x66});
      EXPECT_EQ(dgt::wait_prefix({75, 0x21}), (bytes{75, 0x21, 3, 0, 0x66})) << read_before_reopen;
    });
  }
}

TEST(DiagRemote, ATransmitIsRefusedClosedEmptyOrNotWriteReadyUntilTheModemResumes) {
  dgt::isolated([] {
    diagcomm_io_conn_type *ctrl = &diagcomm_io_conn[DIAGCOMM_IO_CTRL][DIAGCOMM_PORT_SMD];
    const bytes msg = ctrl_msg(99, {7});
    const uint32_t n = static_cast<uint32_t>(msg.size());
    EXPECT_EQ(diagcomm_io_transmit(ctrl, msg.data(), n), DIAGCOMM_IO_ERR_CLOSED); // not open yet
    modem m = bring_up(0x77);
    EXPECT_EQ(diagcomm_io_transmit(ctrl, msg.data(), 0), DIAGCOMM_IO_ERR_LENGTH);
    EXPECT_EQ(diagcomm_io_transmit(ctrl, msg.data(), n), static_cast<int32_t>(n));
    const uint32_t sent = fill_until_refused();
    EXPECT_EQ(diagcomm_io_transmit(ctrl, msg.data(), n), DIAGCOMM_IO_ERR_NOT_READY);
    // The modem reads: its resume makes the socket write-ready again.
    ASSERT_TRUE(drain_until(m.ctrl, sent));
    for (int i = 0; i < 100 && !ctrl->write_ready; i++) dgt::idle(10);
    EXPECT_EQ(diagcomm_io_transmit(ctrl, msg.data(), n), static_cast<int32_t>(n));
    diagcomm_remote_close();
    EXPECT_EQ(diagcomm_io_transmit(ctrl, msg.data(), n), DIAGCOMM_IO_ERR_CLOSED);
  });
}

TEST(DiagRemote, TheDelayedIdCommandGoesToTheModemOnceItRegisteredASpecialCommand) {
  dgt::isolated([] {
    modem m = bring_up(0x77);
    answer_version();
    const bytes request = {75, 50, 3, 0};
    auto sent_on = [&] {
      dgt::host().packets.clear();
      dgt::send(request);
      dgt::idle(200);
      bytes got(64);
      ipc_router_sockaddr from{};
      uint32_t from_len = sizeof from;
      const int n = ipcr_recvfrom(m.cmd, got.data(), 64, IPCR_MSG_DONTWAIT, &from, &from_len);
      got.resize(n > 0 ? static_cast<size_t>(n) : 0);
      dgt::decode();
      bool local = false;
      for (const bytes &p : dgt::host().packets) local = local || (p.size() >= 4 && p[0] == 75 && p[1] == 50);
      EXPECT_NE(local, got == request);
      return got == request;
    };
    EXPECT_FALSE(sent_on());
    // Code 14 of subsystem 87 is one of the special commands.
    send_to(m.ctrl, DIAGCOMM_INSTANCE_CTRL, table_msg(1, 87, {{10, 20}}));
    ASSERT_TRUE(wait_remote_count(1));
    EXPECT_TRUE(diagpkt_remote_special());
    EXPECT_TRUE(sent_on());
    send_to(m.ctrl, DIAGCOMM_INSTANCE_CTRL, table_msg(27, 87, {{10, 20}}));
    ASSERT_TRUE(wait_remote_count(0));
    EXPECT_FALSE(diagpkt_remote_special());
    EXPECT_FALSE(sent_on());
  });
}

TEST(DiagRemote, AModemThatRestartedGetsTheRequestsAtItsNewCommandServer) {
  dgt::isolated([] {
    modem m = bring_up(0x77);
    answer_version();
    // The modem's new life: its command server on a new port, then its
    // feature mask again.
    ipcr_close(m.cmd);
    int cmd = modem_socket();
    const ipc_router_sockaddr cmd_name = name_addr(DIAGCOMM_INSTANCE_CMD);
    ASSERT_EQ(ipcr_bind(cmd, &cmd_name, sizeof cmd_name), 0);
    send_to(m.ctrl, DIAGCOMM_INSTANCE_CTRL, feature_mask(0x77, 0x2A));
    const bytes request = {75, 99, 1, 0};
    bytes got;
    for (int i = 0; i < 100 && got.empty(); i++) {
      dgt::idle(10);
      const int32_t rc = diagcomm_send(request.data(), 4, 0, 0);
      if (rc != 4) continue;
      got.resize(64);
      ipc_router_sockaddr from{};
      uint32_t from_len = sizeof from;
      dgt::idle(10);
      const int n = ipcr_recvfrom(cmd, got.data(), 64, IPCR_MSG_DONTWAIT, &from, &from_len);
      got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    EXPECT_EQ(got, request);
  });
}

// The modem as a thread of its own: kDatagrams data datagrams of kPerDatagram
// numbered packets each, sent as fast as the router takes them.
constexpr uint32_t kDatagrams = 24, kPerDatagram = 20, kPacketBytes = 290;
struct sender {
  int fd = -1;
  volatile uint32_t sent = 0;
};
sender g_sender;

void *modem_sends(void *) {
  for (uint32_t d = 0; d < kDatagrams; d++) {
    bytes dgram;
    for (uint32_t p = 0; p < kPerDatagram; p++) {
      bytes payload(kPacketBytes, static_cast<uint8_t>(d ^ p));
      payload[0] = 0x79;
      payload[1] = static_cast<uint8_t>(d);
      payload[2] = static_cast<uint8_t>(p);
      const bytes pkt = modem_packet(payload);
      dgram.insert(dgram.end(), pkt.begin(), pkt.end());
    }
    const ipc_router_sockaddr a = name_addr(DIAGCOMM_INSTANCE_DATA);
    // Past the router's quota the send is refused until ours read.
    while (ipcr_sendto(g_sender.fd, dgram.data(), static_cast<uint32_t>(dgram.size()), IPCR_MSG_DONTWAIT, &a,
                       sizeof a) != static_cast<int>(dgram.size()))
      timer_sleep(5, TIMER_UNIT_MSEC, 0);
    g_sender.sent = d + 1;
  }
  return nullptr;
}

// With no host item the modem's packets pile up in the remote data pool:
// at its few level the flow turns off once (counted), the next datagram
// stays in its slot and nothing more is taken; host items back, the pool
// empties, the flow turns on at its many level and every packet reaches
// the host in the order sent.
TEST(DiagRemote, TheRemoteDataPoolTurnsTheModemsFlowOffAtItsHighMarkAndOnAgainAtItsLowMark) {
  dgt::isolated([] {
    modem m = bring_up(0x77);
    answer_version();
    const dsm_pool_type *pool = diagdsm_pool(DIAGDSM_REMOTE_DATA);
    ASSERT_GT(pool->item_count, DIAGDSM_MANY_ITEMS);
    const uint32_t offs = diagcomm_flow_stats_get(0);
    dgt::host().item_limit = 0;
    g_sender.fd = m.data;
    vekt_thread_t thread;
    vekt_thread_attr_t attr;
    vekt_thread_attr_init(&attr);
    vekt_thread_attr_set_name(&attr, "modem_sends");
    vekt_thread_attr_set_priority(&attr, 100);
    vekt_thread_attr_set_stack_size(&attr, 16384);
    ASSERT_EQ(vekt_thread_create(&thread, &attr, modem_sends, nullptr), 0);

    const diagcomm_io_conn_type &data = diagcomm_io_conn[DIAGCOMM_IO_DATA][DIAGCOMM_PORT_SMD];
    for (int i = 0; i < 500 && (diagcomm_remote_flow_on() || !data.pending); i++) dgt::idle(10);
    ASSERT_FALSE(diagcomm_remote_flow_on());
    ASSERT_NE(data.pending, 0u);
    EXPECT_LT(pool->free_count, DIAGDSM_FEW_ITEMS);
    EXPECT_EQ(diagcomm_flow_stats_get(0), offs + 1);
    // Held: the datagram in the slot is not taken while the flow is off.
    const uint16_t held = pool->free_count;
    dgt::idle(100);
    EXPECT_EQ(pool->free_count, held);
    EXPECT_FALSE(diagcomm_remote_flow_on());

    dgt::host().item_limit = dgt::kTxItems;
    diag_tx_notify();
    const bytes last = dgt::wait_packet(
        [](const bytes &p) {
          return p.size() == kPacketBytes && p[0] == 0x79 && p[1] == kDatagrams - 1 && p[2] == kPerDatagram - 1;
        },
        20000);
    ASSERT_FALSE(last.empty());
    EXPECT_TRUE(diagcomm_remote_flow_on());
    EXPECT_EQ(g_sender.sent, kDatagrams);
    uint32_t next = 0;
    for (const bytes &p : dgt::host().packets) {
      if (p.size() != kPacketBytes || p[0] != 0x79) continue;
      EXPECT_EQ(p[1] * kPerDatagram + p[2], next) << "packet " << next;
      EXPECT_EQ(p[kPacketBytes - 1], static_cast<uint8_t>(p[1] ^ p[2]));
      next++;
    }
    EXPECT_EQ(next, kDatagrams * kPerDatagram);
    for (int i = 0; i < 100 && pool->free_count != pool->item_count; i++) dgt::idle(1);
    EXPECT_EQ(pool->free_count, pool->item_count);
  });
}

// A response longer than one command item crosses the host in a chain of
// command items, whole and framed once.
TEST(DiagRemote, AResponseLongerThanACommandItemReachesTheHostWhole) {
  dgt::isolated([] {
    modem m = bring_up(0x77);
    answer_version();
    const bytes request = {75, 99, 2, 0};
    ASSERT_EQ(diagcomm_send(request.data(), static_cast<uint32_t>(request.size()), 0, 0), 4);
    ipc_router_sockaddr from{};
    ASSERT_EQ(recv_from(m.cmd, &from), request);
    bytes payload = {75, 99, 2, 0};
    for (uint32_t i = 0; payload.size() < 3000; i++) payload.push_back(static_cast<uint8_t>(i));
    bytes response = {0, 0, static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
    response.insert(response.end(), payload.begin(), payload.end());
    ASSERT_EQ(ipcr_sendto(m.cmd, response.data(), static_cast<uint32_t>(response.size()), 0, &from, sizeof from),
              static_cast<int>(response.size()));
    EXPECT_EQ(dgt::wait_prefix({75, 99, 2, 0}), payload);
    // The command items go back to their pool once copied for this host.
    const dsm_pool_type *pool = diagdsm_pool(DIAGDSM_HOST_CMD_TX);
    for (int i = 0; i < 100 && pool->free_count != pool->item_count; i++) dgt::idle(1);
    EXPECT_EQ(pool->free_count, pool->item_count);
  });
}

}  // namespace
