// What BAM-DMUX shares between its multiplexer and its power handshake.
#ifndef BAM_DMUX_INTERNAL_H
#define BAM_DMUX_INTERNAL_H

#include <stdint.h>

#include "bam_dmux.h"
#include "bam_dmux_wire.h"
#include "ulog.h"

// The two logs, for the handshake's lines too.
extern ULogHandle bam_dmux_info_log, bam_dmux_dbg_log;
// For tests: the multiplexer's vote and remote power states.
uint8_t bam_dmux_vote_state(void);
uint8_t bam_dmux_remote_power(void);
uint8_t bam_dmux_bam_enabled(void);
// What the inactivity timer runs when it expires.
void bam_dmux_inactivity_expired(void);

#endif
