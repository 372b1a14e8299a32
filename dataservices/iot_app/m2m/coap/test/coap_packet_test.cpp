// The CoAP codec against hand-made datagrams and RFC 7252's examples: the
// header and token, option deltas and lengths at their boundaries, the
// options it keeps, skips or refuses, and a round trip of every option it
// writes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "coap_packet.h"
#include "kernel_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Keeps the datagram beside the record parsed from it, since the record's segments can point into
// those bytes; data must stay alive and unchanged for as long as p is read.
struct parsed {
  coap_packet p{};
  bytes data;
  uint32_t rc;
  // The parse reads data, not d, which the move has emptied. Its result is stored rather than
  // checked here, so a test can build a record from a datagram it expects to be refused.
  explicit parsed(bytes d) : data(std::move(d)) { rc = coap_packet_parse(&p, data.data(), data.size(), nullptr); }
  // Runs after a refused parse too, so options stored before the error was met are given back like
  // those of an accepted message.
  ~parsed() {
    coap_packet_free_options(&p, nullptr);
    coap_mem_free(nullptr, p.payload);
  }
};

// The size function gives an upper bound, not the exact length: the buffer is allocated by it,
// then cut to the n bytes written, so callers can compare whole messages byte for byte.
bytes serialize(coap_packet *p) {
  bytes out(coap_packet_serialized_size(p));
  const uint32_t n = coap_serialize_message(p, out.data());
  EXPECT_LE(n, out.size()) << "the size bound holds";
  out.resize(n);
  return out;
}

TEST(CoapPacket, AFourByteDatagramHasNoOptionsAndNoPayload) {
  // The record is built and destroyed inside the lambda because the codec takes its memory from
  // the booted board's system heap, which the destructor's frees need as well.
  kt::run([&] {
    // 0x40 is version 1 in the top two bits, type 0 (CON) in the next two and token length 0 in
    // the low nibble; 0x01 is code 0.01, and the id is big-endian.
    parsed m({0x40, 0x01, 0x12, 0x34});
    ASSERT_EQ(m.rc, 0u);
    EXPECT_EQ(m.p.type, COAP_TYPE_CON);
    EXPECT_EQ(m.p.code, COAP_GET);
    EXPECT_EQ(m.p.mid, 0x1234);
    EXPECT_EQ(m.p.payload_len, 0);
    // An absent token is reported as -1, not as a length of 0.
    EXPECT_EQ(coap_packet_get_token(&m.p, nullptr), -1);
  });
}

// Messages that cannot be read: reserved token lengths, a nibble of 15
// outside the marker byte, a marker with nothing after it. Their neighbours
// at each limit parse.
TEST(CoapPacket, FormatErrorsAreToldApartFromTheirNeighbours) {
  kt::run([&] {
    struct row {
      const char *what;
      bytes d;
      uint32_t rc;
    } rows[] = {
        {"token length 8", {0x48, 0x01, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}, 0},
        {"token length 9", {0x49, 0x01, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9}, COAP_PARSE_FORMAT_ERROR},
        {"token length 12", {0x5C, 0x45, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xC1, 0x2A},
         COAP_PARSE_FORMAT_ERROR},
        {"token length 15", {0x4F, 0x01, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         COAP_PARSE_FORMAT_ERROR},
        {"delta nibble 14", {0x40, 0x01, 0, 1, 0xE0, 0x00, 0x01}, 0},
        {"delta nibble 15", {0x40, 0x01, 0, 1, 0xF1, 'x'}, COAP_PARSE_FORMAT_ERROR},
        {"length nibble 14", {0x40, 0x01, 0, 1, 0xBE, 0x00, 0x00, 'x'}, COAP_BAD_REQUEST_4_00},
        {"length nibble 15", {0x40, 0x01, 0, 1, 0xBF, 'x'}, COAP_PARSE_FORMAT_ERROR},
        {"payload after the marker", {0x40, 0x01, 0, 1, 0xB1, '3', 0xFF, 'x'}, 0},
        {"marker without payload", {0x40, 0x01, 0, 1, 0xB1, '3', 0xFF}, COAP_PARSE_FORMAT_ERROR},
        {"marker right after the header", {0x40, 0x01, 0, 1, 0xFF}, COAP_PARSE_FORMAT_ERROR},
    };
    // Two rows differ from their neighbours by more than the nibble. Delta nibble 14 with 0x00
    // 0x01 is option 269 + 1 = 270, an even and so elective number, which is skipped. Length
    // nibble 14 with 0x00 0x00 announces 269 bytes where one is left: that is a bad request, while
    // the reserved nibble 15 is a format error.
    for (const row &r : rows) {
      parsed m(r.d);
      EXPECT_EQ(m.rc, r.rc) << r.what;
      // The id must be filled in even when the token length or an option is refused, so the header
      // has to be read before those checks can end the parse.
      EXPECT_EQ(m.p.mid, 1) << r.what << ": the id is read for the reset";
    }
  });
}

// RFC 7252 Figure 16: a GET with token 0x20 answered 2.05 "22.3 C".
TEST(CoapPacket, RfcExampleResponseParsesAndSerialisesToTheSameBytes) {
  kt::run([&] {
    // 0x61 is version 1, ACK, one token byte; 0x45 is 2 << 5 | 5, code 2.05. With no options in
    // between, the marker 0xff follows the token directly.
    bytes d = {0x61, 0x45, 0x7d, 0x34, 0x20, 0xff, '2', '2', '.', '3', ' ', 'C'};
    parsed m(d);
    ASSERT_EQ(m.rc, 0u);
    EXPECT_EQ(m.p.type, COAP_TYPE_ACK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(m.p.payload), m.p.payload_len), "22.3 C");
    EXPECT_EQ(serialize(&m.p), d);
  });
}

TEST(CoapPacket, OptionDeltaAndLengthUseTheirExtensionBytesAtTheBoundaries) {
  kt::run([&] {
    // Uri-Host is option 3 and comes first, so the high nibble is 3 throughout. Lengths to 12 fit
    // the low nibble; 13 to 268 use nibble 13 and one byte of length - 13 (268 gives 0xFF); from
    // 269 on, nibble 14 and two big-endian bytes of length - 269 (300 gives 31).
    struct row {
      uint32_t host_len;
      bytes head;  // the option header after the 4-byte header
    } rows[] = {{12, {0x3C}},
                {13, {0x3D, 0x00}},
                {268, {0x3D, 0xFF}},
                {269, {0x3E, 0x00, 0x00}},
                {300, {0x3E, 0x00, 31}}};
    for (const row &r : rows) {
      std::string host(r.host_len, 'h');
      coap_packet p;
      coap_packet_init(&p, COAP_TYPE_CON, COAP_GET, 1);
      coap_packet_set_uri_host(&p, host.c_str());
      bytes out = serialize(&p);
      // Stops the test before the next line could build a range past the end of a message that
      // came out too short.
      ASSERT_GE(out.size(), 4 + r.head.size());
      EXPECT_EQ(bytes(out.begin() + 4, out.begin() + 4 + r.head.size()), r.head) << r.host_len;
      parsed back(out);
      ASSERT_EQ(back.rc, 0u);
      const char *h = nullptr;
      EXPECT_EQ(coap_packet_get_uri_host(&back.p, &h), static_cast<int>(r.host_len));
    }
  });
}

TEST(CoapPacket, UnsignedAndBlockOptionsAreWrittenInTheFewestBytes) {
  kt::run([&] {
    coap_packet p;
    coap_packet_init(&p, COAP_TYPE_CON, COAP_GET, 1);
    coap_packet_set_observe(&p, 0);
    coap_packet_set_block2(&p, 3, 1, 512);
    // Deltas count from the option before, so options must go out in ascending number: Observe (6)
    // is 0x60, delta 6 and length 0, and Block2 (23) then follows at 23 - 6 = 17.
    bytes out = serialize(&p);
    // Observe 0 has an empty value; Block2 (delta 17: nibble 13 and 4) is 0x3E.
    EXPECT_EQ(out, (bytes{0x40, 0x01, 0x00, 0x01, 0x60, 0xD1, 0x04, 0x3E}));
  });
}


TEST(CoapPacket, AReceivedBlockOptionReadsBackAsNumberMoreSizeAndOffset) {
  kt::run([&] {
    // The delta is 13 + 0x0E = 27. In the value 0x2E the number is 0x2E >> 4 = 2, bit 3 is the
    // more flag, and the low three bits, 6, give a size of 1 << (6 + 4) = 1024; the offset is 2 *
    // 1024.
    parsed m({0x40, 0x02, 0, 1, 0xD1, 0x0E, 0x2E});  // Block1 (27) 0x2E
    ASSERT_EQ(m.rc, 0u);
    uint32_t num = 0, offset = 0;
    uint8_t more = 0;
    uint16_t size = 0;
    EXPECT_EQ(coap_packet_get_block1(&m.p, &num, &more, &size, &offset), 1);
    EXPECT_EQ(num, 2u);
    EXPECT_EQ(more, 1);
    EXPECT_EQ(size, 1024);
    EXPECT_EQ(offset, 2048u);
    // Block1 and Block2 are tracked apart: having received one does not make the other readable.
    EXPECT_EQ(coap_packet_get_block2(&m.p, &num, &more, &size, &offset), -1);
  });
}

TEST(CoapPacket, BlockSettersRefuseSizesAndNumbersOutOfRangeAndChangeNothing) {
  kt::run([&] {
    coap_packet p;
    coap_packet_init(&p, COAP_TYPE_CON, COAP_GET, 1);
    ASSERT_EQ(coap_packet_set_block2(&p, 1, 0, 8), 1);
    EXPECT_EQ(coap_packet_set_block2(&p, 2, 0, 4), -1);
    EXPECT_EQ(coap_packet_set_block2(&p, 2, 0, 2048), -1);
    // A block number has 20 bits, so 0x100000 is the first refused and 0xFFFFF, set below, the
    // last accepted.
    EXPECT_EQ(coap_packet_set_block1(&p, 0x100000, 0, 512), -1);
    EXPECT_EQ(coap_packet_set_block2(&p, 0xFFFFF, 0, 1024), 1);
    uint32_t num = 0;
    uint16_t size = 0;
    coap_packet_get_block2(&p, &num, nullptr, &size, nullptr);
    EXPECT_EQ(num, 0xFFFFFu);
    EXPECT_EQ(size, 2048);
    // The only Block1 setter call was refused, so the option must still count as absent. The
    // getter takes null for outputs the caller does not want.
    EXPECT_EQ(coap_packet_get_block1(&p, nullptr, nullptr, nullptr, nullptr), -1);
  });
}

TEST(CoapPacket, TwoLocationQueriesReadBackAsOneTextJoinedByAnAmpersand) {
  kt::run([&] {
    // 0xD3 0x07 is delta 13 + 7 = 20 (Location-Query) with three bytes; 0x03 is delta 0, the same
    // option again. The joined length is 3 + 1 + 3 = 7.
    parsed m({0x60, 0x41, 0, 1, 0xD3, 0x07, 'a', 'b', 'c', 0x03, 'd', 'e', 'f'});
    ASSERT_EQ(m.rc, 0u);
    const char *q = nullptr;
    ASSERT_EQ(coap_packet_get_location_query(&m.p, &q), 7);
    EXPECT_EQ(std::string(q, 7), "abc&def");
  });
}

TEST(CoapPacket, AThirdAcceptIsIgnoredWhetherParsedOrSet) {
  kt::run([&] {
    // Accept is 17 = 13 + 4, and each 0x01 after it repeats the option with a one-byte value. The
    // surplus value does not fail the parse; the first two are the ones kept.
    parsed m({0x40, 0x01, 0, 1, 0xD1, 0x04, 40, 0x01, 41, 0x01, 42});
    ASSERT_EQ(m.rc, 0u);
    const uint16_t *a = nullptr;
    ASSERT_EQ(coap_packet_get_accept(&m.p, &a), 2);
    EXPECT_EQ(a[0], 40);
    EXPECT_EQ(a[1], 41);
    coap_packet p;
    coap_packet_init(&p, COAP_TYPE_CON, COAP_GET, 1);
    EXPECT_EQ(coap_packet_add_accept(&p, 1), 1);
    EXPECT_EQ(coap_packet_add_accept(&p, 2), 2);
    // The return value is the number of formats held, so a dropped third one shows as an unchanged
    // 2, not as an error.
    EXPECT_EQ(coap_packet_add_accept(&p, 3), 2);
  });
}

TEST(CoapPacket, Size1IsReadButNeverWritten) {
  kt::run([&] {
    // Size1 (60): delta 60 is nibble 13 and 47.
    parsed m({0x40, 0x01, 0, 1, 0xD2, 47, 0x01, 0x00});
    ASSERT_EQ(m.rc, 0u);
    uint32_t v = 0;
    EXPECT_EQ(coap_packet_get_size1(&m.p, &v), 1);
    EXPECT_EQ(v, 256u);
    // Only the four header bytes come back, so a message carrying Size1 does not survive a round
    // trip byte for byte.
    EXPECT_EQ(serialize(&m.p), (bytes{0x40, 0x01, 0, 1}));
  });
}

TEST(CoapPacket, UnknownOptionsAreSkippedWhenElectiveAndRefusedWhenCritical) {
  kt::run([&] {
    // Delta 2048: nibble 14 and 2048 - 269 = 0x06F3.
    parsed elective({0x40, 0x01, 0, 1, 0xE1, 0x06, 0xF3, 0x00});
    EXPECT_EQ(elective.rc, 0u);
    // One more than the option above: 269 + 0x06F4 = 2049. The lowest bit of the number decides,
    // odd being critical, so this neighbour is refused where 2048 is skipped.
    parsed critical({0x40, 0x01, 0, 1, 0xE1, 0x06, 0xF4, 0x00});
    EXPECT_EQ(critical.rc, COAP_BAD_OPTION_4_02);
    // The error text is shared, not part of the record, so it has to be read before the next
    // parse.
    EXPECT_STREQ(coap_parse_error_text, "Unsupported critical option");
    parsed proxy({0x40, 0x01, 0, 1, 0xD1, 0x16, 'x'});  // Proxy-Uri 35
    EXPECT_EQ(proxy.rc, COAP_PROXY_NOT_SUPPORTED_5_05);
    EXPECT_STREQ(coap_parse_error_text, "This is a constrained server");
    // The top two bits of 0x80 are 10, version 2.
    parsed version({0x80, 0x01, 0, 1});
    EXPECT_EQ(version.rc, COAP_BAD_REQUEST_4_00);
    EXPECT_STREQ(coap_parse_error_text, "CoAP version must be 1");
  });
}

// Each datagram ends inside an option: exact-size buffers, so ASan sees any
// read past the end; every one is refused.
TEST(CoapPacket, AnOptionThatRunsPastTheEndIsRefusedWithoutReadingBeyondIt) {
  kt::run([&] {
    // In order: a missing one-byte delta extension, half of a two-byte one, a value of 5 bytes
    // with 1 present, a missing length extension, 3 token bytes of 8, and a header of 3 bytes.
    const bytes cases[] = {{0x40, 0x01, 0, 1, 0xD1},       {0x40, 0x01, 0, 1, 0xE1, 0x06},
                           {0x40, 0x01, 0, 1, 0xB5, 'a'},  {0x40, 0x01, 0, 1, 0x3D},
                           {0x48, 0x01, 0, 1, 1, 2, 3},    {0x40, 0x01, 0}};
    for (const bytes &c : cases) {
      std::unique_ptr<uint8_t[]> exact(new uint8_t[c.size()]);
      memcpy(exact.get(), c.data(), c.size());
      coap_packet p;
      EXPECT_EQ(coap_packet_parse(&p, exact.get(), c.size(), nullptr), COAP_BAD_REQUEST_4_00) << c.size();
      coap_packet_free_options(&p, nullptr);
      coap_mem_free(nullptr, p.payload);
    }
  });
}

TEST(CoapPacket, MaxAgeDefaultsToSixtySeconds) {
  kt::run([&] {
    parsed m({0x40, 0x01, 0, 1});
    uint32_t v = 0;
    // The getter returns 1 although the datagram carries no Max-Age, so its result cannot tell a
    // received value from the default.
    EXPECT_EQ(coap_packet_get_max_age(&m.p, &v), 1);
    EXPECT_EQ(v, 60u);
  });
}

// A record parsed in place points into the datagram; once its segments
// are kept, the datagram's buffer may be overwritten (the engine's next
// receive) and the path and query still read as received.
TEST(CoapPacket, KeptSegmentsOutliveTheDatagram) {
  kt::run([&] {
    // CON GET /3/0/0?ep=x, Location-Path "rd" (as a response would carry it).
    std::vector<uint8_t> d = {0x40, 0x01, 0x00, 0x01, 0x82, 'r', 'd', 0x31, '3',
                              0x01, '0',  0x01, '0',  0x44, 'e', 'p', '=',  'x'};
    coap_packet p;
    ASSERT_EQ(coap_packet_parse(&p, d.data(), static_cast<uint32_t>(d.size()), nullptr), 0u);
    // Has to come before the buffer is overwritten: until then the segments are read out of d.
    ASSERT_EQ(coap_packet_keep_segments(&p, nullptr), 0);
    ASSERT_EQ(coap_packet_keep_segments(&p, nullptr), 0) << "a second keep copies nothing again";
    // Any segment still pointing into d would now read as 0xEE bytes and fail the comparisons
    // below.
    std::fill(d.begin(), d.end(), 0xEE);
    char *path = nullptr, *query = nullptr, *location = nullptr;
    ASSERT_GT(coap_packet_get_uri_path(&p, &path, nullptr), 0);
    ASSERT_GT(coap_packet_get_uri_query(&p, &query, nullptr), 0);
    ASSERT_GT(coap_packet_get_location_path(&p, &location, nullptr), 0);
    EXPECT_STREQ(path, "/3/0/0");
    EXPECT_STREQ(query, "ep=x");
    EXPECT_STREQ(location, "/rd");
    // The joined texts are allocations of their own, handed to the caller; freeing the record's
    // options does not release them.
    coap_mem_free(nullptr, path);
    coap_mem_free(nullptr, query);
    coap_mem_free(nullptr, location);
    coap_packet_free_options(&p, nullptr);
    coap_mem_free(nullptr, p.payload);
  });
}

TEST(CoapPacket, PathsSplitAtSlashesAndJoinBackWithALeadingSlashEach) {
  kt::run([&] {
    // One leading and one trailing slash are dropped, but an empty segment in the middle is kept:
    // "a//b" gives three segments and joins to "/a//b". A null joined marks the row for which only
    // the length is checked.
    struct row {
      const char *in;
      std::vector<std::string> segments;
      const char *joined;
    } rows[] = {{"/a/b/", {"a", "b"}, "/a/b"}, {"a//b", {"a", "", "b"}, "/a//b"}, {"", {""}, nullptr},
                {"/rd", {"rd"}, "/rd"}};
    for (const row &r : rows) {
      coap_packet p;
      coap_packet_init(&p, COAP_TYPE_CON, COAP_GET, 1);
      ASSERT_GE(coap_packet_set_uri_path(&p, r.in, nullptr), 0) << r.in;
      std::vector<std::string> got;
      // Segments carry their length in len, so the text is built from pointer and length, not read
      // up to a terminator.
      for (coap_multi_option *o = p.uri_path; o; o = o->next)
        got.emplace_back(reinterpret_cast<char *>(o->data), o->len);
      EXPECT_EQ(got, r.segments) << r.in;
      char *joined = nullptr;
      const int n = coap_packet_get_uri_path(&p, &joined, nullptr);
      if (r.joined) {
        EXPECT_EQ(n, static_cast<int>(strlen(r.joined)));
        EXPECT_STREQ(joined, r.joined);
      } else {
        EXPECT_EQ(n, 1) << "one empty segment is \"/\"";
      }
      coap_mem_free(nullptr, joined);
      coap_packet_free_options(&p, nullptr);
    }
    coap_packet p;
    coap_packet_init(&p, COAP_TYPE_CON, COAP_GET, 1);
    std::string longer = "/" + std::string(256, 's');
    EXPECT_EQ(coap_packet_set_uri_path(&p, longer.c_str(), nullptr), -1) << "a segment beyond 255 bytes";
    // The refused path leaves no segments behind, so there is nothing to free here.
    EXPECT_EQ(p.uri_path, nullptr);
  });
}

TEST(CoapPacket, EveryWrittenOptionSurvivesARoundTrip) {
  kt::run([&] {
    coap_packet p;
    coap_packet_init(&p, COAP_TYPE_NON, COAP_PUT, 0xBEEF);
    const uint8_t tok[] = {9, 8, 7, 6, 5};
    const uint8_t etag[] = {1, 2, 3};
    coap_packet_set_token(&p, tok, 5);
    coap_packet_set_if_match(&p, etag, 3);
    coap_packet_set_uri_host(&p, "example.net");
    coap_packet_set_etag(&p, etag, 3);
    // The values are chosen to need different widths: this one takes three bytes, Content-Format
    // 11542 two, and Max-Age 70000, being above 65535, three again.
    coap_packet_set_observe(&p, 0x123456);
    coap_packet_set_uri_path(&p, "/3/0/1", nullptr);
    coap_packet_set_content_format(&p, 11542);
    coap_packet_set_max_age(&p, 70000);
    // The leading question mark and the trailing ampersand are dropped, leaving the 13 characters
    // "ep=dev&lt=300". The location query below loses both of its question marks and reads back as
    // 7.
    coap_packet_set_uri_query(&p, "?ep=dev&lt=300&", nullptr);
    coap_packet_add_accept(&p, 50);
    coap_packet_set_location_query(&p, "??x=1&y=2");
    coap_packet_set_block2(&p, 5, 0, 64);
    coap_packet_set_block1(&p, 9, 1, 1024);
    coap_packet_set_size(&p, 4096);
    const char body[] = "value";
    coap_packet_set_payload(&p, body, 5);
    bytes out = serialize(&p);
    // The serialised bytes stand on their own, so the source record's options can go before they
    // are parsed.
    coap_packet_free_options(&p, nullptr);
    parsed m(out);
    ASSERT_EQ(m.rc, 0u);
    EXPECT_EQ(m.p.type, COAP_TYPE_NON);
    EXPECT_EQ(m.p.mid, 0xBEEF);
    EXPECT_EQ(m.p.token_len, 5);
    EXPECT_EQ(memcmp(m.p.token, tok, 5), 0);
    EXPECT_EQ(m.p.if_match_len, 3);
    EXPECT_EQ(m.p.observe, 0x123456u);
    char *s = nullptr;
    EXPECT_EQ(coap_packet_get_uri_path(&m.p, &s, nullptr), 6);
    EXPECT_STREQ(s, "/3/0/1");
    // s is used again for the query, so the path has to be freed before the next getter overwrites
    // the pointer.
    coap_mem_free(nullptr, s);
    EXPECT_EQ(coap_packet_get_uri_query(&m.p, &s, nullptr), 13);
    EXPECT_STREQ(s, "ep=dev&lt=300");
    coap_mem_free(nullptr, s);
    const char *q = nullptr;
    EXPECT_EQ(coap_packet_get_location_query(&m.p, &q), 7);
    EXPECT_EQ(std::string(q, 7), "x=1&y=2");
    uint32_t v = 0;
    // Content-Format is handed back as the return value itself, unlike Max-Age, whose getter
    // returns 1 and gives the value through v.
    EXPECT_EQ(coap_packet_get_content_format(&m.p, &v), 11542);
    coap_packet_get_max_age(&m.p, &v);
    EXPECT_EQ(v, 70000u);
    uint32_t num = 0;
    uint8_t more = 0;
    uint16_t size = 0;
    coap_packet_get_block2(&m.p, &num, &more, &size, nullptr);
    EXPECT_EQ(num, 5u);
    EXPECT_EQ(more, 0);
    EXPECT_EQ(size, 128);
    coap_packet_get_block1(&m.p, &num, &more, &size, nullptr);
    EXPECT_EQ(num, 9u);
    EXPECT_EQ(more, 1);
    EXPECT_EQ(size, 2048);
    coap_packet_get_size(&m.p, &v);
    EXPECT_EQ(v, 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(m.p.payload), m.p.payload_len), "value");
  });
}

TEST(CoapPacket, QueryVariablesAreFoundOnlyAtAParameterStart) {
  kt::run([&] {
    const char q[] = "xep=1&ep=dev&lt=30";
    const char *v = nullptr;
    // The "ep" inside "xep" must not match: a name counts only at the start of the text or after
    // an ampersand. The result is the value's length up to the next ampersand or the end, 3 for
    // "dev", and 0 means not found.
    EXPECT_EQ(coap_find_query_variable(q, strlen(q), "ep", &v), 3u);
    EXPECT_EQ(std::string(v, 3), "dev");
    EXPECT_EQ(coap_find_query_variable(q, strlen(q), "lt", &v), 2u);
    EXPECT_EQ(coap_find_query_variable(q, strlen(q), "b", &v), 0u);
    EXPECT_EQ(coap_find_query_variable(q, strlen(q), "", &v), 0u);
    // A name without an equals sign has no value to return, so it gives 0 just like an absent one.
    EXPECT_EQ(coap_find_query_variable("ep", 2, "ep", &v), 0u);
  });
}

}  // namespace
