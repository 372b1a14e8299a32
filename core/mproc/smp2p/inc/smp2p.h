/* SMP2P: named 32-bit state words between this processor and each remote
 * one. Each side publishes its outbound entries in its own shared-memory
 * item towards the other and rings it on every change. */
#ifndef SMP2P_H
#define SMP2P_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SMP2P_NAME_SIZE 16u
#define SMP2P_MAX_REMOTE 6u
#define SMP2P_REMOTE_MODEM 1u
#define SMP2P_OUT_ENTRIES 16u
#define SMP2P_IN_ENTRIES_MAX 1024u
#define SMP2P_ITEM_SIZE 340u /* 20-byte header and 16 entries of 20 bytes */

#define SMP2P_EOK 0
#define SMP2P_ENOMEM (-1)
#define SMP2P_EINVAL (-2)
#define SMP2P_ENOTOPEN (-3)  /* the link is not open: the entry waits */
#define SMP2P_EFULL (-4)     /* too many entries waiting, or the item is full */
#define SMP2P_EEXIST (-5)
#define SMP2P_ENOENT (-6)    /* the remote has no such entry yet: the registration waits */

/* smp2p_modify flags. */
#define SMP2P_FLAGS_NO_INTR 0x1u
#define SMP2P_FLAGS_NO_LOCK 0x2u

typedef struct smp2p_context smp2p_context_type;

/* Start-up entry "smp2p". */
void smp2p_init(void);
int32_t smp2p_create(smp2p_context_type **ctx, uint32_t remote, const char *name);
int32_t smp2p_register(smp2p_context_type **ctx, uint32_t remote, const char *name);
int32_t smp2p_modify(smp2p_context_type *ctx, uint32_t clear_mask, uint32_t set_mask, uint32_t flags);
int32_t smp2p_read(smp2p_context_type *ctx, uint32_t *value);
/* The error path's read: takes no lock (interrupts masked, or in an
 * interrupt handler) and logs nothing. */
int32_t smp2p_read_nolock(smp2p_context_type *ctx, uint32_t *value);
int32_t smp2p_wait(smp2p_context_type *ctx);
int32_t smp2p_wait_multiple(smp2p_context_type **ctx, uint32_t count, uint32_t *index);

#ifdef __cplusplus
}
#endif

#endif
