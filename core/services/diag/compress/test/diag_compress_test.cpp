// The buffering modes as the host tool sees them: subsystem 18 command 517
// switches them, the stream then reaches the host as LZ4 block packets
// (checked with Debian's python3-lz4), circular buffering loses its oldest
// blocks, threshold buffering refuses and drains, and streaming resumes
// only once the compressed buffer is empty.
#include "diag_compress.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diag_compress_internal.h"
#include "diag_test_env.h"
#include "f3_msg.h"

namespace {

using dgt::bytes;

constexpr uint8_t kExtMsg = 0x79;
constexpr uint8_t kBlock = DIAG_CBUF_MAGIC;

bytes cmd517(uint8_t op, int value = -1) {
  bytes r = {75, 18, 0x05, 0x02, op};
  if (value >= 0) r.push_back(static_cast<uint8_t>(value));
  return r;
}

bytes ask(const bytes &request) {
  dgt::send(request);
  return dgt::wait_prefix({75, 18, 0x05, 0x02, request[4]});
}

void all_f3_masks_on() {
  bytes r = {125, 4, F3_SSID_DIAG, 0, F3_SSID_DIAG, 0, 0, 0};
  for (int i = 0; i < 4; i++) r.push_back(0xFF);
  dgt::send(r);
  ASSERT_FALSE(dgt::wait_prefix({125, 4}).empty());
}

uint16_t le16(const bytes &b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// The block packets the host got so far, in order.
std::vector<bytes> blocks() {
  std::vector<bytes> out;
  for (const bytes &p : dgt::host().packets)
    if (!p.empty() && p[0] == kBlock) out.push_back(p);
  return out;
}

// The packets of a decompressed block: {0x7E, 0x01, u16 length, payload, 0x7E} each.
std::vector<bytes> unframe(const bytes &plain) {
  std::vector<bytes> out;
  size_t at = 0;
  while (at + 5 <= plain.size()) {
    EXPECT_EQ(plain[at], 0x7E);
    EXPECT_EQ(plain[at + 1], 0x01);
    const size_t n = le16(plain, at + 2);
    if (at + 4 + n + 1 > plain.size()) break;
    out.emplace_back(plain.begin() + at + 4, plain.begin() + at + 4 + n);
    EXPECT_EQ(plain[at + 4 + n], 0x7E);
    at += 5 + n;
  }
  EXPECT_EQ(at, plain.size());
  return out;
}

// Checks a block packet's header and returns its LZ4 block.
bytes block_data(const bytes &p) {
  EXPECT_GE(p.size(), 7u);
  EXPECT_EQ(le16(p, 1), p.size() - 7);
  EXPECT_EQ(p[3], 1); // the block flag: the modem's feature mask is not in
  EXPECT_EQ(p[4], 0);
  EXPECT_EQ(le16(p, 5), 1);
  return bytes(p.begin() + 7, p.end());
}

// Debian's LZ4 for Python decompresses the block.
bytes python_lz4(const bytes &block) {
  const char *dir = getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/lz4_test_XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back(0);
  int fd = mkstemp(name.data());
  if (fd < 0) return {};
  EXPECT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 -c 'import lz4.block,sys; "
                                "sys.stdout.write(lz4.block.decompress(open(sys.argv[1],\"rb\").read(),"
                                "uncompressed_size=65536).hex())' ") +
                    name.data();
  FILE *p = popen(cmd.c_str(), "r");
  std::string hex;
  char chunk[4096];
  while (p && fgets(chunk, sizeof chunk, p)) hex += chunk;
  if (p) {
    EXPECT_EQ(pclose(p), 0);
  }
  unlink(name.data());
  bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

bytes lz4(const bytes &block) {
  bytes out(65536);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(block.data()), reinterpret_cast<char *>(out.data()),
                                    static_cast<int>(block.size()), static_cast<int>(out.size()));
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

uint32_t ext_arg(const bytes &p) { return p[20] | p[21] << 8 | p[22] << 16 | static_cast<uint32_t>(p[23]) << 24; }

// Incompressible input of n bytes, its first word the block's number.
bytes noise(uint32_t seed, size_t n) {
  bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &v : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  memcpy(b.data(), &seed, 4);
  return b;
}

uint32_t first_word(const bytes &b) { return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24; }

bool got_block_count(size_t n) {
  dgt::decode();
  return blocks().size() >= n;
}

void wait_blocks(size_t n) {
  for (int i = 0; i < 200 && !got_block_count(n); i++) dgt::idle(50);
}

TEST(DiagCompress, CircularModeBlocksDecodeWithDebiansLz4AndHoldTheStreamInOrder) {
  dgt::isolated([] {
    EXPECT_EQ(ask(cmd517(0, 2)), (bytes{75, 18, 0x05, 0x02, 0, 2}));
    all_f3_masks_on();
    for (uint32_t i = 0; i < 40; i++) F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "buffered message %d", i);
    dgt::idle(500);
    dgt::decode();
    // Nothing is streamed while buffering.
    for (const bytes &p : dgt::host().packets) EXPECT_NE(p[0], kExtMsg);
    EXPECT_TRUE(blocks().empty());
    EXPECT_EQ(ask(cmd517(6)), (bytes{75, 18, 0x05, 0x02, 6}));
    wait_blocks(1);
    std::vector<uint32_t> args;
    for (const bytes &p : blocks()) {
      const bytes plain = python_lz4(block_data(p));
      ASSERT_FALSE(plain.empty());
      EXPECT_EQ(plain, lz4(block_data(p)));
      for (const bytes &pkt : unframe(plain))
        if (pkt[0] == kExtMsg && std::string(reinterpret_cast<const char *>(&pkt[24])) == "buffered message %d")
          args.push_back(ext_arg(pkt));
    }
    ASSERT_EQ(args.size(), 40u);
    for (uint32_t i = 0; i < 40; i++) EXPECT_EQ(args[i], i);
    // Buffer use: empty again, nothing pending.
    EXPECT_EQ(ask(cmd517(8)), (bytes{75, 18, 0x05, 0x02, 8, 0, 0, 0, 0, 0}));
  });
}

TEST(DiagCompress, CircularModeLosesTheOldestBlocksAndCountsTheirBytes) {
  dgt::isolated([] {
    ASSERT_EQ(ask(cmd517(0, 2)).back(), 2);
    constexpr uint32_t kBlocks = 25;
    uint32_t sizes[kBlocks]; // record bytes stored up to each block
    for (uint32_t i = 0; i < kBlocks; i++) {
      bytes b = noise(i, 6000);
      ASSERT_TRUE(diag_compress_add(b.data(), static_cast<uint32_t>(b.size()), true));
      sizes[i] = diagcmp::g_cb.stored;
      ASSERT_LE(diag_compressed_buffer_used(), DIAG_COMPRESSED_BUF_SIZE);
    }
    bytes lost = ask(cmd517(7));
    ASSERT_EQ(lost.size(), 9u);
    const uint32_t lost_bytes = lost[5] | lost[6] << 8 | lost[7] << 16 | static_cast<uint32_t>(lost[8]) << 24;
    EXPECT_GT(lost_bytes, 0u);
    ask(cmd517(6));
    wait_blocks(1);
    dgt::idle(500);
    dgt::decode();
    const std::vector<bytes> got = blocks();
    ASSERT_FALSE(got.empty());
    // The newest blocks, in order, ending with the last one.
    const uint32_t first = kBlocks - static_cast<uint32_t>(got.size());
    for (size_t k = 0; k < got.size(); k++) EXPECT_EQ(first_word(lz4(block_data(got[k]))), first + k);
    // What was lost is exactly the records of the blocks that did not come.
    EXPECT_EQ(lost_bytes, sizes[first - 1]);
  });
}

TEST(DiagCompress, ThresholdModeRefusesAFullBufferDrainsAndThenStoresTheBlock) {
  dgt::isolated([] {
    ASSERT_EQ(ask(cmd517(0, 1)).back(), 1);
    uint32_t i = 0;
    for (; i < 20; i++) {
      bytes b = noise(i, 6000);
      if (!diag_compress_add(b.data(), static_cast<uint32_t>(b.size()), true)) break;
    }
    ASSERT_LT(i, 20u);
    EXPECT_EQ(diag_compress_pending(), 6000u); // the refused block waits
    EXPECT_EQ(diagcmp::g_cb.refused, 1u);
    EXPECT_EQ(diag_compressed_bytes_lost(), 0u);
    // The refusal forced a drain: everything stored reaches the host.
    wait_blocks(i);
    ASSERT_EQ(blocks().size(), i);
    for (uint32_t k = 0; k < i; k++) EXPECT_EQ(first_word(lz4(block_data(blocks()[k]))), k);
    EXPECT_TRUE(diag_compress_add(nullptr, 0, true));
    EXPECT_EQ(diag_compress_pending(), 0u);
  });
}

TEST(DiagCompress, StreamingResumesOnlyOnceTheCompressedBufferIsEmpty) {
  dgt::isolated([] {
    ASSERT_EQ(ask(cmd517(0, 1)).back(), 1);
    all_f3_masks_on();
    for (uint32_t i = 0; i < 5; i++) F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "before %d", i);
    dgt::idle(300);
    // Still below the high-water mark: kept. Back to streaming drains it first.
    EXPECT_EQ(ask(cmd517(0, 0)), (bytes{75, 18, 0x05, 0x02, 0, 0}));
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "after %d", 77);
    bytes p = dgt::wait_packet([](const bytes &b) { return b[0] == kExtMsg && ext_arg(b) == 77; });
    ASSERT_FALSE(p.empty());
    size_t block_at = SIZE_MAX, plain_at = SIZE_MAX;
    const auto &all = dgt::host().packets;
    for (size_t k = 0; k < all.size(); k++) {
      if (all[k][0] == kBlock && block_at == SIZE_MAX) block_at = k;
      if (all[k][0] == kExtMsg && plain_at == SIZE_MAX) plain_at = k;
    }
    ASSERT_NE(block_at, SIZE_MAX);
    EXPECT_LT(block_at, plain_at);
    EXPECT_EQ(diag_compressed_buffer_used(), 0u);
  });
}

TEST(DiagCompress, StreamingsBurstPauseLetsTheTaskGoOn) {
  dgt::isolated([] {
    ASSERT_EQ(ask(cmd517(0, 0)).back(), 0); // the streaming settings: a pause after each 16 KiB
    all_f3_masks_on();
    for (uint32_t round = 0; round < 4; round++) {
      for (uint32_t i = 0; i < 400; i++) F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "burst message %d", round * 400 + i);
      dgt::idle(5);
    }
    bytes last = dgt::wait_packet([](const bytes &b) { return b[0] == kExtMsg && ext_arg(b) == 1599; }, 5000);
    EXPECT_FALSE(last.empty());
    EXPECT_EQ(ask(cmd517(1)), (bytes{75, 18, 0x05, 0x02, 1, 0}));
  });
}

TEST(DiagCompress, CommandRefusesBadValuesAndReportsWhatIsInForce) {
  dgt::isolated([] {
    EXPECT_EQ(ask(cmd517(3)), (bytes{75, 18, 0x05, 0x02, 3, 95}));
    EXPECT_EQ(ask(cmd517(2, 95)).back(), 95);  // 95 or more is refused
    EXPECT_EQ(ask(cmd517(2, 60)).back(), 60);
    EXPECT_EQ(ask(cmd517(4, 60)).back(), 0);   // not below high water
    EXPECT_EQ(ask(cmd517(4, 59)).back(), 59);
    EXPECT_EQ(ask(cmd517(2, 59)).back(), 60);  // not above low water
    EXPECT_EQ(ask(cmd517(5)).back(), 59);
    EXPECT_EQ(ask(cmd517(0, 3)).back(), 0);    // no mode 3
    EXPECT_EQ(ask(cmd517(1)), (bytes{75, 18, 0x05, 0x02, 1, 0}));
    EXPECT_EQ(ask(cmd517(9)), (bytes{75, 18, 0x05, 0x02, 9}));
    dgt::send(cmd517(10, 0));
    EXPECT_EQ(dgt::wait_prefix({20}), (bytes{20, 75, 18, 0x05, 0x02, 10, 0}));
    dgt::send({75, 18, 0x05, 0x02});
    EXPECT_EQ(dgt::wait_prefix({21}), (bytes{21, 75, 18, 0x05, 0x02}));
    dgt::send(cmd517(0));
    EXPECT_EQ(dgt::wait_prefix({21}), (bytes{21, 75, 18, 0x05, 0x02, 0}));
  });
}

TEST(DiagCompress, RecordCheckKeepsTheReaderInsideTheRing) {
  alignas(4) uint8_t ring[32] = {};
  uint32_t next = 99;
  int send = 0;
  struct row {
    uint32_t pos;
    uint8_t state;
    uint16_t length;
    int rc;
    uint32_t next;
    int send;
  };
  const row rows[] = {
      {0, DIAG_CBUF_COMPLETE, 4, 0, 12, 1},   // 8 + 4
      {0, DIAG_CBUF_COMPLETE, 5, 0, 16, 1},   // aligned up
      {16, DIAG_CBUF_COMPLETE, 8, 0, 0, 1},   // exactly to the end: back to 0
      {16, DIAG_CBUF_COMPLETE, 9, -1, 0, 0},  // past the end
      {28, DIAG_CBUF_COMPLETE, 0, -1, 0, 0},  // no room for the header
      {8, DIAG_CBUF_SKIP, 4, 0, 20, 0},
      {28, DIAG_CBUF_FILLER, 0, 0, 0, 0},
      {4, DIAG_CBUF_FILLER, 0, 0, 8, 0},
      {12, DIAG_CBUF_WRAP, 0, 0, 0, 0},
      {0, DIAG_CBUF_WRITING, 0, 1, 0, 0},
      {0, DIAG_CBUF_SENT, 0, -1, 0, 0},       // never at the read position
      {0, 0x00, 0, -1, 0, 0},
      {2, DIAG_CBUF_FILLER, 0, -1, 0, 0},     // unaligned
      {32, DIAG_CBUF_FILLER, 0, -1, 0, 0},    // outside
  };
  for (const row &r : rows) {
    memset(ring, 0, sizeof ring);
    if (r.pos < sizeof ring) ring[r.pos] = r.state;
    if (r.pos + 3 < sizeof ring) {
      ring[r.pos + 2] = static_cast<uint8_t>(r.length);
      ring[r.pos + 3] = static_cast<uint8_t>(r.length >> 8);
    }
    EXPECT_EQ(diag_compressed_record_check(ring, sizeof ring, r.pos, &next, &send), r.rc) << r.pos << " " << +r.state;
    if (r.rc == 0) {
      EXPECT_EQ(next, r.next) << r.pos << " " << +r.state;
      EXPECT_EQ(send, r.send) << r.pos << " " << +r.state;
    }
  }
}

} // namespace
