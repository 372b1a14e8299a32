/* lwm2m_server: the LwM2M agent's test peer, an LwM2M server (and
 * bootstrap server) on Debian's libcoap3, independent of the firmware's
 * CoAP code.
 *
 *   lwm2m_server PORT [PSK_IDENTITY PSK_KEY] [--bootstrap] [--addr IPV4]
 *
 * Listens on 127.0.0.1:PORT over CoAP/UDP and, with a PSK, on PORT+1 over
 * DTLS-PSK. Clients register with POST /rd?ep=..&lt=..&lwm2m=.. and a
 * link-format payload (answered 2.01 with Location-Path rd/<n>), update with
 * POST /rd/<n> (2.04) and deregister with DELETE /rd/<n> (2.02). With
 * --bootstrap, POST /bs?ep=.. is answered 2.04 as well, and the client is
 * then known under its bootstrap name, so the commands below reach it too
 * (bsfinish ends its bootstrap). --addr listens on another address than
 * 127.0.0.1 (a test's own namespace).
 *
 * Control: one command a line on stdin, one answer or event a line on
 * stdout (flushed), so a test drives it through two pipes:
 *   read EP PATH [ACCEPT]          -> RESULT TOKEN CODE CF HEX
 *   write EP PATH CF HEX           -> RESULT TOKEN CODE CF HEX
 *   exec EP PATH [HEX]             -> RESULT ...
 *   observe EP PATH [ACCEPT]       -> RESULT ..., then NOTIFY TOKEN SEQ CF HEX per notification
 *   cancel EP PATH                 -> RESULT ... (GET with Observe 1)
 *   reset EP PATH                  -> the next notification of the observation of PATH
 *                                     is answered with a Reset: RESET TOKEN SEQ
 *   create EP PATH CF HEX          -> RESULT ... (POST with Content-Format)
 *   delete EP PATH                 -> RESULT ...
 *   attr EP PATH QUERY             -> RESULT ... (PUT with Uri-Query, e.g. pmin=10&pmax=60)
 *   bsfinish EP                    -> RESULT ... (POST /bs)
 *   list                           -> CLIENT EP LOCATION LIFETIME LINKS ... then END
 *   addr EP                        -> ADDR EP PORT: the client's UDP port as seen here
 *   quit
 * Events: READY PORT, REGISTER EP LOCATION LIFETIME LINKS, UPDATE LOCATION
 * QUERY, DEREGISTER LOCATION, BOOTSTRAP EP, TIMEOUT TOKEN (a request the
 * client never answered). CODE is class.detail ("2.05"); HEX is the payload
 * in hexadecimal ("-" when empty). */
#include <coap3/coap.h>
#include <arpa/inet.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Plays the server side of LwM2M for a test, in a single thread: main alternates between libcoap's
   I/O and command lines from stdin, so the two tables below need no lock. Requests from clients
   reach the on_* handlers, which fill clients with a name and the session to answer on. A command
   looks its client up by that name, sends a request over the session and leaves an entry in
   pendings. The response comes back later through on_response, which finds the entry by token and
   prints the outcome. */
#define MAX_CLIENTS 16
#define MAX_PENDING 64

/* An entry holds its own reference on session, to be released whenever the session is replaced or
   the entry given up. resource stays NULL for a client known only from its bootstrap request;
   on_register tells the two kinds apart by that. */
struct client {
  int used;
  char ep[128];
  char location[32];
  char links[1024];
  unsigned lifetime;
  coap_session_t *session;
  coap_resource_t *resource;
};

/* observe is 0 for a plain request, 1 while an observe request waits for its answer and 2 once the
   observation runs. An entry at 2 outlives its responses and is freed by a cancel, a reset or a
   nack. */
struct pending {
  int used;
  uint32_t token;
  char path[128];
  int observe;
  int reset_next;
};

static struct client clients[MAX_CLIENTS];
static struct pending pendings[MAX_PENDING];
static int next_location = 1;
/* Each request takes the next value, so the first goes out as 5a5a0001 and the second as 5a5a0002.
   The test learns the token from the RESULT line. */
static uint32_t next_token = 0x5a5a0001u;
static int quit;

static void emit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void emit(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  /* On a pipe stdout is fully buffered: without the flush the test would wait for a line that is
     still in this process. */
  fflush(stdout);
}

static void hex_of(const uint8_t *d, size_t n, char *out, size_t size) {
  if (n == 0 || size < 2) {
    snprintf(out, size, "-");
    return;
  }
  size_t o = 0;
  /* A byte needs two digits and room for the final NUL, hence o + 3. With the 4096 bytes
     on_response gives, the output stops after 2047 payload bytes. */
  for (size_t i = 0; i < n && o + 3 <= size; ++i) o += (size_t)snprintf(out + o, size - o, "%02x", d[i]);
}

/* Takes digits in pairs and ignores an odd one at the end: "0a1b2" gives the two bytes 0a 1b. NULL
   and "-" both mean no payload. */
static size_t bytes_of(const char *hex, uint8_t *out, size_t size) {
  size_t n = 0;
  if (hex == NULL || strcmp(hex, "-") == 0) return 0;
  while (hex[0] && hex[1] && n < size) {
    unsigned v;
    if (sscanf(hex, "%2x", &v) != 1) break;
    out[n++] = (uint8_t)v;
    hex += 2;
  }
  return n;
}

/* Finds name=value among the pieces between '&' and copies the value, cut to size - 1, into out.
   In "ep=a&lt=60" a search for "lt" passes over the first piece and gives "60". NULL means the
   name is absent; an empty value, as in "ep=", still returns out, so a caller that needs text has
   to look at out[0]. */
static const char *query_value(const coap_string_t *q, const char *name, char *out, size_t size) {
  out[0] = 0;
  if (q == NULL) return NULL;
  size_t nl = strlen(name);
  const char *s = (const char *)q->s, *end = s + q->length;
  while (s < end) {
    const char *amp = memchr(s, '&', (size_t)(end - s));
    const char *stop = amp ? amp : end;
    /* The length test comes first so that s[nl] lies inside the piece, as the query is bounded by
       its length and not by a NUL. The '=' keeps a longer name with the same beginning from
       matching. */
    if ((size_t)(stop - s) > nl && memcmp(s, name, nl) == 0 && s[nl] == '=') {
      size_t vl = (size_t)(stop - s) - nl - 1;
      if (vl >= size) vl = size - 1;
      memcpy(out, s + nl + 1, vl);
      out[vl] = 0;
      return out;
    }
    s = stop + 1;
  }
  return NULL;
}

static struct client *client_by_ep(const char *ep) {
  for (int i = 0; i < MAX_CLIENTS; ++i)
    if (clients[i].used && strcmp(clients[i].ep, ep) == 0) return &clients[i];
  return NULL;
}

/* Serves every rd/<n> resource; the user data set in on_register says which client the location
   belongs to. */
static void on_update_or_delete(coap_resource_t *r, coap_session_t *s, const coap_pdu_t *req,
                                const coap_string_t *q, coap_pdu_t *rsp) {
  struct client *c = coap_resource_get_userdata(r);
  if (c == NULL || !c->used) {
    coap_pdu_set_code(rsp, COAP_RESPONSE_CODE_NOT_FOUND);
    return;
  }
  if (coap_pdu_get_code(req) == COAP_REQUEST_CODE_DELETE) {
    emit("DEREGISTER %s", c->location);
    coap_pdu_set_code(rsp, COAP_RESPONSE_CODE_DELETED);
    coap_session_release(c->session);
    c->used = 0;
    /* Cleared because main releases each session still set when it ends, and this reference is
       already given back. */
    c->session = NULL;
    /* The old location answers 4.04 from now on, whoever takes the slot. */
    coap_resource_set_userdata(r, NULL);
    c->resource = NULL;
    return;
  }
  char lt[16];
  /* What an update leaves out stays as it was: without lt the old lifetime holds, and without a
     payload the old links do. */
  if (query_value(q, "lt", lt, sizeof lt)) c->lifetime = (unsigned)atoi(lt);
  size_t len;
  const uint8_t *data;
  if (coap_get_data(req, &len, &data) && len > 0) {
    if (len >= sizeof c->links) len = sizeof c->links - 1;
    memcpy(c->links, data, len);
    c->links[len] = 0;
  }
  /* A client that comes back from another port or after a new handshake has a new session.
     Commands must go out on the latest one, so the reference moves over to it. */
  if (s != c->session) {
    coap_session_release(c->session);
    c->session = coap_session_reference(s);
  }
  /* The query is printed by its length; with none, the precision 1 prints the single "-". */
  emit("UPDATE %s %.*s", c->location, q ? (int)q->length : 1, q ? (const char *)q->s : "-");
  coap_pdu_set_code(rsp, COAP_RESPONSE_CODE_CHANGED);
}

static void on_register(coap_resource_t *r, coap_session_t *s, const coap_pdu_t *req, const coap_string_t *q,
                        coap_pdu_t *rsp) {
  char ep[128], lt[16];
  if (!query_value(q, "ep", ep, sizeof ep) || ep[0] == 0) {
    coap_pdu_set_code(rsp, COAP_RESPONSE_CODE_BAD_REQUEST);
    return;
  }
  /* The name is looked up before a free slot is, so a client that registers twice keeps one entry.
     A full table is answered 5.03. */
  struct client *c = client_by_ep(ep);
  for (int i = 0; c == NULL && i < MAX_CLIENTS; ++i)
    if (!clients[i].used) c = &clients[i];
  if (c == NULL) {
    coap_pdu_set_code(rsp, COAP_RESPONSE_CODE(503));
    return;
  }
  /* With a resource in place the location stays the same: a client at rd/3 that registers again is
     told rd/3 once more. Only the session reference is dropped here, and the new one is taken
     further down. */
  if (c->used && c->resource != NULL) {
    /* A client registering again replaces its old registration. */
    coap_session_release(c->session);
  } else {
    /* A client known from its bootstrap request registers anew. */
    if (c->used) coap_session_release(c->session);
    memset(c, 0, sizeof *c);
    /* The location has to be written before the resource is made, since the resource's path is
       copied from it. The flag hands that copy to libcoap, which frees it along with the resource. */
    snprintf(c->location, sizeof c->location, "rd/%d", next_location++);
    coap_resource_t *res = coap_resource_init(coap_new_str_const((const uint8_t *)c->location, strlen(c->location)),
                                              COAP_RESOURCE_FLAGS_RELEASE_URI);
    coap_register_request_handler(res, COAP_REQUEST_POST, on_update_or_delete);
    coap_register_request_handler(res, COAP_REQUEST_DELETE, on_update_or_delete);
    coap_resource_set_userdata(res, c);
    coap_add_resource(coap_session_get_context(s), res);
    c->resource = res;
  }
  c->used = 1;
  snprintf(c->ep, sizeof c->ep, "%s", ep);
  /* Unlike an update, a registration starts afresh: without lt it gets 86400 seconds, one day, and
     without a payload its links are empty. */
  c->lifetime = query_value(q, "lt", lt, sizeof lt) ? (unsigned)atoi(lt) : 86400u;
  size_t len = 0;
  const uint8_t *data = NULL;
  c->links[0] = 0;
  if (coap_get_data(req, &len, &data) && len > 0) {
    if (len >= sizeof c->links) len = sizeof c->links - 1;
    memcpy(c->links, data, len);
    c->links[len] = 0;
  }
  /* The reference keeps libcoap from freeing the session while it is idle; commands may use it
     long after this request. */
  c->session = coap_session_reference(s);
  (void)r;
  coap_add_option(rsp, COAP_OPTION_LOCATION_PATH, 2, (const uint8_t *)"rd");
  /* Location-Path carries one path segment per option, so the "rd/" is skipped: for rd/7 the
     options are "rd" and "7". */
  const char *id = c->location + 3;
  coap_add_option(rsp, COAP_OPTION_LOCATION_PATH, strlen(id), (const uint8_t *)id);
  coap_pdu_set_code(rsp, COAP_RESPONSE_CODE_CREATED);
  emit("REGISTER %s %s %u %s", c->ep, c->location, c->lifetime, c->links[0] ? c->links : "-");
}

static void on_bootstrap(coap_resource_t *r, coap_session_t *s, const coap_pdu_t *req, const coap_string_t *q,
                         coap_pdu_t *rsp) {
  char ep[128];
  (void)r, (void)req;
  if (!query_value(q, "ep", ep, sizeof ep)) {
    coap_pdu_set_code(rsp, COAP_RESPONSE_CODE_BAD_REQUEST);
    return;
  }
  struct client *c = client_by_ep(ep);
  for (int i = 0; c == NULL && i < MAX_CLIENTS; ++i)
    if (!clients[i].used) c = &clients[i];
  if (c != NULL) {
    if (c->used) coap_session_release(c->session);
    /* Wiping the entry leaves resource NULL, so a later POST to /rd takes the new-registration
       branch of on_register and replaces the "bs" location with an rd/<n>. */
    memset(c, 0, sizeof *c);
    c->used = 1;
    snprintf(c->ep, sizeof c->ep, "%s", ep);
    snprintf(c->location, sizeof c->location, "bs");
    c->session = coap_session_reference(s);
  }
  emit("BOOTSTRAP %s", ep);
  coap_pdu_set_code(rsp, COAP_RESPONSE_CODE_CHANGED);
}

static struct pending *pending_of(uint32_t token) {
  for (int i = 0; i < MAX_PENDING; ++i)
    if (pendings[i].used && pendings[i].token == token) return &pendings[i];
  return NULL;
}

/* Receives first answers and notifications alike; the entry's observe state decides which of the
   two this is. */
static coap_response_t on_response(coap_session_t *s, const coap_pdu_t *sent, const coap_pdu_t *rcvd,
                                   const coap_mid_t mid) {
  (void)s, (void)sent, (void)mid;
  coap_bin_const_t tok = coap_pdu_get_token(rcvd);
  uint32_t t = 0;
  /* Puts the token together with the high byte first, the order send_request_q writes it in: 5a 5a
     00 01 becomes 0x5a5a0001. */
  for (size_t i = 0; i < tok.length && i < 4; ++i) t = t << 8 | tok.s[i];
  struct pending *p = pending_of(t);
  /* No entry means that nobody waits for this token, as with a notification that arrives after its
     observation was ended. Failing it makes libcoap send a Reset, which tells the client to stop. */
  if (p == NULL) return COAP_RESPONSE_FAIL;
  coap_pdu_code_t code = coap_pdu_get_code(rcvd);
  size_t len = 0;
  const uint8_t *data = NULL;
  coap_get_data(rcvd, &len, &data);
  char hex[4096];
  hex_of(data, len, hex, sizeof hex);
  coap_opt_iterator_t it;
  coap_opt_t *cf = coap_check_option(rcvd, COAP_OPTION_CONTENT_FORMAT, &it);
  /* A response without Content-Format prints 0, the same as text/plain. */
  unsigned fmt = cf ? coap_decode_var_bytes(coap_opt_value(cf), coap_opt_length(cf)) : 0;
  coap_opt_t *obs = coap_check_option(rcvd, COAP_OPTION_OBSERVE, &it);
  if (p->observe == 2) {
    unsigned seq = obs ? coap_decode_var_bytes(coap_opt_value(obs), coap_opt_length(obs)) : 0;
    if (p->reset_next) {
      /* libcoap answers a response it fails with a Reset. */
      emit("RESET %08x %u", t, seq);
      p->used = 0;
      return COAP_RESPONSE_FAIL;
    }
    emit("NOTIFY %08x %u %u %s", t, seq, fmt, hex);
    return COAP_RESPONSE_OK;
  }
  /* The upper three bits of a CoAP code are the class and the lower five the detail: 0x45 is 69,
     69 >> 5 is 2 and 69 & 31 is 5, printed as 2.05. */
  emit("RESULT %08x %d.%02d %u %s", t, code >> 5, code & 31, fmt, hex);
  /* The observation stands only if the client answers with a 2.xx that carries Observe. Otherwise
     this was a plain read and the entry is free again. */
  if (p->observe == 1 && obs && (code >> 5) == 2)
    p->observe = 2;
  else
    p->used = 0;
  return COAP_RESPONSE_OK;
}

/* The reason is not looked at, so whatever libcoap gives up a request for is printed as TIMEOUT.
   An entry of a running observation ends here too. */
static void on_nack(coap_session_t *s, const coap_pdu_t *sent, const coap_nack_reason_t reason, const coap_mid_t mid) {
  (void)s, (void)reason, (void)mid;
  coap_bin_const_t tok = coap_pdu_get_token(sent);
  uint32_t t = 0;
  for (size_t i = 0; i < tok.length && i < 4; ++i) t = t << 8 | tok.s[i];
  struct pending *p = pending_of(t);
  if (p == NULL) return;
  emit("TIMEOUT %08x", t);
  p->used = 0;
}

static void send_request_q(const char *ep, coap_pdu_code_t method, const char *path, int cf, const char *hex,
                           int observe, const char *query);
static void send_request(const char *ep, coap_pdu_code_t method, const char *path, int cf, const char *hex,
                         int observe) {
  send_request_q(ep, method, path, cf, hex, observe, NULL);
}

/* Builds and sends one confirmable request and returns without waiting. cf is -1 for no format,
   since 0 is a valid one. observe is 0 for none, 1 to establish and 3 to cancel; 3 is never stored
   in an entry. */
static void send_request_q(const char *ep, coap_pdu_code_t method, const char *path, int cf, const char *hex,
                           int observe, const char *query) {
  struct client *c = client_by_ep(ep);
  if (c == NULL || c->session == NULL) {
    emit("ERROR no client %s", ep);
    return;
  }
  /* The slot is sought before the PDU exists, so that giving up here leaves nothing to free. It
     also comes before a cancel frees the observation's entry: with all 64 taken, a cancel is
     refused as well. */
  struct pending *p = NULL;
  for (int i = 0; i < MAX_PENDING && p == NULL; ++i)
    if (!pendings[i].used) p = &pendings[i];
  if (p == NULL) {
    emit("ERROR too many pending requests");
    return;
  }
  coap_pdu_t *pdu = coap_pdu_init(COAP_MESSAGE_CON, method, coap_new_message_id(c->session),
                                  coap_session_max_pdu_size(c->session));
  uint32_t t = next_token++;
  /* A cancel goes with the observation's own token. */
  if (observe == 3) {
    /* Paths are compared as typed, so a cancel has to spell the path as the observe did: "/3/0"
       does not find "3/0". Without a match the request goes out under its fresh token. */
    for (int i = 0; i < MAX_PENDING; ++i)
      if (pendings[i].used && pendings[i].observe == 2 && strcmp(pendings[i].path, path) == 0) {
        t = pendings[i].token;
        pendings[i].used = 0;
      }
  }
  uint8_t tok[4] = {(uint8_t)(t >> 24), (uint8_t)(t >> 16), (uint8_t)(t >> 8), (uint8_t)t};
  coap_add_token(pdu, 4, tok);
  /* CoAP wants options in ascending number order. The list is sorted when it is added to the PDU,
     so Uri-Query (15) can be inserted here before Content-Format (12). */
  coap_optlist_t *opts = NULL;
  if (observe == 1 || observe == 3) {
    uint8_t b[4];
    coap_insert_optlist(&opts, coap_new_optlist(COAP_OPTION_OBSERVE, coap_encode_var_safe(b, sizeof b,
                                                observe == 1 ? COAP_OBSERVE_ESTABLISH : COAP_OBSERVE_CANCEL), b));
  }
  uint8_t buf[256];
  size_t buflen = sizeof buf;
  /* Dropping the leading slash makes /3/0 and 3/0 ask for the same resource. */
  const char *rel = path[0] == '/' ? path + 1 : path;
  int segs = coap_split_path((const uint8_t *)rel, strlen(rel), buf, &buflen);
  /* coap_split_path leaves encoded options back to back in buf, so the loop steps by each one's
     whole size. "3/0/9" gives three options of two bytes, a header and a character. */
  for (uint8_t *b = buf; segs-- > 0; b += coap_opt_size(b))
    coap_insert_optlist(&opts, coap_new_optlist(COAP_OPTION_URI_PATH, coap_opt_length(b), coap_opt_value(b)));
  if (query != NULL) {
    const char *q = query;
    /* Each piece between '&' becomes an option of its own: "pmin=10&pmax=60" gives two of 7 bytes. */
    while (*q) {
      const char *amp = strchr(q, '&');
      size_t n = amp ? (size_t)(amp - q) : strlen(q);
      coap_insert_optlist(&opts, coap_new_optlist(COAP_OPTION_URI_QUERY, n, (const uint8_t *)q));
      q += n + (amp ? 1 : 0);
    }
  }
  if (cf >= 0) {
    uint8_t b[4];
    /* The same argument means the format wanted for a GET and the format of the payload for the
       other methods. */
    uint16_t opt = (method == COAP_REQUEST_CODE_GET) ? COAP_OPTION_ACCEPT : COAP_OPTION_CONTENT_FORMAT;
    coap_insert_optlist(&opts, coap_new_optlist(opt, coap_encode_var_safe(b, sizeof b, (unsigned)cf), b));
  }
  /* A PDU is built front to back: token, options, then payload. The options are copied into it, so
     the list can be freed at once. */
  coap_add_optlist_pdu(pdu, &opts);
  coap_delete_optlist(opts);
  uint8_t body[1024];
  size_t n = bytes_of(hex, body, sizeof body);
  if (n > 0) coap_add_data(pdu, n, body);
  p->used = 1;
  p->token = t;
  /* A cancel is stored as 0, so its answer is printed as a RESULT and frees the entry. */
  p->observe = observe == 1 ? 1 : 0;
  p->reset_next = 0;
  snprintf(p->path, sizeof p->path, "%s", path);
  /* coap_send takes over the PDU even when it fails, so only the entry has to be given back. */
  if (coap_send(c->session, pdu) == COAP_INVALID_MID) {
    p->used = 0;
    emit("ERROR send failed");
  }
}

/* Splits the line in place into at most 8 words at blanks, so no argument can hold a space. A
   known command with too few arguments ends in the last branch and is reported as unknown. */
static void command(char *line) {
  char *argv[8] = {0};
  int argc = 0;
  for (char *tok = strtok(line, " \t\r\n"); tok && argc < 8; tok = strtok(NULL, " \t\r\n")) argv[argc++] = tok;
  if (argc == 0) return;
  if (strcmp(argv[0], "quit") == 0) {
    quit = 1;
  } else if (strcmp(argv[0], "list") == 0) {
    for (int i = 0; i < MAX_CLIENTS; ++i)
      if (clients[i].used)
        emit("CLIENT %s %s %u %s", clients[i].ep, clients[i].location, clients[i].lifetime,
             clients[i].links[0] ? clients[i].links : "-");
    emit("END");
  } else if (argc >= 2 && strcmp(argv[0], "addr") == 0) {
    struct client *c = client_by_ep(argv[1]);
    const coap_address_t *a = c && c->session ? coap_session_get_addr_remote(c->session) : NULL;
    if (a == NULL || a->addr.sa.sa_family != AF_INET)
      emit("ERROR no client %s", argv[1]);
    else
      emit("ADDR %s %u", argv[1], (unsigned)ntohs(a->addr.sin.sin_port));
  } else if (argc >= 3 && strcmp(argv[0], "read") == 0) {
    send_request(argv[1], COAP_REQUEST_CODE_GET, argv[2], argc > 3 ? atoi(argv[3]) : -1, NULL, 0);
  } else if (argc >= 5 && strcmp(argv[0], "write") == 0) {
    send_request(argv[1], COAP_REQUEST_CODE_PUT, argv[2], atoi(argv[3]), argv[4], 0);
  } else if (argc >= 3 && strcmp(argv[0], "exec") == 0) {
    send_request(argv[1], COAP_REQUEST_CODE_POST, argv[2], -1, argc > 3 ? argv[3] : NULL, 0);
  } else if (argc >= 3 && strcmp(argv[0], "observe") == 0) {
    send_request(argv[1], COAP_REQUEST_CODE_GET, argv[2], argc > 3 ? atoi(argv[3]) : -1, NULL, 1);
  } else if (argc >= 3 && strcmp(argv[0], "reset") == 0) {
    /* Nothing is sent now: the mark takes effect in on_response when the next notification
       arrives. */
    int found = 0;
    for (int i = 0; i < MAX_PENDING; ++i)
      if (pendings[i].used && pendings[i].observe == 2 && strcmp(pendings[i].path, argv[2]) == 0) {
        pendings[i].reset_next = 1;
        found = 1;
      }
    emit(found ? "OK reset %s" : "ERROR no observation %s", argv[2]);
  } else if (argc >= 3 && strcmp(argv[0], "cancel") == 0) {
    send_request(argv[1], COAP_REQUEST_CODE_GET, argv[2], -1, NULL, 3);
  } else if (argc >= 5 && strcmp(argv[0], "create") == 0) {
    send_request(argv[1], COAP_REQUEST_CODE_POST, argv[2], atoi(argv[3]), argv[4], 0);
  } else if (argc >= 3 && strcmp(argv[0], "delete") == 0) {
    send_request(argv[1], COAP_REQUEST_CODE_DELETE, argv[2], -1, NULL, 0);
  } else if (argc >= 4 && strcmp(argv[0], "attr") == 0) {
    send_request_q(argv[1], COAP_REQUEST_CODE_PUT, argv[2], -1, NULL, 0, argv[3]);
  } else if (argc >= 2 && strcmp(argv[0], "bsfinish") == 0) {
    send_request(argv[1], COAP_REQUEST_CODE_POST, "/bs", -1, NULL, 0);
  } else {
    emit("ERROR unknown command %s", argv[0]);
  }
}

/* Both are set in main before the DTLS endpoint opens, so check_identity finds them filled. They
   point into argv, which lasts as long as the process. */
static const char *g_identity;
static coap_bin_const_t g_key;

/* Only the configured identity gets the key: another one fails the handshake. */
static const coap_bin_const_t *check_identity(coap_bin_const_t *identity, coap_session_t *s, void *arg) {
  (void)s, (void)arg;
  /* The identity comes with a length and no NUL. Comparing lengths first keeps a mere beginning
     from passing: "node" is not "node-1". */
  if (identity == NULL || identity->length != strlen(g_identity) ||
      memcmp(identity->s, g_identity, identity->length) != 0) {
    emit("PSK_REFUSED %.*s", identity ? (int)identity->length : 0, identity ? (const char *)identity->s : "");
    return NULL;
  }
  return &g_key;
}

/* Returns 2 for a usage error or an address that does not parse, 1 when libcoap cannot be set up,
   and 0 after quit or the end of stdin. */
int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PORT [PSK_IDENTITY PSK_KEY] [--bootstrap] [--addr IPV4]\n", argv[0]);
    return 2;
  }
  int bootstrap = 0;
  const char *identity = NULL, *key = NULL, *bind_addr = NULL;
  /* Options may stand among the positional arguments: the first word left over is the identity and
     the second the key. DTLS is opened only when both are there. */
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--bootstrap") == 0)
      bootstrap = 1;
    else if (strcmp(argv[i], "--addr") == 0 && i + 1 < argc)
      bind_addr = argv[++i];
    else if (identity == NULL)
      identity = argv[i];
    else if (key == NULL)
      key = argv[i];
  }
  coap_startup();
  coap_set_log_level(LOG_WARNING);
  coap_context_t *ctx = coap_new_context(NULL);
  if (ctx == NULL) return 1;
  /* libcoap puts block-wise transfers together itself and hands over the whole body, so the
     handlers can read a payload with one coap_get_data. */
  coap_context_set_block_mode(ctx, COAP_BLOCK_USE_LIBCOAP | COAP_BLOCK_SINGLE_BODY);
  unsigned port = (unsigned)atoi(argv[1]);
  coap_address_t addr;
  coap_address_init(&addr);
  addr.addr.sin.sin_family = AF_INET;
  addr.addr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind_addr != NULL && inet_pton(AF_INET, bind_addr, &addr.addr.sin.sin_addr) != 1) return 2;
  addr.addr.sin.sin_port = htons((uint16_t)port);
  if (coap_new_endpoint(ctx, &addr, COAP_PROTO_UDP) == NULL) return 1;
  if (identity && key) {
    static coap_dtls_spsk_t psk;
    memset(&psk, 0, sizeof psk);
    psk.version = COAP_DTLS_SPSK_SETUP_VERSION;
    psk.psk_info.hint.s = (const uint8_t *)"";
    psk.psk_info.hint.length = 0;
    psk.psk_info.key.s = (const uint8_t *)key;
    psk.psk_info.key.length = strlen(key);
    g_identity = identity;
    g_key = psk.psk_info.key;
    psk.validate_id_call_back = check_identity;
    if (!coap_dtls_is_supported() || !coap_context_set_psk2(ctx, &psk)) return 1;
    /* The same address is used again with the next port: 5700 for plain CoAP puts DTLS on 5701. */
    addr.addr.sin.sin_port = htons((uint16_t)(port + 1));
    if (coap_new_endpoint(ctx, &addr, COAP_PROTO_DTLS) == NULL) return 1;
  }
  coap_resource_t *rd = coap_resource_init(coap_make_str_const("rd"), 0);
  coap_register_request_handler(rd, COAP_REQUEST_POST, on_register);
  coap_add_resource(ctx, rd);
  if (bootstrap) {
    coap_resource_t *bs = coap_resource_init(coap_make_str_const("bs"), 0);
    coap_register_request_handler(bs, COAP_REQUEST_POST, on_bootstrap);
    coap_add_resource(ctx, bs);
  }
  coap_register_response_handler(ctx, on_response);
  coap_register_nack_handler(ctx, on_nack);
  /* Printed only once the endpoints, resources and handlers are in place, so a test that waits for
     it can start its client right away. */
  emit("READY %u", port);
  char line[4096];
  size_t have = 0;
  while (!quit) {
    /* Waits up to 50 ms for network traffic, which is also about the longest a command lies in the
       pipe on an idle link. The poll after it does not wait. */
    coap_io_process(ctx, 50);
    struct pollfd pfd = {0, POLLIN, 0};
    if (poll(&pfd, 1, 0) > 0) {
      ssize_t n = read(0, line + have, sizeof line - 1 - have);
      /* The end of stdin stops the server too, so it does not outlive a test that closes the pipe
         without a quit. */
      if (n <= 0) break;
      have += (size_t)n;
      line[have] = 0;
      char *nl;
      /* One read may bring several lines or part of one. After "list\nqu" the list command runs,
         rest is 7 - 5 = 2, and "qu" moves to the front to be completed by the next read. */
      while ((nl = strchr(line, '\n')) != NULL) {
        *nl = 0;
        command(line);
        size_t rest = have - (size_t)(nl + 1 - line);
        memmove(line, nl + 1, rest);
        have = rest;
        line[have] = 0;
      }
    }
  }
  /* The references go back while the context still exists, since the sessions belong to it. */
  for (int i = 0; i < MAX_CLIENTS; ++i)
    if (clients[i].session) coap_session_release(clients[i].session);
  coap_free_context(ctx);
  coap_cleanup();
  return 0;
}
