// The monitor's wire: each call of the normal world that may reach a trusted
// application runs on a worker of its own, so that a secure thread that needs
// a normal-world listener can park the call (the answer goes back as
// "incomplete, listener N") and resume when the listener's response comes in
// with the next call.
#include "sw_link.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "sw_io.h"
#include "sw_kernel.h"
#include "sw_loader.h"
#include "sw_pil.h"
#include "sw_wire.h"

namespace {

constexpr uint32_t kResultFailure = 0xFFFFFFFFu;
constexpr uint32_t kIncomplete = 1;
constexpr uint32_t kBusy = static_cast<uint32_t>(-12);  // the monitor's: try again
constexpr uint32_t kLogSize = 0x1004;
constexpr uint32_t kRingSize = 4096;
// No image or message the normal world hands over is larger.
constexpr uint32_t kMaxImage = 64u << 20;
constexpr uint32_t kMaxMessage = 1u << 20;
constexpr uint32_t kMaxRandom = 512;  // the most one request of the normal world asks for

int g_fd = -1;
volatile int *g_stop_flag = nullptr;
std::string g_dir;
std::mutex g_wire;  // one memory access on the wire at a time

// Listeners the normal world registered.
struct listener {
  uint32_t phys, size;
};
std::mutex g_lm;
std::map<uint32_t, listener> g_listeners;

// The call in the secure world and its parked request, if any.
struct call_state {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  uint32_t ret[4] = {};
  bool want = false;      // a secure thread asks for a listener
  uint32_t listener = 0;
  std::vector<uint8_t> request;
  bool answered = false;  // the listener's response is in
  int32_t status = 0;
  std::vector<uint8_t> response;
};
std::shared_ptr<call_state> g_call;  // only the wire's thread changes it
std::mutex g_call_m;
std::shared_ptr<call_state> g_parked;  // a call waiting on a listener

// The log ring: a copy here, written back at the end of each call.
std::mutex g_log_m;
uint32_t g_log_phys = 0;
uint8_t g_ring[kLogSize];
bool g_ring_dirty = false;

bool send_packet(const uint32_t *w, size_t n, const void *data = nullptr, size_t len = 0) {
  std::vector<uint8_t> out(n * 4 + len);
  std::memcpy(out.data(), w, n * 4);
  if (len) std::memcpy(out.data() + n * 4, data, len);
  return ::send(g_fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
}

bool recv_packet(std::vector<uint8_t> &buf) {
  buf.resize(SW_LINK_MAX_PACKET);
  for (;;) {
    ssize_t r = ::recv(g_fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR && !(g_stop_flag && *g_stop_flag)) continue;
    if (r <= 0) return false;
    buf.resize(static_cast<size_t>(r));
    return true;
  }
}

uint32_t word(const std::vector<uint8_t> &b, size_t i) {
  uint32_t w = 0;
  if (b.size() >= (i + 1) * 4) std::memcpy(&w, b.data() + i * 4, 4);
  return w;
}

void flush_log() {
  std::lock_guard<std::mutex> lk(g_log_m);
  if (!g_log_phys || !g_ring_dirty) return;
  g_ring_dirty = false;
  sw_link_write(g_log_phys, g_ring, kLogSize);
}

// An image handed over in memory, kept as a private file so the dynamic
// loader can map it.
bool save_image(uint32_t phys, uint32_t len, const std::string &name, std::string *path) {
  if (len == 0 || len > kMaxImage) return false;
  std::vector<uint8_t> img(len);
  if (!sw_link_read(phys, img.data(), len)) return false;
  *path = g_dir + "/" + name;
  std::string tmp = *path + ".new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < img.size()) {
    ssize_t n = ::write(fd, img.data() + off, img.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  bool ok = off == img.size() && ::close(fd) == 0;
  if (!ok || ::rename(tmp.c_str(), path->c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// ---- objects the normal world holds --------------------------------------

enum class nw_kind { client_env, loader, controller, ta_object, service };
struct nw_object {
  nw_kind kind;
  uint32_t ta = 0;    // controller, ta_object
  uint32_t held = 0;  // ta_object: the kernel's id of the application's object
  sw_ref service;
};
std::mutex g_objs_m;
std::map<uint32_t, nw_object> g_objs;
uint32_t g_next_handle = 2;  // 1 is the root

uint32_t add_object(nw_object o) {
  std::lock_guard<std::mutex> lk(g_objs_m);
  uint32_t h = g_next_handle++;
  if (g_next_handle == 0) g_next_handle = 2;
  g_objs[h] = std::move(o);
  return h;
}

bool find_object(uint32_t h, nw_object *out) {
  std::lock_guard<std::mutex> lk(g_objs_m);
  auto it = g_objs.find(h);
  if (it == g_objs.end()) return false;
  *out = it->second;
  return true;
}

uint32_t g_image_serial = 0;

struct nw_buf {
  uint32_t off, len;
};

// One invoke of the normal world's object: the message's buffers and objects
// already checked against the message.
int32_t invoke_object(uint32_t h, uint32_t op, uint32_t counts, std::vector<uint8_t> &msg,
                      std::vector<nw_buf> &in, std::vector<nw_buf> &out, std::vector<uint32_t> &out_obj) {
  const uint32_t n_in = counts & 0xF, n_out = (counts >> 4) & 0xF, n_oi = (counts >> 8) & 0xF, n_oo = (counts >> 12) & 0xF;
  if (op == 0xFFFF || op == 0xFFFE) {
    if (op == 0xFFFF && h != 1) {
      nw_object gone;
      bool found = false;
      {
        std::lock_guard<std::mutex> lk(g_objs_m);
        auto it = g_objs.find(h);
        if (it != g_objs.end()) {
          gone = it->second;
          found = true;
          g_objs.erase(it);
        }
      }
      // An application's object the normal world let go of is released in
      // the application too (a cipher operation's release aborts it); the
      // application object itself stays with the loader.
      sw_ta *ta = found && gone.kind == nw_kind::ta_object ? sw_ta_find(gone.ta) : nullptr;
      if (ta && ta->state != sw_ta_state::ended && gone.held != ta->app_object) {
        sw_ta::job j{};
        j.kind = sw_ta::job::release_local;
        j.target = gone.held;
        sw_ta_run(ta, &j);
      }
    }
    return 0;
  }
  auto u32_in = [&](uint32_t *v) {
    if (n_in < 1 || in[0].len != 4) return false;
    std::memcpy(v, msg.data() + in[0].off, 4);
    return true;
  };
  if (h == 1) {  // the root: op 1 opens the client environment with the caller's credentials
    if (op != 1 || n_in != 1 || n_oo != 1 || n_out || n_oi) return Object_ERROR_INVALID;
    out_obj[0] = add_object({nw_kind::client_env, 0, 0, nullptr});
    return 0;
  }
  nw_object o;
  if (!find_object(h, &o)) return Object_ERROR_INVALID;
  switch (o.kind) {
  case nw_kind::client_env: {
    uint32_t id = 0;
    if (op != 0 || n_oo != 1 || !u32_in(&id)) return Object_ERROR_INVALID;
    if (id == 3) {
      out_obj[0] = add_object({nw_kind::loader, 0, 0, nullptr});
      return 0;
    }
    sw_ref s = sw_service_open(id);
    if (s) {
      out_obj[0] = add_object({nw_kind::service, 0, 0, s});
      return 0;
    }
    // Not the kernel's: a loaded application may offer it (a crypto
    // application's service 4096), opened through its application object.
    uint32_t target = 0, ta = sw_ta_offering(id, &target);
    if (!ta) return 10;  // not offered
    out_obj[0] = add_object({nw_kind::ta_object, ta, target, nullptr});
    return 0;
  }
  case nw_kind::loader: {
    if (op != 0 || n_in != 1 || n_oo != 1 || in[0].len == 0) return Object_ERROR_INVALID;
    std::string err;
    std::string name = "ta-" + std::to_string(++g_image_serial) + ".so";
    std::string host = g_dir + "/" + name;
    {
      // The bytes are in the message already: keep them as the image file.
      // Made new, never written through a name planted there.
      ::unlink((host + ".new").c_str());
      int fd = ::open((host + ".new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return Object_ERROR;
      bool ok = ::write(fd, msg.data() + in[0].off, in[0].len) == static_cast<ssize_t>(in[0].len);
      ok = ::close(fd) == 0 && ok && ::rename((host + ".new").c_str(), host.c_str()) == 0;
      if (!ok) return Object_ERROR;
    }
    uint32_t ta = sw_ta_load(host, &err);
    if (!ta) {
      sw_log_line("secureworld: loadFromBuffer refused: " + err);
      ::unlink(host.c_str());
      return Object_ERROR;
    }
    out_obj[0] = add_object({nw_kind::controller, ta, 0, nullptr});
    return 0;
  }
  case nw_kind::controller: {
    if (op != 2 || n_oo != 1 || n_in || n_out) return Object_ERROR_INVALID;
    sw_ta *ta = sw_ta_find(o.ta);
    if (!ta || ta->state == sw_ta_state::ended) return Object_ERROR;
    out_obj[0] = add_object({nw_kind::ta_object, o.ta, ta->app_object, nullptr});
    return 0;
  }
  case nw_kind::ta_object: {
    sw_ta *ta = sw_ta_find(o.ta);
    if (!ta || ta->state == sw_ta_state::ended) return Object_ERROR;
    sw_ta::job j{};
    j.target = o.held;
    if (o.held == ta->app_object && op == 0 && n_oo == 1) {  // the application's open of a service
      uint32_t id = 0;
      if (!u32_in(&id)) return Object_ERROR_INVALID;
      j.kind = sw_ta::job::open;
      j.service = id;
      sw_ta_run(ta, &j);
      if (j.ended) return Object_ERROR;
      if (j.result == 0) out_obj[0] = add_object({nw_kind::ta_object, o.ta, j.target, nullptr});
      return j.result;
    }
    // Buffers both ways and output objects (a key-management service hands
    // out its cipher operations); no normal-world object goes in.
    if (n_oi) return Object_ERROR_INVALID;
    j.kind = sw_ta::job::invoke_args;
    j.op = op;
    for (uint32_t i = 0; i < n_in; i++) j.ins.emplace_back(msg.begin() + in[i].off, msg.begin() + in[i].off + in[i].len);
    for (uint32_t i = 0; i < n_out; i++) j.out_sizes.push_back(out[i].len);
    j.out_objects = n_oo;
    sw_ta_run(ta, &j);
    if (j.ended) return Object_ERROR;
    for (uint32_t i = 0; i < n_out && i < j.outs.size(); i++) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(j.outs[i].size(), out[i].len));
      std::memcpy(msg.data() + out[i].off, j.outs[i].data(), n);
      out[i].len = n;
    }
    for (uint32_t i = 0; i < n_oo && i < j.objects.size(); i++)
      if (j.objects[i]) out_obj[i] = add_object({nw_kind::ta_object, o.ta, j.objects[i], nullptr});
    return j.result;
  }
  case nw_kind::service:
    // Kernel services answer applications of this world only.
    return Object_ERROR_INVALID;
  }
  return Object_ERROR_INVALID;
}

// The invoke message: {target, op, counts, entries..., data}; the answer is
// written back into the same region.
void do_invoke(uint32_t in_phys, uint32_t in_size, uint32_t ret[4]) {
  ret[0] = 0;
  ret[1] = kResultFailure;
  if (in_size < 12 || in_size > kMaxMessage) return;
  std::vector<uint8_t> msg(in_size);
  if (!sw_link_read(in_phys, msg.data(), in_size)) return;
  uint32_t h, op, counts;
  std::memcpy(&h, msg.data(), 4);
  std::memcpy(&op, msg.data() + 4, 4);
  std::memcpy(&counts, msg.data() + 8, 4);
  const uint32_t n_in = counts & 0xF, n_out = (counts >> 4) & 0xF, n_oi = (counts >> 8) & 0xF, n_oo = (counts >> 12) & 0xF;
  const uint32_t n = n_in + n_out + n_oi + n_oo;
  if ((counts >> 16) != 0 || 12u + 8u * n > in_size) {
    ret[1] = 0;
    ret[2] = Object_ERROR_INVALID;
    return;
  }
  auto entry = [&](uint32_t i, uint32_t w) {
    uint32_t v;
    std::memcpy(&v, msg.data() + 12 + 8 * i + 4 * w, 4);
    return v;
  };
  std::vector<nw_buf> in(n_in), out(n_out);
  std::vector<uint32_t> out_obj(n_oo, 0);
  for (uint32_t i = 0; i < n_in + n_out; i++) {
    nw_buf b{entry(i, 0), entry(i, 1)};
    if (b.off > in_size || b.len > in_size - b.off) {
      ret[1] = 0;
      ret[2] = Object_ERROR_INVALID;
      return;
    }
    (i < n_in ? in[i] : out[i - n_in]) = b;
  }
  // The call itself succeeded: its result word is 0 and the invoke's own
  // result follows it.
  ret[1] = 0;
  ret[2] = static_cast<uint32_t>(invoke_object(h, op, counts, msg, in, out, out_obj));
  for (uint32_t i = 0; i < n_out; i++) std::memcpy(msg.data() + 12 + 8 * (n_in + i) + 4, &out[i].len, 4);
  for (uint32_t i = 0; i < n_oo; i++) std::memcpy(msg.data() + 12 + 8 * (n_in + n_out + n_oi + i), &out_obj[i], 4);
  if (!sw_link_write(in_phys, msg.data(), in_size)) ret[0] = static_cast<uint32_t>(-1);
}

bool g_tessera_loaded = false;

// The generator's answer goes straight into the caller's buffer; no copy of
// it stays in the peer.
bool fill_random(uint32_t phys, uint32_t len) {
  if (len == 0 || len > kMaxRandom) return false;
  uint8_t b[kMaxRandom];
  bool ok = true;
  for (uint32_t got = 0; ok && got < len;) {
    const ssize_t n = getrandom(b + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) got += static_cast<uint32_t>(n);
  }
  ok = ok && sw_link_write(phys, b, len);
  explicit_bzero(b, sizeof b);
  return ok;
}

// One call of the normal world, on its worker or the wire's thread. ret: r0
// and the three results {result, response type, data}.
void dispatch(const uint32_t regs[6], uint32_t ret[4]) {
  const uint32_t id = regs[0] & ~0xC0000000u;
  ret[0] = 0;
  ret[1] = 0;
  int32_t r0 = 0;
  if (sw_pil_call(id, regs, &r0)) {
    ret[0] = static_cast<uint32_t>(r0);
    return;
  }
  if (sw_io_call(id, regs, ret)) return;
  switch (id) {
  case 0x02000603:  // the OS version, feature 10
    if (regs[2] != 10) {
      ret[0] = static_cast<uint32_t>(-1);
      return;
    }
    ret[1] = kSwOsVersion;
    return;
  case 0x32000105:  // the secure application region
    return;
  case 0x32000106: {  // the log buffer
    if (regs[3] != kLogSize) {
      ret[1] = kResultFailure;
      return;
    }
    std::lock_guard<std::mutex> lk(g_log_m);
    g_log_phys = regs[2];
    g_ring_dirty = true;
    return;
  }
  case 0x32000107: {  // the common library's image: mdt_len, img_len, physical address
    std::string path, err;
    if (g_tessera_loaded || !save_image(regs[4], regs[3], "tessera.so", &path) || !sw_loader_init(path, &err)) {
      if (!err.empty()) sw_log_line("secureworld: " + err);
      ret[1] = kResultFailure;
      return;
    }
    g_tessera_loaded = true;
    sw_log_line("secureworld: tessera loaded from the normal world");
    return;
  }
  case 0x32000201:
  case 0x32000206: {  // register a listener: id, shared buffer, its length
    std::lock_guard<std::mutex> lk(g_lm);
    if (g_listeners.count(regs[2]) || regs[4] == 0 || regs[4] > kMaxMessage) {
      ret[1] = kResultFailure;
      return;
    }
    g_listeners[regs[2]] = {regs[3], regs[4]};
    return;
  }
  case 0x32000202: {
    std::lock_guard<std::mutex> lk(g_lm);
    if (!g_listeners.erase(regs[2])) ret[1] = kResultFailure;
    return;
  }
  case 0x32000204:
  case 0x32000207:  // continue a blocked session: nothing blocks here
    return;
  case 0x32000600:
    do_invoke(regs[2], regs[3], ret);
    return;
  case 0x02000A01:  // random bytes: the normal world's buffer, its length
    if (!fill_random(regs[2], regs[3])) ret[0] = static_cast<uint32_t>(-1);
    return;
  default:
    ret[0] = static_cast<uint32_t>(-1);  // not supported
    return;
  }
}

// A call's end: what it logged goes to the ring first, then its results.
bool answer_call(const uint32_t ret[4]) {
  flush_log();
  uint32_t r[5] = {SW_LINK_RESULT, ret[0], ret[1], ret[2], ret[3]};
  return send_packet(r, 5);
}

// Calls that never run a trusted application's code, so never wait on a
// listener, and answer in their first register. They are answered on the
// wire's thread: a worker started for one waits for a host CPU before it
// runs, which on a loaded host was most of a random draw (1-2 ms of it).
bool answered_on_wire(uint32_t id) {
  switch (id) {
  case 0x02000A01:  // random bytes
  case 0x02000603:  // the OS version
  case SW_IO_READ:
  case SW_IO_WRITE:
  case SW_BOOT_CMD9: return true;
  default: return false;
  }
}

// Waits for the call's worker to end or to park on a listener, and answers the
// board. Returns false when the wire broke.
bool finish_call(const std::shared_ptr<call_state> &c) {
  std::unique_lock<std::mutex> lk(c->m);
  for (;;) {
    c->cv.wait(lk, [&] { return c->done || c->want; });
    if (c->done) {
      uint32_t ret[4];
      std::memcpy(ret, c->ret, sizeof ret);
      lk.unlock();
      return answer_call(ret);
    }
    listener l{};
    bool known;
    {
      std::lock_guard<std::mutex> g(g_lm);
      auto it = g_listeners.find(c->listener);
      known = it != g_listeners.end();
      if (known) l = it->second;
    }
    c->want = false;
    if (!known || c->request.size() > l.size) {
      c->answered = true;
      c->status = known ? Object_ERROR_INVALID : Object_ERROR_NO_ITEM;
      c->cv.notify_all();
      continue;
    }
    std::vector<uint8_t> req(l.size, 0);
    std::memcpy(req.data(), c->request.data(), c->request.size());
    lk.unlock();
    bool wrote = sw_link_write(l.phys, req.data(), l.size);
    flush_log();
    lk.lock();
    if (!wrote) {
      c->answered = true;
      c->status = Object_ERROR;
      c->cv.notify_all();
      continue;
    }
    {
      std::lock_guard<std::mutex> g(g_call_m);
      g_parked = c;
    }
    uint32_t r[5] = {SW_LINK_RESULT, 0, kIncomplete, 0, c->listener};
    lk.unlock();
    return send_packet(r, 5);
  }
}

// The listener's answer (command 7: listener id, status) resumes the parked call.
bool resume_parked(const uint32_t regs[6]) {
  std::shared_ptr<call_state> c;
  {
    std::lock_guard<std::mutex> g(g_call_m);
    c = g_parked;
    if (c && c->listener == regs[2]) g_parked.reset();
    else c.reset();
  }
  if (!c) {
    uint32_t r[5] = {SW_LINK_RESULT, 0, kResultFailure, 0, 0};
    return send_packet(r, 5);
  }
  listener l{};
  {
    std::lock_guard<std::mutex> g(g_lm);
    auto it = g_listeners.find(regs[2]);
    if (it != g_listeners.end()) l = it->second;
  }
  std::vector<uint8_t> rsp(l.size);
  bool ok = l.size && sw_link_read(l.phys, rsp.data(), l.size);
  {
    std::lock_guard<std::mutex> lk(c->m);
    c->answered = true;
    c->status = ok ? static_cast<int32_t>(regs[3]) : Object_ERROR;
    c->response = std::move(rsp);
    c->cv.notify_all();
  }
  return finish_call(c);
}

}  // namespace

bool sw_link_read(uint32_t phys, void *out, uint32_t len) {
  std::lock_guard<std::mutex> lk(g_wire);
  uint8_t *p = static_cast<uint8_t *>(out);
  while (len) {
    uint32_t n = std::min(len, SW_LINK_MAX_DATA);
    uint32_t w[3] = {SW_LINK_READ, phys, n};
    std::vector<uint8_t> pkt;
    if (!send_packet(w, 3) || !recv_packet(pkt) || word(pkt, 0) != SW_LINK_DATA || word(pkt, 1) != 0 ||
        pkt.size() != 8u + n)
      return false;
    std::memcpy(p, pkt.data() + 8, n);
    p += n;
    phys += n;
    len -= n;
  }
  return true;
}

bool sw_link_write(uint32_t phys, const void *data, uint32_t len) {
  std::lock_guard<std::mutex> lk(g_wire);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (len) {
    uint32_t n = std::min(len, SW_LINK_MAX_DATA);
    uint32_t w[3] = {SW_LINK_WRITE, phys, n};
    std::vector<uint8_t> pkt;
    if (!send_packet(w, 3, p, n) || !recv_packet(pkt) || word(pkt, 0) != SW_LINK_WRITTEN || word(pkt, 1) != 0)
      return false;
    p += n;
    phys += n;
    len -= n;
  }
  return true;
}

bool sw_link_reg_read(uint32_t phys, uint32_t *value) {
  std::lock_guard<std::mutex> lk(g_wire);
  uint32_t w[2] = {SW_LINK_REG_READ, phys};
  std::vector<uint8_t> pkt;
  if (!send_packet(w, 2) || !recv_packet(pkt) || word(pkt, 0) != SW_LINK_DATA || word(pkt, 1) != 0 || pkt.size() != 12)
    return false;
  std::memcpy(value, pkt.data() + 8, 4);
  return true;
}

bool sw_link_reg_write(uint32_t phys, uint32_t value) {
  std::lock_guard<std::mutex> lk(g_wire);
  uint32_t w[3] = {SW_LINK_REG_WRITE, phys, value};
  std::vector<uint8_t> pkt;
  return send_packet(w, 3) && recv_packet(pkt) && word(pkt, 0) == SW_LINK_WRITTEN && word(pkt, 1) == 0;
}

bool sw_link_listener_size(uint32_t id, uint32_t *size) {
  std::lock_guard<std::mutex> g(g_lm);
  auto it = g_listeners.find(id);
  if (it == g_listeners.end()) return false;
  *size = it->second.size;
  return true;
}

int32_t sw_link_listener_request(uint32_t id, const std::vector<uint8_t> &request, std::vector<uint8_t> *response) {
  std::shared_ptr<call_state> c;
  {
    std::lock_guard<std::mutex> g(g_call_m);
    c = g_call;
  }
  // Only a call of the normal world can be parked: without one no listener
  // can be reached.
  if (!c) return Object_ERROR_NO_ITEM;
  std::unique_lock<std::mutex> lk(c->m);
  if (c->want || c->done) return Object_ERROR;
  c->want = true;
  c->answered = false;
  c->listener = id;
  c->request = request;
  c->cv.notify_all();
  c->cv.wait(lk, [&] { return c->answered; });
  c->answered = false;
  if (c->status != 0) return c->status;
  *response = std::move(c->response);
  return 0;
}

void sw_link_log(const std::string &line) {
  std::lock_guard<std::mutex> lk(g_log_m);
  uint16_t wrap, off;
  std::memcpy(&wrap, g_ring, 2);
  std::memcpy(&off, g_ring + 2, 2);
  std::string text = line + "\n";
  for (char ch : text) {
    g_ring[4 + off] = static_cast<uint8_t>(ch);
    if (++off == kRingSize) {
      off = 0;
      wrap++;
    }
  }
  std::memcpy(g_ring, &wrap, 2);
  std::memcpy(g_ring + 2, &off, 2);
  g_ring_dirty = true;
}

void sw_link_serve(int fd, const std::string &dir, volatile int *stop) {
  g_fd = fd;
  g_stop_flag = stop;
  g_dir = dir;
  uint32_t ready = SW_LINK_READY;
  if (!send_packet(&ready, 1)) return;
  std::vector<uint8_t> pkt;
  while (!*stop && recv_packet(pkt)) {
    if (word(pkt, 0) != SW_LINK_CALL || pkt.size() != 28) break;
    uint32_t regs[6];
    for (int i = 0; i < 6; i++) regs[i] = word(pkt, 1 + i);
    const uint32_t id = regs[0] & ~0xC0000000u;
    bool ok;
    if (id == 0x32000203) {
      ok = resume_parked(regs);
    } else {
      bool parked;
      {
        std::lock_guard<std::mutex> g(g_call_m);
        parked = g_parked != nullptr;
      }
      if (parked && id != 0x32000204 && id != 0x32000207) {
        // The OS runs one call at a time: another one while a call waits on
        // a listener is refused. A call whose answer is its first register
        // is told busy, so that its caller tries again rather than take the
        // refusal for done with nothing drawn or written, or for an image
        // authenticated.
        uint32_t r[5] = {SW_LINK_RESULT, 0, kResultFailure, 0, 0};
        if (answered_on_wire(id) || sw_pil_is_call(id)) {
          r[1] = kBusy;
          r[2] = 0;
        }
        ok = send_packet(r, 5);
      } else if (answered_on_wire(id)) {
        uint32_t ret[4] = {};
        dispatch(regs, ret);
        ok = answer_call(ret);
      } else {
        auto c = std::make_shared<call_state>();
        {
          std::lock_guard<std::mutex> g(g_call_m);
          g_call = c;
        }
        std::thread worker([c, regs] {
          uint32_t ret[4] = {};
          dispatch(regs, ret);
          std::lock_guard<std::mutex> lk(c->m);
          std::memcpy(c->ret, ret, sizeof ret);
          c->done = true;
          c->cv.notify_all();
        });
        worker.detach();
        ok = finish_call(c);
      }
    }
    if (!ok) break;
  }
}
