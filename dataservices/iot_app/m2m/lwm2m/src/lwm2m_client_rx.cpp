// The receive task "lwm2m_cmdq_task": the CoAP sessions' callback only
// queues what arrives; this task takes the commands in arrival order,
// checks each message, routes it to the core's handlers and answers it.
// The same queue carries the APN profile object's and the PSM client's work.
#include <string.h>

#include "coap_engine.h"
#include "lwm2m_client.h"
#include "lwm2m_service.h"
#include "rcinit.h"
#include "zubo_coap.h"

#define RX_FILE "lwm2m_client_rx.c"
#define LOG_E(...) lwm2m_log(RX_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)
#define LOG_I(...) lwm2m_log(RX_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)

namespace {

// The one bit used on the signal. It says that commands may be waiting, not how many, so the task
// empties the whole queue each time it wakes.
constexpr uint32_t kWaiting = 0x1u;
// Kept outside lwm2m_rx, which holds just a pointer to it; that pointer is null until
// lwm2m_cmdq_init has run.
queue_type g_queue;

// Codes a server never sends us (reserved classes and unassigned details).
bool corrupt(const coap_packet *m) {
  // A code is its class times 32 plus its detail: 69 is 2.05 and 132 is 4.04. What passes this
  // test is 0 to 4, 65 to 69, 95 (2.31), 128 to 134, 136, 140, 141, 143 and 160 to 165.
  const uint8_t c = m->code;
  if ((c >= 5 && c <= 64) || (c >= 70 && c <= 94) || (c >= 96 && c <= 127) || c == 135 || (c >= 137 && c <= 139) ||
      c == 142 || (c >= 144 && c <= 159) || c > 165)
    return true;
  // The type must fit the code as well: a request cannot travel in an acknowledgement or reset, a
  // reset carries no response, and an empty message cannot be non-confirmable.
  if (c >= 1 && c <= 4 && (m->type == COAP_TYPE_ACK || m->type == COAP_TYPE_RST)) return true;
  if (c >= 65 && m->type == COAP_TYPE_RST) return true;
  return c == 0 && m->type == COAP_TYPE_NON;
}

// A reset repeats the message ID of the message it rejects, so that ID is what finds the
// observation to cancel. The application, if it registered a callback, is told first.
void lwm2m_rst_handle(lwm2m_context_t *ctx, uint32_t session, coap_packet *m) {
  LOG_I("COAP:LWM2M_LOG: Handling the RST message in application \n");
  lwm2m_info info{};
  info.msgType = LWM2M_MSG_CLIENT_EVENT;
  info.eventCode = 9;
  info.mid = m->mid;
  if (lwm2m_services.lwm2m_client_application_notification != nullptr)
    lwm2m_services.lwm2m_client_application_notification(&info);
  observe_cancel(ctx, m->mid, reinterpret_cast<void *>(static_cast<uintptr_t>(session)), nullptr);
}

}  // namespace

// Picks the handler from what the URI addresses and who sent it, and returns the code to answer.
// The object flag is tested first, then the whole-tree flag, then the bootstrap flag. COAP_IGNORE
// means that no response is sent.
extern "C" uint8_t lwm2m_rx_route(lwm2m_context_t *ctx, uint32_t session, coap_packet *m, coap_packet *r) {
  // The session number itself, carried in a pointer and not the address of anything. The server
  // lookups compare against it, so it must be converted the same way everywhere.
  void *s = reinterpret_cast<void *>(static_cast<uintptr_t>(session));
  lwm2m_uri_t uri{};
  if (lwm2m_decode_uri(ctx->altPath, m->uri_path, &uri) != COAP_NO_ERROR) {
    LOG_E("COAP:LWM2M NULL URI Received\n");
    LOG_E("COAP:LWM2M Error\n");
    return COAP_400_BAD_REQUEST;
  }
  LOG_I("COAP: *********URI FLAG %d\n", static_cast<int>(uri.flag));
  if (uri.flag & LWM2M_URI_FLAG_OBJECT_ID) {
    LOG_I("COAP:LWM2M URI Received with DM Flag Set \n");
    // A registered server is looked for first. Only a session that belongs to none is tried as the
    // bootstrap server, so for a session matching both, the server handlers win.
    lwm2m_server_t *server = utils_findServer(ctx, s);
    uint8_t code;
    if (server == nullptr) {
      LOG_I("COAP:LWM2M Message for Bootstrap Server\n");
      lwm2m_server_t *bs = utils_findBootstrapServer(ctx, s);
      if (bs == nullptr) {
        LOG_E("COAP:LWM2M Could not find BOOTSTRAP SERVER \n");
        return COAP_400_BAD_REQUEST;
      }
      LOG_I("COAP:LWM2M Bootstrap Handle Command\n");
      code = bootstrap_handleCommand(ctx, &uri, bs, m, r);
    } else if (lwm2m_is_standard_object(uri.objectId)) {
      LOG_I("COAP:LWM2M URI Received for Standard Objects\n");
      code = dm_handleRequest(ctx, &uri, server, m, r);
    } else {
      LOG_I("COAP:LWM2M URI Received for Extensible Objects\n");
      code = dm_handleExtObjRequest(ctx, &uri, server, m, r);
    }
    LOG_I("COAP:LWM2M Result %d\n", code);
    return code;
  }
  if (uri.flag & LWM2M_URI_FLAG_DELETE_ALL) {
    LOG_I("COAP:LWM2M_URI_FLAG_ALL_OBJECTS\n");
    // On the whole tree only DELETE and GET have a meaning; another method falls through to the
    // 4.00 at the end of this block.
    if (m->code == COAP_DELETE) {
      // Deleting everything is the bootstrap server's alone.
      if (utils_findBootstrapServer(ctx, s) == nullptr) return COAP_405_METHOD_NOT_ALLOWED;
      LOG_I("COAP:LWM2M Bootstrap Handle Delete ALL\n");
      return bootstrap_handleDeleteAll(ctx, s);
    }
    if (m->code == COAP_GET) {
      // The sender must be the bootstrap server and must not also be found as a registered server.
      if (utils_findServer(ctx, s) != nullptr || utils_findBootstrapServer(ctx, s) == nullptr) {
        LOG_E("COAP:LWM2M Error\n");
        return COAP_400_BAD_REQUEST;
      }
      // The discover of every object is the bootstrap commands' own: the
      // URI names no object, and the command stamps and persists the
      // bootstrap server's progress as its other commands do.
      LOG_I("COAP:LWM2M Bootstrap Handle Command\n");
      return bootstrap_handleCommand(ctx, &uri, utils_findBootstrapServer(ctx, s), m, r);
    }
    LOG_E("COAP:LWM2M Error\n");
    return COAP_400_BAD_REQUEST;
  }
  if (uri.flag & LWM2M_URI_FLAG_BOOTSTRAP) {
    // The bootstrap path is a trigger that only POST pulls; other methods get no answer at all.
    if (m->code != COAP_POST) return COAP_IGNORE;
    LOG_I("COAP:LWM2M Bootstrap Handle Finish\n");
    return bootstrap_handleFinish(ctx, s);
  }
  LOG_I("COAP:LWM2M Default\n");
  return COAP_IGNORE;
}

namespace {

// An upload to the security object (its first path segment starts with
// "0"): its blocks are put together before it reaches the object, whose
// keys and certificates are written whole.
bool is_security_upload(const coap_packet *m) {
  return m->uri_path != nullptr && m->uri_path->len > 0 && m->uri_path->data != nullptr && m->uri_path->data[0] == '0';
}

// Steps a request through the client's state and its handlers: the code to
// answer, or COAP_IGNORE for none. A Block1 upload not put together here
// that has more blocks to come is asked for its next block.
uint8_t serve(lwm2m_context_t *ctx, uint32_t session, coap_packet *m, coap_packet *r, bool unknown_method,
              bool block_by_block) {
  LOG_I("COAP:LWM2M Begin Processing of COAP Packet\n");
  uint8_t code = COAP_IGNORE;
  // The order of these tests matters: roaming and sleep come before everything, so even a reset is
  // left alone then. Only the last branch, which routes the message, refreshes lastActivity.
  if (lwm2m_run.roamingWait) {
    // nothing is done while the device roams
  } else if (lwm2m_run.sleep) {
    LOG_I("Client in\tSLEEP STATE ignoring the request in call back \n");
  } else if (m->type == COAP_TYPE_RST) {
    LOG_I("COAP: Received the ZUBO COAP RST message \n");
    lwm2m_rst_handle(ctx, session, m);
  } else if (unknown_method) {
    LOG_E("COAP:LWM2M method %u.%02u not allowed\n", m->code >> 5, m->code & 0x1Fu);
    code = COAP_405_METHOD_NOT_ALLOWED;
  } else {
    code = lwm2m_rx_route(ctx, session, m, r);
    LOG_I("COAP:LWM2M Setting the status of Response Message as %d\n", code);
    // Success on a block that is not the last becomes 2.31, which asks for the next one. An error
    // passes through unchanged, so the sender learns that the upload has failed.
    if (block_by_block && m->block1_more) {
      if (code == COAP_NO_ERROR) {
        code = COAP_231_CONTINUE;
        LOG_I("COAP:LWM2M BLOCK1 OBJECT Setting the status of Response Message as %d\n", code);
      } else {
        LOG_I("COAP:LWM2M OBJECTBLOCK1 Setting the status of Response Message as %d\n", code);
      }
    }
    lwm2m_run.lastActivity = lwm2m_gettime();
    LOG_I("Sending response to Server %u.%2u\n", code >> 5, code & 0x1Fu);
  }
  return code;
}

// Takes one queued message from checks to reply. Once the session, message and context are known
// to be present, every way out frees the message, and the response too once it exists. The command
// itself is freed by lwm2m_process_commands.
void process_message(lwm2m_rx_cmd *cmd) {
  auto *m = static_cast<coap_packet *>(cmd->message);
  auto *ctx = static_cast<lwm2m_context_t *>(cmd->context);
  const uint32_t session = cmd->session;
  if (session == 0 || m == nullptr || ctx == nullptr) {
    LOG_E("COAP:LWM2M: LWM2M Process Packet Received Corrupt Packet\n");
    if (m != nullptr && session != 0) zubo_Coap_Free_Message(session, m);
    return;
  }
  // A request of a method we do not know is answered 4.05.
  const bool unknown_method = m->code >= 5 && m->code <= 31 && (m->type == COAP_TYPE_CON || m->type == COAP_TYPE_NON);
  // Codes 5 to 31 count as corrupt above, but as a request they deserve an answer. Code 7 in a
  // confirmable message therefore goes on to get 4.05, while code 7 in an acknowledgement is
  // dropped here.
  if (corrupt(m) && !unknown_method) {
    LOG_E("LWM2M: LWM2M Process Packet Received Corrupt Packet\n");
    zubo_Coap_Free_Message(session, m);
    return;
  }
  LOG_I("COAP:LWM2M Message Type %d Message Code %d and Message ID %d", m->type, m->code, m->mid);
  void *rsp = nullptr;
  // A confirmable request is answered inside its acknowledgement, anything else with a
  // non-confirmable message. The 2.05 given at creation is only a starting value, replaced before
  // sending.
  const bool con = m->type == COAP_TYPE_CON;
  if (zubo_Coap_Init_Message(session, &rsp, con ? COAP_TYPE_ACK : COAP_TYPE_NON, COAP_205_CONTENT) != 0 ||
      rsp == nullptr) {
    LOG_E("COAP:LWM2M: LWM2M Process Packet Received Corrupt Packet\n");
    zubo_Coap_Free_Message(session, m);
    return;
  }
  auto *r = static_cast<coap_packet *>(rsp);
  // An acknowledgement is matched by message ID, so it must repeat the request's. The token is
  // copied for both kinds, since that is what ties a response to its request.
  if (con) r->mid = m->mid;
  if (m->token_len > 0) coap_packet_set_token(r, m->token, m->token_len);
  if (coap_option_is_set(m, COAP_OPT_BLOCK2)) {
    LOG_I("COAP:LWM2M:BLOCKWISE block request %u (%u/%u) @ %u bytes", static_cast<unsigned>(m->block2_num),
          static_cast<unsigned>(m->block2_size), LWM2M_BLOCK_MAX, static_cast<unsigned>(m->block2_offset));
    // The request itself is changed, so the handlers that later read the block size see the capped
    // value.
    if (m->block2_size > LWM2M_BLOCK_MAX) m->block2_size = LWM2M_BLOCK_MAX;
  }
  const bool block1 = coap_option_is_set(m, COAP_OPT_BLOCK1) != 0;
  bool reassembled = false;
  uint8_t code = COAP_IGNORE;
  bool answer_now = false;
  if (block1) {
    LOG_I("COAP:Blockwise: block1 request NUM %u(SZX %u/ SZX Max%u) MORE %u", static_cast<unsigned>(m->block1_num),
          static_cast<unsigned>(m->block1_size), LWM2M_BLOCK_MAX, m->block1_more);
    if (coap_option_is_set(m, COAP_OPT_SIZE)) LOG_I("Blockwise: size1 %u", static_cast<unsigned>(m->size1));
    // The blocks already held are of the size the peer sent them in.
    const uint16_t sent_size = static_cast<uint16_t>(m->block1_size * 2u);
    // Capped only after sent_size was taken from the peer's own value. The Block1 option echoed in
    // the response therefore never states a size above LWM2M_BLOCK_MAX.
    if (m->block1_size > LWM2M_BLOCK_MAX) m->block1_size = LWM2M_BLOCK_MAX;
    coap_packet_set_block1(r, m->block1_num, m->block1_more, m->block1_size);
    if (is_security_upload(m)) {
      uint32_t result = 0;
      // A nonzero return means the block could not be stored, and the message is dropped without
      // an answer. Otherwise result tells the rest: 0 means the upload is complete in m and can be
      // routed, anything else is the code to answer now.
      if (coap_session_block1_receive(session, m, sent_size, &result) != 0) {
        LOG_E("COAP:LWM2M Malloc failed Block1\n");
        zubo_Coap_Free_Message(session, rsp);
        zubo_Coap_Free_Message(session, m);
        return;
      }
      if (result == 0) {
        LOG_I("COAP: Block1 : Complete Buffer Recieved\n");
        reassembled = true;
      } else {
        code = static_cast<uint8_t>(result);
        if (code == COAP_231_CONTINUE) {
          // Written again because m was handed to the block store in between; the reply then
          // carries the block fields as they stand now.
          coap_packet_set_block1(r, m->block1_num, m->block1_more, m->block1_size);
          LOG_I("COAP:LWM2M  COAP_231_CONTINUE %d \n", code);
        }
        answer_now = true;
      }
    }
  }
  if (answer_now) {
    // Answered from the store: the block goes no further, but the server
    // was heard from.
    lwm2m_run.lastActivity = lwm2m_gettime();
    LOG_I("Sending response to Server %u.%2u\n", code >> 5, code & 0x1Fu);
  } else {
    // A reassembled upload is passed as not block by block: it is already whole, so success must
    // not be turned into a request for another block.
    code = serve(ctx, session, m, r, unknown_method, block1 && !reassembled);
  }
  // COAP_IGNORE skips the send, yet the prepared response still has to be released below. A failed
  // send is only logged.
  if (code != COAP_IGNORE) {
    coap_packet_set_code(r, code);
    LOG_I("COAP:LWM2M Application Sending CoAP Response %d \n", code);
    coap_send_params p{};
    const int32_t rc = zubo_Coap_Send_Message(session, rsp, &p);
    LOG_I("COAP:LWM2M Application Return Value of CoAP Response %d \n", static_cast<int>(rc));
  }
  zubo_Coap_Free_Message(session, rsp);
  zubo_Coap_Free_Message(session, m);
}

}  // namespace

extern "C" {

lwm2m_rx_state lwm2m_rx;

// Must run before the first command is queued. Clearing the state also clears ready, which keeps
// lwm2m_rx_signal away from the mutex and signal until the task has set them up.
int lwm2m_pkt_task_init(void) {
  LOG_I("lwm2m_pkt_task_init ");
  memset(&lwm2m_rx, 0, sizeof lwm2m_rx);
  return lwm2m_cmdq_init(&lwm2m_rx);
}

int lwm2m_cmdq_init(lwm2m_rx_state *state) {
  if (state == nullptr) {
    LOG_E("LWM2M State is NULL ");
    return -1;
  }
  state->queue = queue_init(&g_queue);
  return state->queue == nullptr ? -1 : 0;
}

// ready is set last: from that moment other tasks may lock the mutex and set the signal, so both
// must be initialised by then.
static void rx_ready() {
  LOG_I("lwm2m_mutex_init for queue\n ");
  vekt_pimutex_init(&lwm2m_rx.mutex);
  LOG_I("lwm2m rx processing mutex init\n");
  vekt_pimutex_init(&lwm2m_rx.processing);
  vekt_signal_init(&lwm2m_rx.signal);
  lwm2m_rx.ready = 1;
}

void lwm2m_rx_task_entry(uint32_t) {
  LOG_I("lwm2m_rx_task_entry ");
  rcinit_handshake_startup();
  rx_ready();
  // Commands queued before the signal existed were never signalled.
  lwm2m_process_commands();
  LOG_I("lwm2m_signal_wait ");
  for (;;) {
    const uint32_t bits = vekt_signal_wait(&lwm2m_rx.signal, kWaiting, VEKT_SIGNAL_ANY);
    // Cleared before the run: a command queued during it signals again and
    // is not left waiting for the next arrival.
    {
      // Taken for the clear as lwm2m_rx_signal takes it for the set. A signal raised just before
      // the clear is not lost work: its command was queued first, so the run that follows picks it
      // up.
      vekt_mutex_guard hold(&lwm2m_rx.mutex);
      vekt_signal_clear(&lwm2m_rx.signal, kWaiting);
    }
    if (bits & kWaiting) lwm2m_process_commands();
  }
}

// The buffer comes zeroed, so fields that a caller leaves alone, such as session and message in
// lwm2m_queue_command, read as 0 and null.
lwm2m_rx_cmd *lwm2m_get_cmd_buffer(void) {
  auto *cmd = static_cast<lwm2m_rx_cmd *>(lwm2m_calloc(1, sizeof(lwm2m_rx_cmd)));
  if (cmd == nullptr) LOG_E("Command buffer allocation failed");
  return cmd;
}

void lwm2m_cmdq_put(lwm2m_rx_cmd *cmd) {
  if (cmd == nullptr || lwm2m_rx.queue == nullptr) return;
  // The link lives inside the command and must be prepared before the queue can chain it. From the
  // put on the command belongs to the queue, and the receive side frees it.
  queue_link(cmd, &cmd->link);
  queue_put(lwm2m_rx.queue, cmd);
}

// Null stands for an empty queue and for one not yet initialised, so the draining loop ends in
// either case.
lwm2m_rx_cmd *lwm2m_cmdq_get(void) {
  if (lwm2m_rx.queue == nullptr) return nullptr;
  return static_cast<lwm2m_rx_cmd *>(queue_get(lwm2m_rx.queue));
}

int lwm2m_cmdq_count(void) { return lwm2m_rx.queue == nullptr ? 0 : queue_cnt(lwm2m_rx.queue); }

void lwm2m_rx_signal(void) {
  // Before the task is ready the call does nothing. The command stays queued, and the task's first
  // run collects it without a signal.
  if (!lwm2m_rx.ready) return;
  vekt_mutex_guard hold(&lwm2m_rx.mutex);
  vekt_signal_set(&lwm2m_rx.signal, kWaiting);
}

// Returns 0 once the message is queued, after which process_message frees it. On a nonzero return
// (1 for a bad argument or a full queue, 0xC0 for no memory) nothing was queued and the message
// has not been freed here.
int lwm2m_enqueue_packet(uint32_t session, void *message, void *context) {
  if (session == 0 || message == nullptr || context == nullptr || lwm2m_rx.queue == nullptr) return 1;
  // Counted before the new command is added, so one is still accepted when exactly
  // LWM2M_CMDQ_LIMIT are waiting. Commands from lwm2m_queue_command are not held to this limit.
  if (lwm2m_cmdq_count() > LWM2M_CMDQ_LIMIT) return 1;
  lwm2m_rx_cmd *cmd = lwm2m_get_cmd_buffer();
  if (cmd == nullptr) return 0xC0;
  LOG_I("COAP:LWM2M Enqueuing Packed for Processing by LWM2M RX Thread %d \n",
        static_cast<coap_packet *>(message)->mid);
  cmd->kind = LWM2M_CMD_COAP;
  cmd->session = session;
  cmd->message = message;
  cmd->context = context;
  // Queued first, signalled second. The other way round the task could wake, find nothing and
  // sleep again with the command still waiting.
  lwm2m_cmdq_put(cmd);
  lwm2m_rx_signal();
  return 0;
}

// What happens to the argument depends on kind: for LWM2M_CMD_PSM the receive side releases it
// with lwm2m_free, so it must come from the matching allocator. An APN profile request is handed
// on to apn_conn_profile_action.
int lwm2m_queue_command(uint8_t kind, void *argument) {
  lwm2m_rx_cmd *cmd = lwm2m_get_cmd_buffer();
  if (cmd == nullptr) return -1;
  cmd->kind = kind;
  cmd->context = argument;
  lwm2m_cmdq_put(cmd);
  lwm2m_rx_signal();
  return 0;
}

void lwm2m_process_commands(void) {
  // Held until the queue is empty, so two callers cannot handle commands at the same time and
  // arrival order is kept.
  vekt_mutex_guard hold(&lwm2m_rx.processing);
  for (lwm2m_rx_cmd *cmd = lwm2m_cmdq_get(); cmd != nullptr; cmd = lwm2m_cmdq_get()) {
    if (cmd->kind == LWM2M_CMD_PSM) {
      if (lwm2m_run.psmEnabled) lwm2m_psm_event(static_cast<psm_status_msg *>(cmd->context));
      // Freed outside the psmEnabled test, so an event that arrives while PSM is off is discarded
      // without leaking.
      lwm2m_free(cmd->context);
    } else if (cmd->kind == LWM2M_CMD_APN_PROFILE) {
      apn_conn_profile_action(static_cast<apn_profile_request *>(cmd->context));
    } else {
      process_message(cmd);
    }
    lwm2m_free(cmd);
  }
}

}  // extern "C"
