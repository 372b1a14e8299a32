// The network-services family's kernel calls. Every pointer a loaded
// application passes is checked to lie in its own memory for the length
// the call uses before anything is read or written; texts are copied into
// the firmware's memory first, so another thread of the application cannot
// change a checked text under the call.
#include <string.h>

#include "net_os.h"
#include "net_resolv.h"
#include "net_services.h"
#include "zubo_handles.h"
#include "zubo_ssl.h"

namespace {

// One handler receives each kernel call as an id and raw 32-bit words, and picks the helper that
// knows what those words mean. A helper checks the application's addresses, copies texts and
// records into locals, runs the net_ function on the locals, and copies results out afterwards.
// Bad arguments mostly end in -1 before the net_ function runs, while its own result codes pass
// through unchanged. The ping calls with request records share one template, which also swaps the
// interface name pointer for a local copy during the call.
void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
bool mine(uint32_t address, uint32_t size) { return zubo_handles::in_app_memory(address, size); }

// A NUL-terminated text of the application, shorter than cap.
bool read_text(uint32_t address, char *out, uint32_t cap) {
  // Fails when no NUL turns up within cap bytes: with a cap of 32, a name of 31 characters passes
  // and one of 32 is refused, not cut short.
  for (uint32_t i = 0; i < cap; i++) {
    // Checked byte by byte, so a short text near the end of the application's memory passes even
    // though cap bytes from its start would run past that end.
    if (!mine(address + i, 1)) return false;
    out[i] = static_cast<const char *>(ptr(address))[i];
    // The test reads the copied byte, not the application's memory again, so what ends the loop is
    // exactly what the caller will use.
    if (!out[i]) return true;
  }
  return false;
}

// An optional word the call reads and writes: null stays null.
struct word_arg {
  uint32_t address, value = 0;
  bool ok;
  // A null address counts as ok, so a caller for which the word is required has to test for null
  // itself. A bad address leaves value at 0 and ok false, and ok must be tested before store(),
  // which does not check the address again.
  explicit word_arg(uint32_t a) : address(a), ok(!a || mine(a, 4)) {
    if (a && ok) memcpy(&value, ptr(a), 4);
  }
  uint32_t *local() { return address ? &value : nullptr; }
  void store() {
    if (address) memcpy(ptr(address), &value, 4);
  }
};

// Operation 0 is the one whose words go back to the application; for the others addr, mask and gw
// are input only. The operation is the low byte of a2, so 0x100 counts as 0 both in the call and
// in the test after it.
int32_t ipv4_config(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5) {
  char name[32];
  if (!read_text(a1, name, sizeof name)) return -1;
  word_arg addr(a3), mask(a4), gw(a5);
  if (!addr.ok || !mask.ok || !gw.ok) return -1;
  const int rc = net_ipv4_config(name, static_cast<uint8_t>(a2), addr.local(), mask.local(), gw.local());
  if (rc == 0 && (a2 & 0xFF) == 0) {
    addr.store();
    mask.store();
    gw.store();
  }
  return rc;
}

// The interface name may be null and is then passed on as null, but all three words and the
// listing are required for every operation, even one that does not list.
int32_t ipv4_route(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6) {
  char name[32] = {};
  if (a1 && !read_text(a1, name, sizeof name)) return -1;
  if (!a3 || !a4 || !a5 || !a6) return -1;
  word_arg dst(a3), mask(a4), gw(a5);
  if (!dst.ok || !mask.ok || !gw.ok || !mine(a6, NET_SVC_ROUTE_LISTING_SIZE)) return -1;
  static_assert(NET_SVC_ROUTE_LISTING_SIZE <= 1024);
  uint8_t listing[NET_SVC_ROUTE_LISTING_SIZE];
  // The listing is filled from the application's bytes first, so whatever the call leaves
  // unwritten goes back as it was and not as stale stack contents.
  memcpy(listing, ptr(a6), sizeof listing);
  const int rc = net_ipv4_route(a1 ? name : nullptr, static_cast<uint8_t>(a2), dst.local(), mask.local(), gw.local(),
                                listing);
  if (rc == 0 && (a2 & 0xFF) == 2) memcpy(ptr(a6), listing, sizeof listing);
  return rc;
}

// The words are a[0] the name, a[1] to a[4] four optional 16-byte addresses, and a[5] to a[8] four
// optional words. The application's memory is written only when the call returns 0, so a failure
// leaves all of it as it was.
int32_t ipv6_get_addrs(const uint32_t *a) {
  char name[32];
  if (!read_text(a[0], name, sizeof name)) return -1;
  uint8_t bufs[4][16];
  uint8_t *b[4] = {};
  for (int i = 0; i < 4; i++) {
    const uint32_t at = a[1 + i];
    if (at && !mine(at, 16)) return -1;
    if (at) {
      memcpy(bufs[i], ptr(at), 16);
      // b[i] stays null for an address the application left out, which tells the call to skip it
      // and the copy-back loop to write nothing there.
      b[i] = bufs[i];
    }
  }
  word_arg p1(a[5]), p2(a[6]), p3(a[7]), p4(a[8]);
  if (!p1.ok || !p2.ok || !p3.ok || !p4.ok) return -1;
  const int rc = net_ipv6_get_addrs(name, b[0], b[1], b[2], b[3], p1.local(), p2.local(), p3.local(), p4.local());
  if (rc != 0) return rc;
  for (int i = 0; i < 4; i++)
    if (b[i]) memcpy(ptr(a[1 + i]), bufs[i], 16);
  p1.store();
  p2.store();
  p3.store();
  p4.store();
  return 0;
}

int32_t iface_hwaddr(uint32_t a1, uint32_t a2, uint32_t a3) {
  char name[32];
  if (!a1 || !a2 || !a3 || !read_text(a1, name, sizeof name) || !mine(a2, 4) || !mine(a3, 4)) return -1;
  // a2 points to a word that itself holds the address of the buffer, so there are two steps: read
  // the word here, then copy the address bytes to where it points.
  uint32_t buffer = 0;
  memcpy(&buffer, ptr(a2), 4);
  uint8_t hw[8];
  uint32_t len = 0;
  const int rc = net_iface_hwaddr(name, hw, &len);
  if (rc != 0) return rc;
  // The length is stored only after this copy succeeds; on failure the application's length word
  // keeps its old value.
  if (!buffer || vekt_user_copy(ptr(buffer), len, hw, len) != 0) return -1;
  memcpy(ptr(a3), &len, 4);
  return 0;
}

int32_t inet_pton(uint32_t family, uint32_t text, uint32_t out) {
  char t[64];
  if (!text || !out || !read_text(text, t, sizeof t)) return -1;
  uint8_t v[16];
  const int rc = net_inet_pton(static_cast<int>(family), t, v);
  if (rc != 0) return rc;
  // Family 2 gives 4 bytes and the other one 16. The output is checked for just that many, so an
  // IPv4 caller may pass a 4-byte buffer.
  const uint32_t n = family == 2 ? 4 : 16;
  if (!mine(out, n)) return -1;
  memcpy(ptr(out), v, n);
  return 0;
}

int32_t inet_ntop(uint32_t family, uint32_t address, uint32_t buffer, uint32_t size) {
  // Family 2 is a 4-byte address and 3 a 16-byte one; any other family gives 0 and is refused
  // below.
  const uint32_t n = family == 2 ? 4 : family == 3 ? 16 : 0;
  if (!n || !address || !buffer || !size || !mine(address, n) || !mine(buffer, size)) return -1;
  uint8_t a[16];
  memcpy(a, ptr(address), n);
  char text[48];
  // The text is built in the local buffer under the smaller of the two sizes: an application size
  // of 20 limits it to 20, and one of 200 to 48. Only the text and its NUL are copied out, so the
  // rest of the application's buffer is not touched.
  if (!net_inet_ntop(static_cast<int>(family), a, text, size < sizeof text ? size : sizeof text)) return -1;
  memcpy(ptr(buffer), text, strlen(text) + 1);
  // The result is the application's buffer, as the call returns it.
  return static_cast<int32_t>(buffer);
}

int32_t pool_profile(uint32_t list, uint32_t count, uint32_t profile) {
  const net_pool_pair *pairs = nullptr;
  uint32_t n = 0;
  uint8_t which = 0;
  if (!list || !count || !profile || !mine(count, 4) || !mine(profile, 1)) return -1;
  if (net_pool_profile_get(&pairs, &n, &which) != 0) return -1;
  // The count is cut before it is used or reported: 5 pairs from the stack become 3 copied and a
  // count of 3.
  if (n > 3) n = 3;
  // The pairs themselves, not the address of the stack's own list.
  if (!mine(list, 3 * sizeof(net_pool_pair))) return -1;
  // The list needs room for three pairs even if fewer exist; with n at 1 only the first is
  // written.
  memcpy(ptr(list), pairs, n * sizeof(net_pool_pair));
  memcpy(ptr(count), &n, 4);
  memcpy(ptr(profile), &which, 1);
  return 0;
}

int32_t ipv6_route(const uint32_t *a) {
  char name[32] = {};
  if (a[0] && !read_text(a[0], name, sizeof name)) return -1;
  const uint8_t op = static_cast<uint8_t>(a[1]);
  // Listing takes only a[5]; the prefix, length and next hop are neither checked nor passed on.
  if (op == 2) {
    if (!a[5] || !mine(a[5], NET_SVC_IPV6_ROUTE_LISTING_SIZE)) return -1;
    static uint8_t listing[NET_SVC_IPV6_ROUTE_LISTING_SIZE];
    // This buffer outlives the call, so it is refilled from the application's bytes each time;
    // otherwise parts the call does not write would carry over from an earlier listing.
    memcpy(listing, ptr(a[5]), sizeof listing);
    const int rc = net_ipv6_route(name, op, nullptr, nullptr, nullptr, listing);
    if (rc == 0) memcpy(ptr(a[5]), listing, sizeof listing);
    return rc;
  }
  uint8_t prefix[16], next_hop[16] = {};
  word_arg plen(a[3]);
  // The prefix and its length are required, while a[4], the next hop, may be null and then reaches
  // the call as null.
  if (!a[2] || !mine(a[2], 16) || !a[3] || !plen.ok || (a[4] && !mine(a[4], 16))) return -1;
  memcpy(prefix, ptr(a[2]), 16);
  if (a[4]) memcpy(next_hop, ptr(a[4]), 16);
  return net_ipv6_route(name, op, prefix, plen.local(), a[4] ? next_hop : nullptr, nullptr);
}

int32_t ipv6_prefix_add(const uint32_t *a) {
  char name[32];
  uint8_t prefix[16];
  if (!read_text(a[0], name, sizeof name) || !a[1] || !mine(a[1], 16)) return -1;
  memcpy(prefix, ptr(a[1]), 16);
  return net_ipv6_prefix_add(name, prefix, a[2], a[3], a[4]);
}

// A request of the application copied in, and its interface name, which
// the firmware reads from its own copy.
template <typename T>
bool copy_in(uint32_t at, T *out) {
  // The size comes from the type, so the record checked is exactly the record copied.
  if (!at || !mine(at, sizeof(T))) return false;
  memcpy(out, ptr(at), sizeof(T));
  return true;
}

// After this the request points into the caller's name array, which therefore has to live as long
// as the request is in use. A null name stays null and is no error.
template <typename T>
bool own_name(T *req, char (&name)[32]) {
  const uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(req->iface_name));
  if (!at) return true;
  if (!read_text(at, name, sizeof name)) return false;
  req->iface_name = name;
  return true;
}

// The requires tests let one body serve request types with and without an iface_name member. Pass
// write_back as true only for functions that change their request.
template <typename Req, typename Res, typename Fn>
int32_t ping_call(uint32_t req_at, uint32_t res_at, Fn fn, bool write_back) {
  Req req;
  Res res{};
  char name[32];
  if (!copy_in(req_at, &req) || !res_at || !mine(res_at, sizeof(Res))) return -1;
  // The application's own name pointer is kept here because own_name is about to overwrite it in
  // the copy.
  const uint32_t name_at = [&] {
    if constexpr (requires { req.iface_name; })
      return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(req.iface_name));
    else
      return 0u;
  }();
  if constexpr (requires { req.iface_name; })
    if (!own_name(&req, name)) return -1;
  const int rc = fn(&req, &res);
  // Copied whatever rc is, since a failed ping also has a record to show, such as the text of a
  // time-out. The record starts zeroed, so a call that fills nothing in gives zeros.
  memcpy(ptr(res_at), &res, sizeof res);
  if (write_back) {
    // The defaults the call filled in go back; the name pointer stays the
    // application's own.
    if constexpr (requires { req.iface_name; }) req.iface_name = reinterpret_cast<const char *>(static_cast<uintptr_t>(name_at));
    memcpy(ptr(req_at), &req, sizeof req);
  }
  (void)name_at;
  return rc;
}

int32_t ping6_quick(uint32_t dst_at, uint32_t size, uint32_t name_at) {
  uint8_t dst[16];
  char name[32];
  if (!dst_at || !mine(dst_at, 16) || (name_at && !read_text(name_at, name, sizeof name))) return -1;
  memcpy(dst, ptr(dst_at), 16);
  return net_ping6_quick(dst, size, name_at ? name : nullptr);
}

}  // namespace

// An unknown id gives -1. Calls with many arguments are packed into an array in their original
// order, so a[0] is a1. The last three words of the call are not used.
extern "C" int32_t net_services_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                              uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9,
                                              uint32_t, uint32_t, uint32_t) {
  switch (id) {
    case NET_SVC_ID_IPV4_CONFIG: return ipv4_config(a1, a2, a3, a4, a5);
    case NET_SVC_ID_IPV4_ROUTE: return ipv4_route(a1, a2, a3, a4, a5, a6);
    case NET_SVC_ID_IPV6_GET_ADDRS: {
      const uint32_t a[9] = {a1, a2, a3, a4, a5, a6, a7, a8, a9};
      return ipv6_get_addrs(a);
    }
    case NET_SVC_ID_IFACE_LOOKUP: {
      char name[32];
      if (!a1 || !a2 || !read_text(a1, name, sizeof name) || !mine(a2, 4)) return -1;
      uint32_t number = 0;
      const int rc = net_iface_lookup(name, &number);
      if (rc == 0) memcpy(ptr(a2), &number, 4);
      return rc;
    }
    case NET_SVC_ID_IFACE_LIST: {
      if (!a1 || !mine(a1, NET_SVC_IFACES * NET_SVC_IFACE_RECORD_SIZE)) return -1;
      net_iface_record records[NET_SVC_IFACES];
      memcpy(records, ptr(a1), sizeof records);
      // A result of 0 or more counts as success here, unlike the calls that test for exactly 0.
      const int rc = net_iface_list_all(records);
      if (rc >= 0) memcpy(ptr(a1), records, sizeof records);
      return rc;
    }
    case NET_SVC_ID_IFACE_HWADDR: return iface_hwaddr(a1, a2, a3);
    case NET_SVC_ID_IFACE_EXISTS: {
      char name[32];
      // A null or unreadable name gives 0, the same answer as for an interface that does not
      // exist, not -1.
      return a1 && read_text(a1, name, sizeof name) ? net_iface_exists(name) : 0;
    }
    case NET_SVC_ID_INET_PTON: return inet_pton(a1, a2, a3);
    case NET_SVC_ID_INET_NTOP: return inet_ntop(a1, a2, a3, a4);
    case NET_SVC_ID_IPV4_ATON: {
      char t[64];
      // Failure is 0 here too, because the result is the address itself.
      return a1 && read_text(a1, t, sizeof t) ? static_cast<int32_t>(net_ipv4_aton(t)) : 0;
    }
    case NET_SVC_ID_POOL_PROFILE: return pool_profile(a1, a2, a3);
    case NET_SVC_ID_IPV6_ROUTE: {
      const uint32_t a[6] = {a1, a2, a3, a4, a5, a6};
      return ipv6_route(a);
    }
    case NET_SVC_ID_IPV6_PREFIX_ADD: {
      const uint32_t a[5] = {a1, a2, a3, a4, a5};
      return ipv6_prefix_add(a);
    }
    // Both arguments are plain values, an address and a size, so there is no memory to check.
    case NET_SVC_ID_PING4_QUICK: return net_ping4_quick(a1, a2);
    case NET_SVC_ID_PING6_QUICK: return ping6_quick(a1, a2, a3);
    case NET_SVC_ID_PING4_RESULT:
      return ping_call<net_ping4_result_request, net_ping_result>(a1, a2, net_ping4_result, false);
    case NET_SVC_ID_PING6_RESULT:
      return ping_call<net_ping6_result_request, net_ping_result>(a1, a2, net_ping6_result, false);
    case NET_SVC_ID_PING4_EXT: return ping_call<net_ping4_ext_request, net_ping_result_ext>(a1, a2, net_ping4_ext, true);
    case NET_SVC_ID_PING6_EXT: return ping_call<net_ping6_ext_request, net_ping_result_ext>(a1, a2, net_ping6_ext, true);
    case ZUBO_SSL_BUFFER_ALLOC:
    case ZUBO_SSL_BUFFER_FREE:
    case ZUBO_SSL_BUFFER_COPY: return zubo_ssl_buffer_call(id, a1, a2, a3, a4, a5);
    default: return -1;
  }
}
