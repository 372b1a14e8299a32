// BAM driver tests on the BLSP BAM model: rings, bulk cutting, descriptor
// rules, completion by poll and by interrupt, shared attach, the core dump.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "bam_env.h"
#include "bam_internal.h"
#include "board_bam.h"
#include "sysdrv_test_env.h"
#include "vekt.h"

namespace {

using bmt::ram;

struct attached {
  bam_handle h = 0;
  attached() {
    bam_config_type c = bmt::blsp_config();
    h = bam_init(&c, nullptr);
  }
  ~attached() {
    if (h) bam_deinit(h, 0);
  }
};

TEST(Bam, BulkOf65535BytesQueuesThreeDescriptorsAndSubmitsOnce) {
  bmt::run([] {
    attached a;
    ASSERT_NE(a.h, 0u);
    ram ring(64), data(65535);
    for (uint32_t i = 0; i < 65535; i++) data.bytes()[i] = (uint8_t)(i * 7);
    board_bam_hold(BAM_BLSP1_PA, 0, 1);
    bam_pipe_config_type cfg = bmt::system_pipe(ring, 64, BAM_DIR_CONSUMER, BAM_O_EOT);
    bam_pipe_handle p = bam_pipe_init(a.h, 0, &cfg, nullptr);
    ASSERT_NE(p, 0u);
    EXPECT_EQ(bam_pipe_getfreecount(p), 7u);
    ASSERT_EQ(bam_pipe_bulktransfer(p, data.pa, 65535, BAM_IOVEC_FLAG_EOT | BAM_IOVEC_FLAG_INT, 0x55), BAM_SUCCESS);
    const uint32_t *d = ring.words();
    EXPECT_EQ(d[0], data.pa);
    EXPECT_EQ(d[1], 32767u);
    EXPECT_EQ(d[2], data.pa + 32767);
    EXPECT_EQ(d[3], 32767u);
    EXPECT_EQ(d[4], data.pa + 65534);
    EXPECT_EQ(d[5], 1u | BAM_DESC_EOT | BAM_DESC_INT);
    EXPECT_EQ(d[6], 0u);
    EXPECT_EQ(bam_pipe_getfreecount(p), 4u);
    // Told once, after the last piece: the engine sees all three together.
    EXPECT_EQ(bamcore_write_offset(BAM_BLSP1_PA, 0), 24u);
    board_bam_hold(BAM_BLSP1_PA, 0, 0);
    std::vector<uint8_t> seen(65535);
    EXPECT_EQ(board_bam_sink_take(BAM_BLSP1_PA, 0, seen.data(), 65535), 65535u);
    EXPECT_EQ(memcmp(seen.data(), data.bytes(), 65535), 0);
    bam_result_type r{};
    EXPECT_EQ(bam_pipe_poll(p, &r), BAM_SUCCESS);
    EXPECT_EQ(r.event, (uint32_t)BAM_EVENT_EOT);
    EXPECT_EQ(r.accum, 65535u);
    EXPECT_EQ(r.user_data, 0x55u);
    // Nothing for a size of 0; too few slots refuses the whole buffer.
    EXPECT_EQ(bam_pipe_bulktransfer(p, data.pa, 0, 0, 0), BAM_SUCCESS);
    EXPECT_EQ(bam_pipe_bulktransfer(p, data.pa, 8 * 32767, 0, 0), BAM_NO_DESCRIPTORS);
    EXPECT_EQ(bam_pipe_bulktransfer(p, data.pa, 100, BAM_IOVEC_FLAG_CMD, 0), BAM_FAILED);
    EXPECT_EQ(bam_pipe_deinit(p), BAM_SUCCESS);
  });
}

TEST(Bam, SixteenByteRingHoldsOneDescriptorUntilRetired) {
  bmt::run([] {
    attached a;
    ram ring(16), buf(32);
    bam_pipe_config_type cfg = bmt::system_pipe(ring, 16, BAM_DIR_CONSUMER, BAM_O_DESC_DONE);
    bam_pipe_handle p = bam_pipe_init(a.h, 1, &cfg, nullptr);
    ASSERT_NE(p, 0u);
    EXPECT_EQ(bam_pipe_getfreecount(p), 1u);
    EXPECT_EQ(bam_pipe_transfer(p, buf.pa, 4, BAM_IOVEC_FLAG_INT, 1), BAM_SUCCESS);
    EXPECT_EQ(bam_pipe_transfer(p, buf.pa, 4, BAM_IOVEC_FLAG_INT, 2), BAM_FAILED);
    EXPECT_TRUE(sdt::has_line(sdt::read_log("BAM"),
                              "bami_pipe_transfer_no_lock:BAM 0x7884000:BAM out of descriptors next_Write_offset: 0, "
                              "acked_offset 0 \n"));
    bam_result_type r{};
    bam_pipe_poll(p, &r);
    EXPECT_EQ(r.event, (uint32_t)BAM_EVENT_DESC_DONE);
    EXPECT_EQ(r.user_data, 1u);
    EXPECT_EQ(bam_pipe_isempty(p), 1u);
    EXPECT_EQ(bam_pipe_transfer(p, buf.pa, 4, BAM_IOVEC_FLAG_INT, 2), BAM_SUCCESS);
    bam_pipe_deinit(p);
  });
}

TEST(Bam, DescriptorFlagRulesRefuseBeforeWriting) {
  struct rule {
    uint16_t before;  // 0xFFFF: no descriptor before
    uint16_t flags;
    uint32_t result;
  };
  const rule rules[] = {
      {0xFFFF, BAM_IOVEC_FLAG_CMD, BAM_SUCCESS},
      {0, BAM_IOVEC_FLAG_CMD, BAM_FAILED},
      {BAM_IOVEC_FLAG_NWD | BAM_IOVEC_FLAG_EOT, BAM_IOVEC_FLAG_CMD, BAM_SUCCESS},
      {BAM_IOVEC_FLAG_CMD, BAM_IOVEC_FLAG_CMD, BAM_SUCCESS},
      {0xFFFF, BAM_IOVEC_FLAG_CMD | BAM_IOVEC_FLAG_EOT, BAM_FAILED},
      {0xFFFF, BAM_IOVEC_FLAG_NWD, BAM_FAILED},
      {0xFFFF, BAM_IOVEC_FLAG_CMD | BAM_IOVEC_FLAG_IMM, BAM_FAILED},
  };
  bmt::run([&] {
    attached a;
    ram ring(64), buf(64);
    for (const rule &r : rules) {
      memset(ring.bytes(), 0, 64);
      bam_pipe_config_type cfg = bmt::system_pipe(ring, 64, BAM_DIR_CONSUMER, 0);
      board_bam_hold(BAM_BLSP1_PA, 2, 1);
      bam_pipe_handle p = bam_pipe_init(a.h, 2, &cfg, nullptr);
      ASSERT_NE(p, 0u);
      if (r.before != 0xFFFF) {
        ASSERT_EQ(bam_pipe_transfer(p, buf.pa, 16, r.before, 0), BAM_SUCCESS);
      }
      uint32_t free_before = bam_pipe_getfreecount(p);
      EXPECT_EQ(bam_pipe_transfer(p, buf.pa, 16, r.flags, 0), r.result) << "flags 0x" << std::hex << r.flags;
      if (r.result != BAM_SUCCESS) {
        EXPECT_EQ(bam_pipe_getfreecount(p), free_before);
      }
      bam_pipe_deinit(p);
    }
    board_bam_hold(BAM_BLSP1_PA, 2, 0);
  });
}

TEST(Bam, CompletionReportsOnlyEnabledEventsWithSummedBytes) {
  bmt::run([] {
    attached a;
    ram ring(64), buf(64);
    bam_pipe_config_type cfg = bmt::system_pipe(ring, 64, BAM_DIR_CONSUMER, 0);
    bam_pipe_handle p = bam_pipe_init(a.h, 3, &cfg, nullptr);
    for (int i = 0; i < 3; i++) bam_pipe_transfer(p, buf.pa, 4, BAM_IOVEC_FLAG_INT | BAM_IOVEC_FLAG_EOT, 9);
    bam_result_type r{};
    bam_pipe_poll(p, &r);
    EXPECT_EQ(r.event, (uint32_t)BAM_EVENT_INVALID);  // neither option bit 0 nor 5
    bam_pipe_deinit(p);
    cfg = bmt::system_pipe(ring, 64, BAM_DIR_CONSUMER, BAM_O_EOT);
    p = bam_pipe_init(a.h, 3, &cfg, nullptr);
    bam_pipe_transfer(p, buf.pa, 3, 0, 1);
    bam_pipe_transfer(p, buf.pa, 5, 0, 2);
    bam_pipe_transfer(p, buf.pa, 7, BAM_IOVEC_FLAG_EOT, 3);
    r = bam_result_type{};
    bam_pipe_poll(p, &r);
    EXPECT_EQ(r.event, (uint32_t)BAM_EVENT_EOT);
    EXPECT_EQ(r.accum, 15u);
    EXPECT_EQ(r.user_data, 3u);
    r = bam_result_type{};
    bam_pipe_poll(p, &r);
    EXPECT_EQ(r.event, (uint32_t)BAM_EVENT_INVALID);
    bam_pipe_deinit(p);
  });
}

vekt_signal_t g_done;
std::vector<bam_result_type> g_results;
void on_result(bam_result_type r) {
  g_results.push_back(r);
  vekt_signal_set(&g_done, 1);
}

TEST(Bam, ProducerInterruptDeliversFilledDescriptorsOnTheDeferredThread) {
  bmt::run([] {
    attached a;
    vekt_signal_init(&g_done);
    g_results.clear();
    ram ring(64), buf(64);
    bam_pipe_config_type cfg = bmt::system_pipe(ring, 64, BAM_DIR_PRODUCER, BAM_O_EOT | BAM_O_DESC_DONE | BAM_O_ERROR);
    bam_callback_type cb = {on_result, 0x77};
    bam_pipe_handle p = bam_pipe_init(a.h, 4, &cfg, &cb);
    ASSERT_NE(p, 0u);
    ASSERT_EQ(bam_pipe_transfer(p, buf.pa, 8, BAM_IOVEC_FLAG_INT, 11), BAM_SUCCESS);
    ASSERT_EQ(bam_pipe_transfer(p, buf.pa + 8, 32, 0, 12), BAM_SUCCESS);
    const uint8_t in[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    board_bam_produce(BAM_BLSP1_PA, 4, in, sizeof in, 1);
    vekt_signal_wait(&g_done, 1, VEKT_SIGNAL_ANY);
    ASSERT_EQ(g_results.size(), 2u);
    EXPECT_EQ(g_results[0].event, (uint32_t)BAM_EVENT_DESC_DONE);
    EXPECT_EQ(g_results[0].cb_data, 0x77u);
    EXPECT_EQ(g_results[0].user_data, 11u);
    EXPECT_EQ(g_results[1].event, (uint32_t)BAM_EVENT_EOT);
    EXPECT_EQ(g_results[1].desc_word & 0xFFFF, 4u);  // the short descriptor as written back
    EXPECT_EQ(memcmp(buf.bytes(), in, 12), 0);
    // An error status reaches the callback as an event and is kept.
    g_results.clear();
    vekt_signal_clear(&g_done, 1);
    board_bam_raise(BAM_BLSP1_PA, 4, 0x10);
    vekt_signal_wait(&g_done, 1, VEKT_SIGNAL_ANY);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0].event, (uint32_t)BAM_EVENT_ERROR);
    bam_pipe_deinit(p);
    vekt_signal_destroy(&g_done);
  });
}

TEST(Bam, AttachRefusesUnknownAndSharesMatchingConfigurations) {
  bmt::run([] {
    bam_config_type unknown{};
    unknown.bam_pa = 0x12340000;
    EXPECT_EQ(bam_init(&unknown, nullptr), 0u);
    bam_config_type c1 = bmt::blsp_config(), c2 = bmt::blsp_config(), c3 = bmt::blsp_config();
    bam_handle h1 = bam_init(&c1, nullptr);
    bam_handle h2 = bam_init(&c2, nullptr);
    ASSERT_NE(h1, 0u);
    ASSERT_NE(h2, 0u);
    c3.sum_thresh = 16;
    EXPECT_EQ(bam_init(&c3, nullptr), 0u);
    EXPECT_EQ(bam_deinit(h1, 0), BAM_SUCCESS);
    bam_info_type info{};
    ASSERT_EQ(bam_get_info(h2, &info), BAM_SUCCESS);
    EXPECT_EQ(info.num_pipes, BOARD_BAM_BLSP1_PIPES);
    EXPECT_EQ(info.max_desc_size, 32767u);
    ram ring(64);
    bam_pipe_config_type cfg = bmt::system_pipe(ring, 64, BAM_DIR_CONSUMER, 0);
    bam_pipe_handle p = bam_pipe_init(h2, 5, &cfg, nullptr);
    ASSERT_NE(p, 0u);
    EXPECT_EQ(bam_pipe_init(h2, 5, &cfg, nullptr), 0u);
    EXPECT_EQ(bam_pipe_init(h2, BOARD_BAM_BLSP1_PIPES, &cfg, nullptr), 0u);
    cfg.desc_base_pa = 0x1004;
    EXPECT_EQ(bam_pipe_init(h2, 6, &cfg, nullptr), 0u);
    bam_pipe_deinit(p);
    EXPECT_EQ(bam_deinit(h2, 0), BAM_SUCCESS);
  });
}

// A kernel run that ended with a device attached and a pipe open, as a
// power-off leaves them, is none of the next run's business: there the same
// device is attached afresh, the same pipe opens and carries data, and no
// block of the new heap, laid out as the old one was, is written by the
// driver through what it kept of the old.
TEST(Bam, ANewKernelRunStartsWithNoDeviceOrPipeOfTheRunBefore) {
  static constexpr uint32_t kEarlier = 65536;
  bam_drv_reset_state();
  for (int run = 0; run < 2; run++)
    bmt::run_as_power_on([run] {
      // Where the first run's driver had its records, the second run's
      // heap has this block.
      ram earlier(run == 1 ? kEarlier : 8);
      bam_config_type c = bmt::blsp_config();
      bam_handle h = bam_init(&c, nullptr);
      ASSERT_NE(h, 0u) << "run " << run;
      ram ring(64), data(16);
      memset(data.bytes(), 0x30 + run, 16);
      bam_pipe_config_type cfg = bmt::system_pipe(ring, 64, BAM_DIR_CONSUMER, BAM_O_EOT);
      bam_pipe_handle p = bam_pipe_init(h, 3, &cfg, nullptr);
      ASSERT_NE(p, 0u) << "run " << run;
      EXPECT_EQ(bam_pipe_getfreecount(p), 7u) << "run " << run;
      ASSERT_EQ(bam_pipe_transfer(p, data.pa, 16, BAM_IOVEC_FLAG_EOT, 1), BAM_SUCCESS) << "run " << run;
      uint8_t seen[16] = {};
      EXPECT_EQ(board_bam_sink_take(BAM_BLSP1_PA, 3, seen, sizeof seen), 16u) << "run " << run;
      EXPECT_EQ(memcmp(seen, data.bytes(), 16), 0) << "run " << run;
      if (run == 0) return;  // the first run ends as a power-off: nothing let go
      const std::vector<uint8_t> zeros(kEarlier);
      EXPECT_EQ(memcmp(earlier.bytes(), zeros.data(), zeros.size()), 0) << "the old run's device table was written";
      EXPECT_EQ(bam_pipe_deinit(p), BAM_SUCCESS);
      EXPECT_EQ(bam_deinit(h, 0), BAM_SUCCESS);
      EXPECT_EQ(bam_drv_deinit(), BAM_SUCCESS);
    });
}

TEST(Bam, CoreDumpOfOneSystemPipeNeeds412Bytes) {
  bmt::run([] {
    attached a;
    ram ring(64), dump(512);
    bam_pipe_config_type cfg = bmt::system_pipe(ring, 64, BAM_DIR_CONSUMER, 0);
    bam_pipe_handle p = bam_pipe_init(a.h, 7, &cfg, nullptr);
    bam_coredump_config_type d{dump.pa, 411, 1u << 7, 0, 0, 0, 0, 0};
    EXPECT_EQ(bam_core_dump(a.h, &d), BAM_DUMP_TOO_SMALL);
    d.buf_size = 412;
    ASSERT_EQ(bam_core_dump(a.h, &d), BAM_SUCCESS);
    const uint32_t *w = dump.words();
    EXPECT_EQ(w[0], 0x00010102u);
    EXPECT_EQ(w[1], 1u << 7);
    EXPECT_EQ(w[6], 1u);                    // BAM record marker
    EXPECT_EQ(w[7], BAM_BLSP1_PA);
    EXPECT_EQ(w[6 + 11], BOARD_BAM_BLSP1_PIPES);  // register 0x1008
    const uint32_t *pr = w + (24 + 268) / 4;
    EXPECT_EQ(pr[0], 2u);
    EXPECT_EQ(pr[1], 7u);
    EXPECT_EQ(pr[2 + 11], ring.pa);  // descriptor FIFO address register
    EXPECT_EQ(pr[24], 0u);
    EXPECT_EQ(pr[28], dump.pa + 24);
    bam_pipe_deinit(p);
  });
}

bam_pipe_config_type bam2bam_pipe(const ram &ring, const ram &data, uint8_t dir, uint32_t peer_pa, uint32_t peer) {
  bam_pipe_config_type c{};
  c.dir = dir;
  c.mode = BAM_MODE_BAM2BAM;
  c.desc_base_pa = ring.pa;
  c.desc_size = 64;
  c.data_base_pa = data.pa;
  c.data_base_va = data.pa;
  c.data_size = 128;
  c.peer_base_pa = peer_pa;
  c.peer_pipe_num = peer;
  return c;
}

// A BAM-to-BAM pipe in the peer-pipe mask brings its peer pipe's record and
// the FIFO copies; a peer BAM this driver has not mapped costs room but gets
// no record.
TEST(Bam, CoreDumpWritesPeerPipeRecordsAndFifoCopies) {
  bmt::run([] {
    attached a;
    ram ring20(64), data20(128), ring21(64), data21(128), ring22(64), data22(128), dump(1040), descs(256), datas(256);
    for (uint32_t i = 0; i < 32; i++) data20.bytes()[i] = (uint8_t)(i + 1);
    bam_pipe_config_type c20 = bam2bam_pipe(ring20, data20, BAM_DIR_PRODUCER, BAM_BLSP1_PA, 21);
    bam_pipe_config_type c21 = bam2bam_pipe(ring21, data21, BAM_DIR_CONSUMER, BAM_BLSP1_PA, 20);
    constexpr uint32_t kUnmapped = 0x07904000u;
    bam_pipe_config_type c22 = bam2bam_pipe(ring22, data22, BAM_DIR_PRODUCER, kUnmapped, 3);
    bam_pipe_handle p20 = bam_pipe_init(a.h, 20, &c20, nullptr), p21 = bam_pipe_init(a.h, 21, &c21, nullptr),
                    p22 = bam_pipe_init(a.h, 22, &c22, nullptr);
    ASSERT_TRUE(p20 && p21 && p22);
    // Pipes 20 and 22 with their peers: 4 pipe records and 2 BAM records.
    const uint32_t need = 24 + 2 * 268 + 4 * 120;
    bam_coredump_config_type d{dump.pa, need - 1, (1u << 20) | (1u << 22), (1u << 20) | (1u << 22),
                               descs.pa, 256, datas.pa, 256};
    EXPECT_EQ(bam_core_dump(a.h, &d), BAM_DUMP_TOO_SMALL);
    d.buf_size = need;
    ASSERT_EQ(bam_core_dump(a.h, &d), BAM_SUCCESS);
    const uint32_t *w = dump.words();
    EXPECT_EQ(w[6], 1u);
    EXPECT_EQ(w[7], BAM_BLSP1_PA);
    // The unmapped peer BAM has no record: the pipe records follow this BAM's.
    const uint32_t *pr = w + (24 + 268) / 4;
    ASSERT_EQ(pr[0], 2u);
    EXPECT_EQ(pr[1], 20u);
    const uint32_t *peer = pr + 120 / 4;
    EXPECT_EQ(pr[29], dump.pa + 24 + 268 + 120);
    ASSERT_EQ(peer[0], 2u);
    EXPECT_EQ(peer[1], 21u);
    EXPECT_EQ(peer[2 + 11], ring21.pa);  // read from the peer pipe's registers
    EXPECT_EQ(peer[28], dump.pa + 24);
    EXPECT_EQ(peer[29], dump.pa + 24 + 268);
    EXPECT_EQ(pr[24], descs.pa);
    EXPECT_EQ(pr[26], 64u);
    EXPECT_EQ(pr[25], datas.pa);
    EXPECT_EQ(pr[27], 128u);
    for (uint32_t k = 24; k < 28; k++) EXPECT_EQ(peer[k], pr[k]) << k;
    EXPECT_EQ(memcmp(datas.bytes(), data20.bytes(), 128), 0);
    EXPECT_EQ(memcmp(descs.bytes(), ring20.bytes(), 64), 0);
    // Pipe 22: registers and copies, but no peer record.
    const uint32_t *p22r = peer + 120 / 4;
    ASSERT_EQ(p22r[0], 2u);
    EXPECT_EQ(p22r[1], 22u);
    EXPECT_EQ(p22r[29], 0u);
    EXPECT_EQ(p22r[24], descs.pa + 64);
    EXPECT_EQ(p22r[120 / 4], 0u);  // nothing written behind it
    bam_pipe_deinit(p22);
    bam_pipe_deinit(p21);
    bam_pipe_deinit(p20);
  });
}

// Two pipes of the BAM joined BAM-to-BAM over one ring and one data FIFO:
// what the producer's peripheral delivers reaches the consumer's side, the
// ring wrapping several times, and the pair ends empty.
TEST(Bam, BamToBamPipesMoveDataThroughTheSharedFifos) {
  bmt::run([] {
    attached a;
    ram ring(64), data(128);
    bam_pipe_config_type prod = bam2bam_pipe(ring, data, BAM_DIR_PRODUCER, BAM_BLSP1_PA, 21);
    bam_pipe_config_type cons = bam2bam_pipe(ring, data, BAM_DIR_CONSUMER, BAM_BLSP1_PA, 20);
    bam_pipe_handle p20 = bam_pipe_init(a.h, 20, &prod, nullptr), p21 = bam_pipe_init(a.h, 21, &cons, nullptr);
    ASSERT_TRUE(p20 && p21);
    EXPECT_EQ(bam_pipe_isempty(p20), 1u);
    std::vector<uint8_t> in(300), out(400);
    for (uint32_t i = 0; i < in.size(); i++) in[i] = (uint8_t)(i * 11 + 5);
    board_bam_sink_take(BAM_BLSP1_PA, 21, nullptr, 0);
    board_bam_produce(BAM_BLSP1_PA, 20, in.data(), (uint32_t)in.size(), 1);
    ASSERT_EQ(board_bam_sink_take(BAM_BLSP1_PA, 21, out.data(), (uint32_t)out.size()), in.size());
    EXPECT_EQ(memcmp(out.data(), in.data(), in.size()), 0);
    EXPECT_EQ(bam_pipe_isempty(p20), 1u);
    EXPECT_EQ(bam_pipe_isempty(p21), 1u);
    // The producer wrote its own descriptors: 16 bytes per slot, the last
    // one short with EOT.
    uint32_t last = (bamcore_hw_offset(BAM_BLSP1_PA, 20) + 64 - 8) % 64;
    EXPECT_EQ(ring.words()[last / 4 + 1], (300u % 16) | BAM_DESC_EOT);
    bam_pipe_deinit(p21);
    bam_pipe_deinit(p20);
  });
}

TEST(Bam, CoreCheckRefusesUnknownRevisions) {
  bmt::run([] {
    bam_core_info info{};
    board_bam_set_revision(BAM_BLSP1_PA, 12);
    EXPECT_EQ(bamcore_check(BAM_BLSP1_PA, &info, 0), BAM_FAILED);
    board_bam_set_revision(BAM_BLSP1_PA, 9);
    EXPECT_EQ(bamcore_check(BAM_BLSP1_PA, &info, 0), BAM_SUCCESS);
    EXPECT_EQ(info.num_pipes, BOARD_BAM_BLSP1_PIPES);
    board_bam_set_revision(BAM_BLSP1_PA, BOARD_BAM_REVISION_DEFAULT);
  });
}

}  // namespace

namespace {

TEST(Bam, TriggersRefuseTheWrongPipesAndReplayAnotherProcessorsRing) {
  bmt::run([] {
    attached a;
    ram ring(64), buf(64);
    bam_pipe_config_type cfg = bmt::system_pipe(ring, 64, BAM_DIR_CONSUMER, 0);
    bam_pipe_handle own = bam_pipe_init(a.h, 10, &cfg, nullptr);
    ASSERT_NE(own, 0u);
    EXPECT_EQ(bam_pipe_trigger_event(own), BAM_FAILED);
    EXPECT_EQ(bam_pipe_trigger_zlt_event(own), BAM_FAILED);
    EXPECT_EQ(bam_pipe_trigger_event_sys(own), BAM_FAILED);
    bam_pipe_deinit(own);
    // Another processor set the producer pipe up and left one descriptor.
    bam_pipe_config_type theirs = bmt::system_pipe(ring, 64, BAM_DIR_PRODUCER, 0);
    ASSERT_EQ(bamcore_pipe_init(BAM_BLSP1_PA, 11, &theirs, false, 0, false), BAM_SUCCESS);
    ring.words()[14] = buf.pa;
    ring.words()[15] = 32 | BAM_DESC_INT;
    bam_pipe_config_type mine = theirs;
    mine.options = BAM_O_OWNED_ELSEWHERE;
    mine.desc_base_pa = 0;
    mine.desc_size = 64;
    bam_pipe_handle p = bam_pipe_init(a.h, 11, &mine, nullptr);
    ASSERT_NE(p, 0u);
    ASSERT_EQ(bam_pipe_trigger_event_sys(p), BAM_SUCCESS);
    for (uint32_t i = 0; i < 8; i++) {
      EXPECT_EQ(ring.words()[2 * i], buf.pa) << i;
      EXPECT_EQ(ring.words()[2 * i + 1], 32u | BAM_DESC_INT) << i;
    }
    EXPECT_EQ(bamcore_write_offset(BAM_BLSP1_PA, 11), 56u);
    EXPECT_EQ(bam_pipe_trigger_event_sys(p), BAM_NOT_EMPTY);
    bam_pipe_deinit(p);
  });
}

}  // namespace

namespace {

// Each limit at exactly its value and one past: pipe numbers (24 pipes),
// descriptor FIFO sizes (multiples of 8 up to 0x7FF8), a ring's capacity
// (one slot always free), and the bulk cut at 32767 bytes a descriptor.
TEST(Bam, LimitsHoldAtTheirValueAndRefuseOnePast) {
  bmt::run([] {
    attached a;
    ASSERT_NE(a.h, 0u);
    ram ring(0x8000), buf(64);
    struct row {
      uint32_t pipe, size;
      bool ok;
    };
    const row rows[] = {{BOARD_BAM_BLSP1_PIPES - 1, 64, true}, {BOARD_BAM_BLSP1_PIPES, 64, false},
                        {4, 8, true},        {4, 0, false},        {4, 0x7FF8, true},
                        {4, 0x7FFC, false},  {4, 0x8000, false}};
    for (const row &r : rows) {
      bam_pipe_config_type cfg = bmt::system_pipe(ring, r.size, BAM_DIR_CONSUMER, 0);
      bam_pipe_handle p = bam_pipe_init(a.h, r.pipe, &cfg, nullptr);
      EXPECT_EQ(p != 0, r.ok) << "pipe " << r.pipe << " size 0x" << std::hex << r.size;
      if (p) {
        EXPECT_EQ(bam_pipe_getfreecount(p), r.size / 8 - 1);
        bam_pipe_deinit(p);
      }
    }
    // The largest ring takes 4094 descriptors, not 4095, and after the
    // engine retires them the whole ring again.
    board_bam_hold(BAM_BLSP1_PA, 5, 1);
    bam_pipe_config_type cfg = bmt::system_pipe(ring, 0x7FF8, BAM_DIR_CONSUMER, BAM_O_DESC_DONE);
    bam_pipe_handle p = bam_pipe_init(a.h, 5, &cfg, nullptr);
    ASSERT_NE(p, 0u);
    for (int round = 0; round < 2; round++) {
      for (uint32_t i = 0; i < 4094; i++) ASSERT_EQ(bam_pipe_transfer(p, buf.pa, 4, 0, i), BAM_SUCCESS) << i;
      EXPECT_EQ(bam_pipe_getfreecount(p), 0u);
      EXPECT_EQ(bam_pipe_transfer(p, buf.pa, 4, 0, 0), BAM_FAILED);
      board_bam_hold(BAM_BLSP1_PA, 5, 0);
      EXPECT_EQ(board_bam_sink_take(BAM_BLSP1_PA, 5, nullptr, 0), 4094u * 4);
      bam_result_type r{};
      for (int i = 0; i < 100 && bam_pipe_getfreecount(p) < 4094; i++) bam_pipe_poll(p, &r);
      ASSERT_EQ(bam_pipe_getfreecount(p), 4094u) << round;
      board_bam_hold(BAM_BLSP1_PA, 5, 1);
    }
    board_bam_hold(BAM_BLSP1_PA, 5, 0);
    bam_pipe_deinit(p);
    // Bulk: 32767 bytes are one descriptor, 32768 two; a 64-byte ring (7
    // free) takes 7 x 32767 bytes and refuses one byte more whole.
    board_bam_hold(BAM_BLSP1_PA, 6, 1);
    cfg = bmt::system_pipe(ring, 64, BAM_DIR_CONSUMER, 0);
    p = bam_pipe_init(a.h, 6, &cfg, nullptr);
    ASSERT_NE(p, 0u);
    struct bulk {
      uint32_t size, descriptors, result;
    };
    const bulk bulks[] = {{32767, 1, BAM_SUCCESS}, {32768, 2, BAM_SUCCESS}, {7 * 32767, 7, BAM_SUCCESS},
                          {7 * 32767 + 1, 0, BAM_NO_DESCRIPTORS}};
    for (const bulk &b : bulks) {
      bam_pipe_deinit(p);
      p = bam_pipe_init(a.h, 6, &cfg, nullptr);
      ASSERT_NE(p, 0u);
      EXPECT_EQ(bam_pipe_bulktransfer(p, buf.pa, b.size, 0, 0), b.result) << b.size;
      EXPECT_EQ(bam_pipe_getfreecount(p), 7u - b.descriptors) << b.size;
    }
    bam_pipe_deinit(p);
    board_bam_hold(BAM_BLSP1_PA, 6, 0);
    board_bam_sink_take(BAM_BLSP1_PA, 6, nullptr, 0);
  });
}

}  // namespace
