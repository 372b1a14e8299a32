// Non-IP sockets without a data call: the requests the protocol takes and
// refuses, the handle binding's one-socket rule, the downlink queue with
// its limit and its order, and the lock left free after every call. The
// network manager is not started here, so every registration and send
// the data-call layer sees fails; the peer test carries real data.
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "ds_log.h"
#include "ds_log_lines.h"
#include "kernel_fixture.h"
#include "net_os.h"
#include "net_socket.h"
#include "net_test_env.h"
#include "net_dss.h"
#include "nonip.h"
#include "tx_api.h"
#include "vekt_mem.h"
#include "zubo_dss.h"
#include "zubo_socket.h"

namespace {

using net_test::with_stack;

struct tapped {
  tapped() {
    ds_log_lines::clear();
    ds_log_tap_set(ds_log_lines::tap);
  }
  ~tapped() { ds_log_tap_set(nullptr); }
};

sock_record *nonip_socket() {
  sock_record *so = sock_create(2, 4, 0);
  EXPECT_NE(so, nullptr);
  return so;
}

// The handle is stored before the data-call layer is asked: with no call
// layer running the registration fails (23) and the handle stays.
int bind_handle(sock_record *so, zubo_DSS_Hndl h) {
  if (sock_setsockopt(so, 0, 0x10000, &h, sizeof h) == 0) return 0;
  return so->so_error;
}

void downlink(zubo_DSS_Hndl h, sock_record *so, const std::string &bytes, int32_t event = DSS_EVT_NIPD_DL_DATA) {
  std::string copy = bytes;
  dss_evt_payload p{copy.data(), static_cast<uint32_t>(copy.size())};
  _intr_nonip_data_rcv(h, so, event, &p);
}

std::string read_one(sock_record *so, int32_t room = 4096) {
  std::vector<char> buf(static_cast<size_t>(room));
  int32_t n = sock_recv(so, buf.data(), room, SOF_DONTWAIT, nullptr, nullptr);
  if (n < 0) return "<" + std::to_string(so->so_error) + ">";
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Another thread takes lock 4 at once: no call left it held.
bool core_lock_free() {
  static kt::thread t;
  static int got;
  got = -1;
  t.create("locker", kt::kMainPriority - 1, [] {
    got = net_lock(NET_LOCK_CORE, 0);
    if (got == 0) net_unlock(NET_LOCK_CORE);
  });
  tx_thread_delete(&t.tcb);
  return got == 0;
}

TEST(NonIpSocket, AHandleBindsToOneSocketOnlyAndTheSameSocketMayBindItAgain) {
  with_stack([] {
    tapped t;
    sock_record *a = nonip_socket(), *b = nonip_socket();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(bind_handle(a, 0x1234), NONIP_EDSS) << "the call layer refuses, the handle stays";
    EXPECT_EQ(ds_log_lines::count("nonip_set_dsshndl:dss_nipd_register_callback returned ret = -1"), 1u);
    EXPECT_EQ(bind_handle(b, 0x1234), NONIP_EHNDLINUSE);
    EXPECT_EQ(bind_handle(a, 0x1234), NONIP_EDSS) << "the same socket again is not refused as in use";
    EXPECT_EQ(bind_handle(b, 0x5678), NONIP_EDSS) << "b was left as it was and takes another handle";
    // Data for the first handle reaches the first socket only.
    downlink(0x1234, a, "for a");
    downlink(0x1234, b, "for b, wrong handle");
    EXPECT_EQ(ds_log_lines::count("_intr_nonip_data_rcv:Found no ep with dss_hndl 1234"), 1u);
    EXPECT_EQ(read_one(a), "for a");
    EXPECT_EQ(b->so_rcv.sb_cc, 0u);
    // Option values of the wrong size, and a zero handle, are refused.
    uint8_t one = 2;
    uint16_t two = 1;
    zubo_DSS_Hndl zero = 0;
    EXPECT_EQ(sock_setsockopt(a, 0, 0x10000, &two, sizeof two), -1);
    EXPECT_EQ(a->so_error, SOE_INVAL);
    EXPECT_EQ(sock_setsockopt(a, 0, 0x10000, &zero, sizeof zero), -1);
    EXPECT_EQ(a->so_error, SOE_INVAL);
    EXPECT_EQ(sock_setsockopt(a, 0, 0x20000, &two, sizeof two), -1);
    EXPECT_EQ(a->so_error, SOE_INVAL);
    EXPECT_EQ(sock_setsockopt(a, 0, 0x20000, &one, sizeof one), 0);
    EXPECT_EQ(reinterpret_cast<nonip_endpoint *>(a->so_pcb)->exception_type, 2);
    EXPECT_TRUE(core_lock_free());
    EXPECT_EQ(sock_close(a), 0);
    EXPECT_EQ(sock_close(b), 0);
    // A closed socket's endpoint is gone, and its handle is free for another.
    downlink(0x1234, a, "after the close");
    EXPECT_EQ(ds_log_lines::count("_intr_nonip_data_rcv:Found no ep with dss_hndl 1234"), 2u);
    sock_record *c = nonip_socket();
    EXPECT_EQ(bind_handle(c, 0x1234), NONIP_EDSS);
    EXPECT_EQ(sock_close(c), 0);
  });
}

TEST(NonIpSocket, RequestsOtherThanItsOwnAreUnsupportedAndTheApiMakesFamilyElevenSockets) {
  with_stack([] {
    int32_t d = zubo_socket(ZUBO_AF_NONIP, ZUBO_SOCK_DGRAM, 0);
    EXPECT_EQ(d, -1) << "a non-IP socket is of type 4";
    d = zubo_socket(ZUBO_AF_NONIP, 4, 0);
    ASSERT_GE(d, 0);
    zubo_sockaddr_in a{};
    a.sin_family = ZUBO_AF_INET;
    EXPECT_EQ(zubo_bind(d, &a, sizeof a), -1);
    EXPECT_EQ(zubo_errno(d), SOE_OPNOTSUPP) << "bind by address";
    EXPECT_EQ(zubo_connect(d, &a, sizeof a), -1);
    EXPECT_EQ(zubo_errno(d), SOE_OPNOTSUPP);
    EXPECT_EQ(zubo_socketclose(d), 0);
    // The requests straight to the protocol.
    sock_record *so = nonip_socket();
    struct row {
      uint32_t req;
      int want;
    } rows[] = {{NET_PRU_BIND, SOE_OPNOTSUPP},       {NET_PRU_LISTEN, SOE_OPNOTSUPP}, {NET_PRU_ACCEPT, SOE_OPNOTSUPP},
                {NET_PRU_DISCONNECT, 0},              {NET_PRU_SHUTDOWN, SOE_OPNOTSUPP}, {NET_PRU_RCVD, 0},
                {NET_PRU_SEND, SOE_INVAL},            {NET_PRU_SLOWTIMO, SOE_OPNOTSUPP}, {NONIP_REQ_SET_DSSHNDL, SOE_INVAL},
                {NONIP_REQ_SET_EXCEPTION_TYPE, SOE_INVAL}, {24, SOE_OPNOTSUPP}};
    for (const row &r : rows) {
      net_lock(NET_LOCK_CORE, -1);
      EXPECT_EQ(so_core_request(so, r.req, nullptr, nullptr), r.want) << r.req;
      net_unlock(NET_LOCK_CORE);
    }
    EXPECT_EQ(sock_close(so), 0);
  });
}

TEST(NonIpSocket, SendsTooLongOrUnboundFailAndTheLockIsLeftFree) {
  with_stack([] {
    tapped t;
    sock_record *so = nonip_socket();
    const uint32_t max = nonip_max_size();
    ASSERT_GT(max, 0u);
    EXPECT_LE(max, 65535u);
    EXPECT_EQ(so->so_snd.sb_hiwat, max);
    EXPECT_EQ(so->so_rcv.sb_hiwat, NONIP_RCV_LIMIT);
    std::vector<uint8_t> big(max + 1, 0x5A);
    // Unbound the socket is not connected: the socket core asks for a
    // destination before the protocol sees the data.
    EXPECT_EQ(sock_send(so, big.data(), 10, 0, nullptr, 0), -1);
    EXPECT_EQ(so->so_error, SOE_DESTREQ);
    // The protocol itself: the unbound handle 0 goes to the data-call layer.
    net_lock(NET_LOCK_CORE, -1);
    mbuf *m = m_getnbuf(NET_MT_DATA, 10);
    ASSERT_NE(m, nullptr);
    m->m_len = 10;
    EXPECT_EQ(nonip_socksend(so, m, nullptr), NONIP_EDSS);
    m = m_getnbuf(NET_MT_DATA, max);
    ASSERT_NE(m, nullptr);
    m->m_len = max;
    mbuf *extra = m_getnbuf(NET_MT_DATA, 1);
    ASSERT_NE(extra, nullptr);
    extra->m_len = 1;
    m->m_next = extra;
    EXPECT_EQ(nonip_socksend(so, m, nullptr), SOE_MSGSIZE) << "one byte over the largest buffer";
    net_unlock(NET_LOCK_CORE);
    EXPECT_EQ(ds_log_lines::count("nonip_socksend:dss_nipd_send returned error e = -2"), 1u);
    EXPECT_TRUE(core_lock_free());
    // Bound (its registration refused) and so still unconnected: the socket
    // core's own limit comes first for a datagram above the maximum.
    EXPECT_EQ(bind_handle(so, 7), NONIP_EDSS);
    so->so_state |= SS_ISCONNECTED;
    EXPECT_EQ(sock_send(so, big.data(), static_cast<int32_t>(max + 1), 0, nullptr, 0), -1);
    EXPECT_EQ(so->so_error, SOE_MSGSIZE);
    EXPECT_EQ(sock_send(so, big.data(), 10, 0, nullptr, 0), -1);
    EXPECT_EQ(so->so_error, NONIP_EDSS) << "the call layer refuses handle 7";
    EXPECT_TRUE(core_lock_free());
    EXPECT_EQ(sock_close(so), 0);
    EXPECT_TRUE(core_lock_free());
  });
}

TEST(NonIpSocket, DownlinkDatagramsQueueInOrderUpToTheReceiveLimit) {
  with_stack([] {
    tapped t;
    sock_record *so = nonip_socket();
    ASSERT_EQ(bind_handle(so, 0x42), NONIP_EDSS);
    downlink(0x42, so, "not data", DSS_EVT_NET_IS_CONN);
    _intr_nonip_data_rcv(0x42, so, DSS_EVT_NIPD_DL_DATA, nullptr);
    EXPECT_EQ(ds_log_lines::count("_intr_nonip_data_rcv: evt ! = ZUBO_DSS_EVT_NIPD_DL_DATA_E"), 2u);
    EXPECT_EQ(so->so_rcv.sb_cc, 0u);
    downlink(0x42, so, "first");
    downlink(0x42, so, "second");
    EXPECT_EQ(read_one(so, 3), "fir") << "a datagram's rest goes with it";
    EXPECT_EQ(read_one(so), "second");
    EXPECT_EQ(read_one(so), "<6>") << "nothing left";
    // 16 datagrams of 2000 bytes: 32000 queued; 1000 more would reach the
    // limit and are refused; one read makes room for them.
    for (int i = 0; i < 16; i++) downlink(0x42, so, std::string(2000, static_cast<char>('a' + i)));
    EXPECT_EQ(so->so_rcv.sb_cc, 32000u);
    const int32_t free_before = net_pkt_free_count();
    downlink(0x42, so, std::string(1000, 'X'));
    EXPECT_EQ(ds_log_lines::count("nonip_soinput:ENOBUFS."), 1u);
    EXPECT_EQ(so->so_rcv.sb_cc, 32000u);
    EXPECT_EQ(net_pkt_free_count(), free_before) << "the refused packet was freed";
    EXPECT_EQ(read_one(so), std::string(2000, 'a'));
    downlink(0x42, so, std::string(1000, 'Y'));
    EXPECT_EQ(so->so_rcv.sb_cc, 31000u);
    for (int i = 1; i < 16; i++) EXPECT_EQ(read_one(so), std::string(2000, static_cast<char>('a' + i)));
    EXPECT_EQ(read_one(so), std::string(1000, 'Y'));
    // A datagram larger than any buffer is dropped, logged.
    downlink(0x42, so, std::string(nonip_max_size() + 1, 'Z'));
    EXPECT_EQ(ds_log_lines::count("_intr_nonip_data_rcv:Memory allocation failure"), 1u);
    EXPECT_TRUE(core_lock_free());
    // Queued data goes with the socket.
    downlink(0x42, so, "left behind");
    EXPECT_EQ(sock_close(so), 0);
  });
}

// The protocol reaches the data-call layer only through the operations
// registered with the stack: with them a bind and a send reach the layer,
// without them both are refused and nothing is sent.
struct seen_by_layer {
  net_dss_hndl bound = 0;
  void *user = nullptr;
  std::string sent;
  uint8_t kind = 0;
} g_layer;

int fake_register(net_dss_hndl handle, void *user_data, net_dss_nipd_cb callback) {
  g_layer.bound = handle;
  g_layer.user = user_data;
  return callback == _intr_nonip_data_rcv ? 0 : -1;
}
int fake_send(net_dss_hndl, const void *data, uint32_t length, uint8_t kind) {
  g_layer.sent.assign(static_cast<const char *>(data), length);
  g_layer.kind = kind;
  return 0;
}
int fake_owns(net_dss_hndl) { return 1; }
constexpr net_dss_ops kFakeLayer = {.nipd_register_callback = fake_register, .nipd_send = fake_send, .caller_owns = fake_owns};

TEST(NonIpSocket, BindAndSendReachOnlyTheRegisteredDataCallLayer) {
  with_stack([] {
    g_layer = {};
    net_dss_set(&kFakeLayer);
    sock_record *so = nonip_socket();
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(bind_handle(so, 0x77), 0);
    EXPECT_EQ(g_layer.bound, 0x77u);
    EXPECT_EQ(g_layer.user, so);
    uint8_t exception = 2;
    ASSERT_EQ(sock_setsockopt(so, 0, 0x20000, &exception, 1), 0);
    EXPECT_EQ(sock_send(so, "up", 2, 0, nullptr, 0), 2);
    EXPECT_EQ(g_layer.sent, "up");
    EXPECT_EQ(g_layer.kind, 2);
    net_dss_set(nullptr);
    g_layer.sent.clear();
    EXPECT_LT(sock_send(so, "no", 2, 0, nullptr, 0), 0);
    EXPECT_EQ(so->so_error, NONIP_EDSS);
    EXPECT_EQ(g_layer.sent, "");
    sock_record *other = nonip_socket();
    EXPECT_EQ(bind_handle(other, 0x78), NONIP_EDSS);
    EXPECT_EQ(g_layer.bound, 0x77u);
    EXPECT_TRUE(core_lock_free());
    EXPECT_EQ(sock_close(so), 0);
    EXPECT_EQ(sock_close(other), 0);
  });
}

// A module binds a non-IP socket only to a data-call handle it made: a
// handle number of anyone else's would give it that call's data.
TEST(NonIpSocket, AModuleBindsOnlyADataCallHandleOfItsOwn) {
  with_stack([] {
    tapped t;
    static uint32_t memory[64];
    static vekt_module_mem_areas areas{};
    areas.data_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(memory));
    areas.data_end = areas.data_start + sizeof memory;
    TX_THREAD *self = tx_thread_identify();
    VOID *was = self->tx_thread_module_instance_ptr;
    self->tx_thread_module_instance_ptr = &areas;
    auto kcall = [](uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3 = 0, uint32_t a4 = 0, uint32_t a5 = 0) {
      return zubo_socket_kcall_handler(id, a1, a2, a3, a4, a5, 0, 0, 0, 0, 0, 0, 0);
    };
    const int32_t d = kcall(ZUBO_SOCKET_ID_SOCKET, ZUBO_AF_NONIP, 4);
    ASSERT_GE(d, 0);
    memory[0] = 0x1234;
    const uint32_t at = areas.data_start;
    EXPECT_EQ(kcall(ZUBO_SOCKET_ID_SETSOCKOPT, (uint32_t)d, 0, 0x10000, at, 4), -1);
    EXPECT_EQ(ds_log_lines::count("nonip_set_dsshndl:"), 0u) << "the protocol never saw the handle";
    memory[1] = 2;
    EXPECT_EQ(kcall(ZUBO_SOCKET_ID_SETSOCKOPT, (uint32_t)d, 0, 0x20000, at + 4, 1), 0) << "the exception type is its own";
    EXPECT_EQ(kcall(ZUBO_SOCKET_ID_CLOSE, (uint32_t)d, 0), 0);
    self->tx_thread_module_instance_ptr = was;
  });
}

}  // namespace
