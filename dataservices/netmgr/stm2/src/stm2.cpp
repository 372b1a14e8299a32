// stm2: activation, inputs, transitions and the nesting of child machines.
// Every way out of an operation that set the busy flag clears it again; the
// flag catches re-entry from a machine's own functions, nothing more.
#include "stm2.h"

#include "ds_log.h"
#include "err.h"

namespace {

#define STM2_FATAL_IF(cond, text)                                                                  \
  do {                                                                                             \
    if (cond) {                                                                                    \
      DS_LOG("%s, %d - Fatal Error: '" text "'", __FILE__, __LINE__);                              \
      ERR_FATAL(__LINE__, 0, 0);                                                                   \
    }                                                                                              \
  } while (0)

const stm2_const_data *checked(const stm2_instance *sm) {
  STM2_FATAL_IF(sm == nullptr, "sm == NULL");
  STM2_FATAL_IF(sm->pi_const_data == nullptr, "sm->pi_const_data == NULL");
  STM2_FATAL_IF(sm->pi_const_data->const_data == nullptr, "sm->pi_const_data->const_data == NULL");
  return sm->pi_const_data->const_data;
}

void report(stm2_instance *sm, int32_t error, uint32_t line) {
  const stm2_const_data *cd = checked(sm);
  if (cd->error_f)
    cd->error_f(error, __FILE_NAME__, line, sm);
  else
    DS_LOG("NULL error function pointer");
}

void debug(stm2_instance *sm, uint32_t kind, int32_t value, void *payload) {
  const stm2_const_data *cd = sm->pi_const_data->const_data;
  if (cd->debug_f) cd->debug_f(kind, sm, value, payload);
}

// The instance of this number in the array, or null after a report.
stm2_instance *instance_of(stm2_instance *array, uint32_t number) {
  stm2_instance *sm = stm2_get_instance(array, number);
  if (!sm) report(array, STM2_BAD_INSTANCE, __LINE__);
  return sm;
}

// The child instance of a state, with the parent's instance number.
stm2_instance *child_of(const stm2_instance *sm, stm2_state_t state) {
  stm2_instance *children = stm2_get_child(sm, state);
  return children ? stm2_get_instance(children, sm->pi_const_data->instance_num) : nullptr;
}

bool enter_busy(stm2_instance *sm) {
  if (sm->busy) {
    report(sm, STM2_BUSY, __LINE__);
    return false;
  }
  sm->busy = 1;
  return true;
}

void leave_to_deactivated(stm2_instance *sm, void *payload) {
  const stm2_const_data *cd = sm->pi_const_data->const_data;
  const stm2_state_map &st = cd->state_map[sm->current_state];
  debug(sm, STM2_DEBUG_EXIT, STM2_STATE_DEACTIVATED, payload);
  if (st.exit_f) st.exit_f(sm, payload, STM2_STATE_DEACTIVATED);
  sm->current_state = STM2_STATE_DEACTIVATED;
  debug(sm, STM2_DEBUG_SHUTDOWN, STM2_STATE_DEACTIVATED, payload);
  if (cd->shutdown_f) cd->shutdown_f(sm, payload);
}

// Enters a state (entry function, then its child); the child's failure is
// returned after its report.
int enter_state(stm2_instance *sm, stm2_state_t state, stm2_state_t previous, void *payload) {
  const stm2_const_data *cd = sm->pi_const_data->const_data;
  sm->current_state = state;
  debug(sm, STM2_DEBUG_ENTRY, state, payload);
  if (cd->state_map[state].entry_f) cd->state_map[state].entry_f(sm, payload, previous);
  if (stm2_instance *children = cd->state_map[state].child) {
    int rc = stm2_activate(children, sm->pi_const_data->instance_num, payload);
    if (rc != STM2_SUCCESS) {
      report(sm, rc, __LINE__);
      return rc;
    }
  }
  return STM2_SUCCESS;
}

int deactivate_child(stm2_instance *sm, void *payload) {
  if (!child_of(sm, sm->current_state)) return STM2_SUCCESS;
  int rc = stm2_deactivate(stm2_get_child(sm, sm->current_state), sm->pi_const_data->instance_num, payload);
  if (rc != STM2_SUCCESS) report(sm, rc, __LINE__);
  return rc;
}

}  // namespace

extern "C" stm2_instance *stm2_get_instance(stm2_instance *sm, uint32_t instance) {
  const stm2_const_data *cd = checked(sm);
  const uint32_t index = instance - sm->pi_const_data->instance_num;
  return index < cd->num_instances ? &sm[index] : nullptr;
}

extern "C" int stm2_activate(stm2_instance *array, uint32_t instance, void *payload) {
  stm2_instance *sm = instance_of(array, instance);
  if (!sm) return STM2_BAD_INSTANCE;
  const stm2_const_data *cd = checked(sm);
  if (!enter_busy(sm)) return STM2_BUSY;
  int rc = STM2_SUCCESS;
  if (sm->current_state == STM2_STATE_DEACTIVATED) {
    sm->last_input_index = STM2_NO_INPUT;
    sm->last_originator = 0;
    debug(sm, STM2_DEBUG_POWERUP, (int32_t)cd->initial_state, payload);
    if (cd->powerup_f) cd->powerup_f(sm, payload);
    rc = enter_state(sm, (stm2_state_t)cd->initial_state, STM2_STATE_DEACTIVATED, payload);
    // A machine whose child cannot start is not left half active.
    if (rc != STM2_SUCCESS) leave_to_deactivated(sm, payload);
  }
  sm->busy = 0;
  return rc;
}

extern "C" int stm2_deactivate(stm2_instance *array, uint32_t instance, void *payload) {
  stm2_instance *sm = instance_of(array, instance);
  if (!sm) return STM2_BAD_INSTANCE;
  checked(sm);
  if (!enter_busy(sm)) return STM2_BUSY;
  int rc = STM2_SUCCESS;
  if (sm->current_state != STM2_STATE_DEACTIVATED) {
    rc = deactivate_child(sm, payload);
    if (rc == STM2_SUCCESS) leave_to_deactivated(sm, payload);
  }
  sm->busy = 0;
  return rc;
}

namespace {

int process_locked(uint32_t originator, stm2_instance *sm, stm2_input_t input, void *payload) {
  const stm2_const_data *cd = sm->pi_const_data->const_data;
  if (sm->current_state == STM2_STATE_DEACTIVATED) {
    report(sm, STM2_NOT_ACTIVE, __LINE__);
    return STM2_NOT_ACTIVE;
  }
  sm->propagate_input = 0;
  int result = STM2_UNHANDLED_INPUT;
  if (stm2_instance *child = child_of(sm, sm->current_state)) {
    result = stm2_process_input(originator, stm2_get_child(sm, sm->current_state), sm->pi_const_data->instance_num,
                                input, payload);
    if (result != STM2_SUCCESS && result != STM2_UNHANDLED_INPUT && result != STM2_NOT_ACTIVE) {
      report(sm, result, __LINE__);
      return result;
    }
    if (result == STM2_SUCCESS && !child->propagate_input) return STM2_SUCCESS;
  }
  uint32_t index = 0;
  while (index < cd->num_inputs && cd->input_map[index].input != input) ++index;
  if (index == cd->num_inputs) return result;
  stm2_transition_fn fn = cd->transitions[(uint32_t)sm->current_state * cd->num_inputs + index];
  if (!fn) return result;

  sm->last_input_index = (int32_t)index;
  sm->last_originator = originator;
  debug(sm, STM2_DEBUG_INPUT, sm->current_state, payload);
  const stm2_state_t next = fn(sm, payload);
  debug(sm, STM2_DEBUG_NEXT_STATE, next, payload);
  if (next == STM2_STATE_NOCHANGE || next == sm->current_state) return STM2_SUCCESS;
  if (next < STM2_STATE_DEACTIVATED || next >= (stm2_state_t)cd->num_states) {
    report(sm, STM2_BAD_STATE, __LINE__);
    return STM2_BAD_STATE;
  }
  int rc = deactivate_child(sm, payload);
  if (rc != STM2_SUCCESS) return rc;
  const stm2_state_t previous = sm->current_state;
  if (next == STM2_STATE_DEACTIVATED) {
    leave_to_deactivated(sm, payload);
    return STM2_SUCCESS;
  }
  debug(sm, STM2_DEBUG_EXIT, next, payload);
  if (cd->state_map[previous].exit_f) cd->state_map[previous].exit_f(sm, payload, next);
  return enter_state(sm, next, previous, payload);
}

}  // namespace

extern "C" int stm2_process_input(uint32_t originator, stm2_instance *array, uint32_t instance, stm2_input_t input,
                                  void *payload) {
  stm2_instance *sm = instance_of(array, instance);
  if (!sm) return STM2_BAD_INSTANCE;
  checked(sm);
  if (!enter_busy(sm)) return STM2_BUSY;
  const int rc = process_locked(originator, sm, input, payload);
  sm->busy = 0;
  return rc;
}

extern "C" const char *stm2_get_name(const stm2_instance *sm) { return checked(sm), sm->pi_const_data->name; }
extern "C" uint32_t stm2_get_id(const stm2_instance *sm) { return checked(sm), sm->pi_const_data->id; }
extern "C" uint32_t stm2_get_instance_num(const stm2_instance *sm) {
  return checked(sm), sm->pi_const_data->instance_num;
}
extern "C" uint32_t stm2_get_num_instances(const stm2_instance *sm) { return checked(sm)->num_instances; }
extern "C" uint32_t stm2_get_num_states(const stm2_instance *sm) { return checked(sm)->num_states; }
extern "C" stm2_state_t stm2_get_state(const stm2_instance *sm) { return checked(sm), sm->current_state; }

extern "C" int32_t stm2_get_last_input(const stm2_instance *sm) {
  const stm2_const_data *cd = checked(sm);
  if (sm->last_input_index < 0 || (uint32_t)sm->last_input_index >= cd->num_inputs) return STM2_NO_INPUT;
  return (int32_t)cd->input_map[sm->last_input_index].input;
}

extern "C" const char *stm2_get_last_input_name(const stm2_instance *sm) {
  const stm2_const_data *cd = checked(sm);
  if (sm->last_input_index < 0 || (uint32_t)sm->last_input_index >= cd->num_inputs) return "No Input Received";
  return cd->input_map[sm->last_input_index].name;
}

extern "C" const char *stm2_get_state_name(const stm2_instance *sm, stm2_state_t state) {
  const stm2_const_data *cd = checked(sm);
  if (state == STM2_STATE_NOCHANGE) state = sm->current_state;
  if (state == STM2_STATE_DEACTIVATED) return "DEACTIVATED";
  if (state < STM2_STATE_DEACTIVATED || state >= (stm2_state_t)cd->num_states) return "Invalid State";
  return cd->state_map[state].name;
}

extern "C" stm2_instance *stm2_get_child(const stm2_instance *sm, stm2_state_t state) {
  const stm2_const_data *cd = checked(sm);
  if (state < 0 || state >= (stm2_state_t)cd->num_states) return nullptr;
  return cd->state_map[state].child;
}

extern "C" uint32_t stm2_get_last_originator(const stm2_instance *sm) { return checked(sm), sm->last_originator; }
extern "C" void stm2_propagate_input(stm2_instance *sm, int value) {
  checked(sm);
  sm->propagate_input = value != 0;
}

extern "C" void *stm2_get_user_data(const stm2_instance *sm, uint32_t slot) {
  checked(sm);
  return slot < 2 ? sm->user_data[slot] : nullptr;
}

extern "C" void stm2_set_user_data(stm2_instance *sm, uint32_t slot, void *value) {
  checked(sm);
  if (slot < 2) sm->user_data[slot] = value;
}
