// The modem's NEXO test service ("ping", service 0x77, IDL version 1,
// instance 1): request 0x01 carries a value (TLV 0x01), the response the
// result (TLV 0x02) and the value the service answers (TLV 0x03). By
// default it answers the value plus one; the control socket sets a fixed
// value or an error instead. The firmware's tests drive it through the
// same tables.
#ifndef MODEM_NEXO_TEST_H
#define MODEM_NEXO_TEST_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"

namespace modem_nexo_test {

struct ping_req {
  uint32_t value;
};
struct ping_resp {
  uint16_t result;
  uint16_t error;
  uint32_t value;
};

constexpr uint32_t kServiceId = 0x77, kVersion = 1, kInstance = 1, kPing = 0x01;

inline const uint8_t kResultType[] = {0x01, 0x00, 0x01, 0x02, 0x20};
inline const uint8_t kReq[] = {0x81, 0x02, 0x00};
inline const uint8_t kResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, 0x83, 0x02, offsetof(ping_resp, value)};
inline const nexo_idl_type_table_entry kTypes[] = {{4, kResultType}};
inline const nexo_idl_message_table_entry kMessages[] = {{sizeof(ping_req), kReq}, {sizeof(ping_resp), kResp}};
inline const nexo_idl_type_table_object kTable = {1, 2, 1, kTypes, kMessages, nullptr, nullptr};
inline const nexo_idl_service_message_table_entry kReqs[] = {{kPing, 0, 10}};
inline const nexo_idl_service_message_table_entry kResps[] = {{kPing, 1, 20}};
inline const nexo_idl_service_object kService = {6, kVersion, kServiceId, 64, {1, 1, 0}, {kReqs, kResps, nullptr},
                                                 &kTable, 0, nullptr};

}  // namespace modem_nexo_test

#endif
