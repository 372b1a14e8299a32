/* The ACM and OBEX serial adaptation: the SIO modem ports 0x0201 and
 * 0x021B over the first and second ACM functions of the composition, and
 * the serial ports of its OBEX functions (a virtual DTR, up while the host
 * has the function enabled). Received data go
 * to the stream's receive callback or watermark in DSM items of the given
 * pool, on the adaptation task; transmitted chains are written with at most five writes in flight,
 * the rest held (on the stream's transmit watermark when it gives one; the
 * caller's chains are the only memory they take) until the host reads. A
 * read waits while the pool is low instead of dropping what the host sends;
 * the modem ports pause reading 5 ms after five small packets in a row. */
#ifndef HSU_AL_SER_ACM_H
#define HSU_AL_SER_ACM_H

#include <stdint.h>

#include "dsm_pool.h"
#include "hsu_acm.h"
#include "hsu_obex.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_AL_SER_ACM_INSTANCES 2u
#define HSU_AL_SER_OBEX_INSTANCES 8u
#define HSU_AL_SER_ACM_WRITES_IN_FLIGHT 5u
#define HSU_AL_SER_ACM_BUFFER 2048u

/* Serial state bits (SERIAL_STATE). */
#define HSU_AL_SER_ACM_DCD 0x01u
#define HSU_AL_SER_ACM_DSR 0x02u
#define HSU_AL_SER_ACM_RI 0x08u

/* The modem ports' own ioctl commands, through sio_ioctl_param's word:
 * the receive buffer size (set: cut to whole units of the port's one
 * receive buffer, at least one, no more than the port takes), and a word
 * the port keeps for its caller. */
#define HSU_AL_SER_CTL_GET_RX_BUFFER_SIZE 0x19u
#define HSU_AL_SER_CTL_SET_RX_BUFFER_SIZE 0x1Au
#define HSU_AL_SER_CTL_GET_WORD 0x1Bu
#define HSU_AL_SER_CTL_SET_WORD 0x1Cu

/* The function drivers' init for an ACM function (installed by start). */
int al_ser_acm_init(cdc_ctx_t *ctx, cdc_callbacks_t *cbs, cdc_init_info_t *info, cdc_appctx_t *app_ctx,
                    uint8_t instance);
/* The function drivers' init for an OBEX function: its port is the one of
 * the serial function type the composition numbered with instance
 * (0x0202 the diagnostic port, 0x0214 the KELP trace port, IN only). */
int al_ser_obex_init(cdc_ctx_t *ctx, cdc_callbacks_t *cbs, obex_class_request_fn *class_request,
                     cdc_init_info_t *info, cdc_appctx_t *app_ctx, uint8_t instance);
/* Installs the inits and the SIO entries; pool is the receive pool. */
void hsu_al_ser_acm_start(dsm_pool_id pool);
/* Called without the giant mutex: what the adaptation task still holds
 * for the streams is freed. */
void hsu_al_ser_acm_stop(void);

/* Line state as the host set it (bit 0 DTR, bit 1 RTS); 0 for another port. */
uint16_t hsu_al_ser_acm_control_line_state(sio_port_id port);
/* 1 while a modem port's function is enabled and its bus not suspended. */
uint8_t hsu_al_ser_acm_bus_active(sio_port_id port);
/* Called when the host changes DTR; null: none. */
void hsu_al_ser_acm_set_dtr_cb(sio_port_id port, void (*cb)(void));
/* Sets the serial state bits and sends SERIAL_STATE once they change;
 * -6 without an enabled function. */
int hsu_al_ser_acm_set_serial_state(sio_port_id port, uint16_t bits);
/* Chains waiting (held or on the stream's transmit watermark) and writes
 * in flight (tests and diagnostics). */
uint32_t hsu_al_ser_acm_held(sio_port_id port);
uint32_t hsu_al_ser_acm_in_flight(sio_port_id port);

/* A port's counters since its stream opened. */
typedef struct {
  uint32_t dropped;     /* packets dropped: no host, no receiver, suspended bus, abandoned flush */
  uint32_t zero_reads;  /* reads that completed without data */
  uint32_t read_errors;
  uint32_t bytes_rx;
  uint32_t reads, writes;
} hsu_al_ser_stats;
/* -1 for a port without an instance or a null out. */
int hsu_al_ser_acm_get_stats(sio_port_id port, hsu_al_ser_stats *out);

#ifdef __cplusplus
}
#endif

#endif
