// The modem's AT service as the application layer's client and the modem
// code it: request 0x01 carries one line (TLV 0x01), its response the
// result and the modem's reply text (TLV 0x03).
#ifndef M2M_AT_IDL_H
#define M2M_AT_IDL_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"

namespace m2m_at_idl {

constexpr uint32_t kServiceId = 235, kVersion = 1, kInstance = 1, kMaxMsgLen = 2048;
constexpr uint16_t kMsgLine = 0x01;
constexpr uint32_t kLineLen = 256;

struct line_req {
  char line[kLineLen];
};
struct line_resp {
  uint16_t result;
  uint16_t error;
  char reply[kLineLen];
};

inline const uint8_t kResultType[] = {0x01, 0x00, 0x01, 0x02, 0x20};
inline const uint8_t kReq[] = {0x81, 0x60, 0x00, (uint8_t)(kLineLen & 0xFF), (uint8_t)(kLineLen >> 8)};
inline const uint8_t kResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                0x83, 0x60, offsetof(line_resp, reply), (uint8_t)(kLineLen & 0xFF),
                                (uint8_t)(kLineLen >> 8)};
inline const nexo_idl_type_table_entry kTypes[] = {{4, kResultType}};
inline const nexo_idl_message_table_entry kMessages[] = {{sizeof(line_req), kReq}, {sizeof(line_resp), kResp}};
inline const nexo_idl_type_table_object kTable = {1, 2, 1, kTypes, kMessages, nullptr, nullptr};
inline const nexo_idl_service_message_table_entry kReqs[] = {{kMsgLine, 0, kLineLen + 16}};
inline const nexo_idl_service_message_table_entry kResps[] = {{kMsgLine, 1, kLineLen + 24}};
inline const nexo_idl_service_object kService = {6, kVersion, kServiceId, kMaxMsgLen, {1, 1, 0},
                                                 {kReqs, kResps, nullptr}, &kTable, 0, nullptr};

}  // namespace m2m_at_idl

#endif
