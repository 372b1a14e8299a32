/* The nimb I2C API: a handle on an I2C master, opened by "/dev/I2C-<n>"
 * (n the bus instance, 1 to 12), with the slave address and the bus speed
 * set by ioctl; reads and writes are whole transfers to that slave. */
#ifndef NIMB_I2C_H
#define NIMB_I2C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_I2C_HANDLES 8u
#define NIMB_I2C_MAX_TRANSFER 4096u

#define NIMB_I2C_IOCTL_SET_SLAVE 1u /* argument: the 7-bit address */
#define NIMB_I2C_IOCTL_SET_SPEED 2u /* argument: the bus speed in kHz, 1 to 1000 (default 100) */

#define NIMB_I2C_ERR_PARAM (-1)     /* bad handle, argument, command or no slave set */
#define NIMB_I2C_ERR_NO_DEVICE (-2) /* the slave did not acknowledge */
#define NIMB_I2C_ERR_BUS (-3)       /* any other failure of the transfer */

typedef struct nimb_i2c_record *nimb_i2c_handle;
#define NIMB_I2C_HANDLE_INVALID ((nimb_i2c_handle)(intptr_t)-1)

nimb_i2c_handle nimb_i2c_open(const char *path, uint32_t flags, ...);
int32_t nimb_i2c_close(nimb_i2c_handle handle);
/* The byte count moved, or an error. */
int32_t nimb_i2c_read(nimb_i2c_handle handle, void *buffer, uint32_t size);
int32_t nimb_i2c_write(nimb_i2c_handle handle, const void *buffer, uint32_t length);
int32_t nimb_i2c_ioctl(nimb_i2c_handle handle, uint32_t command, uintptr_t argument);

#ifdef __cplusplus
}
#endif

#endif
