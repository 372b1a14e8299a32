// The Spry download's response reader and URL rules: status classes,
// redirects within and across schemes, the length rules with their 2 MiB
// bound, and the region and duration rewrites of the file name.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "loc_test_env.h"
#include "memheap.h"
#include "spry_data_request.h"
#include "sysheap_squeeze.h"

namespace {

using namespace ravel_spry;

struct stream {
  std::string data;
  size_t at = 0;
  size_t step = 128;
  uint32_t reads = 0;
};

int32_t next(void *ctx, char *buffer, int32_t size) {
  auto *s = static_cast<stream *>(ctx);
  s->reads++;
  if (s->at >= s->data.size()) return 0;
  size_t n = std::min({s->step, (size_t)size, s->data.size() - s->at});
  memcpy(buffer, s->data.data() + s->at, n);
  s->at += n;
  return (int32_t)n;
}

int32_t read(stream &s, bool secure, std::string &body, std::string &location) {
  StringBuffer got;
  SpryUrl to;
  const int32_t rc = spryReadResponse(next, &s, secure, got, to);
  body.assign(got.data(), got.length());
  location = to.c_str();
  return rc;
}

int32_t read(const std::string &response, bool secure, std::string &body, std::string &location, size_t step = 128) {
  stream s;
  s.data = response;
  s.step = step;
  return read(s, secure, body, location);
}

TEST(SpryResponse, StatusClassesRedirectsAndLengthsGiveTheirResults) {
  loct::boot([] {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const struct {
      std::string response;
      bool secure;
      int32_t want;
    } rows[] = {
        {ok, false, SPRY_DOWNLOAD_SUCCESS},
        {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false, SPRY_DOWNLOAD_SUCCESS},
        {"HTTP/2 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, SPRY_DOWNLOAD_BAD_RESPONSE},
        {"", false, SPRY_DOWNLOAD_BAD_RESPONSE},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
         SPRY_DOWNLOAD_BAD_RESPONSE},  // no Content-Length
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, SPRY_DOWNLOAD_BAD_RESPONSE},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", false, SPRY_DOWNLOAD_BAD_RESPONSE},  // cut short
        {"HTTP/1.1 200 OK\r\nContent-Length: 2097153\r\n\r\nx", false, SPRY_DOWNLOAD_BAD_RESPONSE},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5", false, SPRY_DOWNLOAD_BAD_RESPONSE},  // the header never ends
        {"HTTP/1.1 404 Not Found\r\n\r\n", false, SPRY_DOWNLOAD_HTTP_CLIENT_ERROR},
        {"HTTP/1.1 407 Proxy\r\n\r\n", false, SPRY_DOWNLOAD_BAD_RESPONSE},
        {"HTTP/1.1 400 Bad\r\n\r\n", false, SPRY_DOWNLOAD_HTTP_CLIENT_ERROR},
        {"HTTP/1.1 426 Upgrade\r\n\r\n", false, SPRY_DOWNLOAD_HTTP_CLIENT_ERROR},
        {"HTTP/1.1 401 Auth\r\n\r\n", false, SPRY_DOWNLOAD_BAD_RESPONSE},
        {"HTTP/1.1 500 Oops\r\n\r\n", false, SPRY_DOWNLOAD_HTTP_SERVER_ERROR},
        {"HTTP/1.1 505 Version\r\n\r\n", false, SPRY_DOWNLOAD_HTTP_SERVER_ERROR},
        {"HTTP/1.1 506 Other\r\n\r\n", false, SPRY_DOWNLOAD_BAD_RESPONSE},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", false, SPRY_DOWNLOAD_BAD_RESPONSE},  // no Location
        {"HTTP/1.1 302 Found\r\nLocation: http://b/x.bin\r\n\r\n", false, SPRY_DOWNLOAD_REDIRECT},
        {"HTTP/1.1 302 Found\r\nLocation: http://b/x.bin\r\n\r\n", true, SPRY_DOWNLOAD_CROSS_REDIRECT},
        {"HTTP/1.1 308 Moved\r\nLocation: https://b/x.bin\r\n\r\n", true, SPRY_DOWNLOAD_REDIRECT},
        {"HTTP/1.1 301 Moved\r\nLocation: /relative\r\n\r\n", false, SPRY_DOWNLOAD_BAD_RESPONSE},
    };
    for (const auto &r : rows) {
      std::string body, location;
      EXPECT_EQ(read(r.response, r.secure, body, location), r.want) << r.response;
      if (r.want != SPRY_DOWNLOAD_SUCCESS) {
        EXPECT_TRUE(body.empty()) << r.response;
      }
    }
    // Any piece size gives the same body; the location stops at the line end.
    for (size_t step : {1u, 3u, 127u, 128u}) {
      std::string body, location;
      ASSERT_EQ(read(ok, false, body, location, step), SPRY_DOWNLOAD_SUCCESS) << step;
      EXPECT_EQ(body, "hello");
    }
    std::string body, location;
    ASSERT_EQ(read("HTTP/1.1 307 Temp\r\nLocation: \t https://b/spry3.bin extra\r\n\r\n", true, body, location),
              SPRY_DOWNLOAD_REDIRECT);
    EXPECT_EQ(location, "https://b/spry3.bin");
  });
}

// The reader stops at the bound: a server that keeps sending gets no more
// than about 2 MiB read, and a body exactly at the bound still comes whole.
TEST(SpryResponse, TheTwoMebibyteBoundHoldsAtBothSidesOfItsEdge) {
  loct::boot([] {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    // The whole response, header and its blank line included, within 2 MiB.
    const uint32_t fits = kSpryMaxResponse - (uint32_t)(head.size() + 7) - 4;
    std::string response = head + std::to_string(fits) + "\r\n\r\n";
    ASSERT_EQ(response.size(), head.size() + 7 + 4);
    response += std::string(fits, 'x');
    std::string body, location;
    ASSERT_EQ(read(response, false, body, location), SPRY_DOWNLOAD_SUCCESS);
    EXPECT_EQ(body.size(), fits);
    std::string over = head + std::to_string(fits + 1) + "\r\n\r\n" + std::string(fits + 1, 'x');
    body.clear();
    EXPECT_EQ(read(over, false, body, location), SPRY_DOWNLOAD_BAD_RESPONSE);
    // A header that never ends is read up to the bound only.
    stream s;
    s.data = "HTTP/1.1 200 OK\r\n" + std::string(kSpryMaxResponse + 4096, 'h');
    EXPECT_EQ(read(s, false, body, location), SPRY_DOWNLOAD_BAD_RESPONSE);
    EXPECT_LE(s.at, (size_t)kSpryMaxResponse + 128);
  });
}

TEST(SpryResponse, StringBufferRefusesOversizedAppendsAndKeepsItsText) {
  loct::boot([] {
    StringBuffer b;
    ASSERT_EQ(b.append("abc", 3), 1);
    EXPECT_EQ(b.append("x", kSpryMaxResponse + 1), 0);
    EXPECT_EQ(b.length(), 3u);
    EXPECT_EQ(b.find("bc"), 1);
    EXPECT_EQ(b.find("zz"), -1);
    EXPECT_STREQ(b.substr(1).data(), "bc");
    EXPECT_STREQ(b.substr(5).data(), "");
    EXPECT_STREQ(b.substr(1, 99).data(), "bc");
    EXPECT_EQ(std::string(b.data()), "abc") << "NUL-terminated";
  });
}

TEST(SpryUrl, TheRegionHintAndTheDurationSuffixFollowTheFileName) {
  loct::boot([] {
    const struct {
      const char *path;
      int hint;
    } hints[] = {
        {"/spry3.bin", 1}, {"/spry3xbc.bin", 2}, {"/spry3c.bin", 2}, {"/data.bin", 0}, {"/x.y/spry3", 0},
        {"/spry3", 0},
    };
    for (const auto &h : hints) EXPECT_EQ(spryRegionHint(h.path, true), h.hint) << h.path;
    EXPECT_EQ(spryRegionHint("/spry3c.bin", false), 0);
    const struct {
      uint32_t hours;
      const char *want;
    } durations[] = {{24, "/spry3_24h.bin"}, {72, "/spry3_72h.bin"}, {168, "/spry3.bin"}, {48, "/spry3_72h.bin"}};
    for (const auto &d : durations) EXPECT_EQ(spryDurationPath("/spry3.bin", d.hours, true), d.want) << d.hours;
    EXPECT_EQ(spryDurationPath("/spry3", 24, true), "/spry3");
    EXPECT_EQ(spryDurationPath("/spry3.bin", 24, false), "/spry3.bin");
  });
}

using sysheap_test::heap_used;
using sysheap_test::squeeze;

// The server's answer decides how much the reader holds: the body lives in
// the system heap, once, and an answer the heap has no room for is refused
// with the out-of-memory result, keeping nothing. A redirect's location
// longer than a URL field is a bad response, not a longer field.
TEST(SpryResponse, TheBodyTakesTheSystemHeapAndAShortageKeepsNothing) {
  loct::boot([] {
    const uint32_t size = 65536;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                               std::string(size, 'b');
    const uint32_t before = heap_used();
    {
      StringBuffer held;
      SpryUrl to;
      stream s;
      s.data = answer;
      ASSERT_EQ(spryReadResponse(next, &s, false, held, to), SPRY_DOWNLOAD_SUCCESS);
      EXPECT_EQ(held.length(), size);
      EXPECT_GE(heap_used() - before, size) << "the body is firmware memory";
      EXPECT_LT(heap_used() - before, 3 * size) << "and held once";
    }
    EXPECT_EQ(heap_used(), before);
    for (size_t budget : {size_t{0}, size_t{4096}, size_t{size / 2}}) {
      std::string body, location;
      {
        squeeze spent(budget);
        EXPECT_EQ(read(answer, false, body, location), SPRY_DOWNLOAD_NO_MEMORY) << budget;
      }
      EXPECT_TRUE(body.empty()) << budget;
      EXPECT_EQ(heap_used(), before) << budget;
    }
    std::string body, location = "kept";
    const std::string far = "http://b/" + std::string(SpryUrl::capacity - 9, 'p');
    EXPECT_EQ(read("HTTP/1.1 302 Found\r\nLocation: " + far + "\r\n\r\n", false, body, location),
              SPRY_DOWNLOAD_REDIRECT);
    EXPECT_EQ(location, far) << "a location that fills the field is followed";
    EXPECT_EQ(read("HTTP/1.1 302 Found\r\nLocation: " + far + "q\r\n\r\n", false, body, location),
              SPRY_DOWNLOAD_BAD_RESPONSE);
    EXPECT_EQ(heap_used(), before);
  });
}

}  // namespace
