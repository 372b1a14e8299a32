// The thin kernel clients (system services, crypto engine, key derivation)
// and the utilities: what is sent, and how the answers are mapped.
#include <gtest/gtest.h>

#include <cstring>

#include "koru_bigint.h"
#include "koru_not_offered.h"
#include "koru_services.h"
#include "tessera_fake_kernel.h"
#include "tessera_internal.h"

namespace {

// A kernel service that records the last call and answers a set result.
struct scripted_service {
  int32_t result = 0;
  uint32_t calls = 0;
  uint32_t last_op = 0;
  ObjectCounts last_counts = 0;
  std::vector<std::vector<uint8_t>> inputs;
  std::function<void(ObjectArg *, ObjectCounts)> fill;
  // The context holds the instance's address, so the instance must not move and must outlive every
  // reference, cached ones included.
  Object obj() { return Object{invoke, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this))}; }
  static int32_t invoke(uint32_t ctx, uint32_t op, ObjectArg *args, ObjectCounts counts) {
    auto *s = reinterpret_cast<scripted_service *>(static_cast<uintptr_t>(ctx));
    // Retain and release are answered but not counted, so calls shows real operations only.
    if (op >= 0xfffe) return 0;
    s->calls += 1;
    s->last_op = op;
    s->last_counts = counts;
    s->inputs.clear();
    // Input buffers come first in the argument array. They are copied because the caller's memory
    // may be gone when the test looks.
    for (uint32_t i = 0; i < ObjectCounts_num_bi(counts); ++i) {
      auto *p = static_cast<uint8_t *>(args[i].b.ptr);
      s->inputs.emplace_back(p, p + args[i].b.size);
    }
    // Runs after the inputs are saved, so it can write output buffers or change their sizes
    // without affecting the record.
    if (s->fill) s->fill(args, counts);
    return s->result;
  }
};

using ServicesTest = TesseraStarted;

TEST_F(ServicesTest, ListenerResultsMapToMinusOneAndMinusTwo) {
  scripted_service l;
  fk.services[48] = l.obj();
  uint32_t req = 5, rsp = 0;
  // Service result 3 is the one mapped to -2; 7 stands for the other failures, which give -1.
  l.result = 3;
  EXPECT_EQ(koru_request_service(10, &req, 4, &rsp, 4), -2);
  // Two input buffers, the listener id and the request, and one output buffer for the response.
  EXPECT_EQ(l.last_counts, 0x12u);
  uint32_t id;
  std::memcpy(&id, l.inputs[0].data(), 4);
  EXPECT_EQ(id, 10u);
  l.result = 7;
  EXPECT_EQ(koru_request_service(10, &req, 4, &rsp, 4), -1);
  l.result = 0;
  EXPECT_EQ(koru_request_service(10, &req, 4, &rsp, 4), 0);
  fk.services.erase(48);
  // Erasing the service is not enough: the cached object would still answer. With the cache
  // cleared the next request has to open again, and that fails.
  ObjectList_clear(&tessera_record()->singletons);
  EXPECT_EQ(koru_request_service(10, &req, 4, &rsp, 4), -1);
}

TEST_F(ServicesTest, ArgumentChecksRefuseBeforeAnyKernelCall) {
  scripted_service gpio, dev;
  fk.services[45] = gpio.obj();
  fk.services[49] = dev.obj();
  // The last field may be at most 7. The single call counted below belongs to the good
  // configuration, so the bad one never reached the service.
  koru_gpio_config bad{1, 3, 8};
  EXPECT_EQ(koru_tlmm_config_gpio_id(1, &bad), -1);
  koru_gpio_config good{1, 3, 7};
  EXPECT_EQ(koru_tlmm_config_gpio_id(1, &good), 0);
  EXPECT_EQ(gpio.calls, 1u);
  uint8_t out[8];
  EXPECT_EQ(koru_macc_get_ecc_public_key_point(2, out, 8), 5);
  EXPECT_EQ(dev.calls, 0u);
  EXPECT_EQ(koru_tlmm_select_gpio_id_mode(3, 0), 0);
  uint32_t sent[2];
  std::memcpy(sent, gpio.inputs[0].data(), 8);
  EXPECT_EQ(sent[1], 1u);  // mode 0 travels as 1
}

TEST_F(ServicesTest, FipsInfoReadsStrictModeAndSelfTestState) {
  scripted_service st;
  uint32_t flag = 1;
  // Reads flag by reference, so the test changes the service's answer by assigning the variable.
  st.fill = [&flag](ObjectArg *args, ObjectCounts) { std::memcpy(args[0].b.ptr, &flag, 4); };
  fk.services[133] = st.obj();
  // The start asked once already, whether a self test is required.
  const int opened_at_start = fk.opens[133];
  // Starts at 9, a value no query returns, so that a missing write would show.
  uint32_t v = 9, n = 0;
  EXPECT_EQ(koru_get_fips_info(1, &v, 4, &n), 0);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(st.last_op, 2u);
  flag = 2;
  EXPECT_EQ(koru_get_fips_info(1, &v, 4, &n), 0);
  EXPECT_EQ(v, 0u) << "type 1 is 1 only for a flag of exactly 1";
  EXPECT_EQ(koru_get_fips_info(3, &v, 4, &n), 0);
  EXPECT_EQ(v, 1u) << "type 3 is any non-zero flag";
  // Three queries, of types 1, 1 and 3, each opened the service once. The count is relative
  // because the start opened it too.
  EXPECT_EQ(fk.opens[133], opened_at_start + 3) << "opened for each exchange";
  // Type 2 reads the library's own record instead of the service: state 2 reports 1 and state 3
  // reports 0.
  tessera_record()->selftest_state = 2;
  EXPECT_EQ(koru_get_fips_info(2, &v, 4, &n), 0);
  EXPECT_EQ(v, 1u);
  tessera_record()->selftest_state = 3;
  EXPECT_EQ(koru_get_fips_info(2, &v, 4, &n), 0);
  EXPECT_EQ(v, 0u);
  // A size other than 4 and an unknown type are both refused with 2.
  EXPECT_EQ(koru_get_fips_info(1, &v, 8, &n), 2);
  EXPECT_EQ(koru_get_fips_info(5, &v, 4, &n), 2);
}

TEST_F(ServicesTest, DeviceAuthenticationResults) {
  uint8_t out[8] = {};
  uint8_t in[4] = {};
  // This call has to come first, while service 49 does not exist; a missing service gives 6.
  EXPECT_EQ(koru_macc_sign_service_data(in, 4, in, 4, out, 8), 6);
  scripted_service dev;
  fk.services[49] = dev.obj();
  // There are two levels of failure: a failed call gives 77 whatever its code, while a call that
  // succeeds passes on the status it wrote to its output, here 13.
  dev.result = 4;
  EXPECT_EQ(koru_macc_sign_service_data(in, 4, in, 4, out, 8), 77);
  dev.result = 0;
  dev.fill = [](ObjectArg *args, ObjectCounts) {
    int32_t status = 13;
    std::memcpy(args[2].b.ptr, &status, 4);
  };
  EXPECT_EQ(koru_macc_sign_service_data(in, 4, in, 4, out, 8), 13);
  EXPECT_EQ(dev.last_counts, 0x12u) << "two input buffers and the 8-byte output";
}

TEST_F(ServicesTest, InterAppMessageResultMapping) {
  scripted_service msg;
  fk.services[21] = msg.obj();
  char source[128];
  uint8_t in[4] = {}, out[16];
  uint32_t out_size = sizeof out;
  // 23 and 11 have codes of their own. 13 and 40 share 0xFF000FFF, which is also what this table
  // expects for codes without a mapping.
  struct {
    int32_t service;
    uint32_t expect;
  } cases[] = {{23, 0xFF000FF2u}, {11, 0xFF000FFEu}, {13, 0xFF000FFFu}, {40, 0xFF000FFFu}, {0, 0}};
  for (auto &c : cases) {
    msg.result = c.service;
    EXPECT_EQ(koru_decapsulate_inter_app_message(source, in, 4, out, &out_size), c.expect) << c.service;
  }
  // The service would answer 0 after the last row, so these codes come from the null check itself,
  // and each direction has its own.
  EXPECT_EQ(koru_decapsulate_inter_app_message(nullptr, in, 4, out, &out_size), 0xFF000FF3u);
  EXPECT_EQ(koru_encapsulate_inter_app_message(nullptr, in, 4, out, &out_size), 0xFF000FFCu);
}

TEST_F(ServicesTest, DeviceUuidWritesBackSize) {
  scripted_service dev;
  // The service shortens the output buffer's size in the argument array; the wrapper has to copy
  // that 5 back to the caller.
  dev.fill = [](ObjectArg *args, ObjectCounts) { args[0].b.size = 5; };
  fk.services[12] = dev.obj();
  uint8_t buf[32];
  uint32_t size = sizeof buf;
  EXPECT_EQ(koru_get_device_uuid(buf, &size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(dev.last_op, 2u);
}

TEST_F(ServicesTest, CipherParametersAreCheckedBeforeTheEngine) {
  scripted_service eng;
  fk.services[36] = eng.obj();
  koru_cipher_ctx *ctx = nullptr;
  ASSERT_EQ(koru_cipher_init(1, &ctx), 0);
  uint16_t two = 2;
  // Parameter 2 must be exactly 8 bytes long, so a 16-bit value is refused even though the number
  // is valid.
  EXPECT_EQ(koru_cipher_set_param(ctx, 2, &two, 2), -1);
  // The low half is a valid 2 but bit 32 is set. A check of the low 32 bits alone would let it
  // through.
  uint64_t high = uint64_t{1} << 32 | 2;
  EXPECT_EQ(koru_cipher_set_param(ctx, 2, &high, 8), -1);
  // Creating the context opened the engine but sent it no operation, and neither refused parameter
  // reached it.
  EXPECT_EQ(eng.calls, 0u);
  uint64_t ok = 2;
  EXPECT_EQ(koru_cipher_set_param(ctx, 2, &ok, 8), 0);
  EXPECT_EQ(eng.last_op, 0u);
  EXPECT_EQ(eng.last_counts, 0x01u);
  uint8_t key[32] = {};
  EXPECT_EQ(koru_cipher_set_param(ctx, 0, key, 32), 0);
  EXPECT_EQ(eng.last_op, 2u);
  EXPECT_EQ(eng.last_counts, 0x02u);
  // Any engine failure reaches the caller as -1; the 9 itself is not passed on.
  eng.result = 9;
  uint8_t buf[16];
  uint32_t len = 16;
  EXPECT_EQ(koru_cipher_encrypt(ctx, buf, 16, buf, &len), -1);
  EXPECT_EQ(koru_cipher_free_ctx(ctx), 0);
  EXPECT_EQ(koru_cipher_free_ctx(nullptr), -1);
  // A non-null marker: a failed init must overwrite it with null so the caller cannot go on to use
  // it.
  koru_cipher_ctx *none = reinterpret_cast<koru_cipher_ctx *>(1);
  EXPECT_EQ(koru_cipher_init(7, &none), -1);
  EXPECT_EQ(none, nullptr);
}

TEST_F(ServicesTest, MissingServicesGiveTheirFamilyResult) {
  // Makes the random service fail to open. Here 0 is the number of bytes delivered, so for
  // koru_prng_getdata it means failure, unlike in the other families.
  fk.open_result[17] = 10;
  uint8_t b[8];
  EXPECT_EQ(koru_prng_getdata(b, 8), 0u);
  EXPECT_EQ(koru_hash(6, b, 8, b, 8), 1);
  EXPECT_EQ(fk.opens[0], 1);  // algorithm 6 asks for id 0, which fails to open
  EXPECT_EQ(koru_kdf(nullptr, 0, "l", 1, "c", 1, b, 8), -3);
  EXPECT_EQ(koru_cmac(1, b, 1, b, 1, b, 8), -1);
}

TEST_F(ServicesTest, KdfSendsZeroKeyLengthForDeviceKeyAndMapsResults) {
  scripted_service ce;
  fk.services[11] = ce.obj();
  uint8_t out[32];
  uint8_t key[16] = {1};
  // A null key selects the device key. The length argument of 16 is ignored and the key buffer is
  // sent empty.
  EXPECT_EQ(koru_kdf(nullptr, 16, "lab", 3, "ctx", 3, out, 32), 0);
  EXPECT_EQ(ce.last_op, 1u);
  // Three input buffers, with the key first, and one output buffer.
  EXPECT_EQ(ce.last_counts, 0x13u);
  EXPECT_EQ(ce.inputs[0].size(), 0u);
  EXPECT_EQ(koru_kdf(key, 16, "lab", 3, "ctx", 3, out, 32), 0);
  EXPECT_EQ(ce.inputs[0].size(), 16u);
  // Result 2 is mapped to -1, while 5 gives -3, the same value as a missing service.
  ce.result = 2;
  EXPECT_EQ(koru_kdf(key, 16, "lab", 3, "ctx", 3, out, 32), -1);
  ce.result = 5;
  EXPECT_EQ(koru_kdf(key, 16, "lab", 3, "ctx", 3, out, 32), -3);
  EXPECT_EQ(fk.opens[11], 1);  // cached
  ce.result = 0;
  EXPECT_EQ(koru_cmac(7, key, 1, key, 1, out, 16), 0);
  uint32_t alg;
  std::memcpy(&alg, ce.inputs[0].data(), 4);
  // The algorithm is translated before sending: the caller's 7 arrives at the service as 99, in
  // the first input buffer.
  EXPECT_EQ(alg, 99u);
}

TEST_F(ServicesTest, KeyManagerCallsPassArgumentsThrough) {
  int32_t nr = 0;
  uint32_t args[6] = {};
  fk.svc = [&](int32_t n, const uint32_t *a) -> uint64_t {
    nr = n;
    // Copies six words, so args[5] shows what follows the five arguments given: it must be zero.
    std::memcpy(args, a, sizeof args);
    return 42;
  };
  // The trap's answer comes back unchanged, with no mapping of results.
  EXPECT_EQ(koru_km_cmd_service(1, 2, 3, 4, 5), 42);
  EXPECT_EQ(nr, -107);
  EXPECT_EQ(args[4], 5u);
  EXPECT_EQ(args[5], 0u);
  EXPECT_EQ(koru_km_deinit(9), 42);
  EXPECT_EQ(nr, -110);
}

TEST_F(ServicesTest, CooperativeWaitWithoutWaitTimeoutSendsNothing) {
  scripted_service l;
  fk.services[48] = l.obj();
  // With a wait timeout of zero, cyWait sends no request, whatever its argument.
  tessera_record()->props->ta_minWaitTimeout = 0;
  cyWait(1);
  cyWait(0);
  cyWait(0);
  EXPECT_EQ(l.calls, 0u);
  tessera_record()->props->ta_minWaitTimeout = 50;
  // With a wait timeout set and an execution timeout of zero, the next call sends at once.
  tessera_record()->props->ta_minExecTimeout = 0;
  l.result = 5;
  cyWait(0);
  EXPECT_EQ(l.calls, 1u);
  ASSERT_EQ(l.inputs.size(), 2u);
  // The first input buffer is the listener id, the second a 9-byte request.
  EXPECT_EQ(l.inputs[1].size(), 9u);
  // Service result 5 becomes -1 in koru_request_service, and the log prints it as ffffffff. cyWait
  // returns nothing, so this line is the visible sign of the failure.
  EXPECT_EQ(fk.log.back(), "<8>testapp: cyWait::koru_request_service failed (ret = ffffffff)");
}

TEST_F(ServicesTest, NotOfferedServicesAnswerTheirFixedCodes) {
  // The codes differ from call to call, and one of them is 0, so a caller cannot rely on a common
  // error value.
  EXPECT_EQ(koru_i2c_open(1, 2), -96);
  EXPECT_EQ(koru_rpmbw_init(), -1);
  EXPECT_EQ(koru_ese_service_get_cmd_nad(), 160);
  EXPECT_EQ(koru_spcom_register_client(nullptr), 0);
  EXPECT_EQ(koru_get_hdcp_min_enc_level(nullptr), 5);
}

TEST(Utils, StringsMemoryAndBase64) {
  uint8_t x[8] = {1, 2, 3, 4, 5, 6, 7, 8}, y[8] = {1, 2, 3, 4, 5, 6, 7, 9};
  EXPECT_EQ(timesafe_memcmp(x, x, 8), 0u);
  // Returns 1 for any difference, so it says nothing about which side is larger.
  EXPECT_EQ(timesafe_memcmp(x, y, 8), 1u);
  EXPECT_EQ(koru_strnicmp("ABC", "abd", 2), 0);
  EXPECT_LT(koru_strnicmp("ABC", "abd", 3), 0);
  char d[4];
  // The result is the full source length, 5, although only three characters and the terminator
  // fit. A result not below the buffer size tells the caller about the cut.
  EXPECT_EQ(koru_strlcpy(d, "hello", sizeof d), 5u);
  EXPECT_STREQ(d, "hel");
  // The buffer is already full, so nothing is added, but the result is still the length wanted: 3
  // + 2.
  EXPECT_EQ(koru_strlcat(d, "xy", sizeof d), 5u);
  // 1900 is divisible by 100 but not by 400, so it is no leap year; 2000 is.
  EXPECT_EQ(time_is_leap_year(1900), 0);
  EXPECT_EQ(time_is_leap_year(2000), 1);
  EXPECT_EQ(time_is_leap_year(2024), 1);
  uint16_t w[4];
  // The size is in bytes: 8 bytes hold four 16-bit units, so three characters and the terminator
  // fit and "def" is dropped.
  EXPECT_EQ(koru_strtowstr("abcdef", w, 8), w);
  EXPECT_EQ(koru_wstrlen(w), 3u);
  char back[8];
  EXPECT_STREQ(koru_wstrtostr(w, back, 7), "abc");
  EXPECT_EQ(koru_wstrchr(w, 'c'), w + 2);
  // Searching for 0 finds the terminator, as strchr does.
  EXPECT_EQ(koru_wstrchr(w, 0), w + 3);
  EXPECT_EQ(koru_wstrchr(w, 'z'), nullptr);
  uint16_t w2[4];
  koru_strtowstr("abd", w2, 8);
  EXPECT_LT(koru_wstrcmp(w, w2), 0);
  // A null string compares as equal, so 0 does not prove that both strings exist.
  EXPECT_EQ(koru_wstrcmp(nullptr, w2), 0);
}

TEST_F(ServicesTest, Base64PaddingAndCapacity) {
  char out[16];
  struct {
    const char *in;
    uint32_t cap;
    uint32_t result;
    const char *text;
  } cases[] = {{"abc", 5, 0, "YWJj"}, {"ab", 5, 0, "YWI="}, {"abc", 4, 0xFFFF0010u, nullptr}, {"a", 5, 0, "YQ=="}};
  for (auto &c : cases) {
    GPUtils_buffer in{const_cast<char *>(c.in), static_cast<uint32_t>(std::strlen(c.in))};
    GPUtils_buffer o{out, c.cap};
    EXPECT_EQ(GPUtils_byteStringToBase64Encode(&in, &o), c.result) << c.in;
    if (c.text) {
      EXPECT_STREQ(out, c.text);
      EXPECT_EQ(o.len, 4u);
    }
  }
  GPUtils_buffer nul{nullptr, 3};
  GPUtils_buffer o{out, 16};
  EXPECT_EQ(GPUtils_byteStringToBase64Encode(&nul, &o), 0xFFFF0010u);
}

TEST(Utils, BigIntegerLoaderSkipsLeadingZerosAndClearsTheRecord) {
  s_bigint x;
  // Filled with a pattern so that any field the loader does not set would show.
  memset(&x, 0xA5, sizeof x);
  const uint8_t v[] = {0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A};
  koru_util_load_s_bigint(&x, v, sizeof v);
  // Five zero bytes are skipped and five remain. The last four form the low limb 0x3456789A, and
  // 0x12 goes into the next one.
  EXPECT_EQ(x.n, 2);
  EXPECT_EQ(x.limbs[0], 0x3456789Au);
  EXPECT_EQ(x.limbs[1], 0x12u);
  EXPECT_EQ(x.limbs[2], 0u);
  EXPECT_EQ(x.sign, 0);
  const uint8_t zeros[3] = {};
  koru_util_load_s_bigint(&x, zeros, sizeof zeros);
  // The value zero still uses one limb, which sets it apart from the refused input below, where n
  // is 0.
  EXPECT_EQ(x.n, 1);
  EXPECT_EQ(x.limbs[0], 0u);
  // Too long for a record even after the zeros: nothing half read.
  std::vector<uint8_t> big(600, 0xFF);
  koru_util_load_s_bigint(&x, big.data(), (uint32_t)big.size());
  EXPECT_EQ(x.n, 0);
  EXPECT_EQ(x.limbs[0], 0u);
  // Null arguments must simply return; the test checks only that these two calls come back.
  koru_util_load_s_bigint(nullptr, v, sizeof v);
  koru_util_load_s_bigint(&x, nullptr, 3);
}

}  // namespace
