/* The NTP client: asks one NTP server for the time over a PDP context
 * and hands the answer to a callback on the client's own task. One client
 * at a time. Results of the calls: 1 success, 0 failure, -1 a handle that
 * is not the client's. Setting a clock from the answer is the caller's. */
#ifndef NIMB_NTP_H
#define NIMB_NTP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_NTP_VERSION "NTP.00.9"

/* Results given to the callback. */
#define NIMB_NTP_OK 0
#define NIMB_NTP_ERR_RESOLVE (-5)
#define NIMB_NTP_ERR_TIMEOUT (-8)
#define NIMB_NTP_ERR_FAIL (-20)

typedef struct nimb_ntp_record *nimb_ntp_handle;

/* Given with result 0 (size 8). */
typedef struct {
  uint32_t seconds; /* since 1970-01-01 00:00:00 UTC */
  uint32_t micro_seconds;
} nimb_ntp_time_t;

typedef struct {
  uint32_t timeout; /* ms, at least 1000 */
  uint32_t port;    /* 0: 123 */
  const char *server;
} nimb_ntp_query_param;

typedef void (*nimb_ntp_cb)(nimb_ntp_handle handle, int32_t result, uint32_t size, const nimb_ntp_time_t *time,
                            void *user_data);

int32_t nimb_ntp_init(nimb_ntp_handle *handle, nimb_ntp_cb callback, void *user_data);
int32_t nimb_ntp_set_cid(nimb_ntp_handle handle, uint8_t cid);
int32_t nimb_ntp_query(nimb_ntp_handle handle, const nimb_ntp_query_param *param);
int32_t nimb_ntp_get_version(nimb_ntp_handle handle, char *version);
int32_t nimb_ntp_deinit(nimb_ntp_handle handle);

#ifdef __cplusplus
}
#endif

#endif
