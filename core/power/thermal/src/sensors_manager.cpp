// The sensors manager: a thread per sensor that waits (for the TSENS
// threshold interrupt, or a polling interval), reads, and tells the clients
// whose window the reading left. The TSENS and ADC sensor kinds are here.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "adc.h"
#include "dal.h"
#include "diag_log.h"
#include "err.h"
#include "memheap.h"
#include "thermal_internal.h"
#include "tsens.h"

namespace {

// Registers the target sensors and serves their clients' threshold requests. Registration runs a
// tgt_sensor's setup hook, wraps it in a sensor, lists that in g and starts sensor_monitor on it.
// A client is tied to a sensor by name and then arms a request; update_active_thresh merges the
// armed requests of one sensor into a single window, hands it to the update_thresholds hook and
// wakes the thread. Readings go to sensor_notify, which disarms the requests it answers and merges
// the rest again. g.mutex guards the client lists and requests, so sensors_manager_init has to run
// before registration.
struct manager {
  sensor *list;
  uint32_t count;
  uint8_t thread_counter;
  vekt_mutex_t mutex;
  bool ready;
};
manager g;


// Timer counts in a millisecond, used by wait_poll: 10000 ms becomes 192000000 counts.
constexpr uint64_t kCountsPerMs = 19200;

// Writes a reading to the text log and to a binary diag record. ss_id is 1 from TSENS, 4 from the
// ADC input XO_THERM and 0 from the other ADC inputs.
void diag_log_reading(const char *name, uint32_t ss_id, uint32_t sensor_id, int32_t temp) {
  thermal_log_printf(THERMAL_LOG_DEBUG, 5, "%s read ss_id %d %s, sensor_id %d, TEMP %d C", "therm_sensor_diag_log_reading",
                     (int)ss_id, name, (int)sensor_id, (int)temp);
  thermal_log_printf(THERMAL_LOG_STATS, 2, "Temperature ( %s:%d )", name, (int)temp);
  // The payload size has to match words below: 26 words of 4 bytes are 104 bytes. A refused
  // allocation loses just the binary record, as the text lines are already written.
  uint8_t *rec = static_cast<uint8_t *>(diag_log_record_alloc(0x14D8, sizeof(diag_log_record) + 104));
  if (!rec) return;
  // The initializer zeroes the words past the fifth, so no stack contents reach the record.
  uint32_t words[26] = {1, 1, ss_id, sensor_id, (uint32_t)temp};
  memcpy(rec + sizeof(diag_log_record), words, sizeof words);
  diag_log_record_commit(rec);
}

// ---- TSENS kind ----
struct tsens_private {
  uint8_t shutdown;
  tsens_range range;
  tgt_sensor *tgt;
  vekt_mutex_t mutex;
  vekt_cond_t cond;
  // Set by the callback and cleared by the waiter, both under mutex, so an interrupt that arrives
  // before the wait starts is still seen.
  uint8_t interrupt_received;
};
DalDeviceHandle *g_tsens;
uint32_t g_tsens_sensors;
vekt_mutex_t g_tsens_mutex;

// Returns 1 on success and 0 on failure, the reverse of the manager functions; add_tgt_sensor
// tests for 0. On success t->data owns the allocated state until tsens_shutdown frees it.
int tsens_setup(tgt_sensor *t) {
  if (!g_tsens) {
    if (DalDev_AttachByIdChecked(0, DALDEVICEID_TSENS, TSENS_INTERFACE_VERSION, &g_tsens) != 0) {
      // Back to null, so the next sensor's setup tries the attach again.
      g_tsens = nullptr;
      thermal_log_printf(THERMAL_LOG_ERROR, 0, "FAILED to attach to TSENS DAL");
      return 0;
    }
    if (Tsens_GetNumSensors(g_tsens, &g_tsens_sensors) != 0) {
      thermal_log_printf(THERMAL_LOG_ERROR, 0, "FAILED to get number of TSENS sensors");
      return 0;
    }
    vekt_pimutex_init(&g_tsens_mutex);
  }
  if (t->sensor_id > g_tsens_sensors) thermal_log_printf(THERMAL_LOG_ERROR, 1, "Invalid sensor number %d", (int)t->sensor_id);
  tsens_private *p = static_cast<tsens_private *>(sys_calloc(1, sizeof(tsens_private)));
  if (!p) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: malloc failed", t->name);
    return 0;
  }
  // The state is not in t->data yet, so a failure here has to free it on the spot.
  if (Tsens_GetTempRange(g_tsens, t->sensor_id, &p->range) != 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: can't get temp range", t->name);
    sys_free(p);
    return 0;
  }
  p->tgt = t;
  vekt_pimutex_init(&p->mutex);
  vekt_cond_init(&p->cond);
  t->data = p;
  return 1;
}

// A failed read is no temperature: the caller skips the sample.
int tsens_get_temperature(tgt_sensor *t, int32_t *out) {
  int32_t deg = 0;
  int rc;
  {
    // Serialises the sensor threads and direct client reads on the one shared handle; it is
    // released before the logging.
    vekt_mutex_guard l(&g_tsens_mutex);
    rc = Tsens_GetTemp(g_tsens, t->sensor_id, &deg);
  }
  if (rc != 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Get Temp failed", t->name);
    return -1;
  }
  // The log takes the whole degrees from the device, while the caller gets thousandths: 45 is
  // logged as 45 and returned as 45000.
  diag_log_reading(t->name, 1, t->sensor_id, deg);
  *out = deg * 1000;
  return 0;
}

// Serves both the upper and the lower threshold, so the flag does not say which was crossed; the
// monitor finds out by reading. Setting the flag under the mutex keeps the broadcast from falling
// between the waiter's test and its wait.
void tsens_thresh_cb(void *ctx, tsens_event *) {
  tgt_sensor *t = static_cast<tgt_sensor *>(ctx);
  tsens_private *p = static_cast<tsens_private *>(t->data);
  thermal_log_printf(THERMAL_LOG_DEBUG, 2, "%s: %s", "tsens_thresh_cb", t->name);
  vekt_mutex_guard l(&p->mutex);
  p->interrupt_received = 1;
  vekt_cond_broadcast(&p->cond);
}

// Programs the merged window w into the device. Limits arrive in thousandths of a degree and are
// set in whole degrees: 95000 becomes 95.
void tsens_update_thresholds(tgt_sensor *t, const sensor *w) {
  tsens_private *p = static_cast<tsens_private *>(t->data);
  int32_t hi = w->hi / 1000, lo = w->lo / 1000;
  vekt_mutex_guard l(&g_tsens_mutex);
  // Disabled around both writes, so the device does not compare against a half-replaced window.
  Tsens_SetEnableThresholds(g_tsens, 0);
  // A limit outside the device's range is pulled to its edge: with a maximum of 120, a request of
  // 150000 is set as 120. A side that no client asked for is written as TSENS_NO_THRESHOLD, which
  // replaces a limit left from an earlier window.
  int32_t upper = w->hi_valid ? (hi > p->range.max ? p->range.max : hi) : TSENS_NO_THRESHOLD;
  int32_t lower = w->lo_valid ? (lo < p->range.min ? p->range.min : lo) : TSENS_NO_THRESHOLD;
  Tsens_SetThreshold(g_tsens, t->sensor_id, TSENS_THRESHOLD_UPPER, upper, tsens_thresh_cb, t);
  int rc = Tsens_SetThreshold(g_tsens, t->sensor_id, TSENS_THRESHOLD_LOWER, lower, tsens_thresh_cb, t);
  if (rc) thermal_log_printf(THERMAL_LOG_ERROR, 3, "%s: %s error %d", "tsens_update_thresholds", t->name, rc);
  Tsens_SetEnableThresholds(g_tsens, 1);
}

void tsens_interrupt_wait(tgt_sensor *t) {
  if (!t->interrupt_wait_enabled) return;
  tsens_private *p = static_cast<tsens_private *>(t->data);
  vekt_mutex_guard l(&p->mutex);
  // A loop, because a condition wait can return without a signal. The flag is cleared once
  // afterwards, so several interrupts before that count as one.
  while (!p->interrupt_received) {
    thermal_log_printf(THERMAL_LOG_DEBUG, 2, "%s: WAIT %s", "tsens_interrupt_wait", t->name);
    vekt_cond_wait(&p->cond, &p->mutex);
    thermal_log_printf(THERMAL_LOG_DEBUG, 2, "%s: RCVD %s", "tsens_interrupt_wait", t->name);
  }
  p->interrupt_received = 0;
}

void tsens_shutdown(tgt_sensor *t) {
  tsens_private *p = static_cast<tsens_private *>(t->data);
  // Null data means the sensor was not set up or is already shut down, so a repeated call does
  // nothing.
  if (!p) return;
  p->shutdown = 1;
  sys_free(p);
  t->data = nullptr;
}

// ---- ADC kind ----
struct adc_private {
  tgt_sensor *tgt;
  adc_input_props props;
  adc_result last;
};
DalDeviceHandle *g_adc;
vekt_mutex_t g_adc_mutex;

int adc_setup(tgt_sensor *t) {
  if (!g_adc) {
    if (DalDev_AttachByIdChecked(0, DALDEVICEID_ADC, ADC_INTERFACE_VERSION, &g_adc) != 0) {
      g_adc = nullptr;
      thermal_log_printf(THERMAL_LOG_ERROR, 0, "FAILED to attach to ADC DAL");
      return 0;
    }
    vekt_pimutex_init(&g_adc_mutex);
  }
  adc_private *p = static_cast<adc_private *>(sys_calloc(1, sizeof(adc_private)));
  if (!p) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: malloc failed", t->name);
    return 0;
  }
  // The channel is looked up by the sensor's name, so the names in g_adc_set have to match the
  // device's input names. The length counts the closing NUL: 9 for PA_THERM.
  if (Adc_GetInputProperties(g_adc, t->name, (uint32_t)strlen(t->name) + 1, &p->props) != 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s:FAILED to get channel propertiess", t->name);
    sys_free(p);
    return 0;
  }
  p->tgt = t;
  t->data = p;
  return 1;
}

// A conversion the device reports invalid is no temperature either: read
// as 0 it would look like a cold module to every threshold below it.
int adc_get_temperature(tgt_sensor *t, int32_t *out) {
  adc_private *p = static_cast<adc_private *>(t->data);
  int rc;
  {
    vekt_mutex_guard l(&g_adc_mutex);
    rc = Adc_Read(g_adc, &p->props, &p->last);
  }
  if (rc != 0 || p->last.eStatus != ADC_RESULT_VALID) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Get Temp failed", t->name);
    return -1;
  }
  int32_t temp = t->scale ? p->last.nPhysical / t->scale : 0;
  diag_log_reading(t->name, strcmp(t->name, "XO_THERM") == 0 ? 4 : 0, t->sensor_id, temp);
  *out = temp;
  return 0;
}

void adc_shutdown(tgt_sensor *t) {
  sys_free(t->data);
  t->data = nullptr;
}

// A TSENS sensor waits for its threshold interrupt; a thermistor on the ADC
// is only read.
constexpr tgt_sensor tsens_sensor(const char *name, uint32_t id) {
  return {
      .name = name,
      .setup = tsens_setup,
      .shutdown = tsens_shutdown,
      .get_temperature = tsens_get_temperature,
      .interrupt_wait = tsens_interrupt_wait,
      .update_thresholds = tsens_update_thresholds,
      .sensor_id = id,
      .data = nullptr,
      .owner = nullptr,
      .interrupt_wait_enabled = 1,
      .scale = 1,
  };
}
constexpr tgt_sensor adc_sensor(const char *name) {
  // The null interrupt_wait sends sensor_monitor to wait_poll; with update_thresholds null the
  // window stays in software and is checked against the polled readings.
  return {
      .name = name,
      .setup = adc_setup,
      .shutdown = adc_shutdown,
      .get_temperature = adc_get_temperature,
      .interrupt_wait = nullptr,
      .update_thresholds = nullptr,
      .sensor_id = 0,
      .data = nullptr,
      .owner = nullptr,
      .interrupt_wait_enabled = 0,
      .scale = 1,
  };
}

// The hooks and the sensor wrappers keep pointers to these entries and write data and owner into
// them, so the arrays have to stay writable and in place.
tgt_sensor g_tsens_set[] = {
    tsens_sensor("tsens_tz_sensor0", 0), tsens_sensor("tsens_tz_sensor1", 1), tsens_sensor("tsens_tz_sensor2", 2),
    tsens_sensor("tsens_tz_sensor3", 3), tsens_sensor("tsens_tz_sensor4", 4),
};
tgt_sensor g_adc_set[] = {adc_sensor("PA_THERM"), adc_sensor("PA_THERM1"), adc_sensor("XO_THERM")};

// A sensor that cannot be set up is left out and the rest of its set still
// registers: a board without one thermistor keeps the others.
int add_tgt_sensors_set(tgt_sensor *set, uint32_t n) {
  int rc = 0;
  for (uint32_t i = 0; i < n; i++)
    if (add_tgt_sensor(&set[i]) != 0) {
      thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: Error adding %s", "add_tgt_sensors_set", set[i].name);
      rc = THERMAL_ERR_FAULT;
    }
  return rc;
}

// Merges the armed requests into the tightest window: lowest hi, highest lo, shortest interval.
// One client with hi 95000 and another with hi 97000, lo 5000 give hi 95000, lo 5000. Callers hold
// g.mutex, since this walks the client list.
void update_active_thresh(sensor *s) {
  // Neutral starts for the comparisons below; the valid flags, not these values, tell whether a
  // limit was asked for.
  s->hi = INT_MAX;
  s->lo = INT_MIN;
  s->interval = INT_MAX;
  s->hi_valid = s->lo_valid = s->interval_valid = 0;
  bool any = false;
  for (sensor_client *c = s->clients; c; c = c->next) {
    if (!c->request_active) continue;
    any = true;
    if (c->req.hi_valid) {
      if (c->req.hi < s->hi) s->hi = c->req.hi;
      s->hi_valid = 1;
    }
    if (c->req.lo_valid) {
      if (c->req.lo > s->lo) s->lo = c->req.lo;
      s->lo_valid = 1;
    }
    if (c->req.interval_valid) {
      if (c->req.interval < s->interval) s->interval = c->req.interval;
      s->interval_valid = 1;
    }
  }
  // hi and lo may come from different clients and cross, such as hi 50000 with lo 60000; the
  // window then counts as inactive, as it does when only an interval was given.
  s->thresh_active = s->hi > s->lo && (s->hi_valid || s->lo_valid);
  thermal_log_printf(THERMAL_LOG_DEBUG, 8, "%s: %s Active(%d), Hi(%d) %d, Lo(%d) %d, Interval(%d) %d",
                     "update_active_thresh", s->name, s->thresh_active, s->hi_valid, (int)s->hi, s->lo_valid,
                     (int)s->lo, s->interval_valid, (int)s->interval);
  if (s->thresh_active && s->tgt->update_thresholds) s->tgt->update_thresholds(s->tgt, s);
  // The thread parks on req_cond while req_active is 0, so only the change from idle to busy needs
  // a broadcast. Setting the flag under req_mutex keeps that wake-up from being missed.
  if (!s->req_active && any) {
    vekt_mutex_guard l(&s->req_mutex);
    s->req_active = 1;
    vekt_cond_broadcast(&s->req_cond);
  } else {
    s->req_active = any;
  }
}

// Requests are one-shot: an answered one is disarmed before notify runs, and the client has to set
// it again to hear more. notify is called on the sensor's thread with g.mutex held.
void sensor_notify(sensor *s, int32_t reading) {
  vekt_mutex_guard l(&g.mutex);
  for (sensor_client *c = s->clients; c; c = c->next) {
    if (!c->request_active) continue;
    // A reading equal to a limit counts as reaching it; hi is tested first and reported as 2, lo
    // as 0. With requests of hi 95000 and hi 97000, a reading of 96000 answers the first and
    // leaves the second armed.
    int state = -1;
    if (c->req.hi_valid && reading >= c->req.hi) state = 2;
    else if (c->req.lo_valid && reading <= c->req.lo) state = 0;
    if (state < 0) continue;
    c->request_active = 0;
    c->req.notify(c, state, reading, c->req.notify_data);
  }
  // Answered requests have dropped out, so the window is rebuilt from the remaining ones, or the
  // thread goes idle when none is left.
  update_active_thresh(s);
}

void wait_poll(sensor *s) {
  // With no interval from a client the sensor is polled at 10 seconds.
  int32_t ms = s->interval_valid ? s->interval : 10000;
  thermal_log_printf(THERMAL_LOG_DEBUG, 3, "%s: %s Wait start. %dms", "sensor_wait", s->name, (int)ms);
  vekt_mutex_guard l(&s->wait_mutex);
  vekt_cond_wait_timed(&s->wait_cond, &s->wait_mutex, (uint32_t)(ms * kCountsPerMs));
  thermal_log_printf(THERMAL_LOG_DEBUG, 2, "%s: %s Wait done.", "sensor_wait", s->name);
}

void *sensor_monitor(void *arg) {
  sensor *s = static_cast<sensor *>(arg);
  while (!s->thread_shutdown) {
    {
      // Scoped so that req_mutex is free again before sensor_notify takes g.mutex;
      // update_active_thresh takes the two in the order g.mutex, then req_mutex.
      vekt_mutex_guard l(&s->req_mutex);
      if (!s->req_active) thermal_log_printf(THERMAL_LOG_DEBUG, 2, "%s: %s Wait for client request.", "sensor_monitor", s->name);
      while (!s->req_active) vekt_cond_wait(&s->req_cond, &s->req_mutex);
    }
    thermal_log_printf(THERMAL_LOG_DEBUG, 2, "%s: %s Sensor wait.", "sensor_monitor", s->name);
    if (s->tgt->interrupt_wait) s->tgt->interrupt_wait(s->tgt);
    else wait_poll(s);
    int32_t reading;
    if (s->tgt->get_temperature(s->tgt, &reading) != 0) {
      // reading is unset after a failure, so it must not reach last_reading or sensor_notify.
      s->failed_reads++;
      thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: %s reading skipped.", "sensor_monitor", s->name);
      continue;
    }
    s->last_reading = reading;
    thermal_log_printf(THERMAL_LOG_DEBUG, 3, "%s: %s Reading %d.", "sensor_monitor", s->name, (int)reading);
    sensor_notify(s, reading);
  }
  return nullptr;
}

bool listed(const sensor *s) {
  for (sensor *x = g.list; x; x = x->next)
    if (x == s) return true;
  return false;
}

// Confirms that c is on the client list of a listed sensor. It walks both lists, so the callers
// hold g.mutex.
int validate_clnt(sensor_client *c) {
  if (!c || !c->owner) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid args.", "validate_clnt");
    return THERMAL_ERR_BAD_REQUEST;
  }
  if (!listed(c->owner)) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid sensor.", "validate_clnt");
    return THERMAL_ERR_FAULT;
  }
  for (sensor_client *x = c->owner->clients; x; x = x->next)
    if (x == c) return 0;
  thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid clnt.", "validate_clnt");
  return THERMAL_ERR_FAULT;
}

}  // namespace

int sensors_manager_init(void) {
  // ready keeps a second call from initialising a mutex that may be in use.
  if (!g.ready) vekt_pimutex_init(&g.mutex);
  g.ready = true;
  thermal_log_printf(THERMAL_LOG_INFO, 1, "%s: Init", "sensors_manager_init");
  return 0;
}

void sensors_manager_release(void) { thermal_log_printf(THERMAL_LOG_INFO, 1, "%s: Release", "sensors_manager_release"); }

// The ADC set is tried even when the TSENS set reports an error, so a nonzero result can still
// leave working sensors registered.
int sensors_init(void) {
  int rc = 0;
  if (add_tgt_sensors_set(g_tsens_set, sizeof g_tsens_set / sizeof g_tsens_set[0]) != 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Error adding TSENS TS", "sensors_init");
    rc = THERMAL_ERR_FAULT;
  }
  if (add_tgt_sensors_set(g_adc_set, sizeof g_adc_set / sizeof g_adc_set[0]) != 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Error adding ADC TS", "sensors_init");
    rc = THERMAL_ERR_FAULT;
  }
  return rc;
}

int add_tgt_sensor(tgt_sensor *t) {
  sensor *s = static_cast<sensor *>(sys_calloc(1, sizeof(sensor)));
  if (!s) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: malloc failed.", "add_tgt_sensor");
    return THERMAL_ERR_NO_MEMORY;
  }
  // setup comes before listing, so the thread does not start on a sensor whose hooks lack their
  // data. On failure setup has freed its own state and just the wrapper is left to free.
  if (!t->setup || t->setup(t) == 0) {
    sys_free(s);
    return THERMAL_ERR_FAULT;
  }
  s->name = t->name;
  s->tgt = t;
  t->owner = s;
  return sensors_manager_add_sensor(s);
}

int sensors_manager_add_sensor(sensor *s) {
  if (!s) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid args.", "sensors_manager_add_sensor");
    return THERMAL_ERR_BAD_REQUEST;
  }
  {
    vekt_mutex_guard l(&g.mutex);
    s->next = g.list;
    g.list = s;
    g.count++;
  }
  vekt_pimutex_init(&s->req_mutex);
  vekt_cond_init(&s->req_cond);
  vekt_pimutex_init(&s->wait_mutex);
  vekt_cond_init(&s->wait_cond);
  char name[16];  // "sensorMon" and a counter of at most three digits
  snprintf(name, sizeof name, "sensorMon%u", (unsigned)g.thread_counter++);
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, name);
  vekt_thread_attr_set_stack_size(&attr, 0x1000);
  // The monitor thread takes the priority of the thread that registers the sensor.
  vekt_thread_attr_set_priority(&attr, (uint16_t)vekt_thread_get_priority(vekt_thread_get_id()));
  if (vekt_thread_create(&s->thread, &attr, sensor_monitor, s) != 0) ERR_FATAL(0, 0, 0);
  return 0;
}

// count goes in as the number of rows in names and comes back as the number filled. With names
// null it returns the total, so the caller can size the array first. With 8 sensors and room for
// 5, five names are copied and count stays 5.
int sensors_manager_get_list(char (*names)[THERMAL_NAME_LEN], uint32_t *count) {
  if (!count) return THERMAL_ERR_INVALID;
  vekt_mutex_guard l(&g.mutex);
  if (!names) {
    *count = g.count;
    return 0;
  }
  uint32_t i = 0;
  for (sensor *s = g.list; s && i < *count; s = s->next, i++) {
    memset(names[i], 0, THERMAL_NAME_LEN);
    strncpy(names[i], s->name, THERMAL_NAME_LEN - 1);
  }
  *count = i;
  return 0;
}

sensor *sensors_manager_find(const char *name) {
  for (sensor *s = g.list; s; s = s->next)
    if (strncmp(s->name, name, THERMAL_NAME_LEN) == 0) return s;
  return nullptr;
}

// The new client is idle, as calloc leaves request_active at 0. It stays owned by the manager
// until sensors_manager_dereg_clnt frees it.
sensor_client *sensors_manager_reg_clnt(const char *name) {
  if (!name) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid args.", "sensors_manager_reg_clnt");
    return nullptr;
  }
  sensor *s = sensors_manager_find(name);
  if (!s) {
    thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: Invalid sensor %s.", "sensors_manager_reg_clnt", name);
    return nullptr;
  }
  sensor_client *c = static_cast<sensor_client *>(sys_calloc(1, sizeof(sensor_client)));
  if (!c) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: malloc failed.", "sensors_manager_reg_clnt");
    return nullptr;
  }
  vekt_mutex_guard l(&g.mutex);
  c->owner = s;
  c->next = s->clients;
  s->clients = c;
  return c;
}

int sensors_manager_dereg_clnt(sensor_client *c) {
  if (!c) return THERMAL_ERR_INVALID;
  vekt_mutex_guard l(&g.mutex);
  int rc = validate_clnt(c);
  if (rc) return rc;
  sensor *s = c->owner;
  // Walking by pointer to the link makes removing the head the same as removing a later client.
  for (sensor_client **p = &s->clients; *p; p = &(*p)->next)
    if (*p == c) {
      *p = c->next;
      break;
    }
  // Saved before the free; the window needs merging again only if this client took part in it.
  bool active = c->request_active;
  sys_free(c);
  if (active) update_active_thresh(s);
  return 0;
}

// Reads the device directly, past the monitor thread, so last_reading is not updated and no client
// is notified. INT_MIN stands for an invalid client or a failed read.
int32_t sensors_manager_read(sensor_client *c) {
  {
    vekt_mutex_guard l(&g.mutex);
    if (validate_clnt(c)) return INT_MIN;
  }
  int32_t v;
  return c->owner->tgt->get_temperature(c->owner->tgt, &v) == 0 ? v : INT_MIN;
}

// A null req clears the client's request. To be armed, a request needs notify, hi above lo when
// both are given, and an interval of at least 1 when one is given.
int sensors_manager_set_thresh_lvl(sensor_client *c, const sensor_thresh_req *req) {
  if (!c) return THERMAL_ERR_BAD_REQUEST;
  vekt_mutex_guard l(&g.mutex);
  int rc = validate_clnt(c);
  if (rc) return rc;
  sensor *s = c->owner;
  if (!req) {
    c->request_active = 0;
    thermal_log_printf(THERMAL_LOG_DEBUG, 2, "%s: %s clear threshold request", "sensors_manager_set_thresh_lvl", s->name);
  } else if (req->notify && !(req->hi_valid && req->lo_valid && req->hi <= req->lo) &&
             !(req->interval_valid && req->interval < 1)) {
    c->req = *req;
    c->request_active = 1;
    thermal_log_printf(THERMAL_LOG_DEBUG, 8, "%s: %s Hi(%d) %d, Lo(%d) %d, Interval(%d) %d", "sensors_manager_set_thresh_lvl",
                       s->name, req->hi_valid, (int)req->hi, req->lo_valid, (int)req->lo, req->interval_valid,
                       (int)req->interval);
  }
  // Runs after a clear too, so the client's old limits leave the merged window.
  update_active_thresh(s);
  return 0;
}

void sensors_manager_reset(void) {
  g = manager{};
  // Null handles make the next setup attach again and initialise the device mutexes.
  g_tsens = g_adc = nullptr;
  for (tgt_sensor &t : g_tsens_set) t.data = nullptr, t.owner = nullptr;
  for (tgt_sensor &t : g_adc_set) t.data = nullptr, t.owner = nullptr;
}
