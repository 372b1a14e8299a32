// The text, hexadecimal, digest and generic-data utilities, the name
// tables and the client core's address port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lwm2m_agent_env.h"
#include "lwm2m_util_skerry.h"
#include "ostra_lwm2m_utils_generic.h"
#include "ostra_lwm2m_utils_os.h"

namespace {

TEST(Lwm2mText, CountedCallsStopAtTheirCountAndNullsAnswerAsStated) {
  // A count of 3 compares W with the terminator of "VZ" and fails; a count of 2 stops before that
  // position.
  EXPECT_EQ(ostra_lwm2m_utils_strncmp("VZW", "VZ", 3), -1);
  EXPECT_EQ(ostra_lwm2m_utils_strncmp("VZW", "VZ", 2), 0);
  // A null string or a zero count answers -2, which keeps unusable arguments apart from the -1 of
  // a mismatch.
  EXPECT_EQ(ostra_lwm2m_utils_strncmp(nullptr, "VZ", 2), -2);
  EXPECT_EQ(ostra_lwm2m_utils_strncmp("a", "a", 0), -2);
  EXPECT_EQ(ostra_lwm2m_utils_strlen(nullptr), -1);
  // The result is the difference of the lower-cased characters at the first mismatch, here -1. In
  // the next check the count runs past both strings, and the shared terminator ends the comparison
  // as equal.
  EXPECT_EQ(ostra_lwm2m_utils_strncasecmp("AbC", "abd", 3), 'c' - 'd');
  EXPECT_EQ(ostra_lwm2m_utils_strncasecmp("AbC", "abc", 5), 0);
  // The zero count is decided before the null pointer, so only a count above zero makes null an
  // error.
  EXPECT_EQ(ostra_lwm2m_utils_strncasecmp(nullptr, "abc", 0), 0);
  EXPECT_EQ(ostra_lwm2m_utils_strncasecmp(nullptr, "abc", 1), -1);
  EXPECT_EQ(ostra_lwm2m_utils_strstr("ab", "abc"), nullptr);
  // Filled with x so that the closing zero at index 3 must come from the call: the destination
  // needs one byte more than the count.
  char dst[4] = {'x', 'x', 'x', 'x'};
  ASSERT_EQ(ostra_lwm2m_utils_strncpy0(dst, "abcdef", 3), 0);
  EXPECT_STREQ(dst, "abc");
  char line[] = "  key \r\n";
  // lskip only returns a pointer further into the line and changes nothing, while rstrip cuts the
  // line itself; that is why the leading blanks are still there in the second check.
  EXPECT_STREQ(ostra_lwm2m_utils_lskip(line), "key \r\n");
  EXPECT_STREQ(ostra_lwm2m_utils_rstrip(line), "  key");
  char eol[] = "a\rb\nc";
  EXPECT_EQ(ostra_lwm2m_utils_find_eol(eol), eol + 3) << "a line feed before a carriage return";
  ostra_lwm2m_utils_cut_eol(eol);
  // Comparing all five bytes shows that both line ends became zeros and that the characters
  // between and after them were kept. A plain C string comparison would stop at the first zero.
  EXPECT_EQ(std::string(eol, 5), std::string("a\0b\0c", 5));
  EXPECT_EQ(*ostra_lwm2m_utils_find_chars("abc", "xyz"), 0);
  EXPECT_EQ(ostra_lwm2m_utils_is_printable("ab\x7f", 3), 0);
  EXPECT_EQ(ostra_lwm2m_utils_is_printable("ab\x7f", 2), 1);
  // A character that is no hex digit counts as zero here and is not reported, so "G1" reads as
  // 0x01.
  EXPECT_EQ(ostra_lwm2m_utils_hex_to_byte("G1"), 1);
  EXPECT_EQ(ostra_lwm2m_utils_hex_to_byte("aF"), 0xAF);
  // Two converted bytes and the zero written behind them, which the check of bytes[2] looks at.
  uint8_t bytes[3];
  EXPECT_EQ(ostra_lwm2m_utils_hex_to_bytes(bytes, "0aFF", 2), bytes);
  EXPECT_EQ(bytes[0], 0x0A);
  EXPECT_EQ(bytes[1], 0xFF);
  EXPECT_EQ(bytes[2], 0);
  // The count is in bytes, not characters: 3 asks for six digits, which the string has, and is
  // still refused for being odd.
  EXPECT_EQ(ostra_lwm2m_utils_hex_to_bytes(bytes, "0aFF00", 3), nullptr) << "odd";
  EXPECT_EQ(ostra_lwm2m_utils_hex_to_bytes(bytes, "0a", 2), nullptr) << "ends before 2n characters";
  char hex[6] = {};
  const uint8_t in[] = {0x01, 0xab, 0x00};
  // Only two of the three input bytes are converted, giving four digits and a terminator.
  ostra_lwm2m_utils_bytes_to_hex(hex, in, 2);
  EXPECT_STREQ(hex, "01AB");
}

// FIPS 180-2 / NIST example vectors.
TEST(Lwm2mDigest, Sha256MatchesThePublishedVectors) {
  lat::boot([] {
    // The lengths matter as much as the text. The empty row feeds two updates of length zero,
    // which must succeed. The 56-byte row leaves no room in its 64-byte block for the nine bytes
    // of minimum padding, so a second block is needed. The last row spans many blocks.
    struct row {
      std::string in;
      const char *want;
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &r : rows) {
      lwm2m_sha256_ctx *c = ostra_lwm2m_utils_sha256_new();
      ASSERT_NE(c, nullptr);
      // In two pieces: the split must not change the digest.
      size_t half = r.in.size() / 2;
      ASSERT_EQ(ostra_lwm2m_utils_sha256_update(c, r.in.data(), static_cast<uint32_t>(half)), 0);
      ASSERT_EQ(ostra_lwm2m_utils_sha256_update(c, r.in.data() + half, static_cast<uint32_t>(r.in.size() - half)), 0);
      char hex[65];
      // The answer counts the terminator: 64 digits and one zero make 65. The 64-byte buffer
      // further down is therefore refused.
      ASSERT_EQ(ostra_lwm2m_utils_sha256_hex(c, hex, sizeof hex), 65);
      EXPECT_STREQ(hex, r.want);
    }
    EXPECT_EQ(ostra_lwm2m_utils_sha256_update(nullptr, "a", 1), -1);
    char small[64];
    EXPECT_EQ(ostra_lwm2m_utils_sha256_hex(ostra_lwm2m_utils_sha256_new(), small, sizeof small), -1);
  });
}

TEST(Lwm2mGenericData, AppendKeepsTheOrderAndAnOversizedSetLeavesTheValueEmpty) {
  lat::boot([] {
    lwm2m_generic_data v{0, nullptr};
    uint8_t ten[10], five[5], big[3001] = {};
    // The two pieces hold different values, 0 to 9 and 100 to 104, so a swapped or overwritten
    // piece would show in the comparisons below.
    for (int i = 0; i < 10; i++) ten[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 5; i++) five[i] = static_cast<uint8_t>(100 + i);
    // The last argument chooses between replacing the value (0) and appending to it (1).
    ASSERT_EQ(ostra_lwm2m_utils_set_generic_data(&v, ten, 10, 0), 0);
    ASSERT_EQ(ostra_lwm2m_utils_set_generic_data(&v, five, 5, 1), 0);
    ASSERT_EQ(v.length, 15u);
    EXPECT_EQ(memcmp(v.data, ten, 10), 0);
    EXPECT_EQ(memcmp(v.data + 10, five, 5), 0);
    // The refused set also drops the 15 bytes held before; a caller can't count on the old value
    // surviving a failure.
    EXPECT_EQ(ostra_lwm2m_utils_set_generic_data(&v, big, 3001, 0), -1);
    EXPECT_EQ(v.length, 0u);
    EXPECT_EQ(v.data, nullptr);
    // 2995 bytes fit by themselves, so the refusal that follows comes from the sum with the ten
    // appended bytes and not from either piece.
    ASSERT_EQ(ostra_lwm2m_utils_set_generic_data(&v, big, 2995, 0), 0);
    EXPECT_EQ(ostra_lwm2m_utils_set_generic_data(&v, ten, 10, 1), -1) << "3005 bytes";
    EXPECT_EQ(ostra_lwm2m_utils_set_generic_data(&v, nullptr, 0, 0), -1);
    ostra_lwm2m_utils_free_generic_data(&v);
  });
}

TEST(Lwm2mNames, ValuesBeyondATableGiveItsLastRow) {
  EXPECT_STREQ(ostra_lwm2m_agent_state_str(200), "STATE_MAX");
  EXPECT_STREQ(ostra_lwm2m_server_event_str(11), "SRV_EVT_MAX");
  EXPECT_STREQ(ostra_lwm2m_client_state_str(4), "REGISTERED");
  EXPECT_STREQ(ostra_lwm2m_sm_event_str(7), "NONE");
  struct row {
    uint32_t id;
    // 91 is the last value with a name of its own; 92 is the closing row, and 250 shows that
    // anything further gives the same row.
    const char *name;
  } rows[] = {{0, "MSG_NONE"}, {8, "NFYACK_LIST"},    {23, "STS REQ"},   {28, "GET_TYPE"},  {48, "STS_RES"},
              {63, "SMS_PUSH_IND"}, {71, "ERROR_IND"}, {91, "SESSION_END_IND"}, {92, "PRIMS_MAX"}, {250, "PRIMS_MAX"}};
  for (const auto &r : rows) EXPECT_STREQ(ostra_lwm2m_primitive_str(r.id), r.name) << r.id;
}

// Address and port are both stored in network byte order. The other fields stay zero, secure among
// them, so these addresses print with the coap scheme.
NetworkAddress v4(const char *text, uint16_t port) {
  NetworkAddress a{};
  a.family = LWM2M_ADDR_IPV4;
  inet_pton(AF_INET, text, a.ipv4);
  a.port = htons(port);
  return a;
}

TEST(Lwm2mSkerry, AddressesPrintAsUrisAndCompareByBytesThenPort) {
  lat::boot([] {
    NetworkAddress a6{};
    a6.family = LWM2M_ADDR_IPV6;
    inet_pton(AF_INET6, "2001:db8::1", a6.ipv6);
    a6.port = htons(5684);
    a6.secure = 1;
    char uri[64];
    Lwm2mCore_AddressToUri(uri, sizeof uri, &a6);
    EXPECT_STREQ(uri, "coaps://[2001:DB8::1]:5684") << "as the stack writes IPv6 text";
    NetworkAddress a = v4("192.0.2.7", 5683);
    Lwm2mCore_AddressToUri(uri, sizeof uri, &a);
    EXPECT_STREQ(uri, "coap://192.0.2.7:5683");
    Lwm2mCore_AddressToUri(uri, 12, &a);
    EXPECT_STREQ(uri, "coap://192.") << "cut at the buffer's end";
    EXPECT_STREQ(Lwm2mCore_AddressToString(&a), "192.0.2.7:5683");
    // Same address bytes as a, so the port alone decides: 5683 sorts before 5684, and swapping the
    // arguments flips the sign.
    NetworkAddress b = v4("192.0.2.7", 5684);
    EXPECT_EQ(Lwm2mCore_CompareAddresses(&a, &b), -1);
    EXPECT_EQ(Lwm2mCore_CompareAddresses(&b, &a), 1);
    EXPECT_EQ(Lwm2mCore_CompareAddresses(&a, &a), 0);
    EXPECT_EQ(Lwm2mCore_CompareAddresses(&a, &a6), -1);
    EXPECT_EQ(Lwm2mCore_CompareAddresses(&a, nullptr), -1);
    // With an unknown family only the scheme is written, without even the "://", and the family
    // number goes to the trace.
    NetworkAddress odd{};
    odd.family = 7;
    Lwm2mCore_AddressToUri(uri, sizeof uri, &odd);
    EXPECT_STREQ(uri, "coap");
    EXPECT_TRUE(lat::traced("Unsupported address family: 7"));
    EXPECT_GE(Lwm2mCore_GetTickCountMs(), 1700000000000ull);
  });
}

}  // namespace
