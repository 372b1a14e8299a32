// The daemon's texts at their limits: names split for a registration (20
// names of 20 characters), responses (100-byte text) and URCs (64-byte
// text) cut into the service's pieces, at and around the boundaries.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "atfwd_text.h"

namespace {

using namespace atfwd_idl;

// Checks the two text helpers through tables of boundary cases. The cutting test records each
// callback as a piece and rejoins the bytes, so sizes, part marks and content are all compared;
// the splitting test reads names back from a fixed array.
struct piece {
  uint8_t part;
  uint32_t len;
};

// Copies the bytes inside the callback, so nothing depends on the pointer afterwards; joined is
// cleared first and holds this run only.
std::vector<piece> cut(const std::string &text, uint32_t size, std::string *joined) {
  std::vector<piece> out;
  joined->clear();
  atfwd_cut(text.data(), static_cast<uint32_t>(text.size()), size, [&](uint8_t part, const char *p, uint32_t l) {
    EXPECT_LE(l, size) << "a piece larger than the message's text";
    out.push_back({part, l});
    joined->append(p, l);
  });
  return out;
}

TEST(AtfwdCut, UnderTheSizeGoesWholeFromItOnInPiecesOfOneLess) {
  struct row {
    uint32_t size, len;
    std::vector<piece> want;
  };
  // With size 100, 99 bytes go whole but 100 become 99 and 1; 198 end on a full last piece, with
  // no empty one after it.
  const row rows[] = {
      {kRespText, 0, {{kPartWhole, 0}}},
      {kRespText, 2, {{kPartWhole, 2}}},
      {kRespText, 99, {{kPartWhole, 99}}},
      {kRespText, 100, {{kPartFirst, 99}, {kPartLast, 1}}},
      {kRespText, 198, {{kPartFirst, 99}, {kPartLast, 99}}},
      {kRespText, 199, {{kPartFirst, 99}, {kPartMiddle, 99}, {kPartLast, 1}}},
      {kRespText, 400, {{kPartFirst, 99}, {kPartMiddle, 99}, {kPartMiddle, 99}, {kPartMiddle, 99}, {kPartLast, 4}}},
      {kUrcText, 63, {{kPartWhole, 63}}},
      {kUrcText, 64, {{kPartFirst, 63}, {kPartLast, 1}}},
      {kUrcText, 127, {{kPartFirst, 63}, {kPartMiddle, 63}, {kPartLast, 1}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.size) + "/" + std::to_string(r.len));
    std::string text;
    // The letters repeat every 26 bytes, which divides neither 99 nor 63, so full pieces joined in
    // the wrong order change the text.
    for (uint32_t i = 0; i < r.len; ++i) text += static_cast<char>('a' + i % 26);
    std::string joined;
    std::vector<piece> got = cut(text, r.size, &joined);
    ASSERT_EQ(got.size(), r.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].part, r.want[i].part) << i;
      EXPECT_EQ(got[i].len, r.want[i].len) << i;
    }
    // Put back together in order, the pieces are the text.
    EXPECT_EQ(joined, text);
  }
}

TEST(AtfwdText, NamesSplitAtSemicolonsUpToTwentyOfTwentyCharacters) {
  struct row {
    std::string names;
    bool ok;
    std::vector<std::string> want;
  };
  std::string twenty, twenty_one;
  // The closing semicolon adds no twenty-first name; "+LAST" does.
  for (int i = 0; i < 20; ++i) twenty += "+N" + std::to_string(i) + ";";
  twenty_one = twenty + "+LAST";
  // Empty parts are skipped, and the 27-character name keeps its first 20.
  const row rows[] = {
      {"+CMUX;+IPR", true, {"+CMUX", "+IPR"}},
      {";;+A;;", true, {"+A"}},
      {"", true, {}},
      {"+ABCDEFGHIJKLMNOPQRSTUVWXYZ", true, {"+ABCDEFGHIJKLMNOPQRS"}},
      {twenty, true, {}},
      {twenty_one, false, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.names);
    char out[kMaxNames][kNameLen];
    // The filler exposes a missing terminator in the string comparisons below.
    memset(out, 'x', sizeof out);
    uint32_t count = 99;
    EXPECT_EQ(atfwd_split_names(r.names.c_str(), out, &count), r.ok);
    // After a refusal, neither count nor out is checked.
    if (!r.ok) continue;
    if (r.names == twenty) {
      ASSERT_EQ(count, kMaxNames);
      EXPECT_STREQ(out[19], "+N19");
      continue;
    }
    ASSERT_EQ(count, r.want.size());
    for (uint32_t i = 0; i < count; ++i) EXPECT_STREQ(out[i], r.want[i].c_str()) << i;
  }
}

}  // namespace
