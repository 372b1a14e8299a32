/* The trace hardware's drivers: the STM stimulus-port allocator, the STM
 * configuration, the trace funnel and the trace memory controller. Each is a
 * DAL device; the calls below go through a handle's interface table and
 * answer -1 for a null handle or another device's handle. */
#ifndef KELP_HAL_H
#define KELP_HAL_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_STM_CONFIG 0x200014Du
#define DALDEVICEID_STM_TRACE 0x200014Eu
#define DALDEVICEID_TFUNNEL 0x200014Fu
#define KELP_TMC_DEVICE_NAME "DALDEVICEID_TMC"
#define KELP_HAL_VERSION DAL_VERSION(1, 1)

/* ---- STM stimulus ports ---- */
typedef struct {
  DalInterface base;
  int (*AllocPort)(DalDeviceHandle *h, uint32_t *dma, uint32_t *port); /* 9 */
  int (*FreePort)(DalDeviceHandle *h, uint32_t port);                  /* 10 */
} StmTraceInterface;
/* Hands out the mapped address of a free port (from the DMA range when dma
 * is not null): 0, or -1 when none is left. */
int StmTrace_AllocPort(DalDeviceHandle *h, uint32_t *dma, uint32_t *port);
int StmTrace_FreePort(DalDeviceHandle *h, uint32_t port);

/* ---- STM configuration ---- */
enum {
  STM_PARAM_ENABLE = 0,
  STM_PARAM_PORT_ENABLE = 1,
  STM_PARAM_HWEVENT_ENABLE = 2,
  STM_PARAM_COMPRESSION = 4,
  STM_PARAM_TIMESTAMP = 5,
  STM_PARAM_TS_FREQ = 6,
  STM_PARAM_TS_FREQ_RESTORE = 7,
  STM_PARAM_SYNC_ENABLE = 8,
  STM_PARAM_SYNC_PERIOD_BYTES = 9,
  STM_PARAM_SYNC_PERIOD_2N = 10,
  STM_PARAM_HWEVENT_ENABLE_MASK = 11,
  STM_PARAM_HWEVENT_TRIGGER_MASK = 12,
};
typedef struct {
  DalInterface base;
  int (*SetParam)(DalDeviceHandle *h, uint32_t id, uint32_t value);  /* 9 */
  int (*GetParam)(DalDeviceHandle *h, uint32_t id, uint32_t *value); /* 10 */
} StmCfgInterface;
int StmCfg_SetParam(DalDeviceHandle *h, uint32_t id, uint32_t value);
int StmCfg_GetParam(DalDeviceHandle *h, uint32_t id, uint32_t *value);

/* ---- funnel ---- */
enum { TFUNNEL_PORT_ENABLE = 0, TFUNNEL_PORT_PRIORITY = 1, TFUNNEL_PORT_STATUS = 2 };
typedef struct {
  const char *port_name;
  uint32_t value; /* in for enable and priority, out for status */
} TFunnelControlParam;
typedef struct {
  DalInterface base;
  int (*Control)(DalDeviceHandle *h, uint32_t param, TFunnelControlParam *p); /* 9 */
  int (*DisableAll)(DalDeviceHandle *h);                                     /* 10 */
} TFunnelInterface;
int TFunnel_Control(DalDeviceHandle *h, uint32_t param, TFunnelControlParam *p);
int TFunnel_DisableAll(DalDeviceHandle *h);

/* ---- trace memory controller ---- */
enum { TMC_MODE_ETB = 0, TMC_MODE_DDR = 1, TMC_MODE_TPIU = 2, TMC_MODE_USB = 3, TMC_MODE_USB_BUFFERED = 4, TMC_MODE_SD = 6 };
enum { TMC_PARAM_ETR_WRITE_POINTER = 0, TMC_PARAM_ETR_BUFFER_LEVEL = 1, TMC_PARAM_BLOCK_SIZE = 2 };
#define TMC_FLUSH_WAIT 1u
#define TMC_FLUSH_STOP 2u
typedef struct {
  DalInterface base;
  int (*GetMode)(DalDeviceHandle *h, uint32_t *mode);                               /* 9 */
  int (*SetMode)(DalDeviceHandle *h, uint32_t mode);                                /* 10 */
  int (*GetBuffer)(DalDeviceHandle *h, uint32_t *addr, uint32_t *words);            /* 11 */
  int (*SetBuffer)(DalDeviceHandle *h, uint32_t addr, uint32_t words);              /* 12 */
  int (*Enable)(DalDeviceHandle *h);                                                /* 13 */
  int (*Disable)(DalDeviceHandle *h);                                               /* 14 */
  int (*ReadTrace)(DalDeviceHandle *h, uint8_t *buf, uint32_t room, uint32_t *got); /* 15 */
  int (*Flush)(DalDeviceHandle *h, uint32_t flags);                                 /* 16 */
  int (*GetParam)(DalDeviceHandle *h, uint32_t id, uint32_t *value);                /* 17 */
  int (*SetParam)(DalDeviceHandle *h, uint32_t id, uint32_t value);                 /* 18 */
  int (*SaveEtbRegs)(DalDeviceHandle *h, uint8_t *buf, uint32_t size);              /* 19 */
  int (*SaveEtrRegs)(DalDeviceHandle *h, uint8_t *buf, uint32_t size);              /* 20 */
} TmcInterface;
int Tmc_GetMode(DalDeviceHandle *h, uint32_t *mode);
int Tmc_SetMode(DalDeviceHandle *h, uint32_t mode);
int Tmc_GetBuffer(DalDeviceHandle *h, uint32_t *addr, uint32_t *words);
int Tmc_SetBuffer(DalDeviceHandle *h, uint32_t addr, uint32_t words);
int Tmc_Enable(DalDeviceHandle *h);
int Tmc_Disable(DalDeviceHandle *h);
int Tmc_ReadTrace(DalDeviceHandle *h, uint8_t *buf, uint32_t room, uint32_t *got);
int Tmc_Flush(DalDeviceHandle *h, uint32_t flags);
int Tmc_GetParam(DalDeviceHandle *h, uint32_t id, uint32_t *value);
int Tmc_SetParam(DalDeviceHandle *h, uint32_t id, uint32_t value);
int Tmc_SaveEtbRegs(DalDeviceHandle *h, uint8_t *buf, uint32_t size);
int Tmc_SaveEtrRegs(DalDeviceHandle *h, uint8_t *buf, uint32_t size);

/* ---- cross-trigger interfaces ---- */
#define KELP_CTI_DEVICE_NAME "DALDEVICEID_CTI"
#define CTI_TRIGGER_IN 0u
#define CTI_TRIGGER_OUT 1u
#define CTI_SET 1u
#define CTI_CLEAR 2u
#define CTI_PULSE 3u
typedef struct {
  DalInterface base;
  int (*Map)(DalDeviceHandle *h, const char *block, uint8_t type, uint8_t trigger, uint8_t channel);     /* 9 */
  int (*Unmap)(DalDeviceHandle *h, const char *block, uint8_t type, uint8_t trigger, uint8_t channel);   /* 10 */
  int (*Reset)(DalDeviceHandle *h, const char *block);                                                  /* 11 */
  int (*Query)(DalDeviceHandle *h, const char *block, uint8_t type, uint8_t room, uint8_t *count,
               uint32_t *values);                                                                        /* 12 */
  int (*Trigger)(DalDeviceHandle *h, const char *block, uint8_t channel, uint8_t operation);            /* 13 */
} CtiInterface;
/* 0; 2 unknown block, 3 bad type or operation, 4 trigger out of range, 5
 * channel out of range; a query with more triggers than room answers -1. */
int Cti_Map(DalDeviceHandle *h, const char *block, uint8_t type, uint8_t trigger, uint8_t channel);
int Cti_Unmap(DalDeviceHandle *h, const char *block, uint8_t type, uint8_t trigger, uint8_t channel);
int Cti_Reset(DalDeviceHandle *h, const char *block);
int Cti_Query(DalDeviceHandle *h, const char *block, uint8_t type, uint8_t room, uint8_t *count, uint32_t *values);
int Cti_Trigger(DalDeviceHandle *h, const char *block, uint8_t channel, uint8_t operation);

/* ---- hardware events ---- */
#define KELP_HWEVENT_DEVICE_NAME "DALDEVICEID_HWEVENT"
#define HWEVENT_STATUS_OK 0u
#define HWEVENT_STATUS_NO_DEBUG 2u
#define HWEVENT_STATUS_NOT_ALLOWED 3u
typedef struct {
  DalInterface base;
  int (*SetRegister)(DalDeviceHandle *h, uint32_t addr, uint32_t value, uint32_t *status); /* 9 */
  int (*ConfigApply)(DalDeviceHandle *h);                                                  /* 10 */
} HWEventInterface;
/* 0 with status 0, or -1 with status 2 (debug fused off) or 3 (the address
 * lies in no allowed range: nothing written). */
int HWEvent_SetRegister(DalDeviceHandle *h, uint32_t addr, uint32_t value, uint32_t *status);
int HWEvent_ConfigApply(DalDeviceHandle *h);

/* ---- trace packet aggregators and generators ---- */
#define KELP_TPDA_DEVICE_NAME "DALDEVICEID_TPDA"
#define KELP_TPDM_DEVICE_NAME "DALDEVICEID_TPDM"
#define TPDM_DATASET_IMPL 0x01u
#define TPDM_DATASET_DSB 0x02u
#define TPDM_DATASET_CMB 0x04u
#define TPDM_DATASET_TC 0x08u
#define TPDM_DATASET_BC 0x10u
#define TPDM_DATASET_MCMB 0x40u
#define TPDM_REG_GPR 0u
#define TPDM_REG_DSB 1u
#define TPDM_REG_CMB 2u
typedef struct {
  DalInterface base;
  int (*PortEnable)(DalDeviceHandle *h, const char *tpda, const char *tpdm, uint8_t on);   /* 9 */
  int (*SetParam)(DalDeviceHandle *h, const char *tpda, uint8_t param, uint32_t value);    /* 10 */
} TpdaInterface;
/* 0; 2 for an unknown name; -1 for an unknown parameter. */
int Tpda_PortEnable(DalDeviceHandle *h, const char *tpda, const char *tpdm, uint8_t on);
int Tpda_SetParam(DalDeviceHandle *h, const char *tpda, uint8_t param, uint32_t value);

typedef struct {
  DalInterface base;
  int (*DatasetEnable)(DalDeviceHandle *h, const char *tpdm, uint32_t mask, uint8_t on);                    /* 9 */
  int (*Unsupported)(DalDeviceHandle *h);                                                                  /* 10 */
  int (*Datasets)(DalDeviceHandle *h, const char *tpdm, uint32_t *mask);                                    /* 11 */
  int (*TpdaOf)(DalDeviceHandle *h, const char *tpdm, const char **tpda);                                   /* 12 */
  int (*RegRead)(DalDeviceHandle *h, const char *tpdm, uint32_t index, uint32_t kind, uint32_t *value);     /* 13 */
  int (*RegWrite)(DalDeviceHandle *h, const char *tpdm, uint32_t index, uint32_t kind, uint32_t value);     /* 14 */
  int (*DsbEdgeRange)(DalDeviceHandle *h, const char *tpdm, uint8_t first, uint8_t last, uint8_t on);       /* 15 */
  int (*DsbParamGet)(DalDeviceHandle *h, const char *tpdm, uint8_t param, uint32_t *value);                 /* 16 */
  int (*DsbParamSet)(DalDeviceHandle *h, const char *tpdm, uint8_t param, uint32_t value);                  /* 17 */
  int (*CmbParamGet)(DalDeviceHandle *h, const char *tpdm, uint8_t param, uint32_t *value);                 /* 18 */
  int (*CmbParamSet)(DalDeviceHandle *h, const char *tpdm, uint8_t param, uint32_t value);                  /* 19 */
} TpdmInterface;
/* 0; 2 unknown name (or a DSB or CMB operation on a TPDM without that
 * dataset); 3 a dataset not supported, a bad register kind or a reversed
 * range; -1 an index or parameter out of range. */
int Tpdm_DatasetEnable(DalDeviceHandle *h, const char *tpdm, uint32_t mask, uint8_t on);
int Tpdm_Datasets(DalDeviceHandle *h, const char *tpdm, uint32_t *mask);
int Tpdm_TpdaOf(DalDeviceHandle *h, const char *tpdm, const char **tpda);
int Tpdm_RegRead(DalDeviceHandle *h, const char *tpdm, uint32_t index, uint32_t kind, uint32_t *value);
int Tpdm_RegWrite(DalDeviceHandle *h, const char *tpdm, uint32_t index, uint32_t kind, uint32_t value);
int Tpdm_DsbEdgeRange(DalDeviceHandle *h, const char *tpdm, uint8_t first, uint8_t last, uint8_t on);
int Tpdm_DsbParamGet(DalDeviceHandle *h, const char *tpdm, uint8_t param, uint32_t *value);
int Tpdm_DsbParamSet(DalDeviceHandle *h, const char *tpdm, uint8_t param, uint32_t value);
int Tpdm_CmbParamGet(DalDeviceHandle *h, const char *tpdm, uint8_t param, uint32_t *value);
int Tpdm_CmbParamSet(DalDeviceHandle *h, const char *tpdm, uint8_t param, uint32_t value);

/* The drivers' entries for the system's driver list (TMC by name). */
extern const DalDriverInfo kelp_stm_trace_driver_info;
extern const DalDriverInfo kelp_stm_cfg_driver_info;
extern const DalDriverInfo kelp_tfunnel_driver_info;
extern const DalDriverInfo kelp_tmc_driver_info;
extern const DalDriverInfo kelp_cti_driver_info;
extern const DalDriverInfo kelp_hwevent_driver_info;
extern const DalDriverInfo kelp_tpda_driver_info;
extern const DalDriverInfo kelp_tpdm_driver_info;

/* Maps size bytes at a physical address (reusing a mapping that covers
 * them), in "STATIC_POOL" when is_static, else "HWIO_POOL": 0 with the
 * virtual address, or the memory API's error. */
int kelp_phys_map(uint32_t phys, uint32_t size, int is_static, uint32_t *virt);
/* Maps the 4 KB page of the address and writes the word. */
int kelp_phys_write(uint32_t phys, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
