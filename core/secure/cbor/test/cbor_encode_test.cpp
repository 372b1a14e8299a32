// The encoder's bytes against known encodings, its errors, its bound, and a
// table of every type decoded by an independent decoder (python3-cbor2).
#include "cbor_encode.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Tests that drive the encoder through its public calls and compare the bytes or the result code
// that CBOREncode_Finish gives. Most build a context over a small local buffer, add items and pass
// the context to the finish helper. The last test instead hands the output to an outside decoder
// and compares the text it prints. N and T stand for no integer label and no tag in the calls
// below.
constexpr int64_t N = CBOR_NO_LABEL;
constexpr uint64_t T = CBOR_NO_TAG;

// Checks the result code and returns the encoded bytes. When an error is expected the vector is
// empty, because the length is not set then.
std::vector<uint8_t> finish(cbor_encode_ctx &c, int expect = CBOR_SUCCESS) {
  uint32_t len = 0;
  EXPECT_EQ(CBOREncode_Finish(&c, &len), expect);
  return std::vector<uint8_t>(c.out.buf, c.out.buf + (expect == CBOR_SUCCESS ? len : 0));
}

// Heads go in on close, inner first: 0x82 is inserted at offset 6, behind the first pair and label
// 53, and then 0xA3 at offset 0. The map has counted three labels and three values, so its head
// says three pairs.
TEST(CborEncode, MapWithNestedArrayHasKnownBytes) {
  uint8_t buf[64];
  cbor_encode_ctx c;
  CBOREncode_Init(&c, buf, sizeof buf);
  CBOREncode_OpenMapInMapN(&c, nullptr, N, T);
  CBOREncode_AddInt64ToMapN(&c, nullptr, 51, T, 32);
  CBOREncode_OpenArrayInMapN(&c, nullptr, 53, T);
  CBOREncode_AddInt64ToMapN(&c, nullptr, N, T, 0);
  CBOREncode_AddInt64ToMapN(&c, nullptr, N, T, 1);
  CBOREncode_CloseArrayOrMap(&c);
  CBOREncode_AddInt64ToMapN(&c, nullptr, 52, T, 256);
  CBOREncode_CloseArrayOrMap(&c);
  EXPECT_EQ(finish(c), (std::vector<uint8_t>{0xA3, 0x18, 0x33, 0x18, 0x20, 0x18, 0x35, 0x82, 0x00, 0x01, 0x18, 0x34,
                                              0x19, 0x01, 0x00}));
}

// Each row sits on an edge where the head changes length. Negative rows encode -1 - v, so -24
// still fits in one byte as 0x37 while -25 needs a second byte.
TEST(CborEncode, IntegerHeadsAtTheirBoundaries) {
  struct row {
    int64_t v;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {23, {0x17}},
      {24, {0x18, 0x18}},
      {255, {0x18, 0xFF}},
      {256, {0x19, 0x01, 0x00}},
      {65535, {0x19, 0xFF, 0xFF}},
      {65536, {0x1A, 0x00, 0x01, 0x00, 0x00}},
      {0xFFFFFFFFll, {0x1A, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x100000000ll, {0x1B, 0, 0, 0, 1, 0, 0, 0, 0}},
      {-1, {0x20}},
      {-24, {0x37}},
      {-25, {0x38, 0x18}},
      {INT64_MIN, {0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const row &r : rows) {
    uint8_t buf[16];
    cbor_encode_ctx c;
    CBOREncode_Init(&c, buf, sizeof buf);
    CBOREncode_AddInt64ToMapN(&c, nullptr, N, T, r.v);
    EXPECT_EQ(finish(c), r.bytes) << r.v;
  }
}

TEST(CborEncode, ErrorsAreStickyAndReportedByFinish) {
  uint8_t buf[256];
  cbor_encode_ctx c;
  CBOREncode_Init(&c, buf, sizeof buf);
  // Ten opens succeed and the eleventh sets the error. Unlabelled opens write nothing until they
  // are closed, so the recorded length is 0 and an accepted 5 would have made it 1.
  for (int i = 0; i < 11; i++) CBOREncode_OpenArrayInMapN(&c, nullptr, N, T);
  uint32_t len_at_error = c.out.len;
  CBOREncode_AddInt64ToMapN(&c, nullptr, N, T, 5);
  EXPECT_EQ(c.out.len, len_at_error);  // nothing after the first error
  finish(c, CBOR_ERR_NESTING_TOO_DEEP);

  CBOREncode_Init(&c, buf, sizeof buf);
  CBOREncode_OpenArrayInMapN(&c, nullptr, N, T);
  finish(c, CBOR_ERR_CONTAINER_OPEN);

  CBOREncode_Init(&c, buf, sizeof buf);
  CBOREncode_CloseArrayOrMap(&c);
  finish(c, CBOR_ERR_CLOSE_UNOPENED);

  CBOREncode_Init(&c, buf, sizeof buf);
  // 24 is just past the accepted simple values, 20 to 23.
  CBOREncode_AddSimpleToMapN(&c, nullptr, N, T, 24);
  finish(c, CBOR_ERR_BAD_SIMPLE);

  CBOREncode_Init(&c, buf, sizeof buf);
  CBOREncode_OpenArrayInMapN(&c, nullptr, N, T);
  // Zero bytes counted as one item raise the count without using the buffer, so only the item
  // limit can be hit. The last of the 65535 calls fails, and that error is reported ahead of the
  // array left open.
  for (uint32_t i = 0; i < CBOR_MAX_ITEMS + 1; i++) CBOREncode_AddEncoded(&c, nullptr, 0, 1);
  finish(c, CBOR_ERR_TOO_MANY_ITEMS);
}

TEST(CborEncode, ATooSmallBufferIsNeverWrittenPast) {
  // The encoder is told of 128 bytes; the 32 after them keep the 0xA5 pattern unless something
  // writes too far.
  std::vector<uint8_t> mem(128 + 32, 0xA5);
  cbor_encode_ctx c;
  CBOREncode_Init(&c, mem.data(), 128);
  std::vector<uint8_t> blob(100, 0x11);
  CBOREncode_OpenMapInMapN(&c, nullptr, N, T);
  CBOREncode_AddBytesToMapN(&c, nullptr, 1, T, blob.data(), blob.size());
  // The first pair takes 1 + 2 + 100 = 103 bytes. The second label and string head bring the
  // length to 106, which leaves 22 bytes, so the second blob is refused whole.
  CBOREncode_AddBytesToMapN(&c, nullptr, 2, T, blob.data(), blob.size());
  CBOREncode_CloseArrayOrMap(&c);
  finish(c, CBOR_ERR_BUFFER_TOO_SMALL);
  for (size_t i = 128; i < mem.size(); i++) ASSERT_EQ(mem[i], 0xA5) << i;
  EXPECT_LE(c.out.len, 128u);
}

// Label 1, value 2 and the unlabelled 3 make a count of three. Halved, that gives a head for one
// pair, 0xA1, with the third item's byte still following.
TEST(CborEncode, AMapWithAnOddCountClosesWithHalfRoundedDown) {
  uint8_t buf[16];
  cbor_encode_ctx c;
  CBOREncode_Init(&c, buf, sizeof buf);
  CBOREncode_OpenMapInMapN(&c, nullptr, N, T);
  CBOREncode_AddInt64ToMapN(&c, nullptr, 1, T, 2);
  CBOREncode_AddInt64ToMapN(&c, nullptr, N, T, 3);
  CBOREncode_CloseArrayOrMap(&c);
  EXPECT_EQ(finish(c), (std::vector<uint8_t>{0xA1, 0x01, 0x02, 0x03}));
}

// Writes the bytes to a temporary file, has Python decode it and returns the printed value without
// trailing newlines. Error output is merged in, so a missing module or a decoding error shows up
// as text in the failed comparison.
std::string run_decoder(const std::vector<uint8_t> &bytes) {
  const char *dir = getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/cbor_test_XXXXXX";
  // mkstemp replaces the X characters in place, so it needs a writable, null-terminated copy of
  // the template.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back(0);
  int fd = mkstemp(name.data());
  if (fd < 0) return "no temporary file";
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  close(fd);
  // The system's interpreter, where the Debian decoder is installed.
  std::string cmd = std::string("/usr/bin/python3 -c 'import cbor2,sys; print(repr(cbor2.loads(open(sys.argv[1],\"rb\").read())))' ") +
                    name.data() + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char chunk[512];
  while (p && fgets(chunk, sizeof chunk, p)) out += chunk;
  if (p) pclose(p);
  unlink(name.data());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(CborEncode, EveryTypeDecodesToTheSameValues) {
  uint8_t buf[512];
  cbor_encode_ctx c;
  CBOREncode_Init(&c, buf, sizeof buf);
  const uint8_t bytes[] = {0, 1, 0xFF};
  CBOREncode_OpenMapInMapN(&c, nullptr, N, T);
  CBOREncode_AddUInt64ToMapN(&c, nullptr, 1, T, 18446744073709551615ull);
  // Written as a subtraction because 9223372036854775808 does not fit a signed long long literal.
  CBOREncode_AddInt64ToMapN(&c, nullptr, 2, T, -9223372036854775807ll - 1);
  CBOREncode_AddInt64ToMapN(&c, "text", N, T, 1000);
  CBOREncode_AddBytesToMapN(&c, nullptr, -3, T, bytes, sizeof bytes);
  // The length is in bytes, not characters: h takes one and the accented letter two in UTF-8.
  CBOREncode_AddTextToMapN(&c, nullptr, 4, T, "h\xc3\xa9", 3);
  CBOREncode_AddSimpleToMapN(&c, nullptr, 5, T, CBOR_SIMPLE_TRUE);
  CBOREncode_AddSimpleToMapN(&c, nullptr, 6, T, CBOR_SIMPLE_FALSE);
  CBOREncode_AddSimpleToMapN(&c, nullptr, 7, T, CBOR_SIMPLE_NULL);
  CBOREncode_AddFloat(&c, nullptr, 8, T, 1.5f);
  CBOREncode_AddDouble(&c, nullptr, 9, T, -0.1);
  CBOREncode_AddInt64ToMapN(&c, nullptr, 10, 1, 1700000000);  // tag 1: epoch time
  CBOREncode_OpenArrayInMapN(&c, nullptr, 11, T);
  CBOREncode_AddInt64ToMapN(&c, nullptr, N, T, 0);
  CBOREncode_OpenMapInMapN(&c, nullptr, N, T);
  // Closing at once gives a head with count zero, which the decoder must show as an empty map; the
  // array below does the same.
  CBOREncode_CloseArrayOrMap(&c);
  CBOREncode_OpenArrayInMapN(&c, nullptr, N, T);
  CBOREncode_CloseArrayOrMap(&c);
  const uint8_t pre[] = {0x83, 0x01, 0x02, 0x03};  // [1, 2, 3] already encoded
  // The four bytes are one complete array, so the enclosing array's count goes up by one, to four
  // in total.
  CBOREncode_AddEncoded(&c, pre, sizeof pre, 1);
  CBOREncode_CloseArrayOrMap(&c);
  CBOREncode_CloseArrayOrMap(&c);
  std::vector<uint8_t> out = finish(c);
  ASSERT_FALSE(out.empty());
  // The comparison is on printed text, so it also depends on the decoder keeping the pairs in
  // encoded order. 1.5 is exact in a 32-bit float and so prints without stray digits.
  EXPECT_EQ(run_decoder(out),
            "{1: 18446744073709551615, 2: -9223372036854775808, 'text': 1000, -3: b'\\x00\\x01\\xff', 4: 'h\xc3\xa9', "
            "5: True, 6: False, 7: None, 8: 1.5, 9: -0.1, 10: datetime.datetime(2023, 11, 14, 22, 13, 20, "
            "tzinfo=datetime.timezone.utc), 11: [0, {}, [], [1, 2, 3]]}");
}

}  // namespace
