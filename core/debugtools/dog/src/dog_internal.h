// What the watchdog's task and its hardware layer share.
#ifndef DOG_INTERNAL_H
#define DOG_INTERNAL_H

void dog_hw_reset_state();
void dog_hw_program();
// Pauses (keeping the remaining time) or resumes the task's kick timer.
void dog_kick_timer_pause(bool pause);
// A fresh boot for tests that bring the board up more than once.
void dog_reset_state();

#endif
