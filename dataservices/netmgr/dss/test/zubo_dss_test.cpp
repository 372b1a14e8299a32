// The data-service API over the service layer: missing arguments, the
// twentieth handle's successor, the call-end reason's family 2, a call
// before the network manager is up, and each failure named once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ds_log.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "zubo_dss.h"

namespace {

// Collects the log lines that tap receives while a test body runs; run empties it before each
// body, so the counts start from zero.
std::vector<std::string> g_lines;
void tap(const char *line) { g_lines.emplace_back(line); }
// Compares whole lines, spaces and line breaks included, so a message with extra text does not
// count.
size_t count_of(const std::string &line) {
  size_t n = 0;
  for (const auto &l : g_lines) n += l == line;
  return n;
}
uint32_t g_next;
// Stands in for the context's random source and yields 1, 2, 3 and so on, which makes each run
// repeatable.
uint32_t counter() { return ++g_next; }
void on_event(zubo_DSS_Hndl, void *, int32_t, dss_evt_payload *, int32_t) {}

// Bytes in use on the system heap. Two readings around a call show whether a failed call kept
// memory.
uint32_t heap_used() {
  memheap_stats_type s{};
  memheap_get_stats(sysheap_get(), &s);
  return s.used_bytes;
}

// Runs one body inside the kernel fixture on a freshly prepared context. The up flag decides
// whether the network manager counts as initialised. An ASSERT that fails in the body returns from
// the body alone, so the tap is still taken off afterwards.
void run(bool up, const std::function<void()> &body) {
  kt::run([&] {
    g_lines.clear();
    g_next = 0;
    ASSERT_EQ(netmgr_ctx_prepare(nullptr), 0);
    // Set after netmgr_ctx_prepare, so nothing that call writes can replace these two values.
    g_netmgr_ctx.initialised = up ? 1 : 0;
    g_netmgr_ctx.random_u32 = counter;
    ds_log_tap_set(tap);
    body();
    ds_log_tap_set(nullptr);
  });
}

TEST(ZuboDss, MissingArgumentsAreRefusedWithoutALogLine) {
  run(true, [] {
    zubo_DSS_Hndl h = 0;
    uint8_t b = 0;
    netmgr_addr_record a{};
    // The nonzero handles here are the number 7, which this test never made. A result of -2 rather
    // than -1 therefore shows that the arguments are checked before the handle is looked up.
    const int results[] = {
        zubo_DSS_Get_Data_Srvc_Hndl(nullptr, nullptr, &h), zubo_DSS_Get_Data_Srvc_Hndl(on_event, nullptr, nullptr),
        zubo_DSS_Start_Data_Call(0),         zubo_DSS_Get_Call_End_Reason(7, nullptr, 0),
        zubo_DSS_Get_Call_Tech(0, &b),       zubo_DSS_Get_IP_Addr(7, &a, 0),
        zubo_DSS_Get_Link_Mtu(7, nullptr),   zubo_DSS_Nipd_Send(7, nullptr, 1, 0),
        zubo_DSS_Get_IP_Addr_Count(7, nullptr), zubo_DSS_Nipd_Register_Callback(7, nullptr, nullptr),
    };
    for (int rc : results) EXPECT_EQ(rc, -2);
    // The streamed front() is evaluated only when the check fails, that is, when there is a line
    // to show.
    EXPECT_TRUE(g_lines.empty()) << g_lines.front();
  });
}

// Fills every store slot, then checks that one more request fails with nothing left behind, and
// that releasing the handles makes room again.
TEST(ZuboDss, TheTwentyFirstHandleFailsAndFreesItsRecord) {
  run(true, [] {
    std::vector<zubo_DSS_Hndl> hs;
    for (int i = 0; i < NETMGR_MAX_STORES; i++) {
      zubo_DSS_Hndl h = 0;
      ASSERT_EQ(zubo_DSS_Get_Data_Srvc_Hndl(on_event, nullptr, &h), 0) << i;
      EXPECT_NE(h, 0u);
      hs.push_back(h);
    }
    // Read once the table is full, so a difference later can only come from the refused request.
    const uint32_t used = heap_used();
    zubo_DSS_Hndl h = 0;
    EXPECT_EQ(zubo_DSS_Get_Data_Srvc_Hndl(on_event, nullptr, &h), -1);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(heap_used(), used) << "the record went back";
    EXPECT_EQ(count_of("netmgr_service_get_data_srvc_hndl() failed."), 1u);
    // The synchronous form returns the handle itself, so 0 is its failure value.
    EXPECT_EQ(zubo_dss_get_data_srvc_hndl_sync(on_event, nullptr), 0u);
    for (zubo_DSS_Hndl x : hs) EXPECT_EQ(zubo_DSS_Rel_Data_Srvc_Hndl(x), 0);
    EXPECT_EQ(zubo_DSS_Get_Data_Srvc_Hndl(on_event, nullptr, &h), 0) << "a released slot is free again";
  });
}

TEST(ZuboDss, TheCallEndReasonOfFamilyTwoIsTheIpv4One) {
  run(true, [] {
    zubo_DSS_Hndl h = 0;
    ASSERT_EQ(zubo_DSS_Get_Data_Srvc_Hndl(on_event, nullptr, &h), 0);
    // Writes the reasons straight into the handle's store, different for each family, so a mix-up
    // of the two would show in the results.
    for (auto &e : g_netmgr_ctx.stores)
      if (e.in_use && e.store && e.store->handle == h) {
        e.store->end_reason[NETMGR_IDX_V4] = {3, 14};
        e.store->end_reason[NETMGR_IDX_V6] = {2, 2};
      }
    // Families 0 and 2 both expect type 3 with code 14, the IPv4 entry; family 1 expects 2 and 2,
    // the IPv6 entry.
    const struct {
      uint8_t family;
      int16_t type;
      uint32_t code;
    } cases[] = {{0, 3, 14}, {1, 2, 2}, {2, 3, 14}};
    for (const auto &c : cases) {
      zubo_DSS_Call_End_Reason r{-9, 9};
      ASSERT_EQ(zubo_DSS_Get_Call_End_Reason(h, &r, c.family), 0) << (int)c.family;
      EXPECT_EQ(r.type, c.type) << (int)c.family;
      EXPECT_EQ(r.code, c.code) << (int)c.family;
    }
    // A failed query leaves the caller's record as it was.
    zubo_DSS_Call_End_Reason r{-9, 9};
    EXPECT_EQ(zubo_DSS_Get_Call_End_Reason(h, &r, 3), -1);
    EXPECT_EQ(r.type, -9);
    EXPECT_EQ(count_of("netmgr_service_get_call_end_reason() failed."), 1u);
  });
}

// The data-transfer status takes 0 to 2 only, said once; the filters and
// rate controls need every record; a handle without a call fails in the
// service layer, named once.
TEST(ZuboDss, TheTransferStatusFiltersAndRateControlsCheckTheirArguments) {
  run(true, [] {
    zubo_DSS_Hndl h = 0;
    ASSERT_EQ(zubo_DSS_Get_Data_Srvc_Hndl(on_event, nullptr, &h), 0);
    // Drops what making the handle logged, so the size checks below count only the calls under
    // test.
    g_lines.clear();
    EXPECT_EQ(zubo_DSS_Set_Data_Transfer_Status(h, 3), -2);
    EXPECT_EQ(count_of("Invalid status \n "), 1u);
    EXPECT_EQ(g_lines.size(), 1u) << "refused before the service layer";
    // Static storage starts zeroed and keeps these records off the test thread's stack.
    static netmgr_filter_req req;
    static netmgr_filter_rsp rsp;
    static netmgr_filter_remove_req rm;
    netmgr_apn_rate_control apn{};
    uint32_t splmn = 0;
    const int refused[] = {zubo_DSS_Add_MO_Exception_IPData_Filters(h, nullptr, &rsp),
                           zubo_DSS_Add_MO_Exception_IPData_Filters(h, &req, nullptr),
                           zubo_DSS_Add_MO_Exception_IPData_Filters(0, &req, &rsp),
                           zubo_DSS_Remove_MO_Exception_IPData_Filters(h, nullptr),
                           zubo_DSS_Set_Data_Transfer_Status(0, 1),
                           zubo_DSS_Get_Apn_Rate_Control(h, nullptr),
                           zubo_DSS_Get_Splmn_Rate_Control(h, nullptr)};
    // Here -2 means an argument was refused and -1, further down, that the service layer failed.
    // The line count staying at 1 shows that these refusals log nothing.
    for (int rc : refused) EXPECT_EQ(rc, -2);
    EXPECT_EQ(g_lines.size(), 1u);
    // The five calls run while the array is being filled, so all their lines are already logged
    // when the loop counts them. Each operation has its own text, hence a count of 1 apiece.
    const struct {
      int rc;
      const char *line;
    } unbound[] = {
        {zubo_DSS_Set_Data_Transfer_Status(h, 2), "netmgr_service_set_data_transfer_status() failed."},
        {zubo_DSS_Add_MO_Exception_IPData_Filters(h, &req, &rsp),
         "netmgr_service_add_mo_exception_ipdata_filters() failed."},
        {zubo_DSS_Remove_MO_Exception_IPData_Filters(h, &rm),
         "netmgr_service_remove_mo_exception_ipdata_filters() failed."},
        {zubo_DSS_Get_Apn_Rate_Control(h, &apn), "netmgr_service_get_apn_rate_control() failed."},
        {zubo_DSS_Get_Splmn_Rate_Control(h, &splmn), "netmgr_service_get_splmn_rate_control() failed."},
    };
    for (const auto &c : unbound) {
      EXPECT_EQ(c.rc, -1) << c.line;
      EXPECT_EQ(count_of(c.line), 1u) << c.line;
    }
    EXPECT_EQ(zubo_DSS_Rel_Data_Srvc_Hndl(h), 0);
  });
}

// Both the handle request and the start log the not-initialised line, which gives 2, while the
// start adds its own failure line once. Init and Release answer 0 even in this state.
TEST(ZuboDss, BeforeTheNetworkManagerIsUpEveryOperationFails) {
  run(false, [] {
    zubo_DSS_Hndl h = 0;
    EXPECT_EQ(zubo_DSS_Get_Data_Srvc_Hndl(on_event, nullptr, &h), -1);
    EXPECT_EQ(zubo_DSS_Start_Data_Call(5), -1);
    EXPECT_EQ(count_of("Net manager module is not initialized yet"), 2u);
    EXPECT_EQ(count_of("netmgr_service_start_data_call() failed."), 1u);
    EXPECT_EQ(zubo_DSS_Init(0), 0);
    EXPECT_EQ(zubo_DSS_Release(0), 0);
  });
}

// The kernel calls from a thread that is no module's: the ids past the
// served ones answer 0, every pointer is outside "its" memory, and a handle
// made by a kernel caller is no application's to use.
TEST(ZuboDss, TheKernelCallsRefuseWhatIsNotTheCallingModulesOwn) {
  run(true, [] {
    // Starts just past the last served id and stops before the end of the reserved range.
    for (uint32_t id = ZUBO_DSS_ID_LAST + 1; id < ZUBO_DSS_ID_INIT + ZUBO_DSS_ID_COUNT; id++)
      EXPECT_EQ(zubo_dss_dispatch(id, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0), 0) << std::hex << id;
    zubo_DSS_Hndl h = 0;
    // The dispatcher takes 32-bit arguments, so the addresses are narrowed. They serve only as
    // values to be refused.
    const uint32_t out = (uint32_t)(uintptr_t)&h, fn = (uint32_t)(uintptr_t)&on_event;
    EXPECT_EQ(zubo_dss_dispatch(ZUBO_DSS_ID_GET_HNDL, fn, 0, out, 0, 0, 0, 0, 0, 0, 0, 0, 0), -2);
    EXPECT_EQ(h, 0u);
    // Made by a direct call rather than through the dispatcher, so no module owns this handle.
    ASSERT_EQ(zubo_DSS_Get_Data_Srvc_Hndl(on_event, nullptr, &h), 0);
    g_lines.clear();
    const uint32_t ids[] = {ZUBO_DSS_ID_REL_HNDL,       ZUBO_DSS_ID_START,          ZUBO_DSS_ID_STOP,
                            ZUBO_DSS_ID_RESET_PKT_STATS, ZUBO_DSS_ID_GET_MTU,        ZUBO_DSS_ID_NIPD_SEND,
                            ZUBO_DSS_ID_ADD_FILTERS,     ZUBO_DSS_ID_REMOVE_FILTERS, ZUBO_DSS_ID_SET_TRANSFER_STATUS};
    uint32_t mtu = 0;
    // The handle is real and the ids differ, so the common -2 comes from the ownership or memory
    // check and not from an unknown handle.
    for (uint32_t id : ids)
      EXPECT_EQ(zubo_dss_dispatch(id, h, (uint32_t)(uintptr_t)&mtu, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0), -2) << std::hex << id;
    EXPECT_TRUE(g_lines.empty()) << "refused before the service layer: " << g_lines.front();
    // Succeeds only if the release id sent through the dispatcher above did not take the handle
    // away.
    EXPECT_EQ(zubo_DSS_Rel_Data_Srvc_Hndl(h), 0) << "the handle is still there";
  });
}

}  // namespace
