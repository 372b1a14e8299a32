// The system's property sources: one line per device; each source lives
// with its driver. The directory is built from this list on first use.
#include "appsfw_image.h"

// Each driver's source, declared here so the list below can name it.
extern "C" const DalPropDeviceSource dalprop_src_system;  // device 0
extern "C" const DalPropDeviceSource dalprop_src_gpioint;  // 0x20000AB, 0x2000050, 0x200013F
extern "C" const DalPropDeviceSource dalprop_src_intctl;  // 0x2000004
extern "C" const DalPropDeviceSource dalprop_src_ipcint;  // 0x2000099
extern "C" const DalPropDeviceSource dalprop_src_chipinfo;  // 0x200006F
extern "C" const DalPropDeviceSource dalprop_src_hwio;  // 0x2000070
extern "C" const DalPropDeviceSource dalprop_src_platforminfo;  // 0x2000139
extern "C" const DalPropDeviceSource dalprop_src_timetick;  // "SystemTimer"
extern "C" const DalPropDeviceSource dalprop_src_time;  // 0x20000A7
extern "C" const DalPropDeviceSource dalprop_src_vcs;  // "VCS"
extern "C" const DalPropDeviceSource dalprop_src_clock;  // 0x2000145
extern "C" const DalPropDeviceSource dalprop_src_icbarb;  // "/core/buses/icb/arb", 0x200010E
// 0x2000020 and its pin and mode directories
extern "C" const DalPropDeviceSource dalprop_src_tlmm;
extern "C" const DalPropDeviceSource dalprop_src_tlmm_io_idp;
extern "C" const DalPropDeviceSource dalprop_src_tlmm_io_cdp;
extern "C" const DalPropDeviceSource dalprop_src_tlmm_io_xpv;
extern "C" const DalPropDeviceSource dalprop_src_tlmm_mode_idp;
extern "C" const DalPropDeviceSource dalprop_src_smsm;   // "/core/mproc/smsm"
extern "C" const DalPropDeviceSource dalprop_src_smp2p;  // "/core/mproc/smp2p"
extern "C" const DalPropDeviceSource dalprop_src_smd;    // "/core/mproc/smd"
extern "C" const DalPropDeviceSource dalprop_src_bam;  // "/core/hwengines/bam"
// the trace blocks: core/debugtools/kelp
extern "C" const DalPropDeviceSource dalprop_src_kelp_stm_cfg;
extern "C" const DalPropDeviceSource dalprop_src_kelp_tfunnel;
extern "C" const DalPropDeviceSource dalprop_src_kelp_stm_trace;
extern "C" const DalPropDeviceSource dalprop_src_kelp_cti;
extern "C" const DalPropDeviceSource dalprop_src_kelp_hwevent;
extern "C" const DalPropDeviceSource dalprop_src_kelp_tpda;
extern "C" const DalPropDeviceSource dalprop_src_kelp_tpdm;
extern "C" const DalPropDeviceSource dalprop_src_i2c;  // 0x2000022
extern "C" const DalPropDeviceSource dalprop_src_pwm;  // "PWM_0"
extern "C" const DalPropDeviceSource dalprop_src_spi;  // 0x2000048
extern "C" const DalPropDeviceSource dalprop_src_uart1;  // 0x2001002
extern "C" const DalPropDeviceSource dalprop_src_uart2;  // 0x2001003
extern "C" const DalPropDeviceSource dalprop_src_uart_build;  // "uart_build_props"
extern "C" const DalPropDeviceSource dalprop_src_zubo_uart;   // "zubo_uart_props"
extern "C" const DalPropDeviceSource dalprop_src_diag_f3_trace;  // "diag_f3_trace"
extern "C" const DalPropDeviceSource dalprop_src_tms_diag;  // "tms_diag"
extern "C" const DalPropDeviceSource dalprop_src_tms_eic;  // "tms_eic"
extern "C" const DalPropDeviceSource dalprop_src_spmi;  // "DALDEVICEID_SPMI_DEVICE"
extern "C" const DalPropDeviceSource dalprop_src_vadc;  // "DALDEVICEID_VADC"
extern "C" const DalPropDeviceSource dalprop_src_tsens;  // 0x20000AD
extern "C" const DalPropDeviceSource dalprop_src_adc;    // 0x2000067
// the PMIC's common directory and that of its model
extern "C" const DalPropDeviceSource dalprop_src_pmic_common;
extern "C" const DalPropDeviceSource dalprop_src_pmic_tolsey;

const DalPropDeviceSource *const g_dalprop_system_sources[] = {
    &dalprop_src_system,
    &dalprop_src_gpioint,
    &dalprop_src_intctl,
    &dalprop_src_ipcint,
    &dalprop_src_chipinfo,
    &dalprop_src_hwio,
    &dalprop_src_platforminfo,
    &dalprop_src_timetick,
    &dalprop_src_time,
    &dalprop_src_vcs,
    &dalprop_src_clock,
    &dalprop_src_icbarb,
    &dalprop_src_tlmm,
    &dalprop_src_tlmm_io_idp,
    &dalprop_src_tlmm_io_cdp,
    &dalprop_src_tlmm_io_xpv,
    &dalprop_src_tlmm_mode_idp,
    &dalprop_src_smsm,
    &dalprop_src_smp2p,
    &dalprop_src_smd,
    &dalprop_src_bam,
    &dalprop_src_kelp_stm_cfg,
    &dalprop_src_kelp_tfunnel,
    &dalprop_src_kelp_stm_trace,
    &dalprop_src_kelp_cti,
    &dalprop_src_kelp_hwevent,
    &dalprop_src_kelp_tpda,
    &dalprop_src_kelp_tpdm,
    &dalprop_src_i2c,
    &dalprop_src_pwm,
    &dalprop_src_spi,
    &dalprop_src_uart1,
    &dalprop_src_uart2,
    &dalprop_src_uart_build,
    &dalprop_src_zubo_uart,
    &dalprop_src_diag_f3_trace,
    &dalprop_src_tms_diag,
    &dalprop_src_tms_eic,
    &dalprop_src_spmi,
    &dalprop_src_pmic_common,
    &dalprop_src_pmic_tolsey,
    &dalprop_src_vadc,
    &dalprop_src_tsens,
    &dalprop_src_adc,
};
const uint32_t g_dalprop_system_source_count = sizeof g_dalprop_system_sources / sizeof g_dalprop_system_sources[0];
