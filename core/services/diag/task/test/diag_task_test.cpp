// The diagnostic task as the host sees it: requests decoded from framed and
// unframed input, bad input dropped without losing the next request, the
// switch to unframed packets and back, and the task's own services.
#include "diag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diag_test_env.h"
#include "diagbuf.h"
#include "diagcomm_port.h"
#include "npa.h"
#include "npa_resource.h"
#include "rcevt.h"

namespace {

using dgt::bytes;

// An unregistered plain command: its answer is error 19 echoing it.
const bytes kProbe = {0x7B, 0x01, 0x02};
const bytes kProbeAnswer = {19, 0x7B, 0x01, 0x02};
const bytes kHdlcOff = {75, 18, 0x18, 0x02, 1};
const bytes kHdlcOffAnswer = {75, 18, 0x18, 0x02, 1, 0};

TEST(DiagTask, BadFrameCheckIsDroppedCountedAndTheNextRequestIsServed) {
  dgt::isolated([] {
    bytes bad = dgt::framed({0x7B, 0x09});
    bad[0] ^= 0x40;
    dgt::send_raw(bad);
    dgt::send(kProbe);
    EXPECT_EQ(dgt::wait_prefix({19}), kProbeAnswer);
    EXPECT_EQ(diag_rx_bad_frame_count(), 1u);
    // The dropped request got no answer of its own.
    for (const bytes &p : dgt::host().packets) EXPECT_NE(p, (bytes{19, 0x7B ^ 0x40, 0x09}));
  });
}

TEST(DiagTask, EscapeAtTheEndOfOneChunkAppliesToTheFirstByteOfTheNext) {
  dgt::isolated([] {
    bytes request = {0x7B, 0x7E, 0x05};
    bytes f = dgt::framed(request);
    ASSERT_EQ(f[1], 0x7D);
    dgt::send_raw(bytes(f.begin(), f.begin() + 2));
    dgt::send_raw(bytes(f.begin() + 2, f.end()));
    EXPECT_EQ(dgt::wait_prefix({19}), (bytes{19, 0x7B, 0x7E, 0x05}));
    EXPECT_EQ(diag_rx_bad_frame_count(), 0u);
  });
}

TEST(DiagTask, OneChunkWithSeveralRequestsGetsEveryOneAnswered) {
  dgt::isolated([] {
    bytes chunk;
    for (uint8_t i = 0; i < 3; i++) {
      bytes f = dgt::framed({0x7B, i});
      chunk.insert(chunk.end(), f.begin(), f.end());
    }
    dgt::send_raw(chunk);
    for (uint8_t i = 0; i < 3; i++) EXPECT_EQ(dgt::wait_prefix({19}), (bytes{19, 0x7B, i})) << (int)i;
  });
}

TEST(DiagTask, SwitchToUnframedAnswersFramedThenServesUnframedUntilDtrDrops) {
  dgt::isolated([] {
    dgt::send(kHdlcOff);
    // The answer still comes framed: the host reads it in the framing it asked in.
    EXPECT_EQ(dgt::wait_prefix({75, 18}), kHdlcOffAnswer);
    EXPECT_TRUE(dgt::host().unframed);
    dgt::send_unframed(kProbe);
    EXPECT_EQ(dgt::wait_prefix({19}), kProbeAnswer);
    EXPECT_EQ(dgt::host().outbound.back(), 0x7E);

    // A tool that goes and comes back speaks HDLC again.
    diagcomm_sio_conn_changed(false);
    dgt::idle(10);
    EXPECT_EQ(diagbuf_hdlc_off(), 0);
    diagcomm_sio_conn_changed(true);
    dgt::host().unframed = false;
    dgt::send(kProbe);
    EXPECT_EQ(dgt::wait_prefix({19}), kProbeAnswer);
  });
}

TEST(DiagTask, UnframedModeReturnsToHdlcAfterMoreThan500BadBytes) {
  dgt::isolated([] {
    dgt::send(kHdlcOff);
    ASSERT_EQ(dgt::wait_prefix({75, 18}), kHdlcOffAnswer);
    // The first bad input only starts the watch; the next ones are counted.
    dgt::send_raw(bytes(10, 0x55));
    dgt::send_raw(bytes(300, 0x55));
    dgt::idle(1);
    EXPECT_EQ(diagbuf_hdlc_off(), 1);
    dgt::send_raw(bytes(201, 0x55));
    dgt::idle(1);
    EXPECT_EQ(diagbuf_hdlc_off(), 0);
    dgt::host().unframed = false;
    dgt::send(kProbe);
    EXPECT_EQ(dgt::wait_prefix({19}), kProbeAnswer);
  });
}

TEST(DiagTask, UnframedModeReturnsToHdlcWhenNoGoodPacketFollowsBadInput) {
  dgt::isolated([] {
    dgt::send(kHdlcOff);
    ASSERT_EQ(dgt::wait_prefix({75, 18}), kHdlcOffAnswer);
    // An HDLC frame is not an unframed packet: the watch starts, and after
    // 500 ms without a good packet the link is HDLC again.
    dgt::send(kProbe);
    dgt::idle(400);
    EXPECT_EQ(diagbuf_hdlc_off(), 1);
    dgt::idle(200);
    EXPECT_EQ(diagbuf_hdlc_off(), 0);
    dgt::host().unframed = false;
    dgt::send(kProbe);
    EXPECT_EQ(dgt::wait_prefix({19}), kProbeAnswer);
  });
}

TEST(DiagTask, HdlcOffCommandOfWrongLengthIsAnsweredWithError21) {
  dgt::isolated([] {
    bytes req = {75, 18, 0x18, 0x02, 1, 0};
    dgt::send(req);
    bytes expect = {21};
    expect.insert(expect.end(), req.begin(), req.end());
    EXPECT_EQ(dgt::wait_prefix({21}), expect);
    EXPECT_EQ(diagbuf_hdlc_off(), 0);
  });
}

TEST(DiagTask, SecondStartOfTheTaskBodyReturnsAtOnce) {
  dgt::isolated([] {
    diag_task(0);
    dgt::send(kProbe);
    EXPECT_EQ(dgt::wait_prefix({19}), kProbeAnswer);
  });
}

void idle_cb_a(void *) {}
void idle_cb_b(void *p) { ++*static_cast<int *>(p); }

TEST(DiagTask, IdleProcessingHoldsTenCallbacksAndRunsThemAfterEveryPass) {
  dgt::isolated([] {
    static int runs = 0;
    ASSERT_TRUE(diag_idle_processing_register(idle_cb_b, &runs));
    EXPECT_TRUE(diag_idle_processing_register(idle_cb_b, &runs)); // already there: no second slot
    static diag_idle_processing_ftype others[] = {
        [](void *) {}, [](void *) {}, [](void *) {}, [](void *) {}, [](void *) {},
        [](void *) {}, [](void *) {}, [](void *) {}, [](void *) {},
    };
    for (auto cb : others) EXPECT_TRUE(diag_idle_processing_register(cb, nullptr));
    EXPECT_FALSE(diag_idle_processing_register(idle_cb_a, nullptr));
    dgt::send(kProbe);
    ASSERT_EQ(dgt::wait_prefix({19}), kProbeAnswer);
    EXPECT_GT(runs, 0);
    EXPECT_FALSE(diag_idle_processing_unregister(idle_cb_b, nullptr)); // only the exact pair
    EXPECT_TRUE(diag_idle_processing_unregister(idle_cb_b, &runs));
    EXPECT_TRUE(diag_idle_processing_register(idle_cb_a, nullptr));
  });
}

TEST(DiagTask, MaskChangesWithin60MsAreAnnouncedOnce) {
  dgt::isolated([] {
    EXPECT_TRUE(diag_mask_change_notify(1));
    EXPECT_TRUE(diag_mask_change_notify(1));
    EXPECT_TRUE(diag_mask_change_notify(2));
    EXPECT_FALSE(diag_mask_change_notify(3));
    dgt::idle(30);
    EXPECT_EQ(rcevt_getcount_name("diag:log_mask_change"), 0u);
    dgt::idle(100);
    EXPECT_EQ(rcevt_getcount_name("diag:log_mask_change"), 1u);
    EXPECT_EQ(rcevt_getcount_name("diag:msg_mask_change"), 1u);
  });
}

TEST(DiagTask, PresetIdOtherThanOneIsRefusedAndChangesNothing) {
  dgt::isolated([] {
    EXPECT_FALSE(diag_set_preset_id(2));
    EXPECT_EQ(diag_get_preset_id(), 1);
    EXPECT_TRUE(diag_set_preset_id(1));
  });
}

TEST(DiagTask, RequestHeapRefusesWhatCannotFitButStillServesWhatCan) {
  dgt::isolated([] {
    bytes big(2000, 0x7B);
    EXPECT_FALSE(diag_queue_request(big.data(), (uint32_t)big.size(), nullptr, nullptr));
    void *a = diag_request_malloc(600);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(diag_request_malloc(600), nullptr);
    // The failure is remembered, and a request that fits is not refused.
    void *b = diag_request_malloc(100);
    EXPECT_NE(b, nullptr);
    diag_request_free(b);
    diag_request_free(a);
    EXPECT_NE(a = diag_request_malloc(600), nullptr);
    diag_request_free(a);
  });
}

TEST(DiagFilter, AllowListByCommandAndSubsystemCode) {
  const struct {
    bytes request;
    bool allowed;
  } cases[] = {
      {{0}, true},          {{124}, true},        {{130}, true},         {{31}, false},
      {{75, 18, 96, 0}, true}, {{75, 18, 0x05, 0x02}, false}, {{75, 12, 0, 1}, true},
      {{75, 4, 15, 0}, true},  {{75, 4, 1, 0}, false},        {{75, 19, 1, 0}, true},
      {{75, 18}, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(diagpkt_filter_allowed(c.request.data(), (uint32_t)c.request.size()), c.allowed)
        << (int)c.request[0] << " " << c.request.size();
}

} // namespace

namespace {

// Stands in for the processor's voltage resource; it records each state it
// is driven to. Beside the tests, not on a body's stack: NPA keeps it.
std::vector<npa_resource_state> g_vdd_states;
npa_resource_state record_vdd(npa_resource *, npa_client *, npa_resource_state state) {
  g_vdd_states.push_back(state);
  return state;
}
npa_resource_definition g_vdd_res;
npa_node_definition g_vdd_node;

void define_vdd() {
  g_vdd_states.clear();
  g_vdd_res = {"/core/cpu/vdd", "on", 1, &npa_plugin_max, 0, nullptr, nullptr, nullptr, nullptr};
  g_vdd_node = {"/core/cpu/vdd", record_vdd, 0, nullptr, 0, nullptr, 1, &g_vdd_res};
  npa_resource_state initial = 0;
  npa_define_node(&g_vdd_node, &initial, nullptr, nullptr);
}

TEST(DiagCpuVote, HostRequestsHoldTheProcessorUpThroughTheDiagClient) {
  dgt::isolated([] {
    define_vdd();
    // Both clients come with the resource.
    std::vector<std::string> clients;
    for (npa_client *c = g_vdd_res.handle->clients; c; c = c->next) clients.push_back(c->name);
    std::sort(clients.begin(), clients.end());
    EXPECT_EQ(clients, (std::vector<std::string>{"DIAGTEST_NPA_CLIENT", "DIAG_NPA_CLIENT"}));
    // The first request marks host activity; from the next on, serving one
    // holds the processor up until it is answered.
    dgt::send(kProbe);
    EXPECT_EQ(dgt::wait_prefix({19}), kProbeAnswer);
    g_vdd_states.clear();
    dgt::send(kProbe);
    EXPECT_EQ(dgt::wait_prefix({19}), kProbeAnswer);
    dgt::idle(10);
    // Held while the request is decoded and again while its answer drains;
    // every vote is taken back.
    ASSERT_GE(g_vdd_states.size(), 2u);
    for (size_t i = 0; i < g_vdd_states.size(); i++) EXPECT_EQ(g_vdd_states[i], i % 2 ? 0u : 1u) << i;
    EXPECT_EQ(g_vdd_states.size() % 2, 0u);
    EXPECT_EQ(diag_busy_mask_get() & 1u, 0u);
  });
}

TEST(DiagCpuVote, ClearedVoteFlagLeavesTheResourceAlone) {
  dgt::isolated([] {
    define_vdd();
    diag_set_cpu_vote_flag(0);
    for (int i = 0; i < 2; i++) {
      dgt::send(kProbe);
      EXPECT_EQ(dgt::wait_prefix({19}), kProbeAnswer);
    }
    dgt::idle(10);
    EXPECT_EQ(g_vdd_states, (std::vector<npa_resource_state>{0}));  // the initial state only
  });
}

// The environment's boot twice in this one process, as one case after
// another meets it: the second boot finds the timer services and the host
// port fresh, and the task serves as on the first.
TEST(DiagTask, ASecondBootInTheSameProcessServesAsTheFirst) {
  for (int boot = 0; boot < 2; boot++)
    dgt::run([&] {
      EXPECT_TRUE(dgt::host().packets.empty()) << boot;
      dgt::send(kProbe);
      EXPECT_EQ(dgt::wait_prefix({19}), kProbeAnswer) << boot;
      EXPECT_EQ(diag_rx_bad_frame_count(), 0u) << boot;
    });
}

}  // namespace
