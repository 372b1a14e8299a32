/* The DAL global context: a 4 KB area of shared memory that every processor
 * (and the boot loader before them) sees, holding small named records under
 * a lock of a hardware mutex and a spin word. */
#ifndef DALGLBCTXT_H
#define DALGLBCTXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DALGLBCTXT_SMEM_ITEM 404u
#define DALGLBCTXT_SMEM_SIZE 8192u
#define DALGLBCTXT_AREA_SIZE 4096u
#define DALGLBCTXT_NAME_LEN 12u
#define DALGLBCTXT_SPINLOCK_NAME "dalspinlock"

/* The header of every entry; the entry's data follows it. */
typedef struct {
  uint32_t size; /* of the whole entry, a multiple of 16; 0 ends the list */
  char name[DALGLBCTXT_NAME_LEN]; /* NUL-padded, at most 11 characters */
  uint32_t lock; /* 1 while a processor holds the spin lock (first entry) */
  uint32_t owner_words[2];
  uint32_t reserved; /* cleared at creation */
} DALGLBCTXT_HDR;

/* 0, or -1 when shared memory has no room for the area or the lock cannot
 * be taken. */
int DALGLBCTXT_Init(void);
/* The entry of that name, created with the size rounded up to 16 when it
 * does not exist; -1 when there is no room. A name matches an entry that
 * starts with its first 11 characters. */
int DALGLBCTXT_AllocCtxt(const char *name, uint32_t size, uint32_t flags, void **entry);
/* 0 and the entry, or -1 (entry null) when absent. */
int DALGLBCTXT_FindCtxt(const char *name, void **entry);
/* Excludes this processor's other threads and the other processors; -1
 * when the cross-processor lock stays held elsewhere for about half a
 * second. */
int DALGLBCTXT_Lock(void);
void DALGLBCTXT_Unlock(void);

#ifdef __cplusplus
}
#endif

#endif
