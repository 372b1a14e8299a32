// The system's driver list and the name table of the drivers found by name,
// which the image hands to DAL with its property sources. Drivers join them
// as their subsystems are built, each at its place in the system's order.
#include "appsfw_image.h"
#include "dal_drivers.h"
#include "kelp_hal.h"

static const DalDriverInfo *const kDrivers[] = {
    &uart_props_driver_info,
    &gpioint_driver_info,
    &intctl_driver_info,
    &chipinfo_driver_info,
    &hwio_driver_info,
    &busarb_props_driver_info,
    &ipcint_driver_info,
    &platforminfo_driver_info,
    &timetick_driver_info,
    &tlmm_driver_info,
    &pwm_driver_info,
    &clock_driver_info,
    &flash_driver_info,  // the flash devices 0x2000050 and 0x200013F
    &spmi_driver_info,
    &vadc_driver_info,
    &tsens_driver_info,
    &adc_driver_info,
    &chippower_driver_info,  // core/power/chippower
    &kelp_stm_cfg_driver_info,  // the trace hardware: core/debugtools/kelp
    &kelp_stm_trace_driver_info,
    &kelp_tfunnel_driver_info,
    &kelp_tmc_driver_info,
    &kelp_cti_driver_info,
    &kelp_hwevent_driver_info,
    &kelp_tpda_driver_info,
    &kelp_tpdm_driver_info,
};

const DalDriverList dal_system_driver_list = {.count = sizeof kDrivers / sizeof kDrivers[0], .drivers = kDrivers};

static const DalNameRecord kNames[] = {
    {"uart_build_props", dal_name_hash("uart_build_props"), 0, &uart_props_driver_info, 0, nullptr},
    {"zubo_uart_props", dal_name_hash("zubo_uart_props"), 0, &uart_props_driver_info, 0, nullptr},
    {"/core/buses/icb/arb", dal_name_hash("/core/buses/icb/arb"), 0, &busarb_props_driver_info, 0, nullptr},
    {"SystemTimer", dal_name_hash("SystemTimer"), 0, &timetick_driver_info, 0, nullptr},
    {"VCS", dal_name_hash("VCS"), 0, &vcs_driver_info, 0, nullptr},
    {"TLMMPlatformIO_IDP", dal_name_hash("TLMMPlatformIO_IDP"), 0, &tlmm_driver_info, 0, nullptr},
    {"TLMMPlatformIO_CDP", dal_name_hash("TLMMPlatformIO_CDP"), 0, &tlmm_driver_info, 0, nullptr},
    {"TLMMPlatformIO_XPV", dal_name_hash("TLMMPlatformIO_XPV"), 0, &tlmm_driver_info, 0, nullptr},
    {"PWM_0", dal_name_hash("PWM_0"), 0, &pwm_driver_info, 0, nullptr},
    {"DALDEVICEID_SPMI_DEVICE", dal_name_hash("DALDEVICEID_SPMI_DEVICE"), 0, &spmi_driver_info, 0, nullptr},
    {"DALDEVICEID_VADC", dal_name_hash("DALDEVICEID_VADC"), 0, &vadc_driver_info, 0, nullptr},
    {KELP_TMC_DEVICE_NAME, dal_name_hash(KELP_TMC_DEVICE_NAME), 0, &kelp_tmc_driver_info, 0, nullptr},
    {KELP_HWEVENT_DEVICE_NAME, dal_name_hash(KELP_HWEVENT_DEVICE_NAME), 0, &kelp_hwevent_driver_info, 0, nullptr},
    {KELP_TPDA_DEVICE_NAME, dal_name_hash(KELP_TPDA_DEVICE_NAME), 0, &kelp_tpda_driver_info, 0, nullptr},
    {KELP_TPDM_DEVICE_NAME, dal_name_hash(KELP_TPDM_DEVICE_NAME), 0, &kelp_tpdm_driver_info, 0, nullptr},
    {KELP_CTI_DEVICE_NAME, dal_name_hash(KELP_CTI_DEVICE_NAME), 0, &kelp_cti_driver_info, 0, nullptr},
};

const DalNameTable dal_system_name_table = {.count = sizeof kNames / sizeof kNames[0], .records = kNames};

extern "C" void appsfw_dal_register(void) {
  dal_system_drivers_set(&dal_system_driver_list, &dal_system_name_table);
  dalprop_system_sources_set(g_dalprop_system_sources, g_dalprop_system_source_count);
}
