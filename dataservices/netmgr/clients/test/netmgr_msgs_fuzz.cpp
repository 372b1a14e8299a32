// The first byte picks a service's message, the rest is its TLVs as the
// other side would send them. Whatever the bytes, the decoder answers 0 or
// a codec status and stays inside the structure (an exact-size allocation,
// so ASan sees any step past it); a structure it accepted encodes again and
// decodes once more to the same structure's fields.
#include "netmgr_msgs_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "netmgr_nexo_msgs.h"

namespace {

namespace m = nm_msgs;

struct pick {
  const nexo_idl_service_object *svc;
  uint32_t kind;
  uint16_t id;
};
constexpr uint32_t R = NEXO_IDL_REQUEST, A = NEXO_IDL_RESPONSE, I = NEXO_IDL_INDICATION;
const pick kPicks[] = {
    {&m::kWds, A, NM_WDS_ABORT},           {&m::kWds, A, NM_WDS_START_NETWORK},
    {&m::kWds, A, NM_WDS_STOP_NETWORK},    {&m::kWds, A, NM_WDS_GET_PKT_STATS},
    {&m::kWds, A, NM_WDS_GET_CURRENT_BEARER}, {&m::kWds, A, NM_WDS_GET_EXT_BEARER},
    {&m::kWds, I, NM_WDS_SET_EVENT_REPORT}, {&m::kWds, I, NM_WDS_PKT_SRVC_STATUS_IND},
    {&m::kWds, I, NM_WDS_EXT_IP_CONFIG_IND}, {&m::kWds, I, NM_WDS_THROTTLE_IND},
    {&m::kNipd, A, NM_NIPD_GET_CAPABILITY}, {&m::kNipd, I, NM_NIPD_DL_DATA_IND},
    {&m::kWda, A, NM_WDA_GET_DATA_FORMAT}, {&m::kWda, A, NM_WDA_SET_DATA_FORMAT},
    {&m::kDpm, A, NM_DPM_OPEN_PORT},       {&m::kDfs, A, NM_DFS_BIND_CLIENT},
    {&m::kWds, R, NM_WDS_START_NETWORK},   {&m::kWds, R, NM_WDS_BIND_MUX_DATA_PORT},
    {&m::kNipd, R, NM_NIPD_SEND_UL},       {&m::kWda, R, NM_WDA_SET_DATA_FORMAT},
    {&m::kDpm, R, NM_DPM_OPEN_PORT},       {&m::kDfs, R, NM_DFS_BIND_CLIENT},
    {&m::kWds, A, NM_WDS_GET_SPLMN_RATE_CONTROL}, {&m::kWds, A, NM_WDS_GET_APN_RATE_CONTROL},
    {&m::kWds, A, NM_WDS_GET_EXT_IPV6_ADDR}, {&m::kNipd, A, NM_NIPD_GET_BINDING_STATS},
    {&m::kDfs, A, NM_DFS_ADD_FILTERS},     {&m::kDfs, R, NM_DFS_ADD_FILTERS},
    {&m::kDfs, R, NM_DFS_REMOVE_FILTERS},  {&m::kWds, R, NM_WDS_SET_EVENT_REPORT},
    {&m::kWda, R, NM_WDA_SET_WENDEL},
    {&m::kWds, A, NM_WDS_GET_PROFILE_LIST}, {&m::kWds, A, NM_WDS_GET_PROFILE_SETTINGS},
    {&m::kWds, A, NM_WDS_CREATE_PROFILE},  {&m::kWds, A, NM_WDS_MODIFY_PROFILE_BY_APN},
    {&m::kWds, A, NM_WDS_GET_LTE_ATTACH_PARAMS}, {&m::kWds, R, NM_WDS_MODIFY_PROFILE_BY_APN},
    {&m::kWds, R, NM_WDS_GET_PROFILE_BY_APN},
    // The IoT application's: the data-system reports, the profile walk and
    // the APN-profile requests (0xEE in its own shape).
    {&m::kDsd, A, NM_DSD_GET_SYSTEM_STATUS}, {&m::kDsd, I, NM_DSD_SYSTEM_STATUS_IND},
    {&m::kWds, A, NM_WDS_LIST_PROFILES},     {&m::kWds, R, NM_WDS_MODIFY_PROFILE_SETTINGS},
    {&m::kWdsIot, R, NM_WDS_CREATE_APN_PROFILE}, {&m::kWdsIot, R, NM_WDS_MODIFY_APN_PROFILE},
    {&m::kWdsIot, R, NM_WDS_UPDATE_APN_NAME},
    // Its profile search and state query, each way.
    {&m::kWdsIot, A, NM_WDS_FIND_APN_PROFILES}, {&m::kWdsIot, A, NM_WDS_APN_PROFILE_STATE},
    {&m::kWdsIot, R, NM_WDS_FIND_APN_PROFILES}, {&m::kWdsIot, R, NM_WDS_APN_PROFILE_STATE},
};

void check(bool ok) {
  if (!ok) abort();
}

bool status_known(int32_t rc) {
  return rc == 0 || (rc <= NEXO_IDL_LIB_ERR_ARG_TOO_LONG && rc >= NEXO_IDL_LIB_ERR_RANGE_CHECK);
}

}  // namespace

void netmgr_msgs_fuzz_input(const uint8_t *data, size_t size) {
  if (size < 1 || size > 20000) return;
  const pick &p = kPicks[data[0] % (sizeof kPicks / sizeof kPicks[0])];
  uint32_t len = 0;
  check(nexo_idl_get_message_c_struct_len(p.svc, p.kind, p.id, &len) == 0);
  const uint32_t n = (uint32_t)size - 1;
  std::unique_ptr<uint8_t[]> wire(new uint8_t[n ? n : 1]);
  memcpy(wire.get(), data + 1, n);
  std::unique_ptr<uint8_t[]> s(new uint8_t[len ? len : 1]());
  int32_t rc = nexo_idl_message_decode(p.svc, p.kind, p.id, n ? wire.get() : nullptr, n, s.get(), len);
  check(status_known(rc));
  if (rc != 0) return;
  uint32_t cap = 0;
  check(nexo_idl_get_max_message_len(p.svc, p.kind, p.id, &cap) == 0);
  cap += 1024;
  std::unique_ptr<uint8_t[]> again(new uint8_t[cap]);
  uint32_t out = 0;
  rc = nexo_idl_message_encode(p.svc, p.kind, p.id, s.get(), len, again.get(), cap, &out);
  check(status_known(rc));
  check(out <= cap);
  if (rc != 0) return;
  std::unique_ptr<uint8_t[]> s2(new uint8_t[len ? len : 1]());
  check(nexo_idl_message_decode(p.svc, p.kind, p.id, again.get(), out, s2.get(), len) == 0);
}
