// Router sockets between local sockets and a remote node the test plays:
// names, connection, the peer going away, truncation, control sockets,
// time-outs, and a blocked send released by the destination's resume on
// another thread.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>

#include "ipc_router_test_xport.h"
#include "ipcr_socket.h"
#include "kernel_fixture.h"
#include "tx_port.h"
#include "vekt.h"

namespace {

using irt::bytes;
using irt::link;

// The same as link::remote_node's default, so an address built with it leads to the node the test
// plays.
constexpr uint32_t kRemote = 3;
// Instance 1 of this service belongs to the remote server that up() announces at port 7; local
// sockets that bind successfully use other instances.
constexpr uint32_t kSvc = 33;

ipc_router_sockaddr name_addr(uint32_t service, uint32_t instance) {
  ipc_router_sockaddr a{};
  a.family = AF_IPC_ROUTER;
  a.addrtype = IPCR_ADDR_NAME;
  a.address.name.service = service;
  a.address.name.instance = instance;
  return a;
}

ipc_router_sockaddr port_addr(uint32_t node, uint32_t port) {
  ipc_router_sockaddr a{};
  a.family = AF_IPC_ROUTER;
  a.addrtype = IPCR_ADDR_PORT;
  a.address.port.node_id = node;
  a.address.port.port_id = port;
  return a;
}

// The port address of a bound socket, as a lookup finds it.
ipc_router_sockaddr found(uint32_t service, uint32_t instance) {
  ipc_router_sockaddr name = name_addr(service, instance), out{};
  uint32_t count = 1;
  // count goes in as the room in out, and the last argument 0 asks for this exact instance. The
  // check does not stop the test: a failed lookup returns a zeroed address.
  EXPECT_EQ(ipcr_find_all_servers(0, &name, &out, nullptr, &count, 0), 1);
  return out;
}

// Brings the link to the state the tests start from. The hello precedes the announcement, which
// makes port 7 a known destination: a send to a port never announced, such as 99, ends in
// IPCR_ENEVERCONN. Clearing sent lets later counts start at zero.
void up(link &l) {
  l.attach();
  ipc_router_xport_opened(l.xport);
  l.hello();
  l.ctrl(IPC_ROUTER_MSG_NEW_SERVER, kSvc, 1, kRemote, 7);
  l.sent.clear();
}

TEST(IpcrSocket, ArgumentsAndAddresses) {
  irt::with_router([] {
    EXPECT_EQ(ipcr_socket(2, IPCR_SOCK_DGRAM, 0), IPCR_EAFNOSUPPORT);
    EXPECT_EQ(ipcr_socket(AF_IPC_ROUTER, 3, 0), IPCR_EOPNOTSUPP);
    int fd = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    ASSERT_GT(fd, 0);
    ipc_router_sockaddr a = name_addr(kSvc, 1);
    // One byte short of the full address is refused before anything is bound.
    EXPECT_EQ(ipcr_bind(fd, &a, sizeof a - 1), IPCR_EINVAL);
    a.family = 2;
    EXPECT_EQ(ipcr_bind(fd, &a, sizeof a), IPCR_EAFNOSUPPORT);
    ipc_router_sockaddr p = port_addr(kRemote, 7);
    // Only a name can be bound; a socket's port id comes from the router, which is why the tests
    // learn it with found().
    EXPECT_EQ(ipcr_bind(fd, &p, sizeof p), IPCR_EOPNOTSUPP);
    // With no address and no earlier connect there is nowhere to send.
    EXPECT_EQ(ipcr_sendto(fd, "x", 1, 0, nullptr, 0), IPCR_ENODEST);
    EXPECT_EQ(ipcr_sendto(fd, nullptr, 1, 0, &p, sizeof p), IPCR_EINVAL);
    EXPECT_EQ(ipcr_send(99, "x", 1, 0), IPCR_EBADF);
    uint32_t v = 1;
    // Two bytes are too few for the 32-bit option value.
    EXPECT_EQ(ipcr_setsockopt(fd, 1, 1, &v, 2), IPCR_EINVAL);
    EXPECT_EQ(ipcr_setsockopt(fd, 0, 2, &v, 4), IPCR_EOPNOTSUPP);  // not a control socket
    EXPECT_EQ(ipcr_setsockopt(fd, 5, 1, &v, 4), IPCR_EOPNOTSUPP);
    EXPECT_EQ(ipcr_close(fd), 0);
    // The first close gave the descriptor up, so the second no longer finds a socket.
    EXPECT_EQ(ipcr_close(fd), IPCR_EBADF);
  });
}

TEST(IpcrSocket, DatagramsByNameAndByPort) {
  irt::with_router([] {
    int server = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    int client = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    int seq = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_SEQPACKET, 0);
    ASSERT_GT(server, 0);
    ASSERT_GT(client, server);
    ipc_router_sockaddr name = name_addr(kSvc, 2);
    ASSERT_EQ(ipcr_bind(server, &name, sizeof name), 0);
    EXPECT_EQ(ipcr_sendto(client, "hello", 5, 0, &name, sizeof name), 5);
    // A SEQPACKET socket may not send to a name. The refused send queues nothing, so the server
    // later finds just "hello" and "again".
    EXPECT_EQ(ipcr_sendto(seq, "hello", 5, 0, &name, sizeof name), IPCR_ENAMETYPE);
    ipc_router_sockaddr server_addr = found(kSvc, 2);
    // The same server reached by its port address, without a name lookup in the send.
    EXPECT_EQ(ipcr_sendto(client, "again", 5, 0, &server_addr, sizeof server_addr), 5);

    char buf[16] = {};
    ipc_router_sockaddr from{};
    uint32_t from_len = sizeof from;
    // A peek leaves the packet at the head of the queue, so the next receive returns the same
    // "hello".
    EXPECT_EQ(ipcr_recvfrom(server, buf, sizeof buf, IPCR_MSG_PEEK, nullptr, nullptr), 5);
    EXPECT_EQ(ipcr_recvfrom(server, buf, sizeof buf, 0, &from, &from_len), 5);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);
    // The length comes back as the size of the whole socket address, 44 bytes.
    EXPECT_EQ(from_len, 44u);
    EXPECT_EQ(from.family, AF_IPC_ROUTER);
    EXPECT_EQ(from.address.port.node_id, IPC_ROUTER_LOCAL_NODE_ID);
    EXPECT_EQ(ipcr_recv(server, buf, sizeof buf, 0), 5);
    EXPECT_EQ(memcmp(buf, "again", 5), 0);
    EXPECT_EQ(ipcr_recv(server, buf, sizeof buf, IPCR_MSG_DONTWAIT), IPCR_EAGAIN);
    uint32_t count = 0;
    // With no room offered the call still returns the number of matches, 1, while count stays 0
    // because no address was written.
    EXPECT_EQ(ipcr_find_all_servers(0, &name, nullptr, nullptr, &count, 0), 1);
    EXPECT_EQ(count, 0u);
    // The comma expression sets count to 1 just before the call: claiming room for an address
    // without giving an array is an error.
    EXPECT_EQ(ipcr_find_all_servers(0, &name, nullptr, nullptr, (count = 1, &count), 0), IPCR_EINVAL);
    ipc_router_sockaddr other = name_addr(kSvc, 5);
    // Instance 5 was never bound; the match is the server's instance 2.
    EXPECT_EQ(ipcr_find_all_servers(0, &other, nullptr, nullptr, nullptr, 1), 1);  // any instance
    for (int fd : {server, client, seq}) EXPECT_EQ(ipcr_close(fd), 0);
  });
}

TEST(IpcrSocket, ShutdownClosesOneDirectionThenThePort) {
  irt::with_router([] {
    int a = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    int b = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    ipc_router_sockaddr name = name_addr(kSvc, 7);
    ASSERT_EQ(ipcr_bind(b, &name, sizeof name), 0);
    ipc_router_sockaddr to_b = found(kSvc, 7);
    // Direction 1 is sending and 0 is receiving; each is refused on its own afterwards while the
    // descriptor stays open.
    ASSERT_EQ(ipcr_shutdown(a, 1), 0);
    EXPECT_EQ(ipcr_sendto(a, "x", 1, 0, &to_b, sizeof to_b), IPCR_EOPNOTSUPP);
    ASSERT_EQ(ipcr_shutdown(b, 0), 0);
    char buf[4];
    EXPECT_EQ(ipcr_recv(b, buf, sizeof buf, 0), IPCR_EOPNOTSUPP);
    ASSERT_EQ(ipcr_sendto(b, "y", 1, 0, &to_b, sizeof to_b), 1);  // b still sends (to itself, unheard)
    ASSERT_EQ(ipcr_shutdown(b, 1), 0);  // both directions closed: the port and the name go
    // The error changes from IPCR_EOPNOTSUPP to IPCR_EBADF once both directions are shut: the
    // descriptor itself is gone, as after a close.
    EXPECT_EQ(ipcr_send(b, "x", 1, 0), IPCR_EBADF);
    uint32_t count = 0;
    EXPECT_EQ(ipcr_find_all_servers(0, &name, nullptr, nullptr, &count, 0), 0);
    // Only sending was shut on this socket, so it still has to be closed.
    EXPECT_EQ(ipcr_close(a), 0);
    EXPECT_EQ(ipcr_recv(a, buf, sizeof buf, IPCR_MSG_DONTWAIT), IPCR_EBADF);
  });
}

TEST(IpcrSocket, TruncationOnlyWhenAllowed) {
  irt::with_router([] {
    int a = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    int b = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    ipc_router_sockaddr name = name_addr(kSvc, 3);
    ASSERT_EQ(ipcr_bind(b, &name, sizeof name), 0);
    const char msg[21] = "0123456789abcdefghij";
    ASSERT_EQ(ipcr_sendto(a, msg, 20, 0, &name, sizeof name), 20);
    char buf[10];
    // 20 bytes do not fit in 10. Without IPCR_MSG_TRUNC the receive fails and leaves the message
    // queued, so the caller can retry with more room.
    EXPECT_EQ(ipcr_recv(b, buf, sizeof buf, 0), IPCR_EMSGSIZE);
    // The return value is the message's full length, 20, though only 10 bytes were copied; a
    // caller must not take it as the number of valid bytes in buf. The rest is discarded, as the
    // empty queue shows.
    EXPECT_EQ(ipcr_recv(b, buf, sizeof buf, IPCR_MSG_TRUNC), 20);  // still queued until now
    EXPECT_EQ(memcmp(buf, msg, 10), 0);
    EXPECT_EQ(ipcr_recv(b, buf, sizeof buf, IPCR_MSG_DONTWAIT), IPCR_EAGAIN);
    ipcr_close(a);
    ipcr_close(b);
  });
}

TEST(IpcrSocket, ConnectedPeerGoingAwayEndsReceiving) {
  irt::with_router([] {
    int server = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    int client = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    ipc_router_sockaddr name = name_addr(kSvc, 4);
    ASSERT_EQ(ipcr_bind(server, &name, sizeof name), 0);
    ipc_router_sockaddr peer = found(kSvc, 4);
    ASSERT_EQ(ipcr_connect(client, &peer, sizeof peer), 0);
    ipc_router_sockaddr elsewhere = port_addr(kRemote, 7);
    // The refused second connect leaves the first peer in place.
    EXPECT_EQ(ipcr_connect(client, &elsewhere, sizeof elsewhere), IPCR_EISCONN);
    EXPECT_EQ(ipcr_send(client, "ping", 4, 0), 4);  // still to the first peer
    char buf[8];
    EXPECT_EQ(ipcr_recv(server, buf, sizeof buf, 0), 4);

    ipcr_close(server);
    // No block: the receive sees the peer gone, as poll does.
    EXPECT_EQ(ipcr_recv(client, buf, sizeof buf, 0), IPCR_ENOTFOUND);
    // Only IPCR_POLLIN is asked for; the hang-up is reported all the same and counts as a ready
    // entry, even with a zero time-out.
    ipcr_pollfd p{client, IPCR_POLLIN, 0};
    EXPECT_EQ(ipcr_poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents, IPCR_POLLHUP);
    EXPECT_EQ(ipcr_send(client, "ping", 4, 0), IPCR_ENOTFOUND);
    // Neither entry names an open socket, so poll returns -1 instead of a ready count, and marks
    // the unknown descriptor 999.
    ipcr_pollfd bad[2] = {{-1, IPCR_POLLIN, 0}, {999, IPCR_POLLIN, 0}};
    EXPECT_EQ(ipcr_poll(bad, 2, 0), -1);
    EXPECT_EQ(bad[1].revents, IPCR_POLLNVAL);
    ipcr_close(client);
  });
}

TEST(IpcrSocket, ConnectedSocketDropsOthersButReleasesThem) {
  irt::with_router([] {
    link l;
    up(l);
    int s = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    ipc_router_sockaddr peer = port_addr(kRemote, 7);
    ASSERT_EQ(ipcr_connect(s, &peer, sizeof peer), 0);
    ipc_router_sockaddr me{};
    ipc_router_sockaddr name = name_addr(kSvc, 8);
    // Binding a name is just the means to learn the connected socket's port id, which the remote
    // needs as its destination.
    ASSERT_EQ(ipcr_bind(s, &name, sizeof name), 0);
    me = found(kSvc, 8);
    l.data(40, me.address.port.port_id, {1, 2, 3, 4}, true);  // a stranger asking for confirmation
    // The connection is to port 7, so the packet from port 40 is dropped. Its confirmation goes
    // out at once, since no reader will ever take the packet and the stranger would otherwise stay
    // held back.
    EXPECT_EQ(l.of_type(IPC_ROUTER_MSG_RESUME_TX).size(), 1u);
    l.data(7, me.address.port.port_id, {9, 9}, true);
    char buf[4];
    // Two bytes, not the stranger's four: the dropped packet never entered the queue.
    EXPECT_EQ(ipcr_recv(s, buf, sizeof buf, IPCR_MSG_DONTWAIT), 2);
    EXPECT_EQ(l.of_type(IPC_ROUTER_MSG_RESUME_TX).size(), 2u);  // released once it was read
    EXPECT_EQ(ipcr_recv(s, buf, sizeof buf, IPCR_MSG_DONTWAIT), IPCR_EAGAIN);
    ipcr_close(s);
  });
}

TEST(IpcrSocket, ControlSocketHearsItsServiceComeAndGo) {
  irt::with_router([] {
    link l;
    up(l);
    int c = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    uint32_t one = 1, svc = kSvc;
    // The socket becomes a control socket first; the service filter set next applies to what such
    // a socket hears.
    ASSERT_EQ(ipcr_setsockopt(c, 0, IPCR_SO_CONTROL, &one, 4), 0);
    ASSERT_EQ(ipcr_setsockopt(c, 0, IPCR_SO_WATCH_SERVICE, &svc, 4), 0);
    l.ctrl(IPC_ROUTER_MSG_NEW_SERVER, kSvc + 1, 1, kRemote, 9);  // another service: not heard
    l.ctrl(IPC_ROUTER_MSG_NEW_SERVER, kSvc, 2, kRemote, 8);
    l.ctrl(IPC_ROUTER_MSG_REMOVE_CLIENT, kRemote, 9);           // removals of clients always pass
    uint8_t m[IPC_ROUTER_CTRL_MSG_SIZE];
    ipc_router_sockaddr from{};
    uint32_t len = sizeof from;
    // A control message is five 32-bit words, 20 bytes: the type, then for a new server its
    // service, instance, node and port. The first one heard is instance 2, since the announcement
    // made by up() came before this socket existed.
    ASSERT_EQ(ipcr_recvfrom(c, m, sizeof m, IPCR_MSG_DONTWAIT, &from, &len), 20);
    ipc_router_ctrl_msg msg;
    ipc_router_ctrl_msg_parse(m, &msg);
    EXPECT_EQ(msg.type, IPC_ROUTER_MSG_NEW_SERVER);
    EXPECT_EQ(msg.w[0], kSvc);
    EXPECT_EQ(msg.w[1], 2u);
    EXPECT_EQ(msg.w[3], 8u);
    // Control messages carry a node id of their own as sender, not that of the remote node they
    // tell of.
    EXPECT_EQ(from.address.port.node_id, IPCR_CTRL_NODE);
    ASSERT_EQ(ipcr_recv(c, m, sizeof m, IPCR_MSG_DONTWAIT), 20);
    ipc_router_ctrl_msg_parse(m, &msg);
    EXPECT_EQ(msg.type, IPC_ROUTER_MSG_REMOVE_CLIENT);
    // For a removed client the words are node and port, so the port is the second word, not the
    // fourth.
    EXPECT_EQ(msg.w[1], 9u);
    EXPECT_EQ(ipcr_recv(c, m, sizeof m, IPCR_MSG_DONTWAIT), IPCR_EAGAIN);
    // A control socket only receives.
    l.data(40, found(kSvc, 2).address.port.port_id, {1}, false);
    ipcr_close(c);
  });
}

TEST(IpcrSocket, ReceiveAndSendTimeOut) {
  irt::with_router([] {
    link l;
    up(l);
    int s = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    uint32_t ms = 50;
    ASSERT_EQ(ipcr_setsockopt(s, 1, IPCR_SO_RCVTIMEO, &ms, 4), 0);
    ASSERT_EQ(ipcr_setsockopt(s, 1, IPCR_SO_SNDTIMEO, &ms, 4), 0);
    char buf[4];
    EXPECT_EQ(ipcr_recv(s, buf, sizeof buf, 0), IPCR_ETIMEDOUT);
    ipc_router_sockaddr dest = port_addr(kRemote, 7);
    // Ten sends to one destination pass without a resume; the eleventh has to wait for one. The
    // next two lines try it both ways: refused at once with IPCR_EBUSY, then given up after the 50
    // ms set above.
    for (int i = 0; i < 10; i++) ASSERT_EQ(ipcr_sendto(s, "x", 1, 0, &dest, sizeof dest), 1);
    EXPECT_EQ(ipcr_sendto(s, "x", 1, IPCR_MSG_DONTWAIT, &dest, sizeof dest), IPCR_EBUSY);
    EXPECT_EQ(ipcr_sendto(s, "x", 1, 0, &dest, sizeof dest), IPCR_ETIMEDOUT);
    ipc_router_sockaddr nobody = port_addr(kRemote, 99);
    // This port was never announced, so the send fails at once instead of waiting for a resume
    // that could not come.
    EXPECT_EQ(ipcr_sendto(s, "x", 1, 0, &nobody, sizeof nobody), IPCR_ENEVERCONN);
    // A resume nobody waits for comes as an empty message from the destination.
    l.ctrl(IPC_ROUTER_MSG_RESUME_TX, kRemote, 7);
    ipc_router_sockaddr from{};
    uint32_t len = sizeof from;
    // Zero bytes here is a real message, not an error or the end of the stream; its sender address
    // tells which destination can take data again.
    EXPECT_EQ(ipcr_recvfrom(s, buf, sizeof buf, IPCR_MSG_DONTWAIT, &from, &len), 0);
    EXPECT_EQ(from.address.port.port_id, 7u);
    ipcr_close(s);
  });
}

// The blocked sender runs above the test's thread: it blocks at once, and
// the resume the test delivers lets it finish before the test goes on.
TEST(IpcrSocket, BlockedSendIsReleasedByTheDestinationsResume) {
  irt::with_router([] {
    link l;
    up(l);
    int s = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    ipc_router_sockaddr dest = port_addr(kRemote, 7);
    // Uses up what the destination accepts without a resume, so that the thread's send is the one
    // that blocks.
    for (int i = 0; i < 10; i++) ASSERT_EQ(ipcr_sendto(s, "x", 1, 0, &dest, sizeof dest), 1);
    static vekt_signal_t done;
    ASSERT_EQ(vekt_signal_init(&done), VEKT_OK);
    static int result;
    // Assigned here because a static's initialiser would run just once. A one-byte send cannot
    // return 1000, so the value means the call has not returned.
    result = 1000;
    static int fd;
    fd = s;
    // Static: the kernel may still hold the thread's record when the test ends.
    static kt::thread t;
    // A lower number is a higher priority: the sender runs as soon as it is created and reaches
    // its wait before create returns here.
    t.create("ipcr_sender", kt::kMainPriority - 2, [] {
      ipc_router_sockaddr d = port_addr(kRemote, 7);
      result = ipcr_sendto(fd, "y", 1, 0, &d, sizeof d);
      vekt_signal_set(&done, 1);
    });
    EXPECT_EQ(result, 1000);  // blocked
    // The blocked send has put nothing on the link yet; its packet appears as the eleventh only
    // after the resume.
    EXPECT_EQ(l.of_type(IPC_ROUTER_MSG_DATA).size(), 10u);
    l.ctrl(IPC_ROUTER_MSG_RESUME_TX, kRemote, 7);
    uint32_t bits = 0;
    ASSERT_EQ(vekt_signal_wait_timed(&done, 1, VEKT_SIGNAL_ANY, &bits, 60000 * VEKT_COUNTS_PER_MS), VEKT_OK);
    EXPECT_EQ(result, 1);
    std::vector<irt::sent_msg> data = l.of_type(IPC_ROUTER_MSG_DATA);
    ASSERT_EQ(data.size(), 11u);
    EXPECT_EQ(data[10].payload, bytes{'y'});
    // No empty message was queued: the resume went to the blocked sender.
    char buf[4];
    // The opposite of the time-out test, where the resume found no waiter and was queued as an
    // empty message.
    EXPECT_EQ(ipcr_recv(s, buf, sizeof buf, IPCR_MSG_DONTWAIT), IPCR_EAGAIN);
    vekt_signal_destroy(&done);
    ipcr_close(s);
  });
}

TEST(IpcrSocket, PollWakesOnAPacketFromAnotherThread) {
  irt::with_router([] {
    int a = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    static int b;
    b = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    ipc_router_sockaddr name = name_addr(kSvc, 6);
    ASSERT_EQ(ipcr_bind(a, &name, sizeof name), 0);
    ipcr_pollfd p{a, IPCR_POLLIN, 0};
    // Shows that nothing is pending, so the later result of 1 can come only from the other
    // thread's packet.
    EXPECT_EQ(ipcr_poll(&p, 1, 0), 0);
    // A lower-priority thread sends once the test's thread blocks in poll.
    static vekt_signal_t done;
    ASSERT_EQ(vekt_signal_init(&done), VEKT_OK);
    static kt::thread t;
    t.create("ipcr_poker", kt::kMainPriority + 2, [] {
      ipc_router_sockaddr n = name_addr(kSvc, 6);
      ipcr_sendto(b, "z", 1, 0, &n, sizeof n);
      vekt_signal_set(&done, 1);
    });
    // The poker has the lower priority and runs only while this thread waits. The 60 s limit just
    // bounds a failure.
    EXPECT_EQ(ipcr_poll(&p, 1, 60000), 1);
    EXPECT_EQ(p.revents, IPCR_POLLIN);
    uint32_t bits = 0;
    // The packet may wake this thread before the poker has set the signal, so its word is awaited
    // before the signal is destroyed.
    ASSERT_EQ(vekt_signal_wait_timed(&done, 1, VEKT_SIGNAL_ANY, &bits, 60000 * VEKT_COUNTS_PER_MS), VEKT_OK);
    vekt_signal_destroy(&done);
    ipcr_close(a);
    ipcr_close(b);
  });
}

// A reader that polls only to look at its table again: the idle processor
// must not wake for that time-out, and the poll still ends at it and on a
// packet from another thread.
TEST(IpcrSocket, ADeferrablePollLeavesTheIdleProcessorAsleepAndStillEnds) {
  irt::with_router([] {
    int a = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    static int b;
    b = ipcr_socket(AF_IPC_ROUTER, IPCR_SOCK_DGRAM, 0);
    ipc_router_sockaddr name = name_addr(kSvc, 8);
    ASSERT_EQ(ipcr_bind(a, &name, sizeof name), 0);
    static ipcr_pollfd p;
    p = {a, IPCR_POLLIN, 0};
    static std::atomic<int> result;
    // A value no poll here returns, so it serves as "still waiting" for the loops below. The
    // variable is atomic because the poller writes it while this thread reads it.
    result = -100;
    static kt::thread poller;
    // Running above the test's thread, the poller is already waiting when create returns, which
    // the state check on the next line relies on.
    poller.create("ipcr_poller", kt::kMainPriority - 1, [] { result = ipcr_poll_deferrable(&p, 1, 300); });
    ASSERT_EQ(poller.tcb.tx_thread_state, (UINT)TX_EVENT_FLAG) << "the poller waits";
    // All ones means no time-out is due, although the poll has 300 ms to run. The next check asks
    // the kernel port the same in its own 32-bit form.
    EXPECT_EQ(vekt_thread_min_timeout(), ~0ull) << "the idle processor would wake for the poll";
    EXPECT_EQ(tx_port_next_timeout(0), 0xFFFFFFFFul);
    while (result == -100) tx_thread_sleep(1);
    EXPECT_EQ(result, 0) << "the time-out ends the poll";
    // A packet wakes it before its time-out.
    result = -100;
    static kt::thread woken;
    // With 60 s allowed, a result of 1 shows that the packet ended the poll and that a deferrable
    // wait still answers to data.
    woken.create("ipcr_woken", kt::kMainPriority - 1, [] { result = ipcr_poll_deferrable(&p, 1, 60000); });
    // Still waiting before anything is sent, so the wake-up cannot come from an earlier packet.
    ASSERT_EQ(result, -100);
    ipcr_sendto(b, "z", 1, 0, &name, sizeof name);
    while (result == -100) tx_thread_sleep(1);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(p.revents, IPCR_POLLIN);
    ipcr_close(a);
    ipcr_close(b);
  });
}

}  // namespace
