// The request decoder, the parameter reader and the encoder, on the byte
// strings a client sends and the application answers.
#include <gtest/gtest.h>

#include <vector>

#include "lbx_cbor.h"
#include "lbx_tags.h"
#include "lockboxapp.h"

namespace {

using bytes = std::vector<uint8_t>;

// Every parameter of an input, and the reader's last result.
struct read_all {
  // Each entry is one value, not one map pair, so a pair whose value is an array fills several
  // entries.
  std::vector<lbx_param> params;
  int32_t last = 0;
  bool truncated = false;
};

// Reads until the first nonzero result and keeps that result in last, be it the normal end or an
// error. Truncation has to be asked for separately, because an input cut short ends with the same
// LBX_CBOR_ERR_END as a complete one.
read_all read(const bytes &in) {
  read_all r;
  lbx_cbor_decoder d;
  lbx_cbor_init(&d, in.data(), static_cast<uint32_t>(in.size()), 0);
  lbx_param p;
  while ((r.last = lbx_cbor_next_param(&d, &p)) == 0) r.params.push_back(p);
  r.truncated = lbx_cbor_truncated(&d);
  return r;
}

// Walks the raw items instead of the parameters, so neither labels nor the tag table play a part.
// Bare nested arrays can be read this way, where lbx_cbor_next_param would stop with
// LBX_CBOR_ERR_NO_LABEL.
int32_t first_error(const bytes &in) {
  lbx_cbor_decoder d;
  lbx_cbor_init(&d, in.data(), static_cast<uint32_t>(in.size()), 0);
  lbx_cbor_item it;
  int32_t r;
  while ((r = lbx_cbor_next(&d, &it)) == 0) {
  }
  return r;
}

TEST(LbxCbor, ArrayValuesAreReadWithTheirContainersLabel) {
  // {53: [0, 1], 51: 32}
  read_all r = read({0xA2, 0x18, 0x35, 0x82, 0x00, 0x01, 0x18, 0x33, 0x18, 0x20});
  EXPECT_EQ(r.last, LBX_CBOR_ERR_END);
  EXPECT_FALSE(r.truncated);
  // Two map pairs give three parameters: 0x82 opens an array of two, and each element comes out on
  // its own under label 53 (0x18 0x35).
  ASSERT_EQ(r.params.size(), 3u);
  EXPECT_EQ(r.params[0].tag, TAG_PURPOSE);
  EXPECT_EQ(r.params[0].u, 0u);
  EXPECT_EQ(r.params[1].u, 1u);
  EXPECT_EQ(r.params[2].tag, TAG_ALGORITHM);
  EXPECT_EQ(r.params[2].u, 32u);
}

struct reader_case {
  const char *name;
  bytes in;
  int32_t result;  // the reader's result on the first parameter
};

TEST(LbxCbor, ReaderRefusesWhatTheLabelTableAndValueListsDoNotAllow) {
  // LBX_ERROR_ results are refusals of a label or value, LBX_CBOR_ERR_ results are refusals of the
  // encoding. The overflow rows sit one past the limit: 0x3B with 2^63 means -1 - 2^63, just below
  // the smallest int64_t, and 0x1B with 2^63 is just above the largest.
  const reader_case cases[] = {
      {"unknown label", {0xA1, 0x18, 0x46, 0x01}, LBX_ERROR_INVALID_TAG},
      {"algorithm 2 not allowed", {0xA1, 0x18, 0x33, 0x02}, LBX_ERROR_INVALID_TAG},
      {"boolean tag given an integer", {0xA1, 0x18, 0x3E, 0x01}, LBX_ERROR_INVALID_ARGUMENT},
      {"item without any label", {0x05}, LBX_CBOR_ERR_NO_LABEL},
      {"byte-string map key", {0xA1, 0x41, 0x00, 0x01}, LBX_CBOR_ERR_NO_LABEL},
      {"float key is not a key", {0xA1, 0xF9, 0x00, 0x00, 0x01}, LBX_CBOR_ERR_MAP_LABEL},
      {"indefinite map", {0xBF, 0x18, 0x33, 0x18, 0x20, 0xFF}, LBX_CBOR_ERR_UNSUPPORTED},
      {"array of 65536", {0x9A, 0x00, 0x01, 0x00, 0x00}, LBX_CBOR_ERR_TOO_MANY},
      {"negative below -2^63", {0xA1, 0x18, 0x34, 0x3B, 0x80, 0, 0, 0, 0, 0, 0, 0}, LBX_CBOR_ERR_INT_OVERFLOW},
      {"two-byte simple below 32", {0xA1, 0x18, 0x3E, 0xF8, 0x10}, LBX_CBOR_ERR_BAD_SIMPLE},
      {"tag 1 on a string", {0xA1, 0x18, 0x34, 0xC1, 0x61, 0x78}, LBX_CBOR_ERR_BAD_TAG_CONTENT},
      {"epoch date above 2^63", {0xA1, 0x18, 0x34, 0xC1, 0x1B, 0x80, 0, 0, 0, 0, 0, 0, 0}, LBX_CBOR_ERR_DATE_OVERFLOW},
  };
  for (const reader_case &c : cases) {
    lbx_cbor_decoder d;
    lbx_cbor_init(&d, c.in.data(), static_cast<uint32_t>(c.in.size()), 0);
    lbx_param p;
    EXPECT_EQ(lbx_cbor_next_param(&d, &p), c.result) << c.name;
  }
}

TEST(LbxCbor, OutOfRangeIntegersCountAsGivenWithValueZero) {
  // {60: "x"}, {52: -5}, {52: 2147483648}
  for (const bytes &in : {bytes{0xA1, 0x18, 0x3C, 0x61, 0x78}, bytes{0xA1, 0x18, 0x34, 0x24},
                          bytes{0xA1, 0x18, 0x34, 0x1A, 0x80, 0x00, 0x00, 0x00}}) {
    read_all r = read(in);
    // The parameter is neither dropped nor an error: 0x24 is -1 - 4 = -5 and still counts as one
    // use of label 52. A caller that checks for presence sees it, but with value 0.
    ASSERT_EQ(r.params.size(), 1u);
    EXPECT_EQ(r.params[0].u, 0u);
  }
}

TEST(LbxCbor, TopLevelItemAfterTheMapIsReadWithTheLastLabel) {
  // {51: 32} 5: the 5 is a second algorithm, which is not allowed
  read_all r = read({0xA1, 0x18, 0x33, 0x18, 0x20, 0x05});
  // Label 51 outlives its map. The same byte 0x05 with no map before it gives
  // LBX_CBOR_ERR_NO_LABEL, as the reader cases above show.
  ASSERT_EQ(r.params.size(), 1u);
  EXPECT_EQ(r.last, LBX_ERROR_INVALID_TAG);
}

TEST(LbxCbor, IntegerGivenForAByteTagBecomesItsEightBytes) {
  read_all r = read({0xA1, 0x18, 0x3D, 0x19, 0x01, 0x02});  // {61: 258}
  ASSERT_EQ(r.params.size(), 1u);
  ASSERT_EQ(r.params[0].bytes_len, 8u);
  // The eight bytes cannot lie in the input, which had only six and was a temporary that is gone
  // by now. 258 is 0x0102, sent high byte first and stored low byte first, so 02 comes before 01
  // and the rest is zero.
  const uint8_t *b = lbx_param_bytes(&r.params[0]);
  EXPECT_EQ(b[0], 0x02);
  EXPECT_EQ(b[1], 0x01);
  EXPECT_EQ(b[7], 0x00);
}

TEST(LbxCbor, TenNestedArraysAreAcceptedAndElevenAreNot) {
  // 0x81 is an array of one element, so ten of them and a final 0x00 make ten levels around a
  // single integer.
  bytes ten(10, 0x81), eleven(11, 0x81);
  ten.push_back(0x00);
  eleven.push_back(0x00);
  EXPECT_EQ(first_error(ten), LBX_CBOR_ERR_END);
  EXPECT_EQ(first_error(eleven), LBX_CBOR_ERR_NESTING);
}

TEST(LbxCbor, InputCutShortIsTruncatedNotAShorterMap) {
  const bytes whole = {0xA2, 0x18, 0x33, 0x18, 0x20, 0x18, 0x34, 0x19, 0x01, 0x00};
  EXPECT_FALSE(read(whole).truncated);
  // Cut at every byte: inside an item or with the second pair missing.
  for (size_t n = 1; n < whole.size(); ++n) {
    // At n = 5 the cut falls after the complete pair 51: 32. Every item is whole there, and only
    // the count of two in the 0xA2 head shows that something is lacking.
    read_all r = read(bytes(whole.begin(), whole.begin() + n));
    EXPECT_EQ(r.last, LBX_CBOR_ERR_END) << n;
    EXPECT_TRUE(r.truncated) << n;
  }
  // A byte string whose length runs past the end.
  read_all s = read({0xA1, 0x18, 0x3A, 0x5A, 0x7F, 0xFF, 0xFF, 0xFF, 0x00});
  EXPECT_TRUE(s.truncated);
  EXPECT_TRUE(s.params.empty());
}

TEST(LbxCbor, EncoderWritesTheCharacteristicsMapInShortestForm) {
  uint8_t out[64];
  lbx_cbor_encoder e;
  lbx_cbor_enc_init(&e, out, sizeof out);
  // Label -1 means that no label is written, as for the outermost map and for array elements.
  // Containers close innermost first, and each close ends the one opened last.
  lbx_cbor_enc_open_map(&e, -1);
  lbx_cbor_enc_int(&e, 51, 32);
  lbx_cbor_enc_int(&e, 52, 256);
  lbx_cbor_enc_open_array(&e, 53);
  lbx_cbor_enc_int(&e, -1, 0);
  lbx_cbor_enc_int(&e, -1, 1);
  lbx_cbor_enc_close(&e);
  lbx_cbor_enc_open_array(&e, 54);
  lbx_cbor_enc_close(&e);
  lbx_cbor_enc_close(&e);
  uint32_t n = 0;
  ASSERT_EQ(lbx_cbor_enc_finish(&e, &n), 0);
  // The head 0xA4 counts pairs, not values: 51, 52, 53 and 54 make four, and the empty array still
  // takes its place as 0x80.
  const bytes want = {0xA4, 0x18, 0x33, 0x18, 0x20, 0x18, 0x34, 0x19, 0x01, 0x00, 0x18, 0x35, 0x82, 0x00, 0x01,
                      0x18, 0x36, 0x80};
  EXPECT_EQ(bytes(out, out + n), want);
}

TEST(LbxCbor, EncoderErrors) {
  uint8_t out[4];
  lbx_cbor_encoder e;
  lbx_cbor_enc_init(&e, out, sizeof out);
  lbx_cbor_enc_close(&e);
  // The 7 is there to be overwritten: finish must set the length to 0 on an error, so that a
  // caller never uses a stale one.
  uint32_t n = 7;
  EXPECT_EQ(lbx_cbor_enc_finish(&e, &n), LBX_CBOR_ENC_CLOSE_NOTHING);
  EXPECT_EQ(n, 0u);
  // Initialising again clears the earlier error, so the next result comes from the unclosed map
  // alone.
  lbx_cbor_enc_init(&e, out, sizeof out);
  lbx_cbor_enc_open_map(&e, -1);
  EXPECT_EQ(lbx_cbor_enc_finish(&e, &n), LBX_CBOR_ENC_OPEN);
  // The head goes in front on close and must still fit.
  lbx_cbor_enc_init(&e, out, sizeof out);
  lbx_cbor_enc_open_map(&e, -1);
  lbx_cbor_enc_bytes(&e, 58, "ab", 2);  // 18 3A 42 61 62: one past the room
  lbx_cbor_enc_close(&e);
  EXPECT_EQ(lbx_cbor_enc_finish(&e, &n), LBX_CBOR_ENC_BUFFER_TOO_SMALL);
}

}  // namespace
