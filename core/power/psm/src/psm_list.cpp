// The daemon's client list with each client's vote, the two pseudo-clients
// of the modem and the network state, the health-check flags, and the
// interval algorithm that turns every vote into one PSM time. Only the
// daemon's event task touches the list.
#include <string.h>

#include <initializer_list>

#include "psm_internal.h"

namespace {
// Newest entry first. Connected clients have descriptors from 0 up; the pseudo-clients have
// negative ones, and that sign is how the functions below tell them apart.
psm_list_node *g_head;
uint8_t g_last_nw_status;

psm_list_node *find(int32_t fd) {
  for (psm_list_node *n = g_head; n; n = n->next)
    if (n->client_fd == fd) return n;
  return nullptr;
}

// Zero in either time means no vote, so a client cannot vote for an interval that starts at 0.
bool holds_vote(const psm_list_node *n) { return n->start_psm_time != 0 && n->end_psm_time != 0; }

// The client stays in the list without a vote, which makes psm_list_check_all_clients_ready refuse
// PSM until it votes again.
void clear_vote(psm_list_node *n) {
  n->wakeup_type = 0;
  n->active_time = 0;
  n->start_psm_time = 0;
  n->end_psm_time = 0;
  n->arrival_time = 0;
}

// A failed clock read gives 0, the same value psm_list_check_client_voted reads as "has not
// voted".
uint32_t now_or_zero() {
  uint32_t now = 0;
  if (psm_rtc_get_time(&now) != 0) now = 0;
  return now;
}

// The zeroed node holds no vote yet, so merely adding a client holds PSM back until its times are
// filled in.
psm_list_node *push(int32_t fd) {
  auto *n = static_cast<psm_list_node *>(psm_os_malloc(sizeof(psm_list_node)));
  if (!n) return nullptr;
  memset(n, 0, sizeof *n);
  n->client_fd = fd;
  n->next = g_head;
  g_head = n;
  return n;
}

void unlink_node(psm_list_node *victim) {
  // Walking the links rather than the nodes lets the head and a middle node be removed by the same
  // assignment.
  for (psm_list_node **p = &g_head; *p; p = &(*p)->next) {
    if (*p == victim) {
      *p = victim->next;
      psm_os_free(victim);
      return;
    }
  }
}

// Seconds from now of a calendar-form time.
uint32_t julian_to_rel(const pm_rtc_julian &j, uint32_t now) { return pm_rtc_app_julian_to_secs(&j) - now; }
}  // namespace

// Adding a descriptor that is already listed succeeds and keeps its vote.
int psm_list_add_newclient(int32_t client_fd) {
  if (find(client_fd)) {
    PSM_LOG_MED("client with client_fd - %d already exist", (int)client_fd);
    return 0;
  }
  if (!push(client_fd)) {
    PSM_LOG_ERR("failed to allocate memory for newclient node");
    return -1;
  }
  return 0;
}

int psm_list_remove_client(int32_t client_fd) {
  psm_list_node *n = find(client_fd);
  if (!n) return -1;
  unlink_node(n);
  return 0;
}

int psm_list_update_info(int32_t client_fd, uint32_t active, uint32_t start, uint32_t end, int32_t wakeup_type) {
  psm_list_node *n = find(client_fd);
  if (!n) return -1;
  n->active_time = active;
  n->start_psm_time = start;
  n->end_psm_time = end;
  n->wakeup_type = wakeup_type;
  // Start and end are seconds counted from this moment; psm_list_adjust_psm_time later subtracts
  // the time passed since.
  n->arrival_time = now_or_zero();
  PSM_LOG_MED("Updated active time %d, start_psm time %d end_psm_time %d arrival time %d", (int)active, (int)start,
              (int)end, (int)n->arrival_time);
  return 0;
}

int psm_list_reset_timeinfo(int32_t client_fd) {
  // An unknown client is no error here, unlike in psm_list_update_info.
  if (psm_list_node *n = find(client_fd)) clear_vote(n);
  return 0;
}

void psm_list_reset_all_clients_timeinfo(void) {
  for (psm_list_node *n = g_head; n; n = n->next) clear_vote(n);
}

int psm_list_get_number_of_clients(int include_pseudo) {
  int count = 0;
  for (psm_list_node *n = g_head; n; n = n->next)
    if (include_pseudo || n->client_fd >= 0) count++;
  PSM_LOG_LOW("Count of clients - %d", count);
  return count;
}

int psm_list_add_auto_ready_info(uint32_t tau_seconds) {
  PSM_LOG_MED("Time in PSM recieved in indication is: %d", (int)tau_seconds);
  // A zero time withdraws the modem's entry altogether. Kept with zero times, it would count as a
  // client without a vote and block PSM.
  if (tau_seconds == 0) {
    PSM_LOG_MED("Zero PSM Time, Special case. Skip adding in list");
    psm_list_remove_client(PSM_AUTO_READY_FD);
    return 0;
  }
  psm_list_node *n = find(PSM_AUTO_READY_FD);
  if (n) {
    PSM_LOG_MED("Auto ready entry already available");
  } else {
    n = push(PSM_AUTO_READY_FD);
    if (!n) return -1;
    n->wakeup_type = 1;
    n->active_time = 0;
  }
  // Equal start and end make the entry a single point: when the optimal interval takes it in, the
  // end cannot lie past the modem's own time.
  n->start_psm_time = tau_seconds;
  n->end_psm_time = tau_seconds;
  n->arrival_time = now_or_zero();
  return 0;
}

int psm_list_add_oos_info(uint32_t duration, int32_t wakeup_type) {
  psm_list_node *n = find(PSM_OOS_FD);
  if (n) {
    PSM_LOG_MED("OOS information already available. Updating");
  } else {
    n = push(PSM_OOS_FD);
    if (!n) {
      PSM_LOG_ERR("failed to allocate memory for OOS node");
      return -1;
    }
    n->wakeup_type = wakeup_type;
  }
  n->start_psm_time = duration;
  n->end_psm_time = duration;
  n->arrival_time = now_or_zero();
  return 0;
}

uint8_t psm_list_get_last_nw_status(void) { return g_last_nw_status; }
void psm_list_set_last_nw_status(uint8_t status) { g_last_nw_status = status; }

// Turns each vote into what is left of it. A vote of 600 to 900 taken at 1000 leaves 400 to 700 at
// 1200; at 1600 its start has been reached and the vote is dropped. The functions that judge or
// combine votes call this first, because rem_start and rem_end are right just for the moment of
// the call. The result is that of the clock read, or -1 for an empty list.
int psm_list_adjust_psm_time(void) {
  if (!g_head) return -1;
  uint32_t now = 0;
  int rc = psm_rtc_get_time(&now);
  for (psm_list_node *n = g_head; n; n = n->next) {
    if (!holds_vote(n)) continue;
    uint32_t elapsed = now - n->arrival_time;
    if (elapsed < n->start_psm_time && elapsed < n->end_psm_time) {
      n->rem_start = n->start_psm_time - elapsed;
      n->rem_end = n->end_psm_time - elapsed;
    } else {
      // An expired vote ends up like none at all: the client must vote again before PSM is
      // possible. The cleared arrival time is what psm_list_check_client_voted looks at.
      n->active_time = n->start_psm_time = n->end_psm_time = n->rem_start = n->rem_end = n->arrival_time = 0;
    }
  }
  return rc;
}

int psm_list_check_all_clients_ready(void) {
  // Expiry comes first, since it can take away a vote that was still there at the previous check.
  psm_list_adjust_psm_time();
  if (!g_head) {
    PSM_LOG_MED("No clients registered... No need to enter PSM mode");
    return -1;
  }
  // The pseudo-clients are tested too, so a modem or network entry without times holds PSM back
  // just as a client does.
  for (psm_list_node *n = g_head; n; n = n->next) {
    if (!holds_vote(n)) {
      PSM_LOG_MED("client_fd - %d is not yet ready to enter PSM mode", (int)n->client_fd);
      return -1;
    }
  }
  return 0;
}

int psm_list_check_client_voted(int32_t client_fd) {
  psm_list_adjust_psm_time();
  if (!g_head) {
    PSM_LOG_MED("No clients registered... Client did not vote previously");
    return 0;
  }
  psm_list_node *n = find(client_fd);
  // The arrival time is enough as a test because the adjustment above has already zeroed it for
  // expired votes.
  if (n && n->arrival_time != 0) {
    PSM_LOG_MED("client_fd - %d already voted valid PSM at %d", (int)client_fd, (int)n->arrival_time);
    return 1;
  }
  return 0;
}

// Zero comes back when no client gave an active time. On an empty list the output is left as it
// was.
int psm_list_get_max_active_time(uint32_t *out) {
  if (!g_head || !out) return -1;
  uint32_t max = g_head->active_time;
  for (psm_list_node *n = g_head; n; n = n->next)
    if (n->active_time != 0 && n->active_time > max) max = n->active_time;
  *out = max;
  PSM_LOG_MED("max active time - %d", (int)max);
  return 0;
}

int psm_list_send_psmstatus_to_allclients(int32_t status, int32_t reason) {
  if (!g_head) {
    PSM_LOG_MED("No clients registered... No need to send psm status");
    return 0;
  }
  int rc = 0;
  for (psm_list_node *n = g_head; n; n = n->next) {
    // A pseudo-client has no connection to send to.
    if (n->client_fd < 0) continue;
    // One failed send does not end the round; the value returned is that of the last client tried.
    rc = psm_core_send_psm_status(n->client_fd, status, reason);
    if (rc != 0) PSM_LOG_ERR("Failed to update status to client with fd - %d", (int)n->client_fd);
  }
  return rc;
}

// Opens a health-check round by marking the clients that have no vote. An answer clears the mark
// through psm_list_client_healthcheck, and psm_list_handle_healthcheck then treats those still
// marked as failed.
void psm_list_reset_healthcheck_flag(void) {
  for (psm_list_node *n = g_head; n; n = n->next)
    if (n->start_psm_time == 0 && n->end_psm_time == 0) n->healthcheck_pending = 1;
}

void psm_list_client_healthcheck(int32_t client_fd) {
  for (psm_list_node *n = g_head; n; n = n->next)
    if (n->client_fd == client_fd) n->healthcheck_pending = 0;
}

int psm_list_handle_healthcheck(void) {
  if (!g_head) {
    PSM_LOG_MED("No clients registered...");
    return 0;
  }
  int rc = 0;
  for (psm_list_node *n = g_head; n; n = n->next) {
    // The sign test keeps pseudo-clients out, although the reset above marks them like any node
    // without times.
    if (n->client_fd < 0 || n->healthcheck_pending != 1) continue;
    PSM_LOG_MED("client_fd - %d health check failed", (int)n->client_fd);
    psm_list_healthcheck_failure(n->client_fd);
    rc = -1;
  }
  return rc;
}

// Votes on behalf of a client that did not answer: the out-of-service duration as both start and
// end, with wakeup type 1. With a nonzero duration that vote stops the silent client from holding
// PSM back for the rest.
void psm_list_healthcheck_failure(int32_t client_fd) {
  uint32_t oos = psm_nexo_get_oos_duration();
  if (psm_list_update_info(client_fd, 0, oos, oos, 1) != 0)
    PSM_LOG_ERR("Failed to find client with fd - %d", (int)client_fd);
}

const psm_list_node *psm_list_head(void) { return g_head; }

void psm_list_free_all(void) {
  while (g_head) unlink_node(g_head);
}

void psm_list_reset_state(void) {
  g_head = nullptr;  // a fresh boot's heap: the old nodes went with it
  g_last_nw_status = 0;
}

// ---- the interval algorithm -------------------------------------------------------

void psm_client_sort_intervals(psm_interval_group *group) {
  if (!group || !group->intervals) {
    PSM_LOG_ERR("Invalid group intervals passed");
    return;
  }
  // Insertion sort: a group holds one interval a client.
  for (int32_t i = 1; i < group->count; i++) {
    psm_interval key = group->intervals[i];
    int32_t j = i - 1;
    // The strict comparison leaves intervals with equal starts in their order and stops the
    // shifting early.
    while (j >= 0 && group->intervals[j].start_time.seconds > key.start_time.seconds) {
      group->intervals[j + 1] = group->intervals[j];
      j--;
    }
    group->intervals[j + 1] = key;
  }
}

int psm_client_convert_julian_sec(psm_interval_group *group) {
  if (!group || !group->intervals) return PSM_ERR_INVALID_INTERVAL;
  bool any = false;
  for (int32_t i = 0; i < group->count; i++)
    any = any || !group->intervals[i].start_time.in_seconds || !group->intervals[i].end_time.in_seconds;
  // With all times already in seconds, as psm_list_make_interval_group builds them, the clock is
  // not read.
  if (!any) return 0;
  pm_rtc_julian j{};
  int rc = pm_rtc_rw_cmd(1, &j);
  // One clock reading serves the whole group, so the converted times share the same zero and can
  // be compared.
  uint32_t now = rc == 0 ? pm_rtc_app_julian_to_secs(&j) : 0;
  for (int32_t i = 0; i < group->count; i++) {
    for (psm_time_record *t : {&group->intervals[i].start_time, &group->intervals[i].end_time}) {
      if (t->in_seconds) continue;
      t->seconds = julian_to_rel(t->julian, now);
      t->in_seconds = 1;
    }
  }
  return rc;
}

// Finds the overlap that begins with the earliest interval. From (100,400), (200,300) and
// (350,500) it starts with (100,400), narrows to (200,300) at the second and stops at the third,
// because 350 is past 300. The group is sorted in place, and psm_list_get_psm_time relies on that
// order afterwards.
extern "C" int psm_client_optimal_interval(int32_t, psm_interval_group *group, psm_interval *result) {
  if (!group || !result || !group->intervals || group->count <= 0) return PSM_ERR_INVALID_INTERVAL;
  for (int32_t i = 0; i < group->count; i++) {
    const psm_interval &v = group->intervals[i];
    if (v.end_time.seconds < v.start_time.seconds) {
      PSM_LOG_ERR("Interval number %d passed invalid interval. Start: %d, End: %d", (int)i, (int)v.start_time.seconds,
                  (int)v.end_time.seconds);
      return PSM_ERR_INVALID_INTERVAL;
    }
  }
  psm_client_convert_julian_sec(group);
  psm_client_sort_intervals(group);
  for (int32_t i = 0; i < group->count; i++)
    PSM_LOG_LOW("Interval number %d Start: %d", (int)i, (int)group->intervals[i].start_time.seconds);
  auto *best = static_cast<psm_interval *>(psm_os_malloc(sizeof(psm_interval)));
  if (!best) {
    PSM_LOG_ERR("Failed to allocate memory for optimal_interval struct");
    return PSM_ERR_INVALID_INTERVAL;
  }
  *best = group->intervals[0];
  for (int32_t i = 1; i < group->count; i++) {
    const psm_interval &v = group->intervals[i];
    // Intervals that merely touch do not overlap. Since the starts are sorted, no later interval
    // could overlap once this one does not.
    if (v.start_time.seconds >= best->end_time.seconds) break;
    best->start_time = v.start_time;
    if (v.end_time.seconds < best->end_time.seconds) best->end_time = v.end_time;
    // One merged interval that wants the modem is enough to make the common wake-up want it.
    if (v.wakeup_type == 1) best->wakeup_type = 1;
  }
  *result = *best;
  psm_os_free(best);
  PSM_LOG_MED("Optimal interval: PSM: (%u,%u) and wakeup type: %d", (unsigned)result->start_time.seconds,
              (unsigned)result->end_time.seconds, (int)result->wakeup_type);
  return 0;
}

// Three step sizes, each reaching 31 steps: 2 s up to 62, 60 s up to 1860 and 360 s up to 11160.
// So 62 and 120 pass, while 64 and 90 fall between the steps and fail.
int psm_client_is_active_time_compliant(uint32_t s) {
  bool ok = (s <= 62 && s % 2 == 0) || (s >= 120 && s <= 1860 && s % 60 == 0) ||
            (s >= 2160 && s <= 11160 && s % 360 == 0);
  if (ok) PSM_LOG_MED("Valid Active time passed: %d", (int)s);
  else PSM_LOG_ERR("Invalid Active time passed: %d", (int)s);
  return ok ? 0 : -1;
}

// Copies the remaining times, so psm_list_adjust_psm_time must have run before. The pseudo-clients
// are included, and on success the caller owns the array and frees it.
int psm_list_make_interval_group(psm_interval_group *group) {
  if (!group) return -1;
  int count = psm_list_get_number_of_clients(1);
  if (count == 0) {
    PSM_LOG_MED("No clients present.. Exit");
    return -1;
  }
  auto *intervals = static_cast<psm_interval *>(psm_os_malloc(sizeof(psm_interval) * (uint32_t)count));
  if (!intervals) {
    PSM_LOG_ERR("Failed to allocate memory for list_intervals array");
    return -1;
  }
  memset(intervals, 0, sizeof(psm_interval) * (uint32_t)count);
  int i = 0;
  for (psm_list_node *n = g_head; n; n = n->next, i++) {
    intervals[i].start_time.in_seconds = 1;
    intervals[i].start_time.seconds = n->rem_start;
    intervals[i].end_time.in_seconds = 1;
    intervals[i].end_time.seconds = n->rem_end;
    intervals[i].wakeup_type = n->wakeup_type ? 1 : 0;
  }
  group->count = count;
  group->intervals = intervals;
  return 0;
}

// Chooses one PSM time from the votes. The outputs are written on success alone, and either
// pointer may be null.
int psm_list_get_psm_time(uint32_t *psm_time, uint32_t *load_modem) {
  psm_list_adjust_psm_time();
  if (!g_head) return -1;
  psm_interval_group group{0, nullptr};
  if (psm_list_make_interval_group(&group) != 0) {
    PSM_LOG_MED("PSM client get optimal interval return value %d", -1);
    return -1;
  }
  const int count = group.count;
  psm_interval best{};
  int result = -1;
  int rc = psm_client_optimal_interval(0, &group, &best);
  PSM_LOG_MED("PSM client get optimal interval return value %d", rc);
  if (rc == 0) {
    const psm_interval *next = nullptr;
    for (int i = 0; i < count; i++) {
      // Takes the first later start in the sorted group, which is the next wake-up left outside
      // the chosen interval.
      if (group.intervals[i].start_time.seconds > best.start_time.seconds) {
        next = &group.intervals[i];
        break;
      }
    }
    uint32_t t;
    if (!next) {
      PSM_LOG_MED("No next wakeup interval");
      t = best.start_time.seconds;
    } else {
      PSM_LOG_MED("Next wakeup interval start %u end %u", (unsigned)next->start_time.seconds,
                  (unsigned)next->end_time.seconds);
      // With a best interval of (200,300), a next start of 350 and a pull duration of 100, the gap
      // of 50 is small enough to sleep on to 300. A next start of 600 leaves a gap of 300, and 200
      // is used. The subtraction cannot wrap: an interval left out of the overlap starts at or
      // after the best end.
      t = next->start_time.seconds - best.end_time.seconds <= psm_state().pull_default_duration
              ? best.end_time.seconds
              : best.start_time.seconds;
    }
    PSM_LOG_MED("least psm time before bootup adjustment- %u", (unsigned)t);
    uint32_t now = 0;
    rc = psm_rtc_get_time(&now);
    if (rc != 0) {
      PSM_LOG_ERR("Failed to retrieve RTC time");
      result = rc;
    } else if (t == 0) {
      PSM_LOG_ERR("Adjusted psm time is negative");
    } else {
      if (psm_time) *psm_time = t;
      if (load_modem) *load_modem = best.wakeup_type ? 1 : 0;
      result = 0;
    }
  }
  // The success and failure paths above meet here, so the array is freed once.
  psm_os_free(group.intervals);
  PSM_LOG_LOW("Exit with return value %d", result);
  return result;
}
