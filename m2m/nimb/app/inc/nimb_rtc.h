/* The RTC API of the application layer: the module's clock as the device
 * "/dev/rtc0", read and set through ioctl requests, over the time services'
 * system time. */
#ifndef NIMB_RTC_H
#define NIMB_RTC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_RTC_PATH "/dev/rtc0"
/* ioctl requests: the broken-down time (nimb_rtc_time) read and set, the
 * seconds since 1970 (a u32) read and set. */
#define NIMB_RTC_GET_TIME 0u
#define NIMB_RTC_SET_TIME 1u
#define NIMB_RTC_GET_SECONDS 4u
#define NIMB_RTC_SET_SECONDS 5u

typedef struct {
  uint16_t year;       /* 1980 and later */
  uint8_t month;       /* 1..12 */
  uint8_t day;         /* 1..31 */
  uint8_t hour;        /* 0..23 */
  uint8_t minute;      /* 0..59 */
  uint8_t second;      /* 0..59 */
  uint8_t day_of_week; /* 0 Monday .. 6 Sunday; ignored by a set */
  int16_t zone;        /* the time zone in quarter hours, as last set */
  uint16_t pad;
} nimb_rtc_time;

/* A descriptor (0 and up) of "/dev/rtc0", -1 for another path or when all
 * are open. */
int32_t nimb_rtc_open(const char *path, uint32_t flags);
/* 0, or -1 for a descriptor that is not open. */
int32_t nimb_rtc_close(int32_t fd);
/* 0 on success, -1 for a descriptor that is not open, a null argument, an
 * unknown request or a time before 1980 (or that the clock cannot take). */
int32_t nimb_rtc_ioctl(int32_t fd, uint32_t request, void *argument);

/* Family 19 of the request dispatcher, and the descriptors of a stopped
 * module closed. */
struct nimb_rm_context;
uint32_t nimb_rtc_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                      struct nimb_rm_context *context);
void nimb_rtc_release_context(struct nimb_rm_context *context);

/* Tests: every descriptor closed, the zone back to 0. */
void nimb_rtc_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
