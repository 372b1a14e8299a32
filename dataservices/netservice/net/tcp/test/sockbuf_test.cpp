// Socket buffers and the connection-state changes of a socket: reservation
// limits, appending and dropping across descriptors and records, address
// records that do not fit, listen-queue limits and waiter wake-ups.
#include <gtest/gtest.h>
#include <string.h>

#include "net_sock.h"
#include "net_test_env.h"
#include "tcp.h"

namespace {

using net_test::with_pools;

mbuf *data_of(const char *text) {
  uint32_t n = static_cast<uint32_t>(strlen(text));
  mbuf *m = m_getnbuf(NET_MT_DATA, n);
  memcpy(m->m_data, text, n);
  m->m_len = n;
  return m;
}

std::string contents(const sockbuf &sb) {
  std::string s;
  for (mbuf *r = sb.sb_mb; r; r = r->m_act)
    for (mbuf *m = r; m; m = m->m_next) s.append(reinterpret_cast<char *>(m->m_data), m->m_len);
  return s;
}

TEST(SockBuf, ReserveLimitsTheBufferToTwiceTheSizeAtMost16384) {
  struct {
    uint32_t size, limit;
  } cases[] = {{10000, 16384}, {4096, 8192}, {8192, 16384}, {8193, 16384}, {0, 0}};
  for (auto c : cases) {
    sockbuf sb{};
    sb.sb_lowat = 7;
    EXPECT_EQ(sockbuf_reserve(&sb, c.size), 1);
    EXPECT_EQ(sb.sb_hiwat, c.size);
    EXPECT_EQ(sb.sb_mbmax, c.limit) << c.size;
    EXPECT_EQ(sb.sb_lowat, 0u);
  }
}

// Sends a little over half a large buffer each (a TLS record of a 1024-byte
// fragment) pack the buffers: a full 35040-byte send buffer holds 18 of the
// 32 large buffers, not one a send, and leaves the rest for the segments and
// the acknowledgements that drain it.
TEST(SockBuf, SendsOfHalfABufferFillEachBufferBeforeTakingTheNext) {
  with_pools([] {
    sockbuf sb{};
    sockbuf_reserve(&sb, 35040);
    std::string sent;
    for (int i = 0; i < 33; i++) {
      mbuf *m = m_getnbuf(NET_MT_DATA, 1053);
      ASSERT_NE(m, nullptr) << "send " << i << ": no large buffer left";
      memset(m->m_data, 'a' + i % 26, 1053);
      m->m_len = 1053;
      sent.append(1053, static_cast<char>('a' + i % 26));
      sockbuf_append(&sb, m);
    }
    uint32_t buffers = 0;
    for (mbuf *m = sb.sb_mb; m; m = m->m_next) buffers++;
    EXPECT_LE(buffers, 18u);
    EXPECT_EQ(sb.sb_cc, 33u * 1053u);
    EXPECT_EQ(contents(sb), sent);
    sockbuf_drop(&sb, 1500);
    EXPECT_EQ(contents(sb), sent.substr(1500));
    sockbuf_flush(&sb);
    EXPECT_EQ(net_pkt_free_count(), 16 + 30 + 32) << "every buffer went back";
  });
}

TEST(SockBuf, AppendCopiesIntoAPrivateTailAndDropCrossesDescriptorsAndRecords) {
  with_pools([] {
    uint32_t in_use = static_cast<uint32_t>(mbufq.len);
    sockbuf sb{};
    sockbuf_reserve(&sb, 4096);
    sockbuf_append(&sb, data_of("hello "));
    sockbuf_append(&sb, data_of("world"));
    EXPECT_EQ(sb.sb_mb->m_next, nullptr) << "the small append was copied into the tail";
    EXPECT_EQ(sb.sb_cc, 11u);
    // A shared tail is not written into: the second send is linked.
    sb.sb_mb->pkt->use_count = 2;
    sockbuf_append(&sb, data_of("!"));
    sb.sb_mb->pkt->use_count = 1;
    ASSERT_NE(sb.sb_mb->m_next, nullptr);
    sockbuf_append_record(&sb, data_of("next"));
    EXPECT_EQ(contents(sb), "hello world!next");
    EXPECT_EQ(sb.sb_cc, 16u);
    sockbuf_drop(&sb, 3);
    EXPECT_EQ(contents(sb), "lo world!next");
    sockbuf_drop(&sb, 9);  // the whole first record: exactly its end
    EXPECT_EQ(contents(sb), "next");
    EXPECT_EQ(sb.sb_cc, 4u);
    sockbuf_drop(&sb, 4);
    EXPECT_EQ(sb.sb_mb, nullptr);
    EXPECT_EQ(sb.sb_cc, 0u);
    EXPECT_EQ(static_cast<uint32_t>(mbufq.len), in_use) << "every descriptor went back";
  });
}

TEST(SockBuf, AnAddressRecordThatDoesNotFitLeavesTheBufferUnchanged) {
  with_pools([] {
    sockbuf sb{};
    sockbuf_reserve(&sb, 60);
    net_sockaddr_in from{2, 0x3412, 0x0100007F, {}};
    mbuf *first = data_of("0123456789");
    EXPECT_EQ(sockbuf_append_addr(&sb, &from, sizeof from, first), 1);
    EXPECT_EQ(sb.sb_cc, 36u + 10u);
    mbuf *second = data_of("x");
    EXPECT_EQ(sockbuf_append_addr(&sb, &from, sizeof from, second), 0) << "14 bytes free, 36 needed";
    EXPECT_EQ(sb.sb_cc, 46u);
    EXPECT_EQ(sb.sb_mb->m_act, nullptr);
    m_free_chain(second);
    sockbuf_release(&sb);
    EXPECT_EQ(sb.sb_mb, nullptr);
    EXPECT_EQ(sb.sb_hiwat, 0u);
  });
}

// Attaches every socket, and aborts one as TCP does: the socket goes.
int fake_usrreq(sock_record *so, mbuf *, mbuf *, mbuf *) {
  if (so->so_req == NET_PRU_ABORT) sock_free(so);
  return 0;
}
const net_protosw kProto = {
    .pr_type = 1,
    .pr_protocol = 6,
    .pr_flags = 0x0c,
    .pr_input = nullptr,
    .pr_usrreq = fake_usrreq,
    .pr_init = nullptr,
    .pr_fasttimo = nullptr,
    .pr_slowtimo = nullptr,
};

// Up to three halves of its limit pending; past it the oldest incomplete
// connection gives way to the new one, and a queue of completed ones only
// refuses.
TEST(SockState, AFullListenQueueGivesUpItsOldestIncompleteConnection) {
  with_pools([] {
    sock_record head{};
    head.so_qlimit = 2;
    head.so_proto = &kProto;
    head.so_options = SO_ACCEPTCONN | SO_REUSEADDR;
    head.so_family = 2;
    sockbuf_reserve(&head.so_snd, 1000);
    sockbuf_reserve(&head.so_rcv, 2000);
    sock_record *made[4] = {};
    for (auto &so : made) {
      so = sock_new_conn(&head);
      ASSERT_NE(so, nullptr);
    }
    EXPECT_EQ(head.so_q0len, 4) << "4 pending: none given up yet";
    EXPECT_EQ(made[0]->so_options, SO_REUSEADDR);
    EXPECT_EQ(made[0]->so_snd.sb_hiwat, 1000u);
    EXPECT_EQ(made[0]->so_rcv.sb_hiwat, 2000u);
    EXPECT_TRUE(made[0]->so_state & SS_NOFDREF);
    sock_set_connected(made[0]);
    EXPECT_EQ(head.so_q0len, 3);
    EXPECT_EQ(head.so_qlen, 1);
    EXPECT_EQ(head.so_q, made[0]);
    EXPECT_EQ(sock_queue_remove(made[0], 0), 0) << "not on the incomplete queue any more";
    // One past the limit: the oldest incomplete one (made[1]) goes, the
    // completed one stays.
    sock_record *fifth = sock_new_conn(&head);
    ASSERT_NE(fifth, nullptr);
    EXPECT_EQ(head.so_q0, made[2]);
    EXPECT_EQ(head.so_q0len, 3);
    EXPECT_EQ(head.so_q, made[0]);
    for (auto *so : {made[2], made[3], fifth}) sock_set_connected(so);
    EXPECT_EQ(sock_new_conn(&head), nullptr) << "4 completed connections wait for accept";
    EXPECT_EQ(head.so_qlen, 4);
    for (auto *so : {made[0], made[2], made[3], fifth}) sock_free(so);
    EXPECT_EQ(head.so_q0len + head.so_qlen, 0);
    EXPECT_EQ(net_sock_list, nullptr);
  });
}

TEST(SockState, TransitionsSetTheirFlags) {
  sock_record so{};
  so.so_error = 5;
  sock_set_connecting(&so);
  EXPECT_EQ(so.so_state, SS_ISCONNECTING);
  sock_set_disconnected(&so);
  EXPECT_EQ(so.so_state, SS_CONNFAILED | SS_CANTSENDMORE | SS_CANTRCVMORE) << "failed while connecting";
  so.so_state = SS_ISCONNECTING;
  sock_set_connected(&so);
  EXPECT_EQ(so.so_state, SS_ISCONNECTED);
  EXPECT_EQ(so.so_error, 0);
  sock_set_disconnecting(&so);
  EXPECT_EQ(so.so_state, SS_ISCONNECTED | SS_ISDISCONNECTING | SS_CANTSENDMORE | SS_CANTRCVMORE);
  sock_set_disconnected(&so);
  EXPECT_EQ(so.so_state, SS_CANTSENDMORE | SS_CANTRCVMORE);
}

TEST(SockState, AWaitingReaderIsWokenByTheOtherThreadsStateChange) {
  with_pools([] {
    sock_record so{};
    so.so_event = net_event_create();
    ASSERT_NE(so.so_event, nullptr);
    int result = -1;
    // The reader outranks the test body: it runs until it waits.
    kt::thread reader;
    reader.create("reader", 10, [&] { result = sockbuf_wait(&so, &so.so_rcv, SB_WAIT); });
    ASSERT_TRUE(so.so_rcv.sb_flags & SB_WAIT) << "the reader waits";
    ASSERT_EQ(result, -1);
    sock_cant_recv_more(&so);
    EXPECT_EQ(result, 0) << "woken, not timed out";
    EXPECT_EQ(so.so_rcv.sb_flags & SB_WAIT, 0);
    EXPECT_TRUE(so.so_state & SS_CANTRCVMORE);
    net_event_delete(so.so_event);
  });
}

}  // namespace
