/* Atomic read-modify-write operations and spin locks on one 32-bit word,
 * each a retry loop of exclusive load and exclusive store. */
#ifndef ATOMIC_OPS_H
#define ATOMIC_OPS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the word and opens this processor's exclusive reservation on it. */
uint32_t atomic_load_exclusive(uint32_t *word);
/* Stores value only while the reservation taken by the last exclusive load
 * of this word still holds: 0 when stored, 1 when not (load again). Either
 * way the reservation is used up. */
uint32_t atomic_store_exclusive(uint32_t *word, uint32_t value);

/* With memory barriers. */
uint32_t atomic_exchange(uint32_t *word, uint32_t value);       /* the previous value */
uint32_t atomic_increment(uint32_t *word);                      /* the new value */
uint32_t atomic_decrement(uint32_t *word);                      /* the new value */
uint32_t atomic_and_or(uint32_t *word, uint32_t and_mask, uint32_t or_bits); /* the new value */
/* value when stored, else the word's current value. */
uint32_t atomic_compare_exchange(uint32_t *word, uint32_t expected, uint32_t value);
uint32_t atomic_add_fetch(uint32_t *word, uint32_t amount);     /* the new value */
uint32_t atomic_load_word(const uint32_t *word);

/* Without memory barriers, for the tracer's simple-event port pool. */
uint32_t atomic_set(uint32_t *word, uint32_t value); /* value */
void atomic_inc(uint32_t *word);
void atomic_dec(uint32_t *word);
/* 1 when stored, 0 when the word differed from expected. */
uint32_t atomic_cas(uint32_t *word, uint32_t expected, uint32_t value);

/* Spin locks: 0 is free; the locker stores its own non-zero value. */
int spin_lock(uint32_t *word, uint32_t value);          /* 0 */
int spin_lock_bounded(uint32_t *word, uint32_t value);  /* 0, or -1 after 65 passes */
int spin_lock_exchange(uint32_t *word, uint32_t value); /* 0 */
int spin_try_lock(uint32_t *word, uint32_t value);      /* 0, or -1 when held */

#ifdef __cplusplus
}
#endif

#endif
