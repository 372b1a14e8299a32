// The socket core's options: socket option bits, buffer sizes and time-outs,
// TCP's per-connection settings, and the multicast and source-filter
// options handed to the raw and multicast code. Runs under net_lock 4.
#include <string.h>

#include "f3_msg.h"
#include "net_socket.h"
#include "raw.h"

namespace {

constexpr uint32_t kTicksPerSecond = 19200;

uint32_t word(const void *v) {
  uint32_t w;
  memcpy(&w, v, 4);
  return w;
}
void put(void *v, uint32_t w) { memcpy(v, &w, 4); }

bool is_bit_option(int option) {
  return option == 1 || option == 4 || option == 8 || option == 256 || option == 512 || option == 16384;
}

// The TCP connection an option is for: a stream socket with a connection
// record; before-connect options also need the connection CLOSED.
int tcp_of(sock_record *so, bool before_connect, tcp_conn **out) {
  if (so->so_type != 1) return SOE_INVAL;
  tcp_conn *tp = tcp_conn_of(so->so_pcb);
  if (!tp) return SOE_NOTCONN;
  if (before_connect && tp->t_state != TCPS_CLOSED) return SOE_INVAL;
  *out = tp;
  return 0;
}

// A 1..65535 value of a before-connect TCP option.
int tcp_word(sock_record *so, const void *value, tcp_conn **tp, uint32_t *v) {
  int rc = tcp_of(so, true, tp);
  if (rc) return rc;
  *v = word(value);
  return (*v < 1 || *v > 65535) ? SOE_INVAL : 0;
}

int set_timeout(sockbuf *sb, const void *value) {
  int32_t tv[2];
  memcpy(tv, value, sizeof tv);
  if (tv[0] < 0 || tv[1] < 0) return SOE_INVAL;
  uint64_t ticks = static_cast<uint64_t>(tv[0]) * kTicksPerSecond + static_cast<uint64_t>(tv[1]) * kTicksPerSecond / 1000000u;
  if (ticks == 0 && (tv[0] || tv[1])) ticks = 1;
  sb->sb_timeo = ticks > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(ticks);
  return 0;
}

constexpr uint32_t kFilterMax = 64;

// The new list is built whole before it replaces the old one, so a
// refusal or a shortage of memory leaves the socket's filter as it was.
int filter_set(sock_record *so, const void *value) {
  if (!value) {
    rawip_filters_free(so);
    return 0;
  }
  raw_endpoint *e = rawip_endpoint_of(so);
  if (so->so_type != 3 || !rawip_is_all_proto(so) || !e) return SOE_INVAL;
  const bool v6 = so->so_family == 3;
  if (!(v6 ? so_filter_check6(value) : so_filter_check4(value))) return NET_ERR_PARAM;
  const uint32_t count = word(value);
  const uint8_t *a = static_cast<const uint8_t *>(value) + 4;
  raw_filter4 *list4 = nullptr;
  raw_filter6 *list6 = nullptr;
  for (uint32_t i = 0; i < count; i++) {
    if (v6 ? so_filter_add6(&list6, a + 16 * i) : so_filter_add4(&list4, word(a + 4 * i))) continue;
    so_filter_free(list4);
    so_filter_free(list6);
    return NET_ERR_NO_MEMORY;
  }
  rawip_filters_free(so);
  e->filter4 = list4;
  e->filter6 = list6;
  return 0;
}

int filter_get(const sock_record *so, void *value) {
  uint32_t count = 0;
  uint8_t *a = static_cast<uint8_t *>(value) + 4;
  if (so->so_family == 3) {
    for (raw_filter6 *f = rawip_filter_v6(so); f && count < kFilterMax; f = f->next) memcpy(a + 16 * count++, f->addr, 16);
  } else {
    for (raw_filter4 *f = rawip_filter_v4(so); f && count < kFilterMax; f = f->next) put(a + 4 * count++, f->addr);
  }
  put(value, count);
  return 0;
}

}  // namespace

extern "C" int so_filter_check4(const void *list) {
  const uint32_t count = word(list);
  if (count > kFilterMax) return 0;
  const uint8_t *a = static_cast<const uint8_t *>(list) + 4;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t addr = word(a + 4 * i);
    const uint8_t first = static_cast<uint8_t>(addr & 0xFFu);  // network order
    if (addr == 0 || addr == 0xFFFFFFFFu || first >= 224) return 0;
  }
  return 1;
}

extern "C" int so_filter_check6(const void *list) {
  static const uint8_t any[16] = {};
  const uint32_t count = word(list);
  if (count > kFilterMax) return 0;
  const uint8_t *a = static_cast<const uint8_t *>(list) + 4;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *addr = a + 16 * i;
    if (memcmp(addr, any, 16) == 0 || addr[0] == 0xFF) return 0;
  }
  return 1;
}

extern "C" int so_filter_add4(raw_filter4 **list_out, uint32_t address) {
  for (raw_filter4 *f = *list_out; f; f = f->next)
    if (f->addr == address) return 1;
  auto *f = static_cast<raw_filter4 *>(net_zalloc(sizeof(raw_filter4)));
  if (!f) return 0;
  f->addr = address;
  f->next = *list_out;
  *list_out = f;
  return 1;
}

extern "C" int so_filter_add6(raw_filter6 **list_out, const uint8_t *address) {
  for (raw_filter6 *f = *list_out; f; f = f->next)
    if (memcmp(f->addr, address, 16) == 0) return 1;
  auto *f = static_cast<raw_filter6 *>(net_zalloc(sizeof(raw_filter6)));
  if (!f) return 0;
  memcpy(f->addr, address, 16);
  f->next = *list_out;
  *list_out = f;
  return 1;
}

// Both families' nodes begin with the link to the next.
extern "C" void so_filter_free(void *list) {
  while (list) {
    void *next;
    memcpy(&next, list, sizeof next);
    net_free(list);
    list = next;
  }
}

extern "C" int so_core_setopt(sock_record *so, int option, const void *value) {
  if (!value && option != 17 && option != 4116 && option != 4117 && option != 4120) return NET_ERR_PARAM;
  if (is_bit_option(option)) {
    if (word(value))
      so->so_options |= static_cast<uint16_t>(option);
    else
      so->so_options &= static_cast<uint16_t>(~option);
    return 0;
  }
  tcp_conn *tp = nullptr;
  uint32_t v = 0;
  int rc = 0;
  switch (option) {
  case 2:
    if (word(value))
      so->so_options |= SO_HDRINCL;
    else
      so->so_options &= static_cast<uint16_t>(~SO_HDRINCL);
    return 0;
  case 128: {
    int32_t l[2];
    memcpy(l, value, sizeof l);
    if (l[0])
      so->so_options |= SO_LINGER;
    else
      so->so_options &= static_cast<uint16_t>(~SO_LINGER);
    so->so_linger = static_cast<int16_t>(l[1] < 0 ? 0 : l[1] > 32767 ? 32767 : l[1]);
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "linger_time = %d ", so->so_linger);
    return 0;
  }
  case 4097:
  case 4098: {
    v = word(value);
    if (v == 0 || v > 0x7FFFFFFFu) return SOE_NOBUFS;
    sockbuf *sb = option == 4097 ? &so->so_snd : &so->so_rcv;
    return sockbuf_reserve(sb, v) ? 0 : SOE_NOBUFS;
  }
  case 4101: return set_timeout(&so->so_snd, value);
  case 4102: return set_timeout(&so->so_rcv, value);
  case 4116: so->so_state |= SS_NBIO; return 0;
  case 4117: so->so_state &= static_cast<uint16_t>(~SS_NBIO); return 0;
  case 4118:
    if (word(value))
      so->so_state |= SS_NBIO;
    else
      so->so_state &= static_cast<uint16_t>(~SS_NBIO);
    return 0;
  case 4119: {
    // The value is the callback itself (null takes it away); TCP hands it
    // the data as it arrives instead of queueing it for reads.
    if (so->so_type != 1) return SOE_NOPROTOOPT;
    auto fn = reinterpret_cast<int (*)(sock_record *, net_pkt *, int)>(static_cast<uintptr_t>(word(value)));
    so->so_rcv_callback = reinterpret_cast<void *>(fn);
    so->so_callback = fn;  // what was queued before goes at TCP's next slow tick
    return 0;
  }
  case 4121:
    // The datagram callback takes each datagram from UDP's input.
    if (so->so_type != 2) return SOE_NOPROTOOPT;
    so->so_dgram_callback = reinterpret_cast<void *>(static_cast<uintptr_t>(word(value)));
    return 0;
  case 4120:
    if (so->so_own_event) so->so_event = so->so_own_event;
    return 0;

  case 4112:
  case 8195: {
    if ((rc = tcp_of(so, true, &tp)) != 0) return rc;
    v = word(value);
    uint32_t max = so->so_family == 3 ? 1940 : 1960;
    if (v < 1 || v > max) {
      if (so->so_family == 3)
        F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "(IPV6)Failure-MSS value out of range");
      else
        F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "(IPV4)Failure-MSS value out of range");
      return SOE_INVAL;
    }
    tp->t_maxseg = static_cast<uint16_t>(v);
    tp->t_flags |= TF_USER_MSS;
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "tp->t_maxseg = %hu\n", tp->t_maxseg);
    return 0;
  }
  case 8193:
    if ((rc = tcp_of(so, false, &tp)) != 0) return rc;
    v = word(value);
    if (v < 10 || v > 1000) {
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "SOCKET:Setting Incorrect TCP DEL ACK Params %d\n", static_cast<int>(v));
      return SOE_INVAL;
    }
    tp->t_delack_time = static_cast<uint16_t>(v / 10);
    return 0;
  case 8194:
    if ((rc = tcp_of(so, false, &tp)) != 0) return rc;
    // Off means every segment is acknowledged at once.
    if (word(value)) tp->t_delack_time = 0;
    else if (!tp->t_delack_time) tp->t_delack_time = 20;
    return 0;
  case 8196:
    if ((rc = tcp_of(so, false, &tp)) != 0) return rc;
    if (word(value))
      tp->t_flags |= TF_NODELAY;
    else
      tp->t_flags &= static_cast<uint16_t>(~TF_NODELAY);
    return 0;
  case 8197:
    if ((rc = tcp_word(so, value, &tp, &v)) != 0) return rc;
    tp->t_max_rxtshift = static_cast<uint16_t>(v);
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "t_max_rxtshift = %hu\n", tp->t_max_rxtshift);
    return 0;
  case 8198:
    if ((rc = tcp_word(so, value, &tp, &v)) != 0) return rc;
    tp->t_ot = v;
    tp->t_ot_arm = 1;
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "t_ot = %hu\n", static_cast<uint16_t>(v));
    return 0;
  case 8199:
    if ((rc = tcp_word(so, value, &tp, &v)) != 0) return rc;
    tp->t_irt = static_cast<uint64_t>(v) * kTicksPerSecond;
    tp->t_rxtcur = tp->t_irt;
    tp->t_rxt_countdown = tp->t_irt;
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "t_irt = %hu\n", static_cast<uint16_t>(v));
    return 0;
  case 8200:
  case 8201:
    if ((rc = tcp_word(so, value, &tp, &v)) != 0) return rc;
    if (v * 2 > 65535) return SOE_INVAL;
    if (option == 8200) {
      tp->keep_idle = static_cast<uint16_t>(v * 2);
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "keep_idle = %hu\n", static_cast<uint16_t>(v));
    } else {
      tp->keep_intvl = static_cast<uint16_t>(v * 2);
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "keep_intvl = %hu\n", static_cast<uint16_t>(v));
    }
    return 0;
  case 8208:
    if ((rc = tcp_word(so, value, &tp, &v)) != 0) return rc;
    tp->keep_cnt = static_cast<uint16_t>(v);
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "keep_cnt = %hu\n", tp->keep_cnt);
    return 0;
  case 9:
  case 10:
  case 11:
  case 12:
  case 13: return ip_mcast_set(option, so, value);
  case 80:
  case 81:
  case 82:
  case 83:
  case 84: return so->so_family == 3 ? ip6_mcast_set(option, so, value) : SOE_NOPROTOOPT;
  case 17: return filter_set(so, value);
  default: return SOE_NOPROTOOPT;
  }
}

extern "C" int so_core_getopt(sock_record *so, int option, void *value) {
  if (!value) return NET_ERR_PARAM;
  if (is_bit_option(option) || option == 16 || option == 32) {
    put(value, (so->so_options & option) ? 1u : 0u);
    return 0;
  }
  tcp_conn *tp = nullptr;
  int rc = 0;
  switch (option) {
  case 2: put(value, (so->so_options & SO_HDRINCL) ? 1u : 0u); return 0;
  case 128: {
    int32_t l[2] = {(so->so_options & SO_LINGER) ? 1 : 0, so->so_linger};
    memcpy(value, l, sizeof l);
    return 0;
  }
  case 4097: put(value, so->so_snd.sb_hiwat); return 0;
  case 4098: put(value, so->so_rcv.sb_hiwat); return 0;
  case 4101: put(value, so->so_snd.sb_timeo); return 0;
  case 4102: put(value, so->so_rcv.sb_timeo); return 0;
  case 4103: {
    int e = so->so_error;
    so->so_error = 0;
    put(value, static_cast<uint32_t>(e < 0 ? so_core_stack_err(e) : e));
    return 0;
  }
  case 4104: put(value, so->so_type); return 0;
  case 4113: put(value, so->so_rcv.sb_cc); return 0;
  case 4114: put(value, so->so_snd.sb_cc); return 0;
  case 4115: {
    net_pcb *pcb = so->so_pcb;
    net_iface *ifp = pcb && so->so_type == 1 ? pcb->iface : nullptr;
    for (uint32_t i = 0; !ifp && i < NET_IFACES; i++) ifp = net_ifaces[i];
    put(value, ifp ? ifp->addr : 0);
    return 0;
  }
  case 4118: put(value, (so->so_state & SS_NBIO) ? 1u : 0u); return 0;
  case 4112:
  case 8195:
    if ((rc = tcp_of(so, false, &tp)) != 0) return rc;
    put(value, tp->t_maxseg);
    return 0;
  case 8193:
    if ((rc = tcp_of(so, false, &tp)) != 0) return rc;
    put(value, static_cast<uint32_t>(tp->t_delack_time) * 10u);
    return 0;
  case 8194:
    if ((rc = tcp_of(so, false, &tp)) != 0) return rc;
    put(value, tp->t_delack_time == 0 ? 1u : 0u);
    return 0;
  case 8196:
    if ((rc = tcp_of(so, false, &tp)) != 0) return rc;
    put(value, (tp->t_flags & TF_NODELAY) ? 1u : 0u);
    return 0;
  case 8197:
    if ((rc = tcp_of(so, false, &tp)) != 0) return rc;
    put(value, tp->t_max_rxtshift ? tp->t_max_rxtshift : 12u);
    return 0;
  case 8198:
    if ((rc = tcp_of(so, false, &tp)) != 0) return rc;
    put(value, tp->t_ot);
    return 0;
  case 8199:
    if ((rc = tcp_of(so, false, &tp)) != 0) return rc;
    put(value, tp->t_irt ? static_cast<uint32_t>(tp->t_irt / kTicksPerSecond) : 57600u);
    return 0;
  case 8200:
    if ((rc = tcp_of(so, false, &tp)) != 0) return rc;
    put(value, tp->keep_idle ? tp->keep_idle : 14400u);
    return 0;
  case 8201:
    if ((rc = tcp_of(so, false, &tp)) != 0) return rc;
    put(value, tp->keep_intvl ? tp->keep_intvl : 150u);
    return 0;
  case 8208:
    if ((rc = tcp_of(so, false, &tp)) != 0) return rc;
    put(value, tp->keep_cnt ? tp->keep_cnt : 8u);
    return 0;
  case 9:
  case 10:
  case 11: return ip_mcast_get(option, so, value);
  case 80:
  case 81:
  case 82: return so->so_family == 3 ? ip6_mcast_get(option, so, value) : SOE_NOPROTOOPT;
  case 17: return filter_get(so, value);
  default: return SOE_NOPROTOOPT;
  }
}
