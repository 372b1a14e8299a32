// Control packets as a host or the modem sends them to the RmNet bridge.
#ifndef TLX_PACKET_H
#define TLX_PACKET_H

#include <gtest/gtest.h>

#include <vector>

#include "nexo_idl.h"
#include "tlx_rmnet.h"

namespace {

// A control packet: the Corbel and service headers, then the encoded TLVs.
template <typename T>
std::vector<uint8_t> packet(const nexo_idl_service_object &svc, uint32_t kind, uint8_t service, uint16_t msg_id,
                            const T &record) {
  std::vector<uint8_t> p(TLX_CORBEL_HDR_LEN + 512);
  uint32_t len = 0;
  EXPECT_EQ(nexo_idl_message_encode(&svc, kind, msg_id, &record, sizeof record, p.data() + TLX_CORBEL_HDR_LEN, 512,
                                    &len),
            NEXO_NO_ERR);
  p.resize(TLX_CORBEL_HDR_LEN + len);
  const uint16_t corbel = (uint16_t)(p.size() - 1);
  p[0] = 1;
  p[1] = (uint8_t)corbel;
  p[2] = (uint8_t)(corbel >> 8);
  p[4] = service;
  p[5] = 3;
  p[7] = 0x21;
  p[9] = (uint8_t)msg_id;
  p[10] = (uint8_t)(msg_id >> 8);
  p[11] = (uint8_t)len;
  p[12] = (uint8_t)(len >> 8);
  return p;
}

}  // namespace

#endif
