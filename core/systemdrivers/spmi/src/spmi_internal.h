// The SPMI driver's layers below its DAL front: the board configuration
// records, the bus core's entry points and the OS layer's services.
#ifndef SPMI_INTERNAL_H
#define SPMI_INTERNAL_H

#include <stdint.h>

#include "clock.h"
#include "spmi.h"
#include "ulog.h"

struct SpmiBusOsCfg {
  const char *region;
  uint32_t irq;
  const char *ser_clk;
  const char *ahb_clk;
  ClockIdType clk_ids[2];  // AHB first
  uint8_t clk_known[2];
};

struct SpmiBusCfg {
  uint32_t base;
  uint16_t reservedChannel;
  uint8_t reservedChannelValid;
  uint16_t *periphMap;     // 256 entries
  uint16_t *channelTable;  // one per channel
  const uint16_t *hwParams;
  SpmiBusOsCfg *osCfg;
};

struct SpmiDevicesCfg {
  uint8_t owner;
  uint8_t irqAvailable;
  uint8_t numBuses;
  SpmiBusCfg *buses;
};

extern SpmiDevicesCfg spmi_devices_cfg;  // the board's, from the properties

// Bus core: results are the SPMI_* codes.
int SpmiBus_Init(void);
int SpmiBus_DeInit(void);
int SpmiBus_ReadLong(uint32_t vsid, uint32_t priority, uint32_t address, uint8_t *data, uint32_t length,
                     uint32_t *bytes_done);
int SpmiBus_WriteLong(uint32_t vsid, uint32_t priority, uint32_t address, const uint8_t *data, uint32_t length);
int SpmiBus_Command(uint32_t vsid, uint32_t priority, uint32_t command);
int SpmiBus_ReadModifyWriteLongByte(uint32_t vsid, uint32_t priority, uint32_t address, uint32_t value,
                                    uint32_t mask, uint8_t *read_back);
int SpmiBus_RegisterIsr(uint32_t vsid, uint32_t periph, uint32_t mask, SpmiIsr isr, void *context,
                        SpmiIsrHandle *handle);
int SpmiBus_UnregisterIsr(const SpmiIsrHandle *handle, uint32_t mask);
int SpmiBus_ConfigureFetcher(uint32_t vsid, uint32_t periph, uint32_t enable, uint32_t *channel);
bool SpmiBus_Initialised(void);
ULogHandle spmi_ulog(void);
template <typename... A>
void spmi_log(const char *fmt, A... a) {
  if (ULogHandle l = spmi_ulog()) ULogFront_Printf(l, sizeof...(A), fmt, static_cast<uint32_t>(a)...);
}
void spmi_bus_reset_state(void);

#endif
