// The I2C stack's layers below the DAL driver: the platform layer (clocks,
// pins, interrupt, properties) and the device layer (sequences, tags, FIFO
// and block modes, bus errors, completion).
#ifndef I2C_INTERNAL_H
#define I2C_INTERNAL_H

#include <stdint.h>

#include "bam.h"
#include "dal.h"
#include "dsr.h"
#include "hal_yub.h"
#include "i2c.h"
#include "ibusos.h"
#include "ulog.h"

// ---- platform ----
struct i2c_plat {
  uint32_t id;
  DalDeviceHandle *clock, *tlmm, *hwio, *intc;
  uint32_t made;
  uint32_t polling, disable_pm, use_bam, bam_threshold, irq, trigger, clk_khz;
  uintptr_t core_clk, bus_clk;
  uint32_t sda_id, scl_id, sda_cfg, scl_cfg;
  uint32_t core_va;
  dsr_obj *dsr;
  void (*isr)(void *), (*ist)(void *);
  void *arg;
  uint32_t power;
  struct {
    uint32_t enabled, trace_level, data_level, yub_writes, yub_reads;
  } log;  // the device log's settings
  // BAM, started on first use
  uint32_t bam_pa, bam_irq, out_pipe_num, in_pipe_num;
  bam_handle bam;
  // State of one pipe direction; out and in each have their own, so their callbacks, contexts and
  // free descriptor counts are kept apart.
  struct bam_side {
    bam_pipe_handle handle;
    void *region;
    uint32_t phys;
    bam_pipe_config_type cfg;
    uint32_t free;
    // Called with the ctx stored beside it and one of the I2CPLAT_BAM event codes.
    void (*cb)(void *ctx, uint32_t event);
    void *ctx;
  } out, in;
};

// The I2C events the pipe callbacks report.
#define I2CPLAT_BAM_OUT_EOT 1u
// The codes start at 1 and differ by direction, so one callback can serve both pipes and still
// tell which of them reported.
#define I2CPLAT_BAM_OUT_DESC_DONE 2u
#define I2CPLAT_BAM_IN_EOT 3u
#define I2CPLAT_BAM_IN_DESC_DONE 4u
#define I2CPLAT_BAM_ERROR 5u
// Value of the direction argument that selects the output pipe in the calls below.
#define I2CPLAT_BAM_DIR_OUT 1u

uint32_t I2CPLAT_Init(uint32_t id, i2c_plat **out);

struct I2CPLAT_Info {
  uint32_t core_va, interrupt_mode, disable_pm, use_bam, bam_threshold, clk_khz;
};
uint32_t I2CPLAT_GetInfo(const i2c_plat *p, I2CPLAT_Info *info);
// Queues one descriptor on the output (direction 1) or input pipe; free
// gets the pipe's free descriptors left.
uint32_t I2CPLAT_BamTransfer(i2c_plat *p, uint32_t direction, uint32_t buffer_pa, uint32_t size, uint32_t flags,
                             void (*cb)(void *ctx, uint32_t event), void *ctx, uint32_t *free);
// Takes the same direction values as I2CPLAT_BamTransfer. The count comes back through free, as
// the return value carries the status.
uint32_t I2CPLAT_BamFreeCount(i2c_plat *p, uint32_t direction, uint32_t *free);
uint32_t I2CPLAT_BamPipeReset(i2c_plat *p);
uint32_t I2CPLAT_DeInit(i2c_plat *p);
uint32_t I2CPLAT_SetPowerState(i2c_plat *p, uint32_t state);
// A single arg is registered for both functions, so isr and ist have to work from the same object.
uint32_t I2CPLAT_RegisterIsr(i2c_plat *p, void (*isr)(void *), void (*ist)(void *), void *arg);
uint32_t I2CPLAT_DeregisterIsr(i2c_plat *p);

// ---- device ----
struct i2c_dev;
// The record is opaque to the driver, which keeps the pointer from out and hands it back to every
// other call. It releases it with I2CDEV_DeInit if its own setup fails later.
uint32_t I2CDEV_Init(uint32_t id, i2c_dev **out);
uint32_t I2CDEV_DeInit(i2c_dev *d);
// The driver zeroes the count before this call and passes it on whatever the result, so on an
// early failure the count can be left untouched.
uint32_t I2CDEV_Read(i2c_dev *d, const I2cTransfer *t, const I2cClientConfig *cfg, uint32_t *read);
uint32_t I2CDEV_Write(i2c_dev *d, const I2cTransfer *t, const I2cClientConfig *cfg, uint32_t *written);
// The driver stores the return value into r->result after the call, so the return value wins over
// anything written to that field. The other fields reach the client as they were left in r.
uint32_t I2CDEV_BatchTransfer(i2c_dev *d, const I2cSequence *s, const I2cClientConfig *cfg, I2cIoResult *r);
// The driver recycles the record holding t, cfg and r as soon as this returns, so none of these
// pointers may be kept beyond the call. The same holds for the other two asynchronous calls.
uint32_t I2CDEV_AsyncRead(i2c_dev *d, const I2cTransfer *t, const I2cClientConfig *cfg, I2cIoResult *r,
                          I2cCallback cb, void *arg);
uint32_t I2CDEV_AsyncWrite(i2c_dev *d, const I2cTransfer *t, const I2cClientConfig *cfg, I2cIoResult *r,
                           I2cCallback cb, void *arg);
// On a zero return the driver reports the value found in r->result, and on a non-zero return it
// reports the return value instead.
uint32_t I2CDEV_AsyncBatchTransfer(i2c_dev *d, const I2cSequence *s, const I2cClientConfig *cfg, I2cIoResult *r,
                                   I2cCallback cb, void *arg);
// The driver passes 2 (I2C_POWER_ON) on the first open and 0 (I2C_POWER_OFF) on the last close. A
// non-zero return makes that open or close fail with the count unchanged.
uint32_t I2CDEV_SetPowerState(i2c_dev *d, uint32_t state);
uint32_t I2CDEV_GetPowerState(i2c_dev *d, uint32_t *state);
uint32_t I2CDEV_CancelTransfer(i2c_dev *d);
uint32_t I2CDEV_SendCmd(i2c_dev *d, uint32_t cmd);
// Decides how the driver completes a blocking call. True means the work loop runs it and the
// caller waits on a signal; false means there is no wait. It is asked several times per request,
// so the answer must not change while one is in progress.
bool I2CDEV_InterruptMode(const i2c_dev *d);
// The device log ("SW_ENABLE_DEVICE_LOGS"), or null; the driver writes its
// call trace there too.
ULogHandle I2CDEV_Log(const i2c_dev *d);

// For test boots.
void i2c_reset_state();
// Calls i2c_reset_state itself as its last step, so a caller resetting the driver does not need
// both.
void i2c_drv_reset_state();

// The platform layer's results (0 is success).
constexpr uint32_t I2CPLAT_ERR_NO_PROPERTIES = 0xE0000001u;
// All these codes have the top bit set, so they turn negative when held in an int: 0xE0000002
// becomes -536870910. Compare with 0 rather than testing for a positive value.
constexpr uint32_t I2CPLAT_ERR_MISSING_PROPERTY = 0xE0000002u;
constexpr uint32_t I2CPLAT_ERR_NO_MEMORY = 0xE0000003u;
constexpr uint32_t I2CPLAT_ERR_CLOCK_ATTACH = 0xE0000004u;
constexpr uint32_t I2CPLAT_ERR_CLOCK_DETACH = 0xE0000005u;
constexpr uint32_t I2CPLAT_ERR_HWIO_ATTACH = 0xE0000006u;
constexpr uint32_t I2CPLAT_ERR_HWIO_DETACH = 0xE0000007u;
constexpr uint32_t I2CPLAT_ERR_CORE_CLOCK_ID = 0xE0000008u;
constexpr uint32_t I2CPLAT_ERR_BUS_CLOCK_ID = 0xE0000009u;
// The numbering has gaps, here from 0x09 to 0x0D, so a code's low byte cannot serve as an index
// into a list of these constants.
constexpr uint32_t I2CPLAT_ERR_POWER_STATE = 0xE000000Du;
constexpr uint32_t I2CPLAT_ERR_CORE_CLOCK_ON = 0xE000000Fu;
constexpr uint32_t I2CPLAT_ERR_CORE_CLOCK_OFF = 0xE0000010u;
constexpr uint32_t I2CPLAT_ERR_BUS_CLOCK_ON = 0xE0000011u;
constexpr uint32_t I2CPLAT_ERR_BUS_CLOCK_OFF = 0xE0000012u;
constexpr uint32_t I2CPLAT_ERR_MAP_REGION = 0xE0000013u;
constexpr uint32_t I2CPLAT_ERR_INTC_ATTACH = 0xE0000014u;
constexpr uint32_t I2CPLAT_ERR_ISR_REGISTER = 0xE0000015u;
constexpr uint32_t I2CPLAT_ERR_ISR_DEREGISTER = 0xE0000016u;
constexpr uint32_t I2CPLAT_ERR_BAM_INIT = 0xE0000017u;
constexpr uint32_t I2CPLAT_ERR_BAM_DEINIT = 0xE0000018u;
constexpr uint32_t I2CPLAT_ERR_OUT_PIPE_DEINIT = 0xE000001Au;
constexpr uint32_t I2CPLAT_ERR_PIPE_INIT = 0xE000001Bu;
constexpr uint32_t I2CPLAT_ERR_IN_PIPE_DEINIT = 0xE000001Cu;
constexpr uint32_t I2CPLAT_ERR_BAM_TRANSFER = 0xE000001Du;
constexpr uint32_t I2CPLAT_ERR_NO_DESCRIPTORS = 0xE000001Eu;
constexpr uint32_t I2CPLAT_ERR_TLMM_ATTACH = 0xE000001Fu;
constexpr uint32_t I2CPLAT_ERR_TLMM_DETACH = 0xE0000020u;
constexpr uint32_t I2CPLAT_ERR_TLMM_OPEN = 0xE0000021u;
constexpr uint32_t I2CPLAT_ERR_TLMM_CLOSE = 0xE0000022u;
constexpr uint32_t I2CPLAT_ERR_SDA_ID = 0xE0000023u;
constexpr uint32_t I2CPLAT_ERR_SCL_ID = 0xE0000024u;
constexpr uint32_t I2CPLAT_ERR_NO_BUFFER = 0xE0000025u;
constexpr uint32_t I2CPLAT_ERR_OUT_PIPE_DISABLE = 0xE0000026u;
constexpr uint32_t I2CPLAT_ERR_OUT_PIPE_ENABLE = 0xE0000027u;
constexpr uint32_t I2CPLAT_ERR_IN_PIPE_DISABLE = 0xE0000028u;
constexpr uint32_t I2CPLAT_ERR_IN_PIPE_ENABLE = 0xE0000029u;
constexpr uint32_t I2CPLAT_ERR_CORE_CLOCK_FREQ = 0xE000002Au;
constexpr uint32_t I2CPLAT_ERR_NO_PIN_IDS = 0xE000002Bu;
constexpr uint32_t I2CPLAT_ERR_SDA_ACTIVE = 0xE000002Cu;
constexpr uint32_t I2CPLAT_ERR_SCL_ACTIVE = 0xE000002Du;
constexpr uint32_t I2CPLAT_ERR_SDA_INACTIVE = 0xE000002Eu;
constexpr uint32_t I2CPLAT_ERR_SCL_INACTIVE = 0xE000002Fu;
constexpr uint32_t I2CPLAT_ERR_NO_CLOCK_IDS = 0xE0000030u;

// Power states of a device and its platform record.
constexpr uint32_t I2C_POWER_OFF = 0, I2C_POWER_STANDBY = 1, I2C_POWER_ON = 2;

#endif
