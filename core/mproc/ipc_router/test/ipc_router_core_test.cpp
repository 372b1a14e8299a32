// The router core against a remote node the test plays over its own
// transport: the hello, the name service both ways, flow control, data in
// and out with its length bounds, names served once per link, forwarding,
// clients going away and the link going down. The peer's control messages
// count only for what lies behind its own link.
#include <gtest/gtest.h>

#include "ipc_router_internal.h"
#include "ipc_router_test_xport.h"

namespace {

using irt::bytes;
using irt::link;
using irt::port_log;

constexpr uint32_t kRemote = 3;
constexpr uint32_t kSvc = 15;

// A link that is up, with the remote's server (kSvc, 1) on port 7.
void up(link &l, bool with_server = true) {
  l.attach();
  ipc_router_xport_opened(l.xport);
  l.hello();
  if (with_server) l.ctrl(IPC_ROUTER_MSG_NEW_SERVER, kSvc, 1, kRemote, 7);
  l.sent.clear();
}

TEST(IpcRouterCore, HelloBringsTheLinkUpAndSendsTheNameTable) {
  irt::with_router([] {
    port_log server;
    ASSERT_EQ(server.open(), 0);
    const ipc_router_name name{kSvc, 4};
    ASSERT_EQ(ipc_router_core_reg_server(server.handle, &name), 0);
    link l;
    l.attach();
    EXPECT_TRUE(l.sent.empty());  // nothing before the link is up
    ipc_router_xport_opened(l.xport);
    ASSERT_EQ(l.sent.size(), 1u);
    const irt::sent_msg &hello = l.sent[0];
    EXPECT_EQ(hello.h.type, IPC_ROUTER_MSG_HELLO);
    EXPECT_EQ(hello.h.version, 1u);
    EXPECT_EQ(hello.h.src_port_id, IPC_ROUTER_CONTROL_PORT);
    EXPECT_EQ(ipc_router_hello_checksum(hello.payload.data()), IPC_ROUTER_HELLO_MAGIC);
    EXPECT_EQ(hello.ctrl().w[1], IPC_ROUTER_HELLO_CAPS);

    l.hello();
    // No second hello: one was sent already. Then the table, in version 3.
    ASSERT_EQ(l.sent.size(), 2u);
    EXPECT_EQ(l.sent[1].h.type, IPC_ROUTER_MSG_NEW_SERVER);
    EXPECT_EQ(l.sent[1].h.version, 3u);
    EXPECT_EQ(l.sent[1].h.dst_node_id, kRemote);
    const ipc_router_ctrl_msg m = l.sent[1].ctrl();
    EXPECT_EQ(m.w[0], kSvc);
    EXPECT_EQ(m.w[1], 4u);
    EXPECT_EQ(m.w[2], IPC_ROUTER_LOCAL_NODE_ID);
    EXPECT_EQ(m.w[3], ipc_router_core_port_address(server.handle).port_id);
    EXPECT_EQ(l.xport->remote_node_id, kRemote);
  });
}

TEST(IpcRouterCore, HelloWithoutKnownCapabilitiesIsIgnored) {
  irt::with_router([] {
    port_log server;
    ASSERT_EQ(server.open(), 0);
    const ipc_router_name name{kSvc, 4};
    ASSERT_EQ(ipc_router_core_reg_server(server.handle, &name), 0);
    link l;
    l.attach();
    l.hello(0);
    EXPECT_TRUE(l.sent.empty());  // no hello back, no table
    EXPECT_EQ(l.xport->link_up, 0);
    // A hello of a peer without the checksum still brings the link up, in
    // version 1.
    l.hello(0, false);
    ASSERT_EQ(l.sent.size(), 2u);
    EXPECT_EQ(l.sent[0].h.type, IPC_ROUTER_MSG_HELLO);
    EXPECT_EQ(l.sent[1].h.version, 1u);
  });
}

TEST(IpcRouterCore, RemoteServersReachLocalPortsAndLookups) {
  irt::with_router([] {
    port_log watcher;
    ASSERT_EQ(watcher.open(), 0);
    link l;
    up(l, false);
    l.ctrl(IPC_ROUTER_MSG_NEW_SERVER, kSvc, 1, kRemote, 7);
    l.ctrl(IPC_ROUTER_MSG_NEW_SERVER, kSvc, 0x102, kRemote, 8);
    l.ctrl(IPC_ROUTER_MSG_NEW_SERVER, kSvc, 1, kRemote, 7);  // again: refused, told nobody
    ASSERT_EQ(watcher.count(IPC_ROUTER_EVENT_NEW_SERVER), 2u);
    EXPECT_EQ(watcher.events[0].server.addr.port_id, 7u);
    EXPECT_TRUE(l.sent.empty());  // not sent back where it came from

    ipc_router_server_info info[2];
    uint32_t count = 0, total = 0;
    const ipc_router_name any{kSvc, 0};
    EXPECT_EQ(ipc_router_core_find_all_servers(watcher.handle, &any, nullptr, &count, &total, 0), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(total, 2u);
    count = 1;
    const ipc_router_name low{kSvc, 2};
    EXPECT_EQ(ipc_router_core_find_all_servers(watcher.handle, &low, info, &count, &total, 0xFF), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(info[0].port_id, 8u);

    l.ctrl(IPC_ROUTER_MSG_REMOVE_SERVER, kSvc, 1, kRemote, 7);
    EXPECT_EQ(watcher.count(IPC_ROUTER_EVENT_REMOVE_SERVER), 1u);
    count = 2;
    const ipc_router_name one{kSvc, 1};
    EXPECT_EQ(ipc_router_core_find_all_servers(watcher.handle, &one, info, &count, &total, ~0u), 1);
    EXPECT_EQ(total, 0u);
  });
}

TEST(IpcRouterCore, LocalServersAreAnnouncedAndWithdrawn) {
  irt::with_router([] {
    link l;
    up(l);
    port_log server, other;
    ASSERT_EQ(server.open(), 0);
    ASSERT_EQ(other.open(), 0);
    const ipc_router_name name{kSvc, 9};
    ASSERT_EQ(ipc_router_core_reg_server(server.handle, &name), 0);
    EXPECT_EQ(ipc_router_core_reg_server(server.handle, &name), IPC_ROUTER_STATUS_NO_ROUTE);
    EXPECT_EQ(other.count(IPC_ROUTER_EVENT_NEW_SERVER), 1u);
    EXPECT_EQ(server.count(IPC_ROUTER_EVENT_NEW_SERVER), 0u);  // not told of itself
    ASSERT_EQ(l.of_type(IPC_ROUTER_MSG_NEW_SERVER).size(), 1u);
    ASSERT_EQ(ipc_router_core_dereg_server(server.handle, &name), 0);
    EXPECT_EQ(ipc_router_core_dereg_server(server.handle, &name), IPC_ROUTER_STATUS_FAILURE);
    EXPECT_EQ(other.count(IPC_ROUTER_EVENT_REMOVE_SERVER), 1u);
    ASSERT_EQ(l.of_type(IPC_ROUTER_MSG_REMOVE_SERVER).size(), 1u);
  });
}

TEST(IpcRouterCore, EleventhPacketWithoutCreditIsBusyUntilResume) {
  irt::with_router([] {
    link l;
    up(l);
    port_log client;
    ASSERT_EQ(client.open(), 0);
    const ipc_router_address dest{kRemote, 7};
    for (int i = 1; i <= 10; i++) ASSERT_EQ(ipc_router_core_send(client.handle, &dest, "ping", 4), 0) << i;
    std::vector<irt::sent_msg> data = l.of_type(IPC_ROUTER_MSG_DATA);
    ASSERT_EQ(data.size(), 10u);
    for (int i = 0; i < 10; i++) EXPECT_EQ(data[i].h.confirm_rx, i == 4 ? 1u : 0u) << i;
    EXPECT_EQ(data[0].payload, (bytes{'p', 'i', 'n', 'g'}));
    EXPECT_EQ(ipc_router_core_send(client.handle, &dest, "ping", 4), IPC_ROUTER_STATUS_BUSY);
    EXPECT_EQ(ipc_router_core_send(client.handle, &dest, "ping", 4), IPC_ROUTER_STATUS_BUSY);
    EXPECT_EQ(l.of_type(IPC_ROUTER_MSG_DATA).size(), 10u);

    l.ctrl(IPC_ROUTER_MSG_RESUME_TX, kRemote, 7);
    EXPECT_EQ(client.count(IPC_ROUTER_EVENT_RESUME_TX), 1u);  // told once for both tries
    EXPECT_EQ(client.events.back().addr.port_id, 7u);
    EXPECT_EQ(ipc_router_core_send(client.handle, &dest, "ping", 4), 0);
    // A resume for some other node's port changes nothing here.
    l.ctrl(IPC_ROUTER_MSG_RESUME_TX, kRemote, 99);
    EXPECT_EQ(client.count(IPC_ROUTER_EVENT_RESUME_TX), 1u);
  });
}

TEST(IpcRouterCore, ConfirmedPacketsAreReleasedWithAResume) {
  irt::with_router([] {
    link l;
    up(l);
    port_log server;
    ASSERT_EQ(server.open(), 0);
    const uint32_t port = ipc_router_core_port_address(server.handle).port_id;
    l.data(40, port, {1, 2, 3, 4, 5}, true);
    ASSERT_EQ(server.packets.size(), 1u);
    EXPECT_EQ(server.packets[0].data, (bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(server.packets[0].src.node_id, kRemote);
    EXPECT_EQ(server.packets[0].src.port_id, 40u);
    EXPECT_EQ(server.packets[0].confirm, 1u);
    ASSERT_EQ(ipc_router_core_read_done(server.handle, &server.packets[0].src), 0);
    std::vector<irt::sent_msg> resume = l.of_type(IPC_ROUTER_MSG_RESUME_TX);
    ASSERT_EQ(resume.size(), 1u);
    EXPECT_EQ(resume[0].h.dst_node_id, kRemote);
    EXPECT_EQ(resume[0].h.dst_port_id, IPC_ROUTER_CONTROL_PORT);
    EXPECT_EQ(resume[0].ctrl().w[0], IPC_ROUTER_LOCAL_NODE_ID);
    EXPECT_EQ(resume[0].ctrl().w[1], port);
    const ipc_router_address unknown{9, 1};
    EXPECT_EQ(ipc_router_core_read_done(server.handle, &unknown), IPC_ROUTER_STATUS_INVALID_MEM);
  });
}

TEST(IpcRouterCore, DataLengthMustLieBetweenSizeAndSizePlusFour) {
  struct length_case {
    int32_t delta;
    bool delivered;
  } cases[] = {{-1, false}, {0, true}, {1, true}, {4, true}, {5, false}};
  for (const length_case &c : cases) {
    irt::with_router([&] {
      link l;
      up(l);
      port_log server;
      ASSERT_EQ(server.open(), 0);
      l.data(40, ipc_router_core_port_address(server.handle).port_id, {1, 2, 3, 4, 5, 6, 7, 8}, false,
             IPC_ROUTER_LOCAL_NODE_ID, c.delta == 0 ? 0 : c.delta);
      EXPECT_EQ(server.packets.size(), c.delivered ? 1u : 0u) << c.delta;
    });
  }
}

TEST(IpcRouterCore, PortIdsAndOpenArguments) {
  irt::with_router([] {
    port_log p[6];
    for (uint32_t i = 1; i <= 5; i++) ASSERT_EQ(p[i].open(i), 0);
    ASSERT_EQ(p[0].open(0), 0);
    EXPECT_EQ(ipc_router_core_port_address(p[0].handle).port_id, 6u);
    EXPECT_EQ(ipc_router_core_port_address(p[0].handle).node_id, IPC_ROUTER_LOCAL_NODE_ID);
    port_log dup;
    EXPECT_EQ(dup.open(3), IPC_ROUTER_STATUS_BUSY);
    EXPECT_EQ(dup.open(IPC_ROUTER_PORT_RESERVED), IPC_ROUTER_STATUS_INVALID_PARAM);
    port_log highest;
    EXPECT_EQ(highest.open(IPC_ROUTER_PORT_RESERVED - 1), 0);  // the last id that can be opened
    ipc_router_port_handle h;
    EXPECT_EQ(ipc_router_core_open(&h, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
              IPC_ROUTER_STATUS_INVALID_PARAM);
  });
}

// Automatic ids live in the 16 bits a version-3 header carries, below the
// ids that widen to reserved ones on receipt: the last one is handed out,
// the next open wraps past 0 and past the ids still in use, and a reply over
// a version-3 link reaches the port it names.
TEST(IpcRouterCore, AutomaticPortIdsWrapWithinSixteenBitsAndSkipThoseInUse) {
  irt::with_router([] {
    link l;
    up(l);
    l.wire_version = 3;
    port_log held;
    ASSERT_EQ(held.open(), 0);
    ASSERT_EQ(ipc_router_core_port_address(held.handle).port_id, 1u);
    const uint32_t last = IPC_ROUTER_V3_SHORT_RESERVED - 1;
    uint32_t given = 1;
    for (uint32_t want = 2; want <= last && given + 1 == want; want++) {
      port_log brief;
      ASSERT_EQ(brief.open(), 0);
      given = ipc_router_core_port_address(brief.handle).port_id;
      ASSERT_EQ(ipc_router_core_close(brief.handle), 0);
    }
    EXPECT_EQ(given, last);
    port_log next;
    ASSERT_EQ(next.open(), 0);
    EXPECT_EQ(ipc_router_core_port_address(next.handle).port_id, 2u);  // 1 is still held
    l.data(40, 2, {1, 2, 3, 4});
    ASSERT_EQ(next.packets.size(), 1u);
    EXPECT_EQ(next.packets[0].src.port_id, 40u);
    EXPECT_TRUE(held.packets.empty());
  });
}

TEST(IpcRouterCore, LocalDeliveryWithFlowControl) {
  irt::with_router([] {
    port_log a, b;
    ASSERT_EQ(a.open(), 0);
    ASSERT_EQ(b.open(), 0);
    const ipc_router_address to_b = ipc_router_core_port_address(b.handle);
    for (int i = 0; i < 10; i++) ASSERT_EQ(ipc_router_core_send(a.handle, &to_b, "x", 1), 0);
    EXPECT_EQ(ipc_router_core_send(a.handle, &to_b, "x", 1), IPC_ROUTER_STATUS_BUSY);
    ASSERT_EQ(b.packets.size(), 10u);
    EXPECT_EQ(b.packets[4].confirm, 1u);
    EXPECT_EQ(b.packets[0].data, bytes{'x'});
    ASSERT_EQ(ipc_router_core_read_done(b.handle, &b.packets[4].src), 0);
    EXPECT_EQ(a.count(IPC_ROUTER_EVENT_RESUME_TX), 1u);
    EXPECT_EQ(ipc_router_core_send(a.handle, &to_b, "x", 1), 0);
    const ipc_router_address nobody{IPC_ROUTER_LOCAL_NODE_ID, 999};
    EXPECT_EQ(ipc_router_core_send(a.handle, &nobody, "x", 1), IPC_ROUTER_STATUS_INVALID_ADDR);
  });
}

TEST(IpcRouterCore, NamedDataCrossesALinkOnceAndReachesEachLocalServer) {
  irt::with_router([] {
    link l;
    up(l);
    l.ctrl(IPC_ROUTER_MSG_NEW_SERVER, kSvc, 1, kRemote, 8);  // a second server of the name behind the link
    port_log local, sender;
    ASSERT_EQ(local.open(), 0);
    ASSERT_EQ(sender.open(), 0);
    const ipc_router_name name{kSvc, 1};
    ASSERT_EQ(ipc_router_core_reg_server(local.handle, &name), 0);
    ASSERT_EQ(ipc_router_core_reg_server(sender.handle, &name), 0);
    l.sent.clear();
    ASSERT_EQ(ipc_router_core_send_to_name(sender.handle, &name, "hi", 2), 0);
    std::vector<irt::sent_msg> out = l.of_type(IPC_ROUTER_MSG_DATA_TO_NAME);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload, (bytes{'h', 'i'}));
    EXPECT_EQ(local.packets.size(), 1u);
    EXPECT_EQ(sender.packets.size(), 0u);  // never to the sender itself
    // From the link: to the local servers only, never back.
    l.sent.clear();
    l.to_name(40, kSvc, 1, {7});
    EXPECT_EQ(local.packets.size(), 2u);
    EXPECT_EQ(sender.packets.size(), 1u);
    EXPECT_TRUE(l.sent.empty());
  });
}

TEST(IpcRouterCore, PacketsForOtherNodesNeverGoBackOnTheirLink) {
  irt::with_router([] {
    link l;
    up(l);
    l.ctrl(IPC_ROUTER_MSG_NEW_SERVER, kSvc, 2, 4, 1);  // node 4 lies behind the same link
    l.sent.clear();
    l.data(40, 1, {1, 2, 3, 4}, false, 4);
    l.data(40, 5, {1, 2, 3, 4}, false, 9);
    EXPECT_TRUE(l.sent.empty());
  });
}

TEST(IpcRouterCore, ClosedPortsAreAnnouncedWhereTheirPacketsWent) {
  irt::with_router([] {
    link l;
    up(l);
    port_log client, watcher;
    ASSERT_EQ(client.open(), 0);
    ASSERT_EQ(watcher.open(), 0);
    const ipc_router_address dest{kRemote, 7};
    ASSERT_EQ(ipc_router_core_send(client.handle, &dest, "ping", 4), 0);
    const uint32_t port = ipc_router_core_port_address(client.handle).port_id;
    port_log *own = &client;
    ASSERT_EQ(ipc_router_core_close(client.handle), 0);
    std::vector<irt::sent_msg> gone = l.of_type(IPC_ROUTER_MSG_REMOVE_CLIENT);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].ctrl().w[0], IPC_ROUTER_LOCAL_NODE_ID);
    EXPECT_EQ(gone[0].ctrl().w[1], port);
    EXPECT_EQ(watcher.count(IPC_ROUTER_EVENT_REMOVE_CLIENT), 1u);
    EXPECT_EQ(own->count(IPC_ROUTER_EVENT_CLOSED), 1u);
    // A port that never sent tells no link.
    l.sent.clear();
    ASSERT_EQ(ipc_router_core_close(watcher.handle), 0);
    EXPECT_TRUE(l.of_type(IPC_ROUTER_MSG_REMOVE_CLIENT).empty());
  });
}

TEST(IpcRouterCore, RemoteClientGoneTakesItsServersWithIt) {
  irt::with_router([] {
    link l;
    up(l);
    port_log watcher;
    ASSERT_EQ(watcher.open(), 0);
    l.ctrl(IPC_ROUTER_MSG_REMOVE_CLIENT, kRemote, 7);
    EXPECT_EQ(watcher.count(IPC_ROUTER_EVENT_REMOVE_CLIENT), 1u);
    EXPECT_EQ(watcher.count(IPC_ROUTER_EVENT_REMOVE_SERVER), 1u);
    const ipc_router_address dest{kRemote, 7};
    EXPECT_EQ(ipc_router_core_send(watcher.handle, &dest, "x", 1), IPC_ROUTER_STATUS_INVALID_ADDR);
  });
}

// The peer speaks for the ports behind its link only: it cannot close,
// resume or impersonate this node's ports, nor claim a server here.
TEST(IpcRouterCore, PeerControlMessagesCannotTouchLocalPorts) {
  irt::with_router([] {
    link l;
    up(l);
    port_log mine, watcher;
    ASSERT_EQ(mine.open(), 0);
    ASSERT_EQ(watcher.open(), 0);
    const uint32_t port = ipc_router_core_port_address(mine.handle).port_id;
    l.ctrl(IPC_ROUTER_MSG_REMOVE_CLIENT, IPC_ROUTER_LOCAL_NODE_ID, port);
    EXPECT_EQ(watcher.count(IPC_ROUTER_EVENT_REMOVE_CLIENT), 0u);
    EXPECT_EQ(mine.count(IPC_ROUTER_EVENT_CLOSED), 0u);
    l.ctrl(IPC_ROUTER_MSG_NEW_SERVER, kSvc, 5, IPC_ROUTER_LOCAL_NODE_ID, port);
    EXPECT_EQ(watcher.count(IPC_ROUTER_EVENT_NEW_SERVER), 0u);
    l.data(40, port, {1, 2, 3, 4}, false, IPC_ROUTER_LOCAL_NODE_ID, 0, IPC_ROUTER_LOCAL_NODE_ID);
    EXPECT_TRUE(mine.packets.empty());
    // The port still works.
    const ipc_router_address dest{kRemote, 7};
    EXPECT_EQ(ipc_router_core_send(mine.handle, &dest, "x", 1), 0);
  });
}

TEST(IpcRouterCore, LinkDownForgetsEverythingLearntThroughIt) {
  irt::with_router([] {
    link l;
    up(l);
    port_log watcher;
    ASSERT_EQ(watcher.open(), 0);
    const ipc_router_address dest{kRemote, 7};
    ASSERT_EQ(ipc_router_core_send(watcher.handle, &dest, "x", 1), 0);
    l.ctrl(IPC_ROUTER_MSG_BYE, 0, 0);
    EXPECT_EQ(watcher.count(IPC_ROUTER_EVENT_REMOVE_SERVER), 1u);
    EXPECT_GE(watcher.count(IPC_ROUTER_EVENT_REMOVE_CLIENT), 1u);
    EXPECT_EQ(ipc_router_core_send(watcher.handle, &dest, "x", 1), IPC_ROUTER_STATUS_INVALID_ADDR);
    EXPECT_EQ(l.xport->link_up, 0);
    // It comes up again with a new hello.
    l.sent.clear();
    ipc_router_xport_opened(l.xport);
    l.hello();
    l.ctrl(IPC_ROUTER_MSG_NEW_SERVER, kSvc, 1, kRemote, 7);
    EXPECT_EQ(ipc_router_core_send(watcher.handle, &dest, "x", 1), 0);
  });
}

TEST(IpcRouterCore, AHelloTheLinkLostBeforeItsAnswerIsSentAgainOnTheNextOpen) {
  irt::with_router([] {
    link l;
    l.attach();
    ipc_router_xport_opened(l.xport);
    ASSERT_EQ(l.of_type(IPC_ROUTER_MSG_HELLO).size(), 1u);
    // The channel goes before the peer answered; the next one must greet
    // the peer again, or neither side ever brings the link up.
    ipc_router_xport_closed(l.xport);
    ipc_router_xport_opened(l.xport);
    EXPECT_EQ(l.of_type(IPC_ROUTER_MSG_HELLO).size(), 2u);
  });
}

}  // namespace
