/* Sample application of the zubo LwM2M family: it registers with the
 * image's LwM2M client, creates instance 0 of an object of its own, 3300
 * (outside the standard objects), with two resources (5700, a counter, and
 * 5750, a text), and answers the servers' requests the client hands its
 * callback: a read gets the resource's value as plain text (the text
 * resource's through the client's encoder), a write of the counter (its
 * payload through the client's decoder) changes it, an observation of the counter is answered with its
 * value and every later change of the counter (a write) is notified to the
 * observer. Records the firmware hands it (the requests, their payloads)
 * live in its own byte pool, registered under its handle; it releases each.
 *
 * What it did goes to "/datatx/lwm2m_obj_app.out" as words after every
 * request (OUT_* below); it prints "lwm2m_obj_app: ready" once its object
 * exists, or "lwm2m_obj_app: failed:", the call that failed and its
 * result. */
#include "hx_app.h"
#include "hx_io.h"
#include "hx_print.h"
#include "zubo_lwm2m.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

_Static_assert(sizeof(lwm2m_app_info) == 44, "the request record the firmware writes");
_Static_assert(sizeof(lwm2m_app_data) == 44, "the message record the firmware reads");
_Static_assert(sizeof(lwm2m_resource_info) == 40, "the resource record the firmware reads");
_Static_assert(sizeof(lwm2m_flat_data) == 40, "the typed value the firmware converts");

enum {
  OUT_POOL,      /* the byte pool's creation */
  OUT_REGISTER,  /* the registration */
  OUT_CREATE,    /* the object's creation */
  OUT_READS,     /* reads answered */
  OUT_WRITES,    /* writes taken */
  OUT_OBSERVES,  /* observations answered */
  OUT_NOTIFIES,  /* notifications sent after a change */
  OUT_COUNTER,   /* the counter's value */
  OUT_LAST_SEND, /* the result of the last message sent */
  OUT_EVENTS,    /* client events seen */
  OUT_CODEC,     /* the result of the last encode or decode */
  OUT_WORDS
};

#define OBJECT_ID 3300u
#define RES_COUNTER 5700u
#define RES_TEXT 5750u
#define POOL_SIZE 8192u

static char out_path[] = "/datatx/lwm2m_obj_app.out";
static char text_value[] = "hx300";
static uint32_t out[OUT_WORDS];
static uint32_t handle;
static int64_t counter = 17;

static uint32_t pool_record[HX_BYTE_POOL_RECORD_SIZE / 4];
static uint8_t pool_area[POOL_SIZE] __attribute__((aligned(8)));
/* The user-space data that names the pool (its tenth word). */
static uint32_t user_data[10];

static lwm2m_resource_info resources[2];
static lwm2m_instance_info_v2 instance;
static lwm2m_object_info_v2 object;

/* The observation of the counter: its request's id, and the sequence. */
static uint8_t observer_id[ZUBO_LWM2M_MSG_ID_MAX];
static uint8_t observer_id_len;
static uint32_t observe_seq;

static lwm2m_app_data message;
static char number[24];

static int32_t call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5) {
  uint32_t args[10] = {a3, a4, a5};
  return hx_kernel_call(id, a1, a2, args);
}

static int32_t call8(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                     uint32_t a7, uint32_t a8) {
  uint32_t args[10] = {a3, a4, a5, a6, a7, a8};
  return hx_kernel_call(id, a1, a2, args);
}

/* The words also go to the mailbox: OUT_POOL to OUT_LAST_SEND in its words,
 * the requests handled in its callbacks, its state 1 once the object's
 * creation was answered. */
static void write_out(void) {
  for (uint32_t i = 0; i < 9; i++) hx_mb.words[i] = out[i];
  hx_file_write(out_path, out, sizeof out);
}

/* The counter as decimal text; its length. */
static uint32_t counter_text(void) {
  char digits[24];
  uint32_t n = 0, len = 0;
  int64_t v = counter;
  int negative = v < 0;
  uint64_t u = negative ? (uint64_t)(-v) : (uint64_t)v;
  do {
    digits[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u && n < sizeof digits);
  if (negative) number[len++] = '-';
  while (n) number[len++] = digits[--n];
  return len;
}

static int parse_counter(const uint8_t *text, uint32_t len, int64_t *value) {
  int64_t v = 0;
  uint32_t i = 0;
  int negative = len > 0 && text[0] == '-';
  if (negative) i++;
  if (i == len) return 0;
  for (; i < len; i++) {
    if (text[i] < '0' || text[i] > '9' || v > 100000000000000000ll) return 0;
    v = v * 10 + (text[i] - '0');
  }
  *value = negative ? -v : v;
  return 1;
}

/* An answer to the request whose msg_id is given. */
static int32_t send(uint8_t type, uint8_t status, uint16_t resource, const uint8_t *msg_id, uint8_t msg_id_len,
                    const void *payload, uint32_t length, uint32_t seq) {
  __builtin_memset(&message, 0, sizeof message);
  message.msg_type = type;
  message.obj_mask = ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE | ZUBO_LWM2M_MASK_RESOURCE;
  message.obj_id = OBJECT_ID;
  message.inst_id = 0;
  message.res_id = resource;
  message.status = status;
  message.msg_id_len = msg_id_len;
  __builtin_memcpy(message.msg_id, msg_id, msg_id_len);
  message.observe_seq = seq;
  message.content_type = 0; /* plain text */
  message.payload_len = length;
  message.payload = (uint8_t *)payload;
  out[OUT_LAST_SEND] = (uint32_t)call(ZUBO_LWM2M_SEND_MESSAGE, handle, (uint32_t)&message, 0, 0, 0);
  return (int32_t)out[OUT_LAST_SEND];
}

static lwm2m_obj_uri path_of(uint16_t resource) {
  lwm2m_obj_uri u;
  __builtin_memset(&u, 0, sizeof u);
  u.id_set = ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE | ZUBO_LWM2M_MASK_RESOURCE;
  u.obj_id = OBJECT_ID;
  u.res_id = resource;
  return u;
}

/* The text resource as plain text, by the client's encoder: the payload it
 * places in the pool goes back there once sent. */
static void answer_text(const lwm2m_app_info *r) {
  static lwm2m_flat_data value;
  static lwm2m_obj_uri uri;
  static uint8_t *payload;
  static uint32_t length;
  __builtin_memset(&value, 0, sizeof value);
  value.type = ZUBO_LWM2M_TYPE_STRING;
  value.id = RES_TEXT;
  value.value.as_buffer.length = sizeof text_value - 1;
  value.value.as_buffer.buffer = (uint8_t *)text_value;
  uri = path_of(RES_TEXT);
  payload = 0;
  out[OUT_CODEC] = (uint32_t)call8(ZUBO_LWM2M_ENCODE_DATA, handle, (uint32_t)&uri, (uint32_t)&value, 1, 0,
                                   0 /* plain text */, (uint32_t)&payload, (uint32_t)&length);
  if (out[OUT_CODEC] != 0) {
    send(ZUBO_LWM2M_SEND_RESPONSE, 0xA0, RES_TEXT, r->msg_id, r->msg_id_len, 0, 0, 0); /* 5.00 */
    return;
  }
  send(ZUBO_LWM2M_SEND_RESPONSE, 0x45, RES_TEXT, r->msg_id, r->msg_id_len, payload, length, 0);
  call(HX_BYTE_RELEASE_CALL, (uint32_t)payload, 0, 0, 0, 0);
}

/* A written payload as the client's decoder reads it: one record in the
 * pool, with its buffer; both go back there. */
static int decode_counter(const lwm2m_app_info *r, int64_t *v) {
  static lwm2m_obj_uri uri;
  static lwm2m_flat_data *records;
  static int32_t count;
  uri = path_of(RES_COUNTER);
  records = 0;
  count = 0;
  out[OUT_CODEC] = (uint32_t)call8(ZUBO_LWM2M_DECODE_DATA, handle, (uint32_t)&uri, (uint32_t)r->payload,
                                   r->payload_len, r->content_type, (uint32_t)&records, (uint32_t)&count, 0);
  if (out[OUT_CODEC] != 0) return 0;
  int ok = count == 1 && (records[0].type == ZUBO_LWM2M_TYPE_STRING || records[0].type == ZUBO_LWM2M_TYPE_OPAQUE) &&
           parse_counter(records[0].value.as_buffer.buffer, records[0].value.as_buffer.length, v);
  for (int32_t i = 0; i < count; i++)
    if ((records[i].type == ZUBO_LWM2M_TYPE_STRING || records[i].type == ZUBO_LWM2M_TYPE_OPAQUE) &&
        records[i].value.as_buffer.buffer)
      call(HX_BYTE_RELEASE_CALL, (uint32_t)records[i].value.as_buffer.buffer, 0, 0, 0, 0);
  call(HX_BYTE_RELEASE_CALL, (uint32_t)records, 0, 0, 0, 0);
  return ok;
}

static void answer_read(const lwm2m_app_info *r) {
  if (r->res_id == RES_COUNTER) {
    send(ZUBO_LWM2M_SEND_RESPONSE, 0x45, RES_COUNTER, r->msg_id, r->msg_id_len, number, counter_text(), 0);
  } else if (r->res_id == RES_TEXT) {
    answer_text(r);
  } else {
    send(ZUBO_LWM2M_SEND_RESPONSE, 0x84, r->res_id, r->msg_id, r->msg_id_len, 0, 0, 0); /* 4.04 */
    return;
  }
  out[OUT_READS]++;
}

static void answer_write(const lwm2m_app_info *r) {
  int64_t v = 0;
  if (r->res_id != RES_COUNTER || !decode_counter(r, &v)) {
    send(ZUBO_LWM2M_SEND_RESPONSE, 0x80, r->res_id, r->msg_id, r->msg_id_len, 0, 0, 0); /* 4.00 */
    return;
  }
  counter = v;
  out[OUT_WRITES]++;
  out[OUT_COUNTER] = (uint32_t)counter;
  send(ZUBO_LWM2M_SEND_RESPONSE, 0x44, RES_COUNTER, r->msg_id, r->msg_id_len, 0, 0, 0);
  /* The value changed: its observer hears of it. */
  if (observer_id_len &&
      send(ZUBO_LWM2M_SEND_NOTIFY, 0x45, RES_COUNTER, observer_id, observer_id_len, number, counter_text(),
           ++observe_seq) == 0)
    out[OUT_NOTIFIES]++;
}

static void answer_observe(const lwm2m_app_info *r) {
  if (r->res_id != RES_COUNTER) {
    send(ZUBO_LWM2M_SEND_RESPONSE, 0x84, r->res_id, r->msg_id, r->msg_id_len, 0, 0, 0);
    return;
  }
  observer_id_len = r->msg_id_len;
  __builtin_memcpy(observer_id, r->msg_id, r->msg_id_len);
  observe_seq = 0;
  send(ZUBO_LWM2M_SEND_NOTIFY, 0x45, RES_COUNTER, observer_id, observer_id_len, number, counter_text(), observe_seq);
  out[OUT_OBSERVES]++;
}

/* Runs on the module's callback thread with a record in the pool. */
static int32_t on_request(uint32_t h, lwm2m_app_info *r, void *user) {
  (void)h;
  (void)user;
  if (r->msg_id_len > ZUBO_LWM2M_MSG_ID_MAX) r->msg_id_len = ZUBO_LWM2M_MSG_ID_MAX;
  switch (r->msg_type) {
  case ZUBO_LWM2M_MSG_READ: answer_read(r); break;
  case ZUBO_LWM2M_MSG_WRITE_REPLACE:
  case ZUBO_LWM2M_MSG_WRITE_PARTIAL: answer_write(r); break;
  case ZUBO_LWM2M_MSG_OBSERVE: answer_observe(r); break;
  case ZUBO_LWM2M_MSG_CANCEL_OBSERVE: observer_id_len = 0; break;
  case ZUBO_LWM2M_MSG_EVENT: out[OUT_EVENTS]++; break;
  default:
    if (r->msg_type != ZUBO_LWM2M_MSG_ACK)
      send(ZUBO_LWM2M_SEND_RESPONSE, 0x85, r->res_id, r->msg_id, r->msg_id_len, 0, 0, 0); /* 4.05 */
    break;
  }
  hx_mb.callbacks++;
  /* The record and its payload are ours: back to the pool. */
  if (r->payload) call(HX_BYTE_RELEASE_CALL, (uint32_t)r->payload, 0, 0, 0, 0);
  if (r->attributes) call(HX_BYTE_RELEASE_CALL, (uint32_t)r->attributes, 0, 0, 0, 0);
  call(HX_BYTE_RELEASE_CALL, (uint32_t)r, 0, 0, 0, 0);
  write_out();
  return 0;
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  out[OUT_COUNTER] = (uint32_t)counter;
  out[OUT_POOL] = (uint32_t)call(HX_BYTE_POOL_CREATE_CALL, (uint32_t)pool_record, (uint32_t)pool_area, sizeof pool_area,
                                 0, 0);
  out[OUT_REGISTER] = (uint32_t)call(ZUBO_LWM2M_REGISTER_APP_EXTENDED, (uint32_t)&handle, 0, (uint32_t)on_request, 0, 0);
  if (out[OUT_REGISTER] != 0) {
    write_out();
    hx_mb.state = 1;
    hx_print("lwm2m_obj_app: failed: the registration with the LwM2M client, result %d", (int)out[OUT_REGISTER]);
    return;
  }
  /* The client finds the pool through the handle. */
  user_data[9] = (uint32_t)pool_record;
  call(NET_SHM_ID_REGISTER, handle, 2, (uint32_t)user_data, 0, 0);
  resources[0].next = &resources[1];
  resources[0].resource_id = RES_COUNTER;
  resources[0].type = ZUBO_LWM2M_TYPE_INTEGER;
  resources[0].value.as_integer = counter;
  resources[1].resource_id = RES_TEXT;
  resources[1].type = ZUBO_LWM2M_TYPE_STRING;
  resources[1].value.as_buffer.length = sizeof text_value - 1;
  resources[1].value.as_buffer.buffer = (uint8_t *)text_value;
  instance.instance_ID = 0;
  instance.no_resources = 2;
  instance.resource_info = resources;
  object.object_ID = OBJECT_ID;
  object.no_instances = 1;
  object.instance_info = &instance;
  out[OUT_CREATE] = (uint32_t)call(ZUBO_LWM2M_CREATE_OBJECT_INSTANCE_V2, handle, (uint32_t)&object, 0, 0, 0);
  write_out();
  hx_mb.state = 1;
  if (out[OUT_CREATE] == 0)
    hx_print("lwm2m_obj_app: ready: object %u instance 0 answers the servers (counter /%u/0/%u, text /%u/0/%u)",
             (unsigned)OBJECT_ID, (unsigned)OBJECT_ID, (unsigned)RES_COUNTER, (unsigned)OBJECT_ID, (unsigned)RES_TEXT);
  else
    hx_print("lwm2m_obj_app: failed: creating object %u instance 0, result %d", (unsigned)OBJECT_ID,
             (int)out[OUT_CREATE]);
}
