// The RmNet data links of the IP stack over BAM-DMUX, and the loopback's
// transmit through the same framing and receive path.
#include "rmnet_bam.h"

#include <cstdio>
#include <cstring>

#include "bam_dmux.h"
#include "dsm_packet.h"
#include "dsm_pool.h"
#include "ipv4.h"
#include "net_os.h"

namespace {

uint16_t g_tx_seq;
uint16_t g_rx_seq;
uint32_t g_rx_refused;
// BAM-DMUX channel 0, open once the stack's start-up opened it.
bam_dmux_handle g_channel;

uint32_t log_tag(int index) { return 0x00010001u | (uint32_t)(0x6F + index) << 8; }

// Logs the bytes of a flat buffer through a DSM item of the data services'
// pool; a packet longer than an item is not logged.
uint16_t log_flat(const uint8_t *data, uint32_t length, int index, uint16_t seq) {
  if (length == 0 || length > dsm_large_item_pool.item_size) return 0;
  dsm_item_type *item = nullptr;
  if (dsm_pushdown_tail(&item, data, (uint16_t)length, &dsm_large_item_pool, __FILE_NAME__, __LINE__) == length)
    ds_log_packet_to_diag(item, length, log_tag(index), seq);
  if (item) dsm_free_packet(&item, __FILE_NAME__, __LINE__);
  return 1;
}

// The length an IP header says its packet has, or 0 when it is too short.
uint32_t ip_length(const uint8_t *p, uint32_t avail) {
  if (avail < 1) return 0;
  if (p[0] >> 4 == 4) return avail >= 4 ? (uint32_t)(p[2] << 8 | p[3]) : 0;
  if (p[0] >> 4 == 6) return avail >= 6 ? (uint32_t)(p[4] << 8 | p[5]) + 40 : 0;
  return 0;
}

}  // namespace

extern "C" uint32_t rmnet_bam_rx_refused(void) { return g_rx_refused; }

extern "C" int rmnet_bam_get_iface_idx(const net_iface *iface) {
  if (!iface) return -1;
  for (int i = 0; i < (int)NET_IFACES; ++i)
    if (net_ifaces[i] == iface) return i;
  return -1;
}

// Mux ids 1 to 5: the four data links and the loopback's slot behind them.
constexpr int kMaxFramedIndex = RMNET_DATA_LINKS;

extern "C" int rmnet_bam_add_wendel_hdr(net_pkt *p, int index) {
  if (!p || !p->data || index < 0 || index > kMaxFramedIndex) return 1;
  const uint32_t pad = (4 - (p->pkt_len & 3)) & 3;
  const uint32_t room_behind = (uint32_t)(p->buf_start + p->buf_len - (p->data + p->data_len));
  const uint32_t room_ahead = (uint32_t)(p->data - p->buf_start);
  if (pad > room_behind || room_ahead < RMNET_WENDEL_HDR_LEN + RMNET_BAM_HDR_ROOM) return 1;
  memset(p->data + p->data_len, 0, pad);
  p->data_len += pad;
  p->pkt_len += pad;
  if (log_flat(p->data, p->pkt_len, index, g_tx_seq)) ++g_tx_seq;
  p->data -= RMNET_WENDEL_HDR_LEN;
  p->data[0] = (uint8_t)(pad & 0x3F);
  p->data[1] = (uint8_t)(index + 1);
  p->data[2] = (uint8_t)(p->pkt_len >> 8);
  p->data[3] = (uint8_t)p->pkt_len;
  p->data -= RMNET_BAM_HDR_ROOM;
  const uint32_t marker = RMNET_BAM_MARKER;
  memcpy(p->data, &marker, sizeof marker);
  memset(p->data + 4, 0, 4);
  p->data_len += RMNET_WENDEL_HDR_LEN + RMNET_BAM_HDR_ROOM;
  p->pkt_len += RMNET_WENDEL_HDR_LEN + RMNET_BAM_HDR_ROOM;
  return 0;
}

extern "C" int rmnet_bam_tx(net_pkt *p) {
  if (!p) return -3;
  const int index = rmnet_bam_get_iface_idx(p->iface);
  if (index < 0 || index >= RMNET_DATA_LINKS || rmnet_bam_add_wendel_hdr(p, index) != 0) {
    net_pkt_free(p);
    return -3;
  }
  // The stack hands the packet over for good: a packet BAM-DMUX refuses is
  // this driver's to free, or it would never go back to its pool.
  const int32_t rc = bam_dmux_tx(g_channel, p, p->data, (uint16_t)(p->pkt_len - RMNET_BAM_HDR_ROOM));
  if (rc != 0) {
    p->iface->mib.ifOutDiscards++;
    net_pkt_free(p);
  }
  return rc;
}

extern "C" void rmnet_bam_rx(void *buffer, uint32_t length) {
  const uint8_t *b = static_cast<const uint8_t *>(buffer);
  // The buffer stays the caller's: BAM-DMUX's receive callback below gives
  // it back on every path once this returns.
  if (!b || length <= RMNET_WENDEL_HDR_LEN || b[1] < 1 || b[1] > 5) {
    ++g_rx_refused;
    return;
  }
  const int index = b[1] - 1;
  net_iface *ifp = index < (int)NET_IFACES ? net_ifaces[index] : nullptr;
  if (!ifp) {
    ++g_rx_refused;
    return;
  }
  net_pkt *p = net_pkt_alloc(length, 1);
  if (!p) {
    ifp->mib.ifInDiscards++;
    return;
  }
  memcpy(p->data, b, length);
  const uint8_t version = b[RMNET_WENDEL_HDR_LEN] >> 4;
  p->link_type = version == 6 ? NET_LINK_IPV6 : NET_LINK_IPV4;
  p->iface = ifp;
  p->data += RMNET_WENDEL_HDR_LEN;
  p->pkt_len = p->data_len = length - RMNET_WENDEL_HDR_LEN;
  if (const uint32_t n = ip_length(p->data, p->data_len); n && n <= p->data_len) {
    log_flat(p->data, n, index, g_rx_seq);
    ++g_rx_seq;
  }
  ifp->mib.ifInOctets += length;
  p->ticks = net_cticks();
  net_rx_enqueue(p);  // takes the stack's receive-queue lock and wakes "netmain"
}

extern "C" int rmnet_bam_loopback_tx(net_pkt *p) {
  if (!p) return -3;
  if (rmnet_bam_add_wendel_hdr(p, rmnet_bam_get_iface_idx(p->iface)) != 0) {
    net_pkt_free(p);
    return -3;
  }
  rmnet_bam_rx(p->data + RMNET_BAM_HDR_ROOM, p->pkt_len - RMNET_BAM_HDR_ROOM);
  net_pkt_free(p);
  return 0;
}

extern "C" int rmnet_bam_iface_init(int index) {
  if (index < 0 || index >= RMNET_DATA_LINKS || !net_ifaces[index]) return -1;
  net_iface *ifp = net_ifaces[index];
  snprintf(ifp->name, sizeof ifp->name, "rmnet_data%d", index);
  ifp->mtu = RMNET_MTU;
  ifp->ip6_mtu = RMNET_MTU;
  ifp->pkt_send = rmnet_bam_tx;
  ifp->mib.ifType = RMNET_IF_TYPE;
  ifp->flags |= 136u;
  ifp->hdr_len = 2;
  // IPv6 stays down, and neighbour discovery silent on the link, until a
  // call's IPv6 family configures it (net_iface_set_addr); IPv6's start
  // makes the link-local entry meanwhile.
  ifp->ip6_state = NET_IF_DOWN;
  return 1;
}

namespace {

void channel_event(bam_dmux_handle, void *, uint32_t, void *) {}

void channel_tx_done(bam_dmux_handle, void *, void *cookie, void *, uint16_t, int32_t) {
  net_pkt_free(static_cast<net_pkt *>(cookie));
}

void channel_rx(bam_dmux_handle h, void *, void *rx_token, void *payload, uint16_t length) {
  rmnet_bam_rx(payload, length);
  bam_dmux_rx_done(h, rx_token);
}

}  // namespace

extern "C" int rmnet_bam_open(void) {
  return bam_dmux_open(0, nullptr, 0, channel_event, channel_tx_done, channel_rx, &g_channel);
}
