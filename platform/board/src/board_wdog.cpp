// The watchdog block: counts board time in sleep-clock ticks from its last
// restart, barks (a pulse of its interrupt) at the bark time and bites (a
// chip reset, retained RAM written to the dump) at the bite time.
#include "board_wdog.h"

#include <stdio.h>

#include "board_internal.h"

namespace {

struct wdog_state {
  board_alarm alarm;
  uint32_t enable;
  uint32_t bark_time;
  uint32_t bite_time;
  uint64_t start;  // board count of the last restart (or of the enable)
  bool barked;     // the bark of this count was raised
  uint32_t frozen; // nested freezes; the count stands still while above 0
  uint64_t frozen_at;
  uint32_t kicks;
  uint32_t barks;
  // For a reset's record: the host time of the last restart, the count the
  // bark was raised at, and the due count and the count of the alarm's
  // last expiry (the alarm runs only when the processor polls the board).
  uint64_t start_host_ns;
  uint64_t barked_at;
  uint64_t alarm_due;
  uint64_t alarm_taken;
};
wdog_state g_wdog;

uint64_t counts_of(uint32_t ticks) { return (uint64_t)ticks * BOARD_COUNTS_PER_SECOND / BOARD_WDOG_HZ; }

uint64_t count_now() { return g_wdog.frozen ? g_wdog.frozen_at : board_clock_now(); }

uint32_t ticks_now() {
  if (!g_wdog.enable) return 0;
  uint64_t ticks = (count_now() - g_wdog.start) * BOARD_WDOG_HZ / BOARD_COUNTS_PER_SECOND;
  return ticks > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)ticks;
}

// Lock held. Raises what is due and arms the alarm for the next edge.
void update() {
  if (!g_wdog.enable || g_wdog.frozen) {
    board_alarm_clear(&g_wdog.alarm);
    return;
  }
  uint64_t now = board_clock_now();
  if (g_wdog.bite_time && now >= g_wdog.start + counts_of(g_wdog.bite_time)) {
    board_alarm_clear(&g_wdog.alarm);
    board_chip_reset("watchdog bite");
  }
  if (g_wdog.bark_time && !g_wdog.barked && now >= g_wdog.start + counts_of(g_wdog.bark_time)) {
    g_wdog.barked = true;
    g_wdog.barked_at = now;
    g_wdog.barks++;
    board_irq_pulse(BOARD_WDOG_BARK_IRQ);
  }
  uint64_t next = 0;
  if (g_wdog.bark_time && !g_wdog.barked) next = g_wdog.start + counts_of(g_wdog.bark_time);
  if (g_wdog.bite_time) {
    uint64_t bite = g_wdog.start + counts_of(g_wdog.bite_time);
    if (!next || bite < next) next = bite;
  }
  if (next) {
    board_alarm_set(&g_wdog.alarm, next);
  } else {
    board_alarm_clear(&g_wdog.alarm);
  }
}

void expired(board_alarm *alarm) {
  g_wdog.alarm_due = alarm->deadline;
  g_wdog.alarm_taken = board_clock_now();
  update();
}

void restart() {
  g_wdog.start = count_now();
  g_wdog.start_host_ns = board_host_ns();
  g_wdog.barked = false;
}

uint32_t wdog_read(void *, uint32_t offset, unsigned) {
  switch (offset) {
  case BOARD_WDOG_ENABLE: return g_wdog.enable;
  case BOARD_WDOG_STATUS: return ticks_now();
  case BOARD_WDOG_BARK_TIME: return g_wdog.bark_time;
  case BOARD_WDOG_BITE_TIME: return g_wdog.bite_time;
  default: return 0;
  }
}

void wdog_write(void *, uint32_t offset, uint32_t value, unsigned) {
  switch (offset) {
  case BOARD_WDOG_RESET:
    if (value & 1u) {
      g_wdog.kicks++;
      restart();
    }
    break;
  case BOARD_WDOG_ENABLE:
    if ((value & 1u) && !g_wdog.enable) restart();
    g_wdog.enable = value & 1u;
    break;
  case BOARD_WDOG_BARK_TIME: g_wdog.bark_time = value; break;
  case BOARD_WDOG_BITE_TIME: g_wdog.bite_time = value; break;
  default: return;
  }
  update();
}

const board_mmio_ops kWdogOps = {.read = wdog_read, .write = wdog_write};

void board_wdog_init() {
  g_wdog = wdog_state{};
  g_wdog.alarm.expire = expired;
  board_alarm_add(&g_wdog.alarm);
  board_mmio_add("APCS_WDOG", BOARD_WDOG_BASE, BOARD_WDOG_SIZE, &kWdogOps, nullptr);
}

void board_wdog_fini() { board_alarm_remove(&g_wdog.alarm); }

}  // namespace

extern const board_model board_model_wdog = {.name = "wdog", .init = board_wdog_init, .fini = board_wdog_fini};

extern "C" void board_wdog_freeze_locked(int frozen) {
  if (frozen) {
    if (g_wdog.frozen++ == 0) g_wdog.frozen_at = board_clock_now();
    update();
    return;
  }
  if (!g_wdog.frozen) return;
  // Thawed: the count goes on from where it stood.
  if (--g_wdog.frozen == 0) g_wdog.start += board_clock_now() - g_wdog.frozen_at;
  update();
}

void board_wdog_describe(char *out, size_t size) {
  if (!g_wdog.enable) {
    snprintf(out, size, "watchdog: off\n");
    return;
  }
  const uint64_t start = g_wdog.start;
  int n = snprintf(out, size, "watchdog: %s%.3f ms since the last kick (host %.3f ms), %u kicks, ",
                   g_wdog.frozen ? "frozen, " : "", board_ms_since(count_now(), start),
                   (double)(board_host_ns() - g_wdog.start_host_ns) / 1e6, g_wdog.kicks);
  if (n < 0 || (size_t)n >= size) return;
  out += n;
  size -= (size_t)n;
  if (g_wdog.barked) n = snprintf(out, size, "the bark raised at %.3f ms; ", board_counts_ms(g_wdog.barked_at - start));
  else n = snprintf(out, size, "the bark not raised; ");
  if (n < 0 || (size_t)n >= size) return;
  out += n;
  size -= (size_t)n;
  if (g_wdog.alarm_taken >= start && g_wdog.alarm_due >= start) {
    n = snprintf(out, size, "its alarm due at %.3f ms was taken %.3f ms late; ", board_counts_ms(g_wdog.alarm_due - start),
                 board_counts_ms(g_wdog.alarm_taken - g_wdog.alarm_due));
  } else {
    n = snprintf(out, size, "its alarm not taken since the kick; ");
  }
  if (n < 0 || (size_t)n >= size) return;
  out += n;
  size -= (size_t)n;
  uint64_t due = 0, raised = 0;
  board_clock_last_raise(&due, &raised);
  if (raised) {
    snprintf(out, size, "the clock's watcher last raised an alarm %.3f ms late, %.3f ms ago\n",
             board_counts_ms(raised - due), board_ms_since(board_clock_now(), raised));
  } else {
    snprintf(out, size, "no alarm raised by the clock's watcher\n");
  }
}

extern "C" uint32_t board_wdog_kicks(void) {
  board_lock_guard lock;
  uint32_t n = g_wdog.kicks;
  return n;
}

extern "C" uint32_t board_wdog_barks(void) {
  board_lock_guard lock;
  uint32_t n = g_wdog.barks;
  return n;
}
