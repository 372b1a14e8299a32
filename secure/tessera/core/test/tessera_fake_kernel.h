// A fake secure kernel for tessera's unit tests: an environment object whose
// services are local test objects, a per-thread record area and a recorded
// system-call trap. A fatal end of the application jumps back to the test.
#pragma once

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tessera.h"

struct fake_kernel {
  std::vector<std::string> log;            // lines printed through the environment
  std::map<uint32_t, int> opens;           // kernel opens per service id
  std::map<uint32_t, Object> services;     // what an open of an id returns
  std::map<uint32_t, int32_t> open_result; // forced open results
  int ended = 0;                           // times the environment ended the application
  int32_t exit_code = 0;
  uint32_t random_short = 0;               // random service delivers this many bytes fewer
  std::jmp_buf *on_end = nullptr;          // where an end of the application returns to
  std::function<uint64_t(int32_t, const uint32_t *)> svc;
};

extern fake_kernel *g_fake;

Object fake_env();
void fake_thread_area_reset();

// A counted local test object: retain and release change refs; any other
// operation is recorded.
struct counted_obj {
  int refs = 1;
  std::vector<uint32_t> ops;
  Object obj();
};

// Starts tessera over a heap of the given size with the fake environment.
struct tessera_app {
  explicit tessera_app(uint32_t heap_size = 0x8000, uint32_t version = 0x20001);
  ~tessera_app();
  uint32_t start();
  std::vector<uint8_t> heap_area;
  koru_heap_ctl ctl{};
  uint32_t ids[5] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  uint16_t idx[5] = {0, 1, 2, 3, 4};
  koru_heap_cookies cookies{ids, idx, 0};
  tessera_start_record rec{};
  counted_obj app;
  uint32_t version;
};

// Runs f; true when the application was ended by the environment meanwhile.
bool ends_application(const std::function<void()> &f);

// A test with tessera started over the fake kernel; the cached service
// objects go at the end so no test leaves a reference behind.
class TesseraStarted : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  fake_kernel fk;
  tessera_app a;
};
