// Callbacks from kernel code into modules: the 128 callback slots, the
// kernel entry points that bind to them, queueing of a call to the module's
// callback thread, and the manager's response thread that completes it.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <utility>

#include "board.h"
#include "txm_internal.h"

namespace {

// The callback request message, as the module's callback thread receives it
// and, with its result filled in, answers it.
enum message_word : unsigned {
  kMsgSlot = 0,
  kMsgFunction = 1,
  kMsgArg1 = 2,
  kMsgArg2 = 3,
  kMsgType = 4,
  kMsgSequence = 5,
  kMsgResult = 6,  // 0 on the way to the module
  kMsgModule = 7,  // 0 on the way to the module
  kMsgContext = 8,
  kMsgCompletion = 9,
  kMsgArg3 = 10,  // to kMsgArg3 + 5: arguments 3 to 8
};
using message = ULONG[TXM_CALLBACK_MESSAGE_WORDS];

constexpr ULONG kResponseQueueDepth = 32;
constexpr ULONG kResponseStackBytes = 8192;

struct callback_state {
  zubo_callback_slot slots[TXM_CALLBACK_SLOTS];
  // Oldest freed first, so that a slot's generations come round as slowly
  // as the slots allow.
  zubo_callback_slot *free_list;
  zubo_callback_slot *free_tail;
  ULONG next_sequence;
  ULONG dropped;  // calls lost to a full callback request queue
  ULONG stale;    // calls through a handle whose binding has ended
  TX_QUEUE response_queue;
  ULONG response_storage[kResponseQueueDepth * TXM_CALLBACK_MESSAGE_WORDS];
  TX_THREAD response_thread;
  ULONG response_stack[kResponseStackBytes / sizeof(ULONG)];
};
callback_state g;

static_assert(sizeof(zubo_callback_slot) == 88, "a callback slot is 22 words");
static_assert((TXM_CALLBACK_GENERATIONS & (TXM_CALLBACK_GENERATIONS - 1)) == 0, "generations wrap by mask");
static_assert(sizeof(message) == 64, "callback messages are 16 words");

void callback_deliver(ULONG n, ULONG generation, const ULONG (&args)[8]);

// Kernel code keeps a handle as a plain function pointer and calls it long
// after binding, so the handle itself names the binding: entry (n, g) serves
// slot n only while the slot is in its generation g. A holder that outlives
// the binding (its module stopped, the slot unbound and taken by another
// module) then reaches nobody.
template <ULONG N, ULONG G>
VOID callback_entry(ULONG a1, ULONG a2, ULONG a3, ULONG a4, ULONG a5, ULONG a6, ULONG a7, ULONG a8) {
  callback_deliver(N, G, {a1, a2, a3, a4, a5, a6, a7, a8});
}

using generation_entries = std::array<TXM_CALLBACK_ENTRY, TXM_CALLBACK_GENERATIONS>;

template <ULONG N, size_t... G>
constexpr generation_entries make_generations(std::index_sequence<G...>) {
  return {&callback_entry<N, G>...};
}

template <size_t... N>
constexpr std::array<generation_entries, sizeof...(N)> make_entries(std::index_sequence<N...>) {
  return {make_generations<N>(std::make_index_sequence<TXM_CALLBACK_GENERATIONS>{})...};
}

// What binding hands out: entry [n][g] serves slot n in generation g.
constexpr std::array<generation_entries, TXM_CALLBACK_ENTRIES> kEntries =
    make_entries(std::make_index_sequence<TXM_CALLBACK_ENTRIES>{});

bool in_code(const TXM_MODULE_INSTANCE *m, TXM_MODULE_CALLBACK_FUNCTION f) {
  ULONG a = reinterpret_cast<ULONG>(f);
  return a >= m->txm_module_instance_areas.code_start && a < m->txm_module_instance_areas.code_end;
}

// A slot address that comes back in an answer is trusted only when it names
// one of the slots.
zubo_callback_slot *slot_from_word(ULONG w) {
  ULONG base = reinterpret_cast<ULONG>(g.slots);
  if (w < base || w >= base + sizeof g.slots || (w - base) % sizeof(zubo_callback_slot)) return nullptr;
  return reinterpret_cast<zubo_callback_slot *>(w);
}

// Lock held.
void build_message(const zubo_callback_slot *s, message &msg) {
  memset(msg, 0, sizeof msg);
  msg[kMsgSlot] = reinterpret_cast<ULONG>(s);
  msg[kMsgFunction] = reinterpret_cast<ULONG>(s->function);
  msg[kMsgArg1] = s->arg1;
  msg[kMsgArg2] = s->arg2;
  msg[kMsgType] = s->type;
  msg[kMsgSequence] = s->sequence;
  msg[kMsgContext] = reinterpret_cast<ULONG>(s->context);
  msg[kMsgCompletion] = reinterpret_cast<ULONG>(s->completion);
  memcpy(&msg[kMsgArg3], s->args3_8, sizeof s->args3_8);
}

// Lock held.
void free_append(zubo_callback_slot *s) {
  s->free_next = nullptr;
  if (g.free_tail) g.free_tail->free_next = s;
  else g.free_list = s;
  g.free_tail = s;
}

// Lock held. The generation moves on, so every handle of this binding is
// dead from here on, whoever binds the slot next.
void unbind(zubo_callback_slot *s) {
  s->in_use = 0;
  s->delivered = 0;
  s->pending = 0;
  s->module = nullptr;
  s->function = nullptr;
  s->context = nullptr;
  s->completion = nullptr;
  s->generation = (s->generation + 1) & (TXM_CALLBACK_GENERATIONS - 1);
  free_append(s);
}

// Lock held.
zubo_callback_slot *take_free() {
  zubo_callback_slot *s = g.free_list;
  if (!s) return nullptr;
  g.free_list = s->free_next;
  if (!g.free_list) g.free_tail = nullptr;
  s->free_next = nullptr;
  return s;
}

// The slot is marked delivered before the send: the module may answer before
// the send returns, and the answer must find the mark to clear. A full queue
// drops the call; the slot stays pending, and the next answer of the module
// sends it again.
void queue_to_module(zubo_callback_slot *s, TXM_MODULE_INSTANCE *m, message &msg) {
  if (tx_queue_send(&m->txm_module_instance_callback_queue, msg, TX_NO_WAIT) == TX_SUCCESS) return;
  txm::irq_lock lock;
  g.dropped++;
  if (s->in_use && s->sequence == msg[kMsgSequence]) s->delivered = 0;
}

void callback_deliver(ULONG n, ULONG generation, const ULONG (&args)[8]) {
  zubo_callback_slot *s = &g.slots[n];
  TXM_MODULE_INSTANCE *m;
  message msg;
  {
    txm::irq_lock lock;
    m = s->module;
    if (!s->in_use || s->generation != generation || !m || !in_code(m, s->function) ||
        m->txm_module_instance_state != TXM_MODULE_STARTED) {
      g.stale++;
      return;  // dropped
    }
    m->txm_module_instance_callback_count++;
    s->arg1 = args[0];
    s->arg2 = args[1];
    memcpy(s->args3_8, &args[2], sizeof s->args3_8);
    // While a call is pending, later ones only leave their arguments: the
    // module gets one call with the latest of them.
    if (++s->pending != 1) return;
    build_message(s, msg);
    s->delivered = 1;
  }
  queue_to_module(s, m, msg);
}

// Sends again every call of the module that is pending but not queued.
void resend_undelivered(TXM_MODULE_INSTANCE *m) {
  for (zubo_callback_slot &s : g.slots) {
    message msg;
    {
      txm::irq_lock lock;
      if (m->txm_module_instance_state != TXM_MODULE_STARTED) return;
      if (m->txm_module_instance_callback_count <= m->txm_module_instance_callback_answers) return;
      if (!s.in_use || s.module != m || !s.pending || s.delivered) continue;
      build_message(&s, msg);
      s.delivered = 1;
    }
    queue_to_module(&s, m, msg);
  }
}

void handle_answer(message &msg) {
  zubo_callback_slot *s = slot_from_word(msg[kMsgSlot]);
  if (!s) return;
  const ULONG sequence = msg[kMsgSequence];
  TXM_MODULE_INSTANCE *m;
  TXM_CALLBACK_COMPLETION done;
  {
    txm::irq_lock lock;
    m = s->module;
    if (!s->in_use || s->sequence != sequence || !m || m != reinterpret_cast<TXM_MODULE_INSTANCE *>(msg[kMsgModule]) ||
        m->txm_module_instance_state != TXM_MODULE_STARTED)
      return;
    m->txm_module_instance_callback_answers++;
    s->delivered = 0;
    // The slot's own completion, not the one the answer carries back.
    done = s->completion;
  }
  if (done) done(msg[kMsgResult]);
  message again;
  bool resend = false;
  {
    txm::irq_lock lock;
    // The completion may have unbound or rebound the slot.
    if (s->in_use && s->sequence == sequence) {
      if (s->pending) s->pending--;
      if (s->pending && !s->delivered) {
        build_message(s, again);
        s->delivered = 1;
        resend = true;
      }
    }
  }
  if (resend) queue_to_module(s, m, again);
  resend_undelivered(m);
}

VOID response_thread(ULONG) {
  for (;;) {
    message msg;
    if (tx_queue_receive(&g.response_queue, msg, TX_WAIT_FOREVER) != TX_SUCCESS) return;
    handle_answer(msg);
  }
}

// On receipt the call takes the slot's latest arguments and binding, and
// stands for every call made until now; calls made while the module runs it
// are sent again when it answers.
bool take_latest(TXM_MODULE_INSTANCE *m, message &msg) {
  zubo_callback_slot *s = slot_from_word(msg[kMsgSlot]);
  if (!s) return false;
  txm::irq_lock lock;
  if (!s->in_use || s->module != m || s->sequence != msg[kMsgSequence]) return false;
  build_message(s, msg);
  s->pending = 1;
  return true;
}

// A type that is a four-character code ("NIMB" of the application-layer
// dispatcher) reads as its letters, most significant byte first; the small
// numbered types of the kernel-call families as their number.
struct callback_type_text {
  char text[12];
  explicit callback_type_text(ULONG type) {
    bool code = true;
    for (int shift = 24; shift >= 0; shift -= 8) {
      const unsigned c = (type >> shift) & 0xFFu;
      code = code && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    }
    if (code) {
      for (int i = 0; i < 4; i++) text[i] = static_cast<char>((type >> (24 - 8 * i)) & 0xFFu);
      text[4] = '\0';
    } else {
      snprintf(text, sizeof text, "%lu", type);
    }
  }
};

}  // namespace

namespace txm {

UINT callbacks_init() {
  memset(&g, 0, sizeof g);
  for (ULONG i = 0; i < TXM_CALLBACK_SLOTS; i++) g.slots[i].slot_number = i;
  // Only slots with an entry point can be handed out.
  for (ULONG i = 0; i < TXM_CALLBACK_ENTRIES; i++) free_append(&g.slots[i]);
  UINT status = tx_queue_create(&g.response_queue, const_cast<CHAR *>("txm_callback_responses"),
                                TXM_CALLBACK_MESSAGE_WORDS, g.response_storage, sizeof g.response_storage);
  if (status != TX_SUCCESS) return status;
  status = tx_thread_create(&g.response_thread, const_cast<CHAR *>("txm_callback_response"), response_thread, 0,
                            g.response_stack, sizeof g.response_stack, TXM_CALLBACK_RESPONSE_PRIORITY,
                            TXM_CALLBACK_RESPONSE_PRIORITY, TX_NO_TIME_SLICE, TX_AUTO_START);
  if (status != TX_SUCCESS) tx_queue_delete(&g.response_queue);
  return status;
}

// The module side of delivery: on the target this thread runs the module
// library's loop in the module's space; here it is the manager's own code on
// the module's thread.
VOID module_callback_thread(ULONG module_instance) {
  TXM_MODULE_INSTANCE *m = reinterpret_cast<TXM_MODULE_INSTANCE *>(module_instance);
  ULONG ran = 0;  // since this start
  uint64_t shown_at = 0;
  bool shown = false;
  for (;;) {
    message msg;
    if (tx_queue_receive(&m->txm_module_instance_callback_queue, msg, TX_WAIT_FOREVER) != TX_SUCCESS) return;
    if (!take_latest(m, msg)) continue;  // unbound or rebound since it was queued
    const ULONG args[8] = {msg[kMsgArg1],     msg[kMsgArg2],     msg[kMsgArg3],     msg[kMsgArg3 + 1],
                           msg[kMsgArg3 + 2], msg[kMsgArg3 + 3], msg[kMsgArg3 + 4], msg[kMsgArg3 + 5]};
    if (emulated(m)) {
      // A module loaded from an image: its function is ARM code.
      msg[kMsgResult] = emu_callback(m, msg[kMsgFunction], args);
    } else {
      auto function = reinterpret_cast<TXM_MODULE_CALLBACK_FUNCTION>(msg[kMsgFunction]);
      msg[kMsgResult] = function(args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7]);
    }
    msg[kMsgModule] = module_instance;
    // What a module does shows as the callbacks it takes (a timer's
    // expiries, a pin's edges), at most two lines a second of board time: a
    // module with a fast timer would otherwise fill the console and its log.
    ++ran;
    uint64_t now = board_clock_now();
    if (!shown || now - shown_at >= 500 * BOARD_COUNTS_PER_MS) {
      board_trace_module("txm: module %s ran callback %lu (id %lu)", console_name(m), ran, console_id(m));
      shown_at = now;
      shown = true;
    }
    tx_queue_send(&g.response_queue, msg, TX_WAIT_FOREVER);
  }
}

void callbacks_release(TXM_MODULE_INSTANCE *m) {
  irq_lock lock;
  for (zubo_callback_slot &s : g.slots)
    if (s.in_use && s.module == m) unbind(&s);
}

ULONG callbacks_bound(const TXM_MODULE_INSTANCE *m) {
  irq_lock lock;
  ULONG n = 0;
  for (const zubo_callback_slot &s : g.slots)
    if (s.in_use && s.module == m) n++;
  return n;
}

}  // namespace txm

extern "C" UINT txm_module_manager_callback_bind(ULONG type, ULONG identity, ULONG kind,
                                                 TXM_MODULE_CALLBACK_FUNCTION function,
                                                 const TXM_CALLBACK_CONTEXT *context, TXM_CALLBACK_ENTRY *handle) {
  if (!handle) return TX_PTR_ERROR;
  if (!txm::manager_ready()) return TX_NOT_DONE;
  TXM_MODULE_INSTANCE *m = txm::module_of(tx_thread_identify());
  if (!m || m->txm_module_instance_id != TXM_MODULE_ID || m->txm_module_instance_state != TXM_MODULE_STARTED)
    return TX_CALLER_ERROR;
  TXM_CALLBACK_ENTRY entry = nullptr;
  {
    txm::irq_lock lock;
    zubo_callback_slot *bound = nullptr;
    for (zubo_callback_slot &s : g.slots) {
      if (s.in_use && s.type == type && s.identity == identity && s.kind == kind) {
        bound = &s;
        break;
      }
    }
    if (bound && (!function || bound->module != m)) {
      unbind(bound);
      bound = nullptr;
    }
    if (function) {
      zubo_callback_slot *s = bound;
      if (!s) {
        s = take_free();
        if (!s) return TX_NO_INSTANCE;
        s->sequence = ++g.next_sequence;
        s->in_use = 1;
        s->module = m;
        s->type = type;
        s->identity = identity;
        s->kind = kind;
        s->arg1 = s->arg2 = 0;
        memset(s->args3_8, 0, sizeof s->args3_8);
      }
      s->function = function;
      s->context = context ? context->context : nullptr;
      s->completion = context ? context->completion : nullptr;
      entry = kEntries[s->slot_number][s->generation];
    }
  }
  *handle = entry;
  // A module's registration (a timer armed, a pin's edges asked for) shows
  // on the console before its callbacks do.
  if (function)
    board_trace_module("txm: module %s bound callback type %s, identity 0x%lx (id %lu)", txm::console_name(m),
                       callback_type_text(type).text, identity, txm::console_id(m));
  return TX_SUCCESS;
}
