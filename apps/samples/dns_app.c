/* Sample application of the name calls: starts the DNS client, gives the
 * first data link the server 127.0.0.1, resolves "mod.example" and converts
 * addresses to and from text through the network services. The mailbox
 * reports each result; state 1 once done.
 *
 * Mailbox: words[0] start, words[1] server add, words[2] resolution and
 * words[3] its IPv4 address, words[4] text to IPv6, words[5] 1 when the
 * address came back as "2001:DB8::5", words[6] "10.1" as an IPv4 address,
 * words[7] whether "lo" exists, words[8] a resolution into a record outside
 * the module's memory; result the server list's first family.
 *
 * The console says what "mod.example" resolved to, or "dns_app: failed:",
 * the call that failed and its result. */
#include "hx_app.h"
#include "hx_print.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static int32_t call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
  uint32_t args[10] = {a3, a4};
  return hx_kernel_call(id, a1, a2, args);
}

static int same(const char *a, const char *b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  return *a == *b;
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  char server[] = "127.0.0.1", link[] = "rmnet_data0", host[] = "mod.example";
  hx_mb.words[0] = (uint32_t)call(ZUBO_DNSC_ID_COMMAND, 1, 0, 0, 0);
  hx_mb.words[1] = (uint32_t)call(ZUBO_DNSC_ID_ADD_SERVER, (uint32_t)server, 0xFFFF, (uint32_t)link, 0);
  zubo_dnsc_server_entry list[ZUBO_DNSC_MAX_SERVERS];
  if (call(ZUBO_DNSC_ID_GET_SERVER_LIST, (uint32_t)list, 0, 0, 0) == 0) hx_mb.result = list[0].family;
  zubo_dnsc_server_entry e = {ZUBO_DNSC_FAMILY_V4, {0}};
  hx_mb.words[2] = (uint32_t)call(ZUBO_DNSC_ID_RESHOST, (uint32_t)host, (uint32_t)&e, (uint32_t)link, 0);
  hx_mb.words[3] = e.addr.v4;
  char v6text[] = "2001:db8::5", back[48];
  uint8_t v6[16];
  hx_mb.words[4] = (uint32_t)call(NET_SVC_ID_INET_PTON, 3, (uint32_t)v6text, (uint32_t)v6, 0);
  hx_mb.words[5] = call(NET_SVC_ID_INET_NTOP, 3, (uint32_t)v6, (uint32_t)back, sizeof back) == (int32_t)(uint32_t)back &&
                   same(back, "2001:DB8::5");
  char short_v4[] = "10.1", lo[] = "lo";
  hx_mb.words[6] = (uint32_t)call(NET_SVC_ID_IPV4_ATON, (uint32_t)short_v4, 0, 0, 0);
  hx_mb.words[7] = (uint32_t)call(NET_SVC_ID_IFACE_EXISTS, (uint32_t)lo, 0, 0, 0);
  hx_mb.words[8] = (uint32_t)call(ZUBO_DNSC_ID_RESHOST, (uint32_t)host, 0x1000, (uint32_t)link, 0);
  hx_mb.state = 1;
  const uint32_t a = hx_mb.words[3];
  if (hx_mb.words[0])
    hx_print("dns_app: failed: the DNS client's start, result %d", (int)hx_mb.words[0]);
  else if (hx_mb.words[1])
    hx_print("dns_app: failed: adding the server %s on %s, result %d", server, link, (int)hx_mb.words[1]);
  else if (hx_mb.words[2])
    hx_print("dns_app: failed: resolving %s, result %d", host, (int)hx_mb.words[2]);
  else if (hx_mb.words[4] || !hx_mb.words[5])
    hx_print("dns_app: failed: converting %s to and from text, result %d", v6text, (int)hx_mb.words[4]);
  else
    hx_print("dns_app: done: %s is %u.%u.%u.%u (through %s)", host, (unsigned)(a & 0xFF), (unsigned)(a >> 8 & 0xFF),
             (unsigned)(a >> 16 & 0xFF), (unsigned)(a >> 24), server);
}
