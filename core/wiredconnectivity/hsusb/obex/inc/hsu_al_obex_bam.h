/* The BAM mode of an OBEX serial port: the function's endpoints move their
 * data through the USB core's BAM and the device BAM manager (DBM), not
 * through the CPU. In this system the KELP trace port is its one user: the
 * trace BAM's pipe feeds the trace function's bulk IN endpoint. */
#ifndef HSU_AL_OBEX_BAM_H
#define HSU_AL_OBEX_BAM_H

#include <stdint.h>

#include "hsu_al_bam.h"
#include "hsu_cdc.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The BAM path of one OBEX port; the serial adaptation layer keeps one in
 * each port record. */
typedef struct {
  hsu_al_bam_connection conn; /* registered with the BAM layer on first use */
  cdc_ctx_t *ctx;
  uint8_t mode;  /* the open selected BAM mode */
  uint8_t setup; /* the endless transfers were started once for the port */
  uint8_t enabled_port; /* the host has the function enabled */
  uint8_t unconfigured; /* disabled since the set-up: the core ended its transfers */
} hsu_al_obex_bam;

/* 1 when the open record's open_param block selects BAM mode (the first
 * byte of its third word is 1). */
int hsu_al_obex_bam_selected(const sio_open_type *open);
/* 1 when the port's BAM path runs, or was started before; 0 after a failure
 * to register its pipes. Giant mutex held. */
int hsu_al_obex_enable_bam(hsu_al_obex_bam *b);
/* The bus suspended: the endless transfers are taken as stopped (the BAM
 * state machine starts them again on resume). */
void hsu_al_obex_bam_stopped(hsu_al_obex_bam *b);
/* The host disabled the function: the core ended its endless transfers, so
 * the next enable starts the path again on the pipes already made. */
void hsu_al_obex_bam_unconfigured(hsu_al_obex_bam *b);
/* The function was enabled or disabled by the host. */
void hsu_al_obex_bam_port_enabled(hsu_al_obex_bam *b, int enabled);

/* A function's pipes to the core's DBM set-up: the producer (the host's OUT
 * data) and the consumer (data for the host) with their DBM endpoints and
 * FIFO words. A function whose flags hold 0x800 gives no producer. */
void hsu_al_bam_set_pipe_params_for_dbm(cdc_ctx_t *ctx, pipe_desc_t *prod, uint8_t prod_idx,
                                        const uint32_t prod_words[4], pipe_desc_t *cons, uint8_t cons_idx,
                                        const uint32_t cons_words[4], uint32_t connection);

#ifdef __cplusplus
}
#endif

#endif
