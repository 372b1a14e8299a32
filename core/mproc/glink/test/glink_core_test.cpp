// The G-Link core and data path against a scripted remote on a transport of
// the test's own (with intents): negotiation, the open and close handshakes,
// link-state registrations, remote and local intents, fragments, aborts.
#include <string.h>

#include <string>
#include <vector>

#include "glink.h"
#include "glink_test_env.h"
#include "glink_transport.h"
#include "kernel_fixture.h"
#include "sysdrv_test_env.h"

namespace {

// Drives the G-Link core from both ends: the tests call the client API and play the remote by
// calling the core's receive functions directly. The fake transport moves no bytes; it records the
// commands it is handed in F->sent, and a test takes channel and intent ids from there to build
// the remote's answer. What the client callbacks report collects in C and links. run clears those,
// starts the kernel environment and registers a fresh fake, after which a test that opens channels
// calls bring_up.
struct sent_cmd {
  std::string what;
  uint32_t a = 0, b = 0, c = 0;
};

struct fake_xport {
  glink_transport_if_type xif{};
  std::vector<sent_cmd> sent;
  // The vectors made by f_alloc. The fake owns them until its destructor, since f_dealloc frees
  // nothing.
  std::vector<glink_iovec *> iovecs;
  uint32_t tx_budget = 0xFFFFFFFF;  // bytes the transport takes per tx call
  glink_err_type open_rc = 0;       // what sending an open answers
  ~fake_xport() {
    for (glink_iovec *v : iovecs) {
      for (glink_iovec_seg *seg = v->vlist; seg;) {
        glink_iovec_seg *next = seg->next;
        delete[] static_cast<uint8_t *>(seg->data);
        delete seg;
        seg = next;
      }
      delete v;
    }
  }
};
// The core holds a pointer to the xif inside this object, so it stays allocated until the next
// register_fake replaces it.
fake_xport *F;

// Field a is the version for the two version commands and the channel id for channel commands. b
// and c depend on the command: size and id for "intent", id and reuse for "rx_done", intent id and
// bytes taken for "tx".
void log_cmd(const char *what, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) { F->sent.push_back({what, a, b, c}); }

void f_version(glink_transport_if_type *, uint32_t v, uint32_t f) { log_cmd("version", v, f); }
void f_version_ack(glink_transport_if_type *, uint32_t v, uint32_t f) { log_cmd("version_ack", v, f); }
uint32_t f_set_version(glink_transport_if_type *, uint32_t, uint32_t) { return GLINK_CAPABILITY_SIG_SUPPORT; }
glink_err_type f_open(glink_transport_if_type *, uint32_t lcid, const char *, uint32_t prio) {
  // Returns before logging, so an open that was refused leaves no entry in F->sent.
  if (F->open_rc) return F->open_rc;
  log_cmd("open", lcid, prio);
  return 0;
}
glink_err_type f_close(glink_transport_if_type *, uint32_t lcid) {
  log_cmd("close", lcid);
  return 0;
}
void f_ropen_ack(glink_transport_if_type *, uint32_t rcid, uint32_t) { log_cmd("remote_open_ack", rcid); }
void f_rclose_ack(glink_transport_if_type *, uint32_t rcid) { log_cmd("remote_close_ack", rcid); }
// Each local intent's buffer in two halves, as a scatter list.
glink_err_type f_alloc(glink_transport_if_type *, size_t size, glink_rx_intent_type *i) {
  auto *v = new glink_iovec{};
  // A 12-byte intent becomes two 6-byte segments, the second at offset 6, so a packet reaches the
  // core in pieces that are not contiguous. For an odd size the second half is the longer one.
  auto *a = new glink_iovec_seg{nullptr, new uint8_t[size / 2], 0, size / 2};
  auto *b = new glink_iovec_seg{nullptr, new uint8_t[size - size / 2], size / 2, size - size / 2};
  a->next = b;
  v->vlist = a;
  i->iovec = v;
  i->vprovider = glink_iovec_provider;
  F->iovecs.push_back(v);
  return 0;
}
glink_err_type f_dealloc(glink_transport_if_type *, glink_rx_intent_type *) { return 0; }
glink_err_type f_local_intent(glink_transport_if_type *, uint32_t lcid, size_t size, uint32_t liid) {
  log_cmd("intent", lcid, (uint32_t)size, liid);
  return 0;
}
void f_rx_done(glink_transport_if_type *, uint32_t lcid, uint32_t liid, int reuse) {
  log_cmd("rx_done", lcid, liid, (uint32_t)reuse);
}
glink_err_type f_tx(glink_transport_if_type *, uint32_t lcid, glink_tx_pkt_type *pkt) {
  // Takes at most tx_budget bytes and lowers size_remaining by that amount, as a real transport
  // does with a fragment. A budget of 0 leaves the packet unsent, though the call is still logged.
  size_t n = pkt->size_remaining < F->tx_budget ? pkt->size_remaining : F->tx_budget;
  pkt->size_remaining -= n;
  log_cmd("tx", lcid, pkt->iid, (uint32_t)n);
  return 0;
}
glink_err_type f_intent_req(glink_transport_if_type *, uint32_t lcid, size_t size) {
  log_cmd("intent_req", lcid, (uint32_t)size);
  return 0;
}
glink_err_type f_sigs(glink_transport_if_type *, uint32_t lcid, uint32_t sigs) {
  log_cmd("sigs", lcid, sigs);
  return 0;
}
void f_ssr(glink_transport_if_type *) { log_cmd("ssr"); }

uint32_t same_features(glink_transport_if_type *, const glink_core_version_type *, uint32_t f) { return f; }
// Listed in ascending order; the core offers the last entry, version 2, first.
const glink_core_version_type kVersions[] = {{1, 0, same_features}, {2, 0, same_features}};

glink_core_if_type *core() { return F->xif.glink_core_if_ptr; }

void register_fake(uint32_t max_cid = 16) {
  delete F;  // the test before's, whose kernel run has ended
  F = new fake_xport{};
  glink_transport_if_type &x = F->xif;
  x.tx_cmd_version = f_version;
  x.tx_cmd_version_ack = f_version_ack;
  x.set_version = f_set_version;
  x.tx_cmd_ch_open = f_open;
  x.tx_cmd_ch_close = f_close;
  x.tx_cmd_ch_remote_open_ack = f_ropen_ack;
  x.tx_cmd_ch_remote_close_ack = f_rclose_ack;
  x.allocate_rx_intent = f_alloc;
  x.deallocate_rx_intent = f_dealloc;
  x.tx_cmd_local_rx_intent = f_local_intent;
  x.tx_cmd_local_rx_done = f_rx_done;
  x.tx = f_tx;
  x.tx_cmd_rx_intent_req = f_intent_req;
  x.tx_cmd_set_sigs = f_sigs;
  x.ssr = f_ssr;
  x.glink_priority = 100;
  glink_core_transport_cfg_type cfg{"LOOP", "mpss", kVersions, 2, max_cid};
  ASSERT_EQ(glink_register_transport(&x, &cfg), GLINK_STATUS_SUCCESS);
}

void bring_up() {
  core()->link_up(&F->xif);
  // Acknowledges version 2, the one the core offers first, so the link comes up without stepping
  // down.
  core()->rx_cmd_version_ack(&F->xif, 2, 0);
}

// What a client saw.
struct client {
  std::vector<uint32_t> states;
  std::vector<std::string> rx;
  std::vector<const void *> rx_ptrs;
  std::vector<const void *> tx_done, rx_abort, tx_abort;
  std::vector<size_t> new_intents;
};
client C;

void on_state(glink_handle_type, const void *, uint32_t e) { C.states.push_back(e); }
void on_rx(glink_handle_type, const void *, const void *, const void *ptr, size_t size, size_t) {
  C.rx.push_back(std::string(static_cast<const char *>(ptr), size));
  C.rx_ptrs.push_back(ptr);
}
void on_tx_done(glink_handle_type, const void *, const void *pkt_priv, const void *, size_t) {
  C.tx_done.push_back(pkt_priv);
}
void on_rx_abort(glink_handle_type, const void *, const void *p) { C.rx_abort.push_back(p); }
void on_tx_abort(glink_handle_type, const void *, const void *p) { C.tx_abort.push_back(p); }
void on_intent(glink_handle_type, const void *, size_t size) { C.new_intents.push_back(size); }

glink_open_config_type config(const char *name) {
  glink_open_config_type c{};
  c.remote_ss = "mpss";
  c.name = name;
  c.notify_state = on_state;
  c.notify_rx = on_rx;
  c.notify_tx_done = on_tx_done;
  c.notify_rx_abort = on_rx_abort;
  c.notify_tx_abort = on_tx_abort;
  c.notify_rx_intent = on_intent;
  return c;
}

// Opens name and completes both sides (the remote's channel id is rcid).
glink_handle_type open_full(const char *name, uint32_t rcid) {
  glink_open_config_type c = config(name);
  glink_handle_type h = nullptr;
  EXPECT_EQ(glink_open(&c, &h), GLINK_STATUS_SUCCESS);
  // The open is the last command sent at this point, so its first field is the local channel id
  // the core chose.
  uint32_t lcid = F->sent.back().a;
  core()->rx_cmd_ch_open_ack(&F->xif, lcid, 100);
  // The remote's own open completes the other direction. The core answers it, so after open_full
  // the last entry in F->sent is "remote_open_ack" and not the open.
  core()->rx_cmd_ch_remote_open(&F->xif, rcid, name, 100);
  return h;
}

std::vector<std::pair<std::string, uint8_t>> links;
void on_link(glink_link_info_type *info, void *) { links.push_back({info->xport, info->link_state}); }

void run(const std::function<void()> &body) {
  // C and links are globals that outlive a test, so they are emptied before the body runs.
  C = client{};
  links.clear();
  glink_test::run([&] {
    register_fake();
    body();
  }, {false});
}

TEST(GlinkCore, VersionAckWithALowerVersionStepsDownThenTheLinkComesUp) {
  run([] {
    glink_link_id_type early{GLINK_LINK_ID_VER, nullptr, "mpss", on_link, nullptr};
    ASSERT_EQ(glink_register_link_state_cb(&early, nullptr), 0);
    core()->link_up(&F->xif);
    ASSERT_EQ(F->sent.back().what, "version");
    EXPECT_EQ(F->sent.back().a, 2u);  // the newest first
    // The remote answers the offer of 2 with 1. The core must offer 1 in turn and wait for a
    // second ack before it reports the link up.
    core()->rx_cmd_version_ack(&F->xif, 1, 0);
    ASSERT_EQ(F->sent.back().what, "version");
    EXPECT_EQ(F->sent.back().a, 1u);
    EXPECT_TRUE(links.empty());  // negotiating is not up
    core()->rx_cmd_version_ack(&F->xif, 1, 0);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0], (std::pair<std::string, uint8_t>{"LOOP", GLINK_LINK_STATE_UP}));
    // A registration made now is told at once; one for another remote is not.
    glink_link_id_type late{GLINK_LINK_ID_VER, "LOOP", nullptr, on_link, nullptr};
    glink_link_id_type other{GLINK_LINK_ID_VER, nullptr, "rpm", on_link, nullptr};
    ASSERT_EQ(glink_register_link_state_cb(&late, nullptr), 0);
    ASSERT_EQ(glink_register_link_state_cb(&other, nullptr), 0);
    // One call for early and one for late. The registration for "rpm" adds none, as this link is
    // to "mpss".
    EXPECT_EQ(links.size(), 2u);
  });
}

TEST(GlinkCore, UnknownVersionIsAnsweredWithOurOwn) {
  run([] {
    core()->link_up(&F->xif);
    // Version 7 is not in the table, so the ack names the highest one we have, 2.
    core()->rx_cmd_version(&F->xif, 7, 0);
    ASSERT_EQ(F->sent.back().what, "version_ack");
    EXPECT_EQ(F->sent.back().a, 2u);
  });
}

TEST(GlinkCore, OpenHandshakeConnectsOnceAndTheNameIsBusyUntilClosed) {
  run([] {
    glink_open_config_type c = config("DS");
    glink_handle_type h = nullptr;
    EXPECT_EQ(glink_open(&c, &h), GLINK_STATUS_NO_TRANSPORT);  // link not up yet
    bring_up();
    // The same configuration that failed before bring_up now succeeds, so the early refusal left
    // nothing behind that holds the name.
    h = open_full("DS", 7);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(C.states, std::vector<uint32_t>{GLINK_CONNECTED});
    EXPECT_EQ(F->sent.back().what, "remote_open_ack");
    EXPECT_EQ(F->sent.back().a, 7u);
    glink_handle_type h2 = nullptr;
    // A second open of the name on the same remote is refused while the first is connected.
    EXPECT_EQ(glink_open(&c, &h2), GLINK_STATUS_BUSY);
    EXPECT_EQ(glink_close(h), GLINK_STATUS_SUCCESS);
    uint32_t lcid = F->sent.back().a;
    EXPECT_EQ(F->sent.back().what, "close");
    // Both halves have to end: the ack finishes our close, and the remote's close ends its side.
    // The client still hears of it once.
    core()->rx_cmd_ch_close_ack(&F->xif, lcid);
    core()->rx_cmd_ch_remote_close(&F->xif, 7);
    EXPECT_EQ(C.states, (std::vector<uint32_t>{GLINK_CONNECTED, GLINK_LOCAL_DISCONNECTED}));
    EXPECT_EQ(glink_close(h), GLINK_STATUS_INVALID_PARAM);  // the old handle is dead
    // With both sides closed the name can be opened again, using the same configuration.
    EXPECT_EQ(glink_open(&c, &h2), GLINK_STATUS_SUCCESS);
  });
}

TEST(GlinkCore, RemoteOpenFirstBindsTheLocalOpenToTheRemoteRecord) {
  run([] {
    bring_up();
    core()->rx_cmd_ch_remote_open(&F->xif, 9, "DIAG", 100);
    glink_open_config_type c = config("DIAG");
    glink_handle_type h = nullptr;
    ASSERT_EQ(glink_open(&c, &h), GLINK_STATUS_SUCCESS);
    // The remote's open is already on record, but the client is not told of a connection until our
    // own open has been acknowledged.
    EXPECT_TRUE(C.states.empty());
    // This ack alone connects the channel; no second remote open is sent, which shows that the
    // local open joined the existing record.
    core()->rx_cmd_ch_open_ack(&F->xif, F->sent.back().a, 100);
    EXPECT_EQ(C.states, std::vector<uint32_t>{GLINK_CONNECTED});
    EXPECT_EQ(glink_sigs_set(h, 0x5), GLINK_STATUS_SUCCESS);
    EXPECT_EQ(F->sent.back().what, "sigs");
  });
}

// The transport has no room for the open: the client is refused and the
// name stays free, whether or not the remote had opened it first.
TEST(GlinkCore, AnOpenTheTransportCannotSendLeavesTheNameFree) {
  run([] {
    bring_up();
    core()->rx_cmd_ch_remote_open(&F->xif, 9, "DIAG", 100);
    F->open_rc = GLINK_STATUS_OUT_OF_RESOURCES;
    // DIAG already has a record from the remote's open and DS has none, so the loop covers both
    // ways the core has to undo a failed open.
    for (const char *name : {"DIAG", "DS"}) {
      glink_open_config_type c = config(name);
      // A non-null start value, so that the check for null below proves the core cleared the
      // handle.
      glink_handle_type h = reinterpret_cast<glink_handle_type>(1);
      EXPECT_EQ(glink_open(&c, &h), GLINK_STATUS_OUT_OF_RESOURCES) << name;
      EXPECT_EQ(h, nullptr);
    }
    F->open_rc = 0;
    glink_open_config_type c = config("DIAG");
    glink_handle_type h = nullptr;
    ASSERT_EQ(glink_open(&c, &h), GLINK_STATUS_SUCCESS);
    // The remote does not open DIAG again: its earlier open must have survived our failed attempt
    // for this ack to connect the channel.
    core()->rx_cmd_ch_open_ack(&F->xif, F->sent.back().a, 100);
    EXPECT_EQ(C.states, std::vector<uint32_t>{GLINK_CONNECTED});
    EXPECT_EQ(glink_sigs_set(h, 0x1), GLINK_STATUS_SUCCESS);
    c = config("DS");
    EXPECT_EQ(glink_open(&c, &h), GLINK_STATUS_SUCCESS);
  });
}

TEST(GlinkCore, LocalChannelIdsSkipIdsInUseAndWrapBelowTheMaximum) {
  C = client{};
  glink_test::run([] {
    // A maximum of 4 leaves the ids 1, 2 and 3, few enough to run through in one test.
    register_fake(4);
    bring_up();
    std::vector<uint32_t> ids;
    glink_handle_type a = open_full("A", 1);
    ids.push_back(F->sent[F->sent.size() - 2].a);
    open_full("B", 2);
    open_full("C", 3);
    ASSERT_EQ(glink_close(a), 0);
    // Both the ack and the remote close are delivered, so A's record is finished with and its id 1
    // can be handed out again.
    core()->rx_cmd_ch_close_ack(&F->xif, F->sent.back().a);
    core()->rx_cmd_ch_remote_close(&F->xif, 1);
    glink_open_config_type c = config("D");
    glink_handle_type d = nullptr;
    ASSERT_EQ(glink_open(&c, &d), 0);
    EXPECT_EQ(F->sent.back().a, 1u);  // 4 is the maximum: wraps to 1, which is free again
  }, {false});
}

// Ids 1 to 3 under a maximum of 4: a fourth open is refused, and a record
// the remote still holds after the local close gives its id back.
TEST(GlinkCore, WithEveryLocalIdInUseAnOpenIsRefusedAndTheListStaysFree) {
  C = client{};
  glink_test::run([] {
    register_fake(4);
    bring_up();
    glink_handle_type a = open_full("A", 1);
    open_full("B", 2);
    open_full("C", 3);
    glink_open_config_type d = config("D");
    // Starts non-null so that the null check after the refusal means something.
    glink_handle_type h = reinterpret_cast<glink_handle_type>(1);
    EXPECT_EQ(glink_open(&d, &h), GLINK_STATUS_OUT_OF_RESOURCES);
    EXPECT_EQ(h, nullptr);
    // The log line tells this refusal apart from others that return the same status.
    EXPECT_TRUE(sdt::has_line(sdt::read_log("G-LINK ERROR ULOG"), "no free local channel id"));
    // The channel list is free again: the remote's commands go through.
    core()->rx_cmd_remote_sigs(&F->xif, 2, 0x9);
    uint32_t sigs = 0;
    glink_handle_type b = nullptr;
    ASSERT_EQ(glink_sigs_remote_get(a, &sigs), GLINK_STATUS_SUCCESS);
    // A closes here while the remote keeps its side: its id is free again.
    ASSERT_EQ(glink_close(a), 0);
    // No remote close follows, unlike in the test above: the local id must come free on the ack
    // alone.
    core()->rx_cmd_ch_close_ack(&F->xif, F->sent.back().a);
    ASSERT_EQ(glink_open(&d, &h), GLINK_STATUS_SUCCESS);
    EXPECT_EQ(F->sent.back().a, 1u);
    glink_open_config_type e = config("E");
    // D has taken id 1 and B and C still hold 2 and 3, so the ids have run out again.
    EXPECT_EQ(glink_open(&e, &b), GLINK_STATUS_OUT_OF_RESOURCES);
  }, {false});
}

// The link goes down while a close waits for its acknowledgement: the close
// completes at once and the record goes.
TEST(GlinkCore, ALinkDownDuringACloseCompletesIt) {
  run([] {
    bring_up();
    glink_handle_type h = open_full("DS", 7);
    ASSERT_EQ(glink_close(h), GLINK_STATUS_SUCCESS);
    ASSERT_EQ(F->sent.back().what, "close");
    // No close ack was delivered, so the restart has to finish the close in its place.
    glink_ssr("mpss");
    EXPECT_EQ(C.states.back(), GLINK_LOCAL_DISCONNECTED);
    EXPECT_EQ(glink_close(h), GLINK_STATUS_INVALID_PARAM);  // the record is gone
    // Once the link is back the name opens afresh.
    C.states.clear();
    bring_up();
    glink_handle_type again = open_full("DS", 8);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(C.states, std::vector<uint32_t>{GLINK_CONNECTED});
  });
}

TEST(GlinkData, FirstFitRemoteIntentAndNoIntentWithoutTheRequestFlag) {
  run([] {
    bring_up();
    glink_handle_type h = open_full("DS", 7);
    core()->rx_cmd_remote_rx_intent_put(&F->xif, 7, 100, 64);
    core()->rx_cmd_remote_rx_intent_put(&F->xif, 7, 101, 32);
    EXPECT_EQ(C.new_intents, (std::vector<size_t>{64, 32}));
    char data[128] = "hello";
    // 100 bytes fit neither the 64-byte nor the 32-byte intent, and without the request flag the
    // call returns at once. The addresses of single data elements serve as tags to tell packets
    // apart in the callbacks.
    EXPECT_EQ(glink_tx(h, &data[1], data, 100, 0), GLINK_STATUS_NO_REMOTE_INTENT);
    // 20 bytes would fit both intents. The expected id 100 shows that the first in the queue is
    // taken and not the tightest fit, 101.
    ASSERT_EQ(glink_tx(h, &data[0], data, 20, 0), GLINK_STATUS_SUCCESS);
    glink_test::settle();  // the worker sends it
    ASSERT_EQ(F->sent.back().what, "tx");
    EXPECT_EQ(F->sent.back().b, 100u);  // the 64-byte intent, first in the queue
    // The last argument is the reuse flag: it completes the packet and puts intent 100 back for
    // the next one.
    core()->rx_cmd_tx_done(&F->xif, 7, 100, 1);
    EXPECT_EQ(C.tx_done, std::vector<const void *>{&data[0]});
    // Reused: the remote may take the same intent again.
    ASSERT_EQ(glink_tx(h, &data[2], data, 40, 0), GLINK_STATUS_SUCCESS);
    glink_test::settle();
    EXPECT_EQ(F->sent.back().b, 100u);
  });
}

// Without reuse the remote's intent is used up: the next packet finds none.
// With reuse it is offered again (above).
TEST(GlinkData, ATransmitDoneWithoutReuseUsesTheIntentUp) {
  run([] {
    bring_up();
    glink_handle_type h = open_full("DS", 7);
    core()->rx_cmd_remote_rx_intent_put(&F->xif, 7, 100, 64);
    static char data[64];
    ASSERT_EQ(glink_tx(h, &data[0], data, 64, 0), GLINK_STATUS_SUCCESS);
    glink_test::settle();
    core()->rx_cmd_tx_done(&F->xif, 7, 100, 0);
    EXPECT_EQ(C.tx_done, std::vector<const void *>{&data[0]});
    core()->rx_cmd_tx_done(&F->xif, 7, 100, 0);  // a repeat for an intent no longer in use
    // The repeated done must not report the packet a second time, so the count stays at 1.
    EXPECT_EQ(C.tx_done.size(), 1u);
    // Even a single byte is refused, because the one intent the remote gave has been used up.
    EXPECT_EQ(glink_tx(h, &data[1], data, 1, 0), GLINK_STATUS_NO_REMOTE_INTENT);
  });
}

std::vector<std::pair<uint32_t, uint32_t>> g_sigs;
void on_sigs(glink_handle_type, const void *, uint32_t prev, uint32_t curr) { g_sigs.push_back({prev, curr}); }

// The remote's signal word reaches the client with the old and the new
// value; our own word is stored only once it was sent.
TEST(GlinkCore, SignalsBothWays) {
  run([] {
    g_sigs.clear();
    bring_up();
    glink_open_config_type c = config("DS");
    // Opened by hand because config sets no signal callback and open_full has no way to pass one.
    c.notify_rx_sigs = on_sigs;
    glink_handle_type h = nullptr;
    ASSERT_EQ(glink_open(&c, &h), GLINK_STATUS_SUCCESS);
    core()->rx_cmd_ch_open_ack(&F->xif, F->sent.back().a, 100);
    core()->rx_cmd_ch_remote_open(&F->xif, 7, "DS", 100);
    core()->rx_cmd_remote_sigs(&F->xif, 7, 0x3);
    core()->rx_cmd_remote_sigs(&F->xif, 7, 0x1);
    core()->rx_cmd_remote_sigs(&F->xif, 8, 0x7);  // no such channel
    // Two entries for three commands: each change carries the value before it, and the word for
    // channel 8 reaches nobody.
    EXPECT_EQ(g_sigs, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0x3}, {0x3, 0x1}}));
    uint32_t v = 0;
    ASSERT_EQ(glink_sigs_remote_get(h, &v), GLINK_STATUS_SUCCESS);
    EXPECT_EQ(v, 0x1u);
    ASSERT_EQ(glink_sigs_set(h, 0x10), GLINK_STATUS_SUCCESS);
    EXPECT_EQ(F->sent.back().what, "sigs");
    EXPECT_EQ(F->sent.back().b, 0x10u);
    // The local and remote words are kept apart: setting 0x10 here is read back as ours, after the
    // remote's word was read as 0x1.
    ASSERT_EQ(glink_sigs_local_get(h, &v), GLINK_STATUS_SUCCESS);
    EXPECT_EQ(v, 0x10u);
  });
}

TEST(GlinkData, TwoChannelsTakeTurnsFragmentByFragment) {
  run([] {
    bring_up();
    glink_handle_type a = open_full("A", 1), b = open_full("B", 2);
    core()->rx_cmd_remote_rx_intent_put(&F->xif, 1, 10, 256);
    core()->rx_cmd_remote_rx_intent_put(&F->xif, 2, 20, 256);
    // Each 100-byte packet now takes two transport calls of 50 bytes, so the order of the channels
    // becomes visible.
    F->tx_budget = 50;
    static char data[256];
    // Entries before this index belong to the handshakes and are left out of the order.
    size_t before = F->sent.size();
    ASSERT_EQ(glink_tx(a, nullptr, data, 100, 0), 0);
    ASSERT_EQ(glink_tx(b, nullptr, data, 100, 0), 0);
    glink_test::settle();
    std::vector<uint32_t> order;
    for (size_t i = before; i < F->sent.size(); i++)
      if (F->sent[i].what == "tx") order.push_back(F->sent[i].b);
    // The logged field is the remote intent id: 10 belongs to channel A and 20 to B. Had one
    // packet been finished before the other began, the order would be 10, 10, 20, 20.
    EXPECT_EQ(order, (std::vector<uint32_t>{10, 20, 10, 20}));
  });
}

TEST(GlinkData, ThreeFragmentsDeliverOnceAsOneFlatCopyAndReuseRequeues) {
  run([] {
    bring_up();
    glink_handle_type h = open_full("DS", 7);
    ASSERT_EQ(glink_queue_rx_intent(h, nullptr, 12), GLINK_STATUS_SUCCESS);
    ASSERT_EQ(F->sent.back().what, "intent");
    // The core chose this local intent id when it queued the buffer, and the remote names it in
    // each fragment.
    uint32_t liid = F->sent.back().c;
    const char *text = "abcdefghijkl";
    for (int frag = 0; frag < 3; frag++) {
      glink_rx_intent_type *i = core()->rx_get_pkt_ctx(&F->xif, 7, liid);
      ASSERT_NE(i, nullptr);
      // The transport writes the fragment into the intent's two halves.
      for (size_t k = frag * 4; k < frag * 4 + 4u; k++) {
        size_t len = 0;
        auto *p = static_cast<char *>(i->vprovider(i->iovec, k, &len));
        *p = text[k];
      }
      i->pkt_sz = 12;
      // Goes 4, 8, 12 over the three rounds and meets pkt_sz at the last one, the round that also
      // passes the final-fragment flag.
      i->used += 4;
      core()->rx_put_pkt_ctx(&F->xif, 7, i, frag == 2);
      EXPECT_EQ(C.rx.size(), frag == 2 ? 1u : 0u);
    }
    ASSERT_EQ(C.rx.size(), 1u);
    EXPECT_EQ(C.rx[0], "abcdefghijkl");
    // A pointer that was not handed out by notify_rx is refused and leaves the delivered buffer
    // outstanding, so the proper release below still works.
    EXPECT_EQ(glink_rx_done(h, reinterpret_cast<void *>(1), 0), GLINK_STATUS_INVALID_PARAM);
    // The copy is the flat buffer: releasing it with reuse queues the id again.
    ASSERT_EQ(glink_rx_done(h, C.rx_ptrs[0], 1), GLINK_STATUS_SUCCESS);
    EXPECT_EQ(F->sent.back().what, "rx_done");
    EXPECT_EQ(F->sent.back().b, liid);
    EXPECT_EQ(F->sent.back().c, 1u);
    // Finding the intent by the same id again proves that reuse put it back in the queue.
    EXPECT_NE(core()->rx_get_pkt_ctx(&F->xif, 7, liid), nullptr);
  });
}

// A 12-byte intent takes a 12-byte packet (above); a 13-byte one is a
// protocol error of the remote, not a write past the buffer.
TEST(GlinkDataDeathTest, APacketLargerThanItsIntentStopsTheSystem) {
  EXPECT_FATAL(run([] {
    bring_up();
    glink_handle_type h = open_full("DS", 7);
    ASSERT_EQ(glink_queue_rx_intent(h, nullptr, 12), GLINK_STATUS_SUCCESS);
    glink_rx_intent_type *i = core()->rx_get_pkt_ctx(&F->xif, 7, F->sent.back().c);
    ASSERT_NE(i, nullptr);
    i->pkt_sz = 13;
    // No data is written, just the two counters are set to 13, so it is the core's own check of
    // them against the 12-byte intent that stops the run.
    i->used = 13;
    core()->rx_put_pkt_ctx(&F->xif, 7, i, 1);
  }));
}

// Sizes at the limit and one past it: a remote intent that fits exactly is
// taken and one byte more finds none; channel names keep 31 characters;
// link-state names take 31 and refuse 32.
TEST(GlinkCore, SizeLimitsAtTheLimitAndOnePast) {
  run([] {
    bring_up();
    glink_handle_type h = open_full("DS", 7);
    core()->rx_cmd_remote_rx_intent_put(&F->xif, 7, 100, 64);
    static char data[65];
    // Tried before the 64-byte packet, so the refusal comes from the size and not from an intent
    // already taken.
    EXPECT_EQ(glink_tx(h, nullptr, data, 65, 0), GLINK_STATUS_NO_REMOTE_INTENT);
    EXPECT_EQ(glink_tx(h, nullptr, data, 64, 0), GLINK_STATUS_SUCCESS);
    glink_test::settle();
    ASSERT_EQ(F->sent.back().what, "tx");
    EXPECT_EQ(F->sent.back().b, 100u);
    // Names differing only after the 31st character are one name.
    std::string n31a(30, 'a'), n31b(30, 'a'), n32a(31, 'b'), n32b(31, 'b');
    n31a += 'x';
    n31b += 'y';
    n32a += 'x';
    n32b += 'y';
    glink_open_config_type c = config(n31a.c_str());
    glink_handle_type x = nullptr;
    ASSERT_EQ(glink_open(&c, &x), GLINK_STATUS_SUCCESS);
    c.name = n31b.c_str();
    // These two differ at character 31, which is still kept, so they count as separate channels.
    EXPECT_EQ(glink_open(&c, &x), GLINK_STATUS_SUCCESS);
    c.name = n32a.c_str();
    ASSERT_EQ(glink_open(&c, &x), GLINK_STATUS_SUCCESS);
    c.name = n32b.c_str();
    EXPECT_EQ(glink_open(&c, &x), GLINK_STATUS_BUSY);
    glink_link_id_type ok31{GLINK_LINK_ID_VER, n31a.c_str(), n31b.c_str(), on_link, nullptr};
    EXPECT_EQ(glink_register_link_state_cb(&ok31, nullptr), GLINK_STATUS_SUCCESS);
    glink_link_id_type long_xport{GLINK_LINK_ID_VER, n32a.c_str(), nullptr, on_link, nullptr};
    // Link-state names are refused when too long, where a channel name is shortened. The transport
    // name and the remote name are tested separately.
    EXPECT_EQ(glink_register_link_state_cb(&long_xport, nullptr), GLINK_STATUS_INVALID_PARAM);
    glink_link_id_type long_remote{GLINK_LINK_ID_VER, nullptr, n32a.c_str(), on_link, nullptr};
    EXPECT_EQ(glink_register_link_state_cb(&long_remote, nullptr), GLINK_STATUS_INVALID_PARAM);
  });
}

TEST(GlinkData, AnIntentRequestWaitsForTheGrantedIntentOrFailsAtARefusal) {
  run([] {
    bring_up();
    glink_handle_type h = open_full("DS", 7);
    static char data[100];
    // glink_tx blocks while it waits for an intent, so it runs in a thread of its own. rc starts
    // at 1 and keeps that value until the call returns.
    struct sender {
      kt::thread t;
      volatile int rc = 1;
    };
    // Granted: the sender wakes when a large enough intent arrives.
    sender a;
    a.t.create("sender", kt::kMainPriority - 1, [&] { a.rc = glink_tx(h, nullptr, data, 100, GLINK_TX_REQ_INTENT); });
    glink_test::settle();
    ASSERT_EQ(F->sent.back().what, "intent_req");
    EXPECT_EQ(F->sent.back().b, 100u);
    EXPECT_EQ(a.rc, 1);  // still waiting
    // The grant alone does not wake the sender; it still needs an intent of at least 100 bytes to
    // arrive.
    core()->rx_cmd_rx_intent_req_ack(&F->xif, 7, 1);
    core()->rx_cmd_remote_rx_intent_put(&F->xif, 7, 55, 64);  // too small: keeps waiting
    glink_test::settle();
    EXPECT_EQ(a.rc, 1);
    core()->rx_cmd_remote_rx_intent_put(&F->xif, 7, 56, 128);
    glink_test::settle();
    EXPECT_EQ(a.rc, GLINK_STATUS_SUCCESS);
    // Refused: the sender fails at once with no intent.
    sender b;
    b.t.create("sender2", kt::kMainPriority - 1, [&] { b.rc = glink_tx(h, nullptr, data, 100, GLINK_TX_REQ_INTENT); });
    glink_test::settle();
    // The 64-byte intent left from the first half is too small for 100 bytes and the 128-byte one
    // is taken, so this sender has to ask and wait as well.
    EXPECT_EQ(b.rc, 1);
    // A last argument of 0 is the refusal. The sender gives up on it without waiting for an intent
    // or a timeout.
    core()->rx_cmd_rx_intent_req_ack(&F->xif, 7, 0);
    glink_test::settle();
    EXPECT_EQ(b.rc, GLINK_STATUS_NO_REMOTE_INTENT);
  });
}

TEST(GlinkData, AnIntentRequestTimesOutOnTheVirtualClock) {
  run([] {
    bring_up();
    glink_open_config_type c = config("DS");
    // The wait is set per channel at open time, which is why this test fills in the configuration
    // itself instead of using open_full.
    c.rx_intent_req_timeout_ms = 5;
    glink_handle_type h = nullptr;
    ASSERT_EQ(glink_open(&c, &h), 0);
    core()->rx_cmd_ch_open_ack(&F->xif, F->sent.back().a, 100);
    core()->rx_cmd_ch_remote_open(&F->xif, 7, "DS", 100);
    static char data[10];
    // Called from the test's own thread: with nobody left to play the remote, the request can end
    // only by its timeout.
    EXPECT_EQ(glink_tx(h, nullptr, data, 10, GLINK_TX_REQ_INTENT), GLINK_STATUS_TIMEOUT);
    // The pending request is cleared: a later intent does not wake anyone.
    core()->rx_cmd_remote_rx_intent_put(&F->xif, 7, 60, 16);
    // The late intent is still queued and reported to the client like one that nobody asked for.
    EXPECT_EQ(C.new_intents, std::vector<size_t>{16});
  });
}

TEST(GlinkData, CloseAckAbortsQueuedIntentsAndUnsentPackets) {
  run([] {
    bring_up();
    glink_handle_type h = open_full("DS", 7);
    // The address of tag is the intent's private pointer, which must come back unchanged in the
    // abort callback.
    int tag = 0;
    ASSERT_EQ(glink_queue_rx_intent(h, &tag, 16), 0);
    core()->rx_cmd_remote_rx_intent_put(&F->xif, 7, 100, 64);
    char data[8] = {};
    F->tx_budget = 0;  // nothing goes out: the packet stays bound
    ASSERT_EQ(glink_tx(h, &data[3], data, 8, 0), 0);
    ASSERT_EQ(glink_close(h), 0);
    // The ack is what releases the leftovers: the receive buffer the remote never filled and the
    // packet that was not sent are each reported once, with their own pointers.
    core()->rx_cmd_ch_close_ack(&F->xif, F->sent.back().a);
    EXPECT_EQ(C.rx_abort, std::vector<const void *>{&tag});
    EXPECT_EQ(C.tx_abort, std::vector<const void *>{&data[3]});
    EXPECT_EQ(C.states.back(), GLINK_LOCAL_DISCONNECTED);
  });
}

TEST(GlinkCore, RemoteRestartDisconnectsAndCloseThenCompletesAtOnce) {
  run([] {
    bring_up();
    // With neither a transport nor a remote named, the registration matches this link too.
    glink_link_id_type reg{GLINK_LINK_ID_VER, nullptr, nullptr, on_link, nullptr};
    ASSERT_EQ(glink_register_link_state_cb(&reg, nullptr), 0);
    glink_handle_type h = open_full("DS", 7);
    glink_ssr("mpss");
    EXPECT_EQ(F->sent[F->sent.size() - 1].what, "ssr");
    EXPECT_EQ(C.states, (std::vector<uint32_t>{GLINK_CONNECTED, GLINK_REMOTE_DISCONNECTED}));
    EXPECT_EQ(links.back().second, GLINK_LINK_STATE_DOWN);
    // After the restart the handle is still valid but the remote side is gone, so a send gets a
    // different status from the one for a dead handle.
    EXPECT_EQ(glink_tx(h, nullptr, "x", 1, 0), GLINK_STATUS_CH_NOT_FULLY_OPEN);
    // No close ack is delivered: with the remote gone the close finishes within the call itself.
    EXPECT_EQ(glink_close(h), GLINK_STATUS_SUCCESS);
    EXPECT_EQ(C.states.back(), GLINK_LOCAL_DISCONNECTED);
  });
}

TEST(GlinkCore, BadArgumentsAreRefused) {
  run([] {
    glink_open_config_type c = config("DS");
    glink_handle_type h = nullptr;
    c.remote_ss = "nowhere";
    // The link has not been brought up, which for a good name gives GLINK_STATUS_NO_TRANSPORT as
    // in the handshake test; the unknown remote is therefore noticed earlier.
    EXPECT_EQ(glink_open(&c, &h), GLINK_STATUS_INVALID_PARAM);
    EXPECT_EQ(glink_open(nullptr, &h), GLINK_STATUS_INVALID_PARAM);
    EXPECT_EQ(glink_tx(nullptr, nullptr, "x", 1, 0), GLINK_STATUS_INVALID_PARAM);
    EXPECT_EQ(glink_rpm_rx_poll(nullptr), GLINK_STATUS_INVALID_PARAM);
    // The first field holds the version of the structure, and 2 is refused although the rest is
    // well formed.
    glink_link_id_type bad{2, nullptr, nullptr, on_link, nullptr};
    EXPECT_EQ(glink_register_link_state_cb(&bad, nullptr), GLINK_STATUS_INVALID_PARAM);
    EXPECT_EQ(glink_remote_index("cdsp"), 8u);
    EXPECT_EQ(glink_remote_index("xyz"), 9u);
  });
}

}  // namespace
