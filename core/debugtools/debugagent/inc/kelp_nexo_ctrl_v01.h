/* The remote trace-control service (NEXO service 0x33, IDL 1.1): each other
 * processor serves it on the instance equal to its subsystem number, so
 * that the debug agent can switch its tracer, entities, events and ETM. The
 * modem peer codes its side with the same tables. */
#ifndef KELP_NEXO_CTRL_V01_H
#define KELP_NEXO_CTRL_V01_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"

// Clients and the serving processor find the service by this number, which kObject repeats below,
// so the value belongs to the wire contract and cannot change on one side alone.
#define KELP_NEXO_CTRL_SERVICE_ID 0x33u
// The sixteen message ids run without a gap from 0x20 to 0x2F. A new id needs a row in both kReqs
// and kResps, and new counts in kObject.
#define KELP_NEXO_CTRL_GET_SWT 0x20u
#define KELP_NEXO_CTRL_SET_SWT 0x21u
#define KELP_NEXO_CTRL_GET_ENTITY 0x22u
#define KELP_NEXO_CTRL_SET_ENTITY 0x23u
#define KELP_NEXO_CTRL_GET_ENTITY_ALL 0x24u
#define KELP_NEXO_CTRL_SET_ENTITY_ALL 0x25u
#define KELP_NEXO_CTRL_GET_TAG 0x26u
#define KELP_NEXO_CTRL_GET_EVENT 0x27u
#define KELP_NEXO_CTRL_SET_EVENT 0x28u
#define KELP_NEXO_CTRL_SET_RPM_EVENT 0x29u
#define KELP_NEXO_CTRL_SET_HWE_REG 0x2Au
#define KELP_NEXO_CTRL_GET_ETM 0x2Bu
#define KELP_NEXO_CTRL_SET_ETM 0x2Cu
#define KELP_NEXO_CTRL_SET_RPM_ETM 0x2Du
#define KELP_NEXO_CTRL_GET_ETM_CONFIG 0x2Eu
#define KELP_NEXO_CTRL_SET_ETM_CONFIG 0x2Fu

// Characters without the terminator: the tag field of the response has 13 bytes, and a tag given
// to the agent must have exactly 12 characters to match.
#define KELP_NEXO_CTRL_TAG_LEN 12u
// Counted without the terminator, so the text fields hold 129 bytes. The limit also sits in a
// single byte of kTextReq and kTextResp, where the braces refuse a constant above 255.
#define KELP_NEXO_CTRL_TEXT_MAX 128u
// One bit for each entity number from 0 to 255, as 32 * 8 = 256. Entity 13, for example, is bit 5
// of byte 1.
#define KELP_NEXO_CTRL_ENTITY_MASK_LEN 32u

#ifdef __cplusplus
extern "C" {
#endif

// Standard C has no struct without members, so a request without content holds one byte that is
// never encoded; its kReqs rows give the length 0.
typedef struct {
  uint8_t unused;
} kelp_nexo_ctrl_empty_req;

// This comes first in each of the longer responses, at offset 0, so that one type entry describes
// it for them all.
typedef struct {
  uint16_t result;
  uint16_t error;
} kelp_nexo_ctrl_resp;

/* A state, an entity or an event (TLV 0x01). */
typedef struct {
  uint32_t value;
} kelp_nexo_ctrl_value_req;

/* Entity or event and its state, or register address and value (TLVs 0x01,
 * 0x02). */
typedef struct {
  uint32_t id;
  uint32_t value;
} kelp_nexo_ctrl_pair_req;

typedef struct {
  uint32_t destination;
  uint32_t group;
  uint64_t mask;
} kelp_nexo_ctrl_rpm_event_req;

// Reading and writing an ETM configuration both send this one struct; the message id alone tells
// them apart.
typedef struct {
  char text[KELP_NEXO_CTRL_TEXT_MAX + 1];
} kelp_nexo_ctrl_text_req;

// The state is meaningful only when state_valid is set, as a peer that reports an error may leave
// it out. The other optional answers below follow the same pattern of flag and value.
typedef struct {
  kelp_nexo_ctrl_resp resp;
  uint8_t state_valid;
  uint32_t state;
} kelp_nexo_ctrl_state_resp;

typedef struct {
  kelp_nexo_ctrl_resp resp;
  uint8_t mask_valid;
  uint8_t mask[KELP_NEXO_CTRL_ENTITY_MASK_LEN];
} kelp_nexo_ctrl_entities_resp;

typedef struct {
  kelp_nexo_ctrl_resp resp;
  uint8_t tag_valid;
  char tag[KELP_NEXO_CTRL_TAG_LEN + 1];
} kelp_nexo_ctrl_tag_resp;

typedef struct {
  kelp_nexo_ctrl_resp resp;
  uint8_t text_valid;
  char text[KELP_NEXO_CTRL_TEXT_MAX + 1];
} kelp_nexo_ctrl_text_resp;

/* The service's description for IDL 1.1 and library 6, else null. */
const nexo_idl_service_object *kelp_ctrl_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);

#ifdef __cplusplus
}

namespace kelp_nexo_ctrl_v01 {

// Offsets come from the compiler, so padding needs no counting by hand, but they are cut to one
// byte: a described field has to start below offset 256.
#define KNC_OFF(s, f) static_cast<uint8_t>(offsetof(s, f))
// The distance from the flag to its value shares a byte with the two top bits, so it must stay
// below 64. In the state response the flag is at 4 and the aligned state at 8, which gives 0xC4;
// the byte arrays follow their flag directly and give 0xC1.
#define KNC_GAP(s, valid, f) static_cast<uint8_t>(0xC0 | (offsetof(s, f) - offsetof(s, valid)))
inline const uint8_t kResultType[] = {0x01, 0x00, 0x01, 0x02, 0x20};
inline const uint8_t kResult[] = {0x82, 0x07, 0x00, 0x00, 0x00};
inline const uint8_t kValueReq[] = {0x81, 0x02, 0x00};
inline const uint8_t kPairReq[] = {0x01, 0x02, KNC_OFF(kelp_nexo_ctrl_pair_req, id), 0x82, 0x02,
                                   KNC_OFF(kelp_nexo_ctrl_pair_req, value)};
inline const uint8_t kRpmEventReq[] = {0x01, 0x02, KNC_OFF(kelp_nexo_ctrl_rpm_event_req, destination),
                                       0x02, 0x02, KNC_OFF(kelp_nexo_ctrl_rpm_event_req, group),
                                       0x83, 0x03, KNC_OFF(kelp_nexo_ctrl_rpm_event_req, mask)};
inline const uint8_t kTextReq[] = {0x81, 0x46, KNC_OFF(kelp_nexo_ctrl_text_req, text), KELP_NEXO_CTRL_TEXT_MAX};
inline const uint8_t kStateResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                     KNC_GAP(kelp_nexo_ctrl_state_resp, state_valid, state), 0x10, 0x02,
                                     KNC_OFF(kelp_nexo_ctrl_state_resp, state)};
inline const uint8_t kEntitiesResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                        KNC_GAP(kelp_nexo_ctrl_entities_resp, mask_valid, mask), 0x10, 0x40,
                                        KNC_OFF(kelp_nexo_ctrl_entities_resp, mask), KELP_NEXO_CTRL_ENTITY_MASK_LEN};
inline const uint8_t kTagResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, KNC_GAP(kelp_nexo_ctrl_tag_resp, tag_valid, tag),
                                   0x10, 0x46, KNC_OFF(kelp_nexo_ctrl_tag_resp, tag), KELP_NEXO_CTRL_TAG_LEN};
inline const uint8_t kTextResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, KNC_GAP(kelp_nexo_ctrl_text_resp, text_valid, text),
                                    0x10, 0x46, KNC_OFF(kelp_nexo_ctrl_text_resp, text), KELP_NEXO_CTRL_TEXT_MAX};
#undef KNC_OFF
#undef KNC_GAP

// The values are positions in kMessages, and kReqs and kResps refer to layouts by them. Both lists
// must therefore keep the same order, and a new layout goes into both at the same place.
enum : uint16_t { kEmpty, kResultMsg, kValue, kPair, kRpmEvent, kText, kState, kEntities, kTag, kTextAnswer };
inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(kelp_nexo_ctrl_resp), kResultType}};
inline const nexo_idl_message_table_entry kMessages[] = {
    {sizeof(kelp_nexo_ctrl_empty_req), nullptr},
    {sizeof(kelp_nexo_ctrl_resp), kResult},
    {sizeof(kelp_nexo_ctrl_value_req), kValueReq},
    {sizeof(kelp_nexo_ctrl_pair_req), kPairReq},
    {sizeof(kelp_nexo_ctrl_rpm_event_req), kRpmEventReq},
    {sizeof(kelp_nexo_ctrl_text_req), kTextReq},
    {sizeof(kelp_nexo_ctrl_state_resp), kStateResp},
    {sizeof(kelp_nexo_ctrl_entities_resp), kEntitiesResp},
    {sizeof(kelp_nexo_ctrl_tag_resp), kTagResp},
    {sizeof(kelp_nexo_ctrl_text_resp), kTextResp},
};
// The leading 1 and 10 are the lengths of kTypes and kMessages and must follow them when a row is
// added.
inline const nexo_idl_type_table_object kTable = {1, 10, 1, kTypes, kMessages, nullptr, nullptr};
// Encoded lengths: the result TLV is 7 bytes, a u32 TLV 7, a u64 TLV 11, a
// text TLV 3 and its characters.
inline const nexo_idl_service_message_table_entry kReqs[] = {
    {KELP_NEXO_CTRL_GET_SWT, kEmpty, 0},          {KELP_NEXO_CTRL_SET_SWT, kValue, 7},
    {KELP_NEXO_CTRL_GET_ENTITY, kValue, 7},       {KELP_NEXO_CTRL_SET_ENTITY, kPair, 14},
    {KELP_NEXO_CTRL_GET_ENTITY_ALL, kEmpty, 0},   {KELP_NEXO_CTRL_SET_ENTITY_ALL, kValue, 7},
    {KELP_NEXO_CTRL_GET_TAG, kEmpty, 0},          {KELP_NEXO_CTRL_GET_EVENT, kValue, 7},
    {KELP_NEXO_CTRL_SET_EVENT, kPair, 14},        {KELP_NEXO_CTRL_SET_RPM_EVENT, kRpmEvent, 25},
    {KELP_NEXO_CTRL_SET_HWE_REG, kPair, 14},      {KELP_NEXO_CTRL_GET_ETM, kEmpty, 0},
    {KELP_NEXO_CTRL_SET_ETM, kValue, 7},          {KELP_NEXO_CTRL_SET_RPM_ETM, kValue, 7},
    {KELP_NEXO_CTRL_GET_ETM_CONFIG, kText, 131},  {KELP_NEXO_CTRL_SET_ETM_CONFIG, kText, 131}};
// The lengths are the largest encodings: a state answer is 7 + 7 = 14, the entity mask 7 + 3 + 32
// = 42, the tag 7 + 3 + 12 = 22 and the text 7 + 3 + 128 = 138.
inline const nexo_idl_service_message_table_entry kResps[] = {
    {KELP_NEXO_CTRL_GET_SWT, kState, 14},           {KELP_NEXO_CTRL_SET_SWT, kResultMsg, 7},
    {KELP_NEXO_CTRL_GET_ENTITY, kState, 14},        {KELP_NEXO_CTRL_SET_ENTITY, kResultMsg, 7},
    {KELP_NEXO_CTRL_GET_ENTITY_ALL, kEntities, 42}, {KELP_NEXO_CTRL_SET_ENTITY_ALL, kResultMsg, 7},
    {KELP_NEXO_CTRL_GET_TAG, kTag, 22},             {KELP_NEXO_CTRL_GET_EVENT, kState, 14},
    {KELP_NEXO_CTRL_SET_EVENT, kResultMsg, 7},      {KELP_NEXO_CTRL_SET_RPM_EVENT, kResultMsg, 7},
    {KELP_NEXO_CTRL_SET_HWE_REG, kResultMsg, 7},    {KELP_NEXO_CTRL_GET_ETM, kState, 14},
    {KELP_NEXO_CTRL_SET_ETM, kResultMsg, 7},        {KELP_NEXO_CTRL_SET_RPM_ETM, kResultMsg, 7},
    {KELP_NEXO_CTRL_GET_ETM_CONFIG, kTextAnswer, 138}, {KELP_NEXO_CTRL_SET_ETM_CONFIG, kResultMsg, 7}};
// 138 is the longest message in either direction, the text answer, and {16, 16, 0} counts the rows
// of kReqs and kResps with no indications. A longer message or a new row has to be carried over
// here.
inline const nexo_idl_service_object kObject = {6,       1, KELP_NEXO_CTRL_SERVICE_ID, 138, {16, 16, 0},
                                                {kReqs, kResps, nullptr}, &kTable, 1, nullptr};

}  // namespace kelp_nexo_ctrl_v01
#endif

#endif
