/* Sample application of the CoAP family: starts a data call on the APN of
 * its settings ("/datatx/coap_app.ini", hx_settings.h; without one
 * 10.0.2.2, the modem's gateway to the host's loopback, port 5683, APN
 * "internet") and, once the call is up, opens a CoAP session to the server
 * there (libcoap's coap-server with dynamic resources, "-d"):
 *   GET "/" confirmable, GET "/" non-confirmable (its answer reaches the
 *   receive callback under the request's token), PUT, GET, POST and DELETE
 *   of "/dyn", an observation of "/time" with two notifications and its
 *   cancel, 4 KiB PUT to "/big" in four Block1 blocks and fetched back in
 *   Block2 blocks of 1024 bytes; then, when a user put a pre-shared key
 *   table in "/datatx/coap_app_psk.txt" (one "identity:hexkey" line; the
 *   file is removed once stored as "coap_psk"), the session is connected
 *   over DTLS to the port after it and GET "/" is asked again.
 *
 * The records the firmware hands it (messages, reports) live in its own
 * byte pool, registered under the session's client id; it frees each one.
 * Once the call is down again it prints "coap_app: done" and what it did,
 * or "coap_app: failed", the step and what went wrong with its result, and
 * writes its
 * words to "/datatx/coap_app.out" (COAP_APP_OUT_* below). */
#include "coap_packet.h"
#include "hx_app.h"
#include "hx_io.h"
#include "hx_print.h"
#include "hx_settings.h"
#include "zubo_coap.h"
#include "zubo_ssl.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

_Static_assert(sizeof(coap_session_config) == 36, "the session configuration the firmware reads");
_Static_assert(sizeof(coap_connection_config) == 44, "the connection configuration the firmware reads");
_Static_assert(sizeof(coap_transaction_report) == 32, "the report the firmware writes");
_Static_assert(sizeof(SSL_config) == 96, "the TLS configuration the firmware reads");

/* The words of the output file. */
enum {
  OUT_POOL,       /* the byte pool's creation */
  OUT_CALL,       /* the data call's start */
  OUT_SESSION,    /* the session's creation */
  OUT_CONNECT,    /* the connection to the server */
  OUT_ROOT,       /* CON GET "/": the response code */
  OUT_NON,        /* NON GET "/": the response code */
  OUT_PUT,        /* PUT "/dyn" */
  OUT_GET,        /* GET "/dyn" */
  OUT_GET_SAME,   /* 1 when it gave back what was put */
  OUT_POST,       /* POST "/dyn" */
  OUT_DELETE,     /* DELETE "/dyn" */
  OUT_OBSERVE,    /* GET "/time" with Observe 0 */
  OUT_NOTIFIED,   /* notifications of the observation taken */
  OUT_CANCEL,     /* GET "/time" with Observe 1 */
  OUT_STILL_OBS,  /* 1 when the cancel's answer still carried Observe */
  OUT_BLOCK1,     /* Block1 blocks answered as the server should (4) */
  OUT_BLOCK2,     /* bytes fetched in Block2 blocks equal to those put */
  OUT_DTLS,       /* the DTLS connection (0xFFFFFFFF: no key given) */
  OUT_DTLS_ROOT,  /* GET "/" over DTLS */
  OUT_LEAK,       /* pool bytes not given back at the end (0: all back) */
  OUT_ANSWERS,    /* transaction callbacks taken */
  OUT_FAILED,     /* the step that failed, 0xFF none */
  OUT_TRACE,      /* then the answers as taken: step << 16 | block << 8 | code */
  OUT_WORDS = OUT_TRACE + 32
};

enum { ST_ROOT, ST_NON, ST_PUT, ST_GET, ST_POST, ST_DELETE, ST_OBSERVE, ST_CANCEL, ST_BLOCK1, ST_BLOCK2, ST_DTLS, ST_END };

#define BIG 4096u
#define BLOCK 1024u
#define POOL_SIZE 16384u

static char settings_path[] = "/datatx/coap_app.ini";
static char psk_path[] = "/datatx/coap_app_psk.txt";
static char out_path[] = "/datatx/coap_app.out";
static char psk_name[] = "coap_psk";
static char path_root[] = "/";
static char path_dyn[] = "/dyn";
static char path_time[] = "/time";
static char path_big[] = "/big";
static char first_value[] = "first value";
static char posted[] = "posted";
static uint8_t non_token[4] = {'n', 'o', 'n', '1'};
static uint8_t obs_token[4] = {'o', 'b', 's', '1'};
static hx_settings settings = {.host = "10.0.2.2", .apn = "internet", .port = 5683};
static zubo_dss_payload region[8];
static uint32_t out[OUT_WORDS];
static uint32_t handle, cid;
static int started, finished, stepping;
static uint32_t step, block;

/* The pool's record and its area; the user-space data that names the pool
 * to the CoAP engine (its tenth word). */
static uint32_t pool_record[HX_BYTE_POOL_RECORD_SIZE / 4];
static uint8_t pool_area[POOL_SIZE] __attribute__((aligned(8)));
static uint32_t user_data[10];
static uint32_t pool_full;

static coap_session_config session_cfg;
static coap_connection_config conn_cfg;
static SSL_config dtls;
static uint32_t cred_names[4];
static coap_send_params send_params;
static uint8_t big[BIG], fetched[BIG];
static uint32_t fetched_len;
static char psk_text[256];
/* The store's record of a key table (the firmware's layout): the kind, then
 * the table's length and text; the firmware reads the whole record. */
static union {
  struct {
    uint8_t kind;
    uint8_t pad[3];
    uint32_t size;
    const char *text;
  } psk;
  uint32_t whole[16];
} psk_info;

static int32_t call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                    uint32_t a7) {
  uint32_t args[10] = {a3, a4, a5, a6, a7};
  return hx_kernel_call(id, a1, a2, args);
}

static int same(const uint8_t *a, const uint8_t *b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (a[i] != b[i]) return 0;
  return 1;
}

static uint32_t pool_available(void) {
  uint32_t available = 0;
  call(HX_BYTE_POOL_INFO_GET_CALL, (uint32_t)pool_record, (uint32_t)&available, 0, 0, 0, 0, 0);
  return available;
}

static void write_out(void) {
  hx_file_write(out_path, out, sizeof out);
}

/* The key table a user left beside the module, stored and removed: 0, 1
 * when there is none. */
static int32_t store_psk(void) {
  int32_t fd = -1, done = 0;
  if (call(ZUBO_FS_OPEN, (uint32_t)psk_path, 0, (uint32_t)&fd, 0, 0, 0, 0) != ZUBO_FS_OK) return 1;
  call(ZUBO_FS_READ, (uint32_t)fd, (uint32_t)psk_text, sizeof psk_text - 1, (uint32_t)&done, 0, 0, 0);
  call(ZUBO_FS_CLOSE, (uint32_t)fd, 0, 0, 0, 0, 0, 0);
  if (done <= 0) return 1;
  psk_info.psk.kind = 3;
  psk_info.psk.size = (uint32_t)done;
  psk_info.psk.text = psk_text;
  int32_t rc = call(0x102C1u, (uint32_t)&psk_info, (uint32_t)psk_name, 0, 0, 0, 0, 0);
  /* The key is in the store now: neither the file nor this copy keeps it. */
  for (uint32_t i = 0; i < sizeof psk_text; i++) ((volatile char *)psk_text)[i] = 0;
  if (rc == 0) call(ZUBO_FS_UNLINK, (uint32_t)psk_path, 0, 0, 0, 0, 0, 0);
  return rc;
}

static void finish(void) {
  if (finished) return;
  finished = 1;
  if (cid) {
    call(ZUBO_COAP_CLOSE_CONNECTION, cid, 0, 0, 0, 0, 0, 0);
    call(ZUBO_COAP_DESTROY_SESSION, cid, 0, 0, 0, 0, 0, 0);
    /* Every record the firmware took from the pool has come back: one
     * block of all the pool had at the start fits again. */
    void *whole = 0;
    out[OUT_LEAK] = pool_full - pool_available();
    if (call(HX_BYTE_ALLOCATE_CALL, (uint32_t)pool_record, (uint32_t)&whole, pool_full, 0, 0, 0, 0) == 0) {
      out[OUT_LEAK] = 0;
      call(HX_BYTE_RELEASE_CALL, (uint32_t)whole, 0, 0, 0, 0, 0, 0);
    }
  }
  write_out();
  call(ZUBO_DSS_ID_STOP, handle, 0, 0, 0, 0, 0, 0);
}

/* What went wrong, in words, and its result: the console's line at the
 * end. A step failed without one when none is set. */
static const char *failed;
static int32_t failed_result;

static void fail(void) {
  if (out[OUT_FAILED] == 0xFFu) out[OUT_FAILED] = step;
  finish();
}

static void fail_because(const char *what, int32_t result) {
  if (!failed && out[OUT_FAILED] == 0xFFu) {
    failed = what;
    failed_result = result;
  }
  fail();
}

static const char *const step_names[] = {"GET / (confirmable)", "GET / (non-confirmable)", "PUT /dyn", "GET /dyn",
                                         "POST /dyn", "DELETE /dyn", "observing /time", "cancelling the observation",
                                         "PUT /big in Block1 blocks", "GET /big in Block2 blocks", "GET / over DTLS"};

static void on_answer(uint32_t client_id, void *report, void *response);
static void next(void);

/* A message to path, with a payload when one is given. */
static void *message(uint8_t type, uint8_t code, char *path, const void *payload, uint32_t length) {
  void *m = 0;
  if (call(ZUBO_COAP_INIT_MESSAGE, cid, (uint32_t)&m, type, code, 0, 0, 0) != 0) return 0;
  if (call(ZUBO_COAP_SET_HEADER, cid, (uint32_t)m, ZUBO_COAP_HDR_URI_PATH, (uint32_t)path, 0, 0, 0) != 0 ||
      (payload && call(ZUBO_COAP_SET_PAYLOAD, cid, (uint32_t)m, (uint32_t)payload, length, 0, 0, 0) != 0)) {
    call(ZUBO_COAP_FREE_MESSAGE, cid, (uint32_t)m, 0, 0, 0, 0, 0);
    return 0;
  }
  return m;
}

static int set(void *m, uint32_t type, const void *value, uint32_t length) {
  return call(ZUBO_COAP_SET_HEADER, cid, (uint32_t)m, type, (uint32_t)value, length, 0, 0) == 0;
}

/* A confirmable request; its answer comes to on_answer. */
static void request(void *m) {
  if (!m) {
    fail();
    return;
  }
  __builtin_memset(&send_params, 0, sizeof send_params);
  send_params.transaction_cb = (uint32_t)on_answer;
  send_params.user_data = step;
  const int32_t sent = call(ZUBO_COAP_SEND_MESSAGE, cid, (uint32_t)m, (uint32_t)&send_params, 0, 0, 0, 0);
  if (sent != 0) {
    /* Refused before the transaction took it: still ours. */
    call(ZUBO_COAP_FREE_MESSAGE, cid, (uint32_t)m, 0, 0, 0, 0, 0);
    fail_because("the send", sent);
  }
}

static int has(void *m, uint32_t type, void *value) {
  void *target = value;
  return call(ZUBO_COAP_GET_HEADER, cid, (uint32_t)m, type, (uint32_t)&target, 0, 0, 0) == 0;
}

static void on_answer(uint32_t client_id, void *report, void *response) {
  (void)client_id;
  /* The report is the firmware's for a moment only: read it first. */
  const coap_transaction_report *r = (const coap_transaction_report *)report;
  void *sent = (void *)r->message;
  const uint32_t at = r->user_data;
  const uint32_t n = out[OUT_ANSWERS]++;
  if (n < OUT_WORDS - OUT_TRACE)
    out[OUT_TRACE + n] = at << 16 | block << 8 | (response ? ((coap_packet *)response)->code : 0xFFu);
  call(ZUBO_COAP_FREE_MESSAGE, cid, (uint32_t)sent, 0, 0, 0, 0, 0);
  coap_packet *p = (coap_packet *)response;
  if (!p || at != step) {
    if (p) call(ZUBO_COAP_FREE_MESSAGE, cid, (uint32_t)p, 0, 0, 0, 0, 0);
    if (!p)
      fail_because("no answer came; the sends made", r->send_count);
    else
      fail_because("an answer to another step came; that step", (int32_t)at);
    return;
  }
  const uint8_t code = p->code;
  uint32_t ok = 1, value = 0, again = 0;
  coap_block_info b;
  switch (step) {
  case ST_ROOT: out[OUT_ROOT] = p->code; break;
  case ST_PUT: out[OUT_PUT] = p->code; break;
  case ST_GET:
    out[OUT_GET] = p->code;
    out[OUT_GET_SAME] = p->payload_len == sizeof first_value - 1 && same(p->payload, (uint8_t *)first_value, p->payload_len);
    break;
  case ST_POST: out[OUT_POST] = p->code; break;
  case ST_DELETE: out[OUT_DELETE] = p->code; break;
  case ST_OBSERVE: out[OUT_OBSERVE] = p->code; ok = has(p, ZUBO_COAP_HDR_OBSERVE, &value); break;
  case ST_CANCEL:
    out[OUT_CANCEL] = p->code;
    out[OUT_STILL_OBS] = (uint32_t)has(p, ZUBO_COAP_HDR_OBSERVE, &value);
    break;
  case ST_BLOCK1:
    if (p->code == (block < BIG / BLOCK - 1 ? COAP_CONTINUE_2_31 : COAP_CODE(2, 1))) out[OUT_BLOCK1]++;
    break;
  case ST_BLOCK2:
    ok = p->code == COAP_CODE(2, 5) && has(p, ZUBO_COAP_HDR_BLOCK2, &b) && b.num == block &&
         fetched_len + p->payload_len <= BIG;
    if (ok) {
      __builtin_memcpy(fetched + fetched_len, p->payload, p->payload_len);
      fetched_len += p->payload_len;
      if (b.more) {
        block++;
        again = 1;
      } else {
        out[OUT_BLOCK2] = fetched_len == BIG && same(fetched, big, BIG) ? fetched_len : 0;
      }
    }
    break;
  case ST_DTLS: out[OUT_DTLS_ROOT] = p->code; break;
  default: break;
  }
  call(ZUBO_COAP_FREE_MESSAGE, cid, (uint32_t)p, 0, 0, 0, 0, 0);
  if (!ok) {
    fail_because("the answer was not the server's to it; its code", code);
    return;
  }
  if (step == ST_BLOCK1) {
    if (++block < BIG / BLOCK)
      again = 1;
    else
      block = 0;
  }
  /* The next block is the same step again. */
  if (!again) step++;
  if (step == ST_OBSERVE + 1) return; /* the notifications go on */
  next();
}

/* Messages no transaction claims: the non-confirmable answer and the
 * notifications of the observation. */
static void on_receive(uint32_t client_id, void *message_in, uint32_t app) {
  (void)client_id;
  (void)app;
  coap_packet *p = (coap_packet *)message_in;
  if (p->type == COAP_TYPE_CON) {
    /* A confirmable notification is ours to acknowledge. */
    void *ack = 0;
    if (call(ZUBO_COAP_INIT_MESSAGE, cid, (uint32_t)&ack, COAP_TYPE_ACK, 0, 0, 0, 0) == 0) {
      ((coap_packet *)ack)->mid = p->mid;
      coap_send_params none;
      __builtin_memset(&none, 0, sizeof none);
      call(ZUBO_COAP_SEND_MESSAGE, cid, (uint32_t)ack, (uint32_t)&none, 0, 0, 0, 0);
      call(ZUBO_COAP_FREE_MESSAGE, cid, (uint32_t)ack, 0, 0, 0, 0, 0);
    }
  }
  const int non = p->token_len == 4 && same(p->token, non_token, 4);
  const int notified = p->token_len == 4 && same(p->token, obs_token, 4) && p->code == COAP_CODE(2, 5);
  const uint8_t code = p->code;
  call(ZUBO_COAP_FREE_MESSAGE, cid, (uint32_t)p, 0, 0, 0, 0, 0);
  if (step == ST_NON && non) {
    out[OUT_NON] = code;
    step++;
    next();
  } else if (step == ST_CANCEL && notified && out[OUT_NOTIFIED] < 2) {
    if (++out[OUT_NOTIFIED] == 2) next();
  }
}

static void connect_dtls(void) {
  out[OUT_DTLS] = 0xFFFFFFFFu;
  if (store_psk() != 0) {
    step = ST_END;
    next();
    return;
  }
  conn_cfg.peer_port = (uint16_t)(settings.port + 1);
  conn_cfg.sec_mode = ZUBO_COAP_SEC_PSK;
  __builtin_memset(&dtls, 0, sizeof dtls);
  dtls.cipher[0] = 0xC0A8; /* TLS_PSK_WITH_AES_128_CCM_8 */
  cred_names[2] = (uint32_t)psk_name;
  conn_cfg.ssl_config = (uint32_t)&dtls;
  conn_cfg.credential_names = (uint32_t)cred_names;
  out[OUT_DTLS] = (uint32_t)call(ZUBO_COAP_CREATE_CONNECTION, cid, (uint32_t)&conn_cfg, 0, 0, 0, 0, 0);
  if (out[OUT_DTLS] != 0) {
    fail_because("the DTLS connection with the key \"coap_psk\"", (int32_t)out[OUT_DTLS]);
    return;
  }
  request(message(COAP_TYPE_CON, COAP_GET, path_root, 0, 0));
}

static void next(void) {
  void *m;
  uint32_t v;
  coap_block_info b;
  switch (step) {
  case ST_ROOT: request(message(COAP_TYPE_CON, COAP_GET, path_root, 0, 0)); break;
  case ST_NON:
    m = message(COAP_TYPE_NON, COAP_GET, path_root, 0, 0);
    if (!m) {
      fail();
      break;
    }
    __builtin_memset(&send_params, 0, sizeof send_params);
    send_params.token = (uint32_t)non_token;
    send_params.token_len = sizeof non_token;
    v = (uint32_t)call(ZUBO_COAP_SEND_MESSAGE, cid, (uint32_t)m, (uint32_t)&send_params, 0, 0, 0, 0);
    /* A non-confirmable message stays its sender's. */
    call(ZUBO_COAP_FREE_MESSAGE, cid, (uint32_t)m, 0, 0, 0, 0, 0);
    if (v != 0) fail_because("the send", (int32_t)v);
    break;
  case ST_PUT:
    m = message(COAP_TYPE_CON, COAP_PUT, path_dyn, first_value, sizeof first_value - 1);
    v = 0;
    if (m && !set(m, ZUBO_COAP_HDR_CONTENT_FORMAT, &v, 0)) {
      call(ZUBO_COAP_FREE_MESSAGE, cid, (uint32_t)m, 0, 0, 0, 0, 0);
      m = 0;
    }
    request(m);
    break;
  case ST_GET: request(message(COAP_TYPE_CON, COAP_GET, path_dyn, 0, 0)); break;
  case ST_POST: request(message(COAP_TYPE_CON, COAP_POST, path_dyn, posted, sizeof posted - 1)); break;
  case ST_DELETE: request(message(COAP_TYPE_CON, COAP_DELETE, path_dyn, 0, 0)); break;
  case ST_OBSERVE:
  case ST_CANCEL:
    m = message(COAP_TYPE_CON, COAP_GET, path_time, 0, 0);
    v = step == ST_OBSERVE ? 0 : 1;
    if (m && (!set(m, ZUBO_COAP_HDR_OBSERVE, &v, 0) || !set(m, ZUBO_COAP_HDR_TOKEN, obs_token, sizeof obs_token))) {
      call(ZUBO_COAP_FREE_MESSAGE, cid, (uint32_t)m, 0, 0, 0, 0, 0);
      m = 0;
    }
    request(m);
    break;
  case ST_BLOCK1:
  case ST_BLOCK2:
    b.num = block;
    b.more = (uint8_t)(step == ST_BLOCK1 && block < BIG / BLOCK - 1);
    b.pad = 0;
    b.size = BLOCK;
    b.offset = 0;
    m = step == ST_BLOCK1 ? message(COAP_TYPE_CON, COAP_PUT, path_big, big + block * BLOCK, BLOCK)
                          : message(COAP_TYPE_CON, COAP_GET, path_big, 0, 0);
    if (m && !set(m, step == ST_BLOCK1 ? ZUBO_COAP_HDR_BLOCK1 : ZUBO_COAP_HDR_BLOCK2, &b, 0)) {
      call(ZUBO_COAP_FREE_MESSAGE, cid, (uint32_t)m, 0, 0, 0, 0, 0);
      m = 0;
    }
    request(m);
    break;
  case ST_DTLS: connect_dtls(); break;
  default: finish(); break;
  }
}

static void open_session(void) {
  session_cfg.max_retransmit = 4;
  session_cfg.ack_timeout = 2;
  session_cfg.ack_random_factor = 1.5;
  session_cfg.max_latency = 100;
  session_cfg.receive_cb = (uint32_t)on_receive;
  out[OUT_SESSION] = (uint32_t)call(ZUBO_COAP_CREATE_SESSION, (uint32_t)&cid, (uint32_t)&session_cfg, 0, 0, 0, 0, 0);
  if (out[OUT_SESSION] != 0) {
    cid = 0;
    fail_because("the CoAP session", (int32_t)out[OUT_SESSION]);
    return;
  }
  /* The engine finds the pool through the session's client id. */
  user_data[9] = (uint32_t)pool_record;
  call(NET_SHM_ID_REGISTER, cid, 10, (uint32_t)user_data, 0, 0, 0, 0);
  conn_cfg.family = ZUBO_AF_INET;
  conn_cfg.sec_mode = ZUBO_COAP_SEC_NONE;
  conn_cfg.data_call_handle = handle;
  conn_cfg.peer_ip = (uint32_t)settings.host;
  conn_cfg.peer_port = (uint16_t)settings.port;
  out[OUT_CONNECT] = (uint32_t)call(ZUBO_COAP_CREATE_CONNECTION, cid, (uint32_t)&conn_cfg, 0, 0, 0, 0, 0);
  if (out[OUT_CONNECT] != 0) {
    fail_because("the connection to the server", (int32_t)out[OUT_CONNECT]);
    return;
  }
  step = ST_ROOT;
  stepping = 1;
  next();
}

static void on_event(unsigned long h, unsigned long user, unsigned long event, unsigned long payload,
                     unsigned long link) {
  (void)user;
  (void)payload;
  (void)link;
  if (event == ZUBO_DSS_EVT_NET_NEWADDR && !started) {
    started = 1;
    open_session();
  } else if (event == ZUBO_DSS_EVT_NET_NO_NET) {
    call(ZUBO_DSS_ID_REL_HNDL, h, 0, 0, 0, 0, 0, 0);
    if (!started) write_out();
    if (!started)
      hx_print("coap_app: failed: the data call on APN %s did not come up, start result %d", settings.apn,
               (int)out[OUT_CALL]);
    else if (failed && !stepping)
      hx_print("coap_app: failed: %s, result %d", failed, (int)failed_result);
    else if (out[OUT_FAILED] < ST_END && failed)
      hx_print("coap_app: failed at %s: %s, result %d", step_names[out[OUT_FAILED]], failed, (int)failed_result);
    else if (out[OUT_FAILED] < ST_END)
      hx_print("coap_app: failed at %s: the request could not be made", step_names[out[OUT_FAILED]]);
    else if (out[OUT_FAILED] != 0xFFu)
      hx_print("coap_app: failed at step %u", (unsigned)out[OUT_FAILED]);
    else if (out[OUT_LEAK])
      hx_print("coap_app: failed: %u bytes of the pool did not come back", (unsigned)out[OUT_LEAK]);
    else
      hx_print("coap_app: done: every exchange with %s:%u answered as the server should%s", settings.host,
               (unsigned)settings.port, out[OUT_DTLS] == 0 ? ", over DTLS too" : " (no key given: no DTLS)");
  }
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  out[OUT_FAILED] = 0xFFu;
  for (uint32_t i = 0; i < BIG; i++) big[i] = (uint8_t)('A' + i % 26);
  hx_settings_read(settings_path, &settings);
  hx_print("coap_app: starting a data call on APN %s for the CoAP server %s:%u", settings.apn, settings.host,
           (unsigned)settings.port);
  out[OUT_POOL] = (uint32_t)call(HX_BYTE_POOL_CREATE_CALL, (uint32_t)pool_record, (uint32_t)pool_area, sizeof pool_area,
                                 0, 0, 0, 0);
  pool_full = pool_available();
  call(ZUBO_DSS_ID_GET_HNDL, (uint32_t)on_event, 0x5A5Au, (uint32_t)&handle, 0, 0, 0, 0);
  call(NET_SHM_ID_REGISTER, handle, ZUBO_DSS_APP_TYPE, (uint32_t)region, 0, 0, 0, 0);
  uint32_t apn_length = 0;
  while (settings.apn[apn_length]) apn_length++;
  zubo_dss_param_value v_apn = {(uint32_t)settings.apn, (int32_t)apn_length},
                       v_family = {0, ZUBO_DSS_IP_FAMILY_V4V6};
  call(ZUBO_DSS_ID_SET_PARAM, handle, ZUBO_DSS_PARAM_APN, (uint32_t)&v_apn, 0, 0, 0, 0);
  call(ZUBO_DSS_ID_SET_PARAM, handle, ZUBO_DSS_PARAM_IP_FAMILY, (uint32_t)&v_family, 0, 0, 0, 0);
  out[OUT_CALL] = (uint32_t)call(ZUBO_DSS_ID_START, handle, 0, 0, 0, 0, 0, 0);
}
