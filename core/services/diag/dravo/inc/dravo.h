/* The file logger: loaded applications keep text logs under
 * "/datatx/<name>/<name>.log" (records of one line each, ended by 0x03,
 * oldest dropped to keep the file under its bound), and a host script
 * reaches it over one serial port with fixed binary frames: file pushes,
 * pulls and deletes under "/datatx/", log pulls and settings, and the live
 * forwarding of log lines. */
#ifndef DRAVO_H
#define DRAVO_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel-call ids of the application calls. */
#define DRAVO_ID_PRINT 0x10320u
#define DRAVO_ID_PRINT_COUNT 2u
#define DRAVO_ID_REGISTER 0x10354u
#define DRAVO_ID_LOG 0x10355u
#define DRAVO_ID_DEREGISTER 0x10356u
#define DRAVO_ID_LOG_COUNT 5u

#define DRAVO_NAME_MAX 256u
#define DRAVO_LINE_MAX 256u
#define DRAVO_ARGS_MAX 9u
#define DRAVO_FLUSH_EVERY 10u
#define DRAVO_MAX_SIZE 1024u
#define DRAVO_RECORD_END 0x03u

/* Host frames. */
#define DRAVO_FRAME_HEADER 12u
#define DRAVO_FRAME_MAX 512u
#define DRAVO_PULL_CHUNK 490u
#define DRAVO_RING_SLOTS 10u
#define DRAVO_OK 1u
#define DRAVO_FAIL 0xFFu
#define DRAVO_CONFIG_PATH "/datatx/dravo_config"

/* What the application calls answer besides 0. */
#define DRAVO_ERR_NULL_RECORD (-1)    /* no message record (print, log) */
#define DRAVO_ERR_BAD_ARGUMENT (-2)   /* a null argument, handle 0 or a name refused as a path */
#define DRAVO_ERR_NO_MEMORY (-3)      /* the record or its buffer cannot be allocated */
#define DRAVO_ERR_NAME_TAKEN (-4)     /* the name is another application's */
#define DRAVO_ERR_UNKNOWN_HANDLE (-7) /* no record of the caller has the handle */

/* Application calls on behalf of owner (the calling module's name; "" for
 * firmware threads). A name, and the handle it is given, belong to the
 * owner that registered it: another owner's registration of the name gets
 * DRAVO_ERR_NAME_TAKEN, and its calls with the handle are those of an
 * unknown handle. */
int32_t dravo_register(const char *owner, uint32_t *handle, const char *name);
int32_t dravo_log(const char *owner, uint32_t handle, const char *format, uint32_t nargs, const uint32_t *args);
int32_t dravo_print(const char *format, uint32_t nargs, const uint32_t *args);
int32_t dravo_deregister(const char *owner, uint32_t handle);
/* The kernel-call family's handler (ids above); its caller is the module
 * whose thread runs it. */
int32_t dravo_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                            uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                            uint32_t w9);
int dravo_kcall_register(void);

/* The logger state and its lock, made by the logger thread at its start;
 * until then log and print calls store and send nothing. */
void dravo_logger_init(void);
bool dravo_logger_ready(void);
/* A record's buffer as it stands (tests and the host commands). */
bool dravo_buffer_text(const char *name, char *out, uint32_t size);

/* The host channel. dravo_app_start is the start-up initialiser; the
 * port of a configuration text (257 UART1, 516 USB serial 3, 540 the
 * default), or 0 when it does not enable the channel. */
void dravo_app_start(void);
uint16_t dravo_config_port(const char *text, uint32_t length);
/* One received frame through the command dispatcher (the thread's work). */
void dravo_process_frame(const uint8_t *frame, uint32_t length);
/* Where frames to the host go; the serial port's transmit by default. */
void dravo_set_sender(void (*send)(const uint8_t *frame, uint32_t length));
/* The receive ring's callback work: false when all slots are full (the
 * frame is lost). */
bool dravo_ring_put(const uint8_t *data, uint32_t length);
uint32_t dravo_ring_free(void);

/* Where an application certificate push goes once its files are in: the
 * certificate store's convert-and-store of kind 1 to 4 under name, with the
 * files' contents (second: the key file, kind 1 only; null otherwise).
 * 0 stored. The image's start of the IP stack registers the store; without
 * one every certificate push fails and keeps its files. */
typedef int32_t (*dravo_cert_store_fn)(uint32_t kind, const char *name, const uint8_t *first, uint32_t first_size,
                                       const uint8_t *second, uint32_t second_size);
void dravo_set_cert_store(dravo_cert_store_fn store);

#ifdef __cplusplus
}
#endif

#endif
