/* The runtime device mapper: which service owns which port. Services
 * register open and close handlers and the devices they may use; the mapper
 * keeps the map in "rdm_config.csv", opens every mapped service when
 * start-up completes and moves a service between devices one step at a
 * time, each step completed by the service's rdm_notify. */
#ifndef RDM_H
#define RDM_H

#include <stdint.h>

#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t rdm_service_id;
enum {
  RDM_SRVC_NONE = -1,
  RDM_DIAG_SRVC = 0,
  RDM_DATA_SRVC = 1,
  RDM_MMC_SRVC = 2,
  RDM_NMEA_SRVC = 3,
  RDM_RPC_SRVC = 4,
  RDM_DATA_WWAN_SRVC = 5,
  RDM_DATA_MUX_SRVC = 6,
  RDM_CSVT_SRVC = 7,
  RDM_DUN_SRVC = 8,
  RDM_SYSM_SRVC = 9,
  RDM_RMTS_SRVC = 10,
  RDM_KOVA_SRVC = 11,
  RDM_KOVA_EXTENDED_SRVC = 12,
  RDM_STRIDE_SRVC = 13,
  RDM_DIAG_DCI_SRVC = 14,
  RDM_ALT_DIAG_SRVC = 15,
  RDM_ALT_DUN_SRVC = 16,
  RDM_RSP_SRVC = 17,
  RDM_SRVC_MAX = 20
};

typedef int32_t rdm_device_id;
enum {
  RDM_NULL_DEV = 0,
  RDM_UART1_DEV = 1,
  RDM_UART2_DEV = 2,
  RDM_UART3_DEV = 3,
  RDM_USB_VCX_DEV = 4,
  RDM_USB_VCX2_DEV = 5,
  RDM_USB_MMC_DEV = 6,
  RDM_USB_SER1_DEV = 7,
  RDM_LSM_CSD_DEV = 8,
  RDM_USB_SER2_DEV = 9,
  RDM_USB_NET_WWAN_DEV = 11,
  RDM_SMD_DS_DEV = 12,
  RDM_SMD_DATA1_DEV = 13,
  RDM_SMD_DATA2_DEV = 14,
  RDM_SMD_DATA3_DEV = 15,
  RDM_SMD_DATA4_DEV = 16,
  RDM_SMD_DATA11_DEV = 17,
  RDM_APS_SERIAL_VSP_DEV = 18,
  RDM_SMD_NMEA_DEV = 19,
  RDM_MUX_PHYSICAL_DEV = 20,
  RDM_MUX_DEV_1 = 21,
  RDM_MUX_DEV_2 = 22,
  RDM_MUX_DEV_3 = 23,
  RDM_MUX_DEV_4 = 24,
  RDM_MUX_DEV_5 = 25,
  RDM_MUX_DEV_6 = 26,
  RDM_MUX_DEV_7 = 27,
  RDM_MUX_DEV_8 = 28,
  RDM_MUX_DEV_9 = 29,
  RDM_MUX_DEV_10 = 30,
  RDM_MUX_DEV_11 = 31,
  RDM_MUX_DEV_12 = 32,
  RDM_MUX_DEV_13 = 33,
  RDM_MUX_DEV_14 = 34,
  RDM_MUX_DEV_15 = 35,
  RDM_MUX_DEV_16 = 36,
  RDM_USB_NET_WWAN2_DEV = 37,
  RDM_USB_NET_WWAN3_DEV = 38,
  RDM_USB_NET_WWAN4_DEV = 39,
  RDM_SMD_DATA5_DEV = 40,
  RDM_SMD_DATA6_DEV = 41,
  RDM_SMD_DATA7_DEV = 42,
  RDM_SMD_DATA8_DEV = 43,
  RDM_SMD_DATA9_DEV = 44,
  RDM_SMD_DATA12_DEV = 45,
  RDM_SMD_DATA13_DEV = 46,
  RDM_SMD_DATA14_DEV = 47,
  RDM_SMD_DATA32_DEV = 48,
  RDM_SMD_DATA33_DEV = 49,
  RDM_SMD_DATA34_DEV = 50,
  RDM_SMD_DATA35_DEV = 51,
  RDM_SMD_DATA36_DEV = 52,
  RDM_SMD_DATA37_DEV = 53,
  RDM_SMD_DATA38_DEV = 54,
  RDM_SMD_DATA39_DEV = 55,
  RDM_SMD_DATA40_DEV = 56,
  RDM_A2_VCX_DEV = 57,
  RDM_A2_RMNET_1_DEV = 58,
  RDM_A2_RMNET_2_DEV = 59,
  RDM_A2_RMNET_3_DEV = 60,
  RDM_USB_SER3_DEV = 61,
  RDM_SDIO_MUX_A2_RMNET_0_DEV = 62,
  RDM_SDIO_MUX_A2_RMNET_1_DEV = 63,
  RDM_SDIO_MUX_A2_RMNET_2_DEV = 64,
  RDM_SDIO_MUX_A2_RMNET_3_DEV = 65,
  RDM_SDIO_MUX_A2_RMNET_4_DEV = 66,
  RDM_SDIO_MUX_A2_RMNET_5_DEV = 67,
  RDM_SDIO_MUX_A2_RMNET_6_DEV = 68,
  RDM_SDIO_MUX_A2_RMNET_7_DEV = 69,
  RDM_SDIO_MUX_A2_RMNET_TETH_0_DEV = 70,
  RDM_SDIO_MUX_A2_DUN_0_DEV = 71,
  RDM_SDIO_MUX_A2_CSVT_DEV = 72,
  RDM_USB_NET_WWAN5_DEV = 73,
  RDM_SDIO_MUX_A2_RMNET_8_DEV = 74,
  RDM_SDIO_MUX_A2_RMNET_9_DEV = 75,
  RDM_SDIO_MUX_A2_CH_0_DEV = 76,
  RDM_SDIO_MUX_A2_CH_1_DEV = 77,
  RDM_SDIO_MUX_A2_CH_2_DEV = 78,
  RDM_SDIO_MUX_A2_CH_3_DEV = 79,
  RDM_SDIO_MUX_A2_CH_4_DEV = 80,
  RDM_SDIO_MUX_A2_CH_5_DEV = 81,
  RDM_SDIO_MUX_A2_CH_6_DEV = 82,
  RDM_SDIO_MUX_A2_CH_7_DEV = 83,
  RDM_SDIO_MUX_A2_REV_CH_0_DEV = 84,
  RDM_SDIO_MUX_A2_REV_CH_1_DEV = 85,
  RDM_SDIO_MUX_A2_REV_CH_2_DEV = 86,
  RDM_SDIO_MUX_A2_REV_CH_3_DEV = 87,
  RDM_SDIO_MUX_A2_REV_CH_4_DEV = 88,
  RDM_SDIO_MUX_A2_REV_CH_5_DEV = 89,
  RDM_SDIO_MUX_A2_REV_CH_6_DEV = 90,
  RDM_SDIO_MUX_A2_REV_CH_7_DEV = 91,
  RDM_SDIO_MUX_A2_REV_CH_8_DEV = 92,
  RDM_SDIO_MUX_A2_REV_IP_0_DEV = 93,
  RDM_SDIO_MUX_A2_REV_IP_1_DEV = 94,
  RDM_SDIO_MUX_A2_REV_IP_2_DEV = 95,
  RDM_SDIO_MUX_A2_REV_IP_3_DEV = 96,
  RDM_SDIO_MUX_A2_REV_IP_4_DEV = 97,
  RDM_SDIO_MUX_A2_REV_IP_5_DEV = 98,
  RDM_SDIO_MUX_A2_REV_IP_6_DEV = 99,
  RDM_SDIO_MUX_A2_REV_IP_7_DEV = 100,
  RDM_SDIO_MUX_A2_REV_IP_8_DEV = 101,
  RDM_USB_SER4_DEV = 103,
  RDM_USB_SER5_DEV = 104,
  RDM_USB_SER6_DEV = 105,
  RDM_USB_KELP_DEV = 106,
  RDM_USB_CSVT_DEV = 107,
  RDM_SMUX_0_DEV = 108,
  RDM_SMUX_1_DEV = 109,
  RDM_SMUX_2_DEV = 110,
  RDM_SMUX_3_DEV = 111,
  RDM_SMUX_4_DEV = 112,
  RDM_SMUX_5_DEV = 113,
  RDM_SMUX_6_DEV = 114,
  RDM_SMUX_7_DEV = 115,
  RDM_SMUX_8_DEV = 116,
  RDM_SMUX_9_DEV = 117,
  RDM_SMUX_10_DEV = 118,
  RDM_SMUX_11_DEV = 119,
  RDM_SMUX_12_DEV = 120,
  RDM_SMUX_13_DEV = 121,
  RDM_SMUX_14_DEV = 122,
  RDM_SMUX_15_DEV = 123,
  RDM_SMD_DATA23_DEV = 124,
  RDM_SMD_DATA24_DEV = 125,
  RDM_SMD_DATA25_DEV = 126,
  RDM_SMD_DATA26_DEV = 127,
  RDM_SMD_DATA27_DEV = 128,
  RDM_SMD_DATA28_DEV = 129,
  RDM_SMD_DATA29_DEV = 130,
  RDM_SMD_DATA30_DEV = 131,
  RDM_SMD_DATA31_DEV = 132,
  RDM_WYD_DIAG_DEV = 133,
  RDM_USB_SMCT_DEV = 134,
  RDM_USB_DCI_DEV = 135,
  RDM_USB_IPCR_DEV = 136,
  RDM_USB_LWIP_DEV = 137,
  RDM_M2M_VSD_0_DEV = 139,
  RDM_M2M_VSD_1_DEV = 140,
  RDM_M2M_VSD_2_DEV = 141,
  RDM_M2M_VSD_3_DEV = 142,
  RDM_M2M_VSD_4_DEV = 143,
  RDM_DEV_MAX = 145
};

/* Completion statuses. */
#define RDM_DONE_S 0
#define RDM_BUSY_S 1
#define RDM_ISR_S 3
#define RDM_FAILED_S (-1)

/* (status, service, device) once a request has ended. */
typedef void (*rdm_assign_port_cb)(int32_t status, rdm_service_id service, rdm_device_id device);

typedef void (*rdm_open_func)(sio_port_id port);
typedef void (*rdm_close_func)(void);
typedef void (*rdm_ext_open_func)(sio_port_id port, void *user);
typedef void (*rdm_ext_close_func)(sio_port_id port, void *user);

#define RDM_DEVICE_NAME_MAX 16u
typedef struct {
  uint16_t id;
  const char *name;      /* copied, RDM_DEVICE_NAME_MAX characters at most */
  uint8_t available;
  sio_port_id port;      /* kept only for an available device */
} rdm_device_info;

void rdm_register_open_func(rdm_service_id service, rdm_open_func open);
void rdm_register_close_func(rdm_service_id service, rdm_close_func close);
uint32_t rdm_register_ext_funcs(rdm_service_id service, rdm_ext_open_func open, rdm_ext_close_func close, void *user);
void rdm_set_service_compat(rdm_service_id service, rdm_device_id device);
void rdm_set_device_info(const rdm_device_info *info);

/* 1 accepted (or already done), 0 refused; the callback says how it ended.
 * Device 0 closes the service wherever it is. */
uint32_t rdm_assign_port(rdm_service_id service, rdm_device_id device, rdm_assign_port_cb cb, uint32_t persist);
uint32_t rdm_assign_port_flagged(rdm_service_id service, rdm_device_id device, rdm_assign_port_cb cb);
/* A service's open or close handler reports; 0 is success. */
void rdm_notify(rdm_service_id service, int32_t status);
/* Command 0 close, 1 open; 1 sent, 0 refused. */
#define RDM_CMD_CLOSE 0u
#define RDM_CMD_OPEN 1u
uint32_t rdm_send_service_cmd(rdm_service_id service, uint32_t command, rdm_device_id device);

rdm_service_id rdm_get_service_on_device(rdm_device_id device);
rdm_device_id rdm_get_device_of_service(rdm_service_id service);
uint8_t rdm_port_config_byte(uint32_t set, uint8_t value);
/* The first device the restored map gave the service and the port
 * configuration then unmapped; 0 when none. */
rdm_device_id rdm_get_port_config_device_of_service(rdm_service_id service);
/* The service the restored map gave the device before the port
 * configuration unmapped it; RDM_SRVC_NONE when untouched. */
rdm_service_id rdm_get_port_config_service_of_device(rdm_device_id device);

/* The table set-up the stream layer's start runs; then the start-up
 * initialisers "rdm_persistence" and "rdm_opens" (group 7). */
void rdm_init_tables(void);
void rdm_persistence_init(void);
void rdm_opens_init(void);

#define RDM_CONFIG_FILE "rdm_config.csv"
#define RDM_CONFIG_FILE_SIZE 2048u
#define RDM_PORTCFG_DIR "/nv/item_files/ostra"
#define RDM_PORTCFG_FILE "/nv/item_files/ostra/portcfg"

#ifdef __cplusplus
}
#endif

#endif
