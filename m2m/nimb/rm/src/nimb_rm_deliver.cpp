// Delivery of records into applications. An application's function runs
// only on its own callback thread (the module's emulator thread), never on
// the delivering firmware task: the function is bound to that thread when
// the application submits its descriptor, the record and its structures are
// copied into the application's delivery area, and the delivering task waits
// for the answer for a bounded time. An application that never answers
// thus holds a support task for NIMB_RM_ANSWER_TIMEOUT_TICKS, and is refused
// at once while that answer is still owed.
#include <string.h>

#include <array>
#include <utility>

#include "nimb_os.h"
#include "nimb_os_task.h"
#include "nimb_rm_internal.h"
#include "tx_api.h"
#include "vekt_intlock.h"

struct nimb_rm_binding {
  TXM_CALLBACK_ENTRY handle;
  uint32_t function;
  nimb_rm_context *context;
  uint16_t family;
  uint32_t area;
  uint32_t area_size;
  TX_SEMAPHORE answered;
  TX_MUTEX turn;  // one delivery at a time: the module manager folds calls to one slot together
  ULONG result;
  bool waiting;
  bool stuck;     // the last delivery gave up; its answer is still owed
  bool in_use;
};

using namespace nimb_rm;

namespace {

// A callback type of the module manager's slots of its own, beside the
// test service's 32 to 127.
constexpr ULONG kCallbackType = 0x4E494D42ul;  // "NIMB"
constexpr uint32_t kMaxBindings = 64;
constexpr uint32_t kLastErrorSource = 0x30000;

std::array<nimb_rm_binding, kMaxBindings> g_bindings;
ULONG g_run = ~0ul;

void answer(nimb_rm_binding *b, ULONG result) {
  vekt_int_lock_guard lock;
  if (b->waiting) {
    b->result = result;
    b->waiting = false;
    tx_semaphore_put(&b->answered);
  } else {
    b->stuck = false;  // the late answer of a delivery that gave up
  }
}

// The module manager's completion carries only the result: each binding
// has its own completion function.
template <uint32_t N>
VOID completion(ULONG result) {
  answer(&g_bindings[N], result);
}
template <size_t... N>
constexpr std::array<TXM_CALLBACK_COMPLETION, sizeof...(N)> make_completions(std::index_sequence<N...>) {
  return {&completion<N>...};
}
constexpr auto kCompletions = make_completions(std::make_index_sequence<kMaxBindings>{});

void fresh_run() {
  if (!tx_port_first_in_run(&g_run)) return;
  for (nimb_rm_binding &b : g_bindings) b = nimb_rm_binding{};
}

nimb_rm_binding *binding_for(nimb_rm_context *c, uint16_t family) {
  fresh_run();
  nimb_rm_binding *&b = c->families[family].binding;
  if (b) return b;
  vekt_int_lock_guard lock;
  for (uint32_t i = 0; i < kMaxBindings; i++) {
    nimb_rm_binding &candidate = g_bindings[i];
    if (candidate.in_use) continue;
    candidate = nimb_rm_binding{};
    candidate.in_use = true;
    candidate.context = c;
    candidate.family = family;
    b = &candidate;
    break;
  }
  return b;
}

bool binding_objects(nimb_rm_binding *b) {
  if (b->answered.tx_semaphore_id) return true;
  if (tx_semaphore_create(&b->answered, const_cast<CHAR *>("nimb_rm_answer"), 0) != TX_SUCCESS) return false;
  if (tx_mutex_create(&b->turn, const_cast<CHAR *>("nimb_rm_turn"), TX_INHERIT) != TX_SUCCESS) {
    tx_semaphore_delete(&b->answered);
    b->answered = TX_SEMAPHORE{};
    return false;
  }
  return true;
}

uint16_t size_word(uint32_t structure) {
  uint16_t s = 0;
  if (structure) memcpy(&s, reinterpret_cast<const void *>(structure), sizeof s);
  return s < sizeof(uint16_t) ? 0 : s;
}

void *block_of(nimb_os_pool_t pool, uint32_t size) {
  return pool ? nimb_os_pool_calloc(pool, size) : nimb_os_calloc(1, size);
}

void free_block(nimb_os_pool_t pool, void *block) {
  if (!block) return;
  if (pool)
    nimb_os_pool_free(pool, block);
  else
    nimb_os_free(block);
}

// A queued delivery: the client's callback task takes {0, envelope} off its
// queue, leaves its result in the envelope and answers on the reply queue
// the message names. Off a support task there is no reply queue of the
// task's own: one is made for this delivery alone and goes with it.
int32_t deliver_queued(const nimb_rm_callback_descriptor *d, nimb_module_request *record) {
  const uint32_t *pair = reinterpret_cast<const uint32_t *>(d->queue_and_function);
  if (!pair || !pair[0]) return -1;
  nimb_os_pool_t pool = d->kind == NIMB_RM_DESC_QUEUE_POOL ? reinterpret_cast<nimb_os_pool_t>(d->area) : nullptr;
  if (d->kind == NIMB_RM_DESC_QUEUE_POOL && !pool) return -1;
  nimb_os_q_t own = nullptr;
  nimb_os_q_t reply = nimb_rm_module_queue(2 * sizeof(uint32_t));
  if (!reply) {
    nimb_os_attr_t attr = nullptr;
    if (nimb_os_q_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_Q_ITEM_WORDS, NIMB_OS_Q_ITEM_BUFFER_SIZE, 0u,
                              2u, 12u) == 0)
      nimb_os_q_init(&own, &attr);
    if (attr) nimb_os_q_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
    if (!own) return -1;
    reply = own;
  }
  auto *message = static_cast<uint32_t *>(block_of(pool, 28));
  auto *queues = static_cast<uint32_t *>(block_of(pool, 8));
  int32_t result = -1;
  // The application's view of the record is the record itself here.
  if (message && queues && record) {
    message[0] = d->user0;
    message[1] = d->kind;
    message[2] = d->user2;
    message[3] = reinterpret_cast<uint32_t>(queues);
    queues[0] = pair[0];
    queues[1] = reinterpret_cast<uint32_t>(reply);
    volatile uint32_t envelope[3] = {reinterpret_cast<uint32_t>(message), reinterpret_cast<uint32_t>(record), 0};
    const uint32_t out[2] = {0, reinterpret_cast<uint32_t>(envelope)};
    uint32_t back[2] = {};
    if (nimb_os_q_tx(reinterpret_cast<nimb_os_q_t>(pair[0]), out, TX_WAIT_FOREVER, 0) == 0 &&
        nimb_os_q_rx(reply, back, TX_WAIT_FOREVER) == 0)
      result = static_cast<int32_t>(envelope[2]);
  }
  free_block(pool, queues);
  free_block(pool, message);
  if (own) nimb_os_q_deinit(own);
  return result;
}

// The firmware's own contexts deliver to firmware code: called here, or
// queued to the client's callback task.
int32_t deliver_firmware(const nimb_rm_callback_descriptor *d, uint32_t descriptor, nimb_module_request *record) {
  if (d->kind == NIMB_RM_DESC_QUEUE || d->kind == NIMB_RM_DESC_QUEUE_POOL) return deliver_queued(d, record);
  if (d->kind != NIMB_RM_DESC_DIRECT) return -3;
  const uint32_t *pair = reinterpret_cast<const uint32_t *>(d->queue_and_function);
  if (!pair || !pair[1]) return -1;
  auto fn = reinterpret_cast<int32_t (*)(uint32_t, uint32_t, uint32_t)>(pair[1]);
  return fn(record->source, descriptor, reinterpret_cast<uint32_t>(record));
}

int32_t deliver_module(nimb_rm_context *c, uint32_t descriptor, nimb_module_request *record) {
  auto *m = static_cast<TXM_MODULE_INSTANCE *>(c->module);
  nimb_rm_binding *b = c->families[record->family].binding;
  // Queue kinds wait for the module manager's queue services: an
  // application's callback queue is a kernel object it creates through
  // them, and none can exist before they do.
  if (!b || !b->handle) return -3;
  if (m->txm_module_instance_state != TXM_MODULE_STARTED) return -1;
  const uint16_t req_size = size_word(record->request);
  const uint16_t resp_size = size_word(record->response);
  const uint32_t need = sizeof(nimb_module_request) + ((req_size + 3u) & ~3u) + resp_size;
  if (tx_mutex_get(&b->turn, NIMB_RM_ANSWER_TIMEOUT_TICKS) != TX_SUCCESS) return NIMB_RM_ERR_NO_ANSWER;
  int32_t result;
  if (b->stuck) {
    result = NIMB_RM_ERR_NO_ANSWER;
  } else if (need > b->area_size) {
    result = -1;
  } else {
    auto *area = reinterpret_cast<uint8_t *>(b->area);
    // The application sees only its own memory: a structure not copied
    // (none, or one without a size) is no structure.
    nimb_module_request copy = *record;
    copy.request = 0;
    copy.response = 0;
    uint32_t at = sizeof copy;
    if (req_size) {
      memcpy(area + at, reinterpret_cast<const void *>(record->request), req_size);
      copy.request = b->area + at;
      at += (req_size + 3u) & ~3u;
    }
    if (resp_size) {
      memcpy(area + at, reinterpret_cast<const void *>(record->response), resp_size);
      copy.response = b->area + at;
    }
    memcpy(area, &copy, sizeof copy);
    {
      vekt_int_lock_guard lock;
      b->waiting = true;
    }
    b->handle(record->source, descriptor, b->area, 0, 0, 0, 0, 0);
    UINT got = tx_semaphore_get(&b->answered, NIMB_RM_ANSWER_TIMEOUT_TICKS);
    if (got != TX_SUCCESS) {
      vekt_int_lock_guard lock;
      if (tx_semaphore_get(&b->answered, TX_NO_WAIT) == TX_SUCCESS) {
        got = TX_SUCCESS;  // answered just as the wait ended
      } else {
        b->waiting = false;
        b->stuck = true;
      }
    }
    if (got == TX_SUCCESS) {
      result = static_cast<int32_t>(b->result);
      // The answer's bytes come back into the firmware's response; its size
      // word is the firmware's own.
      if (resp_size > sizeof(uint16_t))
        memcpy(reinterpret_cast<uint8_t *>(record->response) + sizeof(uint16_t),
               area + (copy.response - b->area) + sizeof(uint16_t), resp_size - sizeof(uint16_t));
    } else {
      result = NIMB_RM_ERR_NO_ANSWER;
    }
  }
  tx_mutex_put(&b->turn);
  return result;
}

}  // namespace

namespace nimb_rm {

void deliver_reset() { g_run = ~0ul; }

void forget_bindings(nimb_rm_context *c) {
  vekt_int_lock_guard lock;
  for (nimb_rm_family_entry &e : c->families) {
    nimb_rm_binding *b = e.binding;
    if (!b) continue;
    b->handle = nullptr;
    b->stuck = false;
    // A delivery waiting for a module that has stopped gets no answer: it
    // ends now rather than at its time-out.
    if (b->waiting) {
      b->waiting = false;
      b->result = static_cast<ULONG>(-1);
      tx_semaphore_put(&b->answered);
    }
  }
}

int32_t bind_direct(nimb_rm_context *c, uint16_t family, const nimb_rm_callback_descriptor *d) {
  auto *m = static_cast<TXM_MODULE_INSTANCE *>(c->module);
  if (!m) return 0;  // the firmware's function is called where it is delivered
  if ((d->queue_and_function & 3u) || !in_module(m, d->queue_and_function, 8)) return -1;
  if ((d->area & 3u) || d->area_size < sizeof(nimb_module_request) || !in_module(m, d->area, d->area_size)) return -1;
  uint32_t function;
  memcpy(&function, reinterpret_cast<const uint8_t *>(d->queue_and_function) + 4, sizeof function);
  nimb_rm_binding *b = binding_for(c, family);
  if (!b || !binding_objects(b)) return -1;
  // Most requests name the descriptor they named before: bound already.
  if (b->handle && b->function == function && b->area == d->area && b->area_size == d->area_size) return 0;
  const uint32_t index = static_cast<uint32_t>(b - g_bindings.data());
  TXM_CALLBACK_CONTEXT context{b, kCompletions[index]};
  TXM_CALLBACK_ENTRY handle = nullptr;
  // The module manager takes only a function in the module's own code.
  if (txm_module_manager_callback_bind(kCallbackType, family, reinterpret_cast<ULONG>(c),
                                       reinterpret_cast<TXM_MODULE_CALLBACK_FUNCTION>(function), &context,
                                       &handle) != TX_SUCCESS)
    return -1;
  b->handle = handle;
  b->function = function;
  b->area = d->area;
  b->area_size = d->area_size;
  return 0;
}

}  // namespace nimb_rm

extern "C" int32_t nimb_rm_deliver_callback(nimb_rm_context *context, nimb_module_request *record) {
  if (!context || !record || record->family >= NIMB_FAMILIES) return -1;
  const uint32_t descriptor = context->families[record->family].descriptor;
  if (!descriptor) {
    nimb_os_set_last_error(kLastErrorSource, 2);
    return 2;
  }
  if (context->module) return deliver_module(context, descriptor, record);
  nimb_rm_callback_descriptor d;
  memcpy(&d, reinterpret_cast<const void *>(descriptor), sizeof d);
  return deliver_firmware(&d, descriptor, record);
}

extern "C" uint32_t nimb_rm_ind_event(uint16_t family, nimb_event20 *head, uint16_t size, nimb_rm_context *receiver) {
  if (!nimb_rm_handle_lookup_application(receiver, family, head->handle, &head->handle))
    return NIMB_REQIND_ERROR_CONTEXT;
  head->user = reinterpret_cast<uint32_t>(receiver);
  return nimb_rm_ind(family, head->event, head, size, nullptr, 0, receiver);
}

extern "C" uint32_t nimb_rm_ind(uint16_t family, uint16_t subfamily, void *request, uint16_t request_size,
                                void *response, uint16_t response_size, nimb_rm_context *receiver) {
  if (request) memcpy(request, &request_size, sizeof request_size);
  if (response) memcpy(response, &response_size, sizeof response_size);
  NIMB_TRACE_2("nimb_rm_ind %d %d", family, subfamily);
  if (!receiver) {
    NIMB_TRACE("id_receiver is NULL");
    return NIMB_REQIND_ERROR_CONTEXT;
  }
  nimb_module_request record{};
  record.size = sizeof record;
  record.source = NIMB_RM_SOURCE_FIRMWARE;
  record.target = reinterpret_cast<uint32_t>(receiver);
  record.family = family;
  record.subfamily = subfamily;
  record.request = reinterpret_cast<uint32_t>(request);
  record.response = reinterpret_cast<uint32_t>(response);
  int32_t r = nimb_rm_deliver_callback(receiver, &record);
  return r >= 0 && r <= 253 ? static_cast<uint32_t>(r) : NIMB_REQIND_FORWARD_OVERFLOW;
}
