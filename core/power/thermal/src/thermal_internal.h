// Between the engine's parts: the devices manager and its devices, the
// sensors manager and its sensor kinds, and the threshold monitor.
#ifndef THERMAL_INTERNAL_H
#define THERMAL_INTERNAL_H

#include <stdint.h>

#include "thermal.h"
#include "vekt.h"

/* ---- devices manager ---------------------------------------------------- */
enum : uint8_t { DEV_KIND_LEVEL = 0, DEV_KIND_OP_VALUE = 1, DEV_KIND_DIRECT = 2, DEV_KIND_NOOP = 3 };

// Declared ahead because the two structs point at each other: a client names its device, and a
// device heads the list of its clients.
struct thermal_device;
// One user's hold on a device. It has room for a single request, so a user who needs two
// independent requests on the same device needs two clients.
struct device_client {
  thermal_device *device;
  // Kept apart from request, so that a request of 0 can be told from no request.
  uint8_t request_active;
  int32_t request;
  device_client *next;
  void (*notify)(device_client *client, int32_t *value, void *data);
  void *notify_data;
};

// A mitigation device as the manager keeps it, in a list through next. The name is an array here
// but a pointer in tmd_row, so the device carries its own text.
struct thermal_device {
  char name[THERMAL_NAME_LEN];
  int32_t num_lvls;
  // One of the DEV_KIND values.
  uint8_t kind;
  uint8_t op_valid;
  int32_t max_op_value;
  const int32_t *lvl_info;
  int32_t value;
  device_client *clients;
  thermal_device *next;
  int (*action)(thermal_device *device);
  void (*release)(thermal_device *device);
};

struct tmd_row {
  const char *name;
  int32_t num_lvls;
  int (*action)(thermal_device *device);
  uint32_t reserved;
  uint8_t kind;
};

struct device_state_info {
  uint8_t active;
  int32_t value;
  int32_t request;
};

int devices_manager_init(void);
void devices_manager_release(void);
int generic_dev_add(const tmd_row *row);
int devices_manager_rm_dev(thermal_device *device);
// Called twice by its users: with a null out to learn the count, then with an array of that many
// records. sensors_manager_get_list is used the same way.
int devices_manager_get_list(tmd_description *out, uint32_t *count);
int devices_manager_get_info(const char *name, tmd_description *out);
int devices_manager_get_lvl_list(const char *name, int32_t *levels, uint32_t *count);
device_client *devices_manager_reg_clnt(const char *name);
int devices_manager_dereg_clnt(device_client *client);
// The request goes in by pointer, and thermal_task passes the address of a loop local, so the
// pointer is good for the call alone.
int device_clnt_request(device_client *client, const int32_t *request);
int device_clnt_cancel_request(device_client *client);
int devices_manager_get_state_info(device_client *client, device_state_info *out);
int devices_manager_reg_notify(device_client *client, void (*notify)(device_client *, int32_t *, void *), void *data);

/* ---- mitigation devices ------------------------------------------------------ */
int devices_init(void);
int init_generic_devs(void);
/* The level last recorded for a modem device of a TMD record ("MODEM",
 * "ADSP"), or -1. */
int32_t thermal_tmd_requested_level(const char *record, const char *device_id);

/* ---- sensors manager ------------------------------------------------------------ */
struct sensor;
struct sensor_client;
struct tgt_sensor;

// The window a client asks for. Each bound has its own valid flag because every int32_t, 0 and
// negative values included, can be a temperature; at its lowest level an ascending monitor sets hi
// alone.
struct sensor_thresh_req {
  void (*notify)(sensor_client *client, int state, int32_t temperature, void *data);
  void *notify_data;
  uint8_t hi_valid;
  int32_t hi;
  uint8_t lo_valid;
  int32_t lo;
  uint8_t interval_valid;
  int32_t interval;
};

struct sensor_client {
  sensor *owner;
  uint8_t request_active;
  sensor_thresh_req req;
  sensor_client *next;
};

// The hardware side of a sensor, reached through function pointers. Mind the two conventions:
// setup reports success with 1, get_temperature with 0, so a check copied from one is wrong for
// the other.
struct tgt_sensor {
  const char *name;
  int (*setup)(tgt_sensor *t);                                   /* 1: success */
  void (*shutdown)(tgt_sensor *t);
  int (*get_temperature)(tgt_sensor *t, int32_t *out);          /* 0: a reading */
  void (*interrupt_wait)(tgt_sensor *t);
  // The window is passed as the whole sensor record, which carries hi and lo with their valid
  // flags.
  void (*update_thresholds)(tgt_sensor *t, const sensor *window);
  uint32_t sensor_id;
  void *data;
  sensor *owner;
  uint8_t interrupt_wait_enabled;
  int32_t scale;
};

// A sensor with its own thread. hi, lo and interval exist once here, while each client has its own
// set in req.
struct sensor {
  const char *name;
  int32_t last_reading;
  uint8_t hi_valid;
  int32_t hi;
  uint8_t lo_valid;
  int32_t lo;
  uint8_t interval_valid;
  int32_t interval;
  uint8_t thresh_active;
  sensor_client *clients;
  sensor *next;
  tgt_sensor *tgt;
  vekt_thread_t thread;
  vekt_mutex_t req_mutex;
  vekt_cond_t req_cond;
  uint8_t req_active;
  vekt_mutex_t wait_mutex;
  vekt_cond_t wait_cond;
  uint8_t thread_shutdown;
  uint32_t failed_reads;
};

int sensors_manager_init(void);
void sensors_manager_release(void);
// Runs after sensors_manager_init; thermal_task places the startup handshake between the two.
int sensors_init(void);
int add_tgt_sensor(tgt_sensor *t);
int sensors_manager_add_sensor(sensor *s);
int sensors_manager_get_list(char (*names)[THERMAL_NAME_LEN], uint32_t *count);
sensor_client *sensors_manager_reg_clnt(const char *name);
int sensors_manager_dereg_clnt(sensor_client *client);
/* INT_MIN for a bad client or a failed read. */
int32_t sensors_manager_read(sensor_client *client);
// The monitor builds its request on the stack, so req must not be read after the call returns.
int sensors_manager_set_thresh_lvl(sensor_client *client, const sensor_thresh_req *req);
/* The sensor record of a name, for tests. */
sensor *sensors_manager_find(const char *name);

/* ---- threshold monitor ------------------------------------------------------------ */
int thermal_monitor(thermal_setting_list *list);
// Here data is no pointer to an object: it carries the index of the monitor state, cast to a
// pointer.
void sensor_thresh_notify(sensor_client *client, int state, int32_t temperature, void *data);
/* Evaluations done so far, for tests. */
uint32_t thermal_monitor_evaluations(void);

void thermal_log_forget(void);
void thermal_managers_reset(void);

#endif
