// Exclusive-monitor atomics. The host has no load-exclusive/store-exclusive
// pair, so each thread keeps its own reservation (word and value loaded) and
// the exclusive store is a compare-and-swap against it: it fails whenever
// another thread or an interrupt handler changed the word in between, as the
// processor's monitor would.
#include "atomic_ops.h"

namespace {

struct reservation {
  uint32_t *word;
  uint32_t value;
  bool open;
};

// Interrupts run on the host thread they preempt; a handler's exclusive
// pair uses up this reservation, so the interrupted store fails and retries.
thread_local reservation tls_reservation;

void barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

}  // namespace

extern "C" uint32_t atomic_load_exclusive(uint32_t *word) {
  uint32_t value = __atomic_load_n(word, __ATOMIC_RELAXED);
  tls_reservation = {word, value, true};
  return value;
}

extern "C" uint32_t atomic_store_exclusive(uint32_t *word, uint32_t value) {
  reservation r = tls_reservation;
  tls_reservation.open = false;
  if (!r.open || r.word != word) return 1;
  return __atomic_compare_exchange_n(word, &r.value, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED) ? 0 : 1;
}

extern "C" uint32_t atomic_exchange(uint32_t *word, uint32_t value) {
  uint32_t old;
  barrier();
  do {
    old = atomic_load_exclusive(word);
  } while (atomic_store_exclusive(word, value));
  barrier();
  return old;
}

extern "C" uint32_t atomic_increment(uint32_t *word) { return atomic_add_fetch(word, 1); }

extern "C" uint32_t atomic_decrement(uint32_t *word) {
  uint32_t v;
  barrier();
  do {
    v = atomic_load_exclusive(word) - 1;
  } while (atomic_store_exclusive(word, v));
  barrier();
  return v;
}

extern "C" uint32_t atomic_and_or(uint32_t *word, uint32_t and_mask, uint32_t or_bits) {
  uint32_t v;
  barrier();
  do {
    v = (atomic_load_exclusive(word) & and_mask) | or_bits;
  } while (atomic_store_exclusive(word, v));
  barrier();
  return v;
}

extern "C" uint32_t atomic_compare_exchange(uint32_t *word, uint32_t expected, uint32_t value) {
  uint32_t cur;
  barrier();
  // A mismatch stores the current value back, which also closes the
  // reservation; a store that fails either way means a racing write: look
  // again.
  do {
    cur = atomic_load_exclusive(word);
  } while (atomic_store_exclusive(word, cur == expected ? value : cur));
  barrier();
  return cur == expected ? value : cur;
}

extern "C" uint32_t atomic_add_fetch(uint32_t *word, uint32_t amount) {
  uint32_t v;
  barrier();
  do {
    v = atomic_load_exclusive(word) + amount;
  } while (atomic_store_exclusive(word, v));
  barrier();
  return v;
}

extern "C" uint32_t atomic_load_word(const uint32_t *word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

extern "C" uint32_t atomic_set(uint32_t *word, uint32_t value) {
  do {
    (void)atomic_load_exclusive(word);
  } while (atomic_store_exclusive(word, value));
  return value;
}

extern "C" void atomic_inc(uint32_t *word) {
  uint32_t v;
  do {
    v = atomic_load_exclusive(word) + 1;
  } while (atomic_store_exclusive(word, v));
}

extern "C" void atomic_dec(uint32_t *word) {
  uint32_t v;
  do {
    v = atomic_load_exclusive(word) - 1;
  } while (atomic_store_exclusive(word, v));
}

extern "C" uint32_t atomic_cas(uint32_t *word, uint32_t expected, uint32_t value) {
  // Only a failed store is retried; a word that differs is an answer.
  for (;;) {
    if (atomic_load_exclusive(word) != expected) {
      tls_reservation.open = false;
      return 0;
    }
    if (atomic_store_exclusive(word, value) == 0) return 1;
  }
}

// The lockers look at the word before exchanging, and only every 64th pass,
// so a waiter does not keep writing a line the holder is using.
extern "C" int spin_lock(uint32_t *word, uint32_t value) {
  for (uint32_t pass = 0;; pass++)
    if (pass % 64 == 0 && atomic_load_word(word) == 0 && atomic_exchange(word, value) == 0) return 0;
}

extern "C" int spin_lock_bounded(uint32_t *word, uint32_t value) {
  for (uint32_t pass = 0; pass < 65; pass++)
    if (pass % 64 == 0 && atomic_load_word(word) == 0 && atomic_exchange(word, value) == 0) return 0;
  return -1;
}

extern "C" int spin_lock_exchange(uint32_t *word, uint32_t value) {
  while (atomic_exchange(word, value) != 0) {
  }
  return 0;
}

extern "C" int spin_try_lock(uint32_t *word, uint32_t value) { return atomic_exchange(word, value) == 0 ? 0 : -1; }
