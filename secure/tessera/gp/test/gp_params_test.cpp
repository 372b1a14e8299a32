// GP parameters: what is registered with the kernel, how client parameters
// convert, and the checks of the record built for object clients.
#include <gtest/gtest.h>

#include <cstring>

#include "gp_internal.h"
#include "gp_test_kernel.h"
#include "tessera_fake_kernel.h"

namespace {

class GpParams : public TesseraStarted {
protected:
  void SetUp() override {
    TesseraStarted::SetUp();
    fk.services[KORU_SVC_SHARED_BUF] = sb.obj();
  }
  shared_buf_service sb;
};

// Address, size and offset land in words 0, 2 and 3, the positions the checks below index
// directly.
GPUtils_clientParam memref(uint32_t address, uint32_t size, uint32_t offset) {
  return GPUtils_clientParam{{address, 0, size, offset}};
}

// A window spans address + offset up to address + offset + size and may end exactly at 4 GiB:
// 0xFFFFFFF0 + 0x10 passes, while the same window moved by offset 1 is refused. In the second row
// size + offset alone exceeds 32 bits.
TEST_F(GpParams, OnlyWholeWindowsInsideTheAddressSpaceAreRegistered) {
  const uint32_t out1 = TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_OUTPUT, 0, 0, 0);
  struct row {
    GPUtils_clientParam p;
    TEE_Result expect;
    size_t registered;
  } rows[] = {
      {memref(0x1000, 0, 0), TEE_SUCCESS, 0},
      {memref(0x1000, 0x20, 0xFFFFFFF0u), TEE_ERROR_BAD_PARAMETERS, 0},
      {memref(0, 4, 0), TEE_ERROR_BAD_PARAMETERS, 0},
      {memref(0xFFFFFFF0u, 0x10, 0), TEE_SUCCESS, 1},
      {memref(0xFFFFFFF0u, 0x10, 1), TEE_ERROR_BAD_PARAMETERS, 0},
      {memref(0x2000, 0x10, 0x8), TEE_SUCCESS, 1},
  };
  for (const row &r : rows) {
    sb.calls.clear();
    GPUtils_clientParam ps[4] = {r.p};
    EXPECT_EQ(GPUtils_registerAndPrepareSharedBufferForTA(out1, ps), r.expect) << r.p.words[0] << " " << r.p.words[2];
    EXPECT_EQ(sb.count(0), r.registered);
    if (r.registered) {
      // The sum is taken in 64 bits so that the expected value cannot wrap; the last row gives
      // 0x10 + 0x8 = 0x18, registered from the start of the buffer.
      EXPECT_EQ(sb.calls[0].size, uint64_t{r.p.words[2]} + r.p.words[3]) << "size and offset";
    }
    GPUtils_releaseSharedBufferForTA(out1, ps);
    EXPECT_EQ(sb.count(1), r.p.words[0] && r.p.words[2] ? 1u : 0u) << "size 0 is never deregistered";
  }
  EXPECT_EQ(GPUtils_registerAndPrepareSharedBufferForTA(out1, nullptr), TEE_ERROR_BAD_PARAMETERS);
  // The same words would be refused as a memref because the address is 0, so success shows that
  // the type is consulted first.
  GPUtils_clientParam values[4] = {memref(0, 4, 0)};
  EXPECT_EQ(GPUtils_registerAndPrepareSharedBufferForTA(TEE_PARAM_TYPE_VALUE_INPUT, values), TEE_SUCCESS)
      << "a value is not a buffer";
  // A refusal by the service itself comes back as TEE_ERROR_GENERIC, not as the service's own
  // number.
  sb.register_result = 5;
  GPUtils_clientParam ps[4] = {memref(0x1000, 4, 0)};
  EXPECT_EQ(GPUtils_registerAndPrepareSharedBufferForTA(out1, ps), TEE_ERROR_GENERIC);
}

TEST_F(GpParams, ClientParametersConvertAndComeBack) {
  const uint32_t types = TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INOUT, TEE_PARAM_TYPE_VALUE_INOUT,
                                         TEE_PARAM_TYPE_MEMREF_INPUT, 0);
  // The first window starts at 0x1000 + 0x10 = 0x1010. The third has address 0 and offset 5 and
  // must become 0, not a pointer to 5.
  GPUtils_clientParam ps[4] = {memref(0x1000, 0x40, 0x10), {{7, 8, 0, 0}}, memref(0, 0, 5), {{9, 9, 9, 9}}};
  GPUtils_internalParam c[4] = {};
  ASSERT_EQ(GPUtils_convert_internal_params(types, ps, c), TEE_SUCCESS);
  EXPECT_EQ(c[0].first, 0x1010u);
  EXPECT_EQ(c[0].second, 0x40u);
  EXPECT_EQ(c[1].first, 7u);
  EXPECT_EQ(c[1].second, 8u);
  EXPECT_EQ(c[2].first, 0u) << "no address, no window";
  EXPECT_EQ(c[3].first, 0u);
  // Copy-back returns only the size of a memref and both words of a value; the client's address
  // stays as it was.
  c[0].second = 0x30;
  c[1] = {70, 80};
  GPUtils_copyBackClientParams(types, c, ps);
  EXPECT_EQ(ps[0].words[2], 0x30u);
  EXPECT_EQ(ps[0].words[0], 0x1000u);
  EXPECT_EQ(ps[1].words[0], 70u);
  EXPECT_EQ(ps[1].words[1], 80u);
  EXPECT_EQ(ps[3].words[0], 9u) << "a parameter of no type is left alone";
  // 0xFFFFFFF0 + 0x10 wraps to 0 in 32 bits, so the conversion has to refuse it.
  GPUtils_clientParam wrap[4] = {memref(0xFFFFFFF0u, 4, 0x10)};
  EXPECT_EQ(GPUtils_convert_internal_params(TEE_PARAM_TYPE_MEMREF_INPUT, wrap, c), TEE_ERROR_BAD_PARAMETERS);
}

// A memory-space object that maps every memory object as one 64-byte window.
struct memory_space {
  uint8_t window[64] = {};
  counted_obj mapping;
  int maps = 0;
  Object obj() { return Object{invoke, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this))}; }
  static int32_t invoke(uint32_t ctx, uint32_t op, ObjectArg *args, ObjectCounts counts) {
    auto *m = reinterpret_cast<memory_space *>(static_cast<uintptr_t>(ctx));
    if (op >= 0xfffe) return 0;
    if (op != 0 || counts != 0x1111) return 2;
    m->maps += 1;
    // The reply is a pointer and a length, each widened to 64 bits by a zero upper word.
    uint32_t out[4] = {tessera_ptr_word(m->window), 0, sizeof m->window, 0};
    std::memcpy(args[1].b.ptr, out, 16);
    // The caller receives a reference of its own and must release it, which the test checks
    // through this count.
    m->mapping.refs += 1;
    args[3].o = m->mapping.obj();
    return 0;
  }
};

// The application's GP entry object, answering the memory-space lookup.
struct entry_with_space {
  memory_space *space = nullptr;
  static int32_t invoke(uint32_t ctx, uint32_t op, ObjectArg *args, ObjectCounts) {
    auto *e = reinterpret_cast<entry_with_space *>(static_cast<uintptr_t>(ctx));
    // With no space set, the lookup fails with 2, which lets the test play an application without
    // a memory-space object.
    if (op != 4 || e->space == nullptr) return op >= 0xfffe ? 0 : 2;
    args[1].o = e->space->obj();
    return 0;
  }
};

TEST_F(GpParams, AMemoryObjectWindowMustEndInsideItsMapping) {
  memory_space space;
  entry_with_space entry{&space};
  // The record would otherwise keep pointing at an entry on this test's stack, so the application
  // object is put back at the end.
  Object saved_app = tessera_record()->app;
  tessera_record()->app = Object{entry_with_space::invoke, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&entry))};
  counted_obj memobj;
  const uint32_t types = TEE_PARAM_TYPE_MEMREF_OUTPUT;
  struct row {
    // The window is 64 bytes: 48 + 16 ends at 64 and fits, 49 + 16 ends at 65 and does not. The
    // low 32 bits of 0x100000000 are 0, so a size cut to 32 bits would wrongly look empty.
    uint64_t size, offset;
    bool accepted;
  } rows[] = {{16, 48, true}, {16, 49, false}, {64, 0, true}, {0x100000000ull, 0, false}};
  for (const row &r : rows) {
    uint64_t range[2] = {r.size, r.offset};
    GPParams_inSlot in[4] = {{range, sizeof range}};
    GPParams_outSlot out[4] = {};
    uint32_t produced = 0;
    out[0].produced = &produced;
    Object mem[4] = {memobj.obj()};
    int mappings_before = space.mapping.refs;
    GPParams *p = GPParams_prepareParams(types, in, out, mem, 1, nullptr);
    EXPECT_EQ(p != nullptr, r.accepted) << r.size << " at " << r.offset;
    if (p != nullptr) {
      EXPECT_EQ(p->out[0].ptr, space.window + r.offset);
      EXPECT_EQ(p->out[0].size, r.size);
      EXPECT_EQ(memobj.refs, 2) << "the record holds the memory object";
      GPParams_free(p);
    }
    // The count is back at 1 for accepted and refused rows alike, so a failed preparation must
    // also drop what it took.
    EXPECT_EQ(memobj.refs, 1);
    EXPECT_EQ(space.mapping.refs, mappings_before) << "no mapping outlives the record";
  }
  // Four bytes cannot hold the two 64-bit numbers, size then offset, that describe the range.
  uint32_t short_range = 0;
  GPParams_inSlot in[4] = {{&short_range, sizeof short_range}};
  GPParams_outSlot out[4] = {};
  Object mem[4] = {memobj.obj()};
  EXPECT_EQ(GPParams_prepareParams(types, in, out, mem, 1, nullptr), nullptr) << "no length and offset";
  entry.space = nullptr;
  uint64_t range[2] = {4, 0};
  in[0] = {range, sizeof range};
  EXPECT_EQ(GPParams_prepareParams(types, in, out, mem, 1, nullptr), nullptr) << "no memory-space object";
  tessera_record()->app = saved_app;
}

// A value is two 32-bit words, so a four-byte input is refused before a record is built.
TEST_F(GpParams, AValueInputNeedsEightBytes) {
  uint32_t four = 1;
  uint32_t eight[2] = {1, 2};
  GPParams_outSlot out[4] = {};
  GPParams_inSlot short_in[4] = {{&four, 4}};
  EXPECT_EQ(GPParams_prepareParams(TEE_PARAM_TYPE_VALUE_INPUT, short_in, out, nullptr, 0, nullptr), nullptr);
  GPParams_inSlot in[4] = {{eight, 8}};
  GPParams *p = GPParams_prepareParams(TEE_PARAM_TYPE_VALUE_INPUT, in, out, nullptr, 0, nullptr);
  ASSERT_NE(p, nullptr);
  GPParams_free(p);
}

TEST_F(GpParams, AnObjectClientsOutputBufferStartsWithItsInput) {
  // Six input bytes meet a four-byte output: only "inpu" is copied, and the record reports the
  // output's size.
  uint8_t input[6] = {'i', 'n', 'p', 'u', 't', '!'}, output[4] = {};
  uint32_t produced = 0;
  GPParams_inSlot in[4] = {{input, sizeof input}};
  GPParams_outSlot out[4] = {{output, sizeof output, &produced}};
  GPParams *p = GPParams_prepareParams(TEE_PARAM_TYPE_MEMREF_INOUT, in, out, nullptr, 0, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(output, "inpu", 4), 0) << "bounded by the output";
  EXPECT_EQ(p->out[0].size, 4u);
  GPParams_free(p);
}

}  // namespace
