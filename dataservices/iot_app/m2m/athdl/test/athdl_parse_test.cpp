// The +M2M parameter parsers at their boundaries, the settable-resource
// table, and the value tree and staging lists the commands build.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "athdl.h"

namespace {

// Decimal and hexadecimal differ at the top of the range. Decimal stops at 2147483647, while
// hexadecimal fills all 32 bits as a pattern, so 0xFFFFFFFF is taken and reads back as -1.
// 0x100000000 needs a 33rd bit and is refused.
TEST(AthdlParse, IntegersStopAtTheirRangeAndRefuseStrayCharacters) {
  struct row {
    const char *text;
    bool ok;
    int32_t value;
  };
  const row rows[] = {
      {"2147483647", true, 2147483647}, {"2147483648", false, 0},          {"-2147483647", true, -2147483647},
      {"0xFFFFFFFF", true, -1},         {"0x100000000", false, 0},         {"0x1G", false, 0},
      {"-0", true, 0},                  {"12a", false, 0},                 {"", false, 0},
      {"0x", false, 0},                 {"-", false, 0},                   {"99999999999999999999", false, 0},
  };
  for (const row &r : rows) {
    // The preset 77 makes the value check count on refused rows too: the parser has to store 0 on
    // failure, not leave the caller's variable as it was.
    int32_t v = 77;
    EXPECT_EQ(athdl_parse_int(r.text, &v), r.ok) << r.text;
    EXPECT_EQ(v, r.value) << r.text;
  }
}

// The limit of 512 includes the quotes: 510 characters plus 2 pass, 511 plus 2 make 513 and give
// null. An empty quoted text also gives null. An accepted text comes back in memory that the
// caller releases with lwm2m_free.
TEST(AthdlParse, QuotedTextsHaveBothQuotesAndAtMost512Characters) {
  char two[] = "\"\"";
  EXPECT_EQ(athdl_parse_quoted(two), nullptr);
  char open[] = "\"abc";
  EXPECT_EQ(athdl_parse_quoted(open), nullptr);
  std::string t = "\"" + std::string(510, 'x') + "\"";
  char *in = athdl_parse_quoted(t.data());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(strlen(in), 510u);
  lwm2m_free(in);
  std::string u = "\"" + std::string(511, 'x') + "\"";
  EXPECT_EQ(athdl_parse_quoted(u.data()), nullptr);
}

// id_set gains one low bit for each level named, so three levels give 1 + 2 + 4 = 7 and four give
// 15. The leading slash is optional.
TEST(AthdlParse, PathsTakeFourLevelsAtMost) {
  lwm2m_obj_uri p{};
  ASSERT_TRUE(athdl_parse_uri("3/0/1", &p));
  EXPECT_EQ(p.id_set, 7);
  EXPECT_EQ(p.res_id, 1);
  ASSERT_TRUE(athdl_parse_uri("/3/0/1/2", &p));
  EXPECT_EQ(p.id_set, 15);
  EXPECT_EQ(p.res_inst_id, 2);
  EXPECT_FALSE(athdl_parse_uri("3/0/1/2/5", &p));
  EXPECT_EQ(p.id_set, 0) << "a refused path names nothing";
  EXPECT_FALSE(athdl_parse_uri("3/-1", &p));
  // 65536 is one more than 16 bits can hold.
  EXPECT_FALSE(athdl_parse_uri("3/65536", &p));
  // An empty path is accepted yet leaves id_set at 0, just like a refused one, so only the return
  // value tells the two apart.
  ASSERT_TRUE(athdl_parse_uri("", &p));
  EXPECT_EQ(p.id_set, 0);
}

TEST(AthdlParse, ValuesOfEachType) {
  lwm2m_data_t v{};
  char hex[] = "\"0x00ff\"";
  ASSERT_TRUE(athdl_parse_value(hex, LWM2M_TYPE_OPAQUE, &v));
  ASSERT_EQ(v.value.asBuffer.length, 2u);
  EXPECT_EQ(v.value.asBuffer.buffer[1], 0xff);
  lwm2m_free(v.value.asBuffer.buffer);
  // In order: an odd number of digits, no digits at all, characters that aren't hexadecimal, and
  // missing quotes.
  for (const char *bad : {"\"0x0f0\"", "\"0x\"", "\"0xzz\"", "0x00"}) {
    lwm2m_data_t w{};
    std::string b = bad;
    EXPECT_FALSE(athdl_parse_value(b.data(), LWM2M_TYPE_OPAQUE, &w)) << bad;
    // A refused value leaves no buffer behind, so the caller has nothing to release on that path.
    EXPECT_EQ(w.value.asBuffer.buffer, nullptr);
  }
  char *text = nullptr;
  uint32_t n = 0;
  const uint8_t bytes[] = {0xAB, 0x01};
  // The way back to text writes lower-case digits after 0x and adds no quotes, although the parser
  // above demands them.
  ASSERT_TRUE(athdl_bytes_to_text(&text, &n, bytes, 2, LWM2M_TYPE_OPAQUE));
  EXPECT_STREQ(text, "0xab01");
  lwm2m_free(text);
  uint32_t link = 0;
  ASSERT_TRUE(athdl_parse_objlink("[3:0]", &link));
  // The object id goes in the upper 16 bits and the instance id in the lower: 3:0 becomes 3 *
  // 65536 + 0 = 196608.
  EXPECT_EQ(link, 3u << 16);
  EXPECT_FALSE(athdl_parse_objlink("[3-0]", &link));
  lwm2m_data_t b{};
  char two[] = "2";
  EXPECT_FALSE(athdl_parse_value(two, LWM2M_TYPE_BOOLEAN, &b));
  lwm2m_data_t f{};
  char neg[] = "-1.5";
  ASSERT_TRUE(athdl_parse_value(neg, LWM2M_TYPE_FLOAT, &f));
  EXPECT_DOUBLE_EQ(f.value.asFloat, -1.5);
  char exp[] = "1e3";
  EXPECT_FALSE(athdl_parse_value(exp, LWM2M_TYPE_FLOAT, &f));
}

TEST(AthdlParse, AttributesByKeywordWithoutCase) {
  lwm2m_write_attr_info a{};
  char t[] = "\"PMIN=10;pmax=60;gt=1.5;dim=2\"";
  ASSERT_TRUE(athdl_parse_attributes(t, &a));
  // Each attribute given sets its own bit, here 0x27 together. 0x08 and 0x10 stay clear because
  // the text names just four attributes.
  EXPECT_EQ(a.set_attr, 0x01 | 0x02 | 0x04 | 0x20);
  EXPECT_EQ(a.min_period, 10u);
  EXPECT_EQ(a.max_period, 60u);
  EXPECT_EQ(a.dim, 2);
  // The start of a keyword doesn't match it, and a keyword needs both the equals sign and a number
  // after it.
  for (const char *bad : {"\"p=1\"", "\"pmin\"", "\"pmin=\"", "\"pmin=x\""}) {
    lwm2m_write_attr_info b{};
    std::string s = bad;
    EXPECT_FALSE(athdl_parse_attributes(s.data(), &b)) << bad;
  }
}

TEST(AthdlParse, OnlyListedResourcesAreSettableWithTheirType) {
  lwm2m_obj_uri p{};
  ASSERT_TRUE(athdl_parse_uri("1/0/1", &p));
  EXPECT_TRUE(athdl_resource_type_ok(&p, LWM2M_TYPE_INTEGER));
  EXPECT_FALSE(athdl_resource_type_ok(&p, LWM2M_TYPE_STRING));
  ASSERT_TRUE(athdl_parse_uri("3/0/2", &p));
  EXPECT_FALSE(athdl_resource_type_ok(&p, LWM2M_TYPE_STRING));
  ASSERT_TRUE(athdl_parse_uri("15/0/7", &p));
  EXPECT_TRUE(athdl_resource_type_ok(&p, LWM2M_TYPE_BOOLEAN));
  ASSERT_TRUE(athdl_parse_uri("3/0", &p));
  EXPECT_FALSE(athdl_resource_type_ok(&p, LWM2M_TYPE_STRING)) << "no resource named";
}

TEST(AthdlParse, StagedValuesShareTheirNodesAndRefuseConflicts) {
  lwm2m_object_info_v2 *list = nullptr;
  auto stage = [&](const char *path, int64_t value) {
    lwm2m_obj_uri p{};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and won't compile in a
    // lambda that returns one.
    EXPECT_TRUE(athdl_parse_uri(path, &p));
    lwm2m_data_t v{};
    v.type = LWM2M_TYPE_INTEGER;
    v.value.asInteger = value;
    return athdl_ext_object_stage(&list, &p, &v);
  };
  EXPECT_EQ(stage("1/0/1", 300), 0);
  EXPECT_EQ(stage("1/0/2", 5), 0);
  EXPECT_EQ(stage("1/1/1", 60), 0);
  EXPECT_EQ(stage("1/0/1", 1), -43) << "the resource is there";
  EXPECT_EQ(stage("1/0/1/0", 1), -36) << "a single resource has no instances";
  EXPECT_EQ(stage("1/0/7/0", 1), 0);
  EXPECT_EQ(stage("1/0/7/1", 2), 0);
  EXPECT_EQ(stage("1/0/7/1", 3), -44);
  // A value needs at least a resource in its path; this one stops at the instance.
  EXPECT_EQ(stage("1/0", 3), -51);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->next, nullptr);
  EXPECT_EQ(list->no_instances, 2);
  // Resources 1, 2 and 7. The refused calls added no node, and the two stagings under 1/0/7 share
  // one resource.
  EXPECT_EQ(list->instance_info->no_resources, 3);
  // The third node is resource 7, whose count stays at 2 after the duplicate 1/0/7/1 was refused.
  EXPECT_EQ(list->instance_info->resource_info->next->next->value.as_multi.count, 2u);
  athdl_ext_object_free(&list);
  EXPECT_EQ(list, nullptr);
}

TEST(AthdlParse, TheValueTreeTakesEachPathOnce) {
  lwm2m_data_t root{};
  root.type = LWM2M_TYPE_OBJECT;
  root.id = 3;
  auto insert = [&](const char *path, bool with_value) {
    lwm2m_obj_uri p{};
    EXPECT_TRUE(athdl_parse_uri(path, &p));
    lwm2m_data_t v{};
    v.type = LWM2M_TYPE_INTEGER;
    v.value.asInteger = 1;
    return athdl_tree_insert(&root, &p, with_value ? &v : nullptr);
  };
  EXPECT_EQ(insert("4/0/1", true), -51) << "another object";
  // A path that names just the root's own object succeeds and adds nothing.
  EXPECT_EQ(insert("3", true), 0);
  EXPECT_EQ(root.value.asChildren.count, 0u);
  EXPECT_EQ(insert("3/0/1", true), 0);
  // Inserting 3/0/1 already created instance 0 on the way down, so naming that instance by itself
  // is now a duplicate.
  EXPECT_EQ(insert("3/0", false), -42);
  EXPECT_EQ(insert("3/0/1", true), -43);
  EXPECT_EQ(insert("3/0/6/0", true), 0);
  EXPECT_EQ(insert("3/0/6/0", true), -44);
  EXPECT_EQ(insert("3/0/6/1", true), 0);
  // Without a value, a path to a new instance creates it empty.
  EXPECT_EQ(insert("3/1", false), 0);
  ASSERT_EQ(root.value.asChildren.count, 2u);
  const lwm2m_data_t &i0 = root.value.asChildren.array[0];
  ASSERT_EQ(i0.value.asChildren.count, 2u);
  EXPECT_EQ(i0.value.asChildren.array[1].type, LWM2M_TYPE_MULTIPLE_RESOURCE);
  EXPECT_EQ(i0.value.asChildren.array[1].value.asChildren.count, 2u);
  // The root is on the stack, so only its children are handed over to be freed.
  lwm2m_data_free(static_cast<int>(root.value.asChildren.count), root.value.asChildren.array);
}

TEST(AthdlParse, AppendedPiecesKeepTheirOrder) {
  uint8_t *b = nullptr;
  uint32_t n = 0;
  ASSERT_TRUE(athdl_append_piece(&b, &n, reinterpret_cast<const uint8_t *>("abc"), 3, LWM2M_TYPE_STRING));
  ASSERT_TRUE(athdl_append_piece(&b, &n, reinterpret_cast<const uint8_t *>("de"), 2, LWM2M_TYPE_STRING));
  // The length is passed explicitly, so the check doesn't depend on a terminating zero after the
  // pieces.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), n), "abcde");
  EXPECT_FALSE(athdl_append_piece(&b, &n, b, 1, LWM2M_TYPE_INTEGER));
  lwm2m_free(b);
}

}  // namespace

namespace {

// A response text of a long string and a multiple resource: no line over
// the limit, the pieces whole again in order, their counts falling to the
// final piece.
TEST(AthdlText, LongValuesGoInPiecesWithinTheLineLimit) {
  std::string text(250, 'a');
  // 74 isn't a multiple of 26, so each piece starts on a different letter and swapped pieces would
  // show in the joined text.
  for (size_t k = 0; k < text.size(); k++) text[k] = static_cast<char>('a' + k % 26);
  lwm2m_resource_info ri[2]{};
  ri[0].resource_id = 0;
  ri[0].type = LWM2M_TYPE_INTEGER;
  ri[0].value.as_integer = -5;
  // The id skips from 0 to 3 so that the printed path must come from resource_id, not from the
  // position in the array.
  ri[1].resource_id = 3;
  ri[1].type = LWM2M_TYPE_BOOLEAN;
  ri[1].value.as_boolean = 1;
  lwm2m_resource_info res[2]{};
  res[0].resource_id = 1;
  res[0].type = LWM2M_TYPE_STRING;
  res[0].value.as_buffer.length = static_cast<uint32_t>(text.size());
  res[0].value.as_buffer.buffer = reinterpret_cast<uint8_t *>(text.data());
  res[0].next = &res[1];
  res[1].resource_id = 6;
  res[1].type = LWM2M_TYPE_MULTIPLE_RESOURCE;
  res[1].value.as_multi.count = 2;
  res[1].value.as_multi.array = ri;
  lwm2m_instance_info_v2 inst{nullptr, 0, 2, res};
  lwm2m_object_info_v2 obj{nullptr, 3, 1, &inst};
  char *out = nullptr;
  ASSERT_EQ(athdl_ext_object_to_text("+M2MGET", &out, &obj, 100), 0);
  std::string all = out;
  lwm2m_free(out);
  std::vector<std::string> lines;
  for (size_t at = 0; at < all.size();) {
    const size_t nl = all.find('\n', at);
    lines.push_back(all.substr(at, nl - at));
    // The last line ends in a newline as well, which brings the position to exactly all.size() and
    // ends the loop.
    at = nl + 1;
  }
  // 250 characters make three pieces of 74 and one of 28, and the multiple resource adds a line
  // for each of its two instances.
  ASSERT_EQ(lines.size(), 6u) << all;  // pieces of 101 - 14 - 13 = 74
  std::string joined;
  const std::string lead = "+M2MGET:\"3/0/1\", 4, \"";
  for (size_t k = 0; k < 4; k++) {
    // The 1 puts back the newline removed by the split. A full first line is 21 characters of
    // lead, 74 of text, 4 for the closing quote and count, and the newline: exactly 100.
    EXPECT_LE(lines[k].size() + 1, 100u) << lines[k];
    ASSERT_EQ(lines[k].substr(0, lead.size()), lead);
    const std::string body = lines[k].substr(lead.size());
    joined += body.substr(0, body.find('"'));
    const std::string tail = body.substr(body.find('"'));
    // The number after the closing quote is how many pieces are still to come, 3, 2, 1; the final
    // piece carries none.
    EXPECT_EQ(tail, k < 3 ? "\", " + std::to_string(3 - k) : "\"");
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(lines[4], "+M2MGET:\"3/0/6/0\", 6, -5");
  EXPECT_EQ(lines[5], "+M2MGET:\"3/0/6/3\", 8, 1");
}

}  // namespace

namespace {

// Exactly two pieces' worth: the first piece says one more is to come.
TEST(AthdlText, ALengthOfWholePiecesCountsNoPieceTooMany) {
  // 148 is 2 * 74. After the first piece 74 characters remain, which is one piece and not two, and
  // no empty piece follows.
  std::string text(148, 'q');
  lwm2m_resource_info res{};
  res.resource_id = 1;
  res.type = LWM2M_TYPE_STRING;
  res.value.as_buffer.length = static_cast<uint32_t>(text.size());
  res.value.as_buffer.buffer = reinterpret_cast<uint8_t *>(text.data());
  lwm2m_instance_info_v2 inst{nullptr, 0, 1, &res};
  lwm2m_object_info_v2 obj{nullptr, 3, 1, &inst};
  char *out = nullptr;
  ASSERT_EQ(athdl_ext_object_to_text("+M2MGET", &out, &obj, 100), 0);
  const std::string piece = "+M2MGET:\"3/0/1\", 4, \"" + std::string(74, 'q');
  EXPECT_EQ(std::string(out), piece + "\", 1\n" + piece + "\"\n");
  lwm2m_free(out);
}

}  // namespace
