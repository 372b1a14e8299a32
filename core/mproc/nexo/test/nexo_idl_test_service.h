// The test service of the codec's tests and fuzz entry: messages that hold
// every element kind, a range-checked one, one whose field lies outside its
// structure, one with a 24-bit offset, and a parent object's shared message.
#ifndef NEXO_IDL_TEST_SERVICE_H
#define NEXO_IDL_TEST_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"

namespace nexo_test {

#define OFF(s, f) static_cast<uint8_t>(offsetof(s, f))

// Type 1 of the table: an aggregate of an 8-bit id, a counted string and a
// signed one-byte enum.
struct named {
  uint8_t id;
  char name[9];
  int32_t kind;
};
// Type 2: a count-only element, a tag, and the data that takes its count
// from the structure.
struct split {
  uint32_t n;
  uint8_t tag;
  uint8_t data[4];
};

struct all_req {
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  int32_t e1;
  uint32_t e2;
  char str[11];
  uint8_t fixed[3];
  uint32_t var_len;
  uint16_t var[4];
  uint8_t agg_valid;
  named agg;
  uint8_t zt_valid;
  uint8_t zt[6];
  uint8_t rest_valid;
  uint32_t rest_len;
  uint16_t rest[3];
  uint8_t split_valid;
  split sp;
  uint8_t wide_valid;
  uint32_t wide_len;
  uint8_t wide[5];
  uint8_t pad[200];
  uint8_t big_valid;
  uint32_t big_len;
  uint8_t big[300];
};
static_assert(offsetof(all_req, big) > 255 && offsetof(all_req, big) < 65536);

const uint8_t kResultType[] = {0x01, 0x00, 0x01, 0x02, 0x20};
const uint8_t kNamedType[] = {0x00, OFF(named, id), 0x46, OFF(named, name), 8, 0x04, OFF(named, kind), 0x20};
const uint8_t kSplitType[] = {0x58, 0x10, OFF(split, data), 4, OFF(split, data) - OFF(split, n), 0x00, OFF(split, tag),
                              0x58, 0x20, OFF(split, data), 4, OFF(split, data) - OFF(split, n), 0x20};

// The header byte of an optional TLV: its valid flag's distance back from the field.
#define VALID(flag, field) static_cast<uint8_t>(0x40 | (offsetof(all_req, field) - offsetof(all_req, flag)))
constexpr uint16_t kBigOff = offsetof(all_req, big);
const uint8_t kAllReq[] = {
    0x01, 0x00, OFF(all_req, u8),
    0x02, 0x01, OFF(all_req, u16),
    0x03, 0x02, OFF(all_req, u32),
    0x04, 0x03, OFF(all_req, u64),
    0x05, 0x04, OFF(all_req, e1),
    0x06, 0x0D, 0x04, OFF(all_req, e2),  // unsigned two-byte enum
    0x07, 0x46, OFF(all_req, str), 10,   // the whole TLV is the string
    0x08, 0x40, OFF(all_req, fixed), 3,
    0x09, 0x51, OFF(all_req, var), 4, OFF(all_req, var) - OFF(all_req, var_len),
    VALID(agg_valid, agg), 0x10, 0x07, OFF(all_req, agg), 0x01, 0x00,
    VALID(zt_valid, zt), 0x11, 0x58, 0x01, OFF(all_req, zt), 5,  // zero-terminated
    VALID(rest_valid, rest), 0x12, 0x59, 0x08, OFF(all_req, rest), 3, OFF(all_req, rest) - OFF(all_req, rest_len),  // rest of TLV
    VALID(split_valid, sp), 0x13, 0x07, OFF(all_req, sp), 0x02, 0x00,
    VALID(wide_valid, wide), 0x14, 0x58, 0x40, OFF(all_req, wide), 5, 0, 0, 0, OFF(all_req, wide) - OFF(all_req, wide_len),  // 32-bit count
    (uint8_t)(0x80 | VALID(big_valid, big)), 0x15, 0xF0, (uint8_t)kBigOff, (uint8_t)(kBigOff >> 8), 0x2C, 0x01,
    OFF(all_req, big) - OFF(all_req, big_len),  // 16-bit offset and count, max 300
};

// The RTC alarm service's indication, and a response carrying the result TLV.
struct alarm_ind {
  uint8_t a;
  uint32_t b;
  uint32_t c;
};
const uint8_t kAlarmInd[] = {0x01, 0x00, 0x00, 0x02, 0x02, 0x04, 0x83, 0x02, 0x08};
struct alarm_resp {
  uint16_t result;
  uint16_t error;
  uint8_t extra_valid;
  uint32_t extra;
  uint32_t needed;
};
const uint8_t kAlarmResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, 0x44, 0x10, 0x02, OFF(alarm_resp, extra),
                              0x83, 0x02, OFF(alarm_resp, needed)};

// Values through a range check: 0xFF is invalid, 0xFE is replaced by 1,
// 0xFD aborts with 7.
inline int32_t check_u8(void *value, uint32_t size) {
  uint8_t *v = static_cast<uint8_t *>(value);
  if (size != 1) return 9;
  if (*v == 0xFF) return -2;
  if (*v == 0xFE) {
    *v = 1;
    return -1;
  }
  return *v == 0xFD ? 7 : 0;
}
struct checked_req {
  uint8_t plain;
  uint8_t opt_valid;
  uint8_t opt;
  uint8_t agg_valid;
  uint8_t agg[2];
};
const uint8_t kCheckedType[] = {0x00, 0x00, 0x08, 0x80, 0x40, 0x01, 0, 0, 0, 0, 0x20};
const uint8_t kCheckedReq[] = {0x01, 0x00, OFF(checked_req, plain),
                               0x41, 0x10, 0x08, 0x80, 0x40, OFF(checked_req, opt), 0, 0, 0, 0,
                               0xC1, 0x11, 0x07, OFF(checked_req, agg), 0x03, 0x00};

// A field the description puts past the end of its structure.
const uint8_t kOutside[] = {0x81, 0x02, 0x08};

struct far_req {
  uint8_t head;
  uint8_t gap[70000 - 1];
  uint32_t far;
};
constexpr uint32_t kFarOff = offsetof(far_req, far);
const uint8_t kFarReq[] = {0x81, 0x0A, 0x02, (uint8_t)kFarOff, (uint8_t)(kFarOff >> 8), (uint8_t)(kFarOff >> 16)};

const nexo_idl_type_table_entry kTypes[] = {
    {4, kResultType}, {sizeof(named), kNamedType}, {sizeof(split), kSplitType}, {2, kCheckedType}};
const nexo_idl_message_table_entry kMessages[] = {
    {sizeof(all_req), kAllReq},      {1, nullptr},       {sizeof(alarm_ind), kAlarmInd},
    {sizeof(alarm_resp), kAlarmResp}, {sizeof(checked_req), kCheckedReq}, {8, kOutside},
    {sizeof(far_req), kFarReq}};
const nexo_idl_range_check_fn kChecks[] = {check_u8};
extern const nexo_idl_type_table_object kTable;
const nexo_idl_type_table_object *const kRefs[] = {&kTable};
const nexo_idl_type_table_object kTable = {4, 7, 1, kTypes, kMessages, kRefs, kChecks};

const nexo_idl_service_message_table_entry kReqs[] = {
    {0x01, 0, 2000}, {0x02, 1, 7}, {0x04, 4, 20}, {0x05, 5, 7}, {0x06, 6, 7}};
const nexo_idl_service_message_table_entry kResps[] = {{0x01, 3, 30}, {0x02, 3, 30}};
const nexo_idl_service_message_table_entry kInds[] = {{0x30, 2, 19}};

// The parent holds a message every service shares.
struct common_req {
  uint32_t v;
};
const uint8_t kCommonReq[] = {0x81, 0x02, 0x00};
const nexo_idl_message_table_entry kCommonMessages[] = {{sizeof(common_req), kCommonReq}, {4096, nullptr}};
const nexo_idl_type_table_object kCommonTable = {0, 2, 1, nullptr, kCommonMessages, nullptr, nullptr};
const nexo_idl_service_message_table_entry kCommonReqs[] = {{0x20, 0, 9}};
const nexo_idl_service_object kParent = {6, 1, 0, 100, {1, 0, 0}, {kCommonReqs, nullptr, nullptr},
                                         &kCommonTable, 0, nullptr};
const nexo_idl_service_object kService = {6, 3, 42, 2000, {5, 2, 1}, {kReqs, kResps, kInds}, &kTable, 9, &kParent};

}  // namespace nexo_test

#endif
