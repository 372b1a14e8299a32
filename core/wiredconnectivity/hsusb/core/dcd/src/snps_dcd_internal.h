// What the driver's files share: register access through the HAL, the log
// hook, and the physical-endpoint helpers.
#ifndef SNPS_DCD_INTERNAL_H
#define SNPS_DCD_INTERNAL_H

#include "hsu_core.h"
#include "hsu_hal.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_os_bus.h"
#include "snps_dcd.h"

namespace snps {

inline uint32_t rd(uint32_t off) { return hsu_hal_read32(0, off); }
inline void wr(uint32_t off, uint32_t v) { hsu_hal_write32(0, off, v); }
inline void set_bits(uint32_t off, uint32_t mask, uint32_t v) { wr(off, (rd(off) & ~mask) | (v & mask)); }

// Log lines go to the controller's ULog channels. The format is checked by
// the compiler against the arguments as printf takes them (the calling
// function's name first), since ULog only keeps the words and formats them
// when the log is read.
__attribute__((format(printf, 1, 2))) inline void check_format(const char *, ...) {}

// Endpoint command words.
constexpr uint32_t kCmdSetEpConfig = 0x401, kCmdSetXferResource = 0x402, kCmdSetStall = 0x404,
                   kCmdClearStall = 0x405, kCmdStartXfer = 0x406, kCmdUpdateXfer = 0x407, kCmdEndXfer = 0xD08,
                   kCmdStartNewConfig = 0x409, kCmdStartXferIsoc = 0x506, kCmdUpdateXferIsoc = 0x507;
constexpr uint32_t kCmdIoc = 1u << 8;
constexpr uint8_t kSpeedLow = 0, kSpeedFull = 1, kSpeedHigh = 2, kSpeedSuper = 3, kSpeedUnknown = 4;

// The stack's device core when it is the core bound; null for none and for
// the least core of the driver's own tests, which keeps no model of the
// device (no functions, no interface slots).
inline core_t *device_core(const snps_dcd_softc *sc) {
  return sc->core && sc->core_events == &core_events ? static_cast<core_t *>(sc->core) : nullptr;
}

inline snps_dcd_ep *ep_of(pipe_desc_t *pipe) {
  return pipe ? static_cast<snps_dcd_ep *>(pipe->dcd_handle) : nullptr;
}
inline bool ep_is_isoc(const snps_dcd_ep *ep) { return ep->pipe && ep->pipe->type == PIPE_ISOC; }
inline bool ep_is_bulk_in(const snps_dcd_ep *ep) { return ep->is_in && ep->pipe && ep->pipe->type == PIPE_BULK; }

// The log line's endpoint: its USB address.
inline uint32_t ep_addr(const snps_dcd_ep *ep) { return ep->logical_num | (ep->is_in ? 0x80u : 0u); }

// The interrupt lock for a scope.
class int_lock_guard {
 public:
  explicit int_lock_guard(snps_dcd_softc *sc) : sc_(sc), saved_(snps_dcd_int_lock(sc)) {}
  ~int_lock_guard() { snps_dcd_int_unlock(sc_, saved_); }
  int_lock_guard(const int_lock_guard &) = delete;
  int_lock_guard &operator=(const int_lock_guard &) = delete;

 private:
  snps_dcd_softc *sc_;
  uint32_t saved_;
};

}  // namespace snps

// A line in the name of function fn.
#define SNPS_LOG_AS(type, fn, format, ...)                                                            \
  do {                                                                                                \
    if (false) snps::check_format(format, fn __VA_OPT__(, ) __VA_ARGS__);                              \
    hsu_ulog_fn((type), (format), (fn), HSU_LOG_NARGS(__VA_ARGS__) __VA_OPT__(, ) __VA_ARGS__);        \
  } while (0)
// The driver's lines ("%s, ..." with the calling function) and endpoint 0's
// control-transfer lines, each on its channel.
#define SNPS_LOG(format, ...) SNPS_LOG_AS(HSU_LOG_SNPS, __func__, format __VA_OPT__(, ) __VA_ARGS__)
#define SNPS_CTRL_LOG(format, ...) SNPS_LOG_AS(HSU_LOG_SNPS_CTRL, __func__, format __VA_OPT__(, ) __VA_ARGS__)
// A line without the function's name.
#define SNPS_LOG_PLAIN(format, ...)                                                                   \
  do {                                                                                                \
    if (false) snps::check_format(format __VA_OPT__(, ) __VA_ARGS__);                                  \
    hsu_ulog(HSU_LOG_SNPS, (format), HSU_LOG_NARGS(__VA_ARGS__) __VA_OPT__(, ) __VA_ARGS__);           \
  } while (0)

#endif
