/* stm2: the table-driven state-machine engine of the data services. A kind
 * of machine is constant tables shared by an array of instances; a state may
 * own a child machine that is active exactly while its parent is in it and
 * sees each input first. The engine takes no lock: drive an instance from
 * one thread at a time. */
#ifndef STM2_H
#define STM2_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STM2_STATE_DEACTIVATED (-2)
#define STM2_STATE_NOCHANGE (-1)
#define STM2_NO_INPUT (-1)

#define STM2_SUCCESS 0
#define STM2_BUSY (-1)
#define STM2_BAD_INSTANCE (-2)
#define STM2_UNHANDLED_INPUT (-3)
#define STM2_NOT_ACTIVE (-4)
#define STM2_BAD_STATE (-5)

/* Debug hook kinds. */
#define STM2_DEBUG_POWERUP 0
#define STM2_DEBUG_ENTRY 1
#define STM2_DEBUG_SHUTDOWN 2
#define STM2_DEBUG_EXIT 3
#define STM2_DEBUG_INPUT 4
#define STM2_DEBUG_NEXT_STATE 5

typedef int32_t stm2_state_t;
typedef uint32_t stm2_input_t;
struct stm2_instance;

typedef void (*stm2_entry_fn)(struct stm2_instance *sm, void *payload, stm2_state_t previous);
typedef void (*stm2_exit_fn)(struct stm2_instance *sm, void *payload, stm2_state_t next);
typedef stm2_state_t (*stm2_transition_fn)(struct stm2_instance *sm, void *payload);
typedef void (*stm2_hook_fn)(struct stm2_instance *sm, void *payload);
typedef void (*stm2_error_fn)(int32_t error, const char *file, uint32_t line, struct stm2_instance *sm);
typedef void (*stm2_debug_fn)(uint32_t kind, struct stm2_instance *sm, int32_t value, void *payload);

typedef struct {
  const char *name;
  stm2_entry_fn entry_f;
  stm2_exit_fn exit_f;
  struct stm2_instance *child; /* instance array of the child machine, or null */
} stm2_state_map;

typedef struct {
  const char *name;
  stm2_input_t input;
} stm2_input_map;

typedef struct stm2_const_data {
  uint32_t num_instances;
  uint32_t num_states;
  const stm2_state_map *state_map;
  uint32_t num_inputs;
  const stm2_input_map *input_map;
  const stm2_transition_fn *transitions; /* num_states rows of num_inputs */
  stm2_hook_fn powerup_f;
  stm2_hook_fn shutdown_f;
  stm2_error_fn error_f;
  stm2_debug_fn debug_f;
  uint32_t initial_state;
} stm2_const_data;

typedef struct stm2_pi_const_data {
  const stm2_const_data *const_data;
  const char *name;
  uint32_t id;
  uint32_t instance_num;
} stm2_pi_const_data;

typedef struct stm2_instance {
  const stm2_pi_const_data *pi_const_data;
  int32_t current_state;
  int32_t last_input_index;
  uint32_t last_originator;
  uint8_t propagate_input;
  uint8_t busy;
  void *user_data[2];
} stm2_instance;

int stm2_activate(stm2_instance *sm, uint32_t instance, void *payload);
int stm2_deactivate(stm2_instance *sm, uint32_t instance, void *payload);
int stm2_process_input(uint32_t originator, stm2_instance *sm, uint32_t instance, stm2_input_t input,
                       void *payload);

stm2_instance *stm2_get_instance(stm2_instance *sm, uint32_t instance);
const char *stm2_get_name(const stm2_instance *sm);
uint32_t stm2_get_id(const stm2_instance *sm);
uint32_t stm2_get_instance_num(const stm2_instance *sm);
uint32_t stm2_get_num_instances(const stm2_instance *sm);
uint32_t stm2_get_num_states(const stm2_instance *sm);
stm2_state_t stm2_get_state(const stm2_instance *sm);
int32_t stm2_get_last_input(const stm2_instance *sm); /* the input id, or -1 */
const char *stm2_get_last_input_name(const stm2_instance *sm);
const char *stm2_get_state_name(const stm2_instance *sm, stm2_state_t state);
stm2_instance *stm2_get_child(const stm2_instance *sm, stm2_state_t state);
uint32_t stm2_get_last_originator(const stm2_instance *sm);
void stm2_propagate_input(stm2_instance *sm, int value);
void *stm2_get_user_data(const stm2_instance *sm, uint32_t slot); /* slot 0 or 1 */
void stm2_set_user_data(stm2_instance *sm, uint32_t slot, void *value);

#ifdef __cplusplus
}
#endif

#endif
