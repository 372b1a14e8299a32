// Channel migration between two transports to one remote, each of the
// test's own: a channel that allows migration follows the priority both
// sides agree on, one that does not stays, and the clone left on the old
// transport closes there without the client hearing of it.
#include <string.h>

#include <string>
#include <vector>

#include "glink.h"
#include "glink_internal.h"
#include "glink_test_env.h"
#include "glink_transport.h"

namespace {

struct sent_cmd {
  std::string what;
  uint32_t a = 0, b = 0;
  bool operator==(const sent_cmd &) const = default;
};

struct fake {
  glink_transport_if_type xif{};  // first: the callbacks find the fake from it
  std::vector<sent_cmd> sent;
};
fake FAST, SLOW;  // priorities 50 and 100

fake *of(glink_transport_if_type *x) { return reinterpret_cast<fake *>(x); }
void f_version(glink_transport_if_type *, uint32_t, uint32_t) {}
void f_version_ack(glink_transport_if_type *, uint32_t, uint32_t) {}
uint32_t f_set_version(glink_transport_if_type *, uint32_t, uint32_t) { return GLINK_CAPABILITY_SIG_SUPPORT; }
glink_err_type f_open(glink_transport_if_type *x, uint32_t lcid, const char *, uint32_t prio) {
  of(x)->sent.push_back({"open", lcid, prio});
  return 0;
}
glink_err_type f_close(glink_transport_if_type *x, uint32_t lcid) {
  of(x)->sent.push_back({"close", lcid, 0});
  return 0;
}
void f_ropen_ack(glink_transport_if_type *x, uint32_t rcid, uint32_t prio) {
  of(x)->sent.push_back({"remote_open_ack", rcid, prio});
}
void f_rclose_ack(glink_transport_if_type *x, uint32_t rcid) { of(x)->sent.push_back({"remote_close_ack", rcid, 0}); }
glink_err_type f_alloc(glink_transport_if_type *, size_t, glink_rx_intent_type *) { return 0; }
glink_err_type f_dealloc(glink_transport_if_type *, glink_rx_intent_type *) { return 0; }
glink_err_type f_tx(glink_transport_if_type *x, uint32_t lcid, glink_tx_pkt_type *pkt) {
  of(x)->sent.push_back({"tx", lcid, (uint32_t)pkt->size_remaining});
  pkt->size_remaining = 0;
  return 0;
}
void f_ssr(glink_transport_if_type *) {}
uint32_t same(glink_transport_if_type *, const glink_core_version_type *, uint32_t f) { return f; }
const glink_core_version_type kVersions[] = {{1, 2, same}};

glink_core_if_type *core(fake &f) { return f.xif.glink_core_if_ptr; }

void add(fake &f, const char *name, uint32_t prio) {
  f = fake{};
  glink_transport_if_type &x = f.xif;
  x.tx_cmd_version = f_version;
  x.tx_cmd_version_ack = f_version_ack;
  x.set_version = f_set_version;
  x.tx_cmd_ch_open = f_open;
  x.tx_cmd_ch_close = f_close;
  x.tx_cmd_ch_remote_open_ack = f_ropen_ack;
  x.tx_cmd_ch_remote_close_ack = f_rclose_ack;
  x.allocate_rx_intent = f_alloc;
  x.deallocate_rx_intent = f_dealloc;
  x.tx = f_tx;
  x.ssr = f_ssr;
  x.glink_priority = prio;
  glink_core_transport_cfg_type cfg{name, "mpss", kVersions, 1, 16};
  ASSERT_EQ(glink_register_transport(&x, &cfg), GLINK_STATUS_SUCCESS);
  core(f)->link_up(&x);
  core(f)->rx_cmd_version_ack(&x, 1, 2);
}

std::vector<uint32_t> states;
void on_state(glink_handle_type, const void *, uint32_t e) { states.push_back(e); }
void on_rx(glink_handle_type, const void *, const void *, const void *, size_t, size_t) {}
void on_tx_done(glink_handle_type, const void *, const void *, const void *, size_t) {}

glink_handle_type open_on(const char *xport, uint32_t options) {
  glink_open_config_type c{};
  c.transport = xport;
  c.remote_ss = "mpss";
  c.name = "DS";
  c.options = options;
  c.notify_state = on_state;
  c.notify_rx = on_rx;
  c.notify_tx_done = on_tx_done;
  glink_handle_type h = nullptr;
  EXPECT_EQ(glink_open(&c, &h), GLINK_STATUS_SUCCESS);
  return h;
}

void run(const std::function<void()> &body) {
  states.clear();
  glink_test::run(
      [&] {
        add(FAST, "FAST", 50);
        add(SLOW, "SLOW", 100);
        body();
      },
      glink_test::options{false});
}

TEST(GlinkMigration, AChannelWithoutTheOptionStaysWhateverPriorityTheRemoteSends) {
  run([] {
    glink_handle_type h = open_on("SLOW", 0);
    ASSERT_EQ(SLOW.sent, (std::vector<sent_cmd>{{"open", 1, 100}}));
    // The remote names the better transport in both its open and its ack.
    core(SLOW)->rx_cmd_ch_remote_open(&SLOW.xif, 4, "DS", 50);
    core(SLOW)->rx_cmd_ch_open_ack(&SLOW.xif, 1, 50);
    EXPECT_EQ(states, std::vector<uint32_t>{GLINK_CONNECTED});
    EXPECT_EQ(SLOW.sent, (std::vector<sent_cmd>{{"open", 1, 100}, {"remote_open_ack", 4, 100}}));
    EXPECT_TRUE(FAST.sent.empty());
    ASSERT_EQ(glink_tx(h, nullptr, "x", 1, 0), GLINK_STATUS_NO_REMOTE_INTENT);  // still on SLOW, no intent there
  });
}

TEST(GlinkMigration, AnAckNamingTheBetterTransportMovesTheChannelAndTheOldCloseReachesOnlyPlaceholders) {
  run([] {
    glink_handle_type h = open_on("SLOW", GLINK_OPT_INITIAL_XPORT);
    // The open already names the best transport's priority.
    ASSERT_EQ(SLOW.sent, (std::vector<sent_cmd>{{"open", 1, 50}}));
    core(SLOW)->rx_cmd_ch_open_ack(&SLOW.xif, 1, 50);
    // Closed on the old transport for the old id, opened on the new one.
    EXPECT_EQ(SLOW.sent, (std::vector<sent_cmd>{{"open", 1, 50}, {"close", 1, 0}}));
    ASSERT_EQ(FAST.sent, (std::vector<sent_cmd>{{"open", 1, 50}}));
    // The old close completes through the clone: the client hears nothing.
    core(SLOW)->rx_cmd_ch_close_ack(&SLOW.xif, 1);
    EXPECT_TRUE(states.empty());
    // The remote follows on the new transport; the same handle is connected.
    core(FAST)->rx_cmd_ch_open_ack(&FAST.xif, 1, 50);
    core(FAST)->rx_cmd_ch_remote_open(&FAST.xif, 6, "DS", 50);
    EXPECT_EQ(states, std::vector<uint32_t>{GLINK_CONNECTED});
    EXPECT_EQ(FAST.sent.back(), (sent_cmd{"remote_open_ack", 6, 50}));
    core(FAST)->rx_cmd_remote_rx_intent_put(&FAST.xif, 6, 3, 16);
    ASSERT_EQ(glink_tx(h, nullptr, "hello", 5, 0), GLINK_STATUS_SUCCESS);
    glink_test::settle();
    EXPECT_EQ(FAST.sent.back(), (sent_cmd{"tx", 1, 5}));
    EXPECT_EQ(SLOW.sent.size(), 2u);
    ASSERT_EQ(glink_close(h), GLINK_STATUS_SUCCESS);
    EXPECT_EQ(FAST.sent.back(), (sent_cmd{"close", 1, 0}));
  });
}

TEST(GlinkMigration, ARemoteOpenIsAcknowledgedWhereItCameAndTheChannelMovesWhenTheBestBeatsItsPriority) {
  run([] {
    open_on("SLOW", GLINK_OPT_INITIAL_XPORT);
    SLOW.sent.clear();
    // The remote's 100 is the channel's own transport: it stays.
    core(SLOW)->rx_cmd_ch_remote_open(&SLOW.xif, 4, "DS", 100);
    EXPECT_EQ(SLOW.sent, (std::vector<sent_cmd>{{"remote_open_ack", 4, 100}}));
    EXPECT_TRUE(FAST.sent.empty());
    core(SLOW)->rx_cmd_ch_remote_close(&SLOW.xif, 4);
    SLOW.sent.clear();
    // A priority the best transport (50) is above: acknowledged on SLOW with
    // the target's priority, then closed there and opened on FAST.
    core(SLOW)->rx_cmd_ch_remote_open(&SLOW.xif, 5, "DS", 10);
    EXPECT_EQ(SLOW.sent, (std::vector<sent_cmd>{{"remote_open_ack", 5, 50}, {"close", 1, 0}}));
    EXPECT_EQ(FAST.sent, (std::vector<sent_cmd>{{"open", 1, 50}}));
    EXPECT_TRUE(states.empty() || states.back() != GLINK_LOCAL_DISCONNECTED);
  });
}

}  // namespace
