/* The module manager, kernel side of loaded application modules: module
 * instance records and their life cycle, the kernel-call entry that module
 * threads call, the module kernel stacks, and the callback slots through
 * which kernel code calls a function inside a module. */
#ifndef TXM_MODULE_H
#define TXM_MODULE_H

#include "tx_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TXM_MODULE_ID 0x4D4F4455ul /* "MODU" */

/* Module states. */
#define TXM_MODULE_UNLOADED 0u
#define TXM_MODULE_LOADED 1u
#define TXM_MODULE_STARTED 2u
#define TXM_MODULE_STOPPING 3u
#define TXM_MODULE_STOPPED 4u

/* Kernel-call ids: below the registry base the module manager's own
 * services; from it up, the request hook. */
#define TXM_REQUEST_REGISTRY_BASE 0x10000ul

/* The highest priority a module thread runs at: one below the lowest of the
 * firmware's own service threads (the diagnostic task, 226), so that a module
 * that spins starves none of them. A loaded image asking for a higher one
 * (a lower number) is given this one. */
#define TXM_MODULE_PRIORITY_HIGHEST 227u
/* Module threads of one priority take turns in slices of this many ticks,
 * so that one that spins keeps no other module from running. */
#define TXM_MODULE_TIME_SLICE 1u

/* Module kernel stacks for requests of the registry. */
#define TXM_MODULE_KERNEL_STACKS 10u
#define TXM_MODULE_KERNEL_STACK_SIZE 12288u

/* Callback slots: 128 records, of which the first 124 have entry points,
 * one for each generation of the slot. */
#define TXM_CALLBACK_SLOTS 128u
#define TXM_CALLBACK_ENTRIES 124u
/* Generations of a slot that its handles tell apart (a power of two). */
#define TXM_CALLBACK_GENERATIONS 16u
#define TXM_CALLBACK_MESSAGE_WORDS 16u
/* Messages a module's callback request queue holds. */
#define TXM_CALLBACK_QUEUE_DEPTH 8u
/* The manager's callback response thread. */
#define TXM_CALLBACK_RESPONSE_PRIORITY 1u

/* A module's memory areas, ends exclusive; a shared area of 0 to 0 means
 * none. The firmware reads this block through the module thread's
 * tx_thread_module_instance_ptr, so it is the instance's first member. */
typedef struct {
  ULONG code_start;
  ULONG code_end;
  ULONG data_start;
  ULONG data_end;
  ULONG shared_start;
  ULONG shared_end;
  ULONG asid;
} TXM_MODULE_MEM_AREAS;

/* What the loader takes from a module image (the test module record gives it
 * directly): its areas, entries, thread priorities and stack sizes. */
typedef struct {
  TXM_MODULE_MEM_AREAS areas;
  VOID (*start_entry)(ULONG);
  ULONG start_param;
  VOID (*stop_entry)(ULONG); /* optional */
  ULONG stop_param;
  UINT start_priority;
  UINT callback_priority;
  ULONG start_stack_size;
  ULONG callback_stack_size;
} TXM_MODULE_DESCRIPTOR;

typedef struct TXM_MODULE_INSTANCE_STRUCT {
  TXM_MODULE_MEM_AREAS txm_module_instance_areas;
  ULONG txm_module_instance_id;
  CHAR *txm_module_instance_name;
  UINT txm_module_instance_state;
  TXM_MODULE_DESCRIPTOR txm_module_instance_descriptor;
  /* Stacks and queue storage, taken from the module memory at start. */
  VOID *txm_module_instance_start_stack;
  VOID *txm_module_instance_callback_stack;
  ULONG *txm_module_instance_callback_queue_storage;
  /* Calls made to the module's callback slots, and answers it gave. */
  ULONG txm_module_instance_callback_count;
  ULONG txm_module_instance_callback_answers;
  TX_THREAD txm_module_instance_start_thread;
  TX_THREAD txm_module_instance_callback_thread;
  TX_THREAD txm_module_instance_stop_thread;
  TX_QUEUE txm_module_instance_callback_queue;
  TX_SEMAPHORE txm_module_instance_stop_done;
  /* A module loaded from an image: its emulator state and the block of
   * module memory that holds it; null for a module given by descriptor. */
  VOID *txm_module_instance_emulator;
  VOID *txm_module_instance_image_memory;
  /* Kernel calls in progress on the start, callback and stop threads; a
   * stop ends a thread inside one only once the call has returned to it,
   * which the thread tells on call_left. */
  UINT txm_module_instance_calls_inside[3];
  TX_SEMAPHORE txm_module_instance_call_left;
  /* How the console names the module when its loader gave it a name of its
   * own (null: by its name), and the window of its print lines: the board
   * time it opened at and the lines shown in it. */
  const CHAR *txm_module_instance_console_name;
  ULONG64 txm_module_instance_print_window;
  ULONG txm_module_instance_print_lines;
  UCHAR txm_module_instance_reserved[248];
} TXM_MODULE_INSTANCE;

/* The module manager's memory: module memory for stacks, code and data, then
 * the object pool that the module kernel stacks come from. Once per boot. */
UINT txm_module_manager_initialize(VOID *module_memory_start, ULONG module_memory_size);
UINT txm_module_manager_object_pool_create(VOID *pool_start, ULONG pool_size);
/* Ten 12 KB stacks from the object pool: 0, TX_POOL_ERROR (2) without an
 * object pool, TX_NO_MEMORY when it is too small. */
UINT txm_module_manager_kernel_stacks_init(VOID);

/* Fills a record in the loaded state from a descriptor (the loader's work on
 * a module image). */
UINT txm_module_manager_instance_setup(TXM_MODULE_INSTANCE *module_instance, CHAR *name,
                                       const TXM_MODULE_DESCRIPTOR *descriptor);
/* Loads a module image held in memory into module memory and fills the
 * record in the loaded state: the raw image (preamble "MODU" at its start)
 * or an ELF image whose loadable segments hold it. Its threads then run in
 * the ARM emulator, confined to its code and data. TX_PTR_ERROR for a null
 * argument, TX_NOT_DONE before the manager is set up, TX_NO_MEMORY when
 * module memory is short, TXM_MODULE_INVALID for an image that is not a
 * valid module. */
#define TXM_MODULE_INVALID 0xF0u
UINT txm_module_manager_memory_load(TXM_MODULE_INSTANCE *module_instance, CHAR *name, const VOID *image,
                                    ULONG image_size);
/* The same, with the name the console shows for the module when it is not
 * its name (console_name null: its name): a loader that loads every image
 * under one fixed name still lets a user tell its modules apart. The text
 * must live as long as the record. */
UINT txm_module_manager_memory_load_named(TXM_MODULE_INSTANCE *module_instance, CHAR *name,
                                          const CHAR *console_name, const VOID *image, ULONG image_size);
/* An ELF image's metadata (its headers and hash segment) kept for
 * authentication until released: TX_NOT_AVAILABLE for an image without. */
UINT txm_module_manager_metadata(const TXM_MODULE_INSTANCE *module_instance, const VOID **metadata, ULONG *size);
VOID txm_module_manager_metadata_release(TXM_MODULE_INSTANCE *module_instance);
/* The loaded image in module memory: its code base and the size of its
 * code and data. */
UINT txm_module_manager_image_span(const TXM_MODULE_INSTANCE *module_instance, ULONG *start, ULONG *size);
/* The kernel-call entry page that every loaded module sees (in module
 * memory, at the same address in every module). */
UINT txm_module_manager_entry_page(ULONG *address);
/* The preamble of a loaded module (null for one given by descriptor). */
const VOID *txm_module_manager_preamble(const TXM_MODULE_INSTANCE *module_instance);
/* Memory the firmware shares with a loaded module, before its start: mapped
 * read-write into its emulator and accepted by the kernel-call checks. */
UINT txm_module_manager_shared_set(TXM_MODULE_INSTANCE *module_instance, VOID *start, ULONG size);

/* A module fault: an access outside the module's regions, an undefined
 * instruction, an unaligned access the core refuses. The module's threads
 * are stopped by the manager; the hook reports it (kind is text). */
#define TXM_FAULT_READ 1u
#define TXM_FAULT_WRITE 2u
#define TXM_FAULT_FETCH 3u
#define TXM_FAULT_UNDEFINED 4u
#define TXM_FAULT_UNALIGNED 5u
#define TXM_FAULT_BREAKPOINT 6u
#define TXM_FAULT_OTHER 7u
typedef VOID (*TXM_MODULE_FAULT_HOOK)(TXM_MODULE_INSTANCE *module_instance, ULONG kind, ULONG address, ULONG pc);
VOID txm_module_manager_fault_hook_set(TXM_MODULE_FAULT_HOOK hook);
const CHAR *txm_module_manager_fault_name(ULONG kind);
/* SVC #5 in a module's code is a breakpoint. With a hook set, the thread
 * that ran it calls the hook with its registers (r0 to r12, sp, lr, and as
 * pc the breakpoint's address) and waits in it; when the hook returns, the
 * thread goes on from the registers as the hook left them, at their pc.
 * Without a hook a breakpoint is a module fault. */
#define TXM_MODULE_REGISTER_COUNT 16u
/* A hook answering other than TX_SUCCESS makes the breakpoint a fault. */
typedef UINT (*TXM_MODULE_BREAKPOINT_HOOK)(TXM_MODULE_INSTANCE *module_instance, ULONG *registers);
VOID txm_module_manager_breakpoint_hook_set(TXM_MODULE_BREAKPOINT_HOOK hook);
/* The firmware wrote into a loaded module's code (a breakpoint placed or
 * taken away): its threads run the code as it now stands. TX_NOT_AVAILABLE
 * for a module given by descriptor. */
UINT txm_module_manager_code_changed(TXM_MODULE_INSTANCE *module_instance);
/* Called by txm_module_manager_start, before the module's threads exist,
 * for a loaded image whose preamble's debug word is 1: the debugger places
 * its breakpoint at the entry. */
typedef UINT (*TXM_MODULE_DEBUG_START_HOOK)(TXM_MODULE_INSTANCE *module_instance);
VOID txm_module_manager_debug_start_hook_set(TXM_MODULE_DEBUG_START_HOOK hook);
/* TX_SUCCESS when address is a record a module image is loaded into (the
 * address is not read unless it is one). */
UINT txm_module_manager_instance_known(const VOID *address);
/* Instructions a module thread runs before it passes a preemption point. */
#define TXM_EMULATOR_SLICE 4096u

/* A line of the calling thread's module on the console (a print call of the
 * module's), with the module's console name and application id as its other
 * lines: at most two a second of board time per module, so that a module
 * printing in a loop does not flood the console and its log. Control
 * characters show as spaces. TX_SUCCESS when shown, TX_NOT_DONE when held
 * back by the limit, TX_CALLER_ERROR outside a module's thread, TX_PTR_ERROR
 * for a null text. */
UINT txm_module_manager_print(const CHAR *text);

/* Life cycle: each returns 0 on success. */
UINT txm_module_manager_start(TXM_MODULE_INSTANCE *module_instance);
UINT txm_module_manager_stop(TXM_MODULE_INSTANCE *module_instance);
UINT txm_module_manager_unload(TXM_MODULE_INSTANCE *module_instance);

/* The kernel-call entry of a module thread: request id, two direct words and
 * the module address of an argument block. */
ULONG txm_module_manager_kernel_dispatch(ULONG request, ULONG a1, ULONG a2, ULONG args);
/* The kernel's own services below the registry that a module calls: byte
 * pools over its own data memory, so that records the firmware hands it
 * (a CoAP message, a report) live where it can read them and give them back.
 * Arguments are (a1, a2, block words):
 *   create   (pool record, area, {size})           the record and the area
 *            in the module's data, apart; at most 4 pools a module
 *   delete   (pool record)
 *   allocate (pool record, block out, {size, 0})   never waits (4 otherwise)
 *   release  (block)                               a block of its own pools
 *   info     (pool record, available bytes out, {fragments out or 0})
 * Results are the kernel's statuses; another module's pool or an address
 * outside the caller's data is TX_POOL_ERROR or TX_PTR_ERROR. A stop deletes
 * the module's pools after the families have given back what they held. */
#define TXM_BYTE_POOL_CREATE_CALL 20ul
#define TXM_BYTE_POOL_DELETE_CALL 21ul
#define TXM_BYTE_ALLOCATE_CALL 22ul
#define TXM_BYTE_RELEASE_CALL 23ul
#define TXM_BYTE_POOL_INFO_GET_CALL 24ul
#define TXM_MODULE_BYTE_POOLS 4u
/* 1 when pool is a pool that module made through these services and its
 * record still names the area the kernel made it over; firmware code that
 * allocates from a pool a module names checks it first. */
UINT txm_module_manager_byte_pool_owned(const TXM_MODULE_INSTANCE *module, const TX_BYTE_POOL *pool);
/* The handler of ids from TXM_REQUEST_REGISTRY_BASE up, given the id less the
 * base. */
typedef ULONG (*TXM_REQUEST_HOOK)(ULONG relative_id, ULONG a1, ULONG a2, ULONG args);
VOID txm_module_manager_request_hook_set(TXM_REQUEST_HOOK hook);

/* A module kernel stack for the calling thread: its top, or 0 for a request
 * below the registry base (it runs on the thread's own kernel stack) and when
 * no stacks were set up. Waits while all ten are taken. */
ULONG txm_module_kernel_stack_acquire(ULONG request);
VOID txm_module_kernel_stack_release(VOID);

/* Callbacks into modules. A handle is a kernel function taking up to eight
 * words; calling it queues the call to the bound module. */
typedef VOID (*TXM_CALLBACK_ENTRY)(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG);
typedef VOID (*TXM_CALLBACK_COMPLETION)(ULONG result);
typedef ULONG (*TXM_MODULE_CALLBACK_FUNCTION)(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG);

typedef struct {
  VOID *context;
  TXM_CALLBACK_COMPLETION completion; /* run with the module's result */
} TXM_CALLBACK_CONTEXT;

typedef struct zubo_callback_slot {
  ULONG slot_number;
  ULONG sequence;
  ULONG in_use;
  ULONG delivered;
  TXM_MODULE_INSTANCE *module;
  ULONG pending;
  TXM_MODULE_CALLBACK_FUNCTION function;
  ULONG type;
  ULONG identity;
  ULONG kind;
  ULONG arg1;
  ULONG arg2;
  struct zubo_callback_slot *free_next;
  VOID *context;
  TXM_CALLBACK_COMPLETION completion;
  ULONG args3_8[6];
  ULONG generation; /* advanced at every unbinding; the handle carries it */
} zubo_callback_slot;

/* Binds (type, identity, kind) of the calling thread's module, which must be
 * started, to function: rebinding the module's own slot of that key, taking
 * it from another module, or unbinding it when function is null (handle
 * then null). TX_CALLER_ERROR outside a started module's thread,
 * TX_NO_INSTANCE when no slot is free. */
UINT txm_module_manager_callback_bind(ULONG type, ULONG identity, ULONG kind, TXM_MODULE_CALLBACK_FUNCTION function,
                                      const TXM_CALLBACK_CONTEXT *context, TXM_CALLBACK_ENTRY *handle);
/* Slots bound to the module; 0 once it has stopped. */
ULONG txm_module_manager_callbacks_bound(const TXM_MODULE_INSTANCE *module_instance);

/* Run by txm_module_manager_stop on the stopping thread once the module's
 * threads are gone and its stop function has returned, before its memory
 * goes back: the kernel-call families release what the module still holds
 * (the instance is passed; no thread of it runs any more). */
typedef VOID (*TXM_MODULE_STOP_HOOK)(TXM_MODULE_INSTANCE *module_instance);
VOID txm_module_manager_stop_hook_set(TXM_MODULE_STOP_HOOK hook);

#ifdef __cplusplus
}
#endif

#endif
