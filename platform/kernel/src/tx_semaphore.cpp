// Counting semaphores.
#include <string.h>

#include "tx_internal.h"

namespace txk {
TX_SEMAPHORE *created_semaphores;
}
using namespace txk;

static bool sem_valid(TX_SEMAPHORE *s) { return s && s->tx_semaphore_id == kSemaphoreId; }

// Arguments are checked before the block is touched. A refused call leaves the block as it was,
// and an accepted one overwrites all of it.
extern "C" UINT tx_semaphore_create(TX_SEMAPHORE *semaphore_ptr, CHAR *name_ptr, ULONG initial_count) {
  if (!semaphore_ptr) return TX_SEMAPHORE_ERROR;
  service s;
  if (in_isr()) return TX_CALLER_ERROR;
  // A matching id alone is no proof, since unused memory may hold that value by chance; the block
  // must also be found on the created list. Without this check, the memset would wipe the links
  // and waiters of a live semaphore.
  if (sem_valid(semaphore_ptr) &&
      created_in_run(created_semaphores, semaphore_ptr, &TX_SEMAPHORE::tx_semaphore_created_next))
    return TX_SEMAPHORE_ERROR;
  memset(semaphore_ptr, 0, sizeof *semaphore_ptr);
  semaphore_ptr->tx_semaphore_id = kSemaphoreId;
  semaphore_ptr->tx_semaphore_name = name_ptr;
  semaphore_ptr->tx_semaphore_count = initial_count;
  created_link(created_semaphores, semaphore_ptr, &TX_SEMAPHORE::tx_semaphore_created_next,
               &TX_SEMAPHORE::tx_semaphore_created_previous);
  return TX_SUCCESS;
}

extern "C" UINT tx_semaphore_delete(TX_SEMAPHORE *semaphore_ptr) {
  service s;
  if (!sem_valid(semaphore_ptr)) return TX_SEMAPHORE_ERROR;
  if (in_isr()) return TX_CALLER_ERROR;
  // Waiters leave with TX_DELETED while the block is still intact. The id is cleared last, and
  // from then on sem_valid turns later calls away.
  wake_all(&semaphore_ptr->tx_semaphore_suspension_list, &semaphore_ptr->tx_semaphore_suspended_count, TX_DELETED);
  created_unlink(created_semaphores, semaphore_ptr, &TX_SEMAPHORE::tx_semaphore_created_next,
                 &TX_SEMAPHORE::tx_semaphore_created_previous);
  semaphore_ptr->tx_semaphore_id = 0;
  return TX_SUCCESS;
}

extern "C" UINT tx_semaphore_get(TX_SEMAPHORE *semaphore_ptr, ULONG wait_option) {
  service s;
  if (!sem_valid(semaphore_ptr)) return TX_SEMAPHORE_ERROR;
  // An available instance is taken before wait_option is looked at. With a count of 1, the first
  // get lowers it to 0 and succeeds; the second has to wait or fail.
  if (semaphore_ptr->tx_semaphore_count) {
    semaphore_ptr->tx_semaphore_count--;
    return TX_SUCCESS;
  }
  // Tested ahead of can_block, so a caller that may not block can still poll and gets
  // TX_NO_INSTANCE rather than TX_CALLER_ERROR.
  if (no_wait(wait_option)) return TX_NO_INSTANCE;
  if (!can_block()) return TX_CALLER_ERROR;
  return block_current(TX_SEMAPHORE_SUSP, &semaphore_ptr->tx_semaphore_suspension_list,
                       &semaphore_ptr->tx_semaphore_suspended_count, semaphore_ptr, wait_option, TX_NO_INSTANCE,
                       nullptr);
}

static UINT put(TX_SEMAPHORE *semaphore_ptr, ULONG ceiling) {
  service s;
  if (!sem_valid(semaphore_ptr)) return TX_SEMAPHORE_ERROR;
  // With a waiter present the instance passes straight to it and the count stays as it is; raising
  // it too would give out one instance twice. The ceiling is not consulted on this path.
  if (semaphore_ptr->tx_semaphore_suspension_list) {
    wake(semaphore_ptr->tx_semaphore_suspension_list, TX_SUCCESS);
    return TX_SUCCESS;
  }
  // A ceiling of 0 means no limit, which is what tx_semaphore_put passes and why
  // tx_semaphore_ceiling_put refuses 0. With a ceiling of 3, a put at count 2 succeeds and the
  // next one fails.
  if (ceiling && semaphore_ptr->tx_semaphore_count >= ceiling) return TX_CEILING_EXCEEDED;
  semaphore_ptr->tx_semaphore_count++;
  return TX_SUCCESS;
}

extern "C" UINT tx_semaphore_put(TX_SEMAPHORE *semaphore_ptr) { return put(semaphore_ptr, 0); }

extern "C" UINT tx_semaphore_ceiling_put(TX_SEMAPHORE *semaphore_ptr, ULONG ceiling) {
  if (ceiling == 0) return TX_INVALID_CEILING;
  return put(semaphore_ptr, ceiling);
}

extern "C" UINT tx_semaphore_info_get(TX_SEMAPHORE *semaphore_ptr, CHAR **name, ULONG *current_value,
                                      TX_THREAD **first_suspended, ULONG *suspended_count,
                                      TX_SEMAPHORE **next_semaphore) {
  service s;
  if (!sem_valid(semaphore_ptr)) return TX_SEMAPHORE_ERROR;
  if (name) *name = semaphore_ptr->tx_semaphore_name;
  if (current_value) *current_value = semaphore_ptr->tx_semaphore_count;
  if (first_suspended) *first_suspended = semaphore_ptr->tx_semaphore_suspension_list;
  if (suspended_count) *suspended_count = semaphore_ptr->tx_semaphore_suspended_count;
  if (next_semaphore) *next_semaphore = semaphore_ptr->tx_semaphore_created_next;
  return TX_SUCCESS;
}

extern "C" UINT tx_semaphore_prioritize(TX_SEMAPHORE *semaphore_ptr) {
  service s;
  if (!sem_valid(semaphore_ptr)) return TX_SEMAPHORE_ERROR;
  // put wakes the head of this list, so the waiter moved to the front is the next one served.
  susp_move_to_front(&semaphore_ptr->tx_semaphore_suspension_list,
                     susp_highest(semaphore_ptr->tx_semaphore_suspension_list));
  return TX_SUCCESS;
}
