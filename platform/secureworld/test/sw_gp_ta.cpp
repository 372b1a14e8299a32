// A GP trusted application for the secure world's tests: its glue carries
// GP sessions from tessera's entry layer to its entry points, and its
// commands show each kind of parameter and the library's memory checks.
#include <link.h>
#include <pthread.h>

#include <cstring>

#include "koru_stor.h"
#include "tee_internal_api.h"
#include "tessera.h"

// The identity the kernel finds this application by; the last byte tells the
// two builds apart.
extern "C" __attribute__((visibility("default"))) const uint8_t ta_uuid[16] = {
    0x5e, 0xc0, 0x7e, 0x57, 0x6f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, SW_GP_TA_ID};

namespace {

alignas(16) uint8_t g_heap[32768];
koru_heap_ctl g_heap_ctl;
uint32_t g_heap_ids[5] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
uint16_t g_heap_idx[5] = {0, 1, 2, 3, 4};
koru_heap_cookies g_cookies{g_heap_ids, g_heap_idx, 0};
const char g_constant[] = "read-only bytes of the image";

enum gp_test_command : uint32_t {
  CMD_ECHO = 1,          // value in-out, memref in copied to memref out, value out = byte sum
  CMD_CHECK_ACCESS = 2,  // value in {which, address}; value out {result}; memref in-out in parameter 1
  CMD_VERIFY_HANDLE = 3, // value in {address}; value out {result}
  CMD_PANIC = 4,
  CMD_ECHO_THROUGH_PEER = 5,  // value in {peer id, x}; value out: the peer's answer to echo {x, x}
  CMD_RPMB = 6,  // value in {fill, 0 write or 1 read}; value out {result, first byte read back}
};

enum access_case : uint32_t { OWN_HEAP = 0, IMAGE_WRITE = 1, RAW_ADDRESS = 2, PARAM_READ = 3, PARAM_WRITE = 4 };

union gp_param {
  struct {
    void *buffer;
    uint32_t size;
  } memref;
  struct {
    uint32_t a, b;
  } value;
};

uint32_t type_of(uint32_t types, uint32_t i) { return TEE_PARAM_TYPE_GET(types, i); }

TEE_Result check_access(uint32_t types, gp_param *p) {
  if (type_of(types, 0) != TEE_PARAM_TYPE_VALUE_INPUT || type_of(types, 3) != TEE_PARAM_TYPE_VALUE_OUTPUT)
    return TEE_ERROR_BAD_PARAMETERS;
  void *block = TEE_Malloc(16, 0);
  TEE_Result r = TEE_ERROR_GENERIC;
  switch (p[0].value.a) {
  case OWN_HEAP: r = TEE_CheckMemoryAccessRights(3, block, 16); break;
  case IMAGE_WRITE: r = TEE_CheckMemoryAccessRights(2, const_cast<char *>(g_constant), 4); break;
  case RAW_ADDRESS:
    r = TEE_CheckMemoryAccessRights(1, reinterpret_cast<void *>(static_cast<uintptr_t>(p[0].value.b)), 16);
    break;
  case PARAM_READ: r = TEE_CheckMemoryAccessRights(5, p[1].memref.buffer, p[1].memref.size); break;
  case PARAM_WRITE: r = TEE_CheckMemoryAccessRights(6, p[1].memref.buffer, p[1].memref.size); break;
  }
  TEE_Free(block);
  p[3].value.a = r;
  return TEE_SUCCESS;
}

TEE_Result echo(uint32_t types, gp_param *p) {
  const uint32_t want = TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_INOUT, TEE_PARAM_TYPE_MEMREF_INPUT,
                                        TEE_PARAM_TYPE_MEMREF_OUTPUT, TEE_PARAM_TYPE_VALUE_OUTPUT);
  if (types != want) return TEE_ERROR_BAD_PARAMETERS;
  p[0].value.a += 1;
  p[0].value.b += 1;
  if (p[2].memref.size < p[1].memref.size) {
    p[2].memref.size = p[1].memref.size;
    return TEE_ERROR_SHORT_BUFFER;
  }
  TEE_MemMove(p[2].memref.buffer, p[1].memref.buffer, p[1].memref.size);
  p[2].memref.size = p[1].memref.size;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < p[1].memref.size; ++i) sum += static_cast<const uint8_t *>(p[1].memref.buffer)[i];
  p[3].value.a = sum;
  p[3].value.b = 0;
  return TEE_SUCCESS;
}

// A session on the other test application: its echo of {x, x} and an empty
// buffer, then close. Value out {result, echoed a}; origin in b's top byte.
TEE_Result echo_through_peer(uint32_t types, gp_param *p) {
  if (type_of(types, 0) != TEE_PARAM_TYPE_VALUE_INPUT || type_of(types, 3) != TEE_PARAM_TYPE_VALUE_OUTPUT)
    return TEE_ERROR_BAD_PARAMETERS;
  TEE_UUID peer;
  uint8_t bytes[16];
  std::memcpy(bytes, ta_uuid, 16);
  bytes[15] = static_cast<uint8_t>(p[0].value.a);
  std::memcpy(&peer, bytes, sizeof peer);
  TEE_TASessionHandle s = nullptr;
  uint32_t origin = 0;
  TEE_Result r = TEE_OpenTASession(&peer, 0xFFFFFFFFu, 0, nullptr, &s, &origin);
  uint32_t echoed = 0;
  if (r == TEE_SUCCESS) {
    char in[3] = {'a', 'b', 'c'}, out[8] = {};
    TEE_Param q[4] = {};
    q[0].value = {p[0].value.b, p[0].value.b};
    q[1].memref = {in, sizeof in};
    q[2].memref = {out, sizeof out};
    const uint32_t echo_types = TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_INOUT, TEE_PARAM_TYPE_MEMREF_INPUT,
                                                TEE_PARAM_TYPE_MEMREF_OUTPUT, TEE_PARAM_TYPE_VALUE_OUTPUT);
    r = TEE_InvokeTACommand(s, 0xFFFFFFFFu, CMD_ECHO, echo_types, q, &origin);
    bool copied = q[2].memref.size == 3 && std::memcmp(out, "abc", 3) == 0;
    echoed = copied ? q[0].value.a : 0;
    TEE_CloseTASession(s);
  }
  p[3].value = {r, echoed};
  return TEE_SUCCESS;
}

// Sector 2 of this application's partition of the kernel's replay-protected
// memory block: written with a fill byte, or read; the partition is made on
// first use.
TEE_Result rpmb_sector(uint32_t types, gp_param *p) {
  if (type_of(types, 0) != TEE_PARAM_TYPE_VALUE_INPUT || type_of(types, 3) != TEE_PARAM_TYPE_VALUE_OUTPUT)
    return TEE_ERROR_BAD_PARAMETERS;
  static const uint8_t guid[16] = {0x52, 0x50, 0x4d, 0x42};
  const uint32_t id = 0x7E570000u | SW_GP_TA_ID;
  koru_stor_handle dev{}, part{};
  uint8_t sector[512];
  int32_t r = koru_stor_device_init(KORU_STOR_DEVICE_RPMB, guid, &dev);
  if (r == 0) r = koru_stor_open_partition(&dev, id, &part);
  if (r == KORU_STOR_ERR_NO_PARTITION && (r = koru_stor_add_partition(&dev, id, 4)) == 0)
    r = koru_stor_open_partition(&dev, id, &part);
  if (r == 0 && p[0].value.b == 0) {
    std::memset(sector, static_cast<int>(p[0].value.a), sizeof sector);
    r = koru_stor_write_sectors(&part, 2, 1, sector);
  }
  std::memset(sector, 0, sizeof sector);
  if (r == 0) r = koru_stor_read_sectors(&part, 2, 1, sector);
  p[3].value = {static_cast<uint32_t>(r), sector[0]};
  return TEE_SUCCESS;
}

TEE_Result ta_invoke_command(uint32_t command, uint32_t types, gp_param *p) {
  switch (command) {
  case CMD_ECHO: return echo(types, p);
  case CMD_CHECK_ACCESS: return check_access(types, p);
  case CMD_VERIFY_HANDLE:
    p[3].value.a = GPMemoryMgmt_verifyHandle(reinterpret_cast<void *>(static_cast<uintptr_t>(p[0].value.a)));
    return TEE_SUCCESS;
  case CMD_PANIC: TEE_Panic(0x1234);
  case CMD_ECHO_THROUGH_PEER: return echo_through_peer(types, p);
  case CMD_RPMB: return rpmb_sector(types, p);
  default: return TEE_ERROR_NOT_SUPPORTED;
  }
}

// The glue: parameter buffers in, GP parameters for the entry points, sizes
// and values back out. ins and outs are the four parameter buffers each way.
void params_in(uint32_t types, const ObjectArg *ins, const ObjectArg *outs, gp_param *p) {
  std::memset(p, 0, 4 * sizeof *p);
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t t = type_of(types, i);
    bool output = t == 2 || t == 3 || t == 6 || t == 7;
    if (t >= 1 && t <= 3 && t != 2 && ins[i].b.size >= 8) std::memcpy(&p[i].value, ins[i].b.ptr, 8);
    if (t >= 5 && t <= 7) p[i].memref = {output ? outs[i].b.ptr : ins[i].b.ptr, output ? outs[i].b.size : ins[i].b.size};
  }
}

void params_out(uint32_t types, ObjectArg *outs, const gp_param *p) {
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t t = type_of(types, i);
    if ((t == 2 || t == 3) && outs[i].b.size >= 8) std::memcpy(outs[i].b.ptr, &p[i].value, 8);
    if (t == 6 || t == 7) outs[i].b.size = p[i].memref.size;
  }
}

int32_t session_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  switch (op) {
  case 0:
  case Object_OP_retain:
  case Object_OP_release: return 0;
  case 1: {
    if (counts != ObjectCounts_pack(5, 5, 0, 0) || args[0].b.size != 12 || args[5].b.size != 8) return 2;
    uint32_t head[3];
    std::memcpy(head, args[0].b.ptr, sizeof head);
    gp_param p[4];
    params_in(head[1], &args[1], &args[6], p);
    uint32_t status[2] = {ta_invoke_command(head[0], head[1], p), TEE_ORIGIN_TRUSTED_APP};
    params_out(head[1], &args[6], p);
    std::memcpy(args[5].b.ptr, status, sizeof status);
    return 0;
  }
  default: return 2;
  }
}

// The library's local objects (service sink, session opener) by id, for the
// kernel's look-up through the GP object.
ObjectList g_registered;

int32_t entry_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  switch (op) {
  case 0: {
    if (counts != ObjectCounts_pack(6, 5, 1, 1) || args[0].b.size != 8 || args[6].b.size != 8) return 2;
    uint32_t status[2] = {TEE_SUCCESS, TEE_ORIGIN_TRUSTED_APP};
    std::memcpy(args[6].b.ptr, status, sizeof status);
    args[12].o = Object{session_invoke, 0};
    return 0;
  }
  case 1:
    if (counts != ObjectCounts_pack(0, 1, 0, 0) || args[0].b.size != 4) return 2;
    std::memset(args[0].b.ptr, 0, 4);
    return 0;
  case 3: {
    if (counts != ObjectCounts_pack(1, 0, 1, 0) || args[0].b.size != 4) return 2;
    uint32_t id;
    std::memcpy(&id, args[0].b.ptr, 4);
    return ObjectList_append(&g_registered, id, args[1].o) == Object_OK ? 0 : 1;
  }
  case 2:
  case Object_OP_retain:
  case Object_OP_release: return 0;
  default: return 2;  // 4: no memory-space object in this application
  }
}

int32_t gp_app_invoke(uint32_t context, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if (op == Object_OP_retain || op == Object_OP_release) return 0;
  if (op == 3 && counts == ObjectCounts_pack(1, 0, 0, 1) && args[0].b.size == 4) {
    uint32_t id;
    std::memcpy(&id, args[0].b.ptr, 4);
    args[1].o = ObjectList_find(&g_registered, id);
    return args[1].o.invoke ? 0 : 10;
  }
  if (op != 0 || counts != ObjectCounts_pack(1, 0, 0, 0) || args[0].b.size != 36) return 2;
  uint32_t w[9];
  std::memcpy(w, args[0].b.ptr, sizeof w);
  if (w[8] == 0) return 0;
  auto wide = [&](uint32_t i) { return static_cast<uint64_t>(w[i]) | (static_cast<uint64_t>(w[i + 1]) << 32); };
  return static_cast<int32_t>(GPAppLib_handleRequest(context, w[8], wide(0), wide(2), wide(4), wide(6)));
}

int32_t ta_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  switch (op) {
  case Object_OP_retain:
  case Object_OP_release: return 0;
  case 0: {
    if (counts != ObjectCounts_pack(1, 0, 1, 1) || args[0].b.size != 4) return 2;
    uint32_t id;
    std::memcpy(&id, args[0].b.ptr, 4);
    args[2].o = id == 0 ? Object{gp_app_invoke, 0} : Object{nullptr, 0};
    return id == 0 ? 0 : 2;
  }
  case 1:
    // The library answers 1 when every block went back to the heap.
    GPAppLib_appShutdown();
    ObjectList_clear(&g_registered);
    return tessera_release() == 1 ? 0 : 1;
  default: return 2;
  }
}

// This image's read-only and writable ranges, as the loader mapped them.
struct image_ranges {
  uintptr_t marker;
  ta_properties *props;
};

int find_ranges(dl_phdr_info *info, size_t, void *data) {
  auto *r = static_cast<image_ranges *>(data);
  uintptr_t lo_ro = UINTPTR_MAX, hi_ro = 0, lo_rw = UINTPTR_MAX, hi_rw = 0;
  bool mine = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr, end = start + ph.p_memsz;
    mine = mine || (r->marker >= start && r->marker < end);
    uintptr_t &lo = (ph.p_flags & PF_W) ? lo_rw : lo_ro;
    uintptr_t &hi = (ph.p_flags & PF_W) ? hi_rw : hi_ro;
    lo = start < lo ? start : lo;
    hi = end > hi ? end : hi;
  }
  if (!mine) return 0;
  r->props->image_start = static_cast<uint32_t>(lo_ro);
  r->props->ro_end = static_cast<uint32_t>(hi_ro);
  r->props->rw_start = static_cast<uint32_t>(lo_rw);
  r->props->rw_end = static_cast<uint32_t>(hi_rw);
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t CElfFile_invoke(uint32_t, uint32_t op, ObjectArg *args,
                                                                          ObjectCounts counts) {
  if (op == Object_OP_retain || op == Object_OP_release) return 0;
  if (op != 0 || counts != ObjectCounts_pack(0, 0, 2, 1)) return 2;
  Object env = args[0].o;
  Object_retain(env);
  tessera_start_record rec{};
  rec.version = 0x20001;
  rec.heap = &g_heap_ctl;
  rec.heap_cookies = &g_cookies;
  rec.env = env;
  rec.app = Object{entry_invoke, 0};
  image_ranges ranges{reinterpret_cast<uintptr_t>(g_constant), &rec.props};
  dl_iterate_phdr(find_ranges, &ranges);
  pthread_attr_t attr;
  void *stack = nullptr;
  size_t stack_size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &stack, &stack_size);
    pthread_attr_destroy(&attr);
  }
  rec.props.ta_stackAddr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stack));
  rec.props.ta_stackSize = static_cast<uint32_t>(stack_size);
  rec.props.ta_heapAddr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_heap));
  rec.props.ta_heapSize = sizeof g_heap;
  rec.props.ta_uuid = ta_uuid;
  rec.props.ta_multiSession = 1;
  rec.props.TA_APP_NAME = SW_GP_TA_NAME;
  ObjectList_init(&g_registered);
  if (tessera_init(&rec) != 0 || GPAppLib_init() != 0) return 1;
  GPAppLib_appInit();
  args[2].o = Object{ta_invoke, 0};
  return 0;
}
