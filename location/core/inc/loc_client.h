// The client of the modem's location service: a NEXO client whose
// indications are decoded and handed to the engine API's callbacks, its
// requests, and the synchronous requests that block until the response
// indication of the same id arrives (at most 8 at a time).
#ifndef LOC_CLIENT_H
#define LOC_CLIENT_H

#include <stdint.h>

#include "nexo_client.h"

enum loc_client_status : uint32_t {
  eLOC_CLIENT_SUCCESS = 0,
  eLOC_CLIENT_FAILURE_UNSUPPORTED = 2,
  eLOC_CLIENT_FAILURE_INVALID_PARAMETER = 3,
  eLOC_CLIENT_FAILURE_ENGINE_BUSY = 4,
  eLOC_CLIENT_FAILURE_PHONE_OFFLINE = 5,
  eLOC_CLIENT_FAILURE_TIMEOUT = 6,
  eLOC_CLIENT_FAILURE_INVALID_HANDLE = 10,
  eLOC_CLIENT_FAILURE_INTERNAL = 11,
};

struct loc_client_record;
typedef loc_client_record *locClientHandleType;

typedef void (*locClientEventIndCbType)(locClientHandleType handle, uint32_t indId, const void *payload,
                                        void *cookie);
typedef void (*locClientRespIndCbType)(locClientHandleType handle, uint32_t indId, const void *payload,
                                       void *cookie);
typedef void (*locClientErrorCbType)(locClientHandleType handle, uint32_t error, void *cookie);

struct loc_client_callbacks {
  uint32_t size;  // sizeof(loc_client_callbacks)
  locClientEventIndCbType eventIndCb;
  locClientRespIndCbType respIndCb;
  locClientErrorCbType errorCb;
};

constexpr uint32_t kLocClientServiceRestart = 1;

uint32_t locClientOpen(uint32_t maskLow, uint32_t maskHigh, const loc_client_callbacks *cbs,
                       locClientHandleType *handle, void *cookie);
uint32_t locClientOpenInstance(uint64_t mask, int32_t instance, const loc_client_callbacks *cbs,
                               locClientHandleType *handle, void *cookie);
uint32_t locClientSendReq(locClientHandleType handle, uint32_t reqId, const void *payload);
bool locClientRegisterEventMask(locClientHandleType handle, uint64_t mask);
uint32_t locClientClose(locClientHandleType *handle);
// The decoded size of an indication's payload: 0 for an id the client
// does not know; *event tells event indications from responses.
uint32_t locClientGetSizeAndTypeByIndId(uint32_t indId, bool *event);

void loc_sync_req_init();
// A new run of the kernel: the table's locks are made again.
void loc_sync_req_reset();
uint32_t loc_sync_send_req(locClientHandleType handle, uint32_t reqId, const void *payload, uint32_t timeoutMs,
                           uint32_t indId, void *indBuffer);
uint32_t loc_sync_process_ind(locClientHandleType handle, uint32_t indId, const void *payload);

const char *loc_get_v02_client_status_name(uint32_t status);

#endif
