// The agent state machine: enable state with its acknowledgement
// handshake, the session timing, the client's registration state, the
// execution of requests and the answers and events they give.
#define LWM2M_SRC "ostra_lwm2m_state_machine"
#include "ostra_lwm2m_state_machine.h"

#include <stdio.h>
#include <string.h>

#include "lwm2m_obj_if.h"
#include "nimb_lwm2m.h"
#include "nimb_os.h"
#include "nimb_rtc.h"
#include "ostra_lwm2m_core_port.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_obj_if_monitor.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_utils_debug.h"
#include "ostra_lwm2m_utils_files.h"
#include "ostra_lwm2m_utils_generic.h"

namespace {

using sm_t = lwm2m_state_machine_record;

const char *state_str(uint8_t s) { return ostra_lwm2m_agent_state_str(s); }

uint8_t guard_value(uint8_t v) { return v >= 1 && v <= 100 ? v : 5; }

bool enabled_state(uint8_t s) { return s == LWM2M_SM_ACK_WAIT || s == LWM2M_SM_ACTIVE || s == LWM2M_SM_IDLE; }

void set_state(sm_t *sm, uint8_t s) {
  LWM2M_DBG("STATE: %s -> %s", state_str(sm->state), state_str(s));
  sm->state = s;
  sm->ring_sent = 0;
}

void set_client_state(sm_t *sm, uint8_t s) {
  LWM2M_DBG("Client STATE: %s -> %s", ostra_lwm2m_client_state_str(sm->client_state),
            ostra_lwm2m_client_state_str(s));
  sm->client_state = s;
  sm->ring_sent = 0;
  if (s == LWM2M_CL_DISABLED) ostra_lwm2m_utils_debug_urc("CLIENT_DISABLED", 0);
}

void set_idle_start(sm_t *sm, uint64_t t) {
  sm->idle_start = t;
  LWM2M_DBG("Starting of idle time at timestamp=%d", (int)(t / 1000));
}

int32_t start_registration(sm_t *sm) {
  const lwm2m_core_ops *ops = ostra_lwm2m_core_ops();
  if (!ops->start_registration) {
    LWM2M_ERR("Client registration cannot start: no client core");
    return -1;
  }
  return ops->start_registration(sm->client);
}

uint8_t srv_status(uint8_t server_event, bool *has) {
  *has = true;
  switch (server_event) {
    case 1: case 2: case 3: case 4: return server_event;
    case 6: return 0;
    case 8: return 6;
    default: *has = false; return 0;
  }
}

void emit(sm_t *sm, uint8_t kind, uint8_t result, const void *m) {
  LWM2M_DBG("EVENT: %s", ostra_lwm2m_sm_event_str(kind == SM_EVT_NFYACK ? 7 : kind));
  bool deliver = !sm->ring_sent && kind != SM_EVT_CONN_REQ && kind != SM_EVT_ERROR;
  switch (kind) {
    case SM_EVT_END_SESSION: {
      NIMB_LWM2M_STATE_RES_T p = {result, sm->state};
      if (deliver) nimb_lwm2m_forward_event(nullptr, NIMB_LWM2M_SESSION_END_IND, &p, sizeof p);
      break;
    }
    case SM_EVT_INFO: {
      if (!m) {
        LWM2M_ERR("Event Notification request without the event Info payload!");
        return;
      }
      const auto *info = static_cast<const lwm2m_info_record *>(m);
      NIMB_LWM2M_URI_T uri = {4, static_cast<uint16_t>(info->field[0]), static_cast<uint16_t>(info->field[1]),
                              static_cast<uint16_t>(info->field[2]), static_cast<uint16_t>(info->field[3])};
      uint32_t value = info->field[0];
      NIMB_LWM2M_INFO_IND_T p = {info->type, nullptr, 0};
      if (info->type == 2) {
        p.value = &uri;
        p.length = sizeof uri;
      } else {
        p.value = &value;
        p.length = sizeof value;
      }
      if (deliver) nimb_lwm2m_forward_event(nullptr, NIMB_LWM2M_INFO_IND, &p, sizeof p);
      break;
    }
    case SM_EVT_SRV_INFO: {
      const auto *si = static_cast<const lwm2m_srv_info *>(m);
      bool has = false;
      uint8_t status = si ? srv_status(si->server_event, &has) : 0;
      if (!has) {
        LWM2M_DBG("  SRV Info w/o cbk: %s", ostra_lwm2m_server_event_str(si ? si->server_event : 10));
        return;
      }
      NIMB_LWM2M_SRV_INFO_IND_T p = {};
      p.status = status;
      p.short_server_id = si->short_server_id;
      if (deliver) nimb_lwm2m_forward_event(nullptr, NIMB_LWM2M_SRV_INFO_IND, &p, sizeof p);
      break;
    }
    case SM_EVT_MONITOR: {
      const auto *mi = static_cast<const lwm2m_monitor_ind *>(m);
      if (!mi) return;
      NIMB_LWM2M_MON_INFO_IND_T p = {result, mi->object, mi->instance, mi->resource, mi->resource_instance};
      if (deliver) nimb_lwm2m_forward_event(nullptr, NIMB_LWM2M_MON_INFO_IND, &p, sizeof p);
      break;
    }
    case SM_EVT_NFYACK: {
      const auto *ni = static_cast<const lwm2m_nfyack_ind *>(m);
      if (!ni) return;
      NIMB_LWM2M_NFYACK_INFO_IND_T p = {result,      ni->object,          ni->instance,    ni->resource, 0,
                                        ni->agent_id, ni->short_server_id, ni->acknowledged};
      if (deliver) nimb_lwm2m_forward_event(nullptr, NIMB_LWM2M_NFYACK_INFO_IND, &p, sizeof p);
      break;
    }
    default:
      break;
  }
}

void eventRING(sm_t *sm, uint8_t type, uint64_t t) {
  LWM2M_DBG("EVENT: RING of type %d", type);
  if (sm->ring_sent) return;
  sm->ring_time = (type == 1 || type == 2 || type == 3 || type == 5 || type == 6) ? t : 0;
  LWM2M_DBG("Ring sent at timestamp=%d", (int)(sm->ring_time / 1000));
  NIMB_LWM2M_RING_IND_T p = {type, sm->apn_class, {0, 0, 0, 0, 0, 0}};
  nimb_lwm2m_forward_event(nullptr, NIMB_LWM2M_RING_IND, &p, sizeof p);
  sm->ring_sent = 1;
}

bool needs_payload(uint8_t p) {
  return (p >= OSTRA_NIMB_TO_CL_ENABLE_REQ && p <= OSTRA_NIMB_TO_CL_NFYACK_LIST) ||
         (p >= OSTRA_NIMB_TO_CL_READ_REQ && p <= OSTRA_NIMB_TO_CL_GET_TYPE) || p == OSTRA_MONITOR_IND ||
         p == OSTRA_NFYACK_IND;
}

const uint8_t *bytes(const void *m) { return static_cast<const uint8_t *>(m); }

}  // namespace

extern "C" lwm2m_state_machine_record *lwm2m_sm_record(void) {
  return static_cast<lwm2m_state_machine_record *>(getTaskStateMachine());
}

extern "C" uint64_t lwm2m_sm_time_ms(void) {
  sm_t *sm = lwm2m_sm_record();
  if (!sm) {
    LWM2M_ERR("GET TIME ERROR: ctx is NULL");
    return 0;
  }
  uint32_t seconds = 0;
  if (nimb_rtc_ioctl(sm->clock, NIMB_RTC_GET_SECONDS, &seconds) != 0) {
    LWM2M_ERR("GET TIME ERROR: ioctl");
    return 0;
  }
  return static_cast<uint64_t>(seconds) * 1000u;
}

extern "C" int32_t lwm2m_sm_init(uint8_t agent_id, void *client, uint8_t automatic_start) {
  if (agent_id >= LWM2M_AGENT_IDS) {
    LWM2M_ERR("STATE MACHINE incorrect init: invalid agent ID (%d)", agent_id);
    return -1;
  }
  if (lwm2m_sm_record()) {
    LWM2M_ERR("STATE MACHINE ERROR Init %d", -1);
    return -1;
  }
  auto *sm = static_cast<sm_t *>(nimb_os_calloc(1, sizeof(sm_t)));
  if (!sm) {
    LWM2M_ERR("Unable to allocate the state machine operations structure");
    return -1;
  }
  sm->clock = nimb_rtc_open(NIMB_RTC_PATH, 0);
  if (sm->clock < 0) {
    LWM2M_ERR("Unable to open the state machine clock");
    nimb_os_free(sm);
    return -1;
  }
  sm->agent_id = agent_id;
  sm->client = client;
  sm->automatic_start = automatic_start ? 1 : 0;
  sm->state = LWM2M_SM_DISABLED;
  sm->client_state = LWM2M_CL_DISABLED;
  sm->expiration = 5;
  sm->release = 5;
  if (setTaskStateMachine(sm) != 0) {
    LWM2M_ERR("STATE MACHINE ERROR Init %d", -2);
    nimb_rtc_close(sm->clock);
    nimb_os_free(sm);
    return -1;
  }
  LWM2M_DBG("STATE MACHINE Correct Init (ctx=%08X)", (unsigned)reinterpret_cast<uintptr_t>(sm));
  return 0;
}

extern "C" int32_t lwm2m_sm_free(void) {
  sm_t *sm = lwm2m_sm_record();
  if (!sm) return 0;
  if (nimb_rtc_close(sm->clock) != 0) return -1;
  setTaskStateMachine(nullptr);
  memset(sm, 0, sizeof *sm);
  nimb_os_free(sm);
  return 0;
}

extern "C" uint8_t lwm2m_sm_exists(void) { return lwm2m_sm_record() ? 1 : 0; }

extern "C" uint8_t lwm2m_sm_is_enabled(void) {
  sm_t *sm = lwm2m_sm_record();
  return !sm || sm->automatic_start || sm->state > LWM2M_SM_DISABLED;
}

extern "C" uint8_t lwm2m_sm_is_active(uint8_t agent_id) {
  auto *sm = static_cast<sm_t *>(getAgentStateMachine(agent_id));
  return sm && sm->state == LWM2M_SM_ACTIVE;
}

extern "C" uint8_t lwm2m_sm_in_deregistration(void) {
  sm_t *sm = lwm2m_sm_record();
  return sm && !sm->automatic_start && (sm->state == LWM2M_SM_DEREG_WAIT || sm->state == LWM2M_SM_DEREGISTERING);
}

extern "C" uint8_t lwm2m_sm_session_allowed(void) {
  sm_t *sm = lwm2m_sm_record();
  if (!sm) return 1;
  if (sm->automatic_start || sm->state == LWM2M_SM_ACTIVE || sm->state == LWM2M_SM_DEREGISTERING) {
    const lwm2m_core_ops *ops = ostra_lwm2m_core_ops();
    return ops->disable_radio_state && ops->disable_radio_state() == 2 ? 0 : 1;
  }
  return 0;
}

extern "C" uint8_t lwm2m_sm_take_forced_dereg(void) {
  sm_t *sm = lwm2m_sm_record();
  if (!sm || sm->state != LWM2M_SM_DEREGISTERING || sm->dereg_forced) return 0;
  sm->dereg_forced = 1;
  LWM2M_DBG("dereg to be forced");
  return 1;
}

extern "C" int32_t lwm2m_sm_get_ack_info(uint8_t selector, uint32_t *out) {
  sm_t *sm = lwm2m_sm_record();
  if (!sm || !out || selector > 1) return -1;
  if (selector == 0) {
    *out = sm->apn_class;
  } else if (sm->ack_mode == 0) {
    *out = 0;
  } else if (sm->ack_mode == 1) {
    *out = sm->expiration;
  } else {
    LWM2M_ERR("Invalid ackMode: %u", sm->ack_mode);
    *out = 0;
  }
  return 0;
}

extern "C" uint32_t lwm2m_sm_period(void) { return 500; }

extern "C" int32_t lwm2m_sm_send_srv_info(uint8_t server_event, uint16_t short_server_id) {
  uint8_t agent = getTaskIdentifier(0);
  if (!lwm2m_primitive_ready(agent)) {
    LWM2M_ERR("Error sending SRV-INFO primitive. NotReady");
    return -1;
  }
  if (!lwm2m_sm_record()) {
    LWM2M_ERR("Error sending SRV-INFO primitive. SM-ERR");
    return -1;
  }
  auto *r = static_cast<lwm2m_srv_info *>(nimb_os_calloc(1, sizeof(lwm2m_srv_info)));
  if (!r) {
    LWM2M_ERR("Error sending SRV-INFO primitive");
    return -1;
  }
  r->server_event = server_event;
  r->short_server_id = short_server_id;
  if (ostra_lwm2m_primitive_send(agent, OSTRA_SRV_INFO_IND, r) != 0) {
    LWM2M_ERR("Error sending SRV-INFO primitive");
    nimb_os_free(r);
    return -1;
  }
  return 0;
}

extern "C" int32_t lwm2m_sm_reset_sts(uint8_t agent_id) {
  if (agent_id >= LWM2M_AGENT_IDS) {
    LWM2M_ERR("invalid agent specified");
    return -2;
  }
  const char *dir = getTaskDirPath(0);
  if (!dir || !dir[0]) {
    LWM2M_ERR("invalid end point handler");
    return -1;
  }
  char path[LWM2M_FILES_PATH_MAX];
  snprintf(path, sizeof path, "%s%s%s", dir, dir[strlen(dir) - 1] == '/' ? "" : "/", LWM2M_STS_FILE);
  if (ostra_lwm2m_utils_files_exists(path) != 0) {
    LWM2M_DBG("file not existent");
    return 0;
  }
  return ostra_lwm2m_utils_files_removeFileFromEfs(path) == 0 ? 0 : -1;
}

extern "C" int32_t ostra_lwm2m_state_name(uint8_t state, char *out, uint32_t size) {
  if (!out || size == 0) return 0;
  out[0] = 0;
  const char *name = nullptr;
  switch (state) {
    case 0: case 1: name = "DIS"; break;
    case 2: case 5: name = "WAIT"; break;
    case 3: name = "ACTIVE"; break;
    case 4: name = "IDLE"; break;
    case 6: name = "DEREG"; break;
    default: return 0;
  }
  snprintf(out, size, "\"%s\"", name);
  return 1;
}

extern "C" int32_t ostra_lwm2m_state_machine_update(uint8_t p, void *m) {
  sm_t *sm = lwm2m_sm_record();
  if (!sm) {
    LWM2M_ERR("ostra_lwm2m_state_machine_update: bad ctx! Got %s primitive", ostra_lwm2m_primitive_str(p));
    nimb_os_free(m);
    return -1;
  }
  uint64_t t = lwm2m_sm_time_ms();
  if (p == OSTRA_MSG_NONE)
    sm->ring_sent = 0;
  else
    LWM2M_DBG("State Machine: got %s primitive in state %s (time=%d)(msg=%08X)", ostra_lwm2m_primitive_str(p),
              state_str(sm->state), (int)(t / 1000), (unsigned)reinterpret_cast<uintptr_t>(m));
  if (!m && needs_payload(p)) {
    LWM2M_ERR("ostra_lwm2m_state_machine_update: bad parameters! Got %s primitive", ostra_lwm2m_primitive_str(p));
    return -1;
  }
  uint8_t r = 0;
  bool answer = false;
  sm_t *answer_on = sm;
  switch (p) {
    case OSTRA_MSG_NONE:
      if (sm->state == LWM2M_SM_ACTIVE && sm->ack_mode != 0) {
        if (t < sm->ring_time + sm->expiration * 1000ull) {
          set_idle_start(sm, t);
        } else if (t >= sm->idle_start + sm->release * 1000ull) {
          set_state(sm, LWM2M_SM_IDLE);
          emit(sm, SM_EVT_END_SESSION, 0, nullptr);
        }
      }
      break;
    case OSTRA_NIMB_TO_CL_ENABLE_REQ:
      answer = true;
      if (sm->automatic_start || sm->state != LWM2M_SM_DISABLED) {
        r = 4;
        break;
      }
      sm->ack_mode = bytes(m)[4];
      sm->apn_class = bytes(m)[5];
      sm->expiration = guard_value(bytes(m)[6]);
      sm->release = guard_value(bytes(m)[7]);
      LWM2M_LOG("apnclass=%d ackMode=%d expiration=%d release=%d", sm->apn_class, sm->ack_mode, sm->expiration,
                sm->release);
      if (sm->ack_mode != 0) {
        set_state(sm, LWM2M_SM_ACK_WAIT);
        start_registration(sm);
        manageResponse(sm, p, 0, m);
        answer = false;
        eventRING(sm, 1, t);
      } else {
        set_state(sm, LWM2M_SM_ACTIVE);
        set_client_state(sm, LWM2M_CL_REGISTERING);
        start_registration(sm);
      }
      break;
    case OSTRA_NIMB_TO_CL_DISABLE_REQ:
      answer = true;
      switch (sm->state) {
        case LWM2M_SM_NONE:
          r = 4;
          break;
        case LWM2M_SM_ACK_WAIT: case LWM2M_SM_IDLE: case LWM2M_SM_DEREG_WAIT:
          LWM2M_LOG("State machine, disable request %d", bytes(m)[4]);
          set_state(sm, LWM2M_SM_DEREG_WAIT);
          manageResponse(sm, p, 0, m);
          answer = false;
          eventRING(sm, 6, t);
          break;
        case LWM2M_SM_ACTIVE:
          set_state(sm, LWM2M_SM_DEREGISTERING);
          set_client_state(sm, LWM2M_CL_DEREGISTERING);
          break;
        default:
          r = sm->automatic_start ? 4 : 0;
          break;
      }
      break;
    case OSTRA_NIMB_TO_CL_ACK_REQ:
      answer = true;
      if (sm->state == LWM2M_SM_ACK_WAIT || sm->state == LWM2M_SM_DEREG_WAIT) {
        uint8_t action = bytes(m)[4];
        if (action == 1) {
          if (sm->state == LWM2M_SM_DEREG_WAIT) {
            set_state(sm, LWM2M_SM_DEREGISTERING);
            set_client_state(sm, LWM2M_CL_DEREGISTERING);
          } else {
            set_state(sm, LWM2M_SM_ACTIVE);
          }
          set_idle_start(sm, t);
        } else {
          LWM2M_ERR(action == 2 ? "Unexpected defer" : "unexpected ack action");
          r = 5;
        }
      } else {
        r = 4;
      }
      break;
    case OSTRA_NIMB_TO_CL_ENABLE_READ_REQ: case OSTRA_NIMB_TO_CL_GET_STAT_REQ: case OSTRA_NIMB_TO_CL_NFYACK_STATUS:
    case OSTRA_NIMB_TO_CL_NFYACK_URI: case OSTRA_NIMB_TO_CL_NFYACK_LIST: case OSTRA_NIMB_TO_CL_READ_REQ:
    case OSTRA_NIMB_TO_CL_EXEC_REQ: case OSTRA_NIMB_TO_CL_STS_REQ: case OSTRA_NIMB_TO_CL_SET_REQ:
    case OSTRA_NIMB_TO_CL_GET_REQ: case OSTRA_NIMB_TO_CL_MON_REQ: case OSTRA_NIMB_TO_CL_NEW_INST_REQ:
    case OSTRA_NIMB_TO_CL_GET_TYPE:
      answer = true;
      break;
    case OSTRA_NIMB_TO_CL_WRITE_REQ: {
      answer = true;
      uint16_t other = static_cast<const lwm2m_data_request *>(m)->agent_id;
      if (other != 0 && other < LWM2M_AGENT_IDS) {
        auto *o = static_cast<sm_t *>(getAgentStateMachine(static_cast<uint8_t>(other)));
        if (o) answer_on = o;
      }
      break;
    }
    case OSTRA_REGISTERING_IND:
      set_client_state(sm, LWM2M_CL_REGISTERING);
      emit(sm, SM_EVT_SRV_INFO, 0, m);
      if (sm->state == LWM2M_SM_IDLE) {
        set_state(sm, LWM2M_SM_ACK_WAIT);
        eventRING(sm, 1, t);
      }
      break;
    case OSTRA_REGISTERED_IND:
      set_idle_start(sm, t);
      set_client_state(sm, LWM2M_CL_REGISTERED);
      emit(sm, SM_EVT_SRV_INFO, 0, m);
      break;
    case OSTRA_UPDATE_REG_IND:
      if (sm->state != LWM2M_SM_ACTIVE && sm->state != LWM2M_SM_IDLE && !sm->automatic_start) break;
      if (sm->state == LWM2M_SM_IDLE) {
        set_state(sm, LWM2M_SM_ACK_WAIT);
        eventRING(sm, 3, t);
        set_idle_start(sm, t);
      } else if (m && bytes(m)[0] == 0) {
        set_idle_start(sm, t);
      }
      if (m)
        LWM2M_TRACE(LWM2M_LVL_FATAL, "%s (%s)!!! (%d)", ostra_lwm2m_primitive_str(p), state_str(sm->state),
                    bytes(m)[0]);
      else
        LWM2M_TRACE(LWM2M_LVL_FATAL, "%s (%s)!!!", ostra_lwm2m_primitive_str(p), state_str(sm->state));
      break;
    case OSTRA_SMS_PUSH_IND: case OSTRA_NOTIFY_IND:
      if (sm->state != LWM2M_SM_ACTIVE && sm->state != LWM2M_SM_IDLE && !sm->automatic_start) break;
      if (sm->state == LWM2M_SM_IDLE) {
        set_state(sm, LWM2M_SM_ACK_WAIT);
        eventRING(sm, p == OSTRA_SMS_PUSH_IND ? 4 : 5, t);
      }
      set_idle_start(sm, t);
      break;
    case OSTRA_DEREGISTERED_IND:
      emit(sm, SM_EVT_SRV_INFO, 0, m);
      if (sm->state == LWM2M_SM_ACTIVE) {
        if (sm->ack_mode != 0) {
          set_state(sm, LWM2M_SM_IDLE);
          emit(sm, SM_EVT_END_SESSION, 0, nullptr);
        }
        set_client_state(sm, LWM2M_CL_DISABLED);
      } else if (sm->state == LWM2M_SM_DEREGISTERING) {
        set_state(sm, LWM2M_SM_DISABLED);
        set_client_state(sm, LWM2M_CL_DISABLED);
        if (sm->ack_mode == 1) emit(sm, SM_EVT_END_SESSION, 0, nullptr);
      } else if (!sm->automatic_start) {
        LWM2M_ERR("Unexpected DEREGISTERED event");
      }
      sm->dereg_forced = 0;
      break;
    case OSTRA_RESET_TOUT_IND:
      if (sm->state == LWM2M_SM_ACTIVE || (sm->state == LWM2M_SM_DISABLED && sm->automatic_start))
        set_idle_start(sm, t);
      break;
    case OSTRA_INFO_IND:
      emit(sm, SM_EVT_INFO, 0, m);
      break;
    case OSTRA_SRV_INFO_IND: {
      uint8_t ev = m ? bytes(m)[0] : 0;
      if (sm->state == LWM2M_SM_IDLE && sm->ack_mode == 1 && m && ev < 11) {
        uint8_t ring = 0;
        switch (ev) {
          case 1: case 3: ring = 1; break;
          case 5: case 7: ring = 6; break;
          case 9: ring = 2; break;
          case 10: ring = 3; break;
          default: break;
        }
        if (ring) {
          set_state(sm, LWM2M_SM_ACK_WAIT);
          emit(sm, SM_EVT_SRV_INFO, 0, m);
          eventRING(sm, ring, t);
        } else if (ev == 8) {
          emit(sm, SM_EVT_SRV_INFO, 0, m);
          emit(sm, SM_EVT_END_SESSION, 0, m);
        } else {
          emit(sm, SM_EVT_SRV_INFO, 0, m);
        }
      } else {
        emit(sm, SM_EVT_SRV_INFO, 0, m);
      }
      break;
    }
    case OSTRA_MONITOR_IND:
      if (enabled_state(sm->state) || (sm->state == LWM2M_SM_DISABLED && !sm->automatic_start)) {
        LWM2M_DBG("%s@%d: client KRV active; propagate the URC", __func__, __LINE__);
        emit(sm, SM_EVT_MONITOR, 0, m);
      } else {
        LWM2M_TRACE(LWM2M_LVL_WARNING, "%s@%d: client not active!", __func__, __LINE__);
      }
      break;
    case OSTRA_NFYACK_IND:
      if (enabled_state(sm->state) || sm->automatic_start) {
        LWM2M_DBG("client active; propagate the URC");
        emit(sm, SM_EVT_NFYACK, 0, m);
      } else {
        LWM2M_TRACE(LWM2M_LVL_WARNING, "client not active!");
      }
      break;
    case OSTRA_ERROR_IND:
      set_state(sm, LWM2M_SM_DISABLED);
      emit(sm, SM_EVT_ERROR, 0, m);
      break;
    default:
      break;
  }
  if (answer) manageResponse(answer_on, p, r, m);
  // A set answer's data and the monitor and new-instance copies were freed
  // by the answer; everything else the payload holds stays the caller's.
  nimb_os_free(m);
  return 0;
}

namespace {

void deliver(const void *request, uint32_t event, void *payload, uint32_t size) {
  void *handle = *static_cast<void *const *>(request);
  if (handle) nimb_lwm2m_forward_event(handle, event, payload, size);
}

NIMB_LWM2M_URI_T uri_of(const lwm2m_data_request *q) {
  return {q->uri_length, q->object, q->instance, q->resource, q->resource_instance};
}

lwm2m_core_uri core_uri(const lwm2m_data_request *q) {
  return {q->uri_length, q->object, q->instance, q->resource, q->resource_instance};
}

// Object operations resolve the client through the calling task's agent.
void as_agent(sm_t *sm) { setTaskIdentifier(0, sm->agent_id); }

void write_enabled_marker(sm_t *sm) {
  char text[32];
  snprintf(text, sizeof text, "%d,%d,%d,%d", sm->apn_class, sm->ack_mode, sm->expiration, sm->release);
  lwm2m_generic_data v = {};
  if (ostra_lwm2m_utils_set_generic_data(&v, text, static_cast<uint32_t>(strlen(text)), 0) == 0) {
    if (setContentOnFileAsValue(LWM2M_ENABLED_MARKER, &v) != 0) LWM2M_ERR("Unable to write %s", LWM2M_ENABLED_MARKER);
  }
  ostra_lwm2m_utils_free_generic_data(&v);
}

uint8_t nfy_result(int32_t r) { return r == 0 ? 0 : r == -2 ? 5 : 1; }

}  // namespace

extern "C" void manageResponse(lwm2m_state_machine_record *sm, uint8_t p, uint8_t r, void *q) {
  if (!sm || !q) {
    LWM2M_ERR("%s@%d: invalid parameters", __func__, __LINE__);
    return;
  }
  if (p < OSTRA_NIMB_TO_CL_ENABLE_REQ || p > OSTRA_NIMB_TO_CL_GET_TYPE) return;
  LWM2M_DBG("Prepare RESPONSE to %s", ostra_lwm2m_primitive_str(p));
  const lwm2m_core_ops *ops = ostra_lwm2m_core_ops();
  bool any_state = sm->state != LWM2M_SM_NONE;
  auto *dq = static_cast<lwm2m_data_request *>(q);
  switch (p) {
    case OSTRA_NIMB_TO_CL_ENABLE_REQ: {
      if (r == 0) write_enabled_marker(sm);
      NIMB_LWM2M_ENABLE_RES_T a = {};
      a.result = r;
      a.state = sm->state;
      deliver(q, NIMB_LWM2M_ENABLE_RES, &a, sizeof a);
      break;
    }
    case OSTRA_NIMB_TO_CL_DISABLE_REQ: {
      if (r == 0 && ostra_lwm2m_utils_files_exists(LWM2M_ENABLED_MARKER) == 0)
        ostra_lwm2m_utils_files_removeFileFromEfs(LWM2M_ENABLED_MARKER);
      NIMB_LWM2M_STATE_RES_T a = {r, sm->state};
      deliver(q, NIMB_LWM2M_DISABLE_RES, &a, sizeof a);
      break;
    }
    case OSTRA_NIMB_TO_CL_ENABLE_READ_REQ: {
      NIMB_LWM2M_ENABLE_RES_T a = {r, sm->state, sm->ack_mode, sm->apn_class, sm->expiration, sm->release, {}};
      ostra_lwm2m_state_name(sm->state, a.state_name, sizeof a.state_name);
      deliver(q, NIMB_LWM2M_ENABLE_RES, &a, sizeof a);
      break;
    }
    case OSTRA_NIMB_TO_CL_ACK_REQ: {
      NIMB_LWM2M_STATE_RES_T a = {r, sm->state};
      deliver(q, NIMB_LWM2M_ACK_RES, &a, sizeof a);
      break;
    }
    case OSTRA_NIMB_TO_CL_GET_STAT_REQ: {
      NIMB_LWM2M_GET_STAT_RES_T a = {};
      a.result = r;
      a.state = sm->state;
      a.client_state = sm->client_state;
      deliver(q, NIMB_LWM2M_GET_STAT_RES, &a, sizeof a);
      break;
    }
    case OSTRA_NIMB_TO_CL_NFYACK_STATUS: {
      auto *s = static_cast<lwm2m_nfyack_status_request *>(q);
      uint8_t value = s->value;
      NIMB_LWM2M_NFYACK_STATUS_RES_T a = {};
      a.result = nfy_result(ostra_lwm2m_nfyack_enable(s->agent_id, s->operation, &value));
      a.agent_id = s->agent_id;
      a.enable = value;
      deliver(q, NIMB_LWM2M_NFYACK_STATUS_RES, &a, sizeof a);
      break;
    }
    case OSTRA_NIMB_TO_CL_NFYACK_URI: {
      auto *s = static_cast<lwm2m_nfyack_uri_request *>(q);
      lwm2m_nfyack_uri u = {s->object, s->instance, s->resource};
      NIMB_LWM2M_NFYACK_URI_RES_T a = {nfy_result(ostra_lwm2m_nfyack_uri(s->agent_id, s->action, &u)), s->agent_id};
      deliver(q, NIMB_LWM2M_NFYACK_URI_RES, &a, sizeof a);
      break;
    }
    case OSTRA_NIMB_TO_CL_NFYACK_LIST: {
      auto *s = static_cast<lwm2m_nfyack_list_request *>(q);
      NIMB_LWM2M_NFYACK_LIST_RES_T a = {};
      a.agent_id = s->agent_id;
      a.list = s->list;
      if (!s->list || !s->entries) {
        LWM2M_ERR("Invalid argument(s): nfyAckListReq->pUriList %p, nfyAckListReq->listElementsNumber %hu",
                  static_cast<void *>(s->list), s->entries);
        a.result = 5;
      } else {
        auto *tmp = static_cast<lwm2m_monitor_key *>(nimb_os_calloc(s->entries, sizeof(lwm2m_monitor_key)));
        if (!tmp) {
          LWM2M_ERR("Not enough heap space");
          a.result = 4;
        } else {
          uint16_t count = s->entries;
          int32_t lr = ostra_lwm2m_nfyack_uri_list(s->agent_id, tmp, &count);
          if (lr == -5) lr = 0, count = 0;
          a.result = nfy_result(lr);
          if (lr == 0) {
            for (uint16_t i = 0; i < count; i++) s->list[i] = {3, tmp[i].object, tmp[i].instance, tmp[i].resource, 0};
            a.entries = static_cast<uint8_t>(count);
          }
          nimb_os_free(tmp);
        }
      }
      deliver(q, NIMB_LWM2M_NFYACK_LIST_RES, &a, sizeof a);
      break;
    }
    case OSTRA_NIMB_TO_CL_READ_REQ: {
      NIMB_LWM2M_READ_RES_T a = {};
      a.uri = uri_of(dq);
      a.buffer = dq->data;
      a.one = 1;
      if (dq->uri_length != 3 && dq->uri_length != 4) {
        LWM2M_ERR("parameter not valid");
        a.result = 4;
      } else if (!any_state) {
        a.result = 4;
      } else if (!ops->read) {
        a.result = 1;
      } else {
        as_agent(sm);
        lwm2m_core_uri u = core_uri(dq);
        uint32_t len = dq->data_length;
        int32_t rr = ops->read(&u, dq->data, &len);
        if (rr == -5 || (rr == 0 && len > dq->data_length))
          a.result = 5;
        else if (rr != 0)
          a.result = 1;
        else
          a.length = len;
      }
      deliver(q, NIMB_LWM2M_READ_RES, &a, sizeof a);
      break;
    }
    case OSTRA_NIMB_TO_CL_WRITE_REQ: {
      NIMB_LWM2M_WRITE_RES_T a = {};
      a.uri = uri_of(dq);
      a.data = dq->data;
      a.length = static_cast<uint16_t>(dq->data_length);
      if (!any_state) {
        a.result = 4;
      } else if (!ops->write) {
        a.result = 1;
      } else {
        as_agent(sm);
        lwm2m_core_uri u = core_uri(dq);
        a.result = ops->write(&u, dq->data, dq->data_length, 0) == 0 ? 0 : 1;
      }
      deliver(q, NIMB_LWM2M_WRITE_RES, &a, sizeof a);
      nimb_os_free(dq->data);
      break;
    }
    case OSTRA_NIMB_TO_CL_EXEC_REQ: {
      NIMB_LWM2M_EXEC_RES_T a = {};
      a.uri = uri_of(dq);
      if (!any_state) {
        a.result = 4;
      } else if (!ops->execute) {
        a.result = 1;
      } else {
        as_agent(sm);
        lwm2m_core_uri u = core_uri(dq);
        if (u.length == 3) u.resource_instance = 0;
        a.result = ops->execute(&u) == 0 ? 0 : 1;
      }
      deliver(q, NIMB_LWM2M_EXEC_RES, &a, sizeof a);
      break;
    }
    case OSTRA_NIMB_TO_CL_STS_REQ: {
      NIMB_LWM2M_STS_RES_T a = {0};
      if (dq->uri_length == 5) {
        a.result = lwm2m_sm_reset_sts(static_cast<uint8_t>(dq->agent_id)) == 0 ? 0 : 1;
      } else if (!any_state) {
        a.result = 4;
      } else if (!ops->write) {
        a.result = 1;
      } else {
        as_agent(sm);
        lwm2m_core_uri u = {3, 0, 0, 0, 0};
        a.result = ops->write(&u, dq->data, dq->data_length, 1) == 0 ? 0 : 1;
      }
      deliver(q, NIMB_LWM2M_STS_RES, &a, sizeof a);
      nimb_os_free(dq->data);
      break;
    }
    case OSTRA_NIMB_TO_CL_SET_REQ: {
      NIMB_LWM2M_SET_RES_T a = {};
      a.data = dq->data;
      a.length = static_cast<uint16_t>(dq->data_length);
      a.uri = uri_of(dq);
      if (!enabled_state(sm->state)) {
        a.result = 4;
      } else if (dq->uri_length != 3 && dq->uri_length != 4) {
        a.result = 6;
      } else if (!ops->set_local) {
        a.result = 4;
      } else {
        as_agent(sm);
        lwm2m_core_uri u = core_uri(dq);
        a.result = ops->set_local(&u, dq->data, dq->data_length) == 0 ? 0 : 4;
      }
      deliver(q, NIMB_LWM2M_SET_RES, &a, sizeof a);
      nimb_os_free(dq->data);
      break;
    }
    case OSTRA_NIMB_TO_CL_GET_REQ: {
      NIMB_LWM2M_GET_RES_T a = {};
      a.uri = uri_of(dq);
      a.buffer = dq->data;
      if (!enabled_state(sm->state)) {
        a.result = 4;
      } else if (dq->uri_length != 3 && dq->uri_length != 4) {
        a.result = 6;
      } else if (!dq->data) {
        LWM2M_ERR("%s@%d: invalid input buffer", __func__, __LINE__);
        a.result = 4;
      } else if (!ops->get_local) {
        a.result = 4;
      } else {
        lwm2m_core_uri u = core_uri(dq);
        uint32_t len = dq->data_length;
        int32_t gr = ops->get_local(&u, dq->data, &len);
        if (gr == -6)
          a.result = 6;
        else if (gr == -5)
          a.result = 0;
        else if (gr != 0 || len > dq->data_length)
          a.result = 4;
        else
          a.length = static_cast<uint16_t>(len);
      }
      deliver(q, NIMB_LWM2M_GET_RES, &a, sizeof a);
      break;
    }
    case OSTRA_NIMB_TO_CL_MON_REQ: {
      NIMB_LWM2M_MON_RES_T a = {};
      NIMB_LWM2M_URI_T list[LWM2M_MONITOR_MAX] = {};
      if (!enabled_state(sm->state)) {
        a.result = 4;
      } else if (dq->data_length != 2 || !dq->data) {
        LWM2M_ERR("payload size does not match: found (%d) and expected (%d)", (int)dq->data_length, 2);
        a.result = 4;
      } else {
        uint8_t action = bytes(dq->data)[0], mode = bytes(dq->data)[1];
        a.action = action;
        LWM2M_DBG("lAction (%d), lMode (%d)", action, mode);
        if (action == 0) {
          lwm2m_monitor_key k = {dq->object, 0, 0, 0};
          if (ostra_lwm2m_monitor(&k, mode) != 0) {
            LWM2M_ERR("%s@%d: ostra_lwm2m_monitor failed!", __func__, __LINE__);
            a.result = 4;
          }
        } else if (action == 1) {
          lwm2m_monitor_key keys[LWM2M_MONITOR_MAX] = {};
          if (ostra_lwm2m_get_monitor_list(keys, LWM2M_MONITOR_MAX) == 0) {
            uint16_t n = 0;
            while (n < LWM2M_MONITOR_MAX && keys[n].object != 0) {
              list[n] = {1, keys[n].object, 0, 0, 0};
              n++;
            }
            a.list = list;
            a.entries = n;
          } else {
            a.list = list;
          }
        } else {
          LWM2M_ERR("%s@%d: Not valid Mode value", __func__, __LINE__);
          a.result = 4;
        }
      }
      deliver(q, NIMB_LWM2M_MON_RES, &a, sizeof a);
      nimb_os_free(dq->data);
      break;
    }
    case OSTRA_NIMB_TO_CL_NEW_INST_REQ: {
      NIMB_LWM2M_NEW_INST_RES_T a = {0};
      if (!enabled_state(sm->state)) {
        a.result = 4;
      } else if (!dq->data) {
        LWM2M_ERR("%s@%d: input data not valid", __func__, __LINE__);
        a.result = 4;
      } else if (dq->data_length != 2) {
        LWM2M_ERR("payload size does not match: found (%d) and expected (%d)", (int)dq->data_length, 2);
        a.result = 4;
      } else {
        uint16_t want = static_cast<uint16_t>(bytes(dq->data)[0] | (bytes(dq->data)[1] << 8));
        if (want != sm->agent_id) {
          LWM2M_ERR("%s@%d: mismatch between current agent and required agent", __func__, __LINE__);
          a.result = 4;
        } else {
          LWM2M_DBG("%s@%d: agent is (%d)", __func__, __LINE__, want);
          as_agent(sm);
          if (!ops->create_instance || ops->create_instance(dq->object, dq->instance) != 0) {
            LWM2M_ERR("%s@%d: ostra_lwm2m_create_instance failed!", __func__, __LINE__);
            a.result = 4;
          }
        }
      }
      deliver(q, NIMB_LWM2M_NEW_INST_RES, &a, sizeof a);
      nimb_os_free(dq->data);
      break;
    }
    case OSTRA_NIMB_TO_CL_GET_TYPE: {
      NIMB_LWM2M_GET_TYPE_RES_T a = {};
      a.uri = uri_of(dq);
      lwm2m_core_uri u = core_uri(dq);
      if (u.length != 4) u.resource_instance = 0;
      if (!any_state || !ops->get_type) {
        a.result = any_state ? 1 : 4;
      } else {
        uint8_t type = 0;
        as_agent(sm);
        a.result = ops->get_type(&u, &type) == 0 ? 0 : 1;
        a.type = type;
        if (a.result == 0 && dq->data) *static_cast<uint8_t *>(dq->data) = type;
      }
      deliver(q, NIMB_LWM2M_GET_TYPE_RES, &a, sizeof a);
      break;
    }
    default:
      break;
  }
}
