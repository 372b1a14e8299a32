// The tests' USB/IP host: every field big-endian, as the protocol has it.
#include "usbip_host.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

namespace {

// Speaks the client side of USB/IP over one loopback TCP connection, and checks a configuration
// descriptor set. A device is listed over a connection of its own, or imported over the host's;
// the import yields the device id that later commands carry. Transfers are written at once under a
// sequence number, and replies are read only while some call waits for one. Whatever arrives is
// filed by number, so transfers may complete in a different order from their submission. The
// host's members share the socket and these tables without a lock.
constexpr uint16_t kVersion = 0x0111;
constexpr uint32_t kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;

// High byte first, so 0x8003 goes out as 80 03; be32 builds on it, high half first.
void be16(std::vector<uint8_t> &o, uint16_t v) {
  o.push_back((uint8_t)(v >> 8));
  o.push_back((uint8_t)v);
}
void be32(std::vector<uint8_t> &o, uint32_t v) {
  be16(o, (uint16_t)(v >> 16));
  be16(o, (uint16_t)v);
}
// The casts come before the shifts so that a first byte of 0x80 or more does not shift into an
// int's sign bit. Bytes 00 01 00 02 give 65538.
uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// Monotonic, so that a change of the wall clock neither cuts a deadline short nor stretches it.
int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  // Commands are small and each is waited on, so Nagle's algorithm must not hold one back to join
  // it with later data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a connection the peer
// has closed into a false return, where a plain send would raise SIGPIPE and end the test process.
bool write_all(int fd, const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (len) {
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

// Reads len bytes within the time left; false on time-out or close.
bool read_all(int fd, void *buf, size_t len, int timeout_ms) {
  uint8_t *p = static_cast<uint8_t *>(buf);
  // One deadline for the whole buffer: data that trickles in does not renew the time. On a false
  // return the bytes already taken are gone from the stream, so the connection is no longer at a
  // message boundary.
  const int64_t end = now_ms() + timeout_ms;
  while (len) {
    int64_t left = end - now_ms();
    if (left <= 0) return false;
    pollfd f = {fd, POLLIN, 0};
    int r = poll(&f, 1, (int)left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

// The 312-byte device record of OP_REP_DEVLIST and OP_REP_IMPORT.
constexpr size_t kDeviceRecord = 312;
// Fixed offsets: 256 bytes of path, 32 of bus id, three 32-bit words from 288, three 16-bit ones
// from 300, then six single bytes up to 312. strnlen bounds both strings, since a field filled to
// its end has no terminator.
void parse_device(const uint8_t *p, usbip_device *d) {
  d->path.assign(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), 256));
  d->busid.assign(reinterpret_cast<const char *>(p + 256), strnlen(reinterpret_cast<const char *>(p + 256), 32));
  d->busnum = rd32(p + 288);
  d->devnum = rd32(p + 292);
  d->speed = rd32(p + 296);
  d->vendor = rd16(p + 300);
  d->product = rd16(p + 302);
  d->bcd_device = rd16(p + 304);
  d->cls = p[306];
  d->subclass = p[307];
  d->protocol = p[308];
  d->configuration = p[309];
  d->num_configurations = p[310];
  d->num_interfaces = p[311];
}

}  // namespace

uint16_t usbip_port_of_state(const std::string &state_dir) {
  std::ifstream in(state_dir + "/ports");
  for (std::string name, where; in >> name >> where;)
    if (name == "USB") {
      size_t colon = where.rfind(':');
      if (colon == std::string::npos) return 0;
      return (uint16_t)atoi(where.c_str() + colon + 1);
    }
  return 0;
}

// Uses its own connection, closed on each way out, so it does not disturb an imported device. On a
// short list, out keeps the devices that were read whole; why may be null.
bool usbip_devlist(uint16_t port, std::vector<usbip_device> *out, std::string *why) {
  auto fail = [&](const char *what) {
    if (why) *why = what;
    return false;
  };
  out->clear();
  int fd = dial(port);
  if (fd < 0) return fail("no connection");
  std::vector<uint8_t> req;
  be16(req, kVersion);
  be16(req, 0x8005);
  be32(req, 0);
  uint8_t hdr[12];
  bool ok = write_all(fd, req.data(), req.size()) && read_all(fd, hdr, sizeof hdr, 60000);
  if (!ok) {
    ::close(fd);
    return fail("no reply");
  }
  if (rd16(hdr) != kVersion || rd16(hdr + 2) != 0x0005 || rd32(hdr + 4) != 0) {
    ::close(fd);
    return fail("bad reply header");
  }
  const uint32_t n = rd32(hdr + 8);
  for (uint32_t i = 0; i < n && ok; i++) {
    uint8_t rec[kDeviceRecord];
    usbip_device d;
    ok = read_all(fd, rec, sizeof rec, 60000);
    if (!ok) break;
    parse_device(rec, &d);
    // The interface records, four bytes each with the last unused, directly follow their device's
    // record. They must be read even by a caller that ignores them, or the next device record
    // would start at the wrong byte.
    for (uint8_t k = 0; k < d.num_interfaces && ok; k++) {
      uint8_t itf[4];
      ok = read_all(fd, itf, sizeof itf, 60000);
      d.interfaces.push_back({itf[0], itf[1], itf[2]});
    }
    out->push_back(d);
  }
  ::close(fd);
  return ok ? true : fail("short device list");
}

usbip_host::~usbip_host() { close(); }

bool usbip_host::connect(uint16_t port) {
  close();
  fd_ = dial(port);
  return fd_ >= 0;
}

// The tables go with the socket: a reply filed from the old connection must not answer a wait on
// the next. The sequence counter is left alone, so numbers carry on across connections.
void usbip_host::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_of_.clear();
  rets_.clear();
  unlinks_.clear();
}

// Returns 0 on success, the server's own status if it refuses, and -1 when the exchange itself
// fails. It must succeed before submit or unlink, which put the device id it sets into each
// command.
int usbip_host::import(const std::string &busid, usbip_device *dev, int timeout_ms) {
  std::vector<uint8_t> req;
  be16(req, kVersion);
  be16(req, 0x8003);
  be32(req, 0);
  std::string id = busid;
  // The bus id field is always 32 bytes: "1-1" is followed by 29 zeros, and a longer name is cut.
  id.resize(32, '\0');
  req.insert(req.end(), id.begin(), id.end());
  uint8_t hdr[8];
  if (!write_all(fd_, req.data(), req.size()) || !read_all(fd_, hdr, sizeof hdr, timeout_ms)) return -1;
  if (rd16(hdr) != kVersion || rd16(hdr + 2) != 0x0003) return -1;
  const uint32_t status = rd32(hdr + 4);
  // A refusal carries no device record, so waiting for one here would only run into the time-out.
  if (status != 0) return (int)status;
  uint8_t rec[kDeviceRecord];
  if (!read_all(fd_, rec, sizeof rec, timeout_ms)) return -1;
  usbip_device d;
  parse_device(rec, &d);
  // Bus 1, device 2 becomes 0x00010002.
  devid_ = d.busnum << 16 | d.devnum;
  if (dev) *dev = d;
  return 0;
}

// Sends the command without waiting and returns its sequence number, which wait or next later
// matches; 0 means the send failed. The header is 48 bytes: ten words and the eight setup bytes,
// zero when setup is null. Only an OUT transfer has its data appended; for an IN one, len is just
// the room offered.
uint32_t usbip_host::submit(uint32_t ep, bool in, const uint8_t setup[8], const uint8_t *data, uint32_t len,
                            uint32_t flags) {
  const uint32_t seq = next_seq_++;
  std::vector<uint8_t> m;
  be32(m, kCmdSubmit);
  be32(m, seq);
  be32(m, devid_);
  be32(m, in ? 1 : 0);
  be32(m, ep);
  be32(m, flags);
  be32(m, len);
  be32(m, 0);  // start_frame
  be32(m, 0);  // number_of_packets
  be32(m, 0);  // interval
  for (int i = 0; i < 8; i++) m.push_back(setup ? setup[i] : 0);
  if (!in && data) m.insert(m.end(), data, data + len);
  if (!write_all(fd_, m.data(), m.size())) return 0;
  // Noted after the send, so a failed one leaves no entry. read_one needs the direction to know
  // whether data follows the reply.
  in_of_[seq] = in;
  return seq;
}

bool usbip_host::read_exact(void *buf, size_t len, int timeout_ms) { return read_all(fd_, buf, len, timeout_ms); }

// One reply off the wire, filed by its sequence number.
bool usbip_host::read_one(int timeout_ms) {
  uint8_t h[48];
  if (!read_exact(h, sizeof h, timeout_ms)) return false;
  const uint32_t cmd = rd32(h), seq = rd32(h + 4);
  // The reply to an unlink bears the unlink's own number, not the victim's, so it is filed apart
  // from transfer results.
  if (cmd == kRetUnlink) {
    unlinks_[seq] = (int32_t)rd32(h + 20);
    return true;
  }
  if (cmd != kRetSubmit) return false;
  usbip_ret r;
  r.status = (int32_t)rd32(h + 20);
  r.actual = rd32(h + 24);
  auto it = in_of_.find(seq);
  const bool in = it != in_of_.end() && it->second;
  if (it != in_of_.end()) in_of_.erase(it);
  // An OUT reply also reports a byte count but brings no data. Were 512 sent bytes taken for a
  // payload, the next replies' headers would be swallowed as data.
  if (in && r.actual) {
    // Bounds the allocation at 16 MiB, whatever count the reply claims.
    if (r.actual > (1u << 24)) return false;
    r.data.resize(r.actual);
    if (!read_exact(r.data.data(), r.actual, timeout_ms)) return false;
  }
  rets_[seq] = r;
  return true;
}

// Replies to other transfers that arrive meanwhile stay filed for their own wait or for next. A
// result already filed is returned even with a time-out of 0.
bool usbip_host::wait(uint32_t seq, usbip_ret *ret, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  while (!rets_.count(seq)) {
    int64_t left = end - now_ms();
    if (left <= 0 || !read_one((int)left)) return false;
  }
  *ret = rets_[seq];
  rets_.erase(seq);
  return true;
}

// Takes a reply to whichever transfer has one, an already filed one first, and removes it so that
// it is handed out once. This suits a caller with several transfers in flight, such as the bridge,
// which tells reads from writes by the number.
bool usbip_host::next(uint32_t *seq, usbip_ret *ret, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  while (rets_.empty()) {
    int64_t left = end - now_ms();
    if (left <= 0 || !read_one((int)left)) return false;
  }
  auto it = rets_.begin();
  *seq = it->first;
  *ret = std::move(it->second);
  rets_.erase(it);
  return true;
}

// Returns the server's status: 0 when the victim had already completed, so its result is to be
// collected as usual, nonzero when it was cancelled. A failed send or a time-out gives 1.
int32_t usbip_host::unlink(uint32_t victim, int timeout_ms) {
  const uint32_t seq = next_seq_++;
  std::vector<uint8_t> m;
  be32(m, kCmdUnlink);
  be32(m, seq);
  be32(m, devid_);
  be32(m, 0);
  be32(m, 0);
  be32(m, victim);
  // Pads the six words, 24 bytes, to the same 48-byte header that submit sends.
  m.resize(48, 0);
  if (!write_all(fd_, m.data(), m.size())) return 1;
  const int64_t end = now_ms() + timeout_ms;
  while (!unlinks_.count(seq)) {
    int64_t left = end - now_ms();
    if (left <= 0 || !read_one((int)left)) return 1;
  }
  int32_t s = unlinks_[seq];
  unlinks_.erase(seq);
  if (s != 0) in_of_.erase(victim);  // unlinked: no RET_SUBMIT follows
  return s;
}

// True means that a reply came, not that the device accepted the request; a stall shows in
// ret->status.
bool usbip_host::control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                         const uint8_t *out_data, usbip_ret *ret, int timeout_ms) {
  // The setup packet keeps USB's little-endian order inside the big-endian message: value 0x0100
  // is sent as 00 01.
  const uint8_t setup[8] = {request_type, request, (uint8_t)value, (uint8_t)(value >> 8),
                            (uint8_t)index, (uint8_t)(index >> 8), (uint8_t)length, (uint8_t)(length >> 8)};
  // Bit 7 of the request type gives the direction, as USB defines it: 0x80 reads from the device,
  // 0x00 writes to it.
  const bool in = (request_type & 0x80) != 0;
  uint32_t seq = submit(0, in, setup, out_data, length);
  return seq && wait(seq, ret, timeout_ms);
}

bool usbip_host::get_descriptor(uint8_t type, uint8_t index, uint16_t length, usbip_ret *ret, uint16_t lang) {
  // Type in the high byte, index in the low: string descriptor 2 is 0x0302.
  return control(0x80, 6, (uint16_t)(type << 8 | index), lang, length, nullptr, ret);
}

bool usbip_host::set_configuration(uint8_t value, usbip_ret *ret) { return control(0x00, 9, value, 0, 0, nullptr, ret); }

bool usbip_host::bulk_in(uint32_t ep, uint32_t len, usbip_ret *ret, int timeout_ms) {
  uint32_t seq = submit(ep, true, nullptr, nullptr, len);
  return seq && wait(seq, ret, timeout_ms);
}

bool usbip_host::bulk_out(uint32_t ep, const std::vector<uint8_t> &data, usbip_ret *ret, uint32_t flags,
                          int timeout_ms) {
  uint32_t seq = submit(ep, false, nullptr, data.data(), (uint32_t)data.size(), flags);
  return seq && wait(seq, ret, timeout_ms);
}

// Bypasses the sequence numbers and tables, so a test can send bytes that submit would not form.
bool usbip_host::send_raw(const void *data, size_t len) { return write_all(fd_, data, len); }

// Reads and throws away whatever still arrives until the connection ends. Replies dropped here
// never reach wait or next, so collect those first. A reset counts as closed; silence until the
// deadline does not.
bool usbip_host::closed_by_peer(int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    int64_t left = end - now_ms();
    if (left <= 0) return false;
    pollfd f = {fd_, POLLIN, 0};
    int r = poll(&f, 1, (int)left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    uint8_t b[4096];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

// Walks the set once, descriptor by descriptor, and stops at the first broken rule, naming it in
// why if that is not null. Each endpoint is charged to the interface before it; what needs the
// full list of interfaces is checked after the walk.
bool usb_config_check(const std::vector<uint8_t> &c, std::string *why) {
  auto fail = [&](const std::string &w) {
    if (why) *why = w;
    return false;
  };
  if (c.size() < 9 || c[0] != 9 || c[1] != 2) return fail("no configuration header");
  const size_t total = (size_t)(c[2] | c[3] << 8);
  if (total != c.size()) return fail("wTotalLength " + std::to_string(total) + " of " + std::to_string(c.size()));
  const uint8_t num_ifaces = c[4];
  if (c[5] == 0) return fail("bConfigurationValue 0");
  if (!(c[7] & 0x80)) return fail("bmAttributes without bit 7");
  std::map<uint8_t, uint8_t> alts;  // interface -> alternate settings seen
  std::map<uint8_t, bool> ep_in_alt0;
  int want_eps = -1, cur_iface = -1, cur_alt = -1;
  struct iad_range { uint8_t first, count; };
  std::vector<iad_range> iads;
  // want_eps counts the endpoints the current interface still owes. It starts at -1, so the first
  // interface finds nothing unfinished.
  auto close_iface = [&]() { return want_eps <= 0; };
  for (size_t at = 9; at < c.size();) {
    const uint8_t len = c[at], type = at + 1 < c.size() ? c[at + 1] : 0;
    // A length of 0 would keep the walk at the same place for ever. Once this passes, a case that
    // has checked its own length may index up to it.
    if (len < 2 || at + len > c.size()) return fail("descriptor at " + std::to_string(at) + " runs past the end");
    switch (type) {
    case 0x0B:
      if (len != 8) return fail("IAD length");
      if (cur_iface >= 0 && !close_iface()) return fail("IAD inside an interface's endpoints");
      if (c[at + 3] == 0) return fail("IAD with no interfaces");
      iads.push_back({c[at + 2], c[at + 3]});
      break;
    case 4:
      if (len != 9) return fail("interface length");
      if (!close_iface()) return fail("interface " + std::to_string(cur_iface) + " lacks endpoints");
      cur_iface = c[at + 2];
      cur_alt = c[at + 3];
      want_eps = c[at + 4];
      // An interface number may return only with a nonzero alternate setting. The map's size is
      // thus the number of distinct interfaces, compared with bNumInterfaces at the end.
      if (alts.count((uint8_t)cur_iface) && cur_alt == 0) return fail("interface repeated");
      alts[(uint8_t)cur_iface]++;
      break;
    case 5: {
      if (len != 7 && len != 9) return fail("endpoint length");
      if (want_eps <= 0) return fail("endpoint outside an interface or beyond bNumEndpoints");
      want_eps--;
      const uint8_t addr = c[at + 2];
      // Endpoint 0 is never described, and bits 4 to 6 are reserved: 0x81 passes, 0x80 and 0x91
      // fail.
      if ((addr & 0x0F) == 0 || (addr & 0x70)) return fail("endpoint address " + std::to_string(addr));
      const uint16_t mps = (uint16_t)(c[at + 4] | c[at + 5] << 8);
      const uint8_t xfer = c[at + 3] & 3;
      // The low 11 bits hold the size. Zero is allowed for isochronous endpoints alone, whose idle
      // setting reserves no bandwidth.
      if ((mps & 0x7FF) == 0 && xfer != 1) return fail("zero wMaxPacketSize");
      if (xfer == 2 && (mps & 0x7FF) > 512) return fail("bulk wMaxPacketSize above 512");
      if ((xfer == 1 || xfer == 3) && c[at + 6] == 0) return fail("periodic endpoint with bInterval 0");
      // Alternate settings of one interface may reuse its addresses, so uniqueness is required
      // only among the settings numbered 0, which are in force together after configuration.
      if (cur_alt == 0) {
        if (ep_in_alt0.count(addr)) return fail("endpoint address used twice");
        ep_in_alt0[addr] = true;
      }
      break;
    }
    case 2: case 1: return fail("device or configuration descriptor inside the set");
    default: break;  // class-specific descriptors follow their owners
    }
    at += len;
  }
  // Within the walk, a shortfall is noticed when the next interface or association begins; the
  // last interface has none after it.
  if (!close_iface()) return fail("last interface lacks endpoints");
  if (alts.size() != num_ifaces) return fail("bNumInterfaces " + std::to_string(num_ifaces) + " for " + std::to_string(alts.size()));
  // Left until now because an association comes before the interfaces it groups. First 2, count 2
  // requires interfaces 2 and 3.
  for (const iad_range &r : iads)
    for (uint8_t i = r.first; i < r.first + r.count; i++)
      if (!alts.count(i)) return fail("IAD names interface " + std::to_string(i) + " that is not there");
  return true;
}
