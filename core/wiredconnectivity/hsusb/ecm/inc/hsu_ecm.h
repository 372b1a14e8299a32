/* The CDC ECM function driver: a USB network function in the Ethernet
 * Control Model on the communication-class common layer, with the Ethernet
 * networking descriptor (its MAC address string), the Ethernet class
 * requests, SET_CONTROL_LINE_STATE, the NETWORK_CONNECTION and
 * CONNECTION_SPEED_CHANGE notifications, and one interrupt endpoint shared
 * by several ECM functions where the composition asks for it. Its one
 * application is the ECM adaptation layer (hsu_al_ecm.h). */
#ifndef HSU_ECM_H
#define HSU_ECM_H

#include <stdint.h>

#include "hsu_cdc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A power-management pattern filter as the host's data stage carries it:
 * the mask size, the mask, then the pattern. */
typedef struct ecm_power_filter {
  uint16_t mask_size;
  const uint8_t *mask;
  const uint8_t *pattern;
  uint16_t pattern_size; /* what is left of the data stage after the mask */
} ecm_power_filter;

/* The ECM class callbacks that follow the common ones; null: not offered. */
typedef struct ecm_callbacks_t {
  int (*set_multicast_filters_h)(const uint8_t *filters, uint16_t count, cdc_appctx_t ctx);
  int (*set_power_filter_h)(uint16_t filter, uint16_t length, const ecm_power_filter *f, cdc_appctx_t ctx);
  int (*get_power_filter_h)(uint16_t filter, uint32_t *active, cdc_appctx_t ctx);
  int (*set_packet_filter_h)(uint16_t bitmap, cdc_appctx_t ctx);
  int (*get_statistic_h)(uint32_t feature_bit, uint32_t *value, cdc_appctx_t ctx);
  int (*set_control_line_state_h)(uint16_t value, cdc_appctx_t ctx);
  void (*get_power_filter_comp_h)(cdc_iostatus_t status, cdc_appctx_t ctx);
  void (*get_statistic_comp_h)(cdc_iostatus_t status, cdc_appctx_t ctx);
  void (*network_connection_comp_h)(cdc_iostatus_t status, cdc_appctx_t ctx);
  void (*speed_change_comp_h)(cdc_iostatus_t status, cdc_appctx_t ctx);
} ecm_callbacks_t;

/* The class part of the init info, filled by the adaptation layer. */
typedef struct ecm_init_info_t {
  char mac_address[13]; /* 12 hex digits, terminated */
  uint32_t statistics;  /* bmEthernetStatistics: bit n-1 for selector n */
  uint8_t power_filters;
  uint16_t multicast_filters;
} ecm_init_info_t;

/* The instance: the common context, then what ECM adds. */
typedef struct ecm_ctx_t {
  cdc_ctx_t cdc;
  ecm_callbacks_t ecm_cbs;
  ecm_init_info_t ecm_info;
  uint8_t mac_string_index;
} ecm_ctx_t;

/* Builds one ECM function of the composition (the core calls it once per
 * ECM instance); 0 or negative. */
int cdc_init_ecm(core_t *core);
int ecm_enable(void *ctx);
void ecm_disable(void *ctx);
void cdc_uninit_ecm(void *ctx);
int ecm_handle_request(void *ctx, const uint8_t *setup);

/* -6 without a bulk IN pipe or an interrupt pipe to use, -12 without
 * memory, else the queueing result. rates: downstream, upstream. */
int ecm_notify_network_connection(ecm_ctx_t *ctx, uint8_t connected);
int ecm_notify_speed_change(ecm_ctx_t *ctx, const uint32_t rates[2]);

/* The standard function's link, for the host to follow: connected (then
 * its speed) or not, sent only while the host has the function selected.
 * The function says so itself when the host selects the data setting with
 * the port open; the adaptation layer when its port opens or closes. */
void ecm_link_state(ecm_ctx_t *ctx, uint8_t up);

/* The host's MAC text from the module's own (12 hex digits): the last byte
 * one less, as the IP stack's ECM interface takes its peer to be. 0, or -1
 * (the text left as it is) when it is not 12 hex digits. */
int ecm_peer_mac_text(char text[13]);

/* The shared interrupt endpoint (the composition with enumerator 24): the
 * first ECM function that initialises while sharing is on takes it. */
uint8_t ecm_shared_pipe_taken(void);

/* Class requests. */
enum {
  ECM_SEND_ENCAPSULATED_COMMAND = 0x00,
  ECM_GET_ENCAPSULATED_RESPONSE = 0x01,
  ECM_SET_CONTROL_LINE_STATE = 0x22,
  ECM_SET_ETHERNET_MULTICAST_FILTERS = 0x40,
  ECM_SET_ETHERNET_POWER_MANAGEMENT_PATTERN_FILTER = 0x41,
  ECM_GET_ETHERNET_POWER_MANAGEMENT_PATTERN_FILTER = 0x42,
  ECM_SET_ETHERNET_PACKET_FILTER = 0x43,
  ECM_GET_ETHERNET_STATISTIC = 0x44,
};

#ifdef __cplusplus
}
#endif

#endif
