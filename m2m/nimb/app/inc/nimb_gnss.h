/* The GNSS API: position fixes from the modem's location service (start,
 * stop and event registration over a NEXO client, position reports as
 * indications) and NMEA sentences from the platform location API, both to
 * one user callback. Session ids run 0 to 255 and wrap. */
#ifndef NIMB_GNSS_H
#define NIMB_GNSS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_GNSS_SERVICE_POSITION 0u
#define NIMB_GNSS_SERVICE_NMEA 1u
#define NIMB_GNSS_EVENT_POSITION 0u
#define NIMB_GNSS_EVENT_NMEA 1u
#define NIMB_GNSS_REPORT_BYTES 144u
#define NIMB_GNSS_NMEA_BYTES 2000u

#define NIMB_LOC_REG_EVENTS 33u
#define NIMB_LOC_START 34u
#define NIMB_LOC_STOP 35u
#define NIMB_LOC_POSITION_REPORT 36u
#define NIMB_LOC_START_BYTES 72u
#define NIMB_LOC_MIN_INTERVAL_MS 3000u

typedef struct nimb_gnss_record *nimb_gnss_handle;
typedef void (*nimb_gnss_cb)(nimb_gnss_handle handle, uint32_t event, uint32_t size, void *data, void *user);

uint32_t nimb_gnss_init(nimb_gnss_handle *handle, nimb_gnss_cb callback, void *user);
uint32_t nimb_gnss_enable(nimb_gnss_handle handle, uint32_t service);
uint32_t nimb_gnss_disable(nimb_gnss_handle handle, uint32_t service);
uint32_t nimb_gnss_start(nimb_gnss_handle handle);
uint32_t nimb_gnss_stop(nimb_gnss_handle handle);
uint32_t nimb_gnss_deinit(nimb_gnss_handle handle);

/* What the location layer gives this API once it exists: a client of the
 * modem's location service with this API's indication handler (decoded
 * indications), its synchronous requests (0 when the answer's result is
 * 0), and the platform location API's NMEA tracking. Without it no handle
 * can be made. */
typedef void (*nimb_gnss_ind_fn)(void *client_user, uint32_t msg_id, const void *decoded, uint32_t length);
typedef struct {
  void *(*open)(nimb_gnss_ind_fn ind, void *client_user);
  void (*close)(void *client);
  int32_t (*send)(void *client, uint32_t msg_id, const void *request, uint32_t length);
  /* NMEA tracking: start with the sentence callback (sentence, length),
   * 0 and a session id on success; stop that session. */
  int32_t (*nmea_start)(void (*sentence)(const char *nmea, uint32_t length), uint32_t *session);
  int32_t (*nmea_stop)(uint32_t session);
} nimb_gnss_location_ops;
void nimb_gnss_location_set(const nimb_gnss_location_ops *ops);

/* Tests: the session counter back to 0. */
void nimb_gnss_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
