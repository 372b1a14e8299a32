/* The USB controller HAL: register access to the USB controller cores, bit
 * updates with interrupts masked, ULPI PHY access through the controller's
 * viewport, and the versioned table of bit and field accessors of the
 * high-speed controller's configuration registers. */
#ifndef HSU_HAL_H
#define HSU_HAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_HAL_MAX_CORES 3u
#define HSU_HAL_SLOTS 112u
/* The version this system builds. */
#define HSU_HAL_VERSION 8u

/* Last error of a core: set by a failing operation, cleared at init. */
typedef enum {
  HSU_HAL_OK = 0,
  HSU_HAL_NOT_SUPPORTED = 1, /* or a bad argument, or a core without registers */
  HSU_HAL_BAD_PORT = 2,
  HSU_HAL_PORT_NOT_ULPI = 3,
  HSU_HAL_ULPI_TIMEOUT = 4,
} hsu_hal_error;

/* One operation slot: the core, the slot's number, up to three arguments
 * and an output byte; a getter's value or a status is the result. */
typedef uint32_t (*hsu_hal_op_fn)(uint8_t core, uint32_t slot, uint32_t a, uint32_t b, uint32_t c, uint8_t *out);

typedef struct hsu_hal_ops {
  uint16_t version;
  hsu_hal_op_fn slot[HSU_HAL_SLOTS + 1]; /* 1 to 112; 0 unused */
} hsu_hal_ops;

typedef struct hsu_hal_port {
  uint8_t phy_kind; /* 0 and 3 are ULPI; the viewport refuses any other */
  uint8_t reserved;
} hsu_hal_port;

typedef struct hsu_hal_core {
  const hsu_hal_ops *ops;
  uint32_t base; /* 0: the core has no registers */
  uint8_t last_error;
  hsu_hal_port *ports;
  uint8_t port_count;
} hsu_hal_core;

typedef struct hsu_hal_instance {
  hsu_hal_ops *ops;
  hsu_hal_core *cores;
  uint8_t core_count;
  uint8_t initialised;
} hsu_hal_instance;

void hsu_hal_init(void);
void hsu_hal_instance_setup(hsu_hal_instance *instance);
uint8_t hsu_hal_core_count(void);
void hsu_hal_reset_all(void);
uint8_t hsu_hal_port_count(uint8_t core);
hsu_hal_port *hsu_hal_port_get(uint8_t core, uint8_t port);
uint8_t hsu_hal_last_error(uint8_t core);

uint8_t hsu_hal_read8(uint8_t core, uint32_t offset);
uint16_t hsu_hal_read16(uint8_t core, uint32_t offset);
uint32_t hsu_hal_read32(uint8_t core, uint32_t offset);
uint32_t hsu_hal_read32_masked(uint8_t core, uint32_t offset, uint32_t mask);
void hsu_hal_write8(uint8_t core, uint32_t offset, uint8_t value);
void hsu_hal_write16(uint8_t core, uint32_t offset, uint16_t value);
void hsu_hal_write32(uint8_t core, uint32_t offset, uint32_t value);
/* Read-modify-write with interrupts masked; they nest in masked code. */
void hsu_hal_set_bits(uint8_t core, uint32_t offset, uint32_t mask);
void hsu_hal_clear_bits(uint8_t core, uint32_t offset, uint32_t mask);
void hsu_hal_modify_bits(uint8_t core, uint32_t offset, uint32_t mask, uint32_t value);

/* Any slot by number (1 to 112), through the core's operations object. */
uint32_t hsu_hal_call(uint8_t core, uint32_t slot, uint32_t a, uint32_t b, uint32_t c, uint8_t *out);

/* The dispatchers the USB stack calls. The ULPI pair returns an
 * hsu_hal_error. */
uint32_t hsu_hal_ulpi_read(uint8_t core, uint8_t port, uint8_t reg, uint8_t *data);
uint32_t hsu_hal_ulpi_write(uint8_t core, uint8_t port, uint8_t reg, uint8_t data);
void hsu_hal_set_burst_mode(uint8_t core, uint32_t mode);
void hsu_hal_set_cfg98_bit0(uint8_t core, uint32_t flag);
void hsu_hal_set_cfg98_bit1(uint8_t core, uint32_t flag);
void hsu_hal_set_cfg98_field(uint8_t core, uint32_t value);
uint32_t hsu_hal_get_bridge_bypass(uint8_t core);
void hsu_hal_set_bridge_bypass(uint8_t core, uint32_t flag);
void hsu_hal_set_cfg9c_bit4(uint8_t core, uint32_t flag);
void hsu_hal_set_bam_disable(uint8_t core, uint32_t flag);

#ifdef __cplusplus
}
#endif

#endif
