// The fault-path formatter: conversions, widths and flags, and the bounded
// store's truncation and count.
#include <ctype.h>
#include <limits.h>
#include <string.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fault_snprintf.h"

namespace {

// Runs the fault-path formatter over a table of calls, each with the exact text and count it must
// give. A parameterized test formats each row into a buffer filled with a marker byte, so a wrong
// result and a store past the given size both show. The rows hold lambdas because a variadic
// argument list cannot be kept in a table. Two separate tests cover refused arguments and the
// fault_puts and fault_putc helpers, which pass one room counter between them.
struct format_case {
  const char *name;
  // Handed to the formatter as the buffer size; it may not exceed the test's 96-byte buffer.
  size_t size;
  std::function<int(char *, size_t)> format;
  const char *text;
  // Bytes stored with the terminator, not the length the full text would need as snprintf returns:
  // "abcdefgh" in 5 bytes counts 5, "abcd" and the zero.
  int count;
};

// GoogleTest finds this by argument-dependent lookup, so a failing row is reported by name instead
// of as raw bytes.
void PrintTo(const format_case &c, std::ostream *os) { *os << c.name; }

// Width includes the sign but not the terminator: "%05d" of -42 is a sign, two zeros and two
// digits, so the count is 6. Padding uses up room as text does: "%-10s|" in 4 bytes keeps 'a', two
// spaces and the zero. Row names must stay distinct once their punctuation is replaced, as they
// become test names.
const format_case kCases[] = {
    {"plain text", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "abc"); }, "abc", 4},
    {"size one gives empty", 1, [](char *b, size_t n) { return fault_snprintf(b, n, "abc"); }, "", 1},
    {"zero fill puts sign first", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%05d", -42); }, "-0042", 6},
    {"space fill puts sign by digits", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%5d", -42); },
     "  -42", 6},
    {"left aligned number", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%-5d|", -42); }, "-42  |", 7},
    {"left aligned string", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%-6s|", "ab"); }, "ab    |", 8},
    {"right aligned string", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%5s", "ab"); }, "   ab", 6},
    {"string longer than width", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%2s", "abcd"); }, "abcd",
     5},
    {"null string", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%s", (const char *)nullptr); },
     "(null)", 7},
    {"hex lower and upper", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%x %X", 255, 255); }, "ff FF",
     6},
    {"zero filled hex", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%08X", 0xBEEFu); }, "0000BEEF", 9},
    {"binary", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%b", 5); }, "101", 4},
    {"binary zero", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%b", 0); }, "0", 2},
    {"binary all ones", 40, [](char *b, size_t n) { return fault_snprintf(b, n, "%b", 0xFFFFFFFFu); },
     "11111111111111111111111111111111", 33},
    {"octal", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%o", 8); }, "10", 3},
    {"unsigned max", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%u", 0xFFFFFFFFu); }, "4294967295",
     11},
    {"most negative int", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%d", INT_MIN); }, "-2147483648",
     12},
    {"long modifier ignored", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%lx", 0xdeadbeeful); },
     "deadbeef", 9},
    {"upper case letters", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%D %U %C", -1, 1, 'z'); },
     "-1 1 z", 7},
    {"characters", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%c%c", 'o', 'k'); }, "ok", 3},
    {"doubled percent", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "100%%"); }, "100%", 5},
    {"unknown letter stands for itself", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "%q"); }, "q", 2},
    {"format cut after percent", 16, [](char *b, size_t n) { return fault_snprintf(b, n, "ab%"); }, "ab", 3},
    {"exact fit", 4, [](char *b, size_t n) { return fault_snprintf(b, n, "abc"); }, "abc", 4},
    {"text cut at buffer end", 5, [](char *b, size_t n) { return fault_snprintf(b, n, "abcdefgh"); }, "abcd", 5},
    {"number cut at buffer end", 4, [](char *b, size_t n) { return fault_snprintf(b, n, "%d", 12345); }, "123", 4},
    {"fill cut at buffer end", 4, [](char *b, size_t n) { return fault_snprintf(b, n, "%-10s|", "a"); }, "a  ", 4},
    {"error fatal text", 80,
     [](char *b, size_t n) { return fault_snprintf(b, n, "Error Fatal, parameters: %d %d %d", 3, 0, 0); },
     "Error Fatal, parameters: 3 0 0", 31},
};

class FaultSnprintf : public ::testing::TestWithParam<format_case> {};

TEST_P(FaultSnprintf, FormatsWithinBufferAndCountsTerminator) {
  const format_case &c = GetParam();
  char buf[96];
  memset(buf, 'X', sizeof buf);
  // Stops the test before the call, since a larger size would permit the formatter to run past
  // buf.
  ASSERT_LE(c.size, sizeof buf);
  EXPECT_EQ(c.format(buf, c.size), c.count);
  EXPECT_STREQ(buf, c.text);
  // Starts at the size, not the count, so bytes between the terminator and the size are left
  // unchecked.
  for (size_t i = c.size; i < sizeof buf; i++) ASSERT_EQ(buf[i], 'X') << "byte " << i << " written past the size";
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultSnprintf, ::testing::ValuesIn(kCases), [](const auto &info) {
  std::string n = info.param.name;
  // GoogleTest accepts only letters, digits and underscores here. The cast keeps a negative char
  // out of isalnum, where it would be undefined.
  for (char &ch : n)
    if (!isalnum((unsigned char)ch)) ch = '_';
  return n;
});

TEST(FaultSnprintfArgs, NullBufferZeroSizeOrNullFormatStoreNothingAndCountZero) {
  char buf[4] = {'X', 'X', 'X', 'X'};
  EXPECT_EQ(fault_snprintf(nullptr, 4, "abc"), 0);
  EXPECT_EQ(fault_snprintf(buf, 0, "abc"), 0);
  EXPECT_EQ(fault_snprintf(buf, 4, nullptr), 0);
  // Not even a terminator may be stored by the refused calls.
  EXPECT_EQ(memcmp(buf, "XXXX", 4), 0);
}

TEST(FaultSnprintfStore, PutcAndPutsStopWhenRoomIsGone) {
  char buf[4] = {'X', 'X', 'X', 'X'};
  // One less than the array, so buf[3] stands guard: "abc" takes the room from 3 to 0 and the 'X'
  // must survive both calls.
  size_t room = 3;
  char *p = fault_puts(buf, &room, "abcdef");
  EXPECT_EQ(p, buf + 3);
  EXPECT_EQ(room, 0u);
  EXPECT_EQ(fault_putc(p, &room, 'z'), p);
  EXPECT_EQ(memcmp(buf, "abcX", 4), 0);
}

}  // namespace
