/* Sample application of the AT forwarding kernel calls: gives the memory
 * registry its name and parameter buffers, registers "+HXFWD", and answers
 * each one a terminal types with
 *   "+HXFWD: <first parameter> mine=<m> others=<r>,<u>,<d> outside=<o>"
 * and OK, where m is 1 when the name and parameters it was handed lie in
 * its own buffers, r, u and d what answering, sending a URC under and
 * deregistering the serial bridge's "+IPR" gave (refused: -7), and o what
 * an answer whose text lies outside the module gave (refused: -4).
 *
 * Mailbox: words[0] the registry's result, words[1] the registration's,
 * callbacks the routine's calls, state 1 once a command was answered.
 *
 * The console says whether "+HXFWD" is registered (or which call failed,
 * with its result), and an answer the forwarding refused. */
#include "hx_app.h"
#include "hx_print.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

#define ARGUMENT 0x4657u

static char name_buf[ZUBO_ATFWD_NAME_BYTES];
static char param_buf[128];
static zubo_atfwd_shm shm;
static char names[] = "+HXFWD";
static char other[] = "+IPR";
static char urc[] = "not mine";
static char answer[128];

static int32_t call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3) {
  uint32_t args[10] = {a3};
  return hx_kernel_call(id, a1, a2, args);
}

static uint32_t put_text(uint32_t at, const char *s) {
  while (*s && at < sizeof answer - 1) answer[at++] = *s++;
  return at;
}

static uint32_t put_number(uint32_t at, int32_t v) {
  char digits[12];
  uint32_t n = 0, u = v < 0 ? (uint32_t)-v : (uint32_t)v;
  if (v < 0 && at < sizeof answer - 1) answer[at++] = '-';
  do {
    digits[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  while (n && at < sizeof answer - 1) answer[at++] = digits[--n];
  return at;
}

static void on_command(unsigned long kind, unsigned long name, unsigned long params, unsigned long op,
                       unsigned long handle) {
  (void)handle;
  hx_mb.callbacks++;
  if (kind != 1 || op == 0) return; /* the registration's report */
  const int mine = name == (unsigned long)name_buf && (params == 0 || params == (unsigned long)param_buf);
  const int32_t r = call(ZUBO_ATFWD_SEND_RESPONSE, (uint32_t)other, 0, 1);
  const int32_t u = call(ZUBO_ATFWD_SEND_URC, (uint32_t)other, (uint32_t)urc, 0);
  const int32_t d = call(ZUBO_ATFWD_DEREGISTER, (uint32_t)other, 0, 0);
  const int32_t o = call(ZUBO_ATFWD_SEND_RESPONSE, (uint32_t)names, 0x1000, 1);
  uint32_t at = put_text(0, "+HXFWD: ");
  if (params) at = put_text(at, param_buf);
  at = put_text(at, " mine=");
  at = put_number(at, mine);
  at = put_text(at, " others=");
  at = put_number(at, r);
  at = put_text(at, ",");
  at = put_number(at, u);
  at = put_text(at, ",");
  at = put_number(at, d);
  at = put_text(at, " outside=");
  at = put_number(at, o);
  answer[at] = 0;
  hx_mb.result = (uint32_t)call(ZUBO_ATFWD_SEND_RESPONSE, (uint32_t)names, (uint32_t)answer, 1);
  hx_mb.state = 1;
  if (hx_mb.result) hx_print("atfwd_app: failed: answering +HXFWD, result %d", (int)hx_mb.result);
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  shm.name = (uint32_t)name_buf;
  shm.params = (uint32_t)param_buf;
  shm.params_size = sizeof param_buf;
  hx_mb.words[0] = (uint32_t)call(NET_SHM_ID_REGISTER, ARGUMENT, ZUBO_ATFWD_SHM_KIND, (uint32_t)&shm);
  hx_mb.words[1] = (uint32_t)call(ZUBO_ATFWD_REGISTER, (uint32_t)names, (uint32_t)on_command, ARGUMENT);
  if (hx_mb.words[0])
    hx_print("atfwd_app: failed: registering the name and parameter buffers, result %d", (int)hx_mb.words[0]);
  else if (hx_mb.words[1])
    hx_print("atfwd_app: failed: registering %s, result %d", names, (int)hx_mb.words[1]);
  else
    hx_print("atfwd_app: %s registered: answering each one a terminal types", names);
}
