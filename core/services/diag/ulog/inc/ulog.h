/* ULog: named circular logs in RAM that drivers write cheaply (a format
 * pointer and a few words, no formatting) and that a reader formats later. */
#ifndef ULOG_H
#define ULOG_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ULogRecord *ULogHandle;

/* Result codes. */
#define ULOG_SUCCESS 0
#define ULOG_ERR_FAILED (-1)
#define ULOG_ERR_NAME 1
#define ULOG_ERR_PARAM 2
#define ULOG_ERR_ALREADY_CREATED 4 /* the handle is still returned */
#define ULOG_ERR_ALREADY_ENABLED 6 /* also: transport already set */
#define ULOG_ERR_NO_MEMORY_ASSIGNED 7
#define ULOG_ERR_NOT_ALLOWED 8
#define ULOG_ERR_MULTI 9           /* not for multi-logs, or a null handle */
#define ULOG_ERR_NO_MEMORY 10
#define ULOG_ERR_ASSIGN 11
#define ULOG_ERR_NAMES_OVERFLOW 12
#define ULOG_ERR_LOCK 14
#define ULOG_ERR_READ_OVERRUN 15
#define ULOG_ERR_REFUSED 16

/* Creation flags. */
#define ULOG_FLAG_HEAP 0x1u           /* memory from the heap (with a low byte of exactly 1) */
#define ULOG_FLAG_CLIENT_MEMORY 0x4u  /* the client assigns the memory; no reallocation */
#define ULOG_FLAG_READABLE 0x100u
#define ULOG_FLAG_MANAGED 0x200u      /* ULog may enable, reset and reallocate the log */
#define ULOG_FLAG_REFUSED 0x20000u

/* Lock kinds. */
#define ULOG_LOCK_NONE 0u
#define ULOG_LOCK_OS 1u
#define ULOG_LOCK_INT 3u /* also keeps interrupts out: for logs written by handlers */

/* Memory pieces of ULogCore_MemoryAssign and ULogCore_MemoryQuery. */
#define ULOG_MEM_BUFFER 0u
#define ULOG_MEM_HEADER 1u
#define ULOG_MEM_READ_STATE 2u
#define ULOG_MEM_WRITE_STATE 3u
#define ULOG_MEM_NONE 4u
#define ULOG_MEM_OVERRUN_COUNT 256u /* query only: returns and clears the counter */

/* Write-status bits, the first word of every read. */
#define ULOG_WRITE_READER_OVERRUN 0x1u
#define ULOG_WRITE_TOO_LARGE 0x2u
#define ULOG_WRITE_READER_SKIPPED 0x4u
#define ULOG_WRITE_RESET 0x8u

/* Message types: the low half of a message's first word. */
#define ULOG_TYPE_RAW 0u
#define ULOG_TYPE_PRINTF 1u
#define ULOG_TYPE_BYTES 2u
#define ULOG_TYPE_STRING 3u
#define ULOG_TYPE_WORDS 4u       /* hex words, eight a line */
#define ULOG_TYPE_WORDS_FLAT 5u  /* hex words on one line, decimal time stamp */
#define ULOG_TYPE_VECTOR 6u
#define ULOG_TYPE_MULTIPART 7u
#define ULOG_TYPE_RAW8 13u
#define ULOG_TYPE_RAW16 14u
#define ULOG_TYPE_RAW32 15u

#define ULOG_NAME_MAX 23u
#define ULOG_MAX_MSG_BYTES 1024u
#define ULOG_MAX_PRINTF_ARGS 10u
#define ULOG_MAX_BYTES 1012u
#define ULOG_MAX_WORDS 200u
#define ULOG_MAX_BUFFER 65536u
#define ULOG_READ_NO_LIMIT 0xFFFFFFFFu

/* A transport given by the client: where the log's messages go instead of
 * the RAM buffer. The first piece of a write always starts with the message's
 * length-and-type word. */
typedef struct {
  int (*write)(ULogHandle h, uint32_t len1, const void *data1, uint32_t len2, const void *data2);
  int (*multipart_begin)(ULogHandle h);
  int (*multipart_end)(ULogHandle h);
} ULogTransportVtbl;

typedef uint64_t (*ULogTimestampFn)(void);

/* ---- core ------------------------------------------------------------------ */

int ULogCore_CreateLog(ULogHandle *h, const char *name, uint32_t size, uint32_t flags, uint32_t lock_kind);
int ULogCore_FindOrAddName(ULogHandle *h, const char *name);
ULogHandle ULogCore_FindLog(const char *name);
bool ULogCore_IsLogPresent(ULogHandle h, const char *name);
int ULogCore_EnableLog(ULogHandle h);
int ULogCore_DisableLog(ULogHandle h);
int ULogCore_ResetLog(ULogHandle h);
int ULogCore_AllocateBuffer(ULogHandle h, uint32_t size);
int ULogCore_MemoryAssign(ULogHandle h, uint32_t kind, void *address, uint32_t size);
int ULogCore_MemoryQuery(ULogHandle h, uint32_t kind, uint32_t *size);
int ULogCore_SetHeader(ULogHandle h, const char *text);
int ULogCore_HeaderRead(ULogHandle h, uint32_t offset, char *buffer, uint32_t size, uint32_t *length);
/* Kinds other than 0, 1 and 3, and a lock that cannot be made, are fatal. */
void ULogCore_SetLock(ULogHandle h, uint32_t lock_kind);
int ULogCore_SetTransportToRAM(ULogHandle h);
int ULogCore_SetTransportToTraceBinary(ULogHandle h, uint32_t protocol);
int ULogCore_SetTransportToTraceText(ULogHandle h, uint32_t protocol);
int ULogCore_SetTransportToClient(ULogHandle h, const ULogTransportVtbl *transport);
int ULogCore_SetTimestampFunction(ULogHandle h, ULogTimestampFn fn);

/* The RAM transport. */
int ULogCore_Write(ULogHandle h, uint32_t len1, const void *data1, uint32_t len2, const void *data2);
/* Begin keeps the log locked until the matching end. */
int ULogCore_MultipartBegin(ULogHandle h);
int ULogCore_MultipartEnd(ULogHandle h);

int ULogCore_LogList(uint32_t skip, uint32_t *walked, uint32_t size, uint32_t *names, char *buffer);
/* Joins b (or all of b's members) to a, making a multi-log of a first when
 * a is a single log or null. */
ULogHandle ULogCore_Connect(ULogHandle a, ULogHandle b);
ULogHandle ULogCore_Disconnect(ULogHandle multi, ULogHandle log);

/* Whole messages after the 4-byte write-status word; limit counts messages. */
int ULogCore_Read(ULogHandle h, uint32_t size, void *buffer, uint32_t *length, uint32_t limit);
void ULogCore_ReadSessionComplete(ULogHandle h);

/* ---- front end: what drivers call ------------------------------------------ */

int ULogFront_CreateLog(ULogHandle *h, const char *name, uint32_t size, uint32_t flags, uint32_t lock_kind);
/* Stores the format pointer, not the text: formats (and %s strings) must
 * stay in memory until the log is read. Each argument is one 32-bit word. */
int ULogFront_Printf(ULogHandle h, uint32_t count, const char *format, ...);
int ULogFront_VPrintf(ULogHandle h, uint32_t count, const char *format, va_list args);
int ULogFront_CharArray(ULogHandle h, uint32_t length, const char *bytes);
int ULogFront_String(ULogHandle h, const char *string);
int ULogFront_WordData(ULogHandle h, uint32_t count, const uint32_t *words, uint32_t type);
int ULogFront_VectorPrintf(ULogHandle h, const char *format, uint32_t element_size, uint32_t count,
                           const void *data);
int ULogFront_MultipartBegin(ULogHandle h);
int ULogFront_MultipartEnd(ULogHandle h);
int ULogFront_RawData(ULogHandle h, const void *data, uint32_t length);

/* ---- formatter ------------------------------------------------------------- */

/* Formats one message as 0-terminated text; consumed is the space the
 * message takes. -1 (and empty text) for a length outside 5 to 1024. */
int ULogParsers_FormatMsg(const void *message, char *output, uint32_t size, uint32_t *consumed);

#ifdef __cplusplus
}
#endif

#endif
