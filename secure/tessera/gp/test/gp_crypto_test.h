// What the GP crypto tests share: tessera started over the fake kernel with
// a heap large enough for public-key objects, a panic check that reads the
// code from the log, and the heap's live bytes for leak checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gp_crypto.h"
#include "tessera_fake_kernel.h"
#include "tessera_internal.h"

class GpCrypto : public ::testing::Test {
protected:
  void SetUp() override {
    g_fake = &fk;
    ASSERT_EQ(a.start(), 0u);
  }
  void TearDown() override {
    ObjectList_clear(&tessera_record()->singletons);
    ObjectList_clear(&tessera_record()->services);
    g_fake = nullptr;
  }
  // True when f ends the application with a panic of this code.
  bool panics(uint32_t code, const std::function<void()> &f) {
    size_t from = fk.log.size();
    if (!ends_application(f)) return false;
    char want[32];
    std::snprintf(want, sizeof want, "PanicCode[0x%x]", static_cast<unsigned>(code));
    for (size_t i = from; i < fk.log.size(); i++)
      if (fk.log[i].find(want) != std::string::npos) return true;
    return false;
  }
  bool logged(const std::string &text) const {
    for (const std::string &l : fk.log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  uint32_t heap_allocated() {
    koru_heap_info info{};
    koru_query_heap_info(&info);
    return info.allocated;
  }
  fake_kernel fk;
  tessera_app a{0x80000};
};

inline TEE_Attribute ref_attr(uint32_t id, const void *p, uint32_t len) {
  TEE_Attribute at{};
  TEE_InitRefAttribute(&at, id, p, len);
  return at;
}

inline TEE_Attribute value_attr(uint32_t id, uint32_t a, uint32_t b) {
  TEE_Attribute at{};
  TEE_InitValueAttribute(&at, id, a, b);
  return at;
}
