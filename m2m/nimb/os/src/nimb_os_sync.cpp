// The nimb OS synchronisation objects: mutexes, event groups, semaphores and
// queues in magic-checked records over the kernel's objects, so that a null
// handle or one of another kind is refused before the kernel sees it.
#include "nimb_os_internal.h"
#include "nimb_os_task.h"
#include "tx_api.h"

// Gives mutexes, event groups, semaphores and queues one common life cycle over the kernel's
// objects. A setter fills an attribute, init checks it, takes a zeroed record from the nimb memory
// pool, creates the kernel object inside that record and consumes the attribute. Later calls check
// the handle's magic, forward to the kernel and pass its status back. Deinit deletes the kernel
// object first and frees the record after that. The nimb memory pool must be set up beforehand,
// because the records come from it.
struct nimb_os_mtx_record {
  uint32_t magic;
  TX_MUTEX mutex;
  const char *name;
  uint32_t flags;  // bit 0 priority inheritance
};

// The shared templates touch just magic and name, so a record of a further kind needs members with
// those two names.
struct nimb_os_ev_record {
  uint32_t magic;
  TX_EVENT_FLAGS_GROUP group;
  const char *name;
  uint32_t flags;
};

struct nimb_os_sem_record {
  uint32_t magic;
  TX_SEMAPHORE sem;
  const char *name;
  // Read on put for the ceiling type; the other types ignore it.
  uint32_t ceiling;
  uint32_t flags;  // bits 0-1 type, bit 2 prioritize on put
};

// buffer and size describe the area as the kernel got it, after any alignment, not as the
// attribute gave it.
struct nimb_os_q_record {
  uint32_t magic;
  TX_QUEUE queue;
  const char *name;
  uint32_t flags;  // bit 0 the buffer belongs to the record
  // For an owned buffer this is exactly the address nimb_os_malloc returned, which deinit relies
  // on when it frees it.
  void *buffer;
  uint32_t size;   // bytes
  // Counted in 32-bit words, 0 to 255.
  uint32_t words;  // message size
};

using namespace nimb_os;

namespace {

// Lies outside the type mask of 3, so type and option share one flags word.
constexpr uint32_t kSemPrioritize = 4;
constexpr uint32_t kQueueOwnsBuffer = 1;

// Accepts any value; judging it is left to init or the kernel. The command is in range because
// attr_apply has compared it with highest_command, which is at most 7 in the kinds below, while
// item has 11 places.
uint32_t store_plain(nimb_os_attr_record *a, uint32_t command, uint32_t value) {
  a->item[command] = value;
  a->set[command] = 1;
  return 0;
}

// The number before the store function is the highest command the kind knows; a larger one gets
// the wrong-kind result and stores nothing.
constexpr attr_kind kMtxAttr{NIMB_OS_MTX_AMAGIC, NIMB_OS_RESULT_NULL, NIMB_OS_RESULT_WRONG_KIND,
                             NIMB_OS_RESULT_NO_MEMORY, NIMB_OS_RESULT_NULL, 4, store_plain};
constexpr attr_kind kEvAttr{NIMB_OS_EV_AMAGIC, NIMB_OS_RESULT_NULL, NIMB_OS_RESULT_WRONG_KIND,
                            NIMB_OS_RESULT_NO_MEMORY, NIMB_OS_RESULT_NULL, 3, store_plain};
constexpr attr_kind kSemAttr{NIMB_OS_SEM_AMAGIC, NIMB_OS_RESULT_NULL, NIMB_OS_RESULT_WRONG_KIND,
                             NIMB_OS_RESULT_NO_MEMORY, NIMB_OS_RESULT_NULL, 7, store_plain};
constexpr attr_kind kQAttr{NIMB_OS_Q_AMAGIC, NIMB_OS_RESULT_NULL, NIMB_OS_RESULT_WRONG_KIND,
                           NIMB_OS_RESULT_NO_MEMORY, NIMB_OS_RESULT_NULL, 6, store_plain};

// The magic is read through the handle, so a non-null handle must point at readable memory. Each
// kind passes its own magic, which is how a handle of another kind is turned away.
template <typename R>
uint32_t check(const R *r, uint32_t magic) {
  if (!r) return NIMB_OS_RESULT_NULL;
  return r->magic == magic ? 0 : NIMB_OS_RESULT_WRONG_KIND;
}

// Null when the item was not given; the kernel object is then created without a name.
CHAR *kernel_name(const nimb_os_attr_record *a) {
  return reinterpret_cast<CHAR *>(a->item[NIMB_OS_ITEM_KERNEL_NAME]);
}

// Falls back to the kernel name, and is null when neither was given. The string is not copied, so
// it must live as long as the record uses it.
const char *record_name(const nimb_os_attr_record *a) {
  uint32_t n = a->item[NIMB_OS_ITEM_RECORD_NAME] ? a->item[NIMB_OS_ITEM_RECORD_NAME] : a->item[NIMB_OS_ITEM_KERNEL_NAME];
  return reinterpret_cast<const char *>(n);
}

// The nimb task that holds a kernel thread, as the task selectors give it.
uint32_t task_word(TX_THREAD *t) { return reinterpret_cast<uint32_t>(nimb_os_task_of(t)); }

// The four kinds differ only in record and kernel object: one creation
// skeleton with the kind's kernel call.
template <typename R>
R *take_record(uint32_t magic, const nimb_os_attr_record *a) {
  // The zero fill also gives the kernel a cleared control block and leaves the fields that init
  // does not set at 0.
  auto *r = static_cast<R *>(nimb_os_calloc(1, sizeof(R)));
  if (!r) return nullptr;
  r->magic = magic;
  r->name = record_name(a);
  return r;
}

// For use once the kernel object is deleted or was never created. The magic is cleared before the
// free, since afterwards the memory belongs to the pool.
template <typename R>
void drop_record(R *r) {
  r->magic = 0;
  nimb_os_free(r);
}

}  // namespace

// Kernel codes pass unchanged, so callers see them in the same return value as the NIMB_OS_RESULT
// codes.
extern "C" uint32_t nimb_os_result_from_kernel(uint32_t status) { return status; }

// ---- mutexes

extern "C" uint32_t nimb_os_mtx_setAttrItem(nimb_os_attr_t *attr, uint32_t count, ...) {
  va_list ap;
  va_start(ap, count);
  // A rejected item does not stop the run: later pairs are still applied, and the last error is
  // the one returned.
  uint32_t r = attr_apply(kMtxAttr, attr, count, ap);
  va_end(ap);
  return r;
}

// The handle is null after any failure past the first check, and the attribute is consumed on
// success only, so a caller can correct it and try again.
extern "C" uint32_t nimb_os_mtx_init(nimb_os_mtx_t *mtx, nimb_os_attr_t *attr) {
  if (!mtx || !attr) return NIMB_OS_RESULT_NULL;
  *mtx = nullptr;
  if (uint32_t bad = attr_check(kMtxAttr, attr)) return bad;
  nimb_os_attr_record *a = *attr;
  auto *r = take_record<nimb_os_mtx_record>(NIMB_OS_MTX_MAGIC, a);
  if (!r) return NIMB_OS_RESULT_NO_MEMORY;
  // Any nonzero item turns priority inheritance on.
  uint32_t inherit = a->item[NIMB_OS_MTX_ITEM_INHERIT] ? TX_INHERIT : TX_NO_INHERIT;
  // The kernel links the mutex into its lists by address, so the record must not be moved or
  // copied from here on.
  UINT status = tx_mutex_create(&r->mutex, kernel_name(a), inherit);
  if (status != TX_SUCCESS) {
    // The attribute is left untouched on this path.
    drop_record(r);
    return nimb_os_result_from_kernel(status);
  }
  r->flags = inherit ? 1u : 0u;
  *mtx = r;
  // May free the object a points to, so nothing may read a after this.
  attr_consume(attr);
  return 0;
}

extern "C" uint32_t nimb_os_mtx_deinit(nimb_os_mtx_t mtx) {
  if (uint32_t bad = check(mtx, NIMB_OS_MTX_MAGIC)) return bad;
  UINT status = tx_mutex_delete(&mtx->mutex);
  // A refused delete leaves the record alive, as the kernel still uses the object inside it.
  if (status != TX_SUCCESS) return nimb_os_result_from_kernel(status);
  drop_record(mtx);
  return 0;
}

extern "C" uint32_t nimb_os_mtx_setItem(nimb_os_mtx_t mtx, uint32_t selector, uint32_t value) {
  if (uint32_t bad = check(mtx, NIMB_OS_MTX_MAGIC)) return bad;
  // The record's name is the one thing that can change after creation; inheritance is fixed by
  // then.
  if (selector != NIMB_OS_ITEM_RECORD_NAME) return NIMB_OS_RESULT_WRONG_KIND;
  mtx->name = reinterpret_cast<const char *>(value);
  return 0;
}

// length matters for the two names only; the other selectors write one 32-bit word to out.
extern "C" uint32_t nimb_os_mtx_getItem(nimb_os_mtx_t mtx, uint32_t selector, void *out, uint32_t length) {
  if (uint32_t bad = check(mtx, NIMB_OS_MTX_MAGIC)) return bad;
  if (!out) return NIMB_OS_RESULT_NULL;
  switch (selector) {
  case NIMB_OS_ITEM_KERNEL_NAME: return copy_name(mtx->mutex.tx_mutex_name, out, length);
  case NIMB_OS_ITEM_RECORD_NAME: return copy_name(mtx->name, out, length);
  case NIMB_OS_MTX_ITEM_INHERIT: store_word(out, mtx->flags & 1u); return 0;
  // 6 is the ownership count, 7 the number of waiting threads, 8 the first waiting task and 9 the
  // owner.
  case 6: case 7: case 8: case 9: {
    ULONG count = 0, waiting = 0;
    TX_THREAD *owner = nullptr, *first = nullptr;
    UINT status = tx_mutex_info_get(&mtx->mutex, nullptr, &count, &owner, &first, &waiting, nullptr);
    if (status != TX_SUCCESS) return nimb_os_result_from_kernel(status);
    uint32_t v = selector == 6 ? count : selector == 7 ? waiting : selector == 8 ? task_word(first) : task_word(owner);
    store_word(out, v);
    return 0;
  }
  default: return NIMB_OS_RESULT_WRONG_KIND;  // 5 among them
  }
}

// wait goes to the kernel as it is: 0 returns at once, TX_WAIT_FOREVER blocks without limit, other
// values are timer ticks. The owner may get the mutex again, which raises its count.
extern "C" uint32_t nimb_os_mtx_get(nimb_os_mtx_t mtx, uint32_t wait) {
  if (uint32_t bad = check(mtx, NIMB_OS_MTX_MAGIC)) return bad;
  return nimb_os_result_from_kernel(tx_mutex_get(&mtx->mutex, wait));
}

// Undoes one get, so an owner that got the mutex three times must put it three times before
// another thread can have it.
extern "C" uint32_t nimb_os_mtx_put(nimb_os_mtx_t mtx) {
  if (uint32_t bad = check(mtx, NIMB_OS_MTX_MAGIC)) return bad;
  return nimb_os_result_from_kernel(tx_mutex_put(&mtx->mutex));
}

// Moves the highest-priority waiting thread to the front of the queue, which is otherwise served
// in order of arrival. It acts once, on the threads waiting now.
extern "C" uint32_t nimb_os_mtx_prioritize(nimb_os_mtx_t mtx) {
  if (uint32_t bad = check(mtx, NIMB_OS_MTX_MAGIC)) return bad;
  return nimb_os_result_from_kernel(tx_mutex_prioritize(&mtx->mutex));
}

// ---- event groups

extern "C" uint32_t nimb_os_ev_setAttrItem(nimb_os_attr_t *attr, uint32_t count, ...) {
  va_list ap;
  va_start(ap, count);
  uint32_t r = attr_apply(kEvAttr, attr, count, ap);
  va_end(ap);
  return r;
}

// An event group has no items beyond its two names, and its flags start at 0.
extern "C" uint32_t nimb_os_ev_init(nimb_os_ev_t *ev, nimb_os_attr_t *attr) {
  if (!ev || !attr) return NIMB_OS_RESULT_NULL;
  *ev = nullptr;
  if (uint32_t bad = attr_check(kEvAttr, attr)) return bad;
  nimb_os_attr_record *a = *attr;
  auto *r = take_record<nimb_os_ev_record>(NIMB_OS_EV_MAGIC, a);
  if (!r) return NIMB_OS_RESULT_NO_MEMORY;
  UINT status = tx_event_flags_create(&r->group, kernel_name(a));
  if (status != TX_SUCCESS) {
    drop_record(r);
    return nimb_os_result_from_kernel(status);
  }
  *ev = r;
  attr_consume(attr);
  return 0;
}

extern "C" uint32_t nimb_os_ev_deinit(nimb_os_ev_t ev) {
  if (uint32_t bad = check(ev, NIMB_OS_EV_MAGIC)) return bad;
  UINT status = tx_event_flags_delete(&ev->group);
  if (status != TX_SUCCESS) return nimb_os_result_from_kernel(status);
  // Reached only after the kernel has let go of the group; freeing earlier would leave its list
  // pointing into released memory.
  drop_record(ev);
  return 0;
}

extern "C" uint32_t nimb_os_ev_setItem(nimb_os_ev_t ev, uint32_t selector, uint32_t value) {
  if (uint32_t bad = check(ev, NIMB_OS_EV_MAGIC)) return bad;
  if (selector != NIMB_OS_ITEM_RECORD_NAME) return NIMB_OS_RESULT_WRONG_KIND;
  ev->name = reinterpret_cast<const char *>(value);
  return 0;
}

extern "C" uint32_t nimb_os_ev_getItem(nimb_os_ev_t ev, uint32_t selector, void *out, uint32_t length) {
  if (uint32_t bad = check(ev, NIMB_OS_EV_MAGIC)) return bad;
  if (!out) return NIMB_OS_RESULT_NULL;
  switch (selector) {
  case NIMB_OS_ITEM_KERNEL_NAME: return copy_name(ev->group.tx_event_flags_group_name, out, length);
  case NIMB_OS_ITEM_RECORD_NAME: return copy_name(ev->name, out, length);
  // 4 is the number of waiting threads, 5 the first of them as a task and 6 the current flags.
  case 4: case 5: case 6: {
    ULONG current = 0, waiting = 0;
    TX_THREAD *first = nullptr;
    UINT status = tx_event_flags_info_get(&ev->group, nullptr, &current, &first, &waiting, nullptr);
    if (status != TX_SUCCESS) return nimb_os_result_from_kernel(status);
    store_word(out, selector == 4 ? waiting : selector == 5 ? task_word(first) : current);
    return 0;
  }
  default: return NIMB_OS_RESULT_WRONG_KIND;
  }
}

// option is the kernel's own: with the group at 0b0110 and flags 0b0011, TX_OR gives 0b0111 and
// TX_AND gives 0b0010.
extern "C" uint32_t nimb_os_ev_set(nimb_os_ev_t ev, uint32_t flags, uint32_t option) {
  if (uint32_t bad = check(ev, NIMB_OS_EV_MAGIC)) return bad;
  return nimb_os_result_from_kernel(tx_event_flags_set(&ev->group, flags, option));
}

extern "C" uint32_t nimb_os_ev_get(nimb_os_ev_t ev, uint32_t requested, uint32_t option, uint32_t *actual,
                                   uint32_t wait) {
  if (uint32_t bad = check(ev, NIMB_OS_EV_MAGIC)) return bad;
  ULONG got = 0;
  UINT status = tx_event_flags_get(&ev->group, requested, option, &got, wait);
  // The kernel leaves the flags unreported when the wait fails; the caller
  // still learns what the group holds.
  if (status != TX_SUCCESS) tx_event_flags_info_get(&ev->group, nullptr, &got, nullptr, nullptr, nullptr);
  // After a failure this is a snapshot taken later, which may even hold the requested bits, so the
  // result and not this value tells whether the wait succeeded.
  if (actual) *actual = got;
  return nimb_os_result_from_kernel(status);
}

// ---- semaphores

extern "C" uint32_t nimb_os_sem_setAttrItem(nimb_os_attr_t *attr, uint32_t count, ...) {
  va_list ap;
  va_start(ap, count);
  uint32_t r = attr_apply(kSemAttr, attr, count, ap);
  va_end(ap);
  return r;
}

extern "C" uint32_t nimb_os_sem_init(nimb_os_sem_t *sem, nimb_os_attr_t *attr) {
  if (!sem || !attr) return NIMB_OS_RESULT_NULL;
  *sem = nullptr;
  if (uint32_t bad = attr_check(kSemAttr, attr)) return bad;
  nimb_os_attr_record *a = *attr;
  auto *r = take_record<nimb_os_sem_record>(NIMB_OS_SEM_MAGIC, a);
  if (!r) return NIMB_OS_RESULT_NO_MEMORY;
  // The kernel knows nothing of type or ceiling: the initial count is passed as given, and the
  // limits act on put.
  UINT status = tx_semaphore_create(&r->sem, kernel_name(a), a->item[NIMB_OS_SEM_ITEM_COUNT]);
  if (status != TX_SUCCESS) {
    drop_record(r);
    return nimb_os_result_from_kernel(status);
  }
  r->ceiling = a->item[NIMB_OS_SEM_ITEM_CEILING];
  // Type 2 with prioritize given packs to 2 | 4 = 6.
  r->flags = (a->item[NIMB_OS_SEM_ITEM_TYPE] & 3u) | (a->item[NIMB_OS_SEM_ITEM_PRIORITIZE] ? kSemPrioritize : 0u);
  *sem = r;
  attr_consume(attr);
  return 0;
}

extern "C" uint32_t nimb_os_sem_deinit(nimb_os_sem_t sem) {
  if (uint32_t bad = check(sem, NIMB_OS_SEM_MAGIC)) return bad;
  UINT status = tx_semaphore_delete(&sem->sem);
  if (status != TX_SUCCESS) return nimb_os_result_from_kernel(status);
  drop_record(sem);
  return 0;
}

// Ceiling and prioritize take effect from the next put. The type cannot be changed after creation.
extern "C" uint32_t nimb_os_sem_setItem(nimb_os_sem_t sem, uint32_t selector, uint32_t value) {
  if (uint32_t bad = check(sem, NIMB_OS_SEM_MAGIC)) return bad;
  switch (selector) {
  case NIMB_OS_ITEM_RECORD_NAME: sem->name = reinterpret_cast<const char *>(value); return 0;
  case NIMB_OS_SEM_ITEM_CEILING: sem->ceiling = value; return 0;
  // Touches the option bit alone, so the type bits survive.
  case NIMB_OS_SEM_ITEM_PRIORITIZE: sem->flags = value ? (sem->flags | kSemPrioritize) : (sem->flags & ~kSemPrioritize); return 0;
  default: return NIMB_OS_RESULT_WRONG_KIND;
  }
}

extern "C" uint32_t nimb_os_sem_getItem(nimb_os_sem_t sem, uint32_t selector, void *out, uint32_t length) {
  if (uint32_t bad = check(sem, NIMB_OS_SEM_MAGIC)) return bad;
  if (!out) return NIMB_OS_RESULT_NULL;
  switch (selector) {
  case NIMB_OS_ITEM_KERNEL_NAME: return copy_name(sem->sem.tx_semaphore_name, out, length);
  case NIMB_OS_ITEM_RECORD_NAME: return copy_name(sem->name, out, length);
  case NIMB_OS_SEM_ITEM_TYPE: store_word(out, sem->flags & 3u); return 0;
  case NIMB_OS_SEM_ITEM_CEILING: store_word(out, sem->ceiling); return 0;
  case NIMB_OS_SEM_ITEM_PRIORITIZE: store_word(out, (sem->flags & kSemPrioritize) ? 1u : 0u); return 0;
  // 7 is the current count, 8 the number of waiting threads and 9 the first waiting task.
  case 7: case 8: case 9: {
    ULONG count = 0, waiting = 0;
    TX_THREAD *first = nullptr;
    UINT status = tx_semaphore_info_get(&sem->sem, nullptr, &count, &first, &waiting, nullptr);
    if (status != TX_SUCCESS) return nimb_os_result_from_kernel(status);
    store_word(out, selector == 7 ? count : selector == 8 ? waiting : task_word(first));
    return 0;
  }
  default: return NIMB_OS_RESULT_WRONG_KIND;
  }
}

// Takes one from the count, or waits as mtx_get does when the count is 0. The semaphore type makes
// no difference here.
extern "C" uint32_t nimb_os_sem_get(nimb_os_sem_t sem, uint32_t wait) {
  if (uint32_t bad = check(sem, NIMB_OS_SEM_MAGIC)) return bad;
  return nimb_os_result_from_kernel(tx_semaphore_get(&sem->sem, wait));
}

extern "C" uint32_t nimb_os_sem_put(nimb_os_sem_t sem) {
  if (uint32_t bad = check(sem, NIMB_OS_SEM_MAGIC)) return bad;
  // Must come before the put, which hands the count to whichever thread heads the waiting list.
  // Its status is dropped, so it does not affect the result.
  if (sem->flags & kSemPrioritize) tx_semaphore_prioritize(&sem->sem);
  UINT status;
  switch (sem->flags & 3u) {
  // A ceiling of 1 makes a second put without a get between them fail with the kernel's ceiling
  // error instead of counting to 2.
  case NIMB_OS_SEM_TYPE_BINARY: status = tx_semaphore_ceiling_put(&sem->sem, 1); break;
  case NIMB_OS_SEM_TYPE_CEILING: status = tx_semaphore_ceiling_put(&sem->sem, sem->ceiling); break;
  // Type bits other than the two above count without a ceiling.
  default: status = tx_semaphore_put(&sem->sem); break;
  }
  return nimb_os_result_from_kernel(status);
}

// Works whether or not the prioritize option is set, and leaves that option as it is.
extern "C" uint32_t nimb_os_sem_prioritize(nimb_os_sem_t sem) {
  if (uint32_t bad = check(sem, NIMB_OS_SEM_MAGIC)) return bad;
  return nimb_os_result_from_kernel(tx_semaphore_prioritize(&sem->sem));
}

// ---- queues

extern "C" uint32_t nimb_os_q_setAttrItem(nimb_os_attr_t *attr, uint32_t count, ...) {
  va_list ap;
  va_start(ap, count);
  uint32_t r = attr_apply(kQAttr, attr, count, ap);
  va_end(ap);
  return r;
}

// Works on a caller's buffer or on one it allocates, and checks the area before it takes a record.
// Each failure path gives back what was acquired up to that point.
extern "C" uint32_t nimb_os_q_init(nimb_os_q_t *q, nimb_os_attr_t *attr) {
  if (!q || !attr) return NIMB_OS_RESULT_NULL;
  *q = nullptr;
  if (uint32_t bad = attr_check(kQAttr, attr)) return bad;
  nimb_os_attr_record *a = *attr;
  // Only the low 8 bits count: 0x104 gives 4 words.
  uint32_t words = a->item[NIMB_OS_Q_ITEM_WORDS] & 0xFFu;
  uint32_t size = a->item[NIMB_OS_Q_ITEM_BUFFER_SIZE];
  auto *buffer = reinterpret_cast<uint8_t *>(a->item[NIMB_OS_Q_ITEM_BUFFER]);
  bool owned = false;
  if (!buffer) {
    if (size == 0) return NIMB_OS_RESULT_WRONG_KIND;
    // One spare word is allocated, but the kernel is told the size the attribute gave.
    buffer = static_cast<uint8_t *>(nimb_os_malloc(size + 4));
    if (!buffer) return NIMB_OS_RESULT_NO_MEMORY;
    owned = true;
  } else if (reinterpret_cast<uint32_t>(buffer) & 3u) {
    // A caller's buffer at 0x20000102 with 64 bytes becomes 0x20000104 with 60: a whole word is
    // given up for any misalignment. An owned buffer never comes through here, so its address
    // stays the one to free.
    buffer = reinterpret_cast<uint8_t *>((reinterpret_cast<uint32_t>(buffer) + 3u) & ~3u);
    size = size >= 4 ? size - 4 : 0;
  }
  // One message must fit beside the word the area may lose to alignment.
  if (size < 4 || size - 4 < words * 4) {
    // A 4-word message takes 16 bytes, so 20 is the smallest size accepted for it. Testing for
    // less than 4 first keeps size - 4 from wrapping.
    if (owned) nimb_os_free(buffer);
    return NIMB_OS_RESULT_NO_BUFFER;
  }
  auto *r = take_record<nimb_os_q_record>(NIMB_OS_Q_MAGIC, a);
  if (!r) {
    if (owned) nimb_os_free(buffer);
    return NIMB_OS_RESULT_NO_MEMORY;
  }
  // The kernel divides the area into whole messages: 100 bytes with 4-word messages hold 6, and
  // the last 4 bytes go unused.
  UINT status = tx_queue_create(&r->queue, kernel_name(a), words, buffer, size);
  if (status != TX_SUCCESS) {
    drop_record(r);
    // A caller's buffer is left alone, here as in deinit.
    if (owned) nimb_os_free(buffer);
    return nimb_os_result_from_kernel(status);
  }
  r->flags = owned ? kQueueOwnsBuffer : 0u;
  r->buffer = buffer;
  r->size = size;
  r->words = words;
  *q = r;
  attr_consume(attr);
  return 0;
}

extern "C" uint32_t nimb_os_q_deinit(nimb_os_q_t q) {
  if (uint32_t bad = check(q, NIMB_OS_Q_MAGIC)) return bad;
  UINT status = tx_queue_delete(&q->queue);
  if (status != TX_SUCCESS) return nimb_os_result_from_kernel(status);
  // Reads flags and buffer from the record, so it has to come before drop_record.
  if (q->flags & kQueueOwnsBuffer) nimb_os_free(q->buffer);
  drop_record(q);
  return 0;
}

extern "C" uint32_t nimb_os_q_setItem(nimb_os_q_t q, uint32_t selector, uint32_t value) {
  if (uint32_t bad = check(q, NIMB_OS_Q_MAGIC)) return bad;
  if (selector != NIMB_OS_ITEM_RECORD_NAME) return NIMB_OS_RESULT_WRONG_KIND;
  q->name = reinterpret_cast<const char *>(value);
  return 0;
}

extern "C" uint32_t nimb_os_q_getItem(nimb_os_q_t q, uint32_t selector, void *out, uint32_t length) {
  if (uint32_t bad = check(q, NIMB_OS_Q_MAGIC)) return bad;
  if (!out) return NIMB_OS_RESULT_NULL;
  switch (selector) {
  case NIMB_OS_ITEM_KERNEL_NAME: return copy_name(q->queue.tx_queue_name, out, length);
  case NIMB_OS_ITEM_RECORD_NAME: return copy_name(q->name, out, length);
  case NIMB_OS_Q_ITEM_WORDS: store_word(out, q->words); return 0;
  case NIMB_OS_Q_ITEM_BUFFER: store_word(out, reinterpret_cast<uint32_t>(q->buffer)); return 0;
  // The size after alignment, which can be 4 less than the attribute's value.
  case NIMB_OS_Q_ITEM_BUFFER_SIZE: store_word(out, q->size); return 0;
  // 7 is the number of waiting threads, 8 the first of them as a task, 9 the messages queued and
  // 10 the free message places.
  case 7: case 8: case 9: case 10: {
    ULONG enqueued = 0, available = 0, waiting = 0;
    TX_THREAD *first = nullptr;
    UINT status = tx_queue_info_get(&q->queue, nullptr, &enqueued, &available, &first, &waiting, nullptr);
    if (status != TX_SUCCESS) return nimb_os_result_from_kernel(status);
    uint32_t v = selector == 7 ? waiting : selector == 8 ? task_word(first) : selector == 9 ? enqueued : available;
    store_word(out, v);
    return 0;
  }
  default: return NIMB_OS_RESULT_WRONG_KIND;
  }
}

// The kernel copies words * 4 bytes from message, so that much must be readable. A nonzero
// to_front puts the message ahead of those already queued.
extern "C" uint32_t nimb_os_q_tx(nimb_os_q_t q, const void *message, uint32_t wait, uint32_t to_front) {
  if (uint32_t bad = check(q, NIMB_OS_Q_MAGIC)) return bad;
  if (!message) return NIMB_OS_RESULT_NULL;
  VOID *m = const_cast<VOID *>(message);
  UINT status = to_front ? tx_queue_front_send(&q->queue, m, wait) : tx_queue_send(&q->queue, m, wait);
  return nimb_os_result_from_kernel(status);
}

// Copies a whole message of words * 4 bytes; out space is not checked, so message must have room
// for that.
extern "C" uint32_t nimb_os_q_rx(nimb_os_q_t q, void *message, uint32_t wait) {
  if (uint32_t bad = check(q, NIMB_OS_Q_MAGIC)) return bad;
  if (!message) return NIMB_OS_RESULT_NULL;
  return nimb_os_result_from_kernel(tx_queue_receive(&q->queue, message, wait));
}

// Discards the queued messages. Threads waiting to send to a full queue are resumed with success
// although their messages are dropped too.
extern "C" uint32_t nimb_os_q_clear(nimb_os_q_t q) {
  if (uint32_t bad = check(q, NIMB_OS_Q_MAGIC)) return bad;
  return nimb_os_result_from_kernel(tx_queue_flush(&q->queue));
}

// Acts once on the threads waiting now, whether they wait to send or to receive.
extern "C" uint32_t nimb_os_q_prioritize(nimb_os_q_t q) {
  if (uint32_t bad = check(q, NIMB_OS_Q_MAGIC)) return bad;
  return nimb_os_result_from_kernel(tx_queue_prioritize(&q->queue));
}
