// Interval timers of the stack, run by "timer tick", and the buffer-pool
// profiles that rebuild the pools in force.
#include <string.h>

#include "net_os.h"
#include "net_pkt.h"

namespace {

net_timer g_timers[10];
net_timer *g_active;

constexpr net_pool_pair kProfile1[] = {{16, 128}, {30, 512}, {32, 2020}};
constexpr net_pool_pair kProfile2[] = {{4, 128}, {8, 512}, {6, 1520}};
constexpr net_pool_pair kProfile3[] = {{4, 128}, {8, 512}};

uint8_t g_profile = 2;
net_pool_pair *g_user;
uint32_t g_user_pairs;
const net_pool_pair *g_in_force = kProfile1;
uint32_t g_in_force_pairs = 3;

bool passed(uint32_t t, uint32_t now) { return static_cast<int32_t>(t - now) <= 0; }

void unlink(net_timer *t) {
  for (net_timer **p = &g_active; *p; p = &(*p)->next)
    if (*p == t) {
      *p = t->next;
      t->next = nullptr;
      return;
    }
}

void insert(net_timer *t) {
  net_timer **p = &g_active;
  while (*p && !(static_cast<int32_t>((*p)->due - t->due) > 0)) p = &(*p)->next;
  t->next = *p;
  *p = t;
}

bool active(const net_timer *t) {
  for (const net_timer *a = g_active; a; a = a->next)
    if (a == t) return true;
  return false;
}

void list_of(uint32_t profile, const net_pool_pair **list, uint32_t *pairs) {
  switch (profile) {
  case 1: *list = kProfile1; *pairs = 3; break;
  case 2: *list = kProfile2; *pairs = 3; break;
  case 3: *list = kProfile3; *pairs = 2; break;
  default: *list = g_user; *pairs = g_user_pairs; break;
  }
}

}  // namespace

extern "C" net_timer *net_timer_add(void (*callback)(void *), uint32_t period_ms, void *arg) {
  if (!g_active) net_task_wake(NET_TASK_TIMER_TICK);
  for (net_timer &t : g_timers) {
    if (t.callback) continue;
    uint32_t now = net_cticks();
    t.callback = callback;
    t.arg = arg;
    t.period = NET_MS_TO_CTICKS(period_ms);
    t.due = now + t.period;
    t.last_run = now - 1;
    insert(&t);
    return &t;
  }
  return nullptr;
}

extern "C" int net_timer_set_period(net_timer *timer, uint32_t period_ms) {
  timer->period = period_ms == 0x7FFFFFFFu ? period_ms : NET_MS_TO_CTICKS(period_ms);
  unlink(timer);
  timer->due = net_cticks() + timer->period;
  insert(timer);
  return 0;
}

extern "C" int net_timer_remove(net_timer *timer) {
  if (!timer || !active(timer)) return NET_ERR_PARAM;
  unlink(timer);
  memset(timer, 0, sizeof *timer);
  return 0;
}

extern "C" void net_timer_run(void) {
  uint32_t now = net_cticks();
  while (g_active && passed(g_active->due, now) && g_active->last_run != now) {
    net_timer *t = g_active;
    t->last_run = now;
    unlink(t);
    t->due = now + t->period;
    insert(t);
    t->callback(t->arg);
  }
}

extern "C" int net_timer_any(void) { return g_active != nullptr; }

extern "C" int net_pool_list_create(const net_pool_pair *list, uint32_t pair_count) {
  int rc = 0;
  net_lock(NET_LOCK_POOLS, -1);
  for (uint32_t i = 0; i < pair_count && rc >= 0; i++)
    if (list[i].count > 0 && list[i].size > 0) rc = net_pkt_pool_add(list[i].size, list[i].count);
  net_unlock(NET_LOCK_POOLS);
  return rc < 0 ? rc : 0;
}

extern "C" int net_pool_list_release(const net_pool_pair *list, uint32_t pair_count) {
  int rc = 0;
  net_lock(NET_LOCK_POOLS, -1);
  for (uint32_t i = 0; i < pair_count && rc >= 0; i++)
    if (list[i].count > 0 && list[i].size > 0) rc = net_pkt_pool_hold(list[i].size, list[i].count, 1);
  net_unlock(NET_LOCK_POOLS);
  return rc < 0 ? rc : 0;
}

extern "C" int net_pool_profile_get(const net_pool_pair **list, uint32_t *pair_count, uint8_t *profile) {
  list_of(g_profile, list, pair_count);
  *profile = g_profile;
  return 0;
}

extern "C" int net_pool_profile_set(uint32_t profile) {
  if (profile < 1 || profile > 3) return -1;
  if (profile == g_profile) return 0;
  if (net_pool_list_release(g_in_force, g_in_force_pairs) != 0) return -1;
  if (g_profile == 4) {
    net_free(g_user);
    g_user = nullptr;
    g_user_pairs = 0;
  }
  g_profile = static_cast<uint8_t>(profile);
  list_of(profile, &g_in_force, &g_in_force_pairs);
  return net_pool_list_create(g_in_force, g_in_force_pairs) == 0 ? 0 : -1;
}

extern "C" int net_pool_profile_set_user(const net_pool_pair *list, uint32_t pair_count) {
  if (!list || pair_count < 1 || pair_count > 3) return -1;
  for (uint32_t i = 0; i < pair_count; i++)
    if (list[i].size % 4 != 0) return -1;
  net_pool_pair *copy = g_user;
  if (pair_count != g_user_pairs || !copy) {
    copy = static_cast<net_pool_pair *>(net_zalloc(8u * pair_count));
    if (!copy) return -1;
  }
  if (net_pool_list_release(g_in_force, g_in_force_pairs) != 0) {
    if (copy != g_user) net_free(copy);
    return -1;
  }
  memcpy(copy, list, 8u * pair_count);
  if (copy != g_user) net_free(g_user);
  g_user = copy;
  g_user_pairs = pair_count;
  g_in_force = g_user;
  g_in_force_pairs = pair_count;
  g_profile = 4;
  return net_pool_list_create(g_in_force, g_in_force_pairs) == 0 ? 0 : -1;
}

// The list the start-up builds its pools from.
const net_pool_pair *net_pool_in_force(uint32_t *pairs) {
  *pairs = g_in_force_pairs;
  return g_in_force;
}

void net_timers_reset(void) {
  memset(g_timers, 0, sizeof g_timers);
  g_active = nullptr;
  net_free(g_user);
  g_user = nullptr;
  g_user_pairs = 0;
  g_profile = 2;
  g_in_force = kProfile1;
  g_in_force_pairs = 3;
}
