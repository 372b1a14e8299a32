/* The NEXO bridge for loaded applications: the kernel calls through which
 * an application opens NEXO clients and uses the message codec. Every
 * callback of the client core becomes an event message on the
 * application's queue, which the application's own thread drains with
 * NEXO_SHIM_WAIT_EVENT and dispatches itself. C-compatible: applications
 * compile against it.
 *
 * Client calls take the context in a1 and the client record (or the first
 * argument of the call) in a2; the rest of the call's arguments follow in
 * the argument block's words w0.. in the order of the client core's call.
 * Codec calls pass the codec operation's arguments in a1, a2, w0.. */
#ifndef NEXO_CCI_SHIM_H
#define NEXO_CCI_SHIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NEXO_SHIM_CLIENT_ID_FIRST 0x10032u
#define NEXO_SHIM_CLIENT_ID_COUNT 40u
#define NEXO_SHIM_CODEC_ID_FIRST 0x1005Au
#define NEXO_SHIM_CODEC_ID_COUNT 20u

/* Client calls: (a1, a2; w0, w1, ...). */
#define NEXO_SHIM_OPEN_NOTIFIER 0x10032u       /* ctx, service; app os params, out record */
#define NEXO_SHIM_OPEN_CLIENT 0x10033u         /* ctx, service info; service, ind cb, ind data, os params, out record */
#define NEXO_SHIM_SEND_ENCODED_ASYNC 0x10034u  /* ctx, rec; msg id, req, len, resp, size, cb, data, out txn */
#define NEXO_SHIM_SEND_MSG_ASYNC 0x10035u      /* ctx, rec; msg id, req, len, resp, len, cb, data, out txn */
#define NEXO_SHIM_CANCEL_ASYNC 0x10036u        /* ctx, rec; txn */
#define NEXO_SHIM_SEND_ENCODED_SYNC 0x10037u   /* ctx, rec; msg id, req, len, resp, size, out rx len, timeout */
#define NEXO_SHIM_SEND_MSG_SYNC 0x10038u       /* ctx, rec; msg id, req, len, resp, len, timeout */
#define NEXO_SHIM_RELEASE_WITH_CB 0x10039u     /* ctx, rec; cb, data */
#define NEXO_SHIM_RELEASE 0x1003Au             /* ctx, rec */
#define NEXO_SHIM_MESSAGE_ENCODE 0x1003Bu      /* ctx, rec; kind, msg id, struct, len, buf, size, out len */
#define NEXO_SHIM_MESSAGE_DECODE 0x1003Cu      /* ctx, rec; kind, msg id, buf, len, struct, len */
#define NEXO_SHIM_GET_SERVICE_LIST 0x1003Du    /* ctx, service; info, in/out entries, out services */
#define NEXO_SHIM_GET_ANY_SERVICE 0x1003Eu     /* ctx, service; instance, out info */
#define NEXO_SHIM_INFO_INSTANCE 0x1003Fu       /* ctx, info; out instance */
#define NEXO_SHIM_REGISTER_ERROR_CB 0x10040u   /* ctx, rec; cb, data */
#define NEXO_SHIM_REGISTER_NOTIFY_CB 0x10041u  /* ctx, rec; cb, data */
#define NEXO_SHIM_SET_TRACE_CB 0x10042u        /* ctx, rec; cb, data */
#define NEXO_SHIM_OPEN_INSTANCE 0x10043u       /* ctx, service; instance, ind cb, ind data, os params, timeout, out record */
#define NEXO_SHIM_OPEN_CONTEXT 0x1004Bu        /* out ctx */
#define NEXO_SHIM_CLOSE_CONTEXT 0x1004Cu       /* ctx */
#define NEXO_SHIM_WAIT_EVENT 0x1004Du          /* ctx, out event (12 words) */
#define NEXO_SHIM_FETCH_MESSAGE 0x1004Eu       /* ctx, rec; stored message, length, buf, size */

/* Codec calls. */
#define NEXO_SHIM_IDL_SERVICE_ID 0x1005Au      /* service, out */
#define NEXO_SHIM_IDL_MINOR_VERSION 0x1005Bu   /* service, out */
#define NEXO_SHIM_IDL_MAJOR_VERSION 0x1005Cu   /* service, out */
#define NEXO_SHIM_IDL_MAX_MSG_LEN 0x1005Du     /* service, out */
#define NEXO_SHIM_IDL_MAX_ENCODED_LEN 0x1005Eu /* service, kind; msg id, out */
#define NEXO_SHIM_IDL_STRUCT_LEN 0x1005Fu      /* service, kind; msg id, out */
#define NEXO_SHIM_IDL_MAX_STRUCT_LEN 0x10060u  /* service, out */
#define NEXO_SHIM_IDL_DECODE 0x10061u          /* service, kind; msg id, buf, len, struct, len */
#define NEXO_SHIM_IDL_ENCODE 0x10062u          /* service, kind; msg id, struct, len, buf, size, out len */
#define NEXO_SHIM_IDL_ENCODE_RESULT 0x10063u   /* result, error; buf, size */
#define NEXO_SHIM_IDL_RESULT_LEN 0x10064u      /* (none) */
#define NEXO_SHIM_IDL_SET_PARENT 0x10065u      /* service, parent */
#define NEXO_SHIM_IDL_GET_PARENT 0x10066u      /* service, out */

/* Event messages: callback, type, client record, then up to nine
 * arguments. */
#define NEXO_SHIM_EVENT_WORDS 12u
#define NEXO_SHIM_EV_SIGNAL 0u       /* word 0 the application's signal, word 2 its bit, word 3 the record */
#define NEXO_SHIM_EV_NOTIFY 1u       /* service, event, data */
#define NEXO_SHIM_EV_TRACE 2u        /* direction, msg id, txn id, stored message, length, error, data */
#define NEXO_SHIM_EV_IND 3u          /* msg id, stored message, length, data */
#define NEXO_SHIM_EV_ERROR 4u        /* error, data */
#define NEXO_SHIM_EV_RELEASE 5u      /* word 2: the release data */
#define NEXO_SHIM_EV_ENCODED_RESP 6u /* msg id, response buffer, length, data, result */
#define NEXO_SHIM_EV_RESP 7u         /* msg id, response buffer, length, data, result */
#define NEXO_SHIM_EV_CLOSING 8u

#define NEXO_SHIM_CTX_IDENTITY 0xD2D2D2D2u
#define NEXO_SHIM_CLIENT_IDENTITY 0xC3C3C3C3u

/* Start-up ("nexo_fw"): both kernel-call ranges and the bridge's lists. */
void nexo_cci_shim_init(void);

#ifdef __cplusplus
}
#endif

#endif
