// What the ULog tests share: a board with the system timer and a fresh ULog,
// and a reader that splits what ULogCore_Read returns into messages.
#ifndef ULOG_TEST_UTIL_H
#define ULOG_TEST_UTIL_H

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <vector>

#include "dal.h"
#include "kernel_fixture.h"
#include "ulog.h"
#include "../src/ulog_internal.h"

namespace ulog_test {

constexpr uint32_t kFlags = ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED;

inline void run(const std::function<void()> &body) {
  kt::run([&] {
    ulog::forget_boot();
    dalsys();
    body();
    dalsys_deinit();
  });
}

inline ULogHandle make_log(const char *name, uint32_t size, uint32_t lock_kind = ULOG_LOCK_NONE) {
  ULogHandle h = nullptr;
  EXPECT_EQ(ULogCore_CreateLog(&h, name, size, kFlags, lock_kind), ULOG_SUCCESS);
  return h;
}

struct message {
  uint32_t length;
  uint32_t type;
  std::vector<uint8_t> bytes;  // the whole message as stored
  uint32_t word(uint32_t i) const {
    uint32_t w = 0;
    if (4 * i + 4 <= bytes.size()) memcpy(&w, bytes.data() + 4 * i, 4);
    return w;
  }
};

struct read_result {
  int rc = 0;
  uint32_t status = 0;
  uint32_t length = 0;
  std::vector<message> messages;
};

inline read_result read(ULogHandle h, uint32_t size = 4096, uint32_t limit = ULOG_READ_NO_LIMIT) {
  std::vector<uint8_t> buf(size);
  read_result r;
  r.rc = ULogCore_Read(h, size, buf.data(), &r.length, limit);
  if (r.length >= 4) memcpy(&r.status, buf.data(), 4);
  for (uint32_t pos = 4; pos + 4 <= r.length;) {
    uint32_t w;
    memcpy(&w, buf.data() + pos, 4);
    message m{w >> 16, w & 0xFFFFu, {}};
    uint32_t step = ulog::align4(m.length);
    if (m.length < 4 || pos + step > r.length) {
      ADD_FAILURE() << "bad message at " << pos;
      break;
    }
    m.bytes.assign(buf.begin() + pos, buf.begin() + pos + m.length);
    r.messages.push_back(m);
    pos += step;
  }
  return r;
}

// The first argument word of each printf message read.
inline std::vector<uint32_t> first_args(const read_result &r) {
  std::vector<uint32_t> v;
  for (const message &m : r.messages)
    if (m.type == ULOG_TYPE_PRINTF) v.push_back(m.word(4));
  return v;
}

}  // namespace ulog_test

#endif
