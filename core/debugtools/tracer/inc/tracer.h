/* The software tracer: which software trace records reach the STM (an on/off
 * switch, a mask of trace entities and one of software events 0 to 119),
 * the tracer clients that write records into their own stimulus ports, and
 * the simple software events written without a client. */
#ifndef TRACER_H
#define TRACER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the switching operations. */
#define TRACER_RETURN_SUCCESS 0u
#define TRACER_RETURN_UNCHANGED 1u
#define TRACER_RETURN_NO_OUTPUT 2u
#define TRACER_RETURN_NO_CONTROL_WORD 128u
#define TRACER_RETURN_CLOCK_FAILED 129u
#define TRACER_RETURN_NOT_INITIALISED 130u
#define TRACER_RETURN_INVALID_ID 131u

/* Trace entities. */
#define TRACER_ENTITY_NONE 0u
#define TRACER_ENTITY_TDS 1u
#define TRACER_ENTITY_SWEVT 2u
#define TRACER_ENTITY_ULOG 11u
#define TRACER_ENTITY_PROF 12u
#define TRACER_ENTITY_DIAG 13u
#define TRACER_ENTITY_ALL 255u

#define TRACER_EVENT_COUNT 120u
#define TRACER_EVENT_ALL (-1)
#define TRACER_TAG "KELP_TAG_0000322F16B4"

/* Write options of tracer_data. */
#define TRACER_OPT_TIMESTAMP 1u
#define TRACER_OPT_GUARANTEED 2u

/* Subsystem 90 of the diagnostic dispatcher. */
#define TRACER_DIAG_SUBSYS_ID 90u

typedef struct {
  uint8_t enabled;
  uint32_t entity_mask[8];
  int32_t entity_count;
  uint32_t event_mask[4];
  uint32_t event_count;
  volatile uint32_t *control_word;
} tracer_state;

/* A registered trace writer, owning one stimulus port. */
typedef struct {
  uint32_t port;
  uint8_t entity;
  uint8_t protocol;
  uint8_t reserved[2];
  uint16_t thread;
  uint16_t reserved2;
} tracer_client;
typedef tracer_client *tracer_client_handle;

bool tracer_is_enabled(void);
bool tracer_entity_is_enabled(uint8_t entity);
bool tracer_event_is_enabled(int32_t event);
uint8_t tracer_set_state(uint8_t on);
uint8_t tracer_entity_set(uint8_t entity, uint8_t on);
uint8_t tracer_event_set(int32_t event, uint8_t on);
uint8_t *tracer_entity_mask_get(uint8_t *buf, uint32_t size);
uint8_t *tracer_event_mask_get(uint8_t *buf, uint32_t part, uint32_t size);
char *tracer_tag_get(char *buf, uint32_t size);
void tracer_event_defaults(void);
void tracer_init(void);
/* Start-up entry "tracer_simple" (group 0, after "kelp"). */
void tracer_simple(void);
/* A board booted again in the same process starts the tracer as from
   power-on: no mutex, device, port or client of the last boot. */
void tracer_reset_state(void);
uint8_t kelp_control_word_set(uint32_t flags);
int tracer_test(int32_t mode);
uint8_t tracer_simple_ports_init(void);
void tracer_simple_ports_release(void);
void tracer_event_simple_args(int32_t event, int32_t count, ...);
uint32_t tracer_pool_port_take(int32_t *slot);
void tracer_pool_port_release(int32_t slot);
/* Whether the simple-event ports are ready (the status command's bit 2). */
bool tracer_simple_ports_ready(void);
bool tracer_initialised(void);

/* Clients. */
int tracer_register(tracer_client_handle *client, uint8_t entity, uint8_t protocol);
void tracer_unregister(tracer_client_handle *client);
int tracer_data(tracer_client_handle client, uint32_t options, uint32_t length, const void *data, ...);
void tracer_event(tracer_client_handle client, uint32_t event);
void tracer_event_simple(uint32_t event);
void tracer_event_args(uint32_t port, uint32_t event, uint32_t count, const uint32_t *words);
struct DalDeviceHandle *stm_trace_dal_handle(void);
int32_t tracer_entity_count(void);
uint32_t tracer_event_count(void);

/* The simple-event pool as the tests see it. */
typedef struct {
  uint32_t next_slot, in_use, max_in_use, shared_port, event_port;
  struct {
    uint32_t busy, port;
  } pool[4];
} tracer_simple_ports;
const tracer_simple_ports *tracer_simple_ports_view(void);

#ifdef __cplusplus
}
#endif

#endif
