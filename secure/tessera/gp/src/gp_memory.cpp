// The GP memory functions: the application heap behind TEE_Malloc, byte moves
// and comparisons, and the access check that says whether a buffer belongs to
// the application, to the running operation's client, or to neither.
#include <cstring>

#include "gp_internal.h"

namespace {

constexpr uint32_t kAccessRead = TEE_MEMORY_ACCESS_READ;
constexpr uint32_t kAccessWrite = TEE_MEMORY_ACCESS_WRITE;
constexpr uint32_t kAccessAnyOwner = TEE_MEMORY_ACCESS_ANY_OWNER;
constexpr uint32_t kAccessInvalid = 8;

// What one address range of the application allows.
struct gp_region_rights {
  bool found;
  bool readable;
  bool writable;
  bool shared;
};

bool gp_within(const void *buffer, uint32_t size, uintptr_t start, uint32_t region_size) {
  return GPMemoryMgmt_verifyBufferWithinBounds(buffer, size, reinterpret_cast<const void *>(start), region_size) ==
         TEE_SUCCESS;
}

// The memory-reference parameters of the operation the current session runs.
gp_region_rights gp_operation_rights(const void *buffer, uint32_t size) {
  gp_region_rights r{false, false, false, true};
  const gp_operation *op = gp_running_operation();
  if (op == nullptr) return r;
  const GPParams *p = op->params;
  if (p == nullptr) return r;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t t = gp_param_type(p->paramTypes, i);
    if (!gp_is_memref(t)) continue;
    uintptr_t start = reinterpret_cast<uintptr_t>(gp_is_output(t) ? p->out[i].ptr : p->in[i].ptr);
    uint32_t len = gp_is_output(t) ? p->out[i].size : p->in[i].size;
    if (start == 0 || !gp_within(buffer, size, start, len)) continue;
    r.found = true;
    r.readable = gp_is_input(t);
    r.writable = gp_is_output(t);
    return r;
  }
  return r;
}

// The image, its data, stack and heap, from the application's properties.
gp_region_rights gp_own_rights(const void *buffer, uint32_t size) {
  gp_region_rights r{false, false, false, false};
  const ta_properties *p = tessera_record()->props;
  if (p == nullptr) return r;
  if (p->ro_end > p->image_start && gp_within(buffer, size, p->image_start, p->ro_end - p->image_start)) {
    r = {true, true, false, false};
  } else if ((p->rw_end > p->rw_start && gp_within(buffer, size, p->rw_start, p->rw_end - p->rw_start)) ||
             gp_within(buffer, size, p->ta_stackAddr, p->ta_stackSize) ||
             gp_within(buffer, size, p->ta_heapAddr, p->ta_heapSize)) {
    r = {true, true, true, false};
  }
  return r;
}

constexpr const char *kCheck = "TEE_CheckMemoryAccessRights";

// Every denial has logged its reason; this is the trace they share.
TEE_Result gp_denied() {
  koru_log(KORU_LOG_ERROR, "%s:%d retvalue=[0x%x]", kCheck, __LINE__,
           static_cast<unsigned>(TEE_ERROR_ACCESS_DENIED));
  return TEE_ERROR_ACCESS_DENIED;
}

TEE_Result gp_verify_tagged(const void *handle, uint32_t size, const char tag[4]) {
  if (TEE_CheckMemoryAccessRights(kAccessRead | kAccessWrite, const_cast<void *>(handle), size) != TEE_SUCCESS ||
      std::memcmp(handle, tag, 4) != 0)
    return TEE_ERROR_BAD_PARAMETERS;
  return TEE_SUCCESS;
}

}  // namespace

extern "C" {

void TEE_SetInstanceData(void *instance) { tessera_record()->instance_data = instance; }

void *TEE_GetInstanceData(void) { return tessera_record()->instance_data; }

void *TEE_Malloc(uint32_t size, uint32_t) { return TEE_Realloc(nullptr, size); }

void *TEE_Realloc(void *buffer, uint32_t size) { return koru_realloc(buffer, size == 0 ? 1 : size); }

void TEE_Free(void *buffer) {
  if (buffer != nullptr) koru_free(buffer);
}

void TEE_MemMove(void *dst, const void *src, uint32_t size) {
  if (size != 0) std::memmove(dst, src, size);
}

uint32_t TEE_MemSMove_ext(void *dst, uint32_t dst_size, const void *src, uint32_t src_size) {
  if (dst == nullptr || src == nullptr) return 0;
  uint32_t n = dst_size < src_size ? dst_size : src_size;
  std::memmove(dst, src, n);
  return n;
}

int32_t TEE_MemCompare(const void *a, const void *b, uint32_t size) {
  if (a == nullptr || b == nullptr) return -1;
  const auto *x = static_cast<const uint8_t *>(a);
  const auto *y = static_cast<const uint8_t *>(b);
  // Every byte is read whatever the first difference, so the time taken says
  // nothing about where the buffers differ.
  int32_t result = 0;
  for (uint32_t i = 0; i < size; ++i) {
    int32_t d = (x[i] > y[i]) - (x[i] < y[i]);
    result = result != 0 ? result : d;
  }
  return result;
}

int32_t TEE_MemSCompare_ext(const void *a, uint32_t a_size, const void *b, uint32_t b_size) {
  if (a == nullptr || b == nullptr || a_size != b_size) return static_cast<int32_t>(0x80000000u);
  return TEE_MemCompare(a, b, a_size);
}

void TEE_MemFill(void *buffer, uint32_t byte, uint32_t size) {
  volatile auto *p = static_cast<volatile uint8_t *>(buffer);
  for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(byte);
}

TEE_Result GPMemoryMgmt_verifyBufferWithinBounds(const void *buffer, uint32_t size, const void *start,
                                                 uint32_t region_size) {
  if (buffer == nullptr || start == nullptr) return TEE_ERROR_ACCESS_DENIED;
  auto b = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer));
  auto s = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(start));
  if (size < 1) {
    koru_log(KORU_LOG_FAILURE, "[%s] overflow_buffer.", "GPMemoryMgmt_verifyBufferWithinBounds");
    return TEE_ERROR_ACCESS_DENIED;
  }
  if (region_size < 1) {
    koru_log(KORU_LOG_FAILURE, "[%s] overflow_addr_region: buffer [0x%X] [0x%X] region [0x%X] [0x%X]",
             "GPMemoryMgmt_verifyBufferWithinBounds", static_cast<unsigned>(b), static_cast<unsigned>(size),
             static_cast<unsigned>(s), static_cast<unsigned>(region_size));
    return TEE_ERROR_ACCESS_DENIED;
  }
  // In 64 bits: a range that wraps the 32-bit address space never fits.
  return (b >= s && b + size <= s + region_size) ? TEE_SUCCESS : TEE_ERROR_ACCESS_DENIED;
}

TEE_Result TEE_CheckMemoryAccessRights(uint32_t flags, void *buffer, uint32_t size) {
  if (flags >= kAccessInvalid) {
    koru_log(KORU_LOG_FAILURE, "[%s] invalid accessFlags: %x", kCheck, static_cast<unsigned>(flags));
    return gp_denied();
  }
  if (buffer == nullptr) {
    koru_log(KORU_LOG_FAILURE, "[%s] Buffer is NULL", kCheck);
    return gp_denied();
  }
  gp_region_rights r = gp_operation_rights(buffer, size);
  if (!r.found) r = gp_own_rights(buffer, size);
  if (!r.found) {
    koru_log(KORU_LOG_FAILURE, "[%s] buffer 0x%08X %zu not mapped", kCheck, tessera_ptr_word(buffer),
             static_cast<size_t>(size));
    return gp_denied();
  }
  const char *denial = nullptr;
  if ((flags & kAccessRead) && !r.readable) {
    denial = "[%s] TEE_MEMORY_ACCESS_READ requested, but not available";
  } else if ((flags & kAccessWrite) && !r.writable) {
    denial = "[%s] TEE_MEMORY_ACCESS_WRITE requested, but not available";
  } else if ((flags & kAccessAnyOwner) && !r.shared) {
    denial = "[%s] TEE_MEMORY_ACCESS_ANY_OWNER requested, but not available";
  } else if (!(flags & kAccessAnyOwner) && r.shared) {
    denial = "[%s] TEE_MEMORY_ACCESS_ANY_OWNER not requested, but available";
  }
  if (denial == nullptr) return TEE_SUCCESS;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  koru_log(KORU_LOG_FAILURE, denial, kCheck);
#pragma GCC diagnostic pop
  return gp_denied();
}

TEE_Result GPMemoryMgmt_verifyHandle(const void *handle) { return gp_verify_tagged(handle, 24, "KOBJ"); }

TEE_Result GPMemoryMgmt_verifyEnumHandle(const void *handle) { return gp_verify_tagged(handle, 20, "KENM"); }

TEE_Result GPMemoryMgmt_verifyReadable(const void *buffer, uint32_t size) {
  void *b = const_cast<void *>(buffer);
  if (TEE_CheckMemoryAccessRights(kAccessRead, b, size) == TEE_SUCCESS ||
      TEE_CheckMemoryAccessRights(kAccessRead | kAccessAnyOwner, b, size) == TEE_SUCCESS)
    return TEE_SUCCESS;
  return TEE_ERROR_BAD_PARAMETERS;
}

}  // extern "C"
