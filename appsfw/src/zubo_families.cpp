// The image's kernel-call families: each registers at start-up in the range
// it owns, and each releases what a stopped module still holds in it. A
// family that lands adds its row here.
#include "appsfw_image.h"

#include "adc.h"
#include "batt.h"
#include "flash_part.h"
#include "fs_app.h"
#include "gpioint.h"
#include "pm.h"
#include "psm.h"
#include "tlmm.h"
#include "zubo_device_info.h"
#include "zubo_diag.h"
#include "zubo_dnsc.h"
#include "zubo_coap.h"
#include "zubo_dss.h"
#include "zubo_httpc.h"
#include "zubo_location.h"
#include "zubo_lwm2m.h"
#include "zubo_mqtt.h"
#include "zubo_socket.h"
#include "zubo_ssl.h"
#include "zubo_timer.h"
#include "zubo_usb.h"

const zubo_family zubo_image_families[] = {
    // diagnostics: an application's F3 messages, shown on the console
    {ZUBO_DIAG_ID_BASE, ZUBO_DIAG_ID_COUNT, zubo_diag_kcall_handler, nullptr},
    // application timers, notification queues
    {ZUBO_TIMER_ID_BASE, ZUBO_TIMER_ID_COUNT, zubo_timer_handler, zubo_timer_module_stopped},
    // GPIO pins
    {ZUBO_TLMM_ID_BASE, ZUBO_TLMM_ID_COUNT, zubo_TLMM_Handler, zubo_tlmm_module_stopped},
    // GPIO interrupts
    {ZUBO_GPIOINT_ID_BASE, ZUBO_GPIOINT_ID_COUNT, zubo_gpioint_handler, zubo_gpioint_module_stopped},
    // file system
    {ZUBO_FS_ID_FIRST, ZUBO_FS_ID_COUNT, zubo_fs_kcall_handler, zubo_fs_module_stopped},
    // raw flash (refused)
    {ZUBO_FLASH_KCALL_FIRST, ZUBO_FLASH_KCALL_COUNT, zubo_flash_kcall_handler, nullptr},
    // the PMIC RTC
    {ZUBO_PM_RTC_ID_BASE, ZUBO_PM_RTC_ID_COUNT, zubo_PM_RTC_Handler, nullptr},
    // analogue inputs and the on-die temperature sensors
    {ZUBO_ADC_ID_BASE, ZUBO_ADC_ID_COUNT, zubo_adc_handler, zubo_adc_module_stopped},
    {ZUBO_TSENS_ID_BASE, ZUBO_TSENS_ID_COUNT, zubo_tsens_handler, zubo_tsens_module_stopped},
    // sockets: the family registers with the IP stack's start; a module's
    // descriptors go with it
    {ZUBO_SOCKET_ID_BASE, 0, nullptr, zubo_socket_module_stopped},
    // TLS: registered with the IP stack's start; a module's objects and
    // connections go with it
    {ZUBO_SSL_ID_BASE, 0, nullptr, zubo_ssl_module_stopped},
    // MQTT: the task "mqtt" registers the handler; a module's clients go with it
    {ZUBO_MQTT_ID_BASE, 0, nullptr, zubo_mqtt_module_stopped},
    // CoAP: the task "coap" registers the handler; a module's sessions go with it
    {ZUBO_COAP_ID_BASE, 0, nullptr, zubo_coap_module_stopped},
    // HTTP: registered with the IP stack's start; a module's sessions go with it
    {ZUBO_HTTPC_ID_BASE, 0, nullptr, zubo_httpc_module_stopped},
    // data calls: the family registers with the network manager's start; a
    // module's handles go with it
    {ZUBO_DSS_ID_INIT, 0, nullptr, zubo_dss_module_stopped},
    // device information: its start-up initialiser registers the handler; a
    // module's handles go with it
    {ZUBO_DEVICE_INFO_ID_INIT, 0, nullptr, zubo_device_info_module_stopped},
    // the battery and its charger
    {ZUBO_BATT_ID_BASE, ZUBO_BATT_ID_COUNT, zubo_BATT_Handler, nullptr},
    // power saving: its task registers the handler; a stopped module's clients go
    {ZUBO_PSM_ID_BASE, ZUBO_PSM_ID_COUNT, nullptr, psm_client_module_stopped},
    // the DNS client: its handler serves a module's calls to the stack's resolver
    {ZUBO_DNSC_ID_BASE, ZUBO_DNSC_ID_COUNT, zubo_dnsc_kcall_handler, nullptr},
    // location: its start-up initialiser registers the handler; a module's
    // clients go with it
    {ZUBO_LOC_ID_BASE, 0, nullptr, zubo_loc_module_stopped},
    // LwM2M: the client's start-up initialiser registers both ranges; a
    // module's handles go with it
    {ZUBO_LWM2M_ID_BASE, 0, nullptr, zubo_lwm2m_module_stopped},
    // the USB serial channel on port 0x0204; a stopped owner's callbacks go
    {ZUBO_USB_ID_BASE, ZUBO_USB_ID_COUNT, zubo_usb_dispatch, zubo_usb_module_stopped},
};

const uint32_t zubo_image_family_count = sizeof zubo_image_families / sizeof zubo_image_families[0];
