// The frame codec against frames built by the host-side framing: every split
// of the input, flags and garbage around frames, the FCS coverage of UI and
// UIH, the length octets at their boundary, and the validator's DLCI bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ds_mux_utils.h"
#include "dsm_packet.h"
#include "kernel_fixture.h"
#include "mux_peer.h"

namespace {

using mux_peer::bytes;
// The decoding tests build octets with mux_peer, put them in DSM chains, feed them through
// ds_mux_util_decode_input into a zeroed receive record and compare what leaves its queue by
// value. The encoding tests fill a header, wrap a chain in place and compare the flattened result
// with expected octets. Tests that touch chains run inside with_pools, which ends by counting the
// items, so a body must have consumed or freed every chain, frame and half-read frame before it
// returns.
constexpr const char *kFile = __FILE_NAME__;

// Counting free items after the body turns a leaked chain into a test failure. A pool that is
// short of items is not removed, because its outstanding items still belong to it.
void with_pools(const std::function<void()> &body) {
  kt::run([&] {
    dsm_init();
    body();
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) {
      EXPECT_EQ(pool->free_count, pool->item_count);
      if (pool->free_count == pool->item_count) dsm_remove_pool(pool);
    }
  });
}

// The length passed on is 16 bits wide, so one piece must stay below 65536 bytes. An empty piece
// becomes a null chain.
dsm_item_type *chain_of(const bytes &b) {
  if (b.empty()) return nullptr;
  return dsm_buf_to_packet(b.data(), static_cast<uint16_t>(b.size()));
}

// The length is taken first because the copy consumes the chain. Callers therefore do not free the
// chain afterwards.
bytes bytes_of(dsm_item_type **chain) {
  bytes out(dsm_length_packet(*chain));
  dsm_packet_to_buf(chain, out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

// A plain copy of a decoded frame that outlives its DSM items. The length is not kept, since drain
// has already compared it with the information.
struct decoded {
  uint8_t type, dlci, cr, pf;
  bytes info;
  bool operator==(const decoded &) const = default;
};

std::vector<decoded> drain(ds_mux_io_rx_info *rx) {
  std::vector<decoded> out;
  while (ds_mux_frame *f = ds_mux_util_dequeue_frame(rx)) {
    // This must precede bytes_of, which empties the information chain that is being measured.
    EXPECT_EQ(dsm_length_packet(f->information), f->length);
    out.push_back({f->frame_type, f->dlci, f->cr, f->pf, bytes_of(&f->information)});
    ds_mux_util_free_frame(f);
  }
  return out;
}

// One decoder state spans all the pieces, with one decode call and one result for each. The call
// has to take its whole input even when it reports an error, hence the null check. The final reset
// releases a frame that the last piece left unfinished.
std::vector<decoded> decode_pieces(const std::vector<bytes> &pieces, std::vector<int> *results = nullptr) {
  ds_mux_io_rx_info rx{};
  for (const bytes &p : pieces) {
    dsm_item_type *c = chain_of(p);
    int r = ds_mux_util_decode_input(&c, &rx);
    EXPECT_EQ(c, nullptr);
    if (results) results->push_back(r);
  }
  std::vector<decoded> out = drain(&rx);
  ds_mux_util_reset_rx(&rx);
  return out;
}

TEST(DsMuxCodec, SabmOnTheControlChannelDecodesAndItsUaEncodesAsOnTheWire) {
  with_pools([] {
    // Address 0x03 is DLCI 0 with the C/R bit (0x02) and EA (0x01). Control 0x3F is SABM 0x2F with
    // the P bit 0x10, and length 0x01 is zero with EA set.
    EXPECT_EQ(mux_peer::frame(0, mux_peer::SABM, true, true, {}), (bytes{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9}));
    auto got = decode_pieces({{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (decoded{DS_MUX_FRAME_SABM, 0, 1, 1, {}}));
    ds_mux_frame_hdr hdr;
    // The header starts uninitialised, so this call has to set the length to 0 too, or the
    // expected length octet 0x01 would not come out.
    ds_mux_util_fill_frame_hdr(&hdr, 0, DS_MUX_FRAME_UA, false, 1, false);
    dsm_item_type *c = nullptr;
    ASSERT_EQ(ds_mux_util_encode_frame(&c, &hdr), 0);
    EXPECT_EQ(bytes_of(&c), (bytes{0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9}));
  });
}

TEST(DsMuxCodec, AFrameSplitAtEveryByteDecodesToTheSameRecord) {
  with_pools([] {
    bytes info(200);
    // The first information byte is 0xF9, the flag value. The decoder must go by the length field
    // and not end the frame there.
    for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<uint8_t>(i * 7 + 0xF9);
    for (uint8_t ctrl : {mux_peer::UIH, mux_peer::UI}) {
      bytes wire = mux_peer::frame(2, ctrl, false, false, info);
      decoded want{ds_mux_util_ctrl_to_frame_type(ctrl), 2, 0, 0, info};
      // 200 information bytes need two length octets, so the wire is 207 bytes and the 206 cuts
      // include one between those two octets.
      for (size_t cut = 1; cut < wire.size(); ++cut) {
        std::vector<int> results;
        auto got = decode_pieces({bytes(wire.begin(), wire.begin() + cut), bytes(wire.begin() + cut, wire.end())},
                                 &results);
        ASSERT_EQ(got.size(), 1u) << "cut at " << cut;
        EXPECT_EQ(got[0], want) << "cut at " << cut;
        // An input that stops in the middle of a frame is not an error: both calls return 0.
        EXPECT_EQ(results, (std::vector<int>{0, 0}));
      }
      // Byte by byte, on a frame short enough for one item per byte.
      bytes short_info(info.begin(), info.begin() + 20);
      std::vector<bytes> one_by_one;
      for (uint8_t b : mux_peer::frame(2, ctrl, false, false, short_info)) one_by_one.push_back({b});
      auto got = decode_pieces(one_by_one);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].info, short_info);
    }
  });
}

TEST(DsMuxCodec, RepeatedFlagsAndGarbageBeforeAFrameAreSkipped) {
  with_pools([] {
    bytes a = mux_peer::frame(1, mux_peer::UIH, false, false, {'h', 'i'});
    bytes b = mux_peer::frame(3, mux_peer::DISC, true, true, {});
    bytes wire{0x11, 0x22, 0xF9, 0xF9};
    wire.insert(wire.end(), a.begin(), a.end());
    // This byte directly follows a closing flag. Were that flag also taken as an opening one, 0x55
    // would pass as an address and the next frame's flag would be read as its control octet.
    wire.push_back(0x55);
    wire.insert(wire.end(), b.begin(), b.end());
    auto got = decode_pieces({wire});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (decoded{DS_MUX_FRAME_UIH, 1, 0, 0, {'h', 'i'}}));
    EXPECT_EQ(got[1], (decoded{DS_MUX_FRAME_DISC, 3, 1, 1, {}}));
  });
}

TEST(DsMuxCodec, FrameErrorsDropTheRestOfTheInputAndTheNextInputDecodes) {
  with_pools([] {
    bytes good = mux_peer::frame(1, mux_peer::UIH, false, false, {1, 2, 3});
    bytes uih_fcs_over_info = good;
    // Index 7 is the FCS: flag, address, control, length and three information bytes come before
    // it. A UIH checksum covers only address, control and length, so one that includes the
    // information must fail.
    uih_fcs_over_info[7] = mux_peer::fcs({0x05, 0xEF, 0x07, 1, 2, 3});
    bytes ui_fcs_without_info = mux_peer::frame(1, mux_peer::UI, false, false, {1, 2, 3});
    // The reverse case: a UI checksum must cover the information as well.
    ui_fcs_without_info[7] = mux_peer::fcs({0x05, 0x03, 0x07});
    bytes bad_close = good;
    bad_close.back() = 0x00;
    const std::vector<bytes> bad_frames = {
        {0xF9, 0x04, 0xEF, 0x01, 0x00, 0xF9},  // EA 0 in the address
        {0xF9, 0x05, 0x55, 0x01, 0x00, 0xF9},  // control outside the table
        uih_fcs_over_info, ui_fcs_without_info, bad_close};
    for (size_t i = 0; i < bad_frames.size(); ++i) {
      bytes wire = bad_frames[i];
      wire.insert(wire.end(), good.begin(), good.end());
      std::vector<int> results;
      // The first input holds the bad frame and a good one behind it, and both are lost. Only the
      // copy in the second input is decoded, which gives results 1 and 0 and a single frame.
      auto got = decode_pieces({wire, good}, &results);
      EXPECT_EQ(results, (std::vector<int>{1, 0})) << "case " << i;
      ASSERT_EQ(got.size(), 1u) << "case " << i;
      EXPECT_EQ(got[0].info, (bytes{1, 2, 3}));
    }
  });
}

// The limit callback for the decoder: 200 for DLCI 2 and 31 for the others, so a row can tell
// whether the frame's own DLCI was looked up.
uint16_t n1_of_dlci(uint8_t dlci) { return static_cast<uint16_t>(dlci == 2 ? 200 : 31); }

TEST(DsMuxCodec, ALengthAboveTheDlcisN1DropsTheFrameAndTheDecoderHuntsForTheNextFlag) {
  with_pools([] {
    const bytes good = mux_peer::frame(1, mux_peer::UIH, false, false, {1, 2, 3});
    struct row {
      uint8_t dlci;
      size_t len;
      bool kept;
    };
    const row rows[] = {{1, 31, true}, {1, 32, false}, {2, 200, true}, {2, 201, false}, {1, 127, false}};
    for (const row &r : rows) {
      SCOPED_TRACE(r.len);
      ds_mux_io_rx_info rx{};
      rx.info_limit = n1_of_dlci;
      bytes wire = mux_peer::frame(r.dlci, mux_peer::UIH, false, false, bytes(r.len, 0x44));
      wire.insert(wire.end(), good.begin(), good.end());
      dsm_item_type *c = chain_of(wire);
      // An oversized frame returns 0, unlike a damaged one, and the rest of the input is still
      // read. The filler 0x44 holds no flag, so the hunt stops at the dropped frame's closing flag
      // and the good frame follows.
      EXPECT_EQ(ds_mux_util_decode_input(&c, &rx), 0);
      auto got = drain(&rx);
      ASSERT_EQ(got.size(), r.kept ? 2u : 1u);
      EXPECT_EQ(got.back().info, (bytes{1, 2, 3}));
      EXPECT_EQ(rx.oversize_drops, r.kept ? 0u : 1u);
      ds_mux_util_reset_rx(&rx);
    }
    // A length of 32767 then flags: the next input's frame still decodes.
    ds_mux_io_rx_info rx{};
    rx.info_limit = n1_of_dlci;
    std::vector<int> results;
    // Length octets 0xFE 0xFF give 127 + 255 * 128 = 32767. If the decoder waited for that many
    // bytes it would swallow the good frame in the next input.
    for (const bytes &in : {bytes{0xF9, 0x07, 0xEF, 0xFE, 0xFF, 0xF9, 0xF9, 0xF9}, good}) {
      dsm_item_type *c = chain_of(in);
      results.push_back(ds_mux_util_decode_input(&c, &rx));
    }
    EXPECT_EQ(results, (std::vector<int>{0, 0}));
    auto got = drain(&rx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].info, (bytes{1, 2, 3}));
    ds_mux_util_reset_rx(&rx);
  });
}

TEST(DsMuxCodec, LengthsUpTo127TakeOneOctetAndLongerTwoUpTo32767) {
  with_pools([] {
    for (uint32_t len : {0u, 1u, 127u, 128u, 1000u, 32767u, 32768u}) {
      bytes info(len, 0x5A);
      dsm_item_type *c = nullptr;
      if (len) dsm_pushdown_tail(&c, info.data(), static_cast<uint16_t>(len), &dsm_large_item_pool, kFile, __LINE__);
      ASSERT_EQ(dsm_length_packet(c), len);
      ds_mux_frame_hdr hdr;
      ds_mux_util_fill_data_frame_hdr(&hdr, 1, DS_MUX_FRAME_UIH);
      hdr.length = static_cast<uint16_t>(len);
      if (len > 32767) {
        hdr.length = 32768;
        EXPECT_EQ(ds_mux_util_encode_frame(&c, &hdr), 1);
        // A refused chain is still the test's to release, and the pool count at the end depends on
        // it.
        dsm_free_packet(&c, kFile, __LINE__);
        continue;
      }
      ASSERT_EQ(ds_mux_util_encode_frame(&c, &hdr), 0) << len;
      bytes wire = bytes_of(&c);
      EXPECT_EQ(wire, mux_peer::frame(1, mux_peer::UIH, false, false, info)) << len;
      // The framing is two flags, address, control, FCS and one or two length octets: 127 bytes
      // become 133, and 128 become 135.
      EXPECT_EQ(wire.size(), len + (len <= 127 ? 6u : 7u));
    }
  });
}

TEST(DsMuxCodec, EncoderRefusesADlciAbove3AndTheValidatorDiscardsIt) {
  with_pools([] {
    ds_mux_frame_hdr hdr;
    ds_mux_util_fill_data_frame_hdr(&hdr, 4, DS_MUX_FRAME_UIH);
    dsm_item_type *c = nullptr;
    EXPECT_EQ(ds_mux_util_encode_frame(&c, &hdr), 1);
    dsm_free_packet(&c, kFile, __LINE__);
    ds_mux_io_rx_info rx{};
    dsm_item_type *in = chain_of(mux_peer::frame(4, mux_peer::UIH, false, false, {9}));
    // The decoder itself accepts DLCI 4. The bound of 3 is applied by the validator, so a caller
    // has to run it before acting on a decoded frame.
    EXPECT_EQ(ds_mux_util_decode_input(&in, &rx), 0);
    ds_mux_frame *f = ds_mux_util_dequeue_frame(&rx);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dlci, 4);
    EXPECT_FALSE(ds_mux_io_validate_frame(f));
    ds_mux_util_free_frame(f);
    ds_mux_util_reset_rx(&rx);
    // Only a DM, which refuses a channel, may name any DLCI of the address.
    for (uint8_t dlci : {4, 63}) {
      ds_mux_util_fill_frame_hdr(&hdr, dlci, DS_MUX_FRAME_DM, false, 1, false);
      ASSERT_EQ(ds_mux_util_encode_dm(&c, &hdr), 0);
      EXPECT_EQ(bytes_of(&c), mux_peer::frame(dlci, mux_peer::DM, true, true, {}));
    }
    ds_mux_util_fill_frame_hdr(&hdr, 4, DS_MUX_FRAME_UA, false, 1, false);
    // The wider DLCI range belongs to the frame type: a UA is refused here even though it goes
    // through the DM entry.
    EXPECT_EQ(ds_mux_util_encode_dm(&c, &hdr), 1);
    dsm_free_packet(&c, kFile, __LINE__);
  });
}

TEST(DsMuxCodec, ControlTableAndCommandResponseBit) {
  for (uint8_t t = 1; t <= 6; ++t) {
    uint8_t ctrl = ds_mux_util_frame_type_to_ctrl(t);
    EXPECT_EQ(ds_mux_util_ctrl_to_frame_type(ctrl), t);
    // 0x10 is the P/F bit, which must not change the type that is found.
    EXPECT_EQ(ds_mux_util_ctrl_to_frame_type(static_cast<uint8_t>(ctrl | 0x10)), t);
  }
  EXPECT_EQ(ds_mux_util_ctrl_to_frame_type(0x00), DS_MUX_FRAME_INVALID);
  EXPECT_EQ(ds_mux_util_data_frame_type(0), DS_MUX_FRAME_UIH);
  EXPECT_EQ(ds_mux_util_data_frame_type(1), DS_MUX_FRAME_UI);
  EXPECT_EQ(ds_mux_util_data_frame_type(2), DS_MUX_FRAME_INVALID);
  ds_mux_frame_hdr h;
  // With the initiator argument false, a response carries C/R 1 and a command carries 0. The bit
  // depends on role and direction together.
  ds_mux_util_fill_frame_hdr(&h, 0, DS_MUX_FRAME_UA, false, 1, false);
  EXPECT_EQ(h.cr, 1);  // a response from the responder
  ds_mux_util_fill_frame_hdr(&h, 0, DS_MUX_FRAME_UIH, true, 0, false);
  EXPECT_EQ(h.cr, 0);  // a command from the responder
}

}  // namespace
