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

// The codec looks messages up by binary search: each of the service's
// tables is sorted by id and points at messages it has, and every
// indication decodes to the size the client gives it.
TEST(LocClient, TheServiceTablesAreSortedAndIndicationsDecodeToTheClientsSizes) {
  const nexo_idl_service_object &svc = loc_nexo::idl::kService;
  for (uint32_t k = 0; k < 3; k++) {
    const nexo_idl_service_message_table_entry *t = svc.msgid_to_msg[k];
    for (uint32_t i = 0; i < svc.n_msgs[k]; i++) {
      SCOPED_TRACE(testing::Message() << "kind " << k << " entry " << i);
      EXPECT_LT(t[i].message_ref & 0xfffu, svc.type_table->n_messages);
      if (i) {
        EXPECT_LT(t[i - 1].message_id, t[i].message_id);
      }
    }
  }
  for (uint16_t id = 0x20; id <= 0x70; id++) {
    SCOPED_TRACE(testing::Message() << "indication 0x" << std::hex << id);
    uint32_t len = 0;
    const uint32_t known = locClientGetSizeAndTypeByIndId(id, nullptr);
    const int32_t rc = nexo_idl_get_message_c_struct_len(&svc, NEXO_IDL_INDICATION, id, &len);
    EXPECT_EQ(rc == 0, known != 0);
    if (rc == 0 && known) {
      EXPECT_EQ(len, known);
    }
  }
}

}  // namespace
