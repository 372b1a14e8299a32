// The loopback through the RmNet driver the image registers with the data
// links: a datagram to 127.0.0.2 is framed, passes the driver's receive path
// and is delivered on "lo".
#include <gtest/gtest.h>
#include <string.h>

#include "ipv4.h"
#include "net_iface.h"
#include "net_links.h"
#include "net_os.h"
#include "net_test_env.h"
#include "rmnet_bam.h"
#include "udp.h"

namespace {

using net_test::ip;

struct delivery {
  uint32_t count = 0;
  uint8_t data[16] = {};
  uint32_t length = 0;
  net_iface *iface = nullptr;
};

int take(net_pkt *p, void *arg, const udp_src *s) {
  auto *d = static_cast<delivery *>(arg);
  // Cut to the 16 bytes kept, so a longer datagram cannot overrun data.
  d->length = p->pkt_len < sizeof d->data ? p->pkt_len : sizeof d->data;
  net_pkt_read(p, 0, d->data, static_cast<int32_t>(d->length));
  d->iface = s ? s->iface : nullptr;
  d->count++;
  // The callback owns the packet it is given and has to free it.
  net_pkt_free(p);
  return 0;
}

TEST(NetLoopback, ADatagramToTheLoopbackGoesThroughTheRmnetDriversFramingAndReceivePath) {
  // Only the loopback's transmit is given. Without it "lo" would queue the packet directly, and
  // neither framing nor padding would take place.
  const net_data_links links = {.iface_prepare = nullptr, .channel_open = nullptr, .loopback_tx = rmnet_bam_loopback_tx};
  net_stack_data_links_set(&links);
  net_stack_use_data_links();
  net_test::with_stack([] {
    net_iface *lo = net_if_by_name("lo");
    ASSERT_NE(lo, nullptr);
    delivery got;
    udp_conn *c;
    {
      net_lock_guard hold(NET_LOCK_CORE);
      c = udp_open(0, 0, 7070, take, &got);
      ASSERT_NE(c, nullptr);
    }
    const uint32_t octets = lo->mib.ifInOctets;
    const uint8_t payload[5] = {'h', 'e', 'l', 'l', 'o'};  // 33 bytes of IPv4: padded to 36
    {
      net_lock_guard hold(NET_LOCK_CORE);
      net_pkt *p = udp_alloc(sizeof payload, 0, 0);
      ASSERT_NE(p, nullptr);
      memcpy(p->data, payload, sizeof payload);
      p->data_len = p->pkt_len = sizeof payload;
      p->fhost = ip("127.0.0.2");
      EXPECT_EQ(udp_send(7070, 7071, p), 0);
    }
    // Polls for up to 2000 x 10 ms = 20 s, with the core lock released so that the stack can
    // deliver meanwhile.
    for (int i = 0; i < 2000 && got.count == 0; i++) net_sleep_ms(10);
    ASSERT_EQ(got.count, 1u);
    // Had the three pad bytes been taken for data, the length would be 8 instead of 5.
    EXPECT_EQ(got.length, sizeof payload) << "the pad bytes are not the datagram's";
    EXPECT_EQ(memcmp(got.data, payload, sizeof payload), 0);
    EXPECT_EQ(got.iface, lo);
    // 20 bytes of IPv4 header, 8 of UDP and 5 of data make 33, padded to 36, behind 4 bytes of
    // framing: 40 in all.
    EXPECT_EQ(lo->mib.ifInOctets - octets, 4u + 36u) << "the driver's receive path counted its framed bytes";
    net_lock_guard hold(NET_LOCK_CORE);
    // The connection holds a pointer to got, so it is closed before got goes out of scope.
    udp_close(c);
  });
  net_stack_set_tables(nullptr, 0, nullptr, 0);
  // links is local to this test, so its registration is taken back before the test returns.
  net_stack_data_links_set(nullptr);
}

}  // namespace
