/* The BAM DMA engine: clients attach to a BAM, open pipes on it, queue
 * descriptors in each pipe's ring in RAM and learn of completions through a
 * pipe callback (interrupt mode) or bam_pipe_poll. Calls answer 0 or 1
 * unless stated; handles are the driver's records. */
#ifndef BAM_H
#define BAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BAM_SUCCESS 0u
#define BAM_FAILED 1u
#define BAM_POLL_CALLBACK 4u    /* bam_pipe_poll in callback-delivery mode */
#define BAM_NOT_ENABLED 5u      /* bam_pipe_trigger_event_sys */
#define BAM_NOT_EMPTY 6u        /* bam_pipe_trigger_event_sys */
#define BAM_NO_DESCRIPTORS 7u   /* bam_pipe_bulktransfer */
#define BAM_DUMP_TOO_SMALL 3u   /* bam_core_dump */

#define BAM_MAX_DESC_SIZE 0x7FFFu
#define BAM_MAX_DESC_FIFO_SIZE 0x7FFFu

/* Target options. */
#define BAM_TGT_CFG_NO_INIT 0x002u
#define BAM_TGT_CFG_SHARABLE 0x004u
#define BAM_TGT_CFG_FORCEINIT_NONE 0x010u
#define BAM_TGT_CFG_CTRL_0 0x020u
#define BAM_TGT_CFG_NOCHECK 0x040u
#define BAM_TGT_CFG_INIT_NONZERO_EE 0x080u
#define BAM_TGT_CFG_DEFERRED 0x100u
#define BAM_TGT_CFG_LOCKLESS 0x200u

/* Descriptor flags as bam_pipe_transfer takes them. */
#define BAM_IOVEC_FLAG_NO_SUBMIT 0x008u
#define BAM_IOVEC_FLAG_IMM 0x010u
#define BAM_IOVEC_FLAG_CMD 0x080u
#define BAM_IOVEC_FLAG_NWD 0x100u
#define BAM_IOVEC_FLAG_EOT 0x400u
#define BAM_IOVEC_FLAG_INT 0x800u
/* The same flags in descriptor word 1. */
#define BAM_DESC_IMM 0x01000000u
#define BAM_DESC_CMD 0x08000000u
#define BAM_DESC_NWD 0x10000000u
#define BAM_DESC_EOT 0x40000000u
#define BAM_DESC_INT 0x80000000u

/* Pipe options (bam_pipe_config.options). */
#define BAM_O_DESC_DONE 0x00000001u
#define BAM_O_INACTIVE 0x00000002u
#define BAM_O_WAKEUP 0x00000004u
#define BAM_O_OUT_OF_DESC 0x00000008u
#define BAM_O_ERROR 0x00000010u
#define BAM_O_EOT 0x00000020u
#define BAM_O_ACK_BULK 0x02000000u
#define BAM_O_OWNED_ELSEWHERE 0x04000000u

#define BAM_DIR_CONSUMER 0u
#define BAM_DIR_PRODUCER 1u
#define BAM_MODE_BAM2BAM 0u
#define BAM_MODE_SYSTEM 1u

/* Event codes of a result record. */
enum {
  BAM_EVENT_INVALID = 0,
  BAM_EVENT_EOT = 1,
  BAM_EVENT_DESC_DONE = 2,
  BAM_EVENT_OUT_OF_DESC = 3,
  BAM_EVENT_WAKEUP = 4,
  BAM_EVENT_INACTIVE = 6,
  BAM_EVENT_ERROR = 7,
  BAM_EVENT_EMPTY = 8,
  BAM_EVENT_PIPE_RST_ERROR = 9,
  BAM_EVENT_BAM_TIMER = 10,
  BAM_EVENT_IN_PROGRESS = 11,
  BAM_EVENT_ACK_BULK = 12,
};

/* Seven words, the same the callback receives. */
typedef struct {
  uint32_t cb_data;
  uint32_t event;
  uint32_t buf_pa;    /* or 0 */
  uint32_t desc_word; /* size | flags << 16, or the bus-error address */
  uint32_t accum;     /* bytes, or the bus-error data */
  uint32_t user_data; /* or the bus-error control word */
  uint32_t delivery;  /* low byte 1: bam_pipe_poll delivers through the callback */
} bam_result_type;

typedef void (*bam_callback_fn)(bam_result_type result);
typedef struct {
  bam_callback_fn func;
  uint32_t data;
} bam_callback_type;

typedef struct {
  uint32_t bam_pa;
  uint32_t bam_va; /* 0: looked up among the register mappings, written back */
  uint32_t bam_irq; /* 0: polled */
  uint32_t bam_irq_mask;
  uint32_t sum_thresh;
  uint32_t reserved[2];
} bam_config_type;

typedef struct {
  uint32_t options;
  uint8_t dir;
  uint8_t mode;
  uint8_t pad[2];
  uint32_t desc_base_va; /* 0: the driver maps it */
  uint32_t desc_base_pa;
  uint32_t desc_size;
  uint32_t evt_thresh;
  uint32_t lock_group;
  uint32_t peer_base_pa;
  uint32_t data_base_pa;
  uint32_t peer_pipe_num;
  uint32_t data_base_va;
  uint32_t data_size;
} bam_pipe_config_type;

/* A target record: 24 bytes of board data. */
typedef struct {
  uint32_t bam_pa;
  uint32_t options;
  uint32_t cfg_bits;
  uint32_t ee;
  uint32_t ctrl;
  uint32_t size;
} bam_target_config_type;

typedef struct {
  uint32_t num_pipes;
  uint32_t header_size;
  uint32_t bam_record_size;
  uint32_t pipe_record_size;
  uint32_t max_desc_size;
} bam_info_type;

typedef struct {
  uint32_t user_buffer;
  uint32_t buf_size;
  uint32_t pipe_mask;
  uint32_t peer_pipe_mask;
  uint32_t descfifo_buf;
  uint32_t descfifo_size;
  uint32_t datafifo_buf;
  uint32_t datafifo_size;
} bam_coredump_config_type;

typedef struct {
  uint32_t op; /* 0 configure, 1 reset, 2 read */
  uint32_t mode;
  uint32_t timeout_ms;
} bam_timer_ctrl_type;

typedef uintptr_t bam_handle;
typedef uintptr_t bam_pipe_handle;

uint32_t bam_drv_init(void);
uint32_t bam_drv_deinit(void);
bam_handle bam_init(bam_config_type *config, const bam_callback_type *callback);
uint32_t bam_deinit(bam_handle h, uint8_t shutdown);
uint32_t bam_reset(bam_handle h);
uint32_t bam_setirqmode(bam_handle h, uint32_t enable, uint32_t mask);
uint32_t bam_get_info(bam_handle h, bam_info_type *info);
bam_pipe_handle bam_pipe_init(bam_handle h, uint32_t pipe, const bam_pipe_config_type *config,
                              const bam_callback_type *callback);
uint32_t bam_pipe_deinit(bam_pipe_handle p);
uint32_t bam_pipe_enable(bam_pipe_handle p);
uint32_t bam_pipe_disable(bam_pipe_handle p);
uint32_t bam_pipe_setirqmode(bam_pipe_handle p, uint32_t enable, uint32_t options);
uint32_t bam_pipe_getirqmode(bam_pipe_handle p, uint32_t *enabled);
uint32_t bam_pipe_transfer(bam_pipe_handle p, uint32_t buf_pa, uint16_t size, uint16_t flags, uint32_t user);
uint32_t bam_pipe_bulktransfer(bam_pipe_handle p, uint32_t buf_pa, uint32_t size, uint16_t flags, uint32_t user);
uint32_t bam_pipe_getfreecount(bam_pipe_handle p);
uint32_t bam_pipe_isempty(bam_pipe_handle p);
uint32_t bam_pipe_poll(bam_pipe_handle p, bam_result_type *result);
uint32_t bam_pipe_get_current_descriptor_info(bam_pipe_handle p, bam_result_type *result);
uint32_t bam_pipe_timerctrl(bam_pipe_handle p, const bam_timer_ctrl_type *request, uint32_t *value);
uint32_t bam_pipe_wait_empty(bam_pipe_handle p);
uint32_t bam_pipe_submit(bam_pipe_handle p);
/* BAM-to-BAM producer: republishes the producer's offset. */
uint32_t bam_pipe_trigger_event(bam_pipe_handle p);
/* BAM-to-BAM consumer: closes an open transfer with a zero-length EOT. */
uint32_t bam_pipe_trigger_zlt_event(bam_pipe_handle p);
/* System-mode producer owned by another processor: replays its last
 * descriptor over the ring; 5 when not enabled, 6 when not empty. */
uint32_t bam_pipe_trigger_event_sys(bam_pipe_handle p);
/* One 16-byte command element at index of the array. */
void bam_fill_ce(void *ce_array, uint32_t index, uint32_t reg, uint32_t cmd, uint32_t data, uint32_t mask,
                 uint32_t read_dest);
uint32_t bam_core_dump(bam_handle h, const bam_coredump_config_type *config);

/* Start-up entry "bam_drv" (group 0). */
void bam_drv(void);

/* The target record of a BAM, or null. */
const bam_target_config_type *bam_tgt_getcfg(uint32_t bam_pa);

/* The BLSP BAM that the serial cores share. */
#define BAM_BLSP1_PA 0x07884000u

#ifdef __cplusplus
}
#endif

#endif
