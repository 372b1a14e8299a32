/* Sample application of the nimb GNSS API and of the location API: starts
 * a position fix through family 3 and writes the first report's latitude
 * and longitude, each as the 16 hexadecimal digits of its double (most
 * significant first), on the first UART through family 16: "fix LAT LON",
 * or "fix ERROR". Then it starts a tracking session of the location API
 * (module calls 0x10000 up) and writes "loc SESSION ID RESULT": the session
 * id the call returned, and the id and result its response callback got
 * (both in hexadecimal), or "loc ERROR". With a fix, it adds a geofence of
 * 50 m around it and waits up to 8 s for two breaches: "gf ID TYPE TYPE"
 * (the geofence's id and the breach types, 0 entering and 1 leaving), "gf
 * NONE" when fewer came, or "gf ERROR". Last it asks for the best available
 * position: "best SESSION RESULT FLAGS LAT TIME", the session id, then the
 * result, flags and latitude (its double's digits) of the single-shot
 * callback and the fix's time (ms, 16 digits), or "best ERROR". When the
 * track moved through the geofence, a tracking session of 100 m follows:
 * "dist SESSION RESULT LAT TIME", its id, the result of its response and
 * the first fix it brought, or "dist ERROR"; then "end". The console says
 * "gnss_app: done", or "gnss_app: failed:" and the step that failed. */
#include "hx_app.h"
#include "hx_print.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static nimb_app app;
/* A report's record (164 bytes) and its request record need more than the
 * helper's own area. */
static uint8_t area[512];
static char path[] = "/dev/tty0";
static char line[320];
static uint32_t gnss;
static volatile uint32_t got;
static uint8_t lat[8], lon[8];

/* The location API's client: its callbacks run on the module's callback
 * thread; its records arrive in loc_buffer. */
static uint8_t loc_buffer[256];
static volatile uint32_t loc_responses, loc_response_id, loc_response_result;
static volatile uint32_t loc_fixes;
static void loc_capabilities(uint32_t mask) { (void)mask; }
static void loc_response(uint32_t result, uint32_t id) {
  loc_response_result = result;
  loc_response_id = id;
  loc_responses++;
}
static void loc_collective(uint32_t count, uint32_t results, uint32_t ids) {
  (void)count;
  (void)results;
  (void)ids;
}
static uint8_t loc_fix[72];
static void loc_tracking(uint32_t location) {
  const uint8_t *l = (const uint8_t *)location; /* a zubo_Location in loc_buffer */
  for (int i = 0; i < 72; i++) loc_fix[i] = l[i];
  loc_fixes++;
}
static volatile uint32_t loc_breaches;
static volatile uint8_t loc_breach_types[2];
static void loc_breach(uint32_t notification) {
  /* A zubo_Geofence_Breach_Notification: the type follows the location. */
  const uint8_t *n = (const uint8_t *)notification;
  if (loc_breaches < 2) loc_breach_types[loc_breaches] = n[88];
  loc_breaches++;
}
static volatile uint32_t loc_singles, loc_single_result;
static uint8_t loc_single[72];
static void loc_single_shot(uint32_t location, uint32_t result) {
  const uint8_t *l = (const uint8_t *)location; /* a zubo_Location */
  for (int i = 0; i < 72; i++) loc_single[i] = l[i];
  loc_single_result = result;
  loc_singles++;
}
static uint32_t loc_callbacks[12];

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  const nimb_module_request *r = (const nimb_module_request *)record;
  if (r->family != NIMB_FAMILY_GNSS || !r->request) return 0;
  const nimb_gnss_event *ev = (const nimb_gnss_event *)r->request;
  if (ev->head.event != 0 || got) return 0;
  for (int i = 0; i < 8; i++) {
    lat[i] = ev->report[8 + i];
    lon[i] = ev->report[24 + i];
  }
  got = 1;
  return 0;
}

static int32_t call(uint16_t family, uint16_t sub, uint32_t handle, uint32_t command, uint32_t length, void *pointer) {
  nimb_dev_req req = {sizeof req, 0, handle, command, length, (uint32_t)pointer, 0};
  nimb_rm_word_resp resp = {sizeof resp, 0, 0xFFFFFFFFu};
  if (nimb_app_request(&app, family, sub, &req, &resp) != 0) return -1;
  return (int32_t)resp.result;
}

/* Not deferrable: a wait with nothing else due must still end on time. */
static void sleep_10ms(void) {
  uint32_t sleep_args[10] = {2 /* milliseconds */, 1 /* not deferrable */};
  hx_kernel_call(ZUBO_TIMER_ID_SLEEP, 10, 0, sleep_args);
}

static uint32_t hex32(uint32_t at, uint32_t v) {
  static const char digits[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; i--) line[at++] = digits[(v >> (4 * i)) & 15];
  return at;
}

/* A geofence around the first fix: its id, and the first two breaches. */
static uint32_t geofence(uint32_t client, uint32_t at) {
  /* zubo_Geofence_Option: entering and leaving, a second's responsiveness. */
  static struct {
    uint32_t size;
    uint16_t breach_mask, pad;
    uint32_t responsiveness, dwell;
  } option = {16, 3, 0, 1000, 0};
  /* zubo_Geofence_Info: the centre's doubles as the fix gave them. */
  static struct {
    uint32_t size, pad;
    uint8_t lat[8], lon[8];
    double radius;
  } info = {32, 0, {0}, {0}, 50.0};
  uint32_t ids = 0;
  for (int i = 0; i < 8; i++) {
    info.lat[i] = lat[i];
    info.lon[i] = lon[i];
  }
  uint32_t args[10] = {(uint32_t)&option, (uint32_t)&info, (uint32_t)&ids};
  int32_t rc = hx_kernel_call(0x10009, client, 1, args);
  uint32_t id = rc == 0 && ids ? *(const uint32_t *)ids : 0;
  for (int i = 0; id && i < 800 && loc_breaches < 2; i++) sleep_10ms();
  const char *head = "gf ";
  while (*head) line[at++] = *head++;
  if (!id) {
    const char *e = "ERROR";
    while (*e) line[at++] = *e++;
  } else if (loc_breaches < 2) {
    const char *e = "NONE";
    while (*e) line[at++] = *e++;
  } else {
    at = hex32(at, id);
    line[at++] = ' ';
    at = hex32(at, loc_breach_types[0]);
    line[at++] = ' ';
    at = hex32(at, loc_breach_types[1]);
  }
  if (id) {
    uint32_t remove_args[10] = {(uint32_t)&id};
    hx_kernel_call(0x1000a, client, 1, remove_args);
  }
  line[at++] = '\r';
  line[at++] = '\n';
  return at;
}

static uint32_t hex(uint32_t at, const uint8_t *d);

/* The best available position: the engine's last fix, or none (13). */
static uint32_t best_available(uint32_t client, uint32_t at) {
  uint32_t session = 0, none[10] = {0};
  int32_t rc = hx_kernel_call(0x10014, client, (uint32_t)&session, none);
  for (int i = 0; rc == 0 && i < 500 && !loc_singles; i++) sleep_10ms();
  const char *head = "best ";
  while (*head) line[at++] = *head++;
  if (rc != 0 || !loc_singles) {
    const char *e = "ERROR";
    while (*e) line[at++] = *e++;
  } else {
    at = hex32(at, session);
    line[at++] = ' ';
    at = hex32(at, loc_single_result);
    line[at++] = ' ';
    at = hex32(at, (uint32_t)loc_single[4] | (uint32_t)loc_single[5] << 8);
    line[at++] = ' ';
    at = hex(at, loc_single + 16);
    line[at++] = ' ';
    at = hex(at, loc_single + 8);
  }
  line[at++] = '\r';
  line[at++] = '\n';
  return at;
}

/* A session that reports once the device moved 100 m. */
static uint32_t distance(uint32_t client, uint32_t at) {
  static uint32_t options[3] = {12, 1000, 100}; /* size, interval ms, distance m */
  uint32_t session = 0, none[10] = {0};
  uint32_t session_args[10] = {(uint32_t)&session};
  const uint32_t responses = loc_responses, fixes = loc_fixes;
  int32_t rc = hx_kernel_call(0x10002, client, (uint32_t)options, session_args);
  for (int i = 0; rc == 0 && i < 800 && (loc_responses == responses || loc_fixes == fixes); i++) sleep_10ms();
  const char *head = "dist ";
  while (*head) line[at++] = *head++;
  if (rc != 0 || loc_responses == responses || loc_fixes == fixes) {
    const char *e = "ERROR";
    while (*e) line[at++] = *e++;
  } else {
    at = hex32(at, session);
    line[at++] = ' ';
    at = hex32(at, loc_response_result);
    line[at++] = ' ';
    at = hex(at, loc_fix + 16);
    line[at++] = ' ';
    at = hex(at, loc_fix + 8);
  }
  if (rc == 0) hx_kernel_call(0x10003, client, session, none);
  line[at++] = '\r';
  line[at++] = '\n';
  return at;
}

/* Tracking through the location API: the session id, and the response. */
static uint32_t location_api(uint32_t at) {
  uint32_t none[10] = {0};
  uint32_t client = 0, session = 0;
  loc_callbacks[0] = 44;
  loc_callbacks[1] = (uint32_t)loc_capabilities;
  loc_callbacks[2] = (uint32_t)loc_response;
  loc_callbacks[3] = (uint32_t)loc_collective;
  loc_callbacks[4] = (uint32_t)loc_tracking;
  loc_callbacks[6] = (uint32_t)loc_breach;
  loc_callbacks[7] = (uint32_t)loc_single_shot;
  /* The step that failed and its result go on the line. */
  uint32_t step = 1;
  int32_t rc = hx_kernel_call(0x10000, (uint32_t)&client, (uint32_t)loc_callbacks, none);
  uint32_t size_args[10] = {sizeof loc_buffer};
  if (rc == 0) {
    step = 2;
    rc = hx_kernel_call(0x10010, client, (uint32_t)loc_buffer, size_args);
  }
  static uint32_t options[3] = {12, 1000, 0}; /* size, interval ms, distance m */
  uint32_t session_args[10] = {(uint32_t)&session};
  if (rc == 0) {
    step = 3;
    rc = hx_kernel_call(0x10002, client, (uint32_t)options, session_args);
  }
  int ok = rc == 0;
  for (int i = 0; ok && i < 500 && !loc_responses; i++) sleep_10ms();
  const char *head = "loc ";
  while (*head) line[at++] = *head++;
  if (ok && loc_responses) {
    at = hex32(at, session);
    line[at++] = ' ';
    at = hex32(at, loc_response_id);
    line[at++] = ' ';
    at = hex32(at, loc_response_result);
    hx_kernel_call(0x10003, client, session, none);
  } else {
    const char *e = "ERROR ";
    while (*e) line[at++] = *e++;
    at = hex32(at, step);
    line[at++] = ' ';
    at = hex32(at, (uint32_t)rc);
  }
  line[at++] = '\r';
  line[at++] = '\n';
  if (got && client) at = geofence(client, at);
  if (client) at = best_available(client, at);
  if (client && loc_breaches >= 2) at = distance(client, at);
  if (client) hx_kernel_call(0x10001, client, 0, none);
  return at;
}

static uint32_t hex(uint32_t at, const uint8_t *d) {
  static const char digits[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; i--) {
    line[at++] = digits[d[i] >> 4];
    line[at++] = digits[d[i] & 15];
  }
  return at;
}

/* The step of the first "NAME ERROR" the lines hold, into name; 0 when
 * none failed. */
static int first_error(uint32_t n, char *name, uint32_t room) {
  for (uint32_t i = 0; i + 5 <= n; i++) {
    if (line[i] != 'E' || line[i + 1] != 'R' || line[i + 2] != 'R' || line[i + 3] != 'O' || line[i + 4] != 'R')
      continue;
    uint32_t start = i;
    while (start > 0 && line[start - 1] != '\n') start--;
    uint32_t k = 0;
    for (uint32_t j = start; j + 1 < i && k + 1 < room; j++) name[k++] = line[j];
    name[k] = 0;
    return 1;
  }
  return 0;
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  nimb_app_init(&app, on_delivery);
  app.descriptor.area = (uint32_t)area;
  app.descriptor.area_size = sizeof area;
  const int32_t opened = nimb_app_open(&app);
  if (opened < 0) {
    hx_print("gnss_app: failed: opening the nimb API, result %d", (int)opened);
    return;
  }
  int32_t uart = call(NIMB_FAMILY_UART, NIMB_UART_SUB_OPEN, 0, 0, 0, path);
  if (uart == -1) {
    hx_print("gnss_app: failed: opening the first UART, result %d", (int)uart);
    return;
  }
  hx_print("gnss_app: asking for a position fix, then the location API's sessions");
  int ok = call(NIMB_FAMILY_GNSS, NIMB_GNSS_SUB_INIT, 0, 0, 0, &gnss) == 1 &&
           call(NIMB_FAMILY_GNSS, NIMB_GNSS_SUB_ENABLE, gnss, 0, 0, 0) == 1 &&
           call(NIMB_FAMILY_GNSS, NIMB_GNSS_SUB_START, gnss, 0, 0, 0) == 1;
  for (int i = 0; ok && i < 500 && !got; i++) sleep_10ms();
  uint32_t at = 0;
  const char *head = "fix ";
  while (*head) line[at++] = *head++;
  if (got) {
    at = hex(at, lat);
    line[at++] = ' ';
    at = hex(at, lon);
  } else {
    const char *e = "ERROR";
    while (*e) line[at++] = *e++;
  }
  line[at++] = '\r';
  line[at++] = '\n';
  if (ok) call(NIMB_FAMILY_GNSS, NIMB_GNSS_SUB_STOP, gnss, 0, 0, 0);
  at = location_api(at);
  line[at++] = 'e';
  line[at++] = 'n';
  line[at++] = 'd';
  line[at++] = '\r';
  line[at++] = '\n';
  call(NIMB_FAMILY_UART, NIMB_UART_SUB_WRITE, (uint32_t)uart, 0, at, line);
  hx_mb.state = 1;
  char failed[8];
  if (!ok)
    hx_print("gnss_app: failed: starting the fix through family 3");
  else if (!got)
    hx_print("gnss_app: failed: no fix came in 5 s");
  else if (first_error(at, failed, sizeof failed))
    hx_print("gnss_app: failed: the location API's \"%s\" step (its line on the first UART)", failed);
  else
    hx_print("gnss_app: done: a fix and the location API's answers written on the first UART");
}
