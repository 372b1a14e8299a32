// The kernel services that tessera relies on: the crypto engine (CMAC and key
// derivation with the device key), device identity, random bytes, uptime and
// the self-test report. Ids not listed here are not offered by this kernel.
#include "sw_services.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <map>
#include <mutex>

#include "sw_keystore.h"
#include "sw_link.h"
#include "sw_loader.h"

namespace {

constexpr int32_t kInvalid = Object_ERROR_INVALID;
constexpr int32_t kFailed = Object_ERROR;

bool g_strict = false;

uint32_t u32_at(const ObjectArg &a) {
  uint32_t v = 0;
  std::memcpy(&v, a.b.ptr, 4);
  return v;
}

bool is_method(uint32_t op, uint32_t m) { return (op & Object_OP_METHOD_MASK) == m; }
bool is_refcount(uint32_t op) { return (op & Object_OP_METHOD_MASK) >= Object_OP_retain; }

// 11: CMAC and key derivation with the device key, which never leaves here.
int32_t crypto_invoke(sw_object *, sw_ta *, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if (is_refcount(op)) return 0;
  if (is_method(op, 0)) {  // CMAC {alg}, A, B -> mac
    if (counts != ObjectCounts_pack(3, 1, 0, 0) || args[0].b.size != 4) return kInvalid;
    uint32_t alg = u32_at(args[0]);
    if (alg != 1 && alg != 2) return kInvalid;
    if (args[3].b.size < 16) return Object_ERROR_SIZE_OUT;
    if (!sw_device_cmac(alg == 1 ? 128 : 256, static_cast<uint8_t *>(args[1].b.ptr), args[1].b.size,
                        static_cast<uint8_t *>(args[2].b.ptr), args[2].b.size, static_cast<uint8_t *>(args[3].b.ptr)))
      return kFailed;
    args[3].b.size = 16;
    return 0;
  }
  if (is_method(op, 1)) {  // KDF key, label, context -> out
    if (counts != ObjectCounts_pack(3, 1, 0, 0)) return kInvalid;
    if (!sw_kdf(static_cast<uint8_t *>(args[0].b.ptr), args[0].b.size, static_cast<uint8_t *>(args[1].b.ptr),
                args[1].b.size, static_cast<uint8_t *>(args[2].b.ptr), args[2].b.size,
                static_cast<uint8_t *>(args[3].b.ptr), args[3].b.size))
      return kInvalid;
    return 0;
  }
  if (is_method(op, 2)) {  // device KDF: input -> out, with the device key
    if (counts != ObjectCounts_pack(1, 1, 0, 0)) return kInvalid;
    static const uint8_t label[] = "device kdf";
    if (!sw_kdf(nullptr, 0, label, sizeof label - 1, static_cast<uint8_t *>(args[0].b.ptr), args[0].b.size,
                static_cast<uint8_t *>(args[1].b.ptr), args[1].b.size))
      return kInvalid;
    return 0;
  }
  return kInvalid;
}

// 12: device identity and versions.
int32_t identity_invoke(sw_object *, sw_ta *, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if (is_refcount(op)) return 0;
  const sw_identity &id = sw_keystore_identity();
  auto put = [&](ObjectArg &out, const void *data, uint32_t len) -> int32_t {
    if (out.b.size < len) return Object_ERROR_SIZE_OUT;
    std::memcpy(out.b.ptr, data, len);
    out.b.size = len;
    return 0;
  };
  switch (op & Object_OP_METHOD_MASK) {
  case 0:
    if (counts != ObjectCounts_pack(0, 1, 0, 0)) return kInvalid;
    return put(args[0], &id.jtag_id, 4);
  case 1:
    if (counts != ObjectCounts_pack(0, 1, 0, 0)) return kInvalid;
    return put(args[0], id.serial, 8);
  case 2:
    if (counts != ObjectCounts_pack(0, 1, 0, 0)) return kInvalid;
    return put(args[0], id.uuid, 16);
  case 3: {
    if (counts != ObjectCounts_pack(1, 1, 0, 0) || args[0].b.size != 4) return kInvalid;
    uint32_t which = u32_at(args[0]);
    static const char tos[] = "KORU 1.0";
    static const char fw[] = "HX300 SW 1.0";
    // With the terminator: the binary version properties drop one byte for it.
    if (which == 3) return put(args[1], tos, sizeof tos);
    if (which == 2) return put(args[1], fw, sizeof fw);
    return Object_ERROR_NO_ITEM;
  }
  default: return kInvalid;
  }
}

// 17: random bytes from the chip's generator.
int32_t random_invoke(sw_object *, sw_ta *, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if (is_refcount(op)) return 0;
  if (!is_method(op, 0) || counts != ObjectCounts_pack(0, 1, 0, 0)) return kInvalid;
  if (args[0].b.size && RAND_bytes(static_cast<uint8_t *>(args[0].b.ptr), static_cast<int>(args[0].b.size)) != 1) {
    args[0].b.size = 0;
    return kFailed;
  }
  return 0;
}

// 18: milliseconds since the secure world started.
int32_t uptime_invoke(sw_object *, sw_ta *, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if (is_refcount(op)) return 0;
  if (!is_method(op, 0) || counts != ObjectCounts_pack(0, 1, 0, 0) || args[0].b.size < 8) return kInvalid;
  uint64_t ms = sw_uptime_ms();
  std::memcpy(args[0].b.ptr, &ms, 8);
  args[0].b.size = 8;
  return 0;
}

// 133: the self-test report of each application, and strict mode. The service
// is opened for each exchange, so the report lives in the application's record.
int32_t selftest_invoke(sw_object *, sw_ta *ta, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if (is_refcount(op)) return 0;
  switch (op & Object_OP_METHOD_MASK) {
  case 0: {
    if (counts != ObjectCounts_pack(1, 0, 0, 0) || args[0].b.size != 4) return kInvalid;
    uint32_t st = u32_at(args[0]);
    if (st < 1 || st > 3) return kInvalid;
    ta->selftest_report = st;
    return 0;
  }
  case 1:
    if (counts != ObjectCounts_pack(0, 1, 0, 0) || args[0].b.size < 4) return kInvalid;
    std::memcpy(args[0].b.ptr, &ta->selftest_report, 4);
    args[0].b.size = 4;
    return 0;
  case 2: {
    if (counts != ObjectCounts_pack(0, 1, 0, 0) || args[0].b.size < 4) return kInvalid;
    uint32_t flag = g_strict ? 1 : 0;
    std::memcpy(args[0].b.ptr, &flag, 4);
    args[0].b.size = 4;
    return 0;
  }
  default: return kInvalid;
  }
}

const sw_object_ops k_crypto_ops = {"crypto", crypto_invoke, nullptr};
const sw_object_ops k_identity_ops = {"identity", identity_invoke, nullptr};
const sw_object_ops k_random_ops = {"random", random_invoke, nullptr};
const sw_object_ops k_uptime_ops = {"uptime", uptime_invoke, nullptr};
const sw_object_ops k_selftest_ops = {"selftest", selftest_invoke, nullptr};

// 48: a request to a normal-world listener. Op 0: in {u32 listener id,
// request bytes} or, as tessera sends it, in {u32 listener id} and in the
// request; out the listener's response (as much as fits).
int32_t listener_invoke(sw_object *, sw_ta *, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if (is_refcount(op)) return 0;
  bool split = counts == ObjectCounts_pack(2, 1, 0, 0);
  if (!is_method(op, 0) || (!split && counts != ObjectCounts_pack(1, 1, 0, 0)) || args[0].b.size < 4 ||
      (split && args[0].b.size != 4))
    return kInvalid;
  uint32_t id = u32_at(args[0]);
  const uint8_t *in = static_cast<const uint8_t *>(split ? args[1].b.ptr : args[0].b.ptr);
  size_t skip = split ? 0 : 4, len = split ? args[1].b.size : args[0].b.size;
  std::vector<uint8_t> request, response;
  if (len > skip) request.assign(in + skip, in + len);
  int32_t rc = sw_link_listener_request(id, request, &response);
  if (rc != 0) return rc;
  ObjectArg &out = args[split ? 2 : 1];
  size_t n = std::min(response.size(), out.b.size);
  if (n) std::memcpy(out.b.ptr, response.data(), n);
  out.b.size = n;
  return 0;
}
const sw_object_ops k_listener_ops = {"listener", listener_invoke, nullptr};

// Normal-world memory: each region is what one client shares; a range is
// registered only when it lies inside one of them, so an application never
// gets a window onto anything else.
std::mutex g_shm_m;
std::map<uint32_t, std::vector<uint8_t>> g_shm;
std::map<uint32_t, uint64_t> g_shm_registered;  // address -> size

bool shm_contains(uint64_t address, uint64_t size) {
  for (auto &[base, bytes] : g_shm) {
    uint64_t b = reinterpret_cast<uintptr_t>(bytes.data());
    if (address >= b && size <= bytes.size() && address - b <= bytes.size() - size) return true;
  }
  return false;
}

// 23: shared buffers. Op 0 registers {u64 address, u64 size}, 1 deregisters
// {u64 address, u64 0}, 2 and 3 prepare {u64 address} for either world.
int32_t shared_buf_invoke(sw_object *, sw_ta *, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if (is_refcount(op)) return 0;
  uint32_t method = op & Object_OP_METHOD_MASK;
  uint32_t need = method <= 1 ? 16 : 8;
  if (method > 3 || counts != ObjectCounts_pack(1, 0, 0, 0) || args[0].b.size != need) return kInvalid;
  uint64_t w[2] = {0, 0};
  std::memcpy(w, args[0].b.ptr, need);
  std::lock_guard<std::mutex> lk(g_shm_m);
  auto it = g_shm_registered.find(static_cast<uint32_t>(w[0]));
  bool known = it != g_shm_registered.end() && (w[0] >> 32) == 0;
  switch (method) {
  case 0:
    if (known || w[1] == 0 || !shm_contains(w[0], w[1])) return kInvalid;
    g_shm_registered[static_cast<uint32_t>(w[0])] = w[1];
    return 0;
  case 1:
    if (!known) return kInvalid;
    g_shm_registered.erase(it);
    return 0;
  default: return known ? 0 : kInvalid;
  }
}
const sw_object_ops k_shared_buf_ops = {"shared buffers", shared_buf_invoke, nullptr};

// 48, op 1: in {u32 listener id}, out the u32 size of the buffer the listener
// registered, which tessera's GP storage client cuts its transfers to.
// Every other operation is a request of the listener object.
int32_t listener_service_invoke(sw_object *self, sw_ta *ta, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if (is_refcount(op) || !is_method(op, 1)) return k_listener_ops.invoke(self, ta, op, args, counts);
  if (counts != ObjectCounts_pack(1, 1, 0, 0) || args[0].b.size != 4 || args[1].b.size < 4) return kInvalid;
  uint32_t size = 0;
  if (!sw_link_listener_size(u32_at(args[0]), &size)) return Object_ERROR_NO_ITEM;
  std::memcpy(args[1].b.ptr, &size, 4);
  args[1].b.size = 4;
  return 0;
}
const sw_object_ops k_listener_service_ops = {"listener", listener_service_invoke, nullptr};

}  // namespace

void sw_services_set_strict(bool strict) { g_strict = strict; }

sw_ref sw_service_open(uint32_t id) {
  switch (id) {
  case 11: return sw_object_make(&k_crypto_ops, nullptr);
  case 12: return sw_object_make(&k_identity_ops, nullptr);
  case 17: return sw_object_make(&k_random_ops, nullptr);
  case 18: return sw_object_make(&k_uptime_ops, nullptr);
  case 133: return sw_object_make(&k_selftest_ops, nullptr);
  case 48: return sw_object_make(&k_listener_service_ops, nullptr);
  case 23: return sw_object_make(&k_shared_buf_ops, nullptr);
  case 32: return sw_gp_opener_object();
  default: return sw_engine_open(id);
  }
}

uint32_t sw_shm_add(uint32_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  std::lock_guard<std::mutex> lk(g_shm_m);
  std::vector<uint8_t> bytes(size, 0);
  auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bytes.data()));
  g_shm[address] = std::move(bytes);
  return address;
}

// Inside one region, as the address and size say; false otherwise.
static uint8_t *shm_at(uint32_t address, uint32_t size) {
  for (auto &[base, bytes] : g_shm) {
    if (address >= base && size <= bytes.size() && address - base <= bytes.size() - size)
      return bytes.data() + (address - base);
  }
  return nullptr;
}

bool sw_shm_write(uint32_t address, const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> lk(g_shm_m);
  uint8_t *p = shm_at(address, static_cast<uint32_t>(bytes.size()));
  if (p == nullptr) return false;
  std::memcpy(p, bytes.data(), bytes.size());
  return true;
}

bool sw_shm_read(uint32_t address, uint32_t size, std::vector<uint8_t> *out) {
  std::lock_guard<std::mutex> lk(g_shm_m);
  const uint8_t *p = shm_at(address, size);
  if (p == nullptr) return false;
  out->assign(p, p + size);
  return true;
}
