// The Orvik codec: bit fields across byte edges, the number codes at their
// limits, the upload message byte for byte in its smallest form and its
// grouping, and the download messages (response blocks, reject causes,
// fields past the end).
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "loc_test_env.h"
#include "orvik_protocol.h"

namespace {

// The three widths add up to exactly 24 bits, so the buffer is full when the one-bit insert is
// tried. Laid end to end, 101, ten ones and 00000000001 give 10111111 11111000 00000001, which is
// BF F8 01: the first field written takes the highest bits.
TEST(OrvikBits, FieldsCrossByteEdgesKeepTheirNeighboursAndStopAtTheEnd) {
  uint8_t b[3];
  OrvikBitStream s;
  ASSERT_FALSE(orvik_bits_initialize_encode(&s, nullptr, 3));
  ASSERT_TRUE(orvik_bits_initialize_encode(&s, b, 3));
  ASSERT_TRUE(orvik_bits_insert(&s, 3, 0x5, true));      // 101
  ASSERT_TRUE(orvik_bits_insert(&s, 10, 0x3FF, true));   // ten ones across the first edge
  ASSERT_TRUE(orvik_bits_insert(&s, 11, 0x001, true));   // to the end exactly
  EXPECT_EQ(b[0], 0xBF);
  EXPECT_EQ(b[1], 0xF8);
  EXPECT_EQ(b[2], 0x01);
  EXPECT_FALSE(orvik_bits_insert(&s, 1, 1, true)) << "no bit left";
  // A patch through a saved cursor leaves the bits round it as they were.
  OrvikBitStream at = s;
  // The copied cursor is moved back to bit 3 of byte 0, just after the 101. Writing four zeros
  // there turns 10111111 into 10100001, or A1: the last bit belongs to the same ten-bit field but
  // lies outside the patch, so it stays set.
  at.byteOffset = 0;
  at.bitOffset = 3;
  ASSERT_TRUE(orvik_bits_insert(&at, 4, 0x0, false));
  EXPECT_EQ(b[0], 0xA1);
  EXPECT_EQ(at.bitOffset, 3) << "no advance";
  OrvikBitStream r;
  ASSERT_TRUE(orvik_bits_initialize_decode(&r, b, 3));
  uint64_t v = 0;
  ASSERT_TRUE(orvik_bits_extract(&r, 3, &v));
  EXPECT_EQ(v, 5u);
  // 3 + 21 uses up all 24 bits, so the one-bit read after it has nothing left and must fail.
  ASSERT_TRUE(orvik_bits_extract(&r, 21, &v));
  EXPECT_FALSE(orvik_bits_extract(&r, 1, &v));
  // A field may not run past 64 bits from its start in the byte.
  uint8_t big[16];
  ASSERT_TRUE(orvik_bits_initialize_encode(&s, big, 16));
  // One bit puts the cursor at bit 1 of its byte. From there 1 + 64 = 65 is refused though the
  // 16-byte buffer has room, while 1 + 63 = 64 fits. A width of zero is refused too.
  ASSERT_TRUE(orvik_bits_insert(&s, 1, 1, true));
  EXPECT_FALSE(orvik_bits_insert(&s, 64, 0, true));
  EXPECT_TRUE(orvik_bits_insert(&s, 63, 0, true));
  EXPECT_FALSE(orvik_bits_insert(&s, 0, 0, true));
}

// Each code is tried below, at and beyond its range, since the encoder clamps input instead of
// failing.
TEST(OrvikCodes, UncertaintyAltitudeAndObservationCodesAtTheirLimits) {
  const struct {
    double metres;
    uint8_t k;
  } unc[] = {{0, 1}, {1, 1}, {10, 8}, {100, 34}, {1000, 73}, {100000, 127}, {-5, 1}};
  // Uncertainty codes run from 1 to 127 here, with zero and negative metres both giving 1. The
  // code is rounded up: 1000 m becomes 73, which reads back as about 1025.9 m, so the decoded
  // radius is not smaller than the one put in.
  for (const auto &u : unc) EXPECT_EQ(orvik_unc_code(u.metres), u.k) << u.metres;
  EXPECT_NEAR(orvik_unc_metres(73), 1025.9, 0.1);
  // The altitude code is metres plus 500, rounded and held to 0..16383. So 10.5 gives 510.5 and
  // then 511, while -500 and 15883 land exactly on the two ends.
  EXPECT_EQ(orvik_altitude_code(-600), 0);
  EXPECT_EQ(orvik_altitude_code(20000), 16383);
  EXPECT_EQ(orvik_altitude_code(10.5), 511);
  EXPECT_EQ(orvik_altitude_code(-500), 0);
  EXPECT_EQ(orvik_altitude_code(15883), 16383);
  // This code is the value plus 28800, held to 0..57600: -5 becomes 28795, and 30000 stops at the
  // top.
  EXPECT_EQ(orvik_obs_value16_code(-30000), 0);
  EXPECT_EQ(orvik_obs_value16_code(30000), 57600);
  EXPECT_EQ(orvik_obs_value16_code(-5), 28795);
}

// Owns everything one codec context points at. The context holds addresses of this object's own
// members, so an Upload must not be copied: a copy's context would still point into the first.
// Tests that need the same input copy a single list into a fresh Upload.
struct Upload {
  OrvikWwanDataServiceRequest req{};
  OrvikWwanCellIdList cells{};
  OrvikWwanBsObsList obs{};
  OrvikWwanDownloadData result{};
  OrvikProtocolContext c;
  Upload() {
    c.pseudoClientId = 0x0102030405060708ull;
    c.serviceRequest = &req;
    c.cellList = &cells;
    c.obsList = &obs;
    c.result = &result;
  }
  // Both frees run for each Upload, including one that only encoded, only decoded or failed half
  // way, so the two calls must accept a context in any of those states.
  ~Upload() {
    orvik_prot_free_encode(&c);
    orvik_prot_free_decode(&c);
  }
  // An empty vector means failure; a real message can't be empty because it starts with its
  // length. The bytes are copied out because the destructor frees the encoder's state.
  std::vector<uint8_t> encode() {
    if (!orvik_prot_initialize_encode(&c) || !orvik_prot_encode_upload(&c)) return {};
    return std::vector<uint8_t>(c.encoder->buffer, c.encoder->buffer + c.encoder->messageLength);
  }
};

TEST(OrvikUpload, TheSmallestMessageIsThirtyFourBytesAsLaidOut) {
  loct::boot([] {
    Upload u;
    u.req.orvikClientSwMajorVersion = 2;
    u.req.orvikClientSwMinorVersion = 7;
    u.cells.count = 1;
    u.cells.cells[0] = {5, 0x1234, 0x5678, 0x9ABC, 0xDEADBEEF};
    // The lengths count themselves. The total is 2 + 1 + 15 + 16 = 34 (0x22), and each element's
    // length covers its own tag and length bytes: 15 (0x0F) for the client information and 16
    // (0x10) for the request data, made of 5 bytes of tag, length and masks and 11 for the cell.
    const std::vector<uint8_t> want = {
        0x00, 0x22, 0x04,                                            // length, header
        0x01, 0x00, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0x00, 2, 7,  // client information
        0x02, 0x00, 0x10, 0x03, 0x00,                                // request data: masks
        0x05, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(u.encode(), want);
  });
}

TEST(OrvikUpload, CellsSharingTheirGroupIdsGoInOneGroupInListOrder) {
  loct::boot([] {
    Upload u;
    u.cells.count = 3;
    // All three share the ids 1, 2, 3, so only the type tells the groups apart. The third cell has
    // to join the first group across the second, which fails if only neighbours are compared.
    u.cells.cells[0] = {5, 1, 2, 3, 100};
    u.cells.cells[1] = {6, 1, 2, 3, 200};
    u.cells.cells[2] = {5, 1, 2, 3, 300};
    const std::vector<uint8_t> m = u.encode();
    ASSERT_FALSE(m.empty());
    const size_t at = 2 + 1 + 15;  // the request-data element
    EXPECT_EQ(m[at + 3], 0x09) << "request mask";
    EXPECT_EQ(m[at + 5], 2) << "two groups";
    // One group is its type, three 16-bit ids, a count and then a 32-bit id per cell. The closing
    // 1, 44 is 300, as 256 + 44.
    const std::vector<uint8_t> first = {5, 0, 1, 0, 2, 0, 3, 2, 0, 0, 0, 100, 0, 0, 1, 44};
    EXPECT_TRUE(std::equal(first.begin(), first.end(), m.begin() + at + 6)) << "type 5 with 100 then 300";
    EXPECT_EQ(m.size(), (size_t)((m[0] << 8) | m[1]));
  });
}

TEST(OrvikUpload, AnObservationCarriesItsPositionCodesAndItsMissingFieldsStopTheMessage) {
  loct::boot([] {
    Upload u;
    u.obs.count = 1;
    OrvikWwanBsObs &o = u.obs.obs[0];
    o = {};
    o.validMask = ORVIK_OBS_LATITUDE | ORVIK_OBS_LONGITUDE | ORVIK_OBS_HOR_UNC | ORVIK_OBS_ALTITUDE;
    o.airInterfaceType = 5;
    o.latitude = -33.5;
    o.longitude = 151.25;
    o.horUnc = 100;
    o.altitude = 10.5;
    o.obsValue16 = -5;
    o.obsValue32 = 0xA1B2C3D4;
    const std::vector<uint8_t> m = u.encode();
    ASSERT_FALSE(m.empty());
    const size_t obsAt = 2 + 1 + 15 + 5 + 11;  // masks, then the cell's ids
    EXPECT_EQ(m[obsAt], 0x09) << "altitude and location source";
    const int32_t lat = (m[obsAt + 1] << 16) | (m[obsAt + 2] << 8) | m[obsAt + 3];
    // Latitude is sent as a signed 24-bit count of 180/2^24 degree steps: -33.5 * 2^24 / 180 is
    // about -3122426.3, sent as -3122426. The mask compares the low 24 bits, since the value put
    // together from three bytes has no sign extension.
    EXPECT_EQ(lat, (int32_t)((-3122426) & 0xFFFFFF));
    EXPECT_EQ(m[obsAt + 7], 34) << "100 m";
    EXPECT_EQ((m[obsAt + 8] << 8) | m[obsAt + 9], 511);
    // The first ten bytes of the observation are its mask, three for latitude, three for
    // longitude, one for uncertainty and two for altitude. Six more bytes, not checked here, come
    // before the tail.
    const size_t tail = obsAt + 10 + 6;
    EXPECT_EQ((m[tail] << 8) | m[tail + 1], 28795);
    EXPECT_EQ(m[tail + 2], 2);
    EXPECT_EQ(m[tail + 3], 0xA1);
    // Only the valid bit goes; horUnc still holds 100. The encoder must go by the mask, not by the
    // value.
    o.validMask &= ~ORVIK_OBS_HOR_UNC;
    Upload v;
    v.obs = u.obs;
    EXPECT_TRUE(v.encode().empty()) << "no horizontal uncertainty: no message";
  });
}

// Builds a message from pairs of width and value, where a width of 0 means align to the next byte.
// The buffer holds 256 bytes and the insert results are ignored, so a longer list of fields would
// lose its end without a sign.
std::vector<uint8_t> bits_of(const std::vector<std::pair<uint32_t, uint64_t>> &fields) {
  std::vector<uint8_t> b(256);
  OrvikBitStream s;
  orvik_bits_initialize_encode(&s, b.data(), (uint32_t)b.size());
  for (const auto &f : fields) {
    if (f.first == 0)
      orvik_bits_align(&s);
    else
      orvik_bits_insert(&s, f.first, f.second, true);
  }
  uint32_t used = 0;
  orvik_bits_get_position(&s, nullptr, &used);
  b.resize(used);
  return b;
}

TEST(OrvikDownload, AResponseGivesControlsCellsAndRegionsAndARejectBlacklists) {
  loct::boot([] {
    Upload u;
    // The leading length is left at zero and the decode still succeeds, so the size argument is
    // what bounds the message. In the block mask 0x0B, bit 0x01 announces the controls, 0x02 the
    // cell lists and 0x08 the regions.
    const auto response = bits_of({{16, 0}, {0, 0}, {8, 0x81}, {16, 0}, {8, 0x0B},
                                   // controls
                                   {8, 7}, {4, 3}, {8, 9}, {4, 5}, {8, 30}, {8, 12},
                                   // one list of two cells
                                   {8, 1}, {8, 5}, {16, 1}, {16, 2}, {16, 3}, {8, 2},
                                   {8, 0x03}, {32, 77}, {8, 0x01}, {24, (uint64_t)(-3122426) & 0xFFFFFF}, {24, 100},
                                   {8, 73}, {16, 42}, {0, 0},
                                   {8, 0x01}, {32, 78}, {0, 0},
                                   // regions
                                   {8, 4}, {8, 1}, {8, 1}, {12, 310}, {12, 26}, {0, 0}, {0, 0}});
    ASSERT_TRUE(orvik_prot_decode_download(&u.c, response.data(), (uint32_t)response.size()));
    // The interval travels in minutes and is stored in seconds: 30 * 60 = 1800.
    EXPECT_EQ(u.result.minTimeBtwRequests, 1800);
    EXPECT_EQ(u.result.maxNumRequestsPerDay, 12);
    ASSERT_EQ(u.result.numCells, 2u) << "both cells of the one list";
    EXPECT_EQ(u.result.cells[0].id4, 77u);
    EXPECT_NEAR(u.result.cells[0].latitude, -33.5, 1e-4);
    EXPECT_NEAR(u.result.cells[0].horUnc, 1025.9, 0.1);
    EXPECT_EQ(u.result.cells[0].altitude, 42.0f);
    EXPECT_EQ(u.result.cells[0].validMask, ORVIK_CELL_ALTITUDE_VALID);
    EXPECT_EQ(u.result.cells[1].id4, 78u);
    EXPECT_EQ(u.result.numRestrictedRegions, 1u);
    EXPECT_EQ(u.result.regions[0].mcc, 310u);
    EXPECT_EQ(u.result.regions[0].mnc, 26u);
    // Cut anywhere, the decode fails.
    for (size_t n = 1; n < response.size(); n++) {
      // Each cut gets a fresh Upload, so no result or decoder state carries over from the shorter
      // one before it.
      Upload v;
      EXPECT_FALSE(orvik_prot_decode_download(&v.c, response.data(), (uint32_t)n)) << n;
    }

    const struct {
      uint8_t cause;
      int64_t days;
    } causes[] = {{3, 30}, {4, 90}, {5, 365}, {6, 0}};
    for (const auto &k : causes) {
      Upload v;
      // A fixed clock makes the end time exact: cause 3 gives 1000 + 30 * 86400 = 2593000. Cause 6
      // sets no blacklist, and the field stays 0 rather than becoming the current time.
      v.c.nowSecs = 1000;
      const auto reject = bits_of({{16, 0}, {0, 0}, {8, 0x82}, {16, 0}, {8, 0}, {8, k.cause}, {8, 2}, {8, 'n'}, {8, 'o'}});
      ASSERT_TRUE(orvik_prot_decode_download(&v.c, reject.data(), (uint32_t)reject.size()));
      EXPECT_EQ(v.c.blacklistUntilSecs, k.days ? 1000 + k.days * 86400 : 0) << (int)k.cause;
      EXPECT_STREQ(v.c.rejectText, "no");
      EXPECT_EQ(v.result.numCells, 0u);
    }
    Upload w;
    const auto other = bits_of({{16, 0}, {8, 0x83}});
    EXPECT_FALSE(orvik_prot_decode_download(&w.c, other.data(), (uint32_t)other.size()));
  });
}

TEST(OrvikDownload, ASingleCellTakesTheRequestsIdsAndItsRemovalBitLeavesNone) {
  loct::boot([] {
    Upload u;
    u.cells.count = 1;
    u.cells.cells[0] = {5, 1, 2, 3, 4};
    // The message carries id 99 for the cell while the request asked for 4. A single cell answers
    // the cell that was asked about, so its identity comes from the request's list.
    auto single = bits_of({{16, 0}, {0, 0}, {8, 0x81}, {16, 0}, {8, 0x10}, {8, 0x03}, {32, 99}, {8, 0}, {24, 0},
                           {24, 0}, {8, 1}, {0, 0}});
    ASSERT_TRUE(orvik_prot_decode_download(&u.c, single.data(), (uint32_t)single.size()));
    ASSERT_EQ(u.result.numCells, 1u);
    EXPECT_EQ(u.result.cells[0].id4, 4u) << "the request's id4 stays";
    Upload v;
    v.cells = u.cells;
    auto removed = bits_of({{16, 0}, {0, 0}, {8, 0x81}, {16, 0}, {8, 0x10}, {8, 0x04}, {8, 0}, {0, 0}});
    // A removal is a valid answer: the decode succeeds and the list is empty, which a caller must
    // tell apart from a failed decode.
    ASSERT_TRUE(orvik_prot_decode_download(&v.c, removed.data(), (uint32_t)removed.size()));
    EXPECT_EQ(v.result.numCells, 0u);
  });
}

// More cells than the record holds: refused, never written past it.
TEST(OrvikDownload, MoreThanTenCellsOrTwentyRegionsAreRefused) {
  loct::boot([] {
    std::vector<std::pair<uint32_t, uint64_t>> f = {{16, 0}, {0, 0}, {8, 0x81}, {16, 0}, {8, 0x02},
                                                    {8, 1}, {8, 5}, {16, 1}, {16, 2}, {16, 3}, {8, 11}};
    // Eleven complete cells follow the count of 11, each in the short form of mask and id, so the
    // refusal is due to the number of cells and not to a message that ends early.
    for (int i = 0; i < 11; i++) {
      f.push_back({8, 0x01});
      f.push_back({32, (uint64_t)i});
    }
    Upload u;
    const auto m = bits_of(f);
    EXPECT_FALSE(orvik_prot_decode_download(&u.c, m.data(), (uint32_t)m.size()));
    Upload v;
    const auto r = bits_of({{16, 0}, {0, 0}, {8, 0x81}, {16, 0}, {8, 0x08}, {8, 1}, {8, 21}});
    EXPECT_FALSE(orvik_prot_decode_download(&v.c, r.data(), (uint32_t)r.size()));
  });
}

}  // namespace
