// The agent's SMS path against the modem peer's SMS service: a message
// set into the scenario at run time reaches the SMS manager by transfer
// route (and is acknowledged) or stored (and is read and then deleted, a
// burst of them whole), and a server's message lands in the agent's push
// handle.
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "call_path_env.h"
#include "ds_log_lines.h"
#include "lwm2m_sms_manager.h"
#include "lwm2m_sms_nimb.h"
#include "nimb_os.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_sms_push.h"
#include "ostra_lwm2m_utils_debug.h"

namespace {

using cpe::eventually;
using cpe::run_on_thread;

std::mutex g_m;
std::vector<std::string> g_lines;
uint8_t tap(const char *, uint32_t, uint32_t, uint32_t, const char *text) {
  std::lock_guard<std::mutex> l(g_m);
  g_lines.push_back(text ? text : "");
  return 1;
}
bool traced(const std::string &part) {
  std::lock_guard<std::mutex> l(g_m);
  for (const auto &x : g_lines)
    if (x.find(part) != std::string::npos) return true;
  return false;
}

int32_t device(uint32_t item, char *out, uint32_t size) {
  snprintf(out, size, "%s", item == 13 ? "356938035643809" : "HX300.01.00");
  return 0;
}

uint8_t pending(int32_t h) {
  uint8_t n = 0;
  run_on_thread([&] { n = ostra_lwm2m_sms_push_pending(h); });
  return n;
}

// 8-bit, from +393401234567, a CoAP message of 5 bytes.
const char kPdu[] = "00040C919343103254760004221130214500400544010001B1";

// The SMS manager over the nimb API on the call path with the modem peer's
// scenario, a push handle that takes messages from kPdu's sender, and
// every state reset after body.
void with_sms_manager(const char *dir, const char *scenario, const std::function<void(int32_t)> &body) {
  alignas(8) static uint8_t pool[NIMB_OS_MEM_POOL_SIZE];
  {
    std::lock_guard<std::mutex> l(g_m);
    g_lines.clear();
  }
  cpe::with_call_path({dir, scenario, ds_log_lines::tap, 0x3000}, [&] {
    ASSERT_EQ(nimb_os_mem_pool_init(pool, sizeof pool), 0u);
    ostra_lwm2m_utils_debug_emit_set(tap);
    initTaskDetails();
    static lwm2m_sms_api_ops ops;
    ops = *lwm2m_sms_nimb_ops();
    ops.device_info = device;
    lwm2m_sms_manager_ops_set(&ops);
    int32_t h = -1, r = -1;
    run_on_thread([&] {
      ostra_lwm2m_sms_push_open(&h);
      ostra_lwm2m_sms_push_whitelist_add(h, "+393401234567");
      uint8_t apn = 2;
      r = lwm2m_sms_manager_init(&apn);
    });
    if (r == 0) body(h);
    EXPECT_EQ(r, 0);
    run_on_thread([] {
      lwm2m_sms_manager_reset_state();
      lwm2m_sms_nimb_reset_state();
      ostra_lwm2m_sms_push_reset_state();
    });
    lwm2m_sms_manager_ops_set(nullptr);
    ostra_lwm2m_utils_debug_emit_set(nullptr);
  });
}

TEST(Lwm2mSmsPeer, AMessageSetAtRunTimeReachesThePushHandleByTransferRouteAndFromStorage) {
  with_sms_manager("hx300-lwm2m-sms-", "sms.route transfer\n", [](int32_t h) {
    int32_t r = -1;
    ASSERT_TRUE(traced("NIMB_SMS_INCOMING_IND enabled")) << "the report of MT messages is on";
    EXPECT_EQ(cpe::ask(std::string("scenario set sms.incoming ") + kPdu).rfind("OK", 0), 0u);
    ASSERT_TRUE(eventually([h] { return pending(h) == 1; }));
    EXPECT_TRUE(eventually([] { return traced("ACK RESP"); })) << "the transaction was acknowledged";
    EXPECT_FALSE(traced("Delete request of stored SMS")) << "nothing was stored";
    // Stored by the modem: read, handled, deleted.
    EXPECT_EQ(cpe::ask("scenario set sms.route store").rfind("OK", 0), 0u);
    EXPECT_EQ(cpe::ask(std::string("scenario set sms.incoming ") + kPdu).rfind("OK", 0), 0u);
    ASSERT_TRUE(eventually([h] { return pending(h) == 2; }));
    EXPECT_TRUE(traced("Read request of stored SMS (storage=1,index=0)"));
    EXPECT_TRUE(eventually([] { return traced("DELETE RESP"); }));
    uint8_t coap[8] = {};
    run_on_thread([&] { r = ostra_lwm2m_sms_push_get_message(h, coap, sizeof coap); });
    EXPECT_EQ(r, 5);
    EXPECT_EQ(coap[0], 0x44);
  });
}

// Two messages stored back to back: the second's read waits for the
// first's answer instead of being refused on the busy handle, and both are
// handled and deleted.
TEST(Lwm2mSmsPeer, ABurstOfStoredMessagesIsReadAndDeletedWhole) {
  with_sms_manager("hx300-lwm2m-sms-burst-", "sms.route store\n", [](int32_t h) {
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(cpe::ask(std::string("scenario set sms.incoming ") + kPdu).rfind("OK", 0), 0u);
    ASSERT_TRUE(eventually([h] { return pending(h) == 3; }));
    EXPECT_TRUE(eventually([] { return cpe::ask("sms").rfind("OK stored 0 ", 0) == 0; })) << cpe::ask("sms");
    EXPECT_TRUE(traced("Read request of stored SMS (storage=1,index=2)"));
    EXPECT_FALSE(traced("nimb_sms_read() result is -1"));
  });
}

}  // namespace
