// The location service client's refusals: bad arguments and handles are
// answered without a message, and a failed synchronous send gives its slot
// back.
#include <gtest/gtest.h>

#include "loc_client.h"
#include "loc_nexo_v02.h"

namespace {

void on_resp(locClientHandleType, uint32_t, const void *, void *) {}

TEST(LocClient, BadArgumentsAndHandlesAreRefusedWithTheirStatus) {
  locClientHandleType h = nullptr;
  loc_client_callbacks cbs{sizeof(loc_client_callbacks), nullptr, on_resp, nullptr};
  loc_client_callbacks wrongSize = cbs;
  wrongSize.size = 4;
  loc_client_callbacks noResp = cbs;
  noResp.respIndCb = nullptr;
  EXPECT_EQ(locClientOpenInstance(0, -1, &wrongSize, &h, nullptr), eLOC_CLIENT_FAILURE_INVALID_PARAMETER);
  EXPECT_EQ(locClientOpenInstance(0, -1, &noResp, &h, nullptr), eLOC_CLIENT_FAILURE_INVALID_PARAMETER);
  EXPECT_EQ(locClientOpenInstance(0, -1, &cbs, nullptr, nullptr), eLOC_CLIENT_FAILURE_INVALID_PARAMETER);
  EXPECT_EQ(h, nullptr);
  uint8_t session = 1;
  EXPECT_EQ(locClientSendReq(nullptr, loc_nexo::kStop, &session), eLOC_CLIENT_FAILURE_INVALID_HANDLE);
  EXPECT_EQ(locClientClose(nullptr), eLOC_CLIENT_FAILURE_INVALID_PARAMETER);
  EXPECT_EQ(locClientClose(&h), eLOC_CLIENT_FAILURE_INVALID_HANDLE);
}

TEST(LocClient, AFailedSynchronousSendGivesItsSlotBack) {
  // More failed sends than slots: each is refused for its handle, never
  // for a table left full.
  uint8_t buf[loc_nexo::kFeaturesBytes];
  for (int i = 0; i < 12; i++)
    EXPECT_EQ(loc_sync_send_req(nullptr, loc_nexo::kGetSupportedFeatures, nullptr, 1000,
                                loc_nexo::kGetSupportedFeatures, buf),
              eLOC_CLIENT_FAILURE_INVALID_HANDLE)
        << i;
  // A response nobody waits for is dropped.
  EXPECT_EQ(loc_sync_process_ind(nullptr, loc_nexo::kGetSupportedFeatures, buf), 0u);
}

TEST(LocClient, IndicationsAreClassifiedEventsFirst) {
  bool event = false;
  EXPECT_EQ(locClientGetSizeAndTypeByIndId(loc_nexo::kPositionReport, &event), loc_nexo::kPositionBytes);
  EXPECT_TRUE(event);
  EXPECT_EQ(locClientGetSizeAndTypeByIndId(loc_nexo::kGetSupportedFeatures, &event), loc_nexo::kFeaturesBytes);
  EXPECT_FALSE(event);
  EXPECT_EQ(locClientGetSizeAndTypeByIndId(0x99, &event), 0u);
}

}  // namespace
