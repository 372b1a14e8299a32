// What the neighbour cache (nd6.cpp) and the message input (nd6_input.cpp)
// share: the tables' lists and the helpers both sides use.
#ifndef ND6_INTERNAL_H
#define ND6_INTERNAL_H

#include "ipv6.h"

namespace nd6 {

constexpr uint32_t kSecond = 19200;
constexpr uint32_t kTwoHours = 138240000;
constexpr uint32_t kInfiniteSeconds = 223696;  // the largest that fits in clock units
constexpr uint32_t kMaxMessage = 1500;
inline constexpr uint8_t kAny[16] = {};
inline constexpr uint8_t kAllNodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline constexpr uint8_t kAllRouters[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
// Our own solicitation looped back by the link carries this as its address.
inline constexpr uint8_t kLoopback6[6] = {'L', 'P', 'B', 'A', 'C', 'K'};

extern nd6_entry *g_used_head;
extern nd6_prefix *g_pfx_head;

// The options of a message: the first source and target link-layer
// addresses and MTU option.
struct nd_opts {
  const uint8_t *src_ll = nullptr, *tgt_ll = nullptr, *mtu = nullptr;
  uint32_t tgt_ll_len = 0;
  const uint8_t *first = nullptr;
};
// False for a malformed list (not a multiple of 8, an option of length 0
// or past the end).
bool parse_opts(const uint8_t *o, uint32_t n, nd_opts *out);
bool is_lpback(const nd_opts &o);

int drop(net_pkt *p, int rc);
int input_error(net_pkt *p);
uint32_t be32(const uint8_t *b);
void count_in(net_iface *ifp, uint8_t type);
// Packets held for an entry go out now that its address is known.
void send_queue(nd6_entry *e);
void set_state(nd6_entry *e, uint8_t state, uint32_t now);
// Destinations that went through a router forget it.
void unlink_router(nd6_entry *r);
void forget_default(nd6_entry *r);
// The slot holding one of our addresses on this interface.
ip6_if_addr *our_addr(net_iface *ifp, const uint8_t *a);
// Stores a new link-layer address: true when it changed.
bool learn(nd6_entry *e, const uint8_t *ll, uint32_t now);
nd6_entry *entry_for(net_iface *ifp, const uint8_t *a);

}  // namespace nd6

#endif
