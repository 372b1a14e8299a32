// Family 5 of the request dispatcher: the BSD-style socket calls over the
// platform's sockets, on handles of the application's own. The platform's
// descriptors stay the firmware's (a module reaches only the sockets it
// made); the address families, socket options and error numbers are the
// nimb API's, translated both ways. Each call runs on the caller's thread,
// and the calling thread's last error is kept for its errno request.
#include <string.h>

#include "net_resolv.h"
#include "nimb_os.h"
#include "nimb_pdp.h"
#include "nimb_rm_internal.h"
#include "nimb_socket.h"
#include "tx_api.h"
#include "vekt_intlock.h"
#include "zubo_socket.h"

using namespace nimb_rm;

namespace {

// Serves an application's socket requests through one dispatcher, which copies the request, turns
// the handle into a platform descriptor, runs the call picked by the subfamily and writes its
// result into the response. The link between the two sides is the context's handle table: creating
// or accepting a socket adds an entry, closing one removes it, and releasing the context drains
// what is left. Addresses and descriptor sets pass through conversion helpers on the way in and
// out. Application pointers arrive as 32-bit words, so a range must pass the memory check before
// it is read or written. A malformed request comes back as the return value, while a failed socket
// call returns 0 with -1 in the response.
constexpr uint32_t kAddrV4 = 16, kAddrV6 = 28;
constexpr int32_t kPlatformSol = -1;

// The result goes in at byte offset 4; the first four bytes of the response are left as they were.
// memcpy makes no demand on the alignment of the response.
void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

// Sets the calling thread's error to a value already in the application's numbering, so platform
// errors go through nimb_socket_map_errno first.
void set_error(int32_t error) { nimb_socket_set_errno(error); }

void store_error(int32_t d) { nimb_socket_store_errno(d); }

// A null address fails whatever the length. A length of 0 is tested as one byte, so even an empty
// buffer has to lie in the caller's memory.
bool room(nimb_rm_context *c, uint32_t address, uint32_t length) {
  return address && in_context(c, address, length ? length : 1);
}

// The application's address as the platform's; false when it does not
// lie within the caller's memory.
bool to_platform(nimb_rm_context *c, uint32_t address, uint8_t (&out)[kAddrV6]) {
  memset(out, 0, sizeof out);
  // The family byte decides how long the address is, so two bytes are checked first and the full
  // 16 or 28 only once the family is known. A family other than IPv6 is taken as IPv4.
  if (!room(c, address, 2)) return false;
  const uint8_t family = reinterpret_cast<const uint8_t *>(address)[1];
  const uint32_t n = family == NIMB_SOCKET_AF_INET6 ? kAddrV6 : kAddrV4;
  if (!room(c, address, n)) return false;
  memcpy(out, reinterpret_cast<const void *>(address), n);
  const uint16_t f = family == NIMB_SOCKET_AF_INET6 ? ZUBO_AF_INET6 : ZUBO_AF_INET;
  // The application keeps a length byte and a family byte where the platform has one 16-bit
  // family, so this overwrites both. Port and address carry over unchanged.
  memcpy(out, &f, 2);
  return true;
}

// The platform's address as the application's, cut to the room the
// application gave (its length word, both checked); the length written.
bool to_application(nimb_rm_context *c, const uint8_t (&in)[kAddrV6], uint32_t address, uint32_t length_at) {
  uint16_t f;
  memcpy(&f, in, 2);
  const uint32_t n = f == ZUBO_AF_INET6 ? kAddrV6 : kAddrV4;
  uint8_t a[kAddrV6];
  memcpy(a, in, n);
  a[0] = 0;
  a[1] = f == ZUBO_AF_INET6 ? NIMB_SOCKET_AF_INET6 : NIMB_SOCKET_AF_INET;
  uint32_t length = 0;
  memcpy(&length, reinterpret_cast<const void *>(length_at), 4);
  // A short room gets a cut address but the full length: with room for 2 bytes and an IPv4
  // address, the length and family bytes are written and the length word becomes 16.
  const uint32_t copy = length < n ? length : n;
  if (copy && !room(c, address, copy)) return false;
  if (copy) memcpy(reinterpret_cast<void *>(address), a, copy);
  memcpy(reinterpret_cast<void *>(length_at), &n, 4);
  return true;
}

// Gives -1 for a handle with no entry in this context: the table's 0 means none, 1 means
// descriptor 0, 5 means descriptor 4.
int32_t socket_of(nimb_rm_context *c, uint32_t handle) {
  uint32_t fw = 0;
  // The firmware word is the descriptor plus one: descriptor 0 is a socket.
  fw = nimb_rm_handle_firmware(c, NIMB_FAMILY_SOCKET, handle);
  return fw ? static_cast<int32_t>(fw) - 1 : -1;
}

// Stores the descriptor plus one, the form socket_of and nimb_socket_release_context undo. On
// false the caller still owns the descriptor and has to close it.
bool add_socket(nimb_rm_context *c, int32_t d, uint32_t handle) {
  return nimb_rm_handle_add(c, NIMB_FAMILY_SOCKET, static_cast<uint32_t>(d) + 1, handle);
}

// A set of the application's handles as the platform's descriptors; false
// for a set outside the caller's memory. A handle it did not make is left
// out.
bool set_in(nimb_rm_context *c, uint32_t address, zubo_fd_set_t *out, nimb_socket_fd_set *app) {
  // For a null address the platform set is empty and app stays unfilled; set_out returns early on
  // the same null address, so it is not read.
  zubo_fd_zero(out);
  if (!address) return true;
  if (!room(c, address, sizeof *app)) return false;
  memcpy(app, reinterpret_cast<const void *>(address), sizeof *app);
  // The count comes from the application, so the loop is also bounded by the array's size.
  for (uint32_t i = 0; i < app->count && i < NIMB_SOCKET_SETSIZE; i++) {
    const int32_t d = socket_of(c, app->handles[i]);
    if (d >= 0) zubo_fd_set(d, out);
  }
  return true;
}

// Writes without a memory check, relying on set_in having accepted the same address. Handles are
// looked up again, so one closed during the wait drops out, and those that remain are packed from
// index 0.
void set_out(nimb_rm_context *c, uint32_t address, const zubo_fd_set_t *in, const nimb_socket_fd_set *app) {
  if (!address) return;
  nimb_socket_fd_set result{};
  for (uint32_t i = 0; i < app->count && i < NIMB_SOCKET_SETSIZE; i++) {
    const int32_t d = socket_of(c, app->handles[i]);
    if (d >= 0 && zubo_fd_isset(d, in)) result.handles[result.count++] = app->handles[i];
  }
  memcpy(reinterpret_cast<void *>(address), &result, sizeof result);
}

// Reverses the four bytes: 0x01020304 becomes 0x04030201.
uint32_t swap32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }

}  // namespace

extern "C" uint32_t nimb_socket_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                    nimb_rm_context *context) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  if (subfamily > NIMB_SOCKET_SUB_SET_CID) return NIMB_REQIND_ERROR_SUBFAMILY;
  nimb_socket_req req;
  // The arguments are checked and used from this copy, so a change to the request memory during
  // the call can't slip in between a check and its use.
  memcpy(&req, request, sizeof req);
  const uint32_t *a = req.arg;
  nimb_rm_context *c = context;
  const int32_t d = socket_of(c, req.handle);
  // Cases that break out early rely on this -1 as their answer.
  int32_t r = -1;
  // The calls on one socket: a handle the application never made is the
  // platform's bad descriptor.
  const bool on_socket = subfamily <= NIMB_SOCKET_SUB_SETSOCKOPT || subfamily == NIMB_SOCKET_SUB_IOCTL ||
                         subfamily == NIMB_SOCKET_SUB_SET_CID;
  // Creating a socket is exempt because its handle must not exist yet; the case itself refuses one
  // already in use.
  if (on_socket && subfamily != NIMB_SOCKET_SUB_SOCKET && d < 0) {
    set_error(nimb_socket_map_errno(ZUBO_ENOTSOCK));
    put_word(response, static_cast<uint32_t>(-1));
    return 0;
  }
  uint8_t addr[kAddrV6];
  switch (subfamily) {
  case NIMB_SOCKET_SUB_SOCKET: {
    if (!req.handle || d >= 0) break;
    const int32_t made = zubo_socket(a[0] == NIMB_SOCKET_AF_INET6 ? ZUBO_AF_INET6 : ZUBO_AF_INET,
                                     static_cast<int32_t>(a[1]), 0);
    if (made < 0) break;
    store_error(made);
    // Without a table entry the application could not name the socket and a release would not find
    // it, so the descriptor is closed at once.
    if (!add_socket(c, made, req.handle)) {
      zubo_socketclose(made);
      break;
    }
    // The answer is the application's own handle; the descriptor isn't given out.
    r = static_cast<int32_t>(req.handle);
    break;
  }
  case NIMB_SOCKET_SUB_BIND:
  case NIMB_SOCKET_SUB_CONNECT:
    if (!to_platform(c, a[0], addr)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = subfamily == NIMB_SOCKET_SUB_BIND ? zubo_bind(d, addr, a[1]) : zubo_connect(d, addr, a[1]);
    store_error(d);
    break;
  case NIMB_SOCKET_SUB_LISTEN:
    r = zubo_listen(d, static_cast<int32_t>(a[0]));
    store_error(d);
    break;
  case NIMB_SOCKET_SUB_ACCEPT: {
    // An address pointer without a length word is refused; both null means the peer's address is
    // not wanted.
    if ((a[1] || a[2]) && !room(c, a[2], 4)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    // The new handle is tested before accepting, so a bad one doesn't take a waiting connection
    // off the queue only to drop it.
    if (!a[0] || socket_of(c, a[0]) >= 0) {
      set_error(nimb_socket_map_errno(ZUBO_EINVAL));
      break;
    }
    memset(addr, 0, sizeof addr);
    uint32_t length = sizeof addr;
    const int32_t made = zubo_accept(d, addr, &length);
    store_error(d);
    if (made < 0) break;
    if (!add_socket(c, made, a[0])) {
      zubo_socketclose(made);
      break;
    }
    if (a[2] && !to_application(c, addr, a[1], a[2])) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = static_cast<int32_t>(a[0]);
    break;
  }
  case NIMB_SOCKET_SUB_CLOSE:
    r = zubo_socketclose(d);
    // The entry goes whatever the close returned, which frees the handle number for another
    // socket.
    nimb_rm_handle_remove(c, NIMB_FAMILY_SOCKET, req.handle);
    break;
  case NIMB_SOCKET_SUB_GETPEERNAME:
  case NIMB_SOCKET_SUB_GETSOCKNAME: {
    if (!room(c, a[1], 4)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    memset(addr, 0, sizeof addr);
    uint32_t length = sizeof addr;
    r = subfamily == NIMB_SOCKET_SUB_GETPEERNAME ? zubo_getpeername(d, addr, &length)
                                                 : zubo_getsockname(d, addr, &length);
    store_error(d);
    if (r >= 0 && !to_application(c, addr, a[0], a[1])) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    break;
  }
  case NIMB_SOCKET_SUB_RECV:
  case NIMB_SOCKET_SUB_RECVFROM: {
    const int32_t length = static_cast<int32_t>(a[1]);
    // A length of 0x80000000 or more turns negative in the cast and is refused here, before the
    // platform sees it.
    if (length < 0 || !room(c, a[0], static_cast<uint32_t>(length))) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    if (subfamily == NIMB_SOCKET_SUB_RECV) {
      r = zubo_recv(d, reinterpret_cast<void *>(a[0]), length, static_cast<int32_t>(a[2]));
      store_error(d);
      break;
    }
    if (a[4] && !room(c, a[4], 4)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    memset(addr, 0, sizeof addr);
    uint32_t from_length = sizeof addr;
    r = zubo_recvfrom(d, reinterpret_cast<void *>(a[0]), length, static_cast<int32_t>(a[2]), addr, &from_length);
    store_error(d);
    if (r > 0 && a[4] && !to_application(c, addr, a[3], a[4])) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    break;
  }
  case NIMB_SOCKET_SUB_SEND:
  case NIMB_SOCKET_SUB_SENDTO: {
    const int32_t length = static_cast<int32_t>(a[1]);
    if (length < 0 || !room(c, a[0], static_cast<uint32_t>(length))) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    if (subfamily == NIMB_SOCKET_SUB_SEND) {
      r = zubo_send(d, reinterpret_cast<const void *>(a[0]), length, static_cast<int32_t>(a[2]));
    } else {
      if (!to_platform(c, a[3], addr)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
      r = zubo_sendto(d, reinterpret_cast<const void *>(a[0]), length, static_cast<int32_t>(a[2]), addr, a[4]);
    }
    store_error(d);
    break;
  }
  case NIMB_SOCKET_SUB_GETSOCKOPT:
  case NIMB_SOCKET_SUB_SETSOCKOPT: {
    const uint32_t option = nimb_socket_map_sockopt(static_cast<int32_t>(a[0]), a[1]);
    // An option with no platform counterpart maps to 0: the answer is -1 and the thread's last
    // error stays as it was.
    if (!option) break;
    if (subfamily == NIMB_SOCKET_SUB_SETSOCKOPT) {
      if (!room(c, a[2], a[3])) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
      r = zubo_setsockopt(d, kPlatformSol, static_cast<int32_t>(option), reinterpret_cast<const void *>(a[2]), a[3]);
    } else {
      if (!room(c, a[3], 4)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
      uint32_t length = 0;
      memcpy(&length, reinterpret_cast<const void *>(a[3]), 4);
      // The length is read once and that same local value is both checked and passed on, so the
      // platform gets exactly the room that was verified.
      if (!room(c, a[2], length)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
      r = zubo_getsockopt(d, kPlatformSol, static_cast<int32_t>(option), reinterpret_cast<void *>(a[2]), &length);
      memcpy(reinterpret_cast<void *>(a[3]), &length, 4);
    }
    store_error(d);
    break;
  }
  case NIMB_SOCKET_SUB_IOCTL: {
    if (a[0] != NIMB_SOCKET_FIONBIO) break;
    uint32_t on = 0;
    // A null argument leaves the flag at 0 and so switches back to blocking mode.
    if (a[1]) {
      if (!room(c, a[1], 4)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
      memcpy(&on, reinterpret_cast<const void *>(a[1]), 4);
    }
    const int32_t value = on ? 1 : 0;
    r = zubo_setsockopt(d, static_cast<int32_t>(NIMB_SOCKET_SOL), 0x1016, &value, sizeof value);
    store_error(d);
    break;
  }
  case NIMB_SOCKET_SUB_SELECT: {
    zubo_fd_set_t sets[3];
    nimb_socket_fd_set app[3];
    uint32_t timeout[2] = {0, 0};
    for (int i = 0; i < 3; i++)
      if (!set_in(c, a[1 + i], &sets[i], &app[i])) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    // No time-out record: wait without limit, as BSD's select does.
    int32_t ms = -1;
    if (a[4]) {
      if (!room(c, a[4], sizeof timeout)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
      memcpy(timeout, reinterpret_cast<const void *>(a[4]), sizeof timeout);
      // Seconds and microseconds become milliseconds: {2, 500000} gives 2500.
      ms = static_cast<int32_t>(timeout[0] * 1000u + timeout[1] / 1000u);
    }
    r = zubo_select(a[1] ? &sets[0] : nullptr, a[2] ? &sets[1] : nullptr, a[3] ? &sets[2] : nullptr, ms);
    for (int i = 0; i < 3; i++) set_out(c, a[1 + i], &sets[i], &app[i]);
    break;
  }
  case NIMB_SOCKET_SUB_FD_ZERO:
  case NIMB_SOCKET_SUB_FD_CLR:
  case NIMB_SOCKET_SUB_FD_SET:
  case NIMB_SOCKET_SUB_FD_ISSET: {
    // The set holds the application's handles: worked on where it lies.
    nimb_socket_fd_set s;
    if (!room(c, a[0], sizeof s)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    memcpy(&s, reinterpret_cast<const void *>(a[0]), sizeof s);
    // The count is the application's and could be anything; clamping it keeps the search and the
    // edits below inside the array.
    if (s.count > NIMB_SOCKET_SETSIZE) s.count = NIMB_SOCKET_SETSIZE;
    // A position equal to the count means the handle was not found.
    uint32_t at = s.count;
    for (uint32_t i = 0; i < s.count; i++)
      if (s.handles[i] == req.handle) at = i;
    r = 0;
    if (subfamily == NIMB_SOCKET_SUB_FD_ZERO) s = nimb_socket_fd_set{};
    if (subfamily == NIMB_SOCKET_SUB_FD_CLR && at < s.count) {
      // The last handle fills the gap, so order is not kept: clearing 7 from {7, 8, 9} leaves {9,
      // 8}.
      s.handles[at] = s.handles[s.count - 1];
      s.count--;
    }
    // Setting a handle already present changes nothing and succeeds; a new one in a full set
    // answers -1.
    if (subfamily == NIMB_SOCKET_SUB_FD_SET && at == s.count) {
      if (s.count < NIMB_SOCKET_SETSIZE)
        s.handles[s.count++] = req.handle;
      else
        r = -1;
    }
    // A query leaves before the write-back, so the application's set is not touched.
    if (subfamily == NIMB_SOCKET_SUB_FD_ISSET) {
      r = at < s.count ? 1 : 0;
      break;
    }
    memcpy(reinterpret_cast<void *>(a[0]), &s, sizeof s);
    break;
  }
  case NIMB_SOCKET_SUB_ERRNO: r = nimb_socket_errno(); break;
  case NIMB_SOCKET_SUB_HTONS:
  // Only the low 16 bits count: 0xABCD1234 gives 0x3412.
  case NIMB_SOCKET_SUB_NTOHS: r = static_cast<int32_t>(((a[0] & 0xFFu) << 8) | ((a[0] >> 8) & 0xFFu)); break;
  case NIMB_SOCKET_SUB_HTONL:
  case NIMB_SOCKET_SUB_NTOHL: r = static_cast<int32_t>(swap32(a[0])); break;
  case NIMB_SOCKET_SUB_INET_NTOP: {
    const uint32_t n = a[0] == NIMB_SOCKET_AF_INET ? 4 : 16;
    if (!room(c, a[1], n) || !room(c, a[2], a[3])) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    char text[48];
    const char *t = net_inet_ntop(a[0] == NIMB_SOCKET_AF_INET ? ZUBO_AF_INET : ZUBO_AF_INET6,
                                  reinterpret_cast<const void *>(a[1]), text, sizeof text);
    if (t && strlen(t) + 1 <= a[3]) {
      memcpy(reinterpret_cast<void *>(a[2]), t, strlen(t) + 1);
      r = 0;
    }
    break;
  }
  case NIMB_SOCKET_SUB_INET_PTON: {
    char text[48];
    uint32_t n = 0;
    for (; n < sizeof text; n++) {
      // The string's length is unknown, so each byte is checked before it is read; a string ending
      // at the very edge of the caller's memory still passes.
      if (!room(c, a[1] + n, 1)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
      text[n] = reinterpret_cast<const char *>(a[1])[n];
      if (!text[n]) break;
    }
    // No terminator within 48 bytes: longer than any textual address, so it is answered as
    // unparsable, 0, and not as a bad request.
    if (n == sizeof text) {
      r = 0;
      break;
    }
    const uint32_t size = a[0] == NIMB_SOCKET_AF_INET ? 4 : 16;
    if (!room(c, a[2], size)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    uint8_t out[16];
    r = nimb_socket_bsd_inet_pton(static_cast<int32_t>(a[0]), text, out);
    // The application's buffer is written only after a successful parse.
    if (r == 1) memcpy(reinterpret_cast<void *>(a[2]), out, size);
    break;
  }
  case NIMB_SOCKET_SUB_GETHOSTBYNAME: {
    // name, family, host entry, buffer, its length, result word, error
    // word; the cid comes in the handle word. Everything lies in the
    // caller's memory; the entry written points into its buffer.
    char name[256];
    uint32_t n = 0;
    for (; n < sizeof name; n++) {
      if (!room(c, a[0] + n, 1)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
      name[n] = reinterpret_cast<const char *>(a[0])[n];
      if (!name[n]) break;
    }
    // The terminator must fall within the 256 bytes, so a name has at most 255 characters.
    if (n == sizeof name) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    // The result word is required, while the error word may be null.
    if (!room(c, a[2], sizeof(nimb_hostent)) || !room(c, a[3], a[4]) || !room(c, a[5], 4) ||
        (a[6] && !room(c, a[6], 4)))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    nimb_hostent *result = nullptr;
    int32_t error = 0;
    r = nimb_socket_bsd_get_host_by_name_2_r_cid(name, static_cast<int32_t>(a[1]),
                                                 reinterpret_cast<nimb_hostent *>(a[2]),
                                                 reinterpret_cast<char *>(a[3]), a[4], &result, &error,
                                                 static_cast<uint8_t>(req.handle));
    // The entry's address goes back as a 32-bit word, or 0 when the lookup gave no entry.
    const uint32_t result_word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
    memcpy(reinterpret_cast<void *>(a[5]), &result_word, 4);
    if (a[6]) memcpy(reinterpret_cast<void *>(a[6]), &error, 4);
    break;
  }
  case NIMB_SOCKET_SUB_SET_CID: r = nimb_socket_set_cid(d, static_cast<uint8_t>(a[0])); break;
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
  put_word(response, static_cast<uint32_t>(r));
  return 0;
}

// A stopped module's sockets close with it.
void nimb_socket_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  // Each pass takes an entry out of the table, so the loop ends once no socket is left. The stored
  // word is again the descriptor plus one.
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_SOCKET, &app, &firmware))
    zubo_socketclose(static_cast<int32_t>(firmware) - 1);
}
