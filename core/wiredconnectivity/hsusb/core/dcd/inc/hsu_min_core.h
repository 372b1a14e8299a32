/* The least of a USB device core that lets a host enumerate the controller
 * driver's device: endpoint 0's standard requests GET_DESCRIPTOR (device
 * and configuration), SET_ADDRESS and SET_CONFIGURATION, answered from the
 * descriptors it is given; everything else goes to an optional handler or
 * is refused (endpoint 0 stalls). It registers itself as the driver's core
 * for the driver's own end-to-end tests and benchmark, which drive the
 * driver on a bare board without the device core (dcore/). */
#ifndef HSU_MIN_CORE_H
#define HSU_MIN_CORE_H

#include <stdint.h>

#include "snps_dcd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_MIN_CORE_BUF 512u

typedef struct hsu_min_core hsu_min_core;
struct hsu_min_core {
  snps_dcd_softc *sc;
  const uint8_t *device_desc, *config_desc;
  uint32_t device_len, config_len;
  /* A request the standard set does not answer: 0 when taken (it queued its
   * own stages), non-zero to stall. May be null. */
  int (*other)(hsu_min_core *core, const uint8_t *setup);
  /* SET_CONFIGURATION's value, after the controller took it. May be null. */
  void (*configured)(hsu_min_core *core, uint8_t value);
  void *user;
  /* Endpoint 0's data stage buffer and its request. */
  uint8_t *buf;
  uint32_t buf_phys;
  request_t req;
  uint32_t received; /* bytes of the last control write's data stage */
  uint8_t config_value;
  uint32_t disconnects, suspends, resumes, connects;
  /* Its state in the device core's codes: 5 active, 6 suspended (0 until
   * the first connection). */
  uint8_t state;
};
/* Its entries, by which the driver knows it from the device core. */
extern const core_events_t hsu_min_core_events;

/* Binds the core to an attached controller (its endpoint-0 buffer comes from
 * the controller's DMA window): 0 or SNPS_DCD_ENOMEM. */
int hsu_min_core_register(hsu_min_core *core, snps_dcd_softc *sc);
/* Endpoint 0's stages for a handler: an IN data stage of len bytes (at most
 * the buffer, cut to wLength), an OUT data stage of len bytes followed by
 * the status stage, or the status stage alone. */
int hsu_min_core_reply(hsu_min_core *core, const uint8_t *setup, const void *data, uint32_t len);
int hsu_min_core_receive(hsu_min_core *core, uint32_t len);
int hsu_min_core_status(hsu_min_core *core);

#ifdef __cplusplus
}
#endif

#endif
