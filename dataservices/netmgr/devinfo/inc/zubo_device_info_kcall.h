/* The device-information API as loaded applications reach it (the
 * firmware's side is zubo_device_info.h): the record an item is read into
 * and written from, the results and the kernel-call family. A module's
 * record pointers must lie in its data; its handle is its own. A change
 * callback (handle, record) finds the record in the region the module
 * registered for the handle in the stack's application memory registry
 * (application type 8). */
#ifndef ZUBO_DEVICE_INFO_KCALL_H
#define ZUBO_DEVICE_INFO_KCALL_H

#include <stdint.h>

typedef uint32_t zubo_Device_Info_Hndl;

#define DEVICE_INFO_TYPE_INT 1u
#define DEVICE_INFO_TYPE_TEXT 2u
#define DEVICE_INFO_TYPE_LIST 3u
#define DEVICE_INFO_TEXT_MAX 128u
#define DEVICE_INFO_LIST_MAX 5u

typedef struct {
  uint8_t item_id;
  uint8_t type;
  uint8_t reserved[6];
  union {
    int64_t integer;
    struct {
      char text[DEVICE_INFO_TEXT_MAX];
      uint32_t length;
    } text;
    struct {
      uint32_t values[DEVICE_INFO_LIST_MAX];
      uint32_t count;
    } list;
    uint8_t raw[136];
  } value;
} device_info_rec;

#define DEVICE_INFO_OK 0
#define DEVICE_INFO_ESOURCE (-1)
#define DEVICE_INFO_EINVAL (-2)
#define DEVICE_INFO_ENOMEM (-3)
#define DEVICE_INFO_ENOSLOT (-4)
#define DEVICE_INFO_EHNDL (-7)
#define DEVICE_INFO_EINIT (-13)
#define DEVICE_INFO_MAX_CLIENTS 5u

/* The kernel-call family: ten ids from 0x1032C, six served. */
#define ZUBO_DEVICE_INFO_ID_INIT 0x1032Cu         /* out handle */
#define ZUBO_DEVICE_INFO_ID_GET2 0x1032Du         /* handle, item, out record */
#define ZUBO_DEVICE_INFO_ID_RELEASE 0x1032Eu      /* handle */
#define ZUBO_DEVICE_INFO_ID_SET_CALLBACK 0x1032Fu /* handle, item, callback */
#define ZUBO_DEVICE_INFO_ID_RESET 0x10330u        /* handle */
#define ZUBO_DEVICE_INFO_ID_SET 0x10331u          /* handle, item, record */
#define ZUBO_DEVICE_INFO_ID_COUNT 10u
/* The memory registry's application type of a loaded application's
 * device-information handle: its callbacks' records go to that region. */
#define ZUBO_DEVICE_INFO_APP_TYPE 8u

#endif
