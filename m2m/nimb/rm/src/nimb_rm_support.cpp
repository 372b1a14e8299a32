// The request-support records: a pool of tasks that take a family's
// callback off the service thread that raised it, run the family's worker
// and deliver into the application, so that no service thread waits for an
// application. Three records live for the whole run; bursts of up to eight
// callbacks in flight get dynamic ones, deleted after one use. Beside them,
// "TaskSuppReqInd" runs the dispatchers of the crypto and secure-storage
// families one request at a time.
#include <stdio.h>
#include <string.h>

#include "nimb_os_task.h"
#include "nimb_rm_internal.h"

using namespace nimb_rm;

namespace {

constexpr uint32_t kStaticRecords = 3;
// Counts records in use, static ones included: with all three statics working, 8 - 3 leaves at
// most five dynamic records at once.
constexpr uint32_t kUnits = 8;
constexpr uint32_t kStack = 3072;
constexpr uint32_t kPriority = 80;
constexpr uint32_t kDeleteStack = 2048;
constexpr uint32_t kDeletePriority = 79;
constexpr uint32_t kRequestWords = 6;  // 24-byte messages
constexpr uint8_t kFirstDynamic = 3;

struct support_record {
  nimb_rm_context *owner;
  nimb_os_q_t requests;
  nimb_os_q_t reply;  // made on the record's first queued delivery
  nimb_task_record *task;
  // The longest name, "QsuppDyn255", is eleven characters and a terminator, which fills the twelve
  // bytes exactly.
  char queue_name[12];
  char task_name[12];
  char reply_name[12];
  uint8_t number;
  // Changed under the pool mutex once the pool is running; a static record whose setup failed
  // keeps it set for the whole run.
  uint8_t in_use;
  uint8_t dynamic;
};

struct support_state {
  uint8_t dynamic_count;
  uint8_t dynamic_high;
  uint8_t last_number;
  nimb_os_q_t delete_queue;
  nimb_task_record *delete_task;
  nimb_os_mtx_t pool_mutex;  // "rmSuppMtx"
  nimb_os_q_t call_queue;    // "taskSupReq_Q"
  nimb_os_q_t answer_queue;  // "taskSupRBack_Q"
  nimb_task_record *call_task;
  nimb_os_mtx_t call_mutex;  // "rmReqSuppMtx"
  nimb_os_sem_t units;
  support_record statics[kStaticRecords];
  bool ready;
  ULONG run;  // the kernel run the records belong to
};
support_state g;
// The record whose task runs here: a support task's reply queue is found
// from the task itself.
thread_local support_record *t_record;

static_assert(sizeof(nimb_rm_callback_record) == kRequestWords * 4, "a callback record is 24 bytes");
static_assert(sizeof(nimb_rm_support_request) == kRequestWords * 4, "a support request is 24 bytes");

uint32_t word(const void *p) { return reinterpret_cast<uint32_t>(p); }

// The flag alone could be left over from an earlier kernel run, so the run number must match as
// well.
bool ready() { return g.ready && g.run == tx_port_run_count(); }

// Attribute items come first and their values follow in the same order. The attribute object is
// deleted whether or not the mutex was made; null means failure.
nimb_os_mtx_t make_mutex(const char *name) {
  nimb_os_attr_t attr = nullptr;
  nimb_os_mtx_t m = nullptr;
  if (nimb_os_mtx_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_MTX_ITEM_INHERIT, 0u,
                              word(name), 1u) == 0)
    nimb_os_mtx_init(&m, &attr);
  if (attr) nimb_os_mtx_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  return m;
}

// The message size is in 4-byte words, the buffer size in bytes: 6 words with 48 bytes is room for
// two callback records.
nimb_os_q_t make_queue(const char *name, uint32_t words, uint32_t bytes) {
  nimb_os_attr_t attr = nullptr;
  nimb_os_q_t q = nullptr;
  if (nimb_os_q_setAttrItem(&attr, 4, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_Q_ITEM_WORDS,
                            NIMB_OS_Q_ITEM_BUFFER_SIZE, 0u, word(name), words, bytes) == 0)
    nimb_os_q_init(&q, &attr);
  if (attr) nimb_os_q_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  return q;
}

// A context's support list, made on first use.
void support_list_add(nimb_rm_context *c, support_record *r) {
  if (!c->support) c->support = nimbList_create(NIMBLIST_UNIQUE, nullptr);
  if (c->support) nimbList_add(c->support, reinterpret_cast<uintptr_t>(r));
}

void support_list_remove(nimb_rm_context *c, support_record *r) {
  if (!c || !c->support) return;
  // Held over both steps, since another task's removal in between could shift the index.
  nimbList_lock(c->support);
  int32_t i = nimbList_find(c->support, reinterpret_cast<uintptr_t>(r));
  if (i >= 0) nimbList_removeAt(c->support, i);
  nimbList_unlock(c->support);
}

void support_task(ULONG argument);

// Queue and task of a record; 0, or -1 to -4 as the step that failed.
int32_t setup(support_record *r) {
  uint8_t number = r->number, dynamic = r->dynamic;
  // Wipes the handles too, so setup may only run on a record that has no queue or task yet; number
  // and kind are saved above.
  memset(r, 0, sizeof *r);
  r->dynamic = dynamic;
  if (dynamic) {
    // The count starts at 2, so the first dynamic record is 3. After 255 the sum wraps to 0 and is
    // raised to 3 again, clear of the static numbers 0 to 2.
    uint8_t next = static_cast<uint8_t>(g.last_number + 1);
    if (next < kFirstDynamic) next = kFirstDynamic;
    number = next;
    g.last_number = next;
    snprintf(r->queue_name, sizeof r->queue_name, "QsuppDyn%d", number);
    snprintf(r->task_name, sizeof r->task_name, "TsuppDyn%d", number);
  } else {
    snprintf(r->queue_name, sizeof r->queue_name, "Qsupp%d", number);
    snprintf(r->task_name, sizeof r->task_name, "Tsupp%d", number);
  }
  r->number = number;
  int32_t result = 0;
  // The queue comes before the task, which waits on it as soon as it runs.
  r->requests = make_queue(r->queue_name, kRequestWords, 2 * kRequestWords * 4);
  if (!r->requests) {
    result = -2;
  } else if (nimb_os_task_create(&r->task, r->task_name, support_task, reinterpret_cast<ULONG>(r), kStack, kPriority,
                                 kPriority) != 0) {
    nimb_os_q_deinit(r->requests);
    r->requests = nullptr;
    result = -4;
  }
  // Gives the number back, so the next attempt uses it again.
  if (result != 0 && dynamic) g.last_number--;
  return result;
}

// A free record for c, under the pool's mutex; none when a dynamic one
// cannot be made.
support_record *take_record(nimb_rm_context *c) {
  nimb_os_mtx_guard hold(g.pool_mutex);
  support_record *r = nullptr;
  for (support_record &s : g.statics)
    if (!s.in_use) {
      r = &s;
      break;
    }
  if (!r) {
    r = static_cast<support_record *>(nimb_os_calloc(1, sizeof(support_record)));
    if (r) {
      // Set before setup, which chooses the number and names by it.
      r->dynamic = 1;
      if (setup(r) != 0) {
        nimb_os_free(r);
        r = nullptr;
      }
    }
    if (!r) return nullptr;
    g.dynamic_count++;
    if (g.dynamic_count > g.dynamic_high) g.dynamic_high = g.dynamic_count;
  }
  // Only after setup, which clears the owner.
  r->owner = c;
  r->in_use = 1;
  support_list_add(c, r);
  return r;
}

// Waits for a unit before taking the pool mutex, because a static record's release needs that
// mutex to free it. The unit goes back if no record could be made.
support_record *acquire(nimb_rm_context *c, uint32_t wait) {
  if (nimb_os_sem_get(g.units, wait) != 0) return nullptr;
  support_record *r = take_record(c);
  if (!r) nimb_os_sem_put(g.units);
  return r;
}

void release(support_record *r) {
  // A record's own task cannot delete itself and free its record, so the address goes to the
  // delete task, which also returns the unit. The caller must not use the record after this.
  if (r->dynamic) {
    uint32_t address = word(r);
    nimb_os_q_tx(g.delete_queue, &address, TX_WAIT_FOREVER, 0);
    return;
  }
  // Needs the owner, so it precedes clearing it; in_use is still set, so nobody can take the
  // record meanwhile.
  support_list_remove(r->owner, r);
  {
    nimb_os_mtx_guard hold(g.pool_mutex);
    r->in_use = 0;
    r->owner = nullptr;
  }
  // Last, so that a waiter woken by the unit finds the static record free instead of building a
  // dynamic one.
  nimb_os_sem_put(g.units);
}

// Runs one callback per acquisition: the worker finishes here, on this task, before the record is
// released for another.
void support_task(ULONG argument) {
  auto *r = reinterpret_cast<support_record *>(argument);
  t_record = r;
  for (;;) {
    nimb_rm_callback_record cb{};
    if (nimb_os_q_rx(r->requests, &cb, TX_WAIT_FOREVER) != 0) return;
    if (cb.worker) cb.worker(cb.words[0], cb.words[1], static_cast<uint16_t>(cb.words[2]), cb.words[3], cb.context);
    release(r);
  }
}

void delete_task(ULONG) {
  for (;;) {
    uint32_t address = 0;
    if (nimb_os_q_rx(g.delete_queue, &address, TX_WAIT_FOREVER) != 0) return;
    auto *r = reinterpret_cast<support_record *>(address);
    // The task goes first, so nothing is still waiting on the queues when they are removed.
    nimb_os_task_delete(r->task);
    nimb_os_q_deinit(r->requests);
    if (r->reply) nimb_os_q_deinit(r->reply);
    support_list_remove(r->owner, r);
    nimb_os_free(r);
    {
      nimb_os_mtx_guard hold(g.pool_mutex);
      if (g.dynamic_count) g.dynamic_count--;
    }
    // The unit returns only after the memory, so the limit of eight also covers records still
    // waiting for deletion.
    nimb_os_sem_put(g.units);
  }
}

void call_task(ULONG) {
  for (;;) {
    nimb_rm_support_request req{};
    if (nimb_os_q_rx(g.call_queue, &req, TX_WAIT_FOREVER) != 0) return;
    req.result = req.dispatcher ? req.dispatcher(req.subfamily, req.request, req.response, req.context)
                                : NIMB_REQIND_ERROR_INVALID_PARAMETER;
    // Need not wait: nimb_rm_support_call lets one request through at a time and collects each
    // answer, so there is room.
    nimb_os_q_tx(g.answer_queue, &req, TX_NO_WAIT, 0);
  }
}

}  // namespace

extern "C" uint32_t nimb_rm_support_init(void) {
  // Handles of an earlier run are dropped, not deleted. A failure below returns 1 with ready still
  // false, so posts and calls are refused.
  g = support_state{};
  g.run = tx_port_run_count();
  g.last_number = kFirstDynamic - 1;
  g.pool_mutex = make_mutex("rmSuppMtx");
  nimb_os_attr_t attr = nullptr;
  if (nimb_os_sem_setAttrItem(&attr, 4, NIMB_OS_ATTR_CREATE, NIMB_OS_SEM_ITEM_TYPE, NIMB_OS_SEM_ITEM_CEILING,
                              NIMB_OS_SEM_ITEM_COUNT, 0u, NIMB_OS_SEM_TYPE_CEILING, kUnits, kUnits) == 0)
    nimb_os_sem_init(&g.units, &attr);
  if (attr) nimb_os_sem_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  // One address per message; 20 bytes hold at most five.
  g.delete_queue = make_queue("rmSuppQDelete", 1, 20);
  if (!g.pool_mutex || !g.units || !g.delete_queue) return 1;
  if (nimb_os_task_create(&g.delete_task, "rmSuppDelete", delete_task, 0, kDeleteStack, kDeletePriority,
                          kDeletePriority) != 0)
    return 1;
  for (uint8_t i = 0; i < kStaticRecords; i++) {
    g.statics[i].number = i;
    // A record that cannot be set up is never handed out.
    if (setup(&g.statics[i]) != 0) g.statics[i].in_use = 1;
  }
  g.call_mutex = make_mutex("rmReqSuppMtx");
  g.call_queue = make_queue("taskSupReq_Q", kRequestWords, 2 * kRequestWords * 4);
  g.answer_queue = make_queue("taskSupRBack_Q", kRequestWords, 2 * kRequestWords * 4);
  if (!g.call_mutex || !g.call_queue || !g.answer_queue) return 1;
  if (nimb_os_task_create(&g.call_task, "TaskSuppReqInd", call_task, word(g.call_queue), kStack, kPriority,
                          kPriority) != 0)
    return 1;
  g.ready = true;
  return 0;
}

namespace {

// Returns 0 once the callback is queued, not when it has run. A record just acquired has an empty
// queue, so the send under the mutex finds room.
int32_t post(const nimb_rm_callback_record *record, uint32_t wait) {
  if (!record || !ready()) return -1;
  support_record *r = acquire(record->context, wait);
  if (!r) return -1;
  bool posted = false;
  {
    // The context cannot go between the check and the post.
    nimb_os_mtx_guard hold(g.pool_mutex);
    posted = nimb_rm_context_is_live(record->context) && nimb_os_q_tx(r->requests, record, wait, 0) == 0;
  }
  if (posted) return 0;
  // Returns the unit as well; a dynamic record made for this post is deleted unused.
  release(r);
  return -1;
}

}  // namespace

// Blocks while all eight units are taken. On -1 the worker will not run, so the caller still owns
// what the words point to, as the trampoline of family 25 shows by freeing its event.
extern "C" int32_t nimb_rm_post_callback(const nimb_rm_callback_record *record) {
  return post(record, TX_WAIT_FOREVER);
}

extern "C" int32_t nimb_rm_post_callback_no_wait(const nimb_rm_callback_record *record) {
  return post(record, TX_NO_WAIT);
}

extern "C" uint32_t nimb_rm_support_call(nimb_rm_support_request *request) {
  if (!request || !ready()) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  // Held from request to answer, so the answer read is this caller's own. A dispatcher running on
  // the call task must not come back here: it would wait for a mutex whose holder is waiting for
  // it.
  nimb_os_mtx_guard hold(g.call_mutex);
  nimb_os_q_tx(g.call_queue, request, TX_WAIT_FOREVER, 0);
  nimb_os_q_rx(g.answer_queue, request, TX_WAIT_FOREVER);
  return request->result;
}

// Works only on a support task; elsewhere t_record is null and so is the result. A static record
// keeps the queue for later deliveries, while a dynamic one loses it in delete_task.
extern "C" nimb_os_q_t nimb_rm_module_queue(uint32_t message_size) {
  support_record *r = t_record;
  if (!r || !message_size) return nullptr;
  if (!r->reply) {
    // Rounds up to whole words: 10 bytes become 3 words, with a 16-byte buffer.
    const uint32_t words = (message_size + 3u) / 4u;
    snprintf(r->reply_name, sizeof r->reply_name, "QsuppDyn%d", r->number);
    // One message, and the word the queue's area may lose to alignment.
    r->reply = make_queue(r->reply_name, words, words * 4u + 4u);
  }
  return r->reply;
}

// Includes dynamic records whose deletion is still pending, and is read without the pool mutex.
extern "C" uint8_t nimb_rm_support_dynamic_count(void) { return g.dynamic_count; }
extern "C" uint8_t nimb_rm_support_dynamic_high_water(void) { return g.dynamic_high; }
