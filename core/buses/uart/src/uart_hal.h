// The UART DM register interface: 64 operations in slot order on one block,
// reached only through the object's table. The object holds the block's
// virtual and physical base and the error of the last refused argument.
#ifndef UART_HAL_H
#define UART_HAL_H

#include <stdint.h>

#define UART_HAL_ERR_NONE 0u
#define UART_HAL_ERR_DIVISOR 1u /* divisor not in the clock-selection table */
#define UART_HAL_ERR_SIZE 2u    /* misaligned or zero size */

#define UART_HAL_SNAPSHOT_WORDS 27u

struct uart_hal_ops;
struct uart_hal {
  const uart_hal_ops *ops;
  uint32_t virt;
  uint32_t phys;
  uint32_t error;
};

struct uart_hal_cxm_message {
  uint32_t status; /* CXM status bits 1-8 */
  uint8_t bytes[8];
};

struct uart_hal_ops {
  void (*rx_enable)(uart_hal *, uint32_t flag);                 /* 0 */
  void (*tx_enable)(uart_hal *, uint32_t flag);                 /* 1 */
  void (*reset_rx)(uart_hal *);                                 /* 2 */
  void (*reset_tx)(uart_hal *);                                 /* 3 */
  void (*reset_error)(uart_hal *);                              /* 4 */
  void (*start_break)(uart_hal *);                              /* 5 */
  void (*stop_break)(uart_hal *);                               /* 6 */
  void (*cmd_100)(uart_hal *, uint32_t flag);                   /* 7 */
  void (*stale_event)(uart_hal *, uint32_t flag);               /* 8 */
  void (*irq_enable)(uart_hal *, uint32_t mask);                /* 9 */
  void (*irq_disable)(uart_hal *, uint32_t mask);               /* 10 */
  uint32_t (*get_masked_irq)(uart_hal *);                       /* 11 */
  uint32_t (*get_irq)(uart_hal *);                              /* 12 */
  void (*reset_stale_irq)(uart_hal *);                          /* 13 */
  void (*reset_break_irq)(uart_hal *);                          /* 14 */
  void (*cmd_820)(uart_hal *);                                  /* 15 */
  void (*reset_tx_ready)(uart_hal *);                           /* 16 */
  void (*set_divider)(uart_hal *, uint32_t divisor);            /* 17 */
  void (*set_char_format)(uart_hal *, uint32_t data, uint32_t stop, uint32_t parity); /* 18 */
  uint32_t (*get_tx_fifo_size)(uart_hal *);                     /* 19 */
  uint32_t (*get_rx_fifo_size)(uart_hal *);                     /* 20 */
  void (*set_tx_watermark)(uart_hal *, uint32_t size);          /* 21 */
  void (*set_rx_watermark)(uart_hal *, uint32_t size);          /* 22 */
  uint32_t (*read_rx_fifo)(uart_hal *, uint8_t *buf, uint32_t n);        /* 23 */
  uint32_t (*write_tx_fifo)(uart_hal *, const uint8_t *buf, uint32_t n); /* 24 */
  void (*set_stale_timeout)(uart_hal *, uint32_t value);        /* 25 */
  uint32_t (*get_status)(uart_hal *);                           /* 26 */
  void (*set_rfr_level)(uart_hal *, uint32_t size);             /* 27 */
  void (*set_rfr)(uart_hal *, uint32_t flag);                   /* 28 */
  void (*auto_rfr)(uart_hal *, uint32_t flag);                  /* 29 */
  void (*auto_cts)(uart_hal *, uint32_t flag);                  /* 30 */
  void (*irda)(uart_hal *, uint32_t flag);                      /* 31 */
  void (*rx_bam)(uart_hal *, uint32_t flag);                    /* 32 */
  void (*tx_bam)(uart_hal *, uint32_t flag);                    /* 33 */
  void (*set_fifo_split)(uart_hal *, uint32_t size);            /* 34 */
  void (*set_tx_count)(uart_hal *, uint32_t count);             /* 35 */
  void (*set_rx_transfer)(uart_hal *, uint32_t length);         /* 36 */
  uint32_t (*get_rx_snap)(uart_hal *);                          /* 37 */
  void (*get_fifo_addresses)(uart_hal *, uint32_t *rx, uint32_t *tx); /* 38 */
  void (*get_registers)(uart_hal *, uint32_t *snapshot);        /* 39 */
  void (*mr2_bit8)(uart_hal *, uint32_t flag);                  /* 40 */
  void (*loopback)(uart_hal *, uint32_t flag);                  /* 41 */
  void (*cxm_mode)(uart_hal *, uint32_t mode, uint32_t value);  /* 42 */
  void (*cmd_850)(uart_hal *);                                  /* 43 */
  void (*cmd_860)(uart_hal *);                                  /* 44 */
  void (*rx_ctl)(uart_hal *, uint32_t flag);                    /* 45 */
  void (*set_dm_watermarks)(uart_hal *, uint32_t size);         /* 46 */
  void (*bcr)(uart_hal *, uint32_t flag);                       /* 47 */
  void (*cxm_cfg_bit0)(uart_hal *, uint32_t flag);              /* 48 */
  uint32_t (*cxm_status_bit0)(uart_hal *, uint32_t clear);      /* 49 */
  uint32_t (*cxm_send)(uart_hal *, uint32_t value);             /* 50 */
  void (*cxm_ctl_bit2)(uart_hal *, uint32_t flag);              /* 51 */
  void (*cxm_ctl_bit12_clear)(uart_hal *);                      /* 52 */
  void (*cxm_ctl_bit12_set)(uart_hal *);                        /* 53 */
  uint32_t (*cxm_status_bit9)(uart_hal *);                      /* 54 */
  void (*cxm_ctl_field)(uart_hal *, uint32_t value);            /* 55 */
  void (*cxm_read_message)(uart_hal *, uart_hal_cxm_message *); /* 56 */
  void (*cxm_clear_status)(uart_hal *, uint32_t mask);          /* 57 */
  uint32_t (*get_rx_transfer)(uart_hal *);                      /* 58 */
  void (*cctl_bit9)(uart_hal *, uint32_t flag);                 /* 59 */
  void (*dmen_bit5)(uart_hal *, uint32_t flag);                 /* 60 */
  void (*dmen_bit4)(uart_hal *, uint32_t flag);                 /* 61 */
  void (*cxm_wci2)(uart_hal *, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t enable); /* 62 */
  uint32_t (*cxm_take_status)(uart_hal *);                      /* 63 */
};

/* The UART DM table (driver type 1). */
extern const uart_hal_ops uart_hal_dm_ops;

/* The register offsets the debug dump names. */
#define UART_DM_MR1 0x00u
#define UART_DM_MR2 0x04u
#define UART_DM_IPR 0x18u
#define UART_DM_TFWR 0x1Cu
#define UART_DM_RFWR 0x20u
#define UART_DM_HCR 0x24u
#define UART_DM_DMRX 0x34u
#define UART_DM_DMEN 0x3Cu
#define UART_DM_NCFT 0x40u
#define UART_DM_BADR 0x44u
#define UART_DM_TXFS 0x4Cu
#define UART_DM_RXFS 0x50u
#define UART_DM_SIM 0x80u
#define UART_DM_CSR 0xA0u
#define UART_DM_SR 0xA4u
#define UART_DM_CR 0xA8u
#define UART_DM_MISR 0xACu
#define UART_DM_IMR 0xB0u
#define UART_DM_ISR 0xB4u
#define UART_DM_IRDA 0xB8u
#define UART_DM_SNAP 0xBCu
#define UART_DM_CCTL 0xC4u
#define UART_DM_BCR 0xC8u
#define UART_DM_RCTL 0xCCu
#define UART_DM_DDBG 0xD0u
#define UART_DM_FSM 0xD4u
#define UART_DM_VER 0xD8u
#define UART_DM_GEN 0xDCu
#define UART_DM_TF 0x100u
#define UART_DM_RF 0x140u
/* Commands written to CR. */
#define UART_DM_CR_RX_ENABLE 0x01u
#define UART_DM_CR_RX_DISABLE 0x02u
#define UART_DM_CR_TX_ENABLE 0x04u
#define UART_DM_CR_TX_DISABLE 0x08u
#define UART_DM_CR_RESET_RX 0x10u
#define UART_DM_CR_RESET_TX 0x20u
#define UART_DM_CR_RESET_ERROR 0x30u
#define UART_DM_CR_RESET_BREAK_IRQ 0x40u
#define UART_DM_CR_START_BREAK 0x50u
#define UART_DM_CR_STOP_BREAK 0x60u
#define UART_DM_CR_RESET_STALE_IRQ 0x80u
#define UART_DM_CR_SET_RFR 0xD0u
#define UART_DM_CR_RESET_RFR 0xE0u
#define UART_DM_CR_CMD_100_SET 0x100u
#define UART_DM_CR_CMD_100_CLEAR 0x200u
#define UART_DM_CR_RESET_TX_READY 0x300u
#define UART_DM_CR_STALE_ENABLE 0x500u
#define UART_DM_CR_STALE_DISABLE 0x600u
#define UART_DM_CR_820 0x820u
#define UART_DM_CR_850 0x850u
#define UART_DM_CR_860 0x860u

#endif
