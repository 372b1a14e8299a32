/* The interrupt mask and restore pair of the kernel layer. */
#ifndef VEKT_INTLOCK_H
#define VEKT_INTLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Masks IRQ; returns the previous interrupt posture for vekt_int_unlock.
 * Pairs nest: only the outermost unlock unmasks. */
uint32_t vekt_int_lock(void);
void vekt_int_unlock(uint32_t status);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Masks interrupts for its scope and restores the posture it found. */
class vekt_int_lock_guard {
 public:
  vekt_int_lock_guard() : saved_(vekt_int_lock()) {}
  ~vekt_int_lock_guard() { vekt_int_unlock(saved_); }
  vekt_int_lock_guard(const vekt_int_lock_guard &) = delete;
  vekt_int_lock_guard &operator=(const vekt_int_lock_guard &) = delete;

 private:
  uint32_t saved_;
};
#endif

#endif
