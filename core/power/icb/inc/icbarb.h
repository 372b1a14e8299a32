/* The bus arbiter: clients name the master/slave pairs they use once and
 * then request bandwidth per pair on "/icb/arbiter"; the arbiter votes the
 * interconnect clocks and, through the configuration layer, the RPM's bus
 * bandwidth or the ports' QoS registers. */
#ifndef ICBARB_H
#define ICBARB_H

#include <stdint.h>

#include "npa.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t master;
  uint32_t slave;
} icb_arb_pair;

/* One request per pair: 32 bytes. */
typedef struct {
  uint32_t type; /* 0..8 */
  uint32_t reserved1;
  uint64_t value;
  uint32_t param1, param2, param3;
  uint32_t reserved2;
} icb_arb_request;

/* Results. */
#define ICBARB_OK 0u
#define ICBARB_ERROR_INVALID 2u
#define ICBARB_ERROR_NO_ROUTE 4u
#define ICBARB_ERROR_COUNT 5u
#define ICBARB_ERROR_NO_MEMORY 6u

/* The start-up entry "icbarb" (group 0). */
void icbarb_init(void);

/* A suppressible (or required) vector client of "/icb/arbiter"; null when a
 * pair has no route or memory runs out. */
npa_client_handle icb_arb_create_client(const char *name, const icb_arb_pair *pairs, uint32_t count);
npa_client_handle icb_arb_create_required_client(const char *name, const icb_arb_pair *pairs, uint32_t count);
/* count requests, one per pair of the client. */
uint32_t icb_arb_issue_request(npa_client_handle client, const icb_arb_request *requests, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
