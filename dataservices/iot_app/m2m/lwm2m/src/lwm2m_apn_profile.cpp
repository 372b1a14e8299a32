// The APN connection profile object (11): the profiles through which the
// module reaches its servers, and what happened to the data calls made on
// them. A written APN is brought into the modem's profile list before the
// server hears the answer, so that answer is sent later from the command
// task. Instances live in "/datatx/lwm2m/apn_conn_obj_pr" (722-byte records).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "efs.h"
#include "lwm2m_obj_app_records.h"
#include "lwm2m_service.h"
#include "zubo_coap.h"
#include "zubo_dss.h"

// Answers server and application requests on the profile instances, turns changed settings into
// modem profile requests and follows data call events. Server writes, creates and writes made in
// the module all pass through apn_conn_write_resources, which changes the instance and, once an
// APN name is set, has request_profile build a request. That request is queued for a server and
// run at once for the module; apn_conn_profile_action carries it out, sends the answer and undoes
// a refused write. apn_conn_data_call_event binds call handles to instances, and reads draw
// counters through them. Functions without an object argument use g_object, so
// apn_conn_create_object must run first.
#define APN_SRC "lwm2m_apn_profile.c"
#define APN_INFO(...) lwm2m_log(APN_SRC, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)
#define APN_ERROR(...) lwm2m_log(APN_SRC, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)

namespace {

constexpr uint32_t kWriteReplace = 3;
constexpr uint8_t kKindCreate = 1, kKindServerWrite = 2, kKindInternal = 3;
constexpr uint8_t kCommandProfileAction = 3;
// Added to lwm2m_gettime() for the start and end times in the history: a reading of 1000 is kept
// as 315965800.
constexpr uint32_t kUnixOffset = 315964800u;

// Set by apn_conn_create_object and null until then; find and by_handle both accept the null and
// report no instance.
lwm2m_object_t *g_object;

// The cast holds only while apn_conn_instance begins with the same next and id fields as
// lwm2m_list_t. A null object gives null, so callers may pass g_object unchecked.
apn_conn_instance *find(lwm2m_object_t *o, uint16_t id) {
  return o != nullptr ? reinterpret_cast<apn_conn_instance *>(lwm2m_list_find(o->instanceList, id)) : nullptr;
}

// Translates resource 24 for the modem by table: 0 becomes 4, 1 becomes 0, while 2 and 3 stay as
// they are. A value above 3 falls back to 0, the code of type 1.
uint8_t modem_pdn(uint8_t pdnType) {
  static constexpr uint8_t kCodes[] = {4, 0, 2, 3};
  return pdnType < 4 ? kCodes[pdnType] : 0;
}
// Shifts resource 4 by one and wraps: 0, 1 and 2 become 1, 2 and 3, and the default 3 becomes 0.
uint8_t modem_auth(uint8_t authType) { return static_cast<uint8_t>((authType + 1) % 4); }
// The same resource 24 values as in modem_pdn, but in the family codes that apn_get_profile_info
// hands out; these differ from the modem's codes and must not be swapped with them.
uint8_t family_of(uint8_t pdnType) {
  static constexpr uint8_t kFamilies[] = {LWM2M_FAMILY_NON_IP, 2, 3, 4};
  return pdnType < 4 ? kFamilies[pdnType] : 2;
}

// Outside bootstrap only resources 0 to 7 and 24 may be written. During bootstrap each id passes
// here, and apn_conn_write_resources decides what it accepts.
bool writable(uint16_t id, bool bootstrap) { return id <= 7 || id == 24 || bootstrap; }

// Runs over the whole list before anything is stored, so one resource that may not be written
// refuses the write with the instance still untouched.
uint8_t check_writable(int n, const lwm2m_data_t *data, bool bootstrap) {
  for (int i = 0; i < n; i++)
    if (!writable(data[i].id, bootstrap)) {
      APN_ERROR("Write operation failed due to write on Readable resource. \n");
      return COAP_405_METHOD_NOT_ALLOWED;
    }
  return COAP_204_CHANGED;
}

// Copies the text and adds the terminator the payload lacks, so a 151-byte field takes at most 150
// bytes. Longer text is refused rather than cut, and out is left as it was on each refusal.
bool text_of(const lwm2m_data_t *d, char *out, size_t size, bool allowEmpty) {
  if (d->type != LWM2M_TYPE_STRING && d->type != LWM2M_TYPE_OPAQUE) return false;
  size_t n = d->value.asBuffer.length;
  if ((n == 0 && !allowEmpty) || n >= size) return false;
  if (n > 0) memcpy(out, d->value.asBuffer.buffer, n);
  out[n] = '\0';
  return true;
}

// 0 to 3 as a number or as the characters "0" to "3".
bool small_code(const lwm2m_data_t *d, uint8_t *out) {
  int64_t v = 0;
  if (d->type == LWM2M_TYPE_STRING || d->type == LWM2M_TYPE_OPAQUE) {
    // A text must be exactly one byte long, so "03" is refused although its value would be in
    // range.
    if (d->value.asBuffer.length != 1) return false;
    v = d->value.asBuffer.buffer[0];
  } else if (lwm2m_data_decode_int(d, &v) != 1) {
    return false;
  }
  // The character '2' arrives as 50 and becomes 2; a plain 2 is below '0' and passes unchanged. A
  // 7 or the character '7' (55) fails the range check below.
  if (v >= '0' && v <= '3') v -= '0';
  if (v < 0 || v > 3) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

// Frees what hangs off the instance but not the instance itself. The heads are cleared, so a
// second call finds nothing to free.
void free_lists(apn_conn_instance *i) {
  lwm2m_list_free(reinterpret_cast<lwm2m_list_t *>(i->history));
  i->history = nullptr;
  for (resinst_string_t *&a : i->address) {
    lwm2m_list_free(reinterpret_cast<lwm2m_list_t *>(a));
    a = nullptr;
  }
}

// A refused write loses nothing: the resources a write may change are put
// back as they were.
void restore_written(apn_conn_instance *inst, const apn_conn_instance &was) {
  // Field by field and not as one structure copy: the snapshot also holds the handles, counters,
  // history and address lists of its time. Data call events may have freed or replaced those list
  // entries since, and copying the old pointers back would bring freed memory into use. A new
  // writable resource has to be added here too.
  memcpy(inst->profileName, was.profileName, sizeof inst->profileName);
  inst->apnSet = was.apnSet;
  memcpy(inst->apn, was.apn, sizeof inst->apn);
  inst->autoSelect = was.autoSelect;
  inst->enabled = was.enabled;
  inst->authType = was.authType;
  memcpy(inst->userName, was.userName, sizeof inst->userName);
  memcpy(inst->secret, was.secret, sizeof inst->secret);
  memcpy(inst->reconnectSchedule, was.reconnectSchedule, sizeof inst->reconnectSchedule);
  inst->vendorLink = was.vendorLink;
  inst->pdnType = was.pdnType;
  inst->writtenMask = was.writtenMask;
}

// The volatile pointer keeps the compiler from dropping these stores, which it could otherwise do
// for a copy that is not read again.
void wipe_secret(apn_conn_instance *copy) {
  volatile char *secret = copy->secret;
  for (size_t i = 0; i < sizeof copy->secret; i++) secret[i] = 0;
}

// Ends the life of a request: both copies of the secret, the one in the snapshot and the one in
// the request itself, are overwritten before their memory goes back.
void free_request(apn_profile_request *req) {
  if (req->previous != nullptr) {
    wipe_secret(req->previous);
    lwm2m_free(req->previous);
  }
  volatile char *secret = req->secret;
  for (size_t i = 0; i < sizeof req->secret; i++) secret[i] = 0;
  lwm2m_free(req);
}

// The write the request carries did not happen: its instance is put back.
void put_back(const apn_profile_request *req) {
  // Only a server write carries a snapshot. A failed create is removed as a whole, and
  // write_internal restores its instance itself.
  if (req->previous == nullptr) return;
  // The instance may have been deleted while the request waited in the queue, so it is looked up
  // again by id and not kept as a pointer.
  if (apn_conn_instance *inst = find(g_object, req->instanceId)) {
    restore_written(inst, *req->previous);
    // The new values were already stored when the write was accepted, so the file has to be put
    // back as well as the memory.
    apn_conn_store(inst, 1);
  }
}

// Builds the modem request from the instance as it stands after the write. COAP_204_CHANGED means
// that an internal request was carried out, but for a server only that the request was queued. On
// any other code the caller has to undo its change.
uint8_t request_profile(apn_conn_instance *inst, uint8_t kind, bool respondFirst, const apn_conn_instance *before) {
  // Without the WDS client a profile write reaches no modem profile.
  if (lwm2m_neighbours.wds_find_apn_profile == nullptr) return COAP_400_BAD_REQUEST;
  uint8_t index = 0, type = 0;
  int found = lwm2m_neighbours.wds_find_apn_profile(modem_pdn(inst->pdnType), inst->apn, &index, &type);
  APN_INFO(" Search profile result %d\n", found);
  if (found < 0) return COAP_400_BAD_REQUEST;
  auto *req = static_cast<apn_profile_request *>(lwm2m_calloc(1, sizeof(apn_profile_request)));
  if (req == nullptr) return COAP_400_BAD_REQUEST;
  // The search result selects the work: 0 and 1 both end in a modify call on the profile index
  // found, with the modify flag set for 1 only. Any higher result means action 2, a new profile,
  // and the index is then left at zero.
  req->action = found == 0 ? 0 : found == 1 ? 1 : 2;
  if (found <= 1) req->profileIndex = index;
  req->modify = found == 1;
  memcpy(req->apn, inst->apn, sizeof req->apn);
  req->enabled = inst->enabled;
  // User name, secret and authentication type go along only if they have been written to this
  // instance. Otherwise the instance merely holds defaults, and the set flags stay 0.
  if (inst->writtenMask & APN_MASK_USER) memcpy(req->userName, inst->userName, sizeof req->userName), req->userSet = 1;
  if (inst->writtenMask & APN_MASK_SECRET) memcpy(req->secret, inst->secret, sizeof req->secret), req->secretSet = 1;
  if (inst->writtenMask & APN_MASK_AUTH) req->authCode = modem_auth(inst->authType), req->authSet = 1;
  req->modemPdn = modem_pdn(inst->pdnType);
  req->kind = kind;
  req->respondFirst = respondFirst;
  req->instanceId = inst->instanceId;
  // The caller's snapshot is a local that is wiped when the write returns, while the modem may
  // refuse much later in the command task, so the request needs a copy of its own.
  if (kind == kKindServerWrite && before != nullptr) {
    req->previous = static_cast<apn_conn_instance *>(lwm2m_malloc(sizeof(apn_conn_instance)));
    if (req->previous == nullptr) {
      lwm2m_free(req);
      return COAP_400_BAD_REQUEST;
    }
    *req->previous = *before;
  }
  // These globals describe the message being handled right now. The answer goes out after the
  // handler has returned, so server id and token are copied; without the token the server could
  // not match the answer to its request.
  if (kind != kKindInternal) {
    req->shortID = lwm2m_current_request_ssid;
    req->tokenLen = lwm2m_current_request_token_len > COAP_TOKEN_MAX ? COAP_TOKEN_MAX : lwm2m_current_request_token_len;
    memcpy(req->token, lwm2m_current_request_token, req->tokenLen);
  }
  // Runs in the caller's own context and frees the request whatever the result, so req must not be
  // touched after this call.
  if (kind == kKindInternal) return apn_conn_profile_action(req) == 0 ? COAP_204_CHANGED : COAP_400_BAD_REQUEST;
  // Once the queue has taken the request it belongs to the command task; only a request that was
  // not taken is freed here.
  if (lwm2m_neighbours.queue_command == nullptr || lwm2m_neighbours.queue_command(kCommandProfileAction, req) != 0) {
    APN_ERROR("Memory allocation failure.");
    free_request(req);
    return COAP_400_BAD_REQUEST;
  }
  return COAP_204_CHANGED;
}

// Applies the resources in order straight to the instance. A bad value in third place leaves the
// first two applied, so each caller either restores its snapshot or discards the new instance. The
// file is written last, which means a write refused here never reaches it.
uint8_t apn_conn_write_resources(apn_conn_instance *inst, int n, const lwm2m_data_t *data, uint32_t writeType,
                                 uint8_t kind, const apn_conn_instance *before = nullptr) {
  bool respondFirst = false;
  for (int i = 0; i < n; i++) {
    const lwm2m_data_t *d = &data[i];
    uint8_t b = 0;
    switch (d->id) {
      case 0:
        if (!text_of(d, inst->profileName, sizeof inst->profileName, false)) return COAP_400_BAD_REQUEST;
        inst->writtenMask |= APN_MASK_NAME;
        break;
      case 1:
        // An empty APN name is accepted, unlike the other texts, and still counts as set.
        if (!text_of(d, inst->apn, sizeof inst->apn, true)) return COAP_400_BAD_REQUEST;
        inst->apnSet = 1;
        inst->writtenMask |= APN_MASK_APN;
        break;
      case 2:
        if (lwm2m_data_decode_bool(d, &b) != 1) return COAP_400_BAD_REQUEST;
        inst->autoSelect = b;
        inst->writtenMask |= APN_MASK_AUTOSELECT;
        break;
      case 3:
        if (lwm2m_data_decode_bool(d, &b) != 1) return COAP_400_BAD_REQUEST;
        // Only the step from enabled to disabled asks for an early answer; writing false to a
        // profile that is already disabled does not. The old value has to be tested before the
        // next line replaces it.
        if (inst->enabled && !b) respondFirst = true;
        inst->enabled = b;
        break;
      case 4:
        if (!small_code(d, &inst->authType)) return COAP_400_BAD_REQUEST;
        inst->writtenMask |= APN_MASK_AUTH;
        break;
      case 5:
        if (!text_of(d, inst->userName, sizeof inst->userName, false)) return COAP_400_BAD_REQUEST;
        inst->writtenMask |= APN_MASK_USER;
        break;
      case 6:
        if (!text_of(d, inst->secret, sizeof inst->secret, false)) return COAP_400_BAD_REQUEST;
        inst->writtenMask |= APN_MASK_SECRET;
        break;
      case 7:
        if (!text_of(d, inst->reconnectSchedule, sizeof inst->reconnectSchedule, false)) return COAP_400_BAD_REQUEST;
        inst->writtenMask |= APN_MASK_SCHEDULE;
        break;
      // The vendor link is taken only as an object link with write type 3. A create passes type 2,
      // so a create that carries resource 22 is refused.
      case 22: {
        uint32_t link = 0;
        if (writeType != kWriteReplace || d->type != LWM2M_TYPE_OBJECT_LINK || lwm2m_data_decode_objlink(d, &link) != 1)
          return COAP_400_BAD_REQUEST;
        inst->vendorLink = link;
        break;
      }
      case 24:
        if (!small_code(d, &inst->pdnType)) return COAP_400_BAD_REQUEST;
        inst->writtenMask |= APN_MASK_PDN;
        break;
      default:
        // An unknown resource on its own is reported, but among others it is skipped and the rest
        // still apply.
        if (n == 1) return COAP_404_NOT_FOUND;
        break;
    }
  }
  // Tests the state of the instance, not this write: once an APN name is set, a later write of the
  // profile name alone also goes to the modem. Without a name the write is complete as soon as it
  // is stored.
  if (inst->apnSet) {
    uint8_t r = request_profile(inst, kind, respondFirst, before);
    if (r != COAP_204_CHANGED) return r;
  }
  apn_conn_store(inst, 1);
  return COAP_204_CHANGED;
}

// Adds one counter over the calls bound to the instance; which is the resource id, 13 for bytes
// sent, 14 for bytes received and otherwise packets sent.
uint64_t handle_sum(const apn_conn_instance *inst, int which, uint64_t cached) {
  zubo_DSS_Hndl handles[2] = {0, 0};
  // Type 2 counts the IPv6 handle alone, type 3 both handles, and the remaining types the IPv4
  // handle alone.
  if (inst->pdnType != 2 && inst->ipv4Handle) handles[0] = inst->ipv4Handle;
  if ((inst->pdnType == 2 || inst->pdnType == 3) && inst->ipv6Handle) handles[1] = inst->ipv6Handle;
  uint64_t sum = 0;
  for (zubo_DSS_Hndl h : handles) {
    if (h == 0) continue;
    netmgr_data_stats st{};
    if (zubo_DSS_Get_Pkt_Stats(h, &st) != 0) {
      APN_ERROR("Failed to get the packet statistics for hndl[%p]", reinterpret_cast<void *>(static_cast<uintptr_t>(h)));
      // One failed query discards the partial sum: with two calls, half a total would look like a
      // counter running backwards.
      return cached;
    }
    sum += which == 13 ? st.bytes_tx : which == 14 ? st.bytes_rx : st.pkts_tx;
  }
  return sum;
}

// Serves resources 9 to 12, which are columns of one list: each history entry is a data call, and
// its id is the resource instance id in all four. An entry appears only in the columns whose flag
// is set, so a call still running has a start but may lack an end.
uint8_t history_resource(const apn_conn_instance *inst, lwm2m_data_t *d, uint16_t resInstId) {
  auto holds = [&](const apn_conn_history *h) {
    return d->id == 9 ? h->hasStart : d->id == 10 ? h->hasResult : d->id == 11 ? h->hasReject : h->hasEnd;
  };
  auto value = [&](const apn_conn_history *h) -> int64_t {
    return d->id == 9 ? h->startTime : d->id == 10 ? h->result : d->id == 11 ? h->rejectCause : h->endTime;
  };
  if (resInstId != LWM2M_NO_RES_INST) {
    for (const apn_conn_history *h = inst->history; h != nullptr; h = h->next)
      if (h->id == resInstId && holds(h)) {
        lwm2m_data_encode_int(value(h), d);
        return COAP_205_CONTENT;
      }
    return COAP_404_NOT_FOUND;
  }
  // The entries are counted first so that the array has exactly the size the second pass fills;
  // both passes must use the same test.
  size_t n = 0;
  for (const apn_conn_history *h = inst->history; h != nullptr; h = h->next) n += holds(h);
  if (n == 0) return COAP_404_NOT_FOUND;
  lwm2m_data_t *c = lwm2m_data_new(static_cast<int>(n));
  if (c == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  size_t k = 0;
  for (const apn_conn_history *h = inst->history; h != nullptr; h = h->next)
    if (holds(h)) {
      c[k].id = h->id;
      lwm2m_data_encode_int(value(h), &c[k++]);
    }
  lwm2m_data_encode_instances(c, n, d);
  d->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
  return COAP_205_CONTENT;
}

uint8_t read_resource(apn_conn_instance *inst, lwm2m_data_t *d, uint16_t resInstId) {
  APN_INFO("APN Connection profile READ ON  Resource ID %d \n", d->id);
  switch (d->id) {
    case 0: lwm2m_data_encode_string(inst->profileName, d); return COAP_205_CONTENT;
    case 1: lwm2m_data_encode_string(inst->apn, d); return COAP_205_CONTENT;
    case 2: lwm2m_data_encode_bool(inst->autoSelect, d); return COAP_205_CONTENT;
    case 3:
      // A query that failed keeps what the instance knows: taking it as
      // "enabled" would send the next write's profile enabled.
      if (inst->apnSet && lwm2m_neighbours.wds_apn_profile_disabled != nullptr) {
        const int disabled = lwm2m_neighbours.wds_apn_profile_disabled(modem_pdn(inst->pdnType), inst->apn);
        if (disabled == 0 || disabled == 1) inst->enabled = disabled == 0;
      }
      lwm2m_data_encode_bool(inst->enabled, d);
      return COAP_205_CONTENT;
    case 4: lwm2m_data_encode_int(inst->authType, d); return COAP_205_CONTENT;
    case 5: lwm2m_data_encode_string(inst->userName, d); return COAP_205_CONTENT;
    case 7: lwm2m_data_encode_string(inst->reconnectSchedule, d); return COAP_205_CONTENT;
    case 6:
    case 8:
    case 21: return COAP_405_METHOD_NOT_ALLOWED;  // the secret is never read back
    case 9:
    case 10:
    case 11:
    case 12: return history_resource(inst, d, resInstId);
    // For the three counters the sum is stored back, so that the next failed query can answer with
    // the latest value obtained.
    case 13: inst->bytesSent = handle_sum(inst, 13, inst->bytesSent); lwm2m_data_encode_int(static_cast<int64_t>(inst->bytesSent), d); return COAP_205_CONTENT;
    case 14: inst->bytesReceived = handle_sum(inst, 14, inst->bytesReceived); lwm2m_data_encode_int(static_cast<int64_t>(inst->bytesReceived), d); return COAP_205_CONTENT;
    case 23: inst->packetsSent = handle_sum(inst, 23, inst->packetsSent); lwm2m_data_encode_int(static_cast<int64_t>(inst->packetsSent), d); return COAP_205_CONTENT;
    case 22: lwm2m_data_encode_objlink(inst->vendorLink, d); return COAP_205_CONTENT;
    case 24: lwm2m_data_encode_int(inst->pdnType, d); return COAP_205_CONTENT;
    case 25: {
      netmgr_apn_rate_control rc{};
      // The IPv4 call is asked first; the IPv6 call is tried only for types 2 and 3, and only if
      // the first gave nothing. Without a usable call the resource counts as absent, and a
      // whole-instance read leaves it out.
      bool ok = inst->ipv4Handle != 0 && zubo_DSS_Get_Apn_Rate_Control(inst->ipv4Handle, &rc) == 0;
      if (!ok && (inst->pdnType == 2 || inst->pdnType == 3) && inst->ipv6Handle != 0)
        ok = zubo_DSS_Get_Apn_Rate_Control(inst->ipv6Handle, &rc) == 0;
      if (!ok) {
        APN_ERROR("Failed to get the apn rate control for hndl[%p]",
                  reinterpret_cast<void *>(static_cast<uintptr_t>(inst->ipv4Handle)));
        return COAP_404_NOT_FOUND;
      }
      inst->rateControl = rc.max_uplink_rate;
      lwm2m_data_encode_int(inst->rateControl, d);
      return COAP_205_CONTENT;
    }
    case 15: case 16: case 17: case 18: case 19: case 20: {
      // Resources 15 to 20 map to address[0] to address[5], so resource 18 reads address[3], the
      // gateway.
      resinst_string_t *list = inst->address[d->id - 15];
      uint16_t n = lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(list));
      if (n == 0) return COAP_404_NOT_FOUND;
      lwm2m_data_t *c = lwm2m_data_new(n);
      if (c == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
      int k = 0;
      for (resinst_string_t *a = list; a != nullptr; a = a->next, k++) {
        c[k].id = a->id;
        lwm2m_data_encode_string(a->value, &c[k]);
      }
      lwm2m_data_encode_instances(c, n, d);
      d->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
      return COAP_205_CONTENT;
    }
    default: return COAP_404_NOT_FOUND;
  }
}

// With *numData at 0 the list of resources is built here and allocated for the caller; otherwise
// the caller's list is filled in place, and the first resource that fails ends the read with its
// code.
uint8_t apn_conn_read(uint16_t instanceId, int *numData, lwm2m_data_t **data, lwm2m_object_t *object,
                      uint16_t resInstId, lwm2m_server_t *) {
  if (numData == nullptr || data == nullptr || object == nullptr) {
    APN_ERROR(" Passed  Argument is NULL\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  apn_conn_instance *inst = find(object, instanceId);
  if (inst == nullptr) return COAP_404_NOT_FOUND;
  bool wholeRead = *numData == 0;
  if (*numData == 0) {
    // At most 23 entries are used: 13 fixed ids, 4 history columns and 6 address resources. The
    // secret (6) and resources 8 and 21 are not listed, since their 4.05 would end the whole read.
    uint16_t ids[32];
    int n = 0;
    for (uint16_t id : {0, 1, 2, 3, 4, 5, 7, 13, 14, 22, 23, 24, 25}) ids[n++] = id;
    auto any = [&](int which) {
      for (const apn_conn_history *h = inst->history; h != nullptr; h = h->next)
        if ((which == 9 && h->hasStart) || (which == 12 && h->hasEnd) || (which == 10 && h->hasResult) ||
            (which == 11 && h->hasReject))
          return true;
      return false;
    };
    for (uint16_t id : {9, 12, 10, 11})
      if (any(id)) ids[n++] = id;
    for (uint16_t id = 15; id <= 20; id++)
      if (inst->address[id - 15] != nullptr) ids[n++] = id;
    *data = lwm2m_data_new(n);
    if (*data == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = n;
    for (int i = 0; i < n; i++) (*data)[i].id = ids[i];
  }
  // A whole-instance read leaves out what is not there (no data call bound
  // yet, no rate control): ending it at the first 4.04 would make an
  // instance without a data call unreadable.
  bool whole = wholeRead;
  int kept = 0;
  for (int i = 0; i < *numData; i++) {
    lwm2m_data_t *d = &(*data)[i];
    uint8_t r = read_resource(inst, d, resInstId);
    if (r == COAP_404_NOT_FOUND && whole) continue;
    if (r != COAP_205_CONTENT) return r;
    // Closes the gap that skipped resources leave. If the second of three is absent, the third
    // moves to index 1 and its old place is cleared, so that a buffer is not owned by two entries.
    if (kept != i) {
      (*data)[kept] = *d;
      *d = lwm2m_data_t{};
    }
    kept++;
  }
  *numData = kept;
  return COAP_205_CONTENT;
}

// The servers whose APN records use the instance tell of its new state at
// their next registration update.
void enabled_changed(uint16_t instanceId) {
  lwm2m_context_t *ctx = lwm2m_client_context;
  if (ctx == nullptr) return;
  // The low half of the link is the instance id, and 0xFFFFFFFF means no link. It has to be
  // excluded first, or its low half would match instance 65535.
  for (carrier_apn_cfg *c = ctx->apnConfigList; c != nullptr; c = c->next)
    if (c->apnLink != 0xFFFFFFFFu && (c->apnLink & 0xFFFFu) == instanceId)
      if (lwm2m_server_t *s = lwm2m_find_server(ctx->serverList, c->short_server_id))
        lwm2m_update_flags_raise(s, LWM2M_UPDATE_APN_PROFILE);
}

// A write made in the module (an application's set, a new APN name from the
// connectivity monitoring object): the modem profile is brought in line at
// once, as no server waits for an answer; a refused one changes nothing.
uint8_t write_internal(apn_conn_instance *inst, lwm2m_data_t *v) {
  // The old state is taken before the write, because afterwards the instance alone can't tell
  // whether resource 3 changed.
  const uint8_t wasEnabled = inst->enabled;
  apn_conn_instance before = *inst;
  const uint8_t r = apn_conn_write_resources(inst, 1, v, kWriteReplace, kKindInternal, &before);
  if (r != COAP_204_CHANGED) restore_written(inst, before);
  wipe_secret(&before);
  if (r == COAP_204_CHANGED && wasEnabled != inst->enabled) enabled_changed(inst->instanceId);
  return r;
}

// A server's write to an existing instance. Permissions are checked before the snapshot is taken,
// so from there on each failure ends with the snapshot restored.
uint8_t apn_conn_write(uint16_t instanceId, int numData, lwm2m_data_t *data, lwm2m_object_t *object,
                       uint16_t, uint32_t bootstrap, uint32_t writeType) {
  if (data == nullptr || object == nullptr) {
    APN_ERROR(" Passed  Argument is NULL\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  apn_conn_instance *inst = find(object, instanceId);
  if (inst == nullptr) return COAP_404_NOT_FOUND;
  uint8_t r = check_writable(numData, data, bootstrap != 0);
  if (r != COAP_204_CHANGED) return r;
  uint8_t wasEnabled = inst->enabled;
  apn_conn_instance before = *inst;
  r = apn_conn_write_resources(inst, numData, data, writeType, kKindServerWrite, &before);
  if (r != COAP_204_CHANGED) restore_written(inst, before);
  // The snapshot lives on the stack and holds the secret, so it is wiped on success and failure
  // alike, before either return.
  wipe_secret(&before);
  if (r != COAP_204_CHANGED) return r;
  if (wasEnabled != inst->enabled) enabled_changed(instanceId);
  // With an APN name set the request is now queued, and COAP_NO_ERROR says that no answer is due
  // from here. A 2.04 at this point would give the server two answers to one request.
  return inst->apnSet ? COAP_NO_ERROR : COAP_204_CHANGED;
}

// Nothing in this object can be executed: a known resource on an existing instance gives 4.05,
// everything else 4.04.
uint8_t apn_conn_execute(uint16_t instanceId, uint16_t resourceId, uint8_t *, int, lwm2m_object_t *object) {
  if (object == nullptr) return COAP_400_BAD_REQUEST;
  return find(object, instanceId) != nullptr && resourceId <= 25 ? COAP_405_METHOD_NOT_ALLOWED : COAP_404_NOT_FOUND;
}

// A create outside bootstrap has to bring resources 0 and 4 and nothing a server may not write.
// Bootstrap skips both checks and relies on the defaults for whatever it leaves out.
uint8_t apn_conn_create(uint16_t instanceId, int numData, lwm2m_data_t *data, lwm2m_object_t *object,
                        uint32_t bootstrap) {
  if (object == nullptr || (numData > 0 && data == nullptr)) {
    APN_ERROR(" Passed  Argument is NULL\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (!bootstrap) {
    for (uint16_t must : {0, 4}) {
      bool found = false;
      for (int i = 0; i < numData; i++) found = found || data[i].id == must;
      if (!found) {
        APN_ERROR("LWM2M_LOG: failed for mandatory resource id %d \n", must);
        return COAP_400_BAD_REQUEST;
      }
    }
    if (check_writable(numData, data, false) != COAP_204_CHANGED) {
      APN_ERROR("Creating instance failed \n");
      return COAP_400_BAD_REQUEST;
    }
  }
  auto *inst = static_cast<apn_conn_instance *>(lwm2m_calloc(1, sizeof(apn_conn_instance)));
  if (inst == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  inst->instanceId = instanceId;
  apn_conn_set_defaults(inst);
  // Linked before the resources are applied, because the queued request finds its instance by id
  // later on.
  object->instanceList = lwm2m_list_add(object->instanceList, reinterpret_cast<lwm2m_list_t *>(inst));
  uint8_t r = apn_conn_write_resources(inst, numData, data, 2, kKindCreate);
  if (r != COAP_204_CHANGED) {
    // A refused create leaves nothing in the list; the file needs no cleaning, as storing is the
    // last step of a write that succeeds.
    lwm2m_list_t *removed = nullptr;
    object->instanceList = lwm2m_list_remove_id(object->instanceList, instanceId, &removed);
    free_lists(inst);
    lwm2m_free(inst);
    return COAP_400_BAD_REQUEST;
  }
  // As with a write, a create with an APN name is answered later from the queued request. If the
  // modem refuses it, apn_conn_profile_action has the instance removed again.
  return inst->apnSet ? COAP_NO_ERROR : COAP_201_CREATED;
}

// Unlinks first, so the instance can no longer be found while it is being freed. The modem profile
// is not touched.
uint8_t apn_conn_delete(uint16_t instanceId, lwm2m_object_t *object) {
  if (object == nullptr) return COAP_404_NOT_FOUND;
  lwm2m_list_t *removed = nullptr;
  object->instanceList = lwm2m_list_remove_id(object->instanceList, instanceId, &removed);
  if (removed == nullptr) return COAP_404_NOT_FOUND;
  auto *inst = reinterpret_cast<apn_conn_instance *>(removed);
  // Rewrites the record with its valid byte at 0, so that apn_conn_load passes over it. This needs
  // the instance id and must come before the free.
  apn_conn_store(inst, 0);
  free_lists(inst);
  lwm2m_free(inst);
  return COAP_202_DELETED;
}

uint8_t apn_conn_discover(uint16_t instanceId, int *numData, lwm2m_data_t **data, lwm2m_object_t *object) {
  if (numData == nullptr || data == nullptr || object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  apn_conn_instance *inst = find(object, instanceId);
  if (inst == nullptr) return COAP_404_NOT_FOUND;
  if (*numData == 0) {
    *data = lwm2m_data_new(24);
    if (*data == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = 24;
    // The 24 entries are the ids 0 to 25 without 8 and 21; a change to this filter must change the
    // allocated size and *numData with it.
    int k = 0;
    for (uint16_t id = 0; id <= 25; id++)
      if (id != 8 && id != 21) (*data)[k++].id = id;
  }
  for (int i = 0; i < *numData; i++) {
    lwm2m_data_t *d = &(*data)[i];
    // Only the resources with several instances get a count. For 9 to 12 it is the length of the
    // history, even if some entries lack that column's value.
    uint32_t count = 0;
    if (d->id >= 9 && d->id <= 12) {
      count = lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(inst->history));
    } else if (d->id >= 15 && d->id <= 20) {
      count = lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(inst->address[d->id - 15]));
    } else {
      continue;
    }
    d->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
    d->value.asChildren.count = count;
  }
  return COAP_205_CONTENT;
}

// Handle 0 stands for no call and is refused, since it would otherwise match the first instance
// without one. Family 3 compares the IPv6 handle, any other family the IPv4 handle.
apn_conn_instance *by_handle(uint32_t handle, uint8_t family) {
  if (g_object == nullptr || handle == 0) return nullptr;
  for (auto *i = reinterpret_cast<apn_conn_instance *>(g_object->instanceList); i != nullptr; i = i->next)
    if ((family == 3 ? i->ipv6Handle : i->ipv4Handle) == handle) return i;
  return nullptr;
}

// Closes the newest history entry, takes the counters and drops the addresses of one family. It is
// to be called while the handle is still bound, because handle_sum queries through it; the event
// code clears the handle afterwards.
void stopped(apn_conn_instance *inst, uint8_t family) {
  if (inst->history != nullptr) {
    inst->history->endTime = lwm2m_gettime() + kUnixOffset;
    inst->history->hasEnd = 1;
  }
  inst->bytesSent = handle_sum(inst, 13, inst->bytesSent);
  inst->bytesReceived = handle_sum(inst, 14, inst->bytesReceived);
  inst->packetsSent = handle_sum(inst, 23, inst->packetsSent);
  uint16_t key = family == 3 ? 1 : 0;
  for (resinst_string_t *&a : inst->address) resinst_remove(&a, key);
}

// IPv4 is written as dotted decimal. IPv6 is written as eight hexadecimal groups without leading
// zeros and without the "::" short form: the bytes 20 01 0d b8 begin as "2001:db8". The longest
// form has 39 characters and fits the 64-byte buffers used here.
void address_text(const uint8_t *a, bool v6, char *out, size_t size) {
  if (!v6) {
    snprintf(out, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return;
  }
  size_t n = 0;
  for (int g = 0; g < 8 && n < size; g++)
    n += static_cast<size_t>(snprintf(out + n, size - n, g ? ":%x" : "%x", a[2 * g] << 8 | a[2 * g + 1]));
}

// Resources 15 to 20 of a call that came up: address, prefix length, subnet
// mask, gateway and the DNS servers, as text under key 0 (IPv4) or 1 (IPv6).
void store_addresses(apn_conn_instance *inst, uint32_t handle, uint8_t family) {
  if (family != 2 && family != 3) {
    APN_INFO("Non IP or dual IP family specified.");
    return;
  }
  bool v6 = family == 3;
  uint16_t key = v6 ? 1 : 0;
  char texts[6][64] = {};
  netmgr_addr_record r{};
  if (zubo_DSS_Get_IP_Addr_per_family(handle, &r, v6 ? NETMGR_FAMILY_V6 : NETMGR_FAMILY_V4) == 0 && r.valid) {
    address_text(r.addr, v6, texts[0], sizeof texts[0]);
    snprintf(texts[1], sizeof texts[1], "%u", r.prefix_len);
    if (v6) {
      snprintf(texts[2], sizeof texts[2], "%u", r.prefix_len);
    } else {
      // A prefix of 24 gives 1 << 8, less one is 0xFF, and inverted 0xFFFFFF00, that is
      // 255.255.255.0. Length 0 is handled apart because shifting a 32-bit value by 32 is
      // undefined, and lengths of 32 and more because the shift count would reach zero or go
      // negative.
      uint32_t mask = r.prefix_len == 0 ? 0 : r.prefix_len >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - r.prefix_len)) - 1);
      uint8_t m[4] = {static_cast<uint8_t>(mask >> 24), static_cast<uint8_t>(mask >> 16), static_cast<uint8_t>(mask >> 8),
                      static_cast<uint8_t>(mask)};
      address_text(m, false, texts[2], sizeof texts[2]);
    }
    address_text(r.gateway, v6, texts[3], sizeof texts[3]);
    address_text(r.dns_primary, v6, texts[4], sizeof texts[4]);
    address_text(r.dns_secondary, v6, texts[5], sizeof texts[5]);
  } else {
    APN_ERROR("Failed to get the IP address statistics for hndl[%p]",
              reinterpret_cast<void *>(static_cast<uintptr_t>(handle)));
  }
  // Also reached after a failed query, then with six empty texts, so that addresses of an earlier
  // call under this key are not left standing.
  for (int k = 0; k < 6; k++) resinst_set_string(&inst->address[k], key, texts[k]);
}

// Low byte first, whatever the processor's order: 0x1234 is stored as 34 12, which apn_conn_load
// puts together again.
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Writes no terminator and no padding: it relies on the record being zeroed beforehand and leaves
// at least the last byte of the field alone.
void text_field(uint8_t *p, size_t size, const char *text) {
  size_t n = strnlen(text, size - 1);
  memcpy(p, text, n);
}

// Copies the smaller of the two sizes and forces the last byte copied to zero, so a damaged record
// cannot yield an unterminated string.
void read_text(char *out, size_t size, const uint8_t *p, size_t field) {
  size_t n = field < size ? field : size;
  memcpy(out, p, n);
  out[n - 1] = '\0';
}

}  // namespace

extern "C" {

// An application's write of one resource. Returns 1 on success and 0 on any failure, the reverse
// of the 0 and -1 used by most functions here.
int apn_conn_app_set(const lwm2m_object_info_v2 *data, lwm2m_object_t *object) {
  const lwm2m_instance_info_v2 *ii = data != nullptr ? data->instance_info : nullptr;
  if (object == nullptr || ii == nullptr || ii->resource_info == nullptr) {
    APN_ERROR(" Passed  Argument is NULL\n");
    return 0;
  }
  apn_conn_instance *inst = find(object, ii->instance_ID);
  if (inst == nullptr) return 0;
  lwm2m_data_t *v = lwm2m_data_new(1);
  if (v == nullptr) return 0;
  if (!lwm2m_objrec::value_from_app(ii->resource_info, v)) {
    lwm2m_data_free(1, v);
    return 0;
  }
  // What servers may write, and the vendor link that only the module sets.
  uint8_t r = v->id == 22 ? COAP_204_CHANGED : check_writable(1, v, false);
  if (r == COAP_204_CHANGED) r = write_internal(inst, v);
  lwm2m_data_free(1, v);
  if (r != COAP_204_CHANGED) return 0;
  APN_INFO("Set successful\n");
  return 1;
}

// The low byte of selector holds the URI flags. A request needs at least an instance, and a single
// resource also needs the caller's resource_info to be present; a request for the whole object
// gives -1.
int apn_conn_app_get(uint32_t, uint32_t selector, uint32_t ids, lwm2m_object_info_v2 *out, lwm2m_object_t *object) {
  if (out == nullptr || object == nullptr) {
    APN_ERROR(" Passed  Argument is NULL\n");
    return -1;
  }
  const uint32_t flags = selector & 0xFFu;
  lwm2m_instance_info_v2 *inst = out->instance_info;
  if (flags & LWM2M_URI_FLAG_RESOURCE_ID) {
    APN_INFO(" RESOURCE IS REQUESTED \n");
    if (inst == nullptr || inst->resource_info == nullptr) return -1;
  } else if (flags & LWM2M_URI_FLAG_INSTANCE_ID) {
    APN_INFO(" INSTANCE  IS REQUESTED \n");
    if (inst == nullptr) return -1;
  } else {
    APN_ERROR(" OBJECT INFO IS REQUESTED \n");
    return -1;
  }
  // ids packs two 16-bit ids: 0x00030001 passes 1 and then 3.
  return lwm2m_objrec::read_for_app(object, flags, static_cast<uint16_t>(ids & 0xFFFFu),
                                    static_cast<uint16_t>(ids >> 16), inst);
}

// Wraps the name as resource 1 and takes the internal write path, so the modem profile is updated
// before this returns. On -1 the instance keeps its former name.
int apn_conn_set_apn_name(uint16_t instanceId, const char *name) {
  apn_conn_instance *inst = name != nullptr ? find(g_object, instanceId) : nullptr;
  if (inst == nullptr) return -1;
  lwm2m_data_t *v = lwm2m_data_new(1);
  if (v == nullptr) return -1;
  v->id = 1;
  lwm2m_data_encode_string(name, v);
  const uint8_t r = write_internal(inst, v);
  lwm2m_data_free(1, v);
  return r == COAP_204_CHANGED ? 0 : -1;
}

lwm2m_object_t *apn_conn_create_object(void) {
  auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
  if (o == nullptr) return nullptr;
  o->objID = 11;
  o->readFunc = apn_conn_read;
  o->writeFunc = apn_conn_write;
  o->executeFunc = apn_conn_execute;
  o->createFunc = apn_conn_create;
  o->deleteFunc = apn_conn_delete;
  o->discoverFunc = apn_conn_discover;
  o->setValueFunc = reinterpret_cast<void *>(apn_conn_app_set);
  o->getValueFunc = reinterpret_cast<void *>(apn_conn_app_get);
  // From here on link checks, data call events and undone writes can find instances; a second call
  // would redirect them to the new object.
  g_object = o;
  return o;
}

// Expects an instance fresh from calloc: the PDN type, handles, counters and lists are not set
// here and rely on being zero.
void apn_conn_set_defaults(apn_conn_instance *inst) {
  if (inst == nullptr) return;
  strcpy(inst->profileName, "KIRN_PROFILE");
  // The configured name is copied in, but it does not count as set. Until an APN name is written,
  // writes stay away from the modem and apn_get_profile_info tells its caller to use the
  // configured values.
  inst->apnSet = 0;
  memcpy(inst->apn, lwm2m_service_cfg.apnName, sizeof inst->apn);
  inst->autoSelect = 0;
  inst->enabled = 1;
  inst->authType = 3;
  memcpy(inst->userName, lwm2m_service_cfg.profileUser, sizeof inst->userName);
  memcpy(inst->secret, lwm2m_service_cfg.profileSecret, sizeof inst->secret);
  strcpy(inst->reconnectSchedule, "10,60,600,3600,86400");
  inst->vendorLink = 0xFFFFFFFFu;
  // No bit is set, so the default user name, secret and authentication type are not sent to the
  // modem as if a server had chosen them.
  inst->writtenMask = 0;
}

// Frees memory only; the records in the file stay valid and can be loaded again.
void apn_conn_free_all(lwm2m_object_t *object) {
  if (object == nullptr) return;
  while (object->instanceList != nullptr) {
    auto *i = reinterpret_cast<apn_conn_instance *>(object->instanceList);
    object->instanceList = object->instanceList->next;
    free_lists(i);
    lwm2m_free(i);
  }
}

// A link holds the object id in its upper half and the instance id in the lower: 0x000B0002 is
// object 11, instance 2. It is valid only while that instance exists.
int apn_conn_is_valid_link(uint32_t objectLink) {
  return (objectLink >> 16) == 11 && find(g_object, static_cast<uint16_t>(objectLink)) != nullptr;
}

// Gives -2 for bad arguments or a missing client context, -7 if no APN name can be had from the
// link, and -1 if the schedule is empty or memory runs out. By the time of a -1 the names and the
// secret have already been copied into profile.
int apn_get_profile_info(uint32_t objectLink, apn_profile_info *profile) {
  if (profile == nullptr || (objectLink >> 16) != 11 || lwm2m_client_context == nullptr) {
    APN_ERROR("ZUBO_Invalid input parameters \n");
    return -2;
  }
  lwm2m_object_t *o = lwm2m_find_object(lwm2m_client_context, 11);
  if (o == nullptr) {
    APN_ERROR("ZUBO_Object 11 not found.");
    return -7;
  }
  apn_conn_instance *inst = find(o, static_cast<uint16_t>(objectLink));
  if (inst == nullptr) {
    APN_ERROR("ZUBO_Instance id %d not found ", static_cast<int>(objectLink & 0xFFFF));
    return -7;
  }
  if (!inst->apnSet) {
    APN_INFO("ZUBO_No APN name configured. Use pre configured values.");
    return -7;
  }
  profile->present = inst->writtenMask;
  memcpy(profile->apn, inst->apn, sizeof profile->apn);
  profile->authType = modem_auth(inst->authType);
  memcpy(profile->userName, inst->userName, sizeof profile->userName);
  memcpy(profile->secret, inst->secret, sizeof profile->secret);
  uint32_t values[32];
  uint8_t n = 0;
  // Reads up to 32 comma-separated numbers and stops at the first thing that does not fit. The
  // default "10,60,600,3600,86400" gives five values, while "10,,20" gives only 10, because no
  // digits follow the first comma.
  for (const char *p = inst->reconnectSchedule; *p != '\0' && n < 32;) {
    char *end = nullptr;
    unsigned long v = strtoul(p, &end, 10);
    if (end == p) break;
    values[n++] = static_cast<uint32_t>(v);
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' ) break;
  }
  if (n == 0) return -1;
  profile->schedule = static_cast<uint32_t *>(lwm2m_malloc(n * sizeof(uint32_t)));
  if (profile->schedule == nullptr) return -1;
  memcpy(profile->schedule, values, n * sizeof(uint32_t));
  profile->scheduleCount = n;
  // Marks the array as belonging to the profile, which is what apn_profile_info_free goes by; the
  // caller has to call it after a success.
  profile->scheduleOwned = 1;
  // Only a type that was really written replaces what the caller has in pdnType.
  if (inst->writtenMask & APN_MASK_PDN) profile->pdnType = family_of(inst->pdnType);
  APN_INFO("ZUBO_Input params passed successfully.");
  return 0;
}

// Does nothing for a schedule the profile does not own, and clears the mark, so calling it twice
// is harmless.
void apn_profile_info_free(apn_profile_info *profile) {
  if (profile == nullptr || !profile->scheduleOwned) return;
  lwm2m_free(profile->schedule);
  profile->schedule = nullptr;
  profile->scheduleOwned = 0;
  profile->scheduleCount = 0;
}

// Takes over the request and frees it on each path, so the caller must not use it again. It runs
// from the command task for a server's request and directly from request_profile for an internal
// one.
int apn_conn_profile_action(apn_profile_request *req) {
  if (req == nullptr) return -1;
  lwm2m_context_t *ctx = lwm2m_client_context;
  bool server = req->kind == kKindCreate || req->kind == kKindServerWrite;
  lwm2m_server_t *s = nullptr;
  bool bootstrapServer = false;
  void *m = nullptr;
  uint32_t cid = 0;
  // An internal request skips this block, so m stays null and answer does nothing. The bootstrap
  // list is searched first, because a create from that server is answered with a different code.
  if (server && ctx != nullptr) {
    s = lwm2m_find_server(ctx->bootstrapServerList, req->shortID);
    bootstrapServer = s != nullptr;
    if (s == nullptr) s = lwm2m_find_server(ctx->serverList, req->shortID);
    // A dropped request changes no modem profile: its write is undone.
    if (s == nullptr) {
      put_back(req);
      free_request(req);
      return -1;
    }
    cid = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->coapSession));
    if (zubo_Coap_Init_Message(cid, &m, COAP_TYPE_CON, COAP_204_CHANGED) != 0 || m == nullptr) {
      APN_ERROR("Creating LWM2M message/status[0x%x/0x%x] to server[0x%x] failed", 0u, 0u, req->shortID);
      put_back(req);
      free_request(req);
      return -1;
    }
    if (req->tokenLen > 0) zubo_Coap_Set_Header(cid, m, ZUBO_COAP_HDR_TOKEN, req->token, req->tokenLen);
  }
  // A confirmable answer the engine took is its transaction's from then on
  // (freed when the transaction ends); only one it refused is ours to free.
  bool sent = false;
  // Replaces the 2.04 the message was created with by the real result. It runs at most once per
  // request, before or after the modem work depending on respondFirst, since a message can be sent
  // only once.
  auto answer = [&](uint8_t code) {
    if (m == nullptr) return;
    zubo_Coap_Set_Header(cid, m, ZUBO_COAP_HDR_CODE, &code, 1);
    coap_send_params p{};
    sent = zubo_Coap_Send_Message(cid, m, &p) == 0;
  };
  // A write that switches the profile off is answered before the modem is touched, so the server
  // hears 2.04 whatever the modem then says.
  if (req->respondFirst) answer(COAP_204_CHANGED);
  int r = -1;
  if (req->action == 2)
    r = lwm2m_neighbours.wds_create_apn_profile != nullptr ? lwm2m_neighbours.wds_create_apn_profile(req) : -1;
  else
    r = lwm2m_neighbours.wds_modify_apn_profile != nullptr ? lwm2m_neighbours.wds_modify_apn_profile(req) : -1;
  APN_INFO("Profile action result %d", r);
  uint8_t code;
  if (r == 0) {
    // A bootstrap server hears 2.04 even for an instance that was newly created; other servers
    // hear 2.01.
    code = req->kind == kKindCreate && !bootstrapServer ? COAP_201_CREATED : COAP_204_CHANGED;
  } else {
    code = COAP_400_BAD_REQUEST;
    if (req->kind == kKindCreate && lwm2m_neighbours.remove_instance != nullptr)
      lwm2m_neighbours.remove_instance(11, req->instanceId);
    // The server hears the write refused, so the instance holds what it
    // held; a server already answered keeps what it was told.
    if (!req->respondFirst) put_back(req);
  }
  if (!req->respondFirst) answer(code);
  if (m != nullptr && !sent) zubo_Coap_Free_Message(cid, m);
  free_request(req);
  return r == 0 ? 0 : -1;
}

// Keeps handles, history and addresses in step with the calls. Event 0 binds a handle to
// instanceId; the later events look the instance up by handle and family and do not use
// instanceId.
void apn_conn_data_call_event(uint32_t handle, uint8_t event, uint8_t family, uint16_t instanceId) {
  APN_INFO("Handle [0x%x] event %d, family %d \n", static_cast<unsigned>(handle), event, family);
  if (event == 0) {
    APN_INFO("ZUBO_Register event received for handle [0x%x]", static_cast<unsigned>(handle));
    // A handle that is registered again is first closed on the instance that held it, so that
    // by_handle does not go on finding the former one.
    if (apn_conn_instance *old = by_handle(handle, family)) {
      stopped(old, family);
      (family == 3 ? old->ipv6Handle : old->ipv4Handle) = 0;
    }
    if (apn_conn_instance *inst = find(g_object, instanceId)) (family == 3 ? inst->ipv6Handle : inst->ipv4Handle) = handle;
    return;
  }
  apn_conn_instance *inst = by_handle(handle, family);
  // Events for a handle that was never registered, or whose instance has been deleted, are
  // dropped.
  if (inst == nullptr) return;
  switch (event) {
    case 1:
      APN_INFO("ZUBO_De-Register event received for handle [0x%x]", static_cast<unsigned>(handle));
      stopped(inst, family);
      (family == 3 ? inst->ipv6Handle : inst->ipv4Handle) = 0;
      break;
    case 2: {
      APN_INFO("ZUBO_Data call attempted .");
      auto *h = static_cast<apn_conn_history *>(lwm2m_calloc(1, sizeof(apn_conn_history)));
      // The new entry is allocated before the others are renumbered, so running out of memory
      // leaves the history as it was.
      if (h == nullptr) break;
      // Every older entry moves one id on; the one that reaches the
      // configured count drops out.
      for (apn_conn_history **pp = &inst->history; *pp != nullptr;) {
        (*pp)->id++;
        // With a count of 3 and entries 0, 1 and 2, the ids become 1, 2 and 3; the last is freed
        // and the new entry takes id 0, which it has from calloc. The pointer to the link is not
        // advanced after a removal, as it already refers to the next entry.
        if ((*pp)->id >= lwm2m_service_cfg.CONNECTION_COUNT) {
          apn_conn_history *gone = *pp;
          *pp = gone->next;
          lwm2m_free(gone);
        } else {
          pp = &(*pp)->next;
        }
      }
      h->family = family;
      h->startTime = lwm2m_gettime() + kUnixOffset;
      h->hasStart = 1;
      // The newest call stays at the head, which is where the end and failure events write their
      // results.
      h->next = inst->history;
      inst->history = h;
      break;
    }
    case 3:
    case 6:
      APN_INFO("ZUBO_Data call successful .");
      store_addresses(inst, handle, family);
      break;
    case 4:
      APN_INFO("ZUBO_Data call stopped .");
      stopped(inst, family);
      break;
    case 5:
    case 7: {
      APN_INFO("ZUBO_Data call un-successful .");
      if (inst->history != nullptr) {
        // A result is recorded for a failed call only; after a successful one resource 10 has no
        // value for the entry.
        inst->history->result = 1;
        inst->history->hasResult = 1;
        zubo_DSS_Call_End_Reason reason{};
        // No reason is queried for the dual family, so the entry then has a result but no reject
        // cause.
        if (family == 4) {
          APN_INFO("Dual IP family specified.");
        } else if (zubo_DSS_Get_Call_End_Reason(handle, &reason, family == 3 ? 1 : 2) == 0) {
          inst->history->rejectCause = static_cast<uint16_t>(reason.code);
          inst->history->hasReject = 1;
        } else {
          APN_ERROR("Failed to get the call end reason for hndl[%p]", reinterpret_cast<void *>(static_cast<uintptr_t>(handle)));
        }
      }
      uint16_t key = family == 3 ? 1 : 0;
      for (resinst_string_t *&a : inst->address) resinst_remove(&a, key);
      break;
    }
    default: break;
  }
}

// Writes the instance over its own record or appends a new one. Vendor link, counters, history and
// addresses have no place in the record and start afresh after a restart.
int apn_conn_store(const apn_conn_instance *inst, uint8_t valid) {
  if (inst == nullptr) {
    APN_ERROR(" null args passed\n");
    return -1;
  }
  // Zeroed first, since the text fields take their terminators and padding from it. The offsets
  // here are repeated in apn_conn_load, and a change to one side alone would misread files already
  // stored.
  uint8_t rec[APN_CONN_RECORD_SIZE] = {};
  put16(rec, inst->instanceId);
  rec[2] = inst->writtenMask;
  text_field(rec + 3, 51, inst->profileName);
  rec[54] = inst->apnSet;
  text_field(rec + 55, 151, inst->apn);
  rec[206] = inst->authType;
  text_field(rec + 207, 128, inst->userName);
  // The secret's field stays empty: the normal world has no service to
  // keep it sealed, and a file would hold it in the clear. After a restart
  // the server writes it again.
  text_field(rec + 335, 128, "");
  text_field(rec + 463, 256, inst->reconnectSchedule);
  rec[719] = inst->pdnType;
  rec[720] = inst->enabled;
  rec[721] = valid;
  int fd = efs_open(APN_CONN_FILE, EFS_O_RDWR | EFS_O_CREAT, 0644);
  if (fd < 0) {
    APN_ERROR(" failed to open apn conn persistence file\n");
    return -1;
  }
  // Looks for the record with the same id, valid or not, so an instance created again under a
  // deleted id reuses its place. If none matches, the read fails at the end of the file and slot
  // is one past the last record: with two records, the new one goes to offset 1444.
  int32_t slot = 0;
  uint8_t head[2];
  for (;;) {
    if (efs_lseek(fd, static_cast<int32_t>(slot * APN_CONN_RECORD_SIZE), 0) < 0 || efs_read(fd, head, 2) != 2) break;
    if (head[0] == rec[0] && head[1] == rec[1]) break;
    slot++;
  }
  int r = 0;
  if (efs_lseek(fd, static_cast<int32_t>(slot * APN_CONN_RECORD_SIZE), 0) < 0 ||
      efs_write(fd, rec, sizeof rec) != static_cast<int32_t>(sizeof rec)) {
    APN_ERROR(" failed to store persistent value of apn conn instance\n");
    r = -1;
  }
  efs_close(fd);
  return r;
}

// Adds an instance for each valid record and does not contact the modem. A missing file gives -1,
// an empty one 0.
int apn_conn_load(lwm2m_object_t *object) {
  if (object == nullptr) {
    APN_ERROR(" null args passed\n");
    return -1;
  }
  int fd = efs_open(APN_CONN_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    APN_ERROR("failed to open apn conn persistent storage");
    return -1;
  }
  uint8_t rec[APN_CONN_RECORD_SIZE];
  int r = 0;
  for (;;) {
    int32_t n = efs_read(fd, rec, sizeof rec);
    if (n == 0) break;
    if (n != static_cast<int32_t>(sizeof rec)) {
      r = -1;
      break;
    }
    // Records of deleted instances remain in the file and are passed over here.
    if (rec[721] != 1) continue;
    uint16_t id = static_cast<uint16_t>(rec[0] | rec[1] << 8);
    // An id already in the list keeps its present instance, so the first of two records with the
    // same id wins.
    if (find(object, id) != nullptr) continue;
    auto *inst = static_cast<apn_conn_instance *>(lwm2m_calloc(1, sizeof(apn_conn_instance)));
    if (inst == nullptr) {
      r = -1;
      break;
    }
    inst->instanceId = id;
    // Must come before the fields are read, as it would overwrite them; it also supplies the
    // vendor link, which the record lacks.
    apn_conn_set_defaults(inst);
    // The record holds no secret, so its bit is cleared. Otherwise the next write would send the
    // configured default to the modem as though a server had written it.
    inst->writtenMask = static_cast<uint8_t>(rec[2] & ~APN_MASK_SECRET);
    read_text(inst->profileName, sizeof inst->profileName, rec + 3, 51);
    inst->apnSet = rec[54];
    read_text(inst->apn, sizeof inst->apn, rec + 55, 151);
    // An authentication type above 3 falls back to the default 3; the PDN type below is checked
    // the same way and falls back to 0, which keeps both within the tables and codes used above.
    inst->authType = rec[206] <= 3 ? rec[206] : 3;
    read_text(inst->userName, sizeof inst->userName, rec + 207, 128);
    read_text(inst->reconnectSchedule, sizeof inst->reconnectSchedule, rec + 463, 256);
    inst->pdnType = rec[719] <= 3 ? rec[719] : 0;
    inst->enabled = rec[720] ? 1 : 0;
    object->instanceList = lwm2m_list_add(object->instanceList, reinterpret_cast<lwm2m_list_t *>(inst));
  }
  efs_close(fd);
  // A cut-off record or lack of memory discards everything, including instances the object held
  // before the call, so the caller gets a full list or an empty one.
  if (r != 0) apn_conn_free_all(object);
  return r;
}

}  // extern "C"
