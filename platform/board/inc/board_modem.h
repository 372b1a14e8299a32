/* The modem link: shared memory as a file under --state that the modem peer
 * process maps too, the hardware mutex registers in a page of the same file,
 * and the IPC interrupts both ways (the processor's rings of the modem go to
 * the peer, the peer's rings raise the modem's lines here). The board starts
 * the peer at reset, brings it back when it ends, and stops it with the run. */
#ifndef BOARD_MODEM_H
#define BOARD_MODEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The peer executable the next board_init starts; null (the default) runs
 * without a peer, the region laid out as the modem would. */
void board_modem_use_peer(const char *path);
/* The peer's process id, or -1 while none runs. */
int board_modem_peer_pid(void);
/* The hardware mutex registers (BOARD_TCSR_MUTEX_COUNT words, the owner's
 * id in the low byte), shared with the peer; tests that play the modem take
 * them through these as it does. */
volatile uint32_t *board_modem_mutex_words(void);
/* Times the peer ended during the run (the modem went down). */
uint32_t board_modem_down_count(void);
/* Times a peer came up, the first start included. */
uint32_t board_modem_up_count(void);

#ifdef __cplusplus
}
#endif

#endif
