// The remote file-system service's messages (service 229, IDL 1.0): the
// structures and their generated description, shared by the service and
// by the modem peer's client that drives it.
#ifndef FS_SERVICE_V01_H
#define FS_SERVICE_V01_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"

#define FS_SVC_ID_V01 229u
#define FS_SVC_OPEN_V01 0x0000u
#define FS_SVC_CLOSE_V01 0x0001u
#define FS_SVC_WRITE_V01 0x0002u
#define FS_SVC_READ_V01 0x0003u
#define FS_SVC_COMMAND_V01 0x0004u
#define FS_SVC_SIZE_V01 0x0005u
#define FS_SVC_PATH_LEN_V01 768u
#define FS_SVC_DATA_LEN_V01 1024u

typedef struct {
  uint16_t result; /* 0 success, 1 failure, 2 no bytes moved */
  uint16_t error;
} fs_svc_result_v01;

typedef struct {
  char path[FS_SVC_PATH_LEN_V01];
  uint32_t flags;
  uint32_t param;
} fs_svc_open_req_v01;
typedef struct {
  fs_svc_result_v01 resp;
  uint32_t handle;
  uint32_t param;
} fs_svc_open_resp_v01;
typedef struct {
  uint32_t handle;
  uint32_t reserved;
} fs_svc_close_req_v01;
typedef struct {
  fs_svc_result_v01 resp;
  uint32_t reserved;
} fs_svc_close_resp_v01;
typedef struct {
  uint32_t handle;
  uint32_t count;
  uint8_t data[FS_SVC_DATA_LEN_V01];
} fs_svc_write_req_v01;
typedef struct {
  fs_svc_result_v01 resp;
} fs_svc_write_resp_v01;
typedef struct {
  uint32_t handle;
  uint32_t count;
} fs_svc_read_req_v01;
typedef struct {
  fs_svc_result_v01 resp;
  uint8_t data[FS_SVC_DATA_LEN_V01];
  uint32_t count;
} fs_svc_read_resp_v01;
typedef struct {
  char text[FS_SVC_PATH_LEN_V01];
} fs_svc_command_req_v01;
typedef struct {
  fs_svc_result_v01 resp;
} fs_svc_command_resp_v01;
typedef struct {
  char path[FS_SVC_PATH_LEN_V01];
} fs_svc_size_req_v01;
typedef struct {
  fs_svc_result_v01 resp;
  uint32_t size;
} fs_svc_size_resp_v01;

static_assert(sizeof(fs_svc_open_req_v01) == 776 && sizeof(fs_svc_write_req_v01) == 1032 &&
                  sizeof(fs_svc_read_resp_v01) == 1032,
              "the structures of the generated description");

namespace fs_service_v01 {

// 768 and 1024 bytes: 16-bit counts; fields past byte 255: 16-bit offsets.
inline const uint8_t kResultType[] = {0x01, 0x00, 0x01, 0x02, 0x20};
inline const uint8_t kOpenReq[] = {0x01, 0x60, 0x00, 0x00, 0x03, 0x02, 0x82, 0x00, 0x03, 0x83, 0x82, 0x04, 0x03};
inline const uint8_t kOpenResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, 0x03, 0x02, 0x04, 0x84, 0x02, 0x08};
inline const uint8_t kTwoWords[] = {0x01, 0x02, 0x00, 0x82, 0x02, 0x04};
inline const uint8_t kResultWord[] = {0x02, 0x07, 0x00, 0x00, 0x00, 0x83, 0x02, 0x04};
inline const uint8_t kWriteReq[] = {0x01, 0x02, 0x00, 0x02, 0x02, 0x04, 0x83, 0x60, 0x08, 0x00, 0x04};
inline const uint8_t kResultOnly[] = {0x82, 0x07, 0x00, 0x00, 0x00};
inline const uint8_t kReadResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, 0x03, 0x60, 0x04, 0x00, 0x04,
                                    0x84, 0x82, 0x04, 0x04};
inline const uint8_t kText[] = {0x81, 0x60, 0x00, 0x00, 0x03};

inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(fs_svc_result_v01), kResultType}};
inline const nexo_idl_message_table_entry kMessages[] = {
    {sizeof(fs_svc_open_req_v01), kOpenReq},      {sizeof(fs_svc_open_resp_v01), kOpenResp},
    {sizeof(fs_svc_close_req_v01), kTwoWords},    {sizeof(fs_svc_close_resp_v01), kResultWord},
    {sizeof(fs_svc_write_req_v01), kWriteReq},    {sizeof(fs_svc_write_resp_v01), kResultOnly},
    {sizeof(fs_svc_read_req_v01), kTwoWords},     {sizeof(fs_svc_read_resp_v01), kReadResp},
    {sizeof(fs_svc_command_req_v01), kText},      {sizeof(fs_svc_size_resp_v01), kResultWord},
};
inline const nexo_idl_type_table_object kTable = {1, 10, 1, kTypes, kMessages, nullptr, nullptr};
inline const nexo_idl_service_message_table_entry kReqs[] = {
    {FS_SVC_OPEN_V01, 0, 785},    {FS_SVC_CLOSE_V01, 2, 14},   {FS_SVC_WRITE_V01, 4, 62017},
    {FS_SVC_READ_V01, 6, 14},     {FS_SVC_COMMAND_V01, 8, 771}, {FS_SVC_SIZE_V01, 8, 771}};
inline const nexo_idl_service_message_table_entry kResps[] = {
    {FS_SVC_OPEN_V01, 1, 21},    {FS_SVC_CLOSE_V01, 3, 14},  {FS_SVC_WRITE_V01, 5, 7},
    {FS_SVC_READ_V01, 7, 62017}, {FS_SVC_COMMAND_V01, 5, 7}, {FS_SVC_SIZE_V01, 9, 14}};
inline const nexo_idl_service_object kObject = {6, 1, FS_SVC_ID_V01, 62017, {6, 6, 0}, {kReqs, kResps, nullptr},
                                                &kTable, 0, nullptr};

}  // namespace fs_service_v01

#endif
