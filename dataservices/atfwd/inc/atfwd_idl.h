// The modem's AT forwarding service and its messages, as the daemon and the
// modem's side of the service both code them: each message's fields travel
// as one fixed block in TLV 0x01, behind the result TLV of a response.
#ifndef ATFWD_IDL_H
#define ATFWD_IDL_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"

namespace atfwd_idl {

constexpr uint32_t kServiceId = 8, kVersion = 1, kMinorVersion = 6, kInstance = 1, kMaxMsgLen = 4101;
constexpr uint16_t kMsgResponse = 0x22, kMsgUrcInd = 0x23, kMsgUrc = 0x24, kMsgRegister = 0x25, kMsgForward = 0x26,
                   kMsgDeregister = 0x27;
constexpr uint32_t kMaxNames = 20, kNameLen = 21;
constexpr uint32_t kRespText = 100, kUrcText = 64, kParams = 100, kExtParams = 1500, kCmdName = 28;
// Parts of a response or URC.
constexpr uint8_t kPartFirst = 0, kPartLast = 1, kPartMiddle = 2, kPartWhole = 3;

struct result {
  uint16_t result;  // 0 success, 1 failure
  uint16_t error;
};

struct reg_req {
  uint32_t count;
  struct {
    uint8_t abort;
    char name[kNameLen];
  } entries[kMaxNames];
  uint8_t ext_valid;
  uint8_t ext_wanted;
};
struct reg_resp {
  result res;
  uint8_t ext_valid;
  uint8_t ext_granted;
};
struct dereg_req {
  uint32_t count;
  char names[kMaxNames][kNameLen];
};
struct fwd_ind {
  uint32_t handle;
  uint8_t op;
  char name[kCmdName];
  uint32_t param_len;
  char params[kParams];
  uint32_t ext_len;
  char ext[kExtParams];
};
struct resp_req {
  uint32_t handle;
  uint32_t result;  // 1 OK, 0 ERROR
  uint8_t part;
  uint32_t len;
  char text[kRespText];
};
struct urc_req {
  uint8_t part;
  uint32_t len;
  char text[kUrcText];
};
struct plain_resp {
  result res;
};

// A block of n bytes at offset 0, the only TLV (0x01) of a message.
#define ATFWD_IDL_BLOCK(n) {0x81, 0xE0, 0x00, 0x00, (uint8_t)((n)&0xFF), (uint8_t)((n) >> 8)}
inline const uint8_t kResultType[] = {0x01, 0x00, 0x01, 0x02, 0x20};
inline const uint8_t kRegReq[] = ATFWD_IDL_BLOCK(sizeof(reg_req));
inline const uint8_t kRegResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, 0x83, 0x40, offsetof(reg_resp, ext_valid), 2};
inline const uint8_t kDeregReq[] = ATFWD_IDL_BLOCK(sizeof(dereg_req));
inline const uint8_t kFwdInd[] = ATFWD_IDL_BLOCK(sizeof(fwd_ind));
inline const uint8_t kRespReq[] = ATFWD_IDL_BLOCK(sizeof(resp_req));
inline const uint8_t kUrcReq[] = ATFWD_IDL_BLOCK(sizeof(urc_req));
inline const uint8_t kPlainResp[] = {0x82, 0x07, 0x00, 0x00, 0x00};
#undef ATFWD_IDL_BLOCK

inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(result), kResultType}};
// Message indexes: 0 register, 1 its response, 2 deregister, 3 forwarded,
// 4 response request, 5 URC request, 6 the plain response, 7 the URC
// indication (no fields the daemon reads).
inline const nexo_idl_message_table_entry kMessages[] = {
    {sizeof(reg_req), kRegReq},     {sizeof(reg_resp), kRegResp},   {sizeof(dereg_req), kDeregReq},
    {sizeof(fwd_ind), kFwdInd},     {sizeof(resp_req), kRespReq},   {sizeof(urc_req), kUrcReq},
    {sizeof(plain_resp), kPlainResp}, {0, nullptr}};
inline const nexo_idl_type_table_object kTable = {1, 8, 1, kTypes, kMessages, nullptr, nullptr};
inline const nexo_idl_service_message_table_entry kReqs[] = {
    {kMsgResponse, 4, sizeof(resp_req) + 16}, {kMsgUrc, 5, sizeof(urc_req) + 16},
    {kMsgRegister, 0, sizeof(reg_req) + 16}, {kMsgDeregister, 2, sizeof(dereg_req) + 16}};
inline const nexo_idl_service_message_table_entry kResps[] = {
    {kMsgResponse, 6, 16}, {kMsgUrc, 6, 16}, {kMsgRegister, 1, 24}, {kMsgDeregister, 6, 16}};
inline const nexo_idl_service_message_table_entry kInds[] = {{kMsgUrcInd, 7, 16},
                                                             {kMsgForward, 3, sizeof(fwd_ind) + 16}};
static_assert(sizeof(fwd_ind) + 16 <= kMaxMsgLen, "the forwarded command fits the service's largest message");
inline const nexo_idl_service_object kService = {6, kVersion, kServiceId, kMaxMsgLen, {4, 4, 2},
                                                 {kReqs, kResps, kInds}, &kTable, kMinorVersion, nullptr};

}  // namespace atfwd_idl

#endif
