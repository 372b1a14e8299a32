// GP parameters: the normal world's client parameters registered as shared
// buffers and converted, and the one parameter record that both the
// normal-world path and object clients hand to the application.
#include <cstring>

#include "gp_internal.h"

namespace {

constexpr uint32_t kRecordSize = sizeof(GPParams);
constexpr uint32_t kAccessMapRead = 4;
constexpr uint32_t kAccessMapReadWrite = 6;
constexpr uint32_t kAppLookup = 4;
// A window may end at the top of the 32-bit address space, never past it.
constexpr uint64_t kAddressSpace = 1ull << 32;

struct gp_memref {
  uint32_t address;
  uint32_t size;
  uint32_t offset;
};

// Words 0, 2 and 3 carry a memref's address, size and offset; word 1 is not read. Copying results
// back writes the size to the same word 2.
gp_memref gp_client_memref(const GPUtils_clientParam &p) { return {p.words[0], p.words[2], p.words[3]}; }

bool gp_overflows32(uint64_t sum) { return sum > 0xFFFFFFFFull; }

TEE_Result gp_fail(const char *fn, TEE_Result r) {
  GP_LOG_RESULT(fn, r);
  return r;
}

GPParams *gp_params_alloc(const char *fn) {
  auto *p = static_cast<GPParams *>(koru_malloc(kRecordSize));
  if (p == nullptr) koru_log(KORU_LOG_FAILURE, "[%s] Out of memory: %u B", fn, static_cast<unsigned>(kRecordSize));
  return p;
}

// The memory-space object of the application, found through its GP entry object.
Object gp_memory_space() {
  // A null object comes back when the application has no entry object or the lookup fails; that is
  // not an error until a parameter names a memory object. On success the caller owns the reference
  // and must release it.
  uint32_t id = CTAMemorySpace_UID;
  ObjectArg a[2];
  a[0] = tessera_buf(&id, sizeof id);
  a[1].o = Object{nullptr, 0};
  Object app = tessera_record()->app;
  if (app.invoke == nullptr || Object_invoke(app, kAppLookup, a, ObjectCounts_pack(1, 0, 0, 1)) != Object_OK)
    return Object{nullptr, 0};
  return a[1].o;
}

#pragma pack(push, 4)
// Both structs are filled from raw bytes, so their layout is fixed here and must not change; the
// assertion holds the map result to 4 + 4 + 8 = 16 bytes.
struct gp_map_result {
  uint32_t address;
  uint32_t reserved;
  uint64_t size;
};
struct gp_user_range {
  uint64_t size;
  uint64_t offset;
};
#pragma pack(pop)
static_assert(sizeof(gp_map_result) == 16);

// Maps the memory object that parameter i names; its slot becomes the window
// the client asked for inside the mapping.
bool gp_map_memory_object(GPParams *p, Object space, uint32_t i, const GPParams_inSlot &user) {
  const char *fn = "GPParams_prepareParams";
  uint32_t t = gp_param_type(p->paramTypes, i);
  if (space.invoke == nullptr) {
    koru_log(KORU_LOG_FAILURE, "[%s] No TA Memory object, memory objects not supported", fn);
    return false;
  }
  // For a memory object the client's input slot does not hold data but a gp_user_range: the size
  // and offset of the wanted window.
  if (user.ptr == nullptr || user.size < sizeof(gp_user_range)) {
    koru_log(KORU_LOG_FAILURE, "[%s] No length/offset for the memory region %zu", fn, static_cast<size_t>(i));
    return false;
  }
  gp_user_range range;
  std::memcpy(&range, user.ptr, sizeof range);
  if (gp_overflows32(range.size) || gp_overflows32(range.offset)) {
    koru_log(KORU_LOG_FAILURE, "[%s] size/offset truncation %u: userSize=0x%llx, userOffset=0x%llx", fn,
             static_cast<unsigned>(i), static_cast<unsigned long long>(range.size),
             static_cast<unsigned long long>(range.offset));
    return false;
  }
  uint32_t access = t == TEE_PARAM_TYPE_MEMREF_INPUT ? kAccessMapRead : kAccessMapReadWrite;
  gp_map_result mapped{};
  ObjectArg a[4];
  a[0] = tessera_buf(&access, sizeof access);
  a[1] = tessera_buf(&mapped, sizeof mapped);
  a[2].o = p->mem[i];
  a[3].o = Object{nullptr, 0};
  int32_t r = Object_invoke(space, 0, a, ObjectCounts_pack(1, 1, 1, 1));
  if (r != Object_OK) {
    koru_log(KORU_LOG_FAILURE, "[%s] IMemSpace_map failed on parameter %u: %d", fn, static_cast<unsigned>(i),
             static_cast<int>(r));
    return false;
  }
  // Stored before the reply is checked, so that on a failure GPParams_free, called by
  // GPParams_prepareParams, releases the mapping.
  p->mapping[i] = a[3].o;
  // Both values are below 2^32, so the sum cannot wrap in 64 bits.
  if (a[1].b.size < sizeof mapped || range.offset + range.size > mapped.size ||
      static_cast<uint64_t>(mapped.address) + range.offset + range.size > kAddressSpace) {
    koru_log(KORU_LOG_FAILURE,
             "[%s] Invalid size/offset for memory object %u: userSize=%llu, userOffset=%llu, actual size=%llu", fn,
             static_cast<unsigned>(i), static_cast<unsigned long long>(range.size),
             static_cast<unsigned long long>(range.offset), static_cast<unsigned long long>(mapped.size));
    return false;
  }
  // With a mapping of 0x2000 bytes, offset 0x1000 and size 0x1000 end exactly at its end and pass;
  // one byte more is refused above. Narrowing the size below loses nothing, as it was tested to
  // fit 32 bits.
  auto *window = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(mapped.address)) + range.offset;
  auto size = static_cast<uint32_t>(range.size);
  if (gp_is_input(t)) p->in[i] = GPParams_inSlot{window, size};
  if (gp_is_output(t)) {
    p->out[i].ptr = window;
    p->out[i].size = size;
  }
  return true;
}

void gp_release_mappings(GPParams *p) {
  for (Object &m : p->mapping) {
    if (m.invoke) Object_release(m);
    m = Object{nullptr, 0};
  }
}

}  // namespace

extern "C" {

TEE_Result GPUtils_registerAndPrepareSharedBufferForTA(uint32_t paramTypes, const GPUtils_clientParam *params) {
  const char *fn = "GPUtils_registerAndPrepareSharedBufferForTA";
  if (params == nullptr) {
    koru_log(KORU_LOG_FAILURE, "Bad Parameters in gp_register_and_prepare_shared_buffer_for_TA()-1");
    return gp_fail(fn, TEE_ERROR_BAD_PARAMETERS);
  }
  for (uint32_t i = 0; i < 4; ++i) {
    if (!gp_is_memref(gp_param_type(paramTypes, i))) continue;
    gp_memref m = gp_client_memref(params[i]);
    // An empty memref is skipped before its address is looked at, so a null address with size 0 is
    // accepted; with a non-zero size it is an error.
    if (m.size == 0) continue;
    if (m.address == 0) {
      koru_log(KORU_LOG_FAILURE, "Bad Parameters in gp_register_and_prepare_shared_buffer_for_TA()-2");
      return gp_fail(fn, TEE_ERROR_BAD_PARAMETERS);
    }
    // The whole window, address included, must stay inside 32 bits: the
    // application reaches it at address + offset.
    uint64_t span = static_cast<uint64_t>(m.size) + m.offset;
    // A window may end exactly at 2^32: address 0xFFFFF000 with offset 0x800 and size 0x800 gives
    // a span of 0x1000 and passes, size 0x801 does not.
    if (gp_overflows32(span) || span + m.address > kAddressSpace) {
      koru_log(KORU_LOG_FAILURE, "Bad Parameters in gp_register_and_prepare_shared_buffer_for_TA(): overflow");
      return gp_fail(fn, TEE_ERROR_BAD_PARAMETERS);
    }
    // Registration starts at the base address, so it has to cover the bytes before the offset too,
    // not the size alone.
    int32_t r = koru_register_shared_buffer(m.address, span);
    if (r != 0) {
      koru_log(KORU_LOG_FAILURE, "[%s] Error in GPUtils_registerSharedBuffer: 0x%08X", fn, static_cast<unsigned>(r));
      return gp_fail(fn, TEE_ERROR_GENERIC);
    }
    r = koru_prepare_shared_buf_for_secure_read(m.address);
    if (r != 0) {
      koru_log(KORU_LOG_FAILURE, "[%s] Error in GPUtils_prepareSharedBufForSecureRead: 0x%08X", fn,
               static_cast<unsigned>(r));
      return gp_fail(fn, TEE_ERROR_GENERIC);
    }
  }
  return TEE_SUCCESS;
}

TEE_Result GPUtils_releaseSharedBufferForTA(uint32_t paramTypes, const GPUtils_clientParam *params) {
  if (params == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  for (uint32_t i = 0; i < 4; ++i) {
    if (!gp_is_memref(gp_param_type(paramTypes, i))) continue;
    gp_memref m = gp_client_memref(params[i]);
    // These are the memrefs that registration skipped or refused, so there is nothing to undo for
    // them. For the others the two steps of registration are undone in reverse order, again by
    // base address.
    if (m.address == 0 || m.size == 0) continue;
    koru_prepare_shared_buf_for_nosecure_read(m.address);
    koru_deregister_shared_buffer(m.address);
  }
  return TEE_SUCCESS;
}

TEE_Result GPUtils_convert_internal_params(uint32_t paramTypes, const GPUtils_clientParam *params,
                                           GPUtils_internalParam converted[4]) {
  if (params == nullptr || converted == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t t = gp_param_type(paramTypes, i);
    if (gp_is_memref(t)) {
      gp_memref m = gp_client_memref(params[i]);
      // The application gets one address, base plus offset. A null base stays null whatever the
      // offset, so it cannot turn into a small non-zero pointer, and the overflow test is not
      // applied to it.
      uint64_t start = static_cast<uint64_t>(m.address) + m.offset;
      if (m.address != 0 && gp_overflows32(start)) {
        koru_log(KORU_LOG_FAILURE, "[%s] Error in GPUtils_convert_internal_params, overflow on parameter %zu: 0x%08X",
                 "GPUtils_convert_internal_params", static_cast<size_t>(i),
                 static_cast<unsigned>(TEE_ERROR_BAD_PARAMETERS));
        return TEE_ERROR_BAD_PARAMETERS;
      }
      converted[i] = {m.address == 0 ? 0u : static_cast<uint32_t>(start), m.size};
    } else if (gp_is_value(t)) {
      converted[i] = {params[i].words[0], params[i].words[1]};
    }
  }
  return TEE_SUCCESS;
}

void GPUtils_copyBackClientParams(uint32_t paramTypes, const GPUtils_internalParam converted[4],
                                  GPUtils_clientParam *params) {
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t t = gp_param_type(paramTypes, i);
    if (gp_is_memref(t)) {
      // GPParams_newFromCA pointed the produced size of an output at this same field, so the
      // client receives the size the application wrote.
      params[i].words[2] = converted[i].second;
    } else if (gp_is_value(t)) {
      params[i].words[0] = converted[i].first;
      params[i].words[1] = converted[i].second;
    }
  }
}

GPParams *GPParams_newFromCA(uint32_t paramTypes, GPUtils_internalParam converted[4]) {
  GPParams *p = gp_params_alloc("GPParams_newFromCA");
  if (p == nullptr) return nullptr;
  // The record points into converted instead of copying it, so the array has to outlive the
  // record; values written by the application appear in it directly.
  p->paramTypes = paramTypes;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t t = gp_param_type(paramTypes, i);
    if (gp_is_memref(t)) {
      void *addr = reinterpret_cast<void *>(static_cast<uintptr_t>(converted[i].first));
      p->in[i] = {addr, converted[i].second};
      if (gp_is_output(t)) p->out[i] = {addr, converted[i].second, &converted[i].second};
    } else if (gp_is_value(t)) {
      if (gp_is_input(t)) p->in[i] = {&converted[i], sizeof converted[i]};
      if (gp_is_output(t)) {
        // The produced size of a value goes to scratch, because converted[i].second is the value's
        // own second word and would be overwritten by it.
        p->scratch[i] = sizeof converted[i];
        p->out[i] = {&converted[i], sizeof converted[i], &p->scratch[i]};
      }
    }
  }
  return p;
}

GPParams *GPParams_newFromHalvoInternal(uint32_t paramTypes, const GPParams_inSlot in[4],
                                        const GPParams_outSlot out[4]) {
  GPParams *p = gp_params_alloc("GPParams_newFromHalvoInternal");
  if (p == nullptr) return nullptr;
  p->paramTypes = paramTypes;
  // The slots are copied but not the buffers they point to, which must stay valid as long as the
  // record is used. Each array must hold four entries.
  std::memcpy(p->in, in, sizeof p->in);
  std::memcpy(p->out, out, sizeof p->out);
  return p;
}

GPParams *GPParams_prepareParams(uint32_t paramTypes, const GPParams_inSlot in[4], const GPParams_outSlot out[4],
                                 const Object mem[4], uint32_t memObjectMask, uint32_t *const resultWord[4]) {
  const char *fn = "GPParams_prepareParams";
  GPParams *p = GPParams_newFromHalvoInternal(paramTypes, in, out);
  if (p == nullptr) return nullptr;
  p->memObjectMask = memObjectMask;
  for (uint32_t i = 0; i < 4; ++i) {
    p->mem[i] = mem ? mem[i] : Object{nullptr, 0};
    // The record holds its own reference to each memory object; GPParams_free drops it.
    if (p->mem[i].invoke) Object_retain(p->mem[i]);
    p->resultWord[i] = resultWord ? resultWord[i] : nullptr;
  }
  bool ok = true;
  for (uint32_t i = 0; i < 4; ++i) {
    if (gp_param_type(memObjectMask, i) != 1) continue;
    uint32_t t = gp_param_type(paramTypes, i);
    // The client's pointers for a memory object are removed from the record before mapping; the
    // range they describe is read from the argument in instead. A value input marked in the mask
    // also ends up null here, and is refused by the size check in the loop below.
    if (gp_is_input(t)) p->in[i] = GPParams_inSlot{nullptr, 0};
    if (gp_is_output(t)) {
      p->out[i].ptr = nullptr;
      p->out[i].size = 0;
    }
  }
  Object space = gp_memory_space();
  for (uint32_t i = 0; ok && i < 4; ++i) {
    uint32_t t = gp_param_type(paramTypes, i);
    bool names_object = gp_param_type(memObjectMask, i) == 1;
    if (gp_is_memref(t) && names_object) {
      ok = gp_map_memory_object(p, space, i, in[i]);
    } else if (gp_is_memref(t) && gp_is_output(t) && p->out[i].ptr != p->in[i].ptr) {
      // Input and output are separate pointers here, so the contents are carried over up to the
      // smaller size: 64 bytes in and 16 out copy 16. memmove allows the two to overlap.
      uint32_t n = p->in[i].size < p->out[i].size ? p->in[i].size : p->out[i].size;
      if (n != 0) std::memmove(p->out[i].ptr, p->in[i].ptr, n);
      p->out[i].size = n;
    } else if (gp_is_value(t) && gp_is_input(t) && (p->in[i].ptr == nullptr || p->in[i].size < 8)) {
      koru_log(KORU_LOG_FAILURE, "[%s] VALUE_INPUT Size does not match with buffer [%d]", fn,
               static_cast<int>(p->in[i].size));
      ok = false;
    }
  }
  if (space.invoke) Object_release(space);
  if (!ok) {
    GP_LOG_RESULT(fn, TEE_ERROR_BAD_PARAMETERS);
    GPParams_free(p);
    return nullptr;
  }
  return p;
}

void GPParams_free(GPParams *params) {
  if (params == nullptr) return;
  gp_release_mappings(params);
  for (Object &m : params->mem) {
    if (m.invoke) Object_release(m);
    m = Object{nullptr, 0};
  }
  koru_free(params);
}

void GPParams_copyResults(const GPParams *params, TEE_Result result) {
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t t = gp_param_type(params->paramTypes, i);
    // For a memref the word is written just when the call failed and the application asked for
    // more than it had: size 16 and produced 32 report 32, which tells the caller the needed size.
    uint32_t *word = params->resultWord[i];
    const GPParams_outSlot &o = params->out[i];
    if (word == nullptr || !gp_is_output(t)) continue;
    if (gp_is_value(t) && o.ptr != nullptr) {
      uint32_t a;
      std::memcpy(&a, o.ptr, sizeof a);
      // A zero first word leaves the result word as it was, so a value of 0 is not reported
      // through it.
      if (a != 0) *word = a;
    } else if (gp_is_memref(t) && result != TEE_SUCCESS && o.produced != nullptr && *o.produced > o.size) {
      *word = *o.produced;
    }
  }
}

}  // extern "C"
