// The "+++" escape of a G-Link serial data stream: silence of a guard time
// (an expiry, "E" below), the three "+" in short items, silence again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glink_sio_escape.h"

namespace {

// Runs the events (an item's bytes, or "E" for an expiry) from state 0 and
// counts the escapes.
int escapes(const std::vector<std::string> &events) {
  uint8_t state = 0;
  int n = 0;
  for (const std::string &e : events) {
    if (e == "E") {
      bool escape = false;
      state = glink_sio_escape::on_expiry(state, &escape);
      n += escape;
    } else {
      state = glink_sio_escape::on_item(state, reinterpret_cast<const uint8_t *>(e.data()), (uint32_t)e.size());
    }
  }
  return n;
}

TEST(GlinkSioEscape, ThreePlusBetweenTwoGuardTimesEscapeAndNothingElseDoes) {
  struct tc {
    std::vector<std::string> events;
    int want;
  };
  const tc cases[] = {
      {{"E", "+++", "E"}, 1},
      {{"E", "+", "+", "+", "E"}, 1},
      {{"E", "++", "+", "E"}, 1},
      {{"E", "+++", "E", "E"}, 1},  // once, then the guard counts again
      {{"E", "++++", "E"}, 0},
      {{"E", "+++", "a", "E"}, 0},  // data within the guard time
      {{"E", "+++", "+", "E"}, 0},
      {{"+++", "E"}, 0},            // no silence before
      {{"E", "+a+", "E"}, 0},
      {{"E", "x", "+++", "E"}, 0},
      {{"E", "+++", "E", "E", "+++", "E"}, 2},
  };
  for (const tc &c : cases) {
    std::string name;
    for (const std::string &e : c.events) name += "[" + e + "]";
    EXPECT_EQ(escapes(c.events), c.want) << name;
  }
}

}  // namespace
