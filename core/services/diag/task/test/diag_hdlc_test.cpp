// The diagnostic framing: frames and unframed packets decoded whatever the
// pieces they arrive in, bad frames dropped without losing the next one.
#include "diag_hdlc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes frame(const bytes &payload) {
  bytes out(DIAG_HDLC_ENCODED_MAX(payload.size()));
  out.resize(diag_hdlc_encode(payload.data(), (uint32_t)payload.size(), out.data(), (uint32_t)out.size()));
  return out;
}

struct result {
  std::vector<bytes> packets;
  std::vector<diag_hdlc_result> errors;
};

// Feeds the input in pieces of the given sizes (the rest in one piece).
result decode(const bytes &input, std::vector<size_t> pieces = {}, bool off = false, size_t dst_size = 64) {
  bytes dst(dst_size);
  diag_hdlc_decoder d;
  diag_hdlc_decoder_init(&d, dst.data(), (uint32_t)dst.size());
  result r;
  size_t at = 0;
  pieces.push_back(input.size());
  for (size_t piece : pieces) {
    size_t n = std::min(piece, input.size() - at);
    uint32_t pos = 0, len = 0;
    while (pos < n) {
      diag_hdlc_result res = off ? diag_hdlc_off_decode(&d, input.data() + at, (uint32_t)n, &pos, &len)
                                 : diag_hdlc_decode(&d, input.data() + at, (uint32_t)n, &pos, &len);
      if (res == DIAG_HDLC_PACKET) r.packets.emplace_back(dst.begin(), dst.begin() + len);
      else if (res != DIAG_HDLC_MORE) r.errors.push_back(res);
    }
    at += n;
  }
  return r;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DiagHdlc, EncodeGivesPublishedCrcLowByteFirstAndEndFlag) {
  const std::string check = "123456789"; // CRC-16/X-25 check value 0x906E
  bytes payload(check.begin(), check.end());
  bytes expect = cat({payload, {0x6E, 0x90, 0x7E}});
  EXPECT_EQ(frame(payload), expect);
}

TEST(DiagHdlc, EncodeEscapesFlagAndEscapeBytes) {
  bytes f = frame({0x7E, 0x7D, 0x01});
  ASSERT_GE(f.size(), 7u);
  EXPECT_EQ(bytes(f.begin(), f.begin() + 5), (bytes{0x7D, 0x5E, 0x7D, 0x5D, 0x01}));
  EXPECT_EQ(f.back(), 0x7E);
  for (size_t i = 0; i + 1 < f.size(); i++) EXPECT_NE(f[i], 0x7E) << i;
}

TEST(DiagHdlc, EncodeRefusesTooSmallOutput) {
  bytes payload = {0x7E, 1, 2};
  uint8_t out[16];
  uint32_t full = diag_hdlc_encode(payload.data(), 3, out, sizeof out);
  ASSERT_GT(full, 0u);
  EXPECT_EQ(diag_hdlc_encode(payload.data(), 3, out, full - 1), 0u);
  EXPECT_EQ(diag_hdlc_off_encode(payload.data(), 3, out, 7), 0u);
  EXPECT_EQ(diag_hdlc_off_encode(payload.data(), 3, out, 8), 8u);
}

TEST(DiagHdlc, FrameDecodesAtEverySplitPoint) {
  // 0x7E and 0x7D in the payload, so some splits fall right after an escape.
  bytes payload = {0x4B, 0x12, 0x7E, 0x7D, 0x02, 0x00, 0x7E};
  bytes f = frame(payload);
  for (size_t split = 0; split <= f.size(); split++) {
    result r = decode(f, {split});
    ASSERT_EQ(r.packets.size(), 1u) << split;
    EXPECT_EQ(r.packets[0], payload) << split;
    EXPECT_TRUE(r.errors.empty()) << split;
  }
}

TEST(DiagHdlc, BadCrcIsDroppedAndTheNextFrameDecodes) {
  bytes bad = frame({0x4B, 0x12, 0x18, 0x02});
  bad[1] ^= 0x01;
  bytes good = {0x1D, 0x00};
  result r = decode(cat({bad, frame(good)}));
  EXPECT_EQ(r.errors, std::vector<diag_hdlc_result>{DIAG_HDLC_BAD_CRC});
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.packets[0], good);
}

TEST(DiagHdlc, EmptyFramesAreSkippedSilently) {
  bytes good = {0x00};
  result r = decode(cat({{0x7E, 0x7E}, frame(good), {0x7E}}));
  EXPECT_TRUE(r.errors.empty());
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.packets[0], good);
}

TEST(DiagHdlc, AbortedFrameDoesNotSwallowTheNext) {
  bytes good = {0x0C};
  result r = decode(cat({{0x4B, 0x12, 0x7D, 0x7E}, frame(good)}));
  EXPECT_EQ(r.errors, std::vector<diag_hdlc_result>{DIAG_HDLC_BAD_CRC});
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.packets[0], good);
}

TEST(DiagHdlc, OverlongFrameIsDroppedWholeAndTheNextDecodes) {
  bytes big(40, 0x11);
  bytes good = {0x7C};
  result r = decode(cat({frame(big), frame(good)}), {}, false, 16);
  EXPECT_EQ(r.errors, std::vector<diag_hdlc_result>{DIAG_HDLC_TOO_LONG});
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.packets[0], good);
}

TEST(DiagHdlc, FrameOfOnlyACrcIsRefused) {
  // A valid frame check over no payload carries no command.
  result r = decode(frame({}));
  EXPECT_TRUE(r.packets.empty());
  EXPECT_EQ(r.errors, std::vector<diag_hdlc_result>{DIAG_HDLC_BAD_CRC});
}

TEST(DiagHdlcOff, PacketDecodesAtEverySplitPoint) {
  bytes payload = {0x4B, 0x7E, 0x7D, 0x00};
  bytes pkt(payload.size() + DIAG_HDLC_OFF_OVERHEAD);
  ASSERT_EQ(diag_hdlc_off_encode(payload.data(), 4, pkt.data(), (uint32_t)pkt.size()), pkt.size());
  EXPECT_EQ(pkt, (bytes{0x7E, 0x01, 0x04, 0x00, 0x4B, 0x7E, 0x7D, 0x00, 0x7E}));
  for (size_t split = 0; split <= pkt.size(); split++) {
    result r = decode(pkt, {split}, true);
    ASSERT_EQ(r.packets.size(), 1u) << split;
    EXPECT_EQ(r.packets[0], payload);
  }
}

TEST(DiagHdlcOff, MalformedPacketsAreUndeliverable) {
  const struct {
    const char *what;
    bytes input;
  } cases[] = {
      {"bad start", {0x4B, 0x01, 0x01, 0x00, 0x00, 0x7E}},
      {"bad version", {0x7E, 0x02, 0x01, 0x00, 0x00, 0x7E}},
      {"bad end", {0x7E, 0x01, 0x01, 0x00, 0x00, 0x00}},
      {"empty", {0x7E, 0x01, 0x00, 0x00, 0x7E}},
      {"longer than the destination", {0x7E, 0x01, 0x41, 0x00}},
  };
  for (const auto &c : cases) {
    result r = decode(c.input, {}, true);
    EXPECT_TRUE(r.packets.empty()) << c.what;
    ASSERT_FALSE(r.errors.empty()) << c.what;
    EXPECT_EQ(r.errors[0], DIAG_HDLC_BAD_PACKET) << c.what;
  }
}

} // namespace
