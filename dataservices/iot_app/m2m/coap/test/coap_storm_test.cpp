// A storm of one confirmable request's copies while the IP stack is short
// of packet buffers: the task's answers to the copies never wait for
// buffers under the engine mutex, so a second thread that needs the mutex
// (the LwM2M client's receive task, sending its answer) gets it at once.
// The socket send is the test's own (linked in place of zubo_sendto): short
// of buffers, it fails a send that may not wait and makes any other wait
// as the socket layer does, polling until buffers come back or a bound.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "coap_engine.h"
#include "kernel_fixture.h"
#include "zubo_socket.h"

namespace {

constexpr uint32_t kWaitBoundMs = 1000;

bool g_short;          // the stack has no packet buffers to give
uint32_t g_sent;       // datagrams that left
uint32_t g_refused;    // sends refused at once
uint32_t g_waited;     // sends that waited for buffers
uint32_t g_waited_held;  // of those, made holding the engine mutex

uint32_t g_taken;
coap_packet *g_request;
void take(uint32_t, void *message, uint32_t) {
  g_taken++;
  g_request = static_cast<coap_packet *>(message);
}

// CON GET /3/0/0, message id 0x2345, token 5A 5B.
std::vector<uint8_t> request() { return {0x42, 0x01, 0x23, 0x45, 0x5A, 0x5B, 0xB1, '3', 0x01, '0', 0x01, '0'}; }

}  // namespace

extern "C" int32_t __wrap_zubo_sendto(int32_t, const void *, int32_t len, int32_t flags, const void *, uint32_t) {
  if (g_short && (flags & ZUBO_MSG_DONTWAIT)) {
    g_refused++;
    return -1;
  }
  if (g_short) {
    g_waited++;
    if (coap_engine_held()) g_waited_held++;
    const uint32_t start = coap_now_ms();
    while (g_short && coap_now_ms() - start < kWaitBoundMs) tx_thread_sleep(1);
    if (g_short) return -1;
  }
  g_sent++;
  return len;
}

namespace {

TEST(CoapStorm, CopiesAnsweredUnderTheEngineMutexNeverWaitForBuffers) {
  kt::run([] {
    coap_engine_reset();
    coap_session s{};
    s.sock = 3;
    s.client_id = 0x51;
    s.exchange_lifetime = 247;
    s.ack_timeout = 2, s.max_retransmit = 4;
    s.receive_cb = take;
    vekt_mutex_t session_mutex{};
    vekt_pimutex_init(&session_mutex);
    s.mutex = &session_mutex;
    const uint8_t peer[COAP_SOCKADDR_LEN] = {ZUBO_AF_INET, 0};
    s.conn = coap_connection_new(3, peer, 16);
    ASSERT_NE(s.conn, nullptr);
    coap_session_list = &s;
    g_short = false, g_sent = g_refused = g_waited = g_waited_held = g_taken = 0;
    g_request = nullptr;

    // One pass of the task for one datagram: both mutexes held, as it
    // holds them.
    auto pass = [&](std::vector<uint8_t> d) {
      coap_mutex_lock(coap_engine_mutex, "test", __LINE__);
      coap_mutex_lock(s.mutex, "test", __LINE__);
      coap_handle_packet(&s, d.data(), static_cast<uint32_t>(d.size()), s.conn);
      coap_mutex_unlock(s.mutex, "test", __LINE__);
      coap_mutex_unlock(coap_engine_mutex, "test", __LINE__);
    };
    pass(request());
    ASSERT_EQ(g_taken, 1u);

    // The receive task: it looks the session up under the engine mutex to
    // send its answer; it starts while the storm runs.
    uint32_t looked_up_ms = 0, storm_start_ms = 0;
    bool looked_up = false;
    kt::thread receiver;
    ASSERT_EQ(receiver.create("lwm2m_cmdq", kt::kMainPriority, [&] {
      const uint32_t asked = coap_now_ms();
      looked_up = coap_find_session_by_client_id(s.client_id) == &s;
      looked_up_ms = coap_now_ms() - asked;
    }, 0xFFFF, TX_DONT_START), TX_SUCCESS);

    g_short = true;
    storm_start_ms = coap_now_ms();
    pass(request());
    tx_thread_resume(&receiver.tcb);
    for (int k = 0; k < 200; k++) {
      pass(request());
      tx_thread_relinquish();
    }
    const uint32_t storm_ms = coap_now_ms() - storm_start_ms;
    EXPECT_EQ(g_taken, 1u) << "a copy is not handed on";
    EXPECT_EQ(g_waited_held, 0u) << "sends that waited for buffers under the engine mutex";
    EXPECT_EQ(g_refused, 201u) << "each copy's answer was tried once and dropped";
    EXPECT_LT(storm_ms, kWaitBoundMs) << "the storm's passes waited";
    EXPECT_TRUE(looked_up) << "the receive task never got the engine mutex";
    EXPECT_LT(looked_up_ms, kWaitBoundMs / 2) << "the receive task waited for the engine mutex";

    // Buffers back: the next copy is answered.
    g_short = false;
    const uint32_t before = g_sent;
    pass(request());
    EXPECT_GT(g_sent, before) << "a copy after the storm is answered";

    EXPECT_EQ(tx_thread_terminate(&receiver.tcb), TX_SUCCESS);
    tx_thread_delete(&receiver.tcb);
    while (coap_transaction *t = s.transactions) {
      coap_transaction_remove(&s, t);
      coap_transaction_free(t, nullptr);
    }
    coap_free_received(&s, g_request);
    coap_exchanges_clear(&s);
    coap_session_list = nullptr;
    coap_connection_free(s.conn);
    vekt_pimutex_destroy(&session_mutex);
  });
}

}  // namespace
