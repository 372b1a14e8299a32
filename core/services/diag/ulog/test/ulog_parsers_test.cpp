// The message formatter: printf conversions over stored words, the dump
// layouts of the other types, multipart messages, and truncation.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ulog.h"

namespace {

// Builds a stored message: type word (length filled in last), optional time
// stamp 1, then the body.
struct msg {
  // The bytes so far; the top half of the first word stays zero until done() puts the length
  // there.
  std::vector<uint8_t> b;
  // The raw types carry no time stamp and pass false. With one, the stamp is 64 bits, low word
  // first, so the words 1 and 0 read back as 0x0000000000000001.
  explicit msg(uint32_t type, bool stamp = true) {
    word(type);
    if (stamp) word(1).word(0);
  }
  msg &word(uint32_t w) {
    uint8_t x[4];
    memcpy(x, &w, 4);
    b.insert(b.end(), x, x + 4);
    return *this;
  }
  // A pointer is stored as a single word, so it survives the round trip only where addresses fit
  // in 32 bits.
  msg &ptr(const void *p) { return word(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))); }
  msg &bytes(const std::vector<uint8_t> &v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  msg &append(const std::vector<uint8_t> &m) { return bytes(m); }
  // The length is taken before the padding: five body bytes after type and stamp give 4 + 8 + 5 =
  // 17, while the result holds 20 bytes. The padding lets a message appended after this one start
  // on a word boundary. Works on a copy, so b is unchanged.
  std::vector<uint8_t> done() const {
    std::vector<uint8_t> out = b;
    uint32_t first;
    memcpy(&first, out.data(), 4);
    first |= static_cast<uint32_t>(out.size()) << 16;
    memcpy(out.data(), &first, 4);
    while (out.size() % 4) out.push_back(0);
    return out;
  }
};

// The buffer starts full of X, so an empty result means the formatter itself wrote a terminator at
// the front.
std::string format(const std::vector<uint8_t> &m, uint32_t size = 1024, int *rc = nullptr) {
  std::vector<char> out(size, 'X');
  uint32_t consumed = 0;
  int r = ULogParsers_FormatMsg(m.data(), out.data(), size, &consumed);
  if (rc) *rc = r;
  return std::string(out.data());
}

constexpr char kStamp[] = "0x0000000000000001: ";

// A float argument travels as its own 32 bits in one word, not widened to a double as in a C
// variadic call.
uint32_t float_bits(float f) {
  uint32_t w;
  memcpy(&w, &f, 4);
  return w;
}

TEST(ULogParsers, PrintfConversionsTakeTheStoredWords) {
  static const char kAbc[] = "abc";
  // %n still uses up the word holding this address, which is why the %d after it prints 7.
  static uint32_t target = 0x5A5A5A5A;
  struct conversion {
    const char *format;
    // In storage order. A 64-bit conversion takes two words, low one first: {0, 1} under %llu is
    // 4294967296. %hd keeps the low half of its word: 0x12345 becomes 0x2345, 9029.
    std::vector<uint32_t> args;
    // Without the stamp and the closing newline, which the loop adds.
    std::string text;
  } cases[] = {
      {"%d items", {5}, "5 items"},
      {"%5d|%-3x|", {42, 0xA}, "   42|a  |"},
      {"%u %X %o %c %i", {4294967295u, 0xAB, 8, 'Q', static_cast<uint32_t>(-3)}, "4294967295 AB 10 Q -3"},
      {"%ld %lx %hd", {7, 0xff, 0x12345}, "7 ff 9029"},
      {"%llu", {0, 1}, "4294967296"},
      {"%lld", {0xFFFFFFFF, 0xFFFFFFFF}, "-1"},
      {"%s!", {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kAbc))}, "abc!"},
      {"%s", {0}, "<NULL REFERENCE>"},
      {"%.2f %g", {float_bits(1.5f), float_bits(0.25f)}, "1.50 0.25"},
      {"100%%", {}, "100%"},
      {"%d %d", {1}, "1 <Format Specified Without Arg>"},
      {"a%kb", {}, "a<bad printf format>b"},
      {"%*d", {3, 4}, "<bad printf format>d"},
      {"%m", {}, "<mpm>"},
      {"%n%d", {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&target)), 7}, "7"},
  };
  for (const conversion &c : cases) {
    msg m(ULOG_TYPE_PRINTF);
    m.ptr(c.format);
    for (uint32_t a : c.args) m.word(a);
    EXPECT_EQ(format(m.done()), kStamp + c.text + "\n") << c.format;
  }
  EXPECT_EQ(target, 0x5A5A5A5Au);  // %n writes nowhere
  EXPECT_EQ(format(msg(ULOG_TYPE_PRINTF).word(0).done()), std::string(kStamp) + "<NULL REFERENCE FORMAT STRING>\n");
}

std::vector<uint8_t> counting(uint32_t n) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i);
  return v;
}

TEST(ULogParsers, EachTypeHasItsLayout) {
  // Applied once per element, so the comma also follows the last one. The word after this pointer
  // packs the element count in its low half and the element size in bytes in its high half: 2 |
  // (2u << 16) reads {1, 1, 0xFF, 0xFF} as 257 and 65535.
  static const char kElement[] = "%d,";
  struct layout {
    const char *what;
    std::vector<uint8_t> message;
    // Includes the stamp here, since the raw layouts have none and the flat one shortens it to "1:
    // ".
    std::string text;
  } cases[] = {
      {"bytes", msg(ULOG_TYPE_BYTES).bytes(counting(26)).done(),
       std::string(kStamp) +
           "00 01 02 03  04 05 06 07  08 09 0A 0B  0C 0D 0E 0F  10 11 12 13  14 15 16 17 \n            18 19 "},
      {"string", msg(ULOG_TYPE_STRING).bytes({'h', 'i'}).done(), std::string(kStamp) + "hi"},
      {"words",
       msg(ULOG_TYPE_WORDS).word(1).word(2).word(3).word(4).word(5).word(6).word(7).word(8).word(9).done(),
       std::string(kStamp) +
           "0x00000001 0x00000002 0x00000003 0x00000004 0x00000005 0x00000006 0x00000007 0x00000008 \n"
           "            0x00000009 "},
      {"flat words", msg(ULOG_TYPE_WORDS_FLAT).word(1).word(2).done(), "1: 0x00000001 0x00000002 "},
      {"vector", msg(ULOG_TYPE_VECTOR).ptr(kElement).word(3 | (1u << 16)).bytes({1, 2, 255}).done(),
       std::string(kStamp) + "1,2,255,"},
      {"half-word vector", msg(ULOG_TYPE_VECTOR).ptr(kElement).word(2 | (2u << 16)).bytes({1, 1, 0xFF, 0xFF}).done(),
       std::string(kStamp) + "257,65535,"},
      {"raw", msg(ULOG_TYPE_RAW, false).bytes({0xAB, 0x01}).done(), "- AB, 01, "},
      {"raw halves", msg(ULOG_TYPE_RAW16, false).bytes({0x34, 0x12}).done(), "1234, "},
      {"raw words", msg(ULOG_TYPE_RAW32, false).word(0xBEEF).done(), "    BEEF, "},
      {"nothing", msg(9).word(1).done(), std::string(kStamp)},
  };
  for (const layout &c : cases) EXPECT_EQ(format(c.message), c.text + "\n") << c.what;
}

TEST(ULogParsers, LengthsOutsideFiveTo1024AreNotFormatted) {
  for (uint32_t length : {0u, 4u, 1025u}) {
    // 1025 rounded up to whole words, so even the longest claimed length lies inside the buffer.
    std::vector<uint8_t> m(1028, 0);
    // Set by hand because done() would store the real size.
    uint32_t first = ULOG_TYPE_RAW | (length << 16);
    memcpy(m.data(), &first, 4);
    int rc = 0;
    EXPECT_EQ(format(m, 64, &rc), "") << length;
    EXPECT_EQ(rc, -1) << length;
  }
  std::vector<uint8_t> m = msg(ULOG_TYPE_BYTES).bytes({1, 2, 3, 4, 5}).done();
  char out[64];
  uint32_t consumed = 0;
  EXPECT_EQ(ULogParsers_FormatMsg(m.data(), out, sizeof out, &consumed), 0);
  // The padding counts as consumed, so adding this to the message's address gives the next one.
  EXPECT_EQ(consumed, 20u);  // 17 bytes, aligned
}

TEST(ULogParsers, TooLittleRoomEndsTheTextWithAnEllipsis) {
  static const char kLong[] =
      "a string that is much longer than the room the formatter was given for this message";
  std::vector<uint8_t> m = msg(ULOG_TYPE_PRINTF).ptr("%s").ptr(kLong).done();
  // The stamp is 20 characters and needs a 21st byte for the terminator.
  EXPECT_EQ(format(m, 20), "<...>\n");  // not even room for the time stamp
  std::string text = format(m, 64);
  // A conversion that does not fit is dropped whole, not cut partway.
  EXPECT_EQ(text, std::string(kStamp) + "<...>\n");
  EXPECT_LT(text.size(), 64u);
  std::vector<uint8_t> words = msg(ULOG_TYPE_WORDS).word(1).word(2).word(3).word(4).word(5).done();
  // An exact fit: 20 for the stamp, 3 * 11 for the words, 6 for the ellipsis and newline, 1 for
  // the terminator make 60.
  text = format(words, 60);
  EXPECT_EQ(text, std::string(kStamp) + "0x00000001 0x00000002 0x00000003 <...>\n");
}

TEST(ULogParsers, MultipartFormatsItsMessagesWithoutTheirTimeStamps) {
  static const char kElement[] = "%d ";
  // %m takes no argument word; it puts the next part's text in its place, so the vector lands
  // before the bar and the tail follows the finished format.
  std::vector<uint8_t> head = msg(ULOG_TYPE_PRINTF).ptr("%d: %m|").word(3).done();
  std::vector<uint8_t> vec = msg(ULOG_TYPE_VECTOR).ptr(kElement).word(3 | (4u << 16)).word(7).word(8).word(9).done();
  std::vector<uint8_t> tail = msg(ULOG_TYPE_STRING).bytes({'e', 'n', 'd'}).done();
  EXPECT_EQ(format(msg(ULOG_TYPE_MULTIPART).append(head).append(vec).append(tail).done()),
            std::string(kStamp) + "3: 7 8 9 |end\n");
  EXPECT_EQ(format(msg(ULOG_TYPE_MULTIPART).done()), std::string(kStamp) + "<Mutipart Err>\n");
  // With no part left for %m the error text stands in its place, and the rest of the format still
  // prints.
  std::vector<uint8_t> lone = msg(ULOG_TYPE_PRINTF).ptr("[%m]").done();
  EXPECT_EQ(format(msg(ULOG_TYPE_MULTIPART).append(lone).done()), std::string(kStamp) + "[<Mutipart Err>]\n");
}

}  // namespace
