/* The time services' start: the time configuration read from the device
 * configuration (DAL device 0x20000A7), the "SystemTimer" attach and the
 * start-up count that is the zero of the time since boot. */
#ifndef TIME_SVC_H
#define TIME_SVC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TIME_CFG_DEVICE_ID 0x20000A7u
#define TIME_CFG_FLAG_COUNT 40u

/* "os", the low 16 bits of "processor", then one byte per name of
 * time_cfg_flag_names, in that order. */
typedef struct {
  uint32_t os;
  uint16_t processor;
  uint8_t flags[TIME_CFG_FLAG_COUNT];
} time_cfg_type;

extern const char *const time_cfg_flag_names[TIME_CFG_FLAG_COUNT];

/* Fills cfg from the properties of device 0x20000A7; a property that is not
 * there leaves its field as it was, a missing device every field. */
void time_cfg_read(time_cfg_type *cfg);
/* The same from a given property set (the driver's handle: the directory a
 * test built), read through the properties the image registered. */
void time_cfg_read_from(const void *set, time_cfg_type *cfg);

/* Start-up initialiser "time" (group 0): the configuration, "SystemTimer"
 * (fatal when missing) and the start-up count. */
void time_init(void);
/* The configuration time_init read. */
const time_cfg_type *time_cfg_get(void);

/* Milliseconds and seconds since time_init. */
uint64_t time_get_uptime_ms(void);
uint32_t time_get_uptime_secs(void);

#ifdef __cplusplus
}
#endif

#endif
