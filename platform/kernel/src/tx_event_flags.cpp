// Event-flag groups. A set satisfies every waiter whose request the new
// flags meet; their clears are applied after all of them have been served,
// so each reports the flags as they were before any clearing.
#include <string.h>

#include "tx_internal.h"

namespace txk {
// Head of the list of created groups, null until the first create; create and delete change it
// through created_link and created_unlink.
TX_EVENT_FLAGS_GROUP *created_event_groups;
}
using namespace txk;

// Delete zeroes the id, so a deleted group fails this test until it is created again.
static bool group_valid(TX_EVENT_FLAGS_GROUP *g) { return g && g->tx_event_flags_group_id == kEventsId; }

// TX_AND is a bit that TX_AND_CLEAR carries too, so one test covers both. With current 0x4 and
// requested 0x5, the OR options are met and the AND options are not.
static bool satisfied(ULONG current, ULONG requested, UINT option) {
  return (option & TX_AND) ? (current & requested) == requested : (current & requested) != 0;
}

extern "C" UINT tx_event_flags_create(TX_EVENT_FLAGS_GROUP *group_ptr, CHAR *name_ptr) {
  if (!group_ptr) return TX_GROUP_ERROR;
  service s;
  if (in_isr()) return TX_CALLER_ERROR;
  // A matching id alone does not refuse the create: created_in_run must find the record as well,
  // since its memory may hold the id without being a live group.
  if (group_valid(group_ptr) &&
      created_in_run(created_event_groups, group_ptr, &TX_EVENT_FLAGS_GROUP::tx_event_flags_group_created_next))
    return TX_GROUP_ERROR;
  memset(group_ptr, 0, sizeof *group_ptr);
  group_ptr->tx_event_flags_group_id = kEventsId;
  group_ptr->tx_event_flags_group_name = name_ptr;
  created_link(created_event_groups, group_ptr, &TX_EVENT_FLAGS_GROUP::tx_event_flags_group_created_next,
               &TX_EVENT_FLAGS_GROUP::tx_event_flags_group_created_previous);
  return TX_SUCCESS;
}

extern "C" UINT tx_event_flags_delete(TX_EVENT_FLAGS_GROUP *group_ptr) {
  service s;
  if (!group_valid(group_ptr)) return TX_GROUP_ERROR;
  if (in_isr()) return TX_CALLER_ERROR;
  // Waiters end with TX_DELETED; the words they gave for the actual flags are not written here.
  wake_all(&group_ptr->tx_event_flags_group_suspension_list, &group_ptr->tx_event_flags_group_suspended_count,
           TX_DELETED);
  created_unlink(created_event_groups, group_ptr, &TX_EVENT_FLAGS_GROUP::tx_event_flags_group_created_next,
                 &TX_EVENT_FLAGS_GROUP::tx_event_flags_group_created_previous);
  group_ptr->tx_event_flags_group_id = 0;
  return TX_SUCCESS;
}

extern "C" UINT tx_event_flags_get(TX_EVENT_FLAGS_GROUP *group_ptr, ULONG requested_flags, UINT get_option,
                                   ULONG *actual_flags_ptr, ULONG wait_option) {
  service s;
  if (!group_valid(group_ptr)) return TX_GROUP_ERROR;
  if (!actual_flags_ptr) return TX_PTR_ERROR;
  // An empty request would satisfy an AND at once and an OR never, so it is refused.
  if (requested_flags == 0) return TX_PTR_ERROR;
  if (get_option > TX_AND_CLEAR) return TX_OPTION_ERROR;
  ULONG current = group_ptr->tx_event_flags_group_current;
  if (satisfied(current, requested_flags, get_option)) {
    *actual_flags_ptr = current;
    // TX_OR_CLEAR is the clear bit of both clearing options. Current 0xB with requested 0x3 leaves
    // 0x8, while the caller is told 0xB.
    if (get_option & TX_OR_CLEAR) group_ptr->tx_event_flags_group_current &= ~requested_flags;
    return TX_SUCCESS;
  }
  // A failed poll still reports the current flags.
  if (no_wait(wait_option)) {
    *actual_flags_ptr = current;
    return TX_NO_EVENTS;
  }
  if (!can_block()) return TX_CALLER_ERROR;
  TX_THREAD *self = k.current;
  // tx_event_flags_set reads these three fields to test and serve the waiter, so they are filled
  // before the thread blocks. The setter writes through actual_flags_ptr, which must stay valid
  // for the whole wait.
  self->tx_thread_suspend_info = requested_flags;
  self->tx_thread_suspend_option = get_option;
  self->tx_thread_additional_suspend_info = actual_flags_ptr;
  return block_current(TX_EVENT_FLAG, &group_ptr->tx_event_flags_group_suspension_list,
                       &group_ptr->tx_event_flags_group_suspended_count, group_ptr, wait_option, TX_NO_EVENTS,
                       nullptr);
}

extern "C" UINT tx_event_flags_set(TX_EVENT_FLAGS_GROUP *group_ptr, ULONG flags_to_set, UINT set_option) {
  service s;
  if (!group_valid(group_ptr)) return TX_GROUP_ERROR;
  if (set_option != TX_OR && set_option != TX_AND) return TX_OPTION_ERROR;
  // Masking can only take flags away, which never meets a waiting request, so the waiters are not
  // scanned.
  if (set_option == TX_AND) {
    group_ptr->tx_event_flags_group_current &= flags_to_set;
    return TX_SUCCESS;
  }
  group_ptr->tx_event_flags_group_current |= flags_to_set;
  ULONG current = group_ptr->tx_event_flags_group_current;
  ULONG clears = 0;
  TX_THREAD *list = group_ptr->tx_event_flags_group_suspension_list;
  UINT n = group_ptr->tx_event_flags_group_suspended_count;
  TX_THREAD *t = list;
  for (UINT i = 0; i < n && t; i++) {
    // Read before wake, so that the walk does not depend on the links of a thread already woken.
    TX_THREAD *next = t->tx_thread_suspended_next;
    if (satisfied(current, t->tx_thread_suspend_info, t->tx_thread_suspend_option)) {
      *static_cast<ULONG *>(t->tx_thread_additional_suspend_info) = current;
      if (t->tx_thread_suspend_option & TX_OR_CLEAR) clears |= t->tx_thread_suspend_info;
      wake(t, TX_SUCCESS);
    }
    t = next;
  }
  // With current 0x3, one waiter on 0x1 with TX_OR_CLEAR and another on 0x3 with TX_AND both wake
  // and read 0x3; then 0x2 remains.
  group_ptr->tx_event_flags_group_current &= ~clears;
  return TX_SUCCESS;
}

extern "C" UINT tx_event_flags_info_get(TX_EVENT_FLAGS_GROUP *group_ptr, CHAR **name, ULONG *current_flags,
                                        TX_THREAD **first_suspended, ULONG *suspended_count,
                                        TX_EVENT_FLAGS_GROUP **next_group) {
  service s;
  if (!group_valid(group_ptr)) return TX_GROUP_ERROR;
  // Each output is optional: a null pointer skips it.
  if (name) *name = group_ptr->tx_event_flags_group_name;
  if (current_flags) *current_flags = group_ptr->tx_event_flags_group_current;
  if (first_suspended) *first_suspended = group_ptr->tx_event_flags_group_suspension_list;
  if (suspended_count) *suspended_count = group_ptr->tx_event_flags_group_suspended_count;
  if (next_group) *next_group = group_ptr->tx_event_flags_group_created_next;
  return TX_SUCCESS;
}
