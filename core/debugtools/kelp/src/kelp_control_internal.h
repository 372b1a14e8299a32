// The control record that the KELP commands and the control operations share.
#ifndef KELP_CONTROL_INTERNAL_H
#define KELP_CONTROL_INTERNAL_H

#include "bam.h"
#include "dal.h"
#include "dsm_queue.h"
#include "kelp.h"
#include "sio.h"
#include "tracer.h"
#include "vekt.h"
#include "vekt_timer.h"

namespace kelp_ctl {

struct kelp_control_state {
  uint32_t state;  // 0 not set up, 1 available, 2 clock voted on
  DalDeviceHandle *stm_port_dev;
  uint32_t crash_port;
  void *clock_client;  // the devices' vote
  void *tracer_clock;  // the tracer's vote, a second client of the same name
  void *sd_client;     // the SD card's supply, voted while the SD sink runs
  vekt_mutex_t lock;
  bool lock_made;
  uint8_t initialised;
  DalDeviceHandle *stm_dev, *funnel_dev, *tmc_dev, *cti_dev, *hwevent_dev, *tpdm_dev, *tpda_dev;
  uint8_t sink;
  uint8_t sink_enabled;
  tracer_client_handle test_client;
  uint32_t test_counter;
  uint16_t sio_stream;
  uint32_t drain_threshold;
  uint32_t drain_period_us;
  uint32_t mem_phys, mem_size;
  uint32_t dump_data[3], dump_buf[3];
  uint32_t etr_phys, etr_size;
  uint8_t dump_ready;
  bool crash_save_registered;
  uint32_t fuse_ok;
  uint8_t apps_etm_enabled;
  // Trace over USB.
  sio_open_type sio_open;
  dsm_watermark_type tx_wm;
  queue_type tx_q;
  uint32_t etr_start, etr_end, etr_current;  // the circular area, the firmware's addresses
  uint32_t etr_start_phys;                   // the same area as the ETR sees it
  vekt_timer_t drain_timer;
  bool drain_event;  // the timer's notification is set up
  uint32_t blocks_sent, item_shortages;
};
// The trace BAM and the pipe the USB stack connected to it.
struct kelp_trace_bam {
  uint32_t pa, size;
  bam_handle handle;
  bam_pipe_handle pipe;
};
extern kelp_trace_bam g_bam;
extern kelp_control_state g;

void diag_register();
void diag_forget();
void usb_forget();

}  // namespace kelp_ctl

#endif
