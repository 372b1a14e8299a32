// The provider object model: handles and tags, binding and re-binding, the
// object-level commands, the block buffer and the mode errors it feeds.
#include <gtest/gtest.h>
#include <string.h>

#include "aes.h"
#include "prov.h"
#include "tessera_deps_test.h"
#include "test_util.h"

namespace {

// Drives hash, cipher and MAC objects through handles, where the order of calls decides the
// answer: new, init, key, IV or nonce, update, final, free. The helper aes() does the opening
// steps and ecb_encrypt supplies keystream blocks computed outside the provider. The block buffer
// is also tested alone, with record() as the function it feeds. Many tests end by expecting a live
// heap count of 0, so handles opened in them have to be freed before that check.
prov_env *env() { return prov_default_env(); }

const bytes k_key16 = hex("2b7e151628aed2a6abf7158809cf4f3c");
const bytes k_iv16 = hex("000102030405060708090a0b0c0d0e0f");

// Returns a keyed AES-128 object that the caller must free. Pass with_iv as false where the test
// sets its own starting counter or a GCM nonce. The checks are EXPECT because ASSERT needs a
// function that returns void.
prov_handle aes(uint32_t mode, bool enc, bool with_iv = true) {
  prov_handle c = prov_cphr_new(env());
  EXPECT_EQ(prov_cphr_init(c, PROV_CPHR_AES128, mode, 1, enc), 0u);
  EXPECT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_SET_KEY, 0, const_cast<uint8_t *>(k_key16.data()), 16, nullptr), 0u);
  if (with_iv) {
    EXPECT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_SET_IV, 0, const_cast<uint8_t *>(k_iv16.data()), 16, nullptr), 0u);
  }
  return c;
}

TEST(ProvFramework, HandlesOfNoObjectOrAnotherKindAreRefused) {
  prov_handle h = prov_hash_new(env()), m = prov_mac_new(env());
  uint8_t buf[64];
  EXPECT_EQ(prov_hash_update(0, buf, 1), PROV_ERR_HANDLE);
  // h is live but belongs to a hash, so the cipher call has to look at the kind of object and not
  // just at whether the handle resolves.
  EXPECT_EQ(prov_cphr_update(h, buf, 1, buf, 64, nullptr), PROV_ERR_HANDLE);
  EXPECT_EQ(prov_hash_final(m, buf, 64), PROV_ERR_HANDLE);
  // The refused free must leave h intact, because prov_hash_free(h) below still has to succeed.
  EXPECT_EQ(prov_mac_free(h), PROV_ERR_HANDLE);
  EXPECT_EQ(prov_xkdf_derive(m), PROV_ERR_HANDLE);
  // A handle is not the object's address.
  EXPECT_NE(prov_unmangle(h), reinterpret_cast<void *>(h));
  // Without an environment there is no object, and the answer is handle 0 instead of an error
  // code.
  EXPECT_EQ(prov_hash_new(nullptr), 0u);
  EXPECT_EQ(prov_hash_free(h), 0u);
  EXPECT_EQ(prov_mac_free(m), 0u);
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(ProvFramework, InitAnswersUnsupportedOrBadArgumentByRegistry) {
  prov_handle h = prov_hash_new(env()), c = prov_cphr_new(env()), m = prov_mac_new(env());
  // Two refusals that a caller can tell apart: algorithm 5 is unsupported, while 11 is a bad
  // argument. The third argument splits the same way for a hash, with 2 unsupported and 5 bad.
  EXPECT_EQ(prov_hash_init(h, 5, 1), PROV_ERR_UNSUPPORTED);
  EXPECT_EQ(prov_hash_init(h, 11, 1), PROV_ERR_PARAM);
  EXPECT_EQ(prov_hash_init(h, PROV_HASH_SHA256, 2), PROV_ERR_UNSUPPORTED);
  EXPECT_EQ(prov_hash_init(h, PROV_HASH_SHA256, 5), PROV_ERR_PARAM);
  EXPECT_EQ(prov_cphr_init(c, PROV_CPHR_AES128, 4, 1, 1), PROV_ERR_UNSUPPORTED);
  EXPECT_EQ(prov_cphr_init(c, PROV_CPHR_AES128, 13, 1, 1), PROV_ERR_PARAM);
  EXPECT_EQ(prov_cphr_init(c, 5, 0, 1, 1), PROV_ERR_PARAM);
  EXPECT_EQ(prov_mac_init(m, 2, 1), PROV_ERR_PARAM);
  // The MAC differs from the hash here: its out-of-range third argument answers unsupported and
  // not bad argument.
  EXPECT_EQ(prov_mac_init(m, PROV_MAC_HMAC, 7), PROV_ERR_UNSUPPORTED);
  prov_handle p = prov_pkey_new(env());
  EXPECT_EQ(prov_pkey_init(p, 3, 1), PROV_ERR_PARAM);
  // An object whose init was refused still has to be freed by its owner.
  EXPECT_EQ(prov_pkey_free(p), 0u);
  prov_hash_free(h);
  prov_cphr_free(c);
  prov_mac_free(m);
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(ProvFramework, RebindingRunsTheOldCleanupFirst) {
  prov_handle h = prov_hash_new(env()), c = prov_cphr_new(env());
  // Taken after both objects exist but before the first init, so what is counted above base
  // belongs to the bindings alone.
  const uint32_t base = test_heap_live();
  // None of these inits is followed by a free. If a re-init dropped the old state without
  // releasing it, the count below would grow with each round.
  for (uint32_t alg : {PROV_HASH_SHA1, PROV_HASH_SHA512, PROV_HASH_MD5, PROV_HASH_SHA384, PROV_HASH_SM3}) {
    ASSERT_EQ(prov_hash_init(h, alg, 1), 0u);
  }
  // GCM comes up twice so that its cleanup runs ahead of two different successors, CBC and ECB.
  for (uint32_t mode : {PROV_MODE_GCM, PROV_MODE_CBC, PROV_MODE_CTR, PROV_MODE_GCM, PROV_MODE_ECB}) {
    ASSERT_EQ(prov_cphr_init(c, PROV_CPHR_AES256, mode, 1, 1), 0u);
  }
  // The hash's state; ECB's mode record, block buffer and its storage.
  EXPECT_EQ(test_heap_live(), base + 4);
  prov_hash_free(h);
  prov_cphr_free(c);
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(ProvFramework, HashFinalOneByteShortLeavesTheStateUsable) {
  prov_handle h = prov_hash_new(env());
  ASSERT_EQ(prov_hash_init(h, PROV_HASH_SHA256, 0), 0u);
  ASSERT_EQ(prov_hash_update(h, "abc", 3), 0u);
  uint8_t out[32];
  // The size check must come before the padding is absorbed. If the refused call had already
  // finished the hash, the 32-byte call below would not give the digest of "abc".
  EXPECT_EQ(prov_hash_final(h, out, 31), PROV_ERR_SHORT_OUTPUT);
  ASSERT_EQ(prov_hash_final(h, out, 32), 0u);
  EXPECT_EQ(bytes(out, out + 32), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // Reset after a final and the same input again gives the same digest.
  ASSERT_EQ(prov_hash_reset(h), 0u);
  ASSERT_EQ(prov_hash_update(h, "abc", 3), 0u);
  uint8_t again[32];
  ASSERT_EQ(prov_hash_final(h, again, 32), 0u);
  EXPECT_EQ(bytes(again, again + 32), bytes(out, out + 32));
  uint32_t size = 0, word = 0;
  // With no buffer, the call reports how many bytes the answer needs. That is 4, the width of the
  // uint32_t, and not the 32 bytes of the digest.
  EXPECT_EQ(prov_hash_ctrl(h, PROV_HASH_CMD_DIGEST_SIZE, 0, nullptr, 0, &size), 0u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(prov_hash_ctrl(h, PROV_HASH_CMD_BLOCK_SIZE, 0, &word, 4, nullptr), 0u);
  EXPECT_EQ(word, 64u);
  // The copy command checks its length argument, and 3 bytes is refused.
  EXPECT_EQ(prov_hash_ctrl(h, PROV_HASH_CMD_COPY, 0, &word, 3, nullptr), PROV_ERR_PARAM);
  EXPECT_EQ(prov_hash_ctrl(h, 0, 2, nullptr, 0, nullptr), PROV_ERR_PARAM);
  // An unknown command is unsupported, whereas command 0 with a bad value above is a bad argument.
  EXPECT_EQ(prov_hash_ctrl(h, 42, 0, nullptr, 0, nullptr), PROV_ERR_UNSUPPORTED);
  prov_hash_free(h);
}

TEST(ProvFramework, CipherRefusesDataBeforeKeyAndIvAndWrongLengths) {
  prov_handle c = prov_cphr_new(env());
  ASSERT_EQ(prov_cphr_init(c, PROV_CPHR_AES256, PROV_MODE_CBC, 0, 1), 0u);
  uint8_t buf[32] = {0}, out[64];
  uint32_t n = 0;
  // Both key and IV are missing here and the key is reported first. Once the key is in, the same
  // call reports the IV.
  EXPECT_EQ(prov_cphr_update(c, buf, 16, out, 64, &n), PROV_ERR_KEY_NOT_READY);
  // The object is bound to AES-256, so 16 bytes is refused although it is a valid AES length. The
  // 32-byte key that follows is accepted, so the refusal does no lasting harm.
  EXPECT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_SET_KEY, 0, buf, 16, nullptr), PROV_ERR_KEY_LENGTH);
  ASSERT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_SET_KEY, 0, buf, 32, nullptr), 0u);
  EXPECT_EQ(prov_cphr_update(c, buf, 16, out, 64, &n), PROV_ERR_IV_NOT_SET);
  EXPECT_EQ(prov_cphr_final(c, out, 64, &n), PROV_ERR_IV_NOT_SET);
  EXPECT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_SET_IV, 0, buf, 8, nullptr), PROV_ERR_IV_LENGTH);
  // Also shows that the refused 8-byte IV above was not kept.
  EXPECT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_GET_IV, 0, out, 16, nullptr), PROV_ERR_IV_NOT_SET);
  // A null input is refused even with length 0. The IV is still missing at this point, so the
  // argument check comes before the state check.
  EXPECT_EQ(prov_cphr_update(c, nullptr, 0, out, 64, &n), PROV_ERR_PARAM);
  EXPECT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_SET_PADDING, 4, nullptr, 0, nullptr), PROV_ERR_PARAM);
  EXPECT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_COPY, 0, buf, 5, nullptr), PROV_ERR_PARAM);
  // Random padding has no random source here and says so.
  ASSERT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_SET_IV, 0, buf, 16, nullptr), 0u);
  ASSERT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_SET_PADDING, 2, nullptr, 0, nullptr), 0u);
  // Five bytes are only held, so no padding is needed yet and the update succeeds. The missing
  // random source shows at the final, which has to fill the other 11 bytes.
  ASSERT_EQ(prov_cphr_update(c, buf, 5, out, 64, &n), 0u);
  EXPECT_EQ(prov_cphr_final(c, out, 64, &n), PROV_ERR_RANDOM_SHORT);
  EXPECT_EQ(prov_cphr_free(c), 0u);
}

TEST(ProvFramework, CbcHoldsTheLastBlockBackUntilTheFinal) {
  prov_handle c = aes(PROV_MODE_CBC, true);
  uint8_t in[48] = {0}, out[64];
  // Starts at a value the call cannot produce, so the 0 below proves that the count was written.
  uint32_t n = 99;
  // A full block stays inside because it could be the last one, and the last one is the final's
  // business.
  ASSERT_EQ(prov_cphr_update(c, in, 16, out, 64, &n), 0u);
  EXPECT_EQ(n, 0u);
  // The 17th byte proves that the first block was not the last, so 16 bytes come out and one stays
  // held.
  ASSERT_EQ(prov_cphr_update(c, in, 1, out, 64, &n), 0u);
  EXPECT_EQ(n, 16u);
  // One held byte and no padding is refused, but the byte must survive. The padding set next
  // completes it with 15 zeros and the same final then yields 16 bytes.
  EXPECT_EQ(prov_cphr_final(c, out, 64, &n), PROV_ERR_NOT_BLOCKS);
  // Zero padding completes the held byte into a block.
  ASSERT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_SET_PADDING, 1, nullptr, 0, nullptr), 0u);
  ASSERT_EQ(prov_cphr_final(c, out, 64, &n), 0u);
  EXPECT_EQ(n, 16u);
  prov_cphr_free(c);

  // Two messages without a new IV chain on from the last ciphertext block.
  c = aes(PROV_MODE_CBC, true);
  uint8_t first[32], second[32], both[64];
  // Each pass is one 32-byte message: the update releases 16 bytes and the final the other 16. No
  // IV is set between passes, which is the point of the test.
  for (uint8_t *dst : {first, second}) {
    ASSERT_EQ(prov_cphr_update(c, in, 32, dst, 32, &n), 0u);
    // The pointer and the room are worked out from the update's n before the call overwrites it,
    // so passing &n as well is sound: dst + 16 with 16 bytes left.
    ASSERT_EQ(prov_cphr_final(c, dst + n, 32 - n, &n), 0u);
  }
  prov_cphr_free(c);
  c = aes(PROV_MODE_CBC, true);
  uint8_t zeros[64] = {0};
  // The reference is the same 64 zero bytes as one message. Its second half must equal the second
  // of the two chained messages.
  ASSERT_EQ(prov_cphr_update(c, zeros, 64, both, 64, &n), 0u);
  ASSERT_EQ(prov_cphr_final(c, both + n, 64 - n, &n), 0u);
  EXPECT_EQ(bytes(second, second + 32), bytes(both + 32, both + 64));
  prov_cphr_free(c);
}

TEST(ProvFramework, CbcCs2NeedsMoreThanOneBlockUnlessWhole) {
  prov_handle c = aes(PROV_MODE_CBC_CS2, true);
  uint8_t in[17] = {1}, out[48];
  uint32_t n = 0;
  // Stealing borrows from a full block before the tail, and 15 bytes have none. The update still
  // accepts them, since only the final knows that no more will come.
  ASSERT_EQ(prov_cphr_update(c, in, 15, out, 48, &n), 0u);
  EXPECT_EQ(prov_cphr_final(c, out, 48, &n), PROV_ERR_NOT_BLOCKS);
  prov_cphr_free(c);
  // 16 bytes are plain CBC.
  c = aes(PROV_MODE_CBC_CS2, true);
  ASSERT_EQ(prov_cphr_update(c, in, 16, out, 48, &n), 0u);
  ASSERT_EQ(prov_cphr_final(c, out, 48, &n), 0u);
  EXPECT_EQ(n, 16u);
  prov_cphr_free(c);
  prov_handle cbc = aes(PROV_MODE_CBC, true);
  uint8_t ref[16];
  ASSERT_EQ(prov_cphr_update(cbc, in, 16, ref, 16, &n), 0u);
  // The update held the block back and wrote nothing, so the final can write at the start of ref.
  ASSERT_EQ(prov_cphr_final(cbc, ref, 16, &n), 0u);
  EXPECT_EQ(bytes(out, out + 16), bytes(ref, ref + 16));
  prov_cphr_free(cbc);
}

// One raw block encryption under the same key that aes() sets, calling the cipher directly so that
// a provider fault cannot hide in the expected value. Reads 16 bytes from block.
bytes ecb_encrypt(const uint8_t *block) {
  aes_key k;
  aes_expand_enc(&k, k_key16.data(), 16);
  bytes out(16);
  aes_encrypt_block(&k, block, out.data());
  return out;
}

TEST(ProvFramework, CtrCounterWidthConfinesTheCarry) {
  // start is the counter of the first block and next is the one the second block must use. With
  // width 32, ffffffff wraps to 00000000 and aabb stays as it is. With width 128 the carry goes on
  // and makes it aabc.
  struct {
    uint32_t width;
    const char *start, *next;
  } cases[] = {
      {32, "00112233445566778899aabbffffffff", "00112233445566778899aabb00000000"},
      {128, "00112233445566778899aabbffffffff", "00112233445566778899aabc00000000"},
      {128, "ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
  };
  for (auto &c : cases) {
    prov_handle h = aes(PROV_MODE_CTR, true, false);
    bytes iv = hex(c.start);
    ASSERT_EQ(prov_cphr_ctrl(h, PROV_CPHR_CMD_SET_IV, 0, iv.data(), 16, nullptr), 0u);
    // 128 is left unset, so those rows also pin the default width to the whole block.
    if (c.width != 128) {
      ASSERT_EQ(prov_cphr_ctrl(h, PROV_CPHR_CMD_CTR_WIDTH, c.width, nullptr, 0, nullptr), 0u);
    }
    // 21 bytes are one block plus 5, so the tail uses the second counter. Zero input makes the
    // output the keystream itself.
    uint8_t zeros[21] = {0}, out[21];
    uint32_t n = 0, m = 0;
    ASSERT_EQ(prov_cphr_update(h, zeros, 21, out, 21, &n), 0u);
    ASSERT_EQ(prov_cphr_final(h, out + n, 21 - n, &m), 0u);
    EXPECT_EQ(n + m, 21u);  // a 5-byte tail comes out whole
    bytes next = hex(c.next);
    bytes keystream = ecb_encrypt(next.data());
    keystream.resize(5);
    EXPECT_EQ(bytes(out + 16, out + 21), keystream)
        << c.start << " width " << c.width;
    // Widths below 32 are refused at 31, even on an object that has already finished a message.
    EXPECT_EQ(prov_cphr_ctrl(h, PROV_CPHR_CMD_CTR_WIDTH, 31, nullptr, 0, nullptr), 0x500022u);
    prov_cphr_free(h);
  }
}

// The counter one bit at a time: the low `width` bits as a big-endian number.
void increment_bitwise(uint8_t *ctr, uint32_t width) {
  for (uint32_t b = 0; b < width; b++) {
    uint8_t &byte = ctr[15 - b / 8];
    const uint8_t bit = (uint8_t)(1u << (b % 8));
    byte ^= bit;
    if (byte & bit) return;  // no carry out of this bit
  }
}

// Every width up to the whole block, started just below a wrap of each word
// (and of a width that ends inside a word), over pairs, a single block and a
// tail, from and to buffers at odd addresses.
TEST(ProvFramework, CtrCarryAtEveryWordBoundaryAndWidthFollowsTheCounter) {
  const uint32_t widths[] = {32, 33, 40, 63, 64, 65, 95, 96, 97, 127, 128};
  // These end in fd or fe, so the wrap comes on the third or second increment, inside the run of
  // blocks. The lengths of the runs of ones differ (32, 64, 96, 128, 40 and 48 bits), which moves
  // the place where a carry stops.
  const char *starts[] = {
      "00112233445566778899aabbfffffffd", "0011223344556677fffffffffffffffe", "00112233fffffffffffffffffffffffd",
      "fffffffffffffffffffffffffffffffe", "00112233445566778899aafffffffffe", "00112233445566778000fffffffffffe",
  };
  // 117 bytes use eight counter values: seven whole blocks and a 5-byte tail.
  const uint32_t len = 7 * 16 + 5;
  for (uint32_t width : widths) {
    for (const char *start : starts) {
      for (uint32_t skew : {0u, 1u, 3u}) {
        prov_handle h = aes(PROV_MODE_CTR, true, false);
        bytes iv = hex(start);
        ASSERT_EQ(prov_cphr_ctrl(h, PROV_CPHR_CMD_SET_IV, 0, iv.data(), 16, nullptr), 0u);
        if (width != 128) {
          ASSERT_EQ(prov_cphr_ctrl(h, PROV_CPHR_CMD_CTR_WIDTH, width, nullptr, 0, nullptr), 0u);
        }
        // Four spare bytes leave room for the largest skew, 3.
        uint8_t in_buf[len + 4], out_buf[len + 4];
        // The pattern varies with position and width, so output from a misplaced or repeated block
        // does not match by chance as constant input might.
        for (uint32_t i = 0; i < len; i++) in_buf[skew + i] = (uint8_t)(i * 37 + width);
        uint32_t n = 0, m = 0;
        ASSERT_EQ(prov_cphr_update(h, in_buf + skew, len, out_buf + skew, len, &n), 0u);
        ASSERT_EQ(prov_cphr_final(h, out_buf + skew + n, len - n, &m), 0u);
        ASSERT_EQ(n + m, len);
        bytes ctr = hex(start), want(len);
        // Each block is encrypted under the current counter before it is stepped, and the last one
        // uses only 5 bytes of its keystream.
        for (uint32_t off = 0; off < len; off += 16) {
          bytes ks = ecb_encrypt(ctr.data());
          for (uint32_t i = 0; i < 16 && off + i < len; i++) want[off + i] = in_buf[skew + off + i] ^ ks[i];
          increment_bitwise(ctr.data(), width);
        }
        EXPECT_EQ(bytes(out_buf + skew, out_buf + skew + len), want) << start << " width " << width << " skew " << skew;
        prov_cphr_free(h);
      }
    }
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(ProvFramework, GcmSettingsAndTagChecks) {
  prov_handle c = aes(PROV_MODE_GCM, true, false);
  // nonce and tag are one byte longer than the longest lengths used successfully here, so the
  // refused calls for 61 and 17 bytes still name real storage.
  uint8_t nonce[61] = {0}, data[20] = {0}, out[20], tag[17];
  uint32_t n = 0;
  EXPECT_EQ(prov_cphr_update(c, data, 4, out, 20, &n), PROV_ERR_IV_NOT_SET);
  EXPECT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_SET_NONCE, 0, nonce, 61, nullptr), 0x50000Bu);
  ASSERT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_SET_NONCE, 0, nonce, 1, nullptr), 0u);
  ASSERT_EQ(prov_cphr_update_aad(c, data, 3), 0u);
  // An output shorter than the input processes only what fits.
  ASSERT_EQ(prov_cphr_update(c, data, 20, out, 8, &n), 0u);
  EXPECT_EQ(n, 8u);
  // Associated data is authenticated ahead of the ciphertext, so once data has gone in no more can
  // be added.
  EXPECT_EQ(prov_cphr_update_aad(c, data, 1), 0x50000Fu);
  ASSERT_EQ(prov_cphr_final(c, out, 20, &n), 0u);
  EXPECT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_GET_TAG, 0, tag, 17, nullptr), 0x50000Du);
  ASSERT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_GET_TAG, 0, tag, 16, nullptr), 0u);
  // A repeated final keeps the tag; data after the final is refused.
  uint8_t again[16];
  ASSERT_EQ(prov_cphr_final(c, out, 20, &n), 0u);
  ASSERT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_GET_TAG, 0, again, 16, nullptr), 0u);
  EXPECT_EQ(bytes(again, again + 16), bytes(tag, tag + 16));
  // Taking more data would change a message whose tag has already been handed out.
  EXPECT_EQ(prov_cphr_update(c, data, 4, out, 20, &n), 1u);
  uint8_t four[4];
  // A shorter request returns the front of the same tag, which is what lets the 12-byte checks
  // below work.
  ASSERT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_GET_TAG, 0, four, 4, nullptr), 0u);
  EXPECT_EQ(bytes(four, four + 4), bytes(tag, tag + 4));
  // The first 8 bytes of out are the whole ciphertext. The finals and the refused update above
  // were also given out, and this relies on them having left those bytes alone.
  bytes ct(out, out + 8);
  prov_cphr_free(c);

  // Decryption: a wrong byte fails, a 12-byte expected tag checks 12 bytes.
  struct {
    uint32_t len;
    int flip;
    prov_result want;
  } checks[] = {{16, -1, 0}, {16, 15, 0x500015}, {12, -1, 0}, {12, 11, 0x500015}, {0, -1, 0x500015}};
  for (auto &k : checks) {
    c = aes(PROV_MODE_GCM, false, false);
    ASSERT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_SET_NONCE, 0, nonce, 1, nullptr), 0u);
    // Nonce and associated data must repeat those of the encryption, or even the undamaged tag
    // would be refused.
    ASSERT_EQ(prov_cphr_update_aad(c, data, 3), 0u);
    uint8_t pt[8];
    ASSERT_EQ(prov_cphr_update(c, ct.data(), 8, pt, 8, &n), 0u);
    // The plaintext is out before the tag is checked. Callers must not act on it until the final
    // has returned 0.
    EXPECT_EQ(bytes(pt, pt + 8), bytes(8, 0));
    uint8_t expect[16];
    memcpy(expect, tag, 16);
    if (k.flip >= 0) expect[k.flip] ^= 1;
    if (k.len > 0) {
      ASSERT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_SET_TAG, 0, expect, k.len, nullptr), 0u);
    }
    EXPECT_EQ(prov_cphr_final(c, pt, 8, &n), k.want) << k.len << "/" << k.flip;
    prov_cphr_free(c);
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(ProvFramework, CopiedGcmObjectRunsOnIndependently) {
  prov_handle a = aes(PROV_MODE_GCM, true, false);
  uint8_t nonce[12] = {9}, data[40], out_a[40], out_b[40], tag_a[16], tag_b[16];
  for (int i = 0; i < 40; i++) data[i] = (uint8_t)i;
  uint32_t n = 0;
  ASSERT_EQ(prov_cphr_ctrl(a, PROV_CPHR_CMD_SET_NONCE, 0, nonce, 12, nullptr), 0u);
  ASSERT_EQ(prov_cphr_update_aad(a, data, 5), 0u);
  // Seven bytes stop in the middle of a block, so the copy has to carry the unfinished keystream
  // and authentication block as well as the key and counter.
  ASSERT_EQ(prov_cphr_update(a, data, 7, out_a, 7, &n), 0u);
  prov_handle b = prov_cphr_new(env());
  // The source handle itself travels in the pointer argument, not the address of a variable that
  // holds it. b has had no init, so the copy also gives it its algorithm and mode.
  ASSERT_EQ(prov_cphr_ctrl(b, PROV_CPHR_CMD_COPY, 0, reinterpret_cast<void *>(a), 4, nullptr), 0u);
  // b produces only the last 33 bytes. The first 7 were written by a before the copy.
  memcpy(out_b, out_a, 7);
  // a runs ahead and is then freed before b moves. State shared between the two would spoil b's
  // output or its tag.
  ASSERT_EQ(prov_cphr_update(a, data + 7, 33, out_a + 7, 33, &n), 0u);
  ASSERT_EQ(prov_cphr_free(a), 0u);  // the copy owns its own state
  ASSERT_EQ(prov_cphr_update(b, data + 7, 33, out_b + 7, 33, &n), 0u);
  EXPECT_EQ(bytes(out_a, out_a + 40), bytes(out_b, out_b + 40));
  ASSERT_EQ(prov_cphr_final(b, out_b, 40, &n), 0u);
  ASSERT_EQ(prov_cphr_ctrl(b, PROV_CPHR_CMD_GET_TAG, 0, tag_b, 16, nullptr), 0u);
  prov_cphr_free(b);
  // The reference tag comes from a fresh object that takes all 40 bytes at once, so it depends on
  // neither the copy nor the split.
  a = aes(PROV_MODE_GCM, true, false);
  ASSERT_EQ(prov_cphr_ctrl(a, PROV_CPHR_CMD_SET_NONCE, 0, nonce, 12, nullptr), 0u);
  ASSERT_EQ(prov_cphr_update_aad(a, data, 5), 0u);
  ASSERT_EQ(prov_cphr_update(a, data, 40, out_a, 40, &n), 0u);
  ASSERT_EQ(prov_cphr_final(a, out_a, 40, &n), 0u);
  ASSERT_EQ(prov_cphr_ctrl(a, PROV_CPHR_CMD_GET_TAG, 0, tag_a, 16, nullptr), 0u);
  EXPECT_EQ(bytes(tag_a, tag_a + 16), bytes(tag_b, tag_b + 16));
  prov_cphr_free(a);
  EXPECT_EQ(test_heap_live(), 0u);
}

struct feed_log {
  std::vector<std::pair<uint32_t, int>> calls;  // length, last flag
};

// Feed function that writes no output and just notes how it was called. It adds to *produced
// instead of assigning it, so whoever calls it must start the count at 0.
prov_result record(void *user, const uint8_t *, uint32_t len, uint8_t *, uint32_t, uint32_t *produced, int,
                   int last) {
  static_cast<feed_log *>(user)->calls.push_back({len, last});
  *produced += len;
  return PROV_OK;
}

TEST(ProvFramework, BlockBufferKeepsTheLastBlockForTheFlush) {
  feed_log log;
  prov_blkbuf *b = prov_blkbuf_new(env());
  ASSERT_EQ(prov_blkbuf_setup(b, 16, 0, nullptr, record, &log), 0u);
  uint8_t in[40] = {0}, out[64];
  uint32_t n = 7;
  // A non-null pointer with length 0 is an empty update, which resets n from 7 to 0 and feeds
  // nothing. A null pointer with length 0, further down, is the flush.
  ASSERT_EQ(prov_blkbuf_transform(b, in, 0, out, 64, &n), 0u);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(prov_blkbuf_transform(b, in, 16, out, 64, &n), 0u);
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(prov_blkbuf_held(b), 16u);
  ASSERT_EQ(prov_blkbuf_transform(b, nullptr, 0, out, 64, &n), 0u);
  ASSERT_EQ(log.calls.size(), 1u);
  // The held block goes out once, as 16 bytes with the last flag set.
  EXPECT_EQ(log.calls[0], std::make_pair(16u, 1));
  // Two-block capacity keeps at least one block and a byte.
  log.calls.clear();
  // Setting up again on the same object replaces the earlier binding, with nothing held from
  // before.
  ASSERT_EQ(prov_blkbuf_setup(b, 16, 1, nullptr, record, &log), 0u);
  // 40 bytes are two and a half blocks. Releasing two would leave only 8 held, so one goes out and
  // 24 stay, which is enough for a mode that needs the last two blocks together.
  ASSERT_EQ(prov_blkbuf_transform(b, in, 40, out, 64, &n), 0u);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(prov_blkbuf_held(b), 24u);
  EXPECT_EQ(prov_blkbuf_setup(b, 0xFFFF, 0, nullptr, record, &log), PROV_ERR_PARAM);
  EXPECT_EQ(prov_blkbuf_setup(b, 16, 0, nullptr, nullptr, &log), PROV_ERR_PARAM);
  prov_blkbuf_free(b);
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(ProvFramework, OutOfMemoryAnywhereLeavesNothingBehind) {
  // Each pass moves the point of failure one step further on, so the cleanup is tried from many
  // half-built states.
  for (int32_t after = 0; after < 40; after++) {
    test_heap_fail_after(after);
    uint32_t h = 0;
    uint32_t r = koru_SW_Hmac_Init(&h, KORU_SW_SHA256);
    if (r == KORU_SW_OK) {
      // 100 bytes is more than SHA-256's 64-byte block, so HMAC has to hash the key first, a
      // longer path than a short key takes.
      bytes key(100, 7);
      r = koru_SW_Hash_SetParam(h, KORU_SW_HASH_PARAM_HMAC_KEY, key.data(), 100, KORU_SW_SHA256);
      EXPECT_TRUE(r == KORU_SW_OK || r == KORU_SW_NO_MEMORY) << after << ": " << r;
      // Whether or not the key went in, the context exists and must be released.
      EXPECT_EQ(koru_SW_Hmac_Deinit(&h), 0u);
    } else {
      EXPECT_EQ(r, (uint32_t)KORU_SW_NO_MEMORY);
      // A failed init must leave no handle behind, since the caller has nothing it could free.
      EXPECT_EQ(h, 0u);
    }
    uint32_t c = 0;
    r = koru_SW_Cipher_Init(&c, KORU_SW_AES256);
    // The handle decides and not r: a context that exists must be released whatever the init
    // returned.
    if (c != 0) {
      EXPECT_EQ(koru_SW_Cipher_DeInit(&c), 0u);
    }
    prov_handle m = prov_mac_new(env());
    if (m != 0) {
      // These are plain conditions and not expectations, because running out of memory at one of
      // them is a legitimate outcome of the pass.
      if (prov_mac_init(m, PROV_MAC_CMAC, 1) == 0 && prov_mac_ctrl(m, 1, PROV_CPHR_AES128, nullptr, 0, nullptr) == 0) {
        prov_result k = prov_mac_ctrl(m, PROV_MAC_CMD_SET_KEY, 0, const_cast<uint8_t *>(k_key16.data()), 16, nullptr);
        EXPECT_TRUE(k == 0 || k == PROV_ERR_NOMEM) << after;
      }
      EXPECT_EQ(prov_mac_free(m), 0u);
    }
    // Failures are switched off before counting, so the next pass starts from a normal heap.
    test_heap_fail_after(-1);
    EXPECT_EQ(test_heap_live(), 0u) << "after " << after;
  }
}

}  // namespace
