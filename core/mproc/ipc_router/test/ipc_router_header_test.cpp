// The router's wire headers and packets: both versions as the wire carries
// them, the 32-bit destination option of a name, the hello checksum, and
// headers cut short.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "ipc_router_test_xport.h"
#include "ipc_router_xport.h"

namespace {

using irt::bytes;

// Gives the wire bytes of a header. The packet starts empty with IPC_ROUTER_HEADROOM in front, and
// the copy takes the first buffer only, so the result is the whole header only while it stays in
// that one buffer.
bytes encoded(const ipc_router_header &h) {
  ipc_router_packet *p = ipc_router_packet_new(IPC_ROUTER_HEADROOM, 0);
  EXPECT_EQ(ipc_router_header_encode(&h, &p), 0);
  bytes b(p->data, p->data + p->used);
  ipc_router_packet_free(p);
  return b;
}

TEST(IpcRouterHeader, BothVersionsAsTheWireCarriesThem) {
  irt::with_router([] {
    ipc_router_header v1{1, 1, 2, 0x10, 1, 5, 3, 0x20};
    bytes b = encoded(v1);
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[16], 1);  // confirm-receive word
    EXPECT_EQ(b[20], 5);
    EXPECT_EQ(ipc_router_header_total_length(b.data(), (uint32_t)b.size()), 40u);  // 5 bytes padded to 8

    ipc_router_header v3{3, 1, 2, 0x10, 1, 8, 3, 0xFFFFFFFE};
    b = encoded(v3);
    // The ids shrink to 16 bits, low byte first: port 0xFFFFFFFE leaves as FE FF. Byte 2 carries
    // the confirm flag, and byte 3, the count of option words, is 0 here.
    EXPECT_EQ(b, (bytes{3, 1, 1, 0, 8, 0, 0, 0, 2, 0, 0x10, 0, 3, 0, 0xFE, 0xFF}));
    ipc_router_header back{};
    uint32_t n = 0;
    ASSERT_EQ(ipc_router_header_parse(b.data(), (uint32_t)b.size(), &back, &n), 0);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(back.dst_port_id, IPC_ROUTER_CONTROL_PORT);  // the control port survives 16 bits
    EXPECT_EQ(back.confirm_rx, 1u);

    // A name too wide for 16 bits travels in a destination option.
    ipc_router_header name{3, IPC_ROUTER_MSG_DATA_TO_NAME, 2, 7, 0, 4, 0x12345, 1};
    b = encoded(name);
    ASSERT_EQ(b.size(), 28u);
    // Three option words follow the fixed part: 16 + 3 * 4 = 28 bytes. The option repeats its own
    // length in words at byte 16, and the short destination field holds 0xFF filler.
    EXPECT_EQ(b[3], 3);
    EXPECT_EQ(b[12], 0xFF);
    EXPECT_EQ(b[16], 3);
    EXPECT_EQ(b[17], 8);
    ASSERT_EQ(ipc_router_header_parse(b.data(), (uint32_t)b.size(), &back, &n), 0);
    EXPECT_EQ(n, 28u);
    EXPECT_EQ(back.dst_node_id, 0x12345u);
    EXPECT_EQ(back.dst_port_id, 1u);
    EXPECT_EQ(ipc_router_header_total_length(b.data(), 16), 0u);  // options not yet in view
    // 28 header bytes plus a payload of 4, which needs no padding.
    EXPECT_EQ(ipc_router_header_total_length(b.data(), 28), 32u);
  });
}

TEST(IpcRouterHeader, CutAndMalformedHeadersAreRefused) {
  irt::with_router([] {
    bytes v1 = encoded({1, 1, 2, 3, 0, 0, 3, 4});
    bytes v3 = encoded({3, IPC_ROUTER_MSG_DATA_TO_NAME, 2, 7, 0, 4, 0x12345, 1});
    ipc_router_header h;
    for (uint32_t n = 0; n < v1.size(); n++) EXPECT_NE(ipc_router_header_parse(v1.data(), n, &h, nullptr), 0) << n;
    // Cuts from 16 to 27 bytes hold the whole fixed part but not all the options it announces, so
    // the parser has to check both lengths.
    for (uint32_t n = 0; n < v3.size(); n++) EXPECT_NE(ipc_router_header_parse(v3.data(), n, &h, nullptr), 0) << n;
    bytes bad = v3;
    bad[16] = 0;  // an option of no words would never end
    EXPECT_NE(ipc_router_header_parse(bad.data(), (uint32_t)bad.size(), &h, nullptr), 0);
    bad = v3;
    bad[16] = 4;  // an option longer than the options
    EXPECT_NE(ipc_router_header_parse(bad.data(), (uint32_t)bad.size(), &h, nullptr), 0);
    bad = v1;
    bad[0] = 2;
    EXPECT_NE(ipc_router_header_parse(bad.data(), (uint32_t)bad.size(), &h, nullptr), 0);
  });
}

// The sum is taken with the magic standing in the first word, then replaces it there. The checksum
// reads the formatted bytes and not the struct, so the message must be formatted again after the
// word changes.
TEST(IpcRouterHeader, HelloChecksumGivesTheMagicToItsReceiver) {
  ipc_router_ctrl_msg m{IPC_ROUTER_MSG_HELLO, {IPC_ROUTER_HELLO_MAGIC, IPC_ROUTER_HELLO_CAPS, 0, 0}};
  uint8_t b[IPC_ROUTER_CTRL_MSG_SIZE];
  ipc_router_ctrl_msg_format(&m, b);
  m.w[0] = ipc_router_hello_checksum(b);
  ipc_router_ctrl_msg_format(&m, b);
  EXPECT_EQ(ipc_router_hello_checksum(b), IPC_ROUTER_HELLO_MAGIC);
  b[8] ^= 1;
  EXPECT_NE(ipc_router_hello_checksum(b), IPC_ROUTER_HELLO_MAGIC);
}

TEST(IpcRouterPacket, ChainsPushPullTrimAndGuard) {
  irt::with_router([] {
    ipc_router_packet *p = ipc_router_packet_new(4, 2);
    ASSERT_EQ(ipc_router_packet_append(&p, "abcdef", 6), 0);  // overflows into a second buffer
    ASSERT_NE(p->next, nullptr);
    ASSERT_EQ(ipc_router_packet_push(&p, "1234", 4), 0);     // fits the headroom
    ASSERT_EQ(ipc_router_packet_push(&p, "xy", 2), 0);       // a new first buffer
    EXPECT_EQ(ipc_router_packet_length(p), 12u);
    // Peek does not join buffers: the first one holds only "xy", so three bytes in a row are not
    // to be had.
    EXPECT_EQ(ipc_router_packet_peek(p, 3), nullptr);
    ipc_router_packet *flat = ipc_router_packet_dup(p);
    EXPECT_EQ(bytes(flat->data, flat->data + flat->used), (bytes{'x', 'y', '1', '2', '3', '4', 'a', 'b', 'c', 'd', 'e', 'f'}));
    uint8_t out[5];
    // The pull runs over the end of the "xy" buffer into the next, and takes the packet by address
    // because the head of the chain may change.
    EXPECT_EQ(ipc_router_packet_pull(&p, out, 5), 5u);
    EXPECT_EQ(memcmp(out, "xy123", 5), 0);
    // Trim keeps the front: of the 7 bytes left, "4abcdef", "4ab" stays, and the next pull asks
    // for 5 but gets 3.
    ipc_router_packet_trim(p, 3);
    EXPECT_EQ(ipc_router_packet_length(p), 3u);
    EXPECT_EQ(ipc_router_packet_pull(&p, out, 5), 3u);
    EXPECT_EQ(memcmp(out, "4ab", 3), 0);
    ipc_router_packet_free(p);

    static int released;
    released = 0;  // a static for the lambda, this run's own
    // Static, like the counter, because the release callback captures nothing and can still name
    // it.
    static uint8_t owned[8] = {1, 2, 3};
    ipc_router_packet *w = ipc_router_packet_attach(owned, 3, [](void *d, void *c) {
      EXPECT_EQ(d, owned);
      released += *static_cast<int *>(c);
    }, &released);
    static int one = 1;
    // The callback gets the cookie the packet holds when it is freed, so it adds 1. With the
    // counter's own address it would add 0 to 0, and a call could not be told from none.
    w->cookie = &one;
    // The count is compared with its value just before, so corruptions counted earlier do not
    // matter.
    const uint32_t before = ipc_router_packet_corruptions();
    flat->guard = 0;
    ipc_router_packet_free(flat);
    EXPECT_EQ(ipc_router_packet_corruptions(), before + 1);
    ipc_router_packet_free(w);
    EXPECT_EQ(released, 1);
  });
}

}  // namespace
