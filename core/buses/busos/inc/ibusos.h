/* The bus OS layers: events, critical sections, memory, busy-waits,
 * physically contiguous memory and (for SPI) interrupt hooks, so that the
 * SPI (IBUSOS) and I2C (I2COS) stacks never call the RTOS directly. */
#ifndef IBUSOS_H
#define IBUSOS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *IBUSOS_EVENT_HANDLE;
typedef void *IBUSOS_HANDLE;
typedef void (*IBUSOS_IST_FN)(void *arg);

#define IBUSOS_ERROR_MEM_MALLOC_FAILED 0x0F000005u
#define IBUSOS_ERROR_INVALID_HANDLE_TYPE 0x0F00000Bu
#define IBUSOS_ERROR_NULL_PTR 0x0F00000Cu
#define IBUSOS_ERROR_ISR_REGISTER 0x0F00000Du
#define IBUSOS_ERROR_DSR_CREATE 0x0F00000Eu
#define IBUSOS_ERROR_ISR_DEREGISTER 0x0F00000Fu
#define IBUSOS_ERROR_DSR_DESTROY 0x0F000010u
#define IBUSOS_ERROR_NO_INTC 0x0F000011u
#define IBUSOS_ERROR_NO_PROPS 0x0F000012u
#define IBUSOS_ERROR_NO_IRQ_ID 0x0F000013u
#define IBUSOS_ERROR_NO_IRQ_TRIGGER 0x0F000014u
#define IBUSOS_ERROR_SHORT_COPY 0x0F000015u
#define IBUSOS_ERROR_REGION_CREATE 0x0F000016u
#define IBUSOS_ERROR_REGION_ATTR 0x0F000017u
#define IBUSOS_ERROR_REGION_DELETE 0x0F000018u
/* The wait's time-out (the layer's own addition: the wait is bounded). */
#define IBUSOS_ERROR_TIMEOUT 0x0F000019u

uint32_t IBUSOS_Malloc(void **out, uint32_t size);
uint32_t IBUSOS_Free(void *p);
uint32_t IBUSOS_Memset(void *p, int value, uint32_t size);
uint32_t IBUSOS_Memcpy(void *dst, uint32_t dst_size, const void *src, uint32_t size);
uint32_t IBUSOS_CreateEvent(IBUSOS_EVENT_HANDLE *out);
uint32_t IBUSOS_SetEvent(IBUSOS_EVENT_HANDLE e);
uint32_t IBUSOS_ClearEvent(IBUSOS_EVENT_HANDLE e);
/* Waits for the event at most timeout_ms (0: without limit);
 * IBUSOS_ERROR_TIMEOUT when it expired. */
uint32_t IBUSOS_Wait(IBUSOS_EVENT_HANDLE e, uint32_t timeout_ms);
uint32_t IBUSOS_CloseHandle(IBUSOS_HANDLE h);
uint32_t IBUSOS_BusyWait(uint32_t us);
uint32_t IBUSOS_PhysMemAlloc(uint32_t size, void **region, uint32_t *phys, uint32_t *virt);
uint32_t IBUSOS_PhysMemFree(void *region);
/* The bus index of an SPI device comes from the SPI platform layer. */
uint32_t IBUSOS_RegisterISTHooks(uint32_t device_id, IBUSOS_IST_FN isr, void *isr_arg, IBUSOS_IST_FN ist,
                                 void *ist_arg);
uint32_t IBUSOS_UnRegisterISTHooks(uint32_t device_id);
/* For test boots: forgets the hook table and the controller handle. */
void IBUSOS_ResetState(void);

/* ---- I2COS ---- */
typedef void *I2COS_EVENT_HANDLE;
typedef void *I2COS_CRITSEC_HANDLE;

#define I2COS_ERROR_REGION_DELETE 0xF0000004u
#define I2COS_ERROR_MEM_MALLOC_FAILED 0xF0000005u
#define I2COS_ERROR_INVALID_HANDLE_TYPE 0xF000000Fu
#define I2COS_ERROR_NULL_PTR 0xF0000010u
#define I2COS_ERROR_REGION_ATTR 0xF0000011u
#define I2COS_ERROR_REGION_CREATE 0xF0000012u

#define I2COS_WAIT_SET 0u
#define I2COS_WAIT_TIMEOUT 1u
#define I2COS_WAIT_ERROR 0xFFFFFFFFu

typedef struct {
  void *region;
  uint32_t virt;
  uint32_t phys;
  uint32_t size; /* set by the caller */
} I2COS_PhysMem;

uint32_t I2COS_Malloc(void **out, uint32_t size);
uint32_t I2COS_Free(void *p);
uint32_t I2COS_Memset(void *p, int value, uint32_t size);
uint32_t I2COS_Memcpy(void *dst, uint32_t dst_size, const void *src, uint32_t size);
uint32_t I2COS_CreateEvent(I2COS_EVENT_HANDLE *out);
uint32_t I2COS_SetEvent(I2COS_EVENT_HANDLE e);
uint32_t I2COS_ClearEvent(I2COS_EVENT_HANDLE e);
/* 0 when set, 1 after timeout_ms milliseconds, -1 on another error. */
uint32_t I2COS_Wait(I2COS_EVENT_HANDLE e, uint32_t timeout_ms);
uint32_t I2COS_CreateCriticalSection(I2COS_CRITSEC_HANDLE *out);
uint32_t I2COS_EnterCriticalSection(I2COS_CRITSEC_HANDLE h);
uint32_t I2COS_LeaveCriticalSection(I2COS_CRITSEC_HANDLE h);
uint32_t I2COS_CloseHandle(void *h);
uint32_t I2COS_BusyWait(uint32_t us);
uint32_t I2COS_PhysMemAlloc(I2COS_PhysMem *mem);
uint32_t I2COS_PhysMemFree(I2COS_PhysMem *mem);

#ifdef __cplusplus
}
#endif

#endif
