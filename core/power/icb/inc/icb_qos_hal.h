/* The bus QoS hardware layer: the QoS registers of the memory-controller
 * bus (kind 0) and the network-on-chip (kind 1), a kind-1 master's limiter
 * fields and the chip's halt registers. It keeps no state beyond the records
 * it is handed; callers hold the configuration layer's mutex. */
#ifndef ICB_QOS_HAL_H
#define ICB_QOS_HAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t base;
  uint32_t qos_freq; /* kHz */
  uint32_t hw_field_16_23, addr_width, hw_field_1030;
  uint32_t master_port_count;
  uint32_t slave_port_count;
  uint32_t hw_version;
  uint32_t segment_count;
} icb_bimc_info;

typedef struct {
  uint32_t base;
  uint32_t unused_count_1;
  uint32_t port_count;
  uint32_t unused_count_2;
  uint32_t qos_freq; /* kHz */
  const uint32_t *port_modes; /* bit m: mode m allowed; 1: never write the mode */
  uint32_t unused[4];
  uint8_t layout;
  uint32_t qos_offset, qos_stride;
} icb_noc_info;

typedef struct {
  const char *name;
  uint32_t base;
  uint32_t unused;
  uint32_t entry_count;
  uint32_t index_count;
  const uint32_t *indexes;
  uint32_t level; /* 1..7 */
} icb_noc_limiter;

typedef struct {
  const char *name;
  uint32_t base;
  uint32_t unused;
  uint32_t port_count;
  uint32_t offset, stride;
  uint32_t poll_us;
  uint32_t poll_count;
} icb_tcsr_info;

typedef struct {
  uint8_t level_flag;
  uint32_t req_prio;
  uint32_t prio;
} icb_bimc_level;

typedef struct {
  struct {
    uint32_t prio, req_prio, unused;
  } fixed;
  icb_bimc_level levels[4]; /* for +0x34C, +0x348, +0x344, +0x340 */
} icb_bimc_priority;

typedef struct {
  uint64_t bandwidth; /* bytes per second */
  uint32_t window;    /* ns */
  uint64_t thr_high, thr_med, thr_low;
} icb_bimc_bandwidth;

typedef struct {
  uint32_t p_high, p_low;
} icb_noc_priority;

typedef struct {
  uint64_t bandwidth;
  uint32_t window;
} icb_noc_bandwidth;

void bimc_hal_init(icb_bimc_info *info);
void bimc_hal_set_mode(icb_bimc_info *info, uint32_t port, uint32_t mode);
void bimc_hal_set_priority(icb_bimc_info *info, uint32_t port, uint32_t mode, const icb_bimc_priority *priority);
void bimc_hal_set_bandwidth(icb_bimc_info *info, uint32_t port, const icb_bimc_bandwidth *bw);
void bimc_hal_set_level_bandwidth(icb_bimc_info *info, uint32_t port, uint32_t level, const icb_bimc_bandwidth *bw);
void bimc_hal_set_slave_arbitration(icb_bimc_info *info, uint32_t slave_port, uint32_t value);

void noc_hal_init(icb_noc_info *info);
void noc_hal_set_mode(icb_noc_info *info, uint32_t port, uint32_t mode);
void noc_hal_set_priority(icb_noc_info *info, uint32_t port, const icb_noc_priority *priority);
void noc_hal_set_bandwidth(icb_noc_info *info, uint32_t port, const icb_noc_bandwidth *bw);
void noc_hal_get_bandwidth(icb_noc_info *info, uint32_t port, icb_noc_bandwidth *out);
void noc_hal_set_limit(icb_noc_limiter *limiter, uint32_t index, uint32_t level, uint64_t bandwidth);

void tcsr_hal_init(icb_tcsr_info *info);
uint32_t tcsr_hal_halt_port(icb_tcsr_info *info, uint32_t port);
uint32_t tcsr_hal_unhalt_port(icb_tcsr_info *info, uint32_t port);

#ifdef __cplusplus
}
#endif

#endif
