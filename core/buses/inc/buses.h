/* The serial buses' start-up: the I2C and SPI DAL drivers join the DAL's
 * drivers and their zubo kernel-call families the registry. */
#ifndef BUSES_H
#define BUSES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up entry "buses" (group 0, after "bam_drv"). */
void buses_init(void);
void buses_deinit(void);

#ifdef __cplusplus
}
#endif

#endif
