// What lockboxapp's crypto tests share: tessera started over the fake kernel
// with real random bytes, operation records built like the command handlers
// build them, and a begin/update/finish runner.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "lbx_alg.h"
#include "lbx_crypto.h"
#include "lbx_errors.h"
#include "tessera_fake_kernel.h"

using bytes = std::vector<uint8_t>;

class LbxTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  // A zero-filled record on the tessera heap with the key's parameters.
  lbx_operation *new_key(uint32_t alg, uint32_t bits, std::initializer_list<uint32_t> purposes,
                         std::initializer_list<uint32_t> digests = {}, std::initializer_list<uint32_t> paddings = {},
                         std::initializer_list<uint32_t> modes = {});
  // A second record over a copy of the key's description and material, the
  // way begin opens a blob.
  lbx_operation *operation_on(const lbx_operation *key, uint32_t purpose);
  void free_op(lbx_operation *op);
  void set_nonce(lbx_operation *op, const bytes &nonce);
  uint32_t heap_allocated();
  // tessera's RSA key generation keeps a few bytes of its own for good on
  // its first run: one made here, and a leak check counts from after it.
  void warm_rsa_generation();
  fake_kernel fk;
  tessera_app a{0x100000};
  std::vector<lbx_operation *> live;
  uint32_t heap_base = 0;
};

struct run_result {
  int32_t rc = 0;
  bytes out;
};

// begin, one update per piece, finish; stops at the first failure.
run_result run_op(lbx_operation *op, std::initializer_list<bytes> pieces, const bytes &signature = {},
                  uint32_t capacity = 4096);

bytes random_bytes(size_t n);
