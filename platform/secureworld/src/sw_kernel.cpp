// The kernel's object layer: handle tables per application, the system-call
// gateway that tessera traps into, and each application's environment object
// (open a service, print a log line, end the application).
#include "sw_kernel.h"

#include "sw_config.h"
#include "sw_rpmb.h"

#include <dlfcn.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstring>

ObjectInvoke sw_halvo_ipc = nullptr;

namespace {

thread_local sw_ta *t_current = nullptr;
const auto k_boot = std::chrono::steady_clock::now();

constexpr int32_t kInvalid = Object_ERROR_INVALID;
constexpr uint32_t kMaxArgs = 60;

uint32_t buf_size_ok(const ObjectArg *args, ObjectCounts counts) {
  uint32_t nb = ObjectCounts_num_bi(counts) + ObjectCounts_num_bo(counts);
  for (uint32_t i = 0; i < nb; ++i)
    if (args[i].b.size != 0 && args[i].b.ptr == nullptr) return 0;
  return 1;
}

// Object invoke from an application: the handle names one of its entries.
uint64_t sys_invoke(sw_ta *ta, uint32_t handle, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  uint32_t index = (handle & 0xffff) - 1;
  uint16_t gen = static_cast<uint16_t>(handle >> 16);
  if (index >= ta->handles.size() || ta->handles[index].gen != gen || ta->handles[index].refs == 0) return kInvalid;
  sw_ta::handle_entry &e = ta->handles[index];
  uint32_t method = op & Object_OP_METHOD_MASK;
  if (method == Object_OP_retain) {
    e.refs += 1;
    return 0;
  }
  if (method == Object_OP_release) {
    if (--e.refs == 0) {
      e.obj.reset();
      e.gen = 0;
    }
    return 0;
  }
  if ((counts >> 16) != 0 || ObjectCounts_total(counts) > kMaxArgs) return kInvalid;
  if (ObjectCounts_total(counts) != 0 && args == nullptr) return kInvalid;
  if (!buf_size_ok(args, counts)) return kInvalid;
  // A raw pointer: the entry keeps the object alive, and an application that
  // ends inside the call leaves this frame by a jump that runs no destructor.
  sw_object *o = e.obj.get();
  auto r = static_cast<uint32_t>(o->ops->invoke(o, ta, op, args, counts));
  // No service of this kernel keeps an input object of the application, so no
  // bit of the held mask is ever set.
  return r;
}

int32_t env_invoke(sw_object *, sw_ta *ta, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  switch (op & Object_OP_METHOD_MASK) {
  case 0: {
    if (counts != ObjectCounts_pack(1, 0, 0, 1) || args[0].b.size != 4) return kInvalid;
    uint32_t id;
    std::memcpy(&id, args[0].b.ptr, 4);
    {
      std::lock_guard<std::mutex> lk(ta->m);  // the control side reads the counts
      ta->opens[id] += 1;
    }
    sw_ref svc = sw_service_open(id);
    if (!svc) {
      args[1].o = Object{nullptr, 0};
      return Object_ERROR_NO_ITEM;
    }
    args[1].o = sw_remote(ta, svc);
    return 0;
  }
  case 1: {
    if (counts != ObjectCounts_pack(1, 0, 0, 0)) return kInvalid;
    uint32_t n = args[0].b.size < 159 ? args[0].b.size : 159;
    std::string line(static_cast<const char *>(args[0].b.ptr), n);
    sw_log_line(line);
    return 0;
  }
  case 2: {
    if (counts != ObjectCounts_pack(1, 0, 0, 0) || args[0].b.size != 4) return kInvalid;
    int32_t code;
    std::memcpy(&code, args[0].b.ptr, 4);
    sw_end_current_ta(code);
  }
  default: return kInvalid;
  }
}

const sw_object_ops k_env_ops = {"environment", env_invoke, nullptr};

int32_t plain_invoke(sw_object *, sw_ta *, uint32_t, ObjectArg *, ObjectCounts) { return kInvalid; }

// The crypto engine is one piece of hardware: one application may hold it.
std::mutex g_engine_m;
sw_ta *g_engine_owner = nullptr;

uint32_t sys_crypto_lock(sw_ta *ta, uint32_t lock) {
  std::lock_guard<std::mutex> lk(g_engine_m);
  if (lock) {
    if (g_engine_owner && g_engine_owner != ta) return static_cast<uint32_t>(-1);
    g_engine_owner = ta;
    return 0;
  }
  if (g_engine_owner != ta) return static_cast<uint32_t>(-1);
  g_engine_owner = nullptr;
  return 0;
}

// Bus bandwidth votes, by client name: the simulated bus runs at one speed,
// but a vote is still checked and its last value kept.
uint32_t sys_bandwidth(sw_ta *ta, const char *name, uint32_t len, uint32_t a, uint32_t b, uint32_t c) {
  if (name == nullptr || len == 0 || len > 32) return static_cast<uint32_t>(-1);
  ta->bandwidth_votes[std::string(name, strnlen(name, len))] = {a, b, c};
  return 0;
}

// A named configuration property into the caller's 12-byte record
// {type 1 (number), length 4, value}; the name's size counts its terminator.
uint32_t sys_cfg_getpropval(const char *name, uint32_t name_size, uint8_t *value, uint32_t value_size,
                            uint32_t *returned) {
  constexpr uint32_t kRecord = 12;
  if (returned) *returned = 0;
  if (name == nullptr || name_size < 2 || name_size > 64 || name[name_size - 1] != '\0' || value == nullptr)
    return static_cast<uint32_t>(-1);
  uint32_t v;
  if (value_size < kRecord || !sw_config_get(std::string(name, name_size - 1), &v)) return static_cast<uint32_t>(-1);
  const uint32_t record[3] = {1, 4, v};
  std::memcpy(value, record, kRecord);
  if (returned) *returned = kRecord;
  return 0;
}

// -97: the application's 32-byte identity, the SHA-256 of the 16-byte
// identity it exports ("ta_uuid"): the same application gets the same one
// at every load, so what it stored is found again.
uint32_t sys_app_id(sw_ta *ta, uint8_t *out, uint32_t size) {
  auto *uuid = ta->dl ? static_cast<const uint8_t *>(dlsym(ta->dl, "ta_uuid")) : nullptr;
  if (out == nullptr || size != SHA256_DIGEST_LENGTH || uuid == nullptr) return static_cast<uint32_t>(-1);
  SHA256(uuid, 16, out);
  return 0;
}

// -9: a software fuse of this chip is never blown (it offers no blowing).
uint32_t sys_sw_fuse_read(uint8_t *flag, uint32_t size) {
  if (flag == nullptr || size == 0 || size > 4) return static_cast<uint32_t>(-1);
  std::memset(flag, 0, size);
  return 0;
}

// -75: the secure state word. Bit 5: the trusted storage keeps its version
// table in its tagged file, as this chip gives it no RPMB partition of its
// own.
constexpr uint32_t kSecureState = 0x20;
uint32_t sys_secure_state(uint8_t *out) {
  if (out == nullptr) return static_cast<uint32_t>(-1);
  std::memcpy(out, &kSecureState, 4);
  return 0;
}

}  // namespace

void sw_release_engine(sw_ta *ta) {
  std::lock_guard<std::mutex> lk(g_engine_m);
  if (g_engine_owner == ta) g_engine_owner = nullptr;
}

sw_ref sw_object_make(const sw_object_ops *ops, void *state) {
  return sw_ref(new sw_object{ops, state}, [](sw_object *o) {
    if (o->ops->destroy) o->ops->destroy(o);
    delete o;
  });
}

uint32_t sw_handle_new(sw_ta *ta, sw_ref obj) {
  uint32_t index = 0;
  while (index < ta->handles.size() && ta->handles[index].refs != 0) ++index;
  if (index >= 0xffff) return 0;
  if (index == ta->handles.size()) ta->handles.emplace_back();
  sw_ta::handle_entry &e = ta->handles[index];
  e.gen = ta->next_gen;
  ta->next_gen = static_cast<uint16_t>(ta->next_gen == 0x7fff ? 1 : ta->next_gen + 1);
  e.refs = 1;
  e.obj = std::move(obj);
  return (static_cast<uint32_t>(e.gen) << 16) | (index + 1);
}

sw_object *sw_handle_lookup(sw_ta *ta, uint32_t handle) {
  uint32_t index = (handle & 0xffff) - 1;
  if (index >= ta->handles.size() || ta->handles[index].refs == 0 || ta->handles[index].gen != (handle >> 16))
    return nullptr;
  return ta->handles[index].obj.get();
}

void sw_handles_clear(sw_ta *ta) { ta->handles.clear(); }

Object sw_remote(sw_ta *ta, sw_ref obj) {
  uint32_t h = sw_handle_new(ta, std::move(obj));
  if (h == 0) return Object{nullptr, 0};
  return Object{sw_halvo_ipc, h};
}

sw_ta *sw_current_ta() { return t_current; }
void sw_set_current_ta(sw_ta *ta) { t_current = ta; }

uint64_t sw_uptime_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - k_boot).count());
}

sw_ref sw_env_object() { return sw_object_make(&k_env_ops, nullptr); }

sw_ref sw_plain_object() {
  // Objects whose methods no caller of this system uses: every method is refused.
  static const sw_object_ops ops = {"plain", plain_invoke, nullptr};
  return sw_object_make(&ops, nullptr);
}

void sw_end_current_ta(int32_t code) {
  sw_ta *ta = t_current;
  ta->exit_code = code;
  ta->state = sw_ta_state::ended;
  std::longjmp(ta->end_jump, 1);
}

extern "C" __attribute__((visibility("default"))) uint64_t sw_svc(int32_t number, uint32_t a0, uint32_t a1,
                                                                   uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5) {
  sw_ta *ta = t_current;
  if (ta == nullptr) return static_cast<uint32_t>(-1);
  switch (number) {
  case -1: return sw_uptime_ms();
  case -31: return sys_crypto_lock(ta, a0);
  // Storage device 11, the replay-protected memory block: information
  // (block, out sector size, out sectors), sector read and write (first,
  // count, buffer, block) and whether its key is programmed (out flag).
  case -38:
    return sw_rpmb_sys_info(reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(a0)),
                            reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(a1)),
                            reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(a2)));
  case -40:
    return sw_rpmb_sys_read(a0, a1, reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(a2)),
                            reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(a3)));
  case -41:
    return sw_rpmb_sys_write(a0, a1, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(a2)),
                             reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(a3)));
  case -121: return sw_rpmb_sys_enabled(reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(a0)));
  case -95:
    return sys_cfg_getpropval(reinterpret_cast<const char *>(static_cast<uintptr_t>(a0)), a1,
                              reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(a3)), a4,
                              reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(a5)));
  case -104: return sys_bandwidth(ta, reinterpret_cast<const char *>(static_cast<uintptr_t>(a0)), a1, a2, a3, a4);
  case -97: return sys_app_id(ta, reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(a0)), a1);
  case -9: return sys_sw_fuse_read(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(a1)), a2);
  case -75: return sys_secure_state(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(a0)));
  case -243:
    return sys_invoke(ta, a0, a1, reinterpret_cast<ObjectArg *>(static_cast<uintptr_t>(a2)), a3);
  default:
    // Calls this kernel does not serve answer failure: blowing a software
    // fuse, image decryption, the key manager, the bulletin board and the
    // ioctl pass-through.
    return static_cast<uint32_t>(-1);
  }
}

extern "C" __attribute__((visibility("default"))) void *sw_thread_area(void) {
  return t_current ? t_current->area : nullptr;
}
