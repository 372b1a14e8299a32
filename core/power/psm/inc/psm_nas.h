/* The modem's network access service (NAS, service 3, IDL 1) as far as the
 * PSM test application uses it: registering for system-information
 * indications, the system-information query and its indication. Each radio
 * technology's service status is a present byte and a u32 value; the
 * indication carries them at the offsets the application reads, and the
 * response the same body behind its result and error words. The modem peer
 * serves it from these tables. */
#ifndef PSM_NAS_H
#define PSM_NAS_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"

#define NAS_SERVICE_ID 3u
#define NAS_INDICATION_REGISTER 0x0003u
#define NAS_GET_SYS_INFO 0x004Du
#define NAS_SYS_INFO_IND 0x004Eu

/* Service statuses. */
#define NAS_SRV_NONE 0u
#define NAS_SRV_LIMITED 1u
#define NAS_SRV_FULL 2u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint8_t srv_status_valid;
  uint8_t pad[3];
  uint32_t srv_status;
} nas_srv_status;

/* GSM, WCDMA and LTE also say whether the service is roaming. */
typedef struct {
  nas_srv_status srv;
  uint8_t roam_status_valid;
  uint8_t pad[3];
  uint32_t roam_status;
} nas_rat_status;

typedef struct {
  nas_srv_status cdma;
  nas_srv_status hdr;
  nas_srv_status tdscdma;
  nas_rat_status gsm;   /* present at 24, value at 28 */
  nas_rat_status wcdma; /* 40, 44 */
  nas_rat_status lte;   /* 56, 60 */
} nas_sys_info;

typedef struct {
  uint8_t sys_info_valid;
  uint8_t sys_info;
  uint8_t unused[6];
} nas_indication_register_req;

typedef struct {
  int32_t result;
  int32_t error;
} nas_std_resp;

typedef struct {
  nas_std_resp resp;
  nas_sys_info info;
} nas_get_sys_info_resp;

#ifdef __cplusplus
}
static_assert(offsetof(nas_sys_info, gsm) == 24 && offsetof(nas_sys_info, gsm.srv.srv_status) == 28 &&
                  offsetof(nas_sys_info, wcdma) == 40 && offsetof(nas_sys_info, wcdma.srv.srv_status) == 44 &&
                  offsetof(nas_sys_info, lte) == 56 && offsetof(nas_sys_info, lte.srv.srv_status) == 60 &&
                  offsetof(nas_get_sys_info_resp, info) == 8 && sizeof(nas_sys_info) == 72 &&
                  sizeof(nas_indication_register_req) == 8,
              "the NAS message shapes");

namespace psm_nas {

#define NAS_OFF(s, f) static_cast<uint8_t>(offsetof(s, f))
#define NAS_OPT(last, s, valid, value) \
  static_cast<uint8_t>((last ? 0x80 : 0x00) | 0x40 | (offsetof(s, value) - offsetof(s, valid)))
#define NAS_U32(last, s, base, field, tlv)                                                              \
  NAS_OPT(last, s, base.field##_valid, base.field), tlv, NEXO_IDL_GENERIC_4_BYTE, NAS_OFF(s, base.field)
#define NAS_SYS_INFO_TLVS(s, base)                                                                        \
  NAS_U32(0, s, base.cdma, srv_status, 0x10), NAS_U32(0, s, base.hdr, srv_status, 0x11),                \
      NAS_U32(0, s, base.tdscdma, srv_status, 0x12), NAS_U32(0, s, base.gsm.srv, srv_status, 0x13),     \
      NAS_U32(0, s, base.gsm, roam_status, 0x14), NAS_U32(0, s, base.wcdma.srv, srv_status, 0x15),      \
      NAS_U32(0, s, base.wcdma, roam_status, 0x16), NAS_U32(0, s, base.lte.srv, srv_status, 0x17),      \
      NAS_U32(1, s, base.lte, roam_status, 0x18)

struct ind_shape {
  nas_sys_info info;
};
static_assert(sizeof(ind_shape) == sizeof(nas_sys_info));

// Type 0: the standard response, two 2-byte enums on the wire.
inline const uint8_t kStdRespType[] = {0x05, 0x00, 0x05, 0x04, 0x20};
inline const uint8_t kStdResp[] = {0x82, 0x07, 0x00, 0x00, 0x00};
inline const uint8_t kIndicationRegisterReq[] = {
    NAS_OPT(1, nas_indication_register_req, sys_info_valid, sys_info), 0x10, NEXO_IDL_GENERIC_1_BYTE,
    NAS_OFF(nas_indication_register_req, sys_info)};
inline const uint8_t kSysInfoResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, NAS_SYS_INFO_TLVS(nas_get_sys_info_resp, info)};
inline const uint8_t kSysInfoInd[] = {NAS_SYS_INFO_TLVS(ind_shape, info)};

enum : uint16_t {
  kMsgIndicationRegisterReq,
  kMsgEmpty,
  kMsgStdResp,
  kMsgSysInfoResp,
  kMsgSysInfoInd,
  kMessageCount,
};

inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(nas_std_resp), kStdRespType}};
inline const nexo_idl_message_table_entry kMessages[] = {
    {sizeof(nas_indication_register_req), kIndicationRegisterReq},
    {0, nullptr},
    {sizeof(nas_std_resp), kStdResp},
    {sizeof(nas_get_sys_info_resp), kSysInfoResp},
    {sizeof(nas_sys_info), kSysInfoInd},
};
static_assert(sizeof kMessages / sizeof kMessages[0] == kMessageCount);
inline const nexo_idl_type_table_object kTable = {1, kMessageCount, 1, kTypes, kMessages, nullptr, nullptr};
constexpr uint16_t kMaxLen = 128;
inline const nexo_idl_service_message_table_entry kReqs[] = {
    {NAS_INDICATION_REGISTER, kMsgIndicationRegisterReq, kMaxLen}, {NAS_GET_SYS_INFO, kMsgEmpty, kMaxLen}};
inline const nexo_idl_service_message_table_entry kResps[] = {{NAS_INDICATION_REGISTER, kMsgStdResp, kMaxLen},
                                                              {NAS_GET_SYS_INFO, kMsgSysInfoResp, kMaxLen}};
inline const nexo_idl_service_message_table_entry kInds[] = {{NAS_SYS_INFO_IND, kMsgSysInfoInd, kMaxLen}};
inline const nexo_idl_service_object kService = {6,     1, NAS_SERVICE_ID, 256, {2, 2, 1}, {kReqs, kResps, kInds},
                                                 &kTable, 0, nullptr};

#undef NAS_SYS_INFO_TLVS
#undef NAS_U32
#undef NAS_OFF
#undef NAS_OPT

}  // namespace psm_nas
#endif

#endif
