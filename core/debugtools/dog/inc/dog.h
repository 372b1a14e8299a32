/* The watchdog: the hardware watchdog's kick, enable and forced bite, and the
 * task "dog" that kicks it every 100 ms and checks its registered clients
 * once a second. A client that stops reporting is a fatal error naming its
 * slot. */
#ifndef DOG_H
#define DOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DOG_CLIENT_SLOTS 15u
#define DOG_NAME_SIZE 21u
#define DOG_HANDLE_XOR 0x600DF1D0u
#define DOG_KICK_PERIOD_MS 100u
#define DOG_STARTUP_GUARD_MS 40000u

/* Hardware values in counter ticks. */
#define DOG_BARK_TIME 0x3000u
#define DOG_BITE_TIME 0x31F3u
#define DOG_BARK_IRQ 19u

typedef uint32_t dog_handle;

typedef struct {
  char name[DOG_NAME_SIZE]; /* blanks in a free slot */
  uint32_t countdown;       /* seconds left; 0xFFFFFFFF free */
  uint32_t timeout;         /* seconds; 0 never overdue */
  uint32_t key;             /* 0xFFFFFFFF free */
  uint8_t blocked;
  uint8_t reserved;
} dog_client;

extern dog_client dog_client_table[DOG_CLIENT_SLOTS];

/* Start-up entries "dog_init" and the task "dog". */
void dog_init(void);
void dog_task(uint32_t argument);

dog_handle dog_register(uint32_t key, uint32_t timeout_ms);
void dog_deregister(dog_handle handle);
void dog_client_report(dog_handle handle);
uint32_t dog_get_report_period(dog_handle handle);
void dog_set_blocked(dog_handle handle);
void dog_set_unblocked(dog_handle handle);

/* The hardware layer. dog_hw_kick masks IRQs around the kick; the error
 * path, already masked, uses dog_hw_kick_nolock. */
void dog_hw_kick(void);
void dog_hw_kick_nolock(void);
void dog_hw_enable(uint8_t off);
/* The watchdog's mode switch: mode 0 re-arms the hardware watchdog's
 * registers directly (enable, bite time, a kick). No other mode is this
 * system's: it changes nothing. */
void dog_set_mode(uint32_t mode);
void dog_force_bite(void);
/* 1 once dog_force_bite has made every later kick ineffective. */
uint8_t dog_hw_no_kick(void);

void dog_report_dump(void (*out)(const char *line));

/* One per-second pass over the clients, as the task makes it. */
void dog_check_clients(void);

#ifdef __cplusplus
}
#endif

#endif
