// The image's start-up table: every initialiser and task of the services
// built so far, in their group and in start order. A service that lands adds
// its entries to its group here, keeping that order; the name index follows.
#include "appsfw_image.h"

#include "app_module.h"
#include "atfwd.h"
#include "bam.h"
#include "bam_dmux.h"
#include "buses.h"
#include "clock.h"
#include "dal.h"
#include "dcvs.h"
#include "diag.h"
#include "diagdiag.h"
#include "diagcomm_sio.h"
#include "dravo.h"
#include "dog.h"
#include "dsm.h"
#include "dsr.h"
#include "err.h"
#include "err_action.h"
#include "f3_trace.h"
#include "fs_task.h"
#include "glink.h"
#include "glink_sio.h"
#include "korucom.h"
#include "athdl.h"
#include "lwm2m_client.h"
#include "lwm2m_m2m_app.h"
#include "vemo_invoke.h"
#include "vemo_log.h"
#include "scm.h"
#include "gpioint.h"
#include "icbarb.h"
#include "ipc_router_xport_glink.h"
#include "mpmint.h"
#include "net_os.h"
#include "netmgr_exec.h"
#include "zubo_mqtt.h"
#include "zubo_location.h"
#include "zubo_coap.h"
#include "nimb_appmng.h"
#include "nimb_fota.h"
#include "nimb_rm.h"
#include "nexo_fw.h"
#include "fs_nexo_svc.h"
#include "nexo_rtc_svc.h"
#include "nexo_at_parser_svc.h"
#include "npa.h"
#include "pm.h"
#include "psm.h"
#include "pmapp_vbus.h"
#include "hsu_al_task.h"
#include "zubo_version.h"
#include "zubo_device_info.h"
#include "product_dump.h"
#include "debug_agent.h"
#include "kelp.h"
#include "tracer.h"
#include "pwm.h"
#include "rdm.h"
#include "lldb_server.h"
#include "rspcom.h"
#include "rpm.h"
#include "sio.h"
#include "sleep_lpr.h"
#include "sleep_os.h"
#include "smem.h"
#include "smem_log.h"
#include "smp2p.h"
#include "smd.h"
#include "smsm.h"
#include "spmi.h"
#include "thermal.h"
#include "sys_m.h"
#include "tick_timer.h"
#include "time_genoff.h"
#include "time_nexo.h"
#include "time_svc.h"
#include "timer.h"
#include "timetick.h"
#include "tlx_bridge.h"
#include "parvo.h"
#include "tlx_task.h"
#include "tlmm.h"
#include "ulog_diag.h"
#include "vcs.h"
#include "xport_rpm.h"
#include "xport_smem.h"
#include "rcinit_table_build.h"

namespace {

// Group 0: the platform base.
RCINIT_INIT(dalsys, dalsys);
RCINIT_INIT(zubo_pwm, zubo_pwm);
RCINIT_INIT(dsr, dsr_init);
RCINIT_INIT(vekt_timer_task, vekt_timer_task);
RCINIT_INIT(dloadwritemagic, dloadwritemagic);
RCINIT_INIT(time, time_init);
RCINIT_INIT(timer_init, timer_init);
RCINIT_TASK(rcinit_worker, nullptr, 70, 0x1800); // created by the framework itself
RCINIT_INIT(timer_slave1, timer_slave1);
RCINIT_INIT(timer_task, timer_task);
RCINIT_TASK(rcinit, nullptr, 71, 0x1800);        // "RCINIT", created by the boot path
RCINIT_INIT(busywait, busywait);
RCINIT_INIT(npa, npa_init);
RCINIT_INIT(glink, glink_init);
RCINIT_INIT(xport_smem, xport_smem_init);
RCINIT_INIT(glink_sio, glink_sio_init);
RCINIT_INIT(xport_rpm, xport_rpm_init);
RCINIT_INIT(rpm, rpm_init);
RCINIT_INIT(pm, pm_init);
RCINIT_INIT(vcs, vcs_init);
RCINIT_INIT(vcs_cpr, vcs_cpr);
RCINIT_INIT(icbarb, icbarb_init);
RCINIT_INIT(core_cpu, core_cpu_init);
RCINIT_INIT(rcinit_startup, nullptr);
// The deferred-service workers: dsr_init creates them, with the table's
// priority and stack.
RCINIT_TASK(dsr_isr_0, nullptr, 4, 0x800);
RCINIT_TASK(dsr_isr_1, nullptr, 4, 0x800);
RCINIT_INIT(gpioint, gpioint_init);
RCINIT_INIT(dsm, dsm_init);
// The trace hardware's owner, then the software tracer on its stimulus ports.
RCINIT_INIT(kelp, kelp_rcinit);
RCINIT_INIT(tracer_simple, tracer_simple);
// The serial stream layer, with the device mapper's tables; drivers and
// services register with them in their own initialisers.
RCINIT_INIT(sio, sio_init);
RCINIT_INIT(zubo_gpioint, zubo_gpioint_init);
RCINIT_INIT(clk_regime, clk_regime_init);
RCINIT_INIT(mpmint, mpmint_init);
RCINIT_INIT(sleep_init, sleep_init);
RCINIT_INIT(zubo_tlmm, zubo_tlmm_init);
RCINIT_INIT(bam_drv, bam_drv);
RCINIT_INIT(spmiclkstatus, spmiclkstatus);
// The I2C and SPI DAL drivers and their kernel calls, once BAM is up.
RCINIT_INIT(buses, buses_init);
RCINIT_TASK(sys_m, sys_m_task, 20, 0x1000);
RCINIT_TASK(dsr_workloop_0, nullptr, 147, 0x800);
RCINIT_TASK(dsr_workloop_1, nullptr, 147, 0x800);
RCINIT_TASK(dsr_isr_2, nullptr, 4, 0x800);
RCINIT_TASK(dsr_isr_3, nullptr, 4, 0x800);
RCINIT_TASK(sys_m_smp2p, sys_m_smp2p_task, 20, 0x1000);
// The timer services' tasks: timer_slave1 and timer_task spawn them.
RCINIT_TASK(tmr_slave1, nullptr, 15, 0x1000);
// The watchdog: its task starts before its initialiser, which only makes
// the client table ready for the clients of later groups.
RCINIT_TASK(dog, dog_task, 10, 0x1000);
RCINIT_INIT(dog_init, dog_init);
RCINIT_TASK(timer, nullptr, 11, 0x1000);
// Inter-processor communication: shared memory first (its users also set it
// up on first use), then its event log, state bits and point-to-point words.
RCINIT_INIT(smem, smem_init);
RCINIT_INIT(smem_log, smem_log_init);
// SMD's task is created after its initialiser has set the ports' tables
// and interrupts up.
RCINIT_TASK(smdtask, smd_task, 0x2F, 0x2000);
// The router with its sockets and its G-Link transport to the modem; NEXO's
// transports over it follow in "nexo_fw".
RCINIT_INIT(ipc_router, ipc_router_init);
RCINIT_INIT(smsm, smsm_init);
RCINIT_INIT(smd, smd_init);
// The file system's task brings the whole file system up before the
// services of later groups keep their files.
RCINIT_TASK(fs, fs_task, 145, 0x2000);
RCINIT_INIT(nexo_fw, nexo_fw_init);
// The subsystem-control service the modem calls, once NEXO's transports are in.
RCINIT_TASK(sys_m_nexo, sys_m_nexo_task, 20, 0x1000);
RCINIT_INIT(smp2p, smp2p_init);
// The packet multiplexer to the modem's data engine: its pipes come up only
// when the engine is first powered.
RCINIT_INIT(bam_dmux, bam_dmux_init);
// The debugger's transport; both do nothing while its enable flag is clear.
RCINIT_INIT(rspcom, rspcom_init);
RCINIT_INIT(rspcom_xport_sio, rspcom_xport_sio_init);
RCINIT_INIT(lldb_driver, lldb_driver);
RCINIT_INIT(sys_m_gpio_init, sys_m_gpio_init);

// The secure monitor's calling convention, before any secure call.
RCINIT_INIT(scm, scm_rcinit);

// Group 1: module manager, error handling, diagnostics.
RCINIT_INIT(vekt_txm_module_manager, vekt_txm_module_manager_rcinit);
RCINIT_INIT(zemra, zemra_rcinit);
RCINIT_INIT(err_init, err_init);
RCINIT_INIT(kelp_err, kelp_err);
RCINIT_INIT(diag_f3_trace_devcfg, diag_f3_trace_devcfg);
RCINIT_INIT(diag_f3_trace_nvcfg, diag_f3_trace_nvcfg);
RCINIT_INIT(diag_f3_trace, diag_f3_trace);
RCINIT_INIT(product_buffer_init, product_buffer_init);
RCINIT_INIT(kelp_control, appsfw_kelp_control);
RCINIT_INIT(kelp_nexo_ctrl_client, kelp_nexo_ctrl_client);
RCINIT_TASK(diag, diag_task, 226, 0x4000);
// The USB adaptation task, before the selector of group 2 queues onto it.
RCINIT_TASK(hsu_al_task, hsu_al_task_main, 0x2C, 0x1000);
RCINIT_INIT(vcs_thermal, vcs_thermal);
// The thermal engine: after its devices' NPA resources and the file system.
RCINIT_TASK(thermal, thermal_task, 0x6E, 0x2000);
RCINIT_INIT(sys_m_init, sys_m_init);
// The secure channel and its file listeners, once the file system is up.
RCINIT_INIT(korucom_init, korucom_init);
// The threads of the NEXO services this processor offers the modem, each
// started by its service's owner, in this order.
void nexo_fw_service_init() {
  fs_nexo_svc_start();
  rtc_nexo_svc_start();
  nexo_at_parser_service_start();
}
RCINIT_INIT(nexo_fw_service, nexo_fw_service_init);
// The power-saving daemon and its client task, after the file system and the RTC.
RCINIT_TASK(psmd, psmd_task_entry, 148, 0x2000);
RCINIT_TASK(psm_event_task, psm_event_task_entry, 148, 0x2000);
RCINIT_TASK(psm_client_cb, psm_client_callback_entry, 148, 0x2000);
RCINIT_TASK(psm_test_app, psm_test_task_entry, 148, 0x2000);
RCINIT_TASK(psm_data_test_task, psm_data_test_task_entry, 148, 0x2000);

// Group 2: USB, IP, tethering and the secure-object layer.
RCINIT_INIT(vemo_log_driver, vemo_log_driver);
RCINIT_INIT(vemo_invoke, vemo_invoke_init);
// The time of day: its bases over the RTC and the item files, and the task that writes them.
RCINIT_INIT(time_init_conf, time_init_conf);
RCINIT_TASK(time_ipc, time_ipc_task, 150, 0x1000);
RCINIT_INIT(nexo_time_client_init, nexo_time_client_init);
// VBUS detection, which reports each change to the modem.
RCINIT_INIT(pmapp_vbus, pmapp_vbus_init);
// The USB stack: the composition from its NV item and the stack's start,
// after the VBUS detection it registers with; "hs_usb_0" is the row of the
// stack thread the USB OS layer makes.
RCINIT_INIT(hsusb, appsfw_hsusb_init);
RCINIT_TASK(hs_usb_0, nullptr, 40, 0x2000);
RCINIT_INIT(ulog_backend, ulog_backend);
// The IP stack: interfaces, pools, locks and its tasks.
RCINIT_INIT(net_stack_init, net_stack_rcinit);
// The diagnostic fault-injection commands (crash, RPM abort, emergency
// download).
RCINIT_INIT(err_inject_crash_init, err_inject_crash_init);
RCINIT_INIT(eic_rpm_init, eic_rpm_init);
RCINIT_INIT(tms_edl_init, tms_edl_init);
// The AT forwarding daemon: the one sender of the modem's AT forwarding service.
RCINIT_TASK(atfwd_daemon, atfwd_daemon_task, 0x94, 0x2000);
// The mobile access point manager: its command queue and the data-service
// API, then the task that runs its commands.
RCINIT_INIT(parvo, parvo_rcinit);
RCINIT_TASK(parvo_task, parvo_task_entry, 60, 16384);
// The RmNet control bridge: its queue and the device mapper's WWAN data
// service, then the task that carries the host's control messages.
RCINIT_INIT(tlx, tlx_task_init);
RCINIT_TASK(tlx_task, tlx_task_entry, 48, 8192);
// The LwM2M client's command queue, before any session can receive.
void lwm2m_cmdq_rcinit() { lwm2m_pkt_task_init(); }
RCINIT_INIT(lwm2m_cmdq, lwm2m_cmdq_rcinit);

// Group 3: the golden-copy restore, once the file system's users are up.
RCINIT_INIT(efs_rcinit_group_3_func, efs_rcinit_group_3_func);
// The serial AT/data bridge, whose task also serves the 27.010 multiplexer.
RCINIT_INIT(tlx_bridge, tlx_bridge_rdm_registration_init);
RCINIT_TASK(tlx_bridge_task, tlx_bridge_task_entry, 0x31, 0x2000);
// The network manager: its records, DPM's data port and the command thread.
RCINIT_TASK(netmgr_dss, netmgr_dss_task, 149, 8192);
// The MQTT client: its lock and wake signal, then the task that drives it.
RCINIT_INIT(mqtt_init, mqtt_rcinit);
RCINIT_INIT(coap_init, coap_rcinit);
RCINIT_TASK(coap, coap_task, 0x32, 0x1fa0);
RCINIT_TASK(mqtt, mqtt_task, 50, 0x4000);
// The file logger's host channel, only when "/datatx/dravo_config" enables it.
RCINIT_INIT(dravo_app_start, dravo_app_start);

// Group 6: DCVS takes over the processor's clock once the rest is up.
// The application-API version query, before the applications load.
RCINIT_INIT(register_zubo_version_handler_txm, register_zubo_version_handler_txm);
// The device-information API's kernel calls.
RCINIT_INIT(register_zubo_device_info_txm2, register_zubo_device_info_txm2);
// The LwM2M client: its module-call ranges and the thread "LWM2M", which ends
// at once without "/datatx/lwm2m_app_autostart"; then the task that serves
// the command queue its sessions fill (the queue itself is made in group 2).
// The host's +M2M handler joins the AT forwarding daemon first: the daemon
// starts it once its client is up, or at once when that came before.
void lwm2m_client_rcinit() {
  lwm2m_athdl_install();
  lwm2m_client_start();
}
RCINIT_INIT(lwm2m_client, lwm2m_client_rcinit);
RCINIT_TASK(lwm2m_cmdq_task, lwm2m_rx_task_entry, 51, 16384);
RCINIT_INIT(dcvs, dcvs_init);

// Group 7: the device map restored and every mapped service opened, then
// the applications.
RCINIT_INIT(rdm_persistence, rdm_persistence_init);
RCINIT_INIT(rdm_opens, rdm_opens_init);
// The application layer's request manager before the applications it serves.
RCINIT_INIT(nimb_rm, nimb_rm_startup);
// The firmware update's routine: a pending update is applied, and the
// module restarted, before the application layer starts.
RCINIT_INIT(fota_update, fota_update_rcinit);
// The reserved application, /mod and the application manager.
RCINIT_INIT(nimb_app, nimb_app_startup);
// The diagnostic service asks for the host port its map gave it, which the
// port configuration unmapped; the serial bridge asks for UART1 the same way.
RCINIT_INIT(diag_host_port, diagcomm_sio_rcinit);
RCINIT_INIT(tlx_bridge_host_port, tlx_bridge_host_port_rcinit);
RCINIT_INIT(oem_app_load, oem_app_load_rcinit);
// The application layer's main task (230, 0x8000): the device-management
// agent's API and its service task "lwm2m", which starts the agents that
// are configured. The initialiser makes the task, so that no spinning
// application of higher priority holds the start-up for its handshake.
RCINIT_INIT(m2m_app, m2m_app_rcinit);

// Group 2: the debug agent runs its built-in configuration.
RCINIT_INIT(debugagentconfiginit, debugagentconfiginit);

// Location services: the module-call range of the location API, and the
// row of its task, which has no entry of its own.
RCINIT_INIT(init_location_hal_test, init_location_hal_test);
RCINIT_TASK(location_hal_test, nullptr, 0x79, 0x800);

constexpr const rcinit_info *rcinit_group_0[] = {
    RCINIT_REF(dalsys),
    RCINIT_REF(zubo_pwm),
    RCINIT_REF(dsr),
    RCINIT_REF(vekt_timer_task),
    RCINIT_REF(dloadwritemagic),
    RCINIT_REF(time),
    RCINIT_REF(timer_init),
    RCINIT_REF(rcinit_worker),
    RCINIT_REF(timer_slave1),
    RCINIT_REF(timer_task),
    RCINIT_REF(rcinit),
    RCINIT_REF(busywait),
    RCINIT_REF(npa),
    RCINIT_REF(glink),
    RCINIT_REF(xport_smem),
    RCINIT_REF(xport_rpm),
    RCINIT_REF(rpm),
    RCINIT_REF(pm),
    RCINIT_REF(vcs),
    RCINIT_REF(vcs_cpr),
    RCINIT_REF(icbarb),
    RCINIT_REF(core_cpu),
    RCINIT_REF(rcinit_startup),
    RCINIT_REF(dsr_isr_0),
    RCINIT_REF(dsr_isr_1),
    RCINIT_REF(gpioint),
    RCINIT_REF(dsm),
    RCINIT_REF(kelp),
    RCINIT_REF(tracer_simple),
    RCINIT_REF(sio),
    RCINIT_REF(zubo_gpioint),
    RCINIT_REF(clk_regime),
    RCINIT_REF(mpmint),
    RCINIT_REF(sleep_init),
    RCINIT_REF(zubo_tlmm),
    RCINIT_REF(bam_drv),
    RCINIT_REF(spmiclkstatus),
    RCINIT_REF(buses),
    RCINIT_REF(sys_m),
    RCINIT_REF(dsr_workloop_0),
    RCINIT_REF(dsr_workloop_1),
    RCINIT_REF(dsr_isr_2),
    RCINIT_REF(dsr_isr_3),
    RCINIT_REF(sys_m_smp2p),
    RCINIT_REF(tmr_slave1),
    RCINIT_REF(dog),
    RCINIT_REF(dog_init),
    RCINIT_REF(timer),
    RCINIT_REF(smem),
    RCINIT_REF(smem_log),
    RCINIT_REF(scm),
    RCINIT_REF(smdtask),
    RCINIT_REF(ipc_router),
    RCINIT_REF(smsm),
    RCINIT_REF(smd),
    RCINIT_REF(fs),
    RCINIT_REF(nexo_fw),
    RCINIT_REF(sys_m_nexo),
    RCINIT_REF(bam_dmux),
    RCINIT_REF(rspcom),
    RCINIT_REF(rspcom_xport_sio),
    RCINIT_REF(lldb_driver),
    RCINIT_REF(smp2p),
    RCINIT_REF(glink_sio),
    RCINIT_REF(sys_m_gpio_init),
    RCINIT_REF(init_location_hal_test),
    RCINIT_REF(location_hal_test),
    nullptr,
};

constexpr const rcinit_info *rcinit_group_1[] = {
    RCINIT_REF(vekt_txm_module_manager),
    RCINIT_REF(zemra),
    RCINIT_REF(err_init),
    RCINIT_REF(kelp_err),
    RCINIT_REF(diag_f3_trace_devcfg),
    RCINIT_REF(diag_f3_trace_nvcfg),
    RCINIT_REF(diag_f3_trace),
    RCINIT_REF(product_buffer_init),
    RCINIT_REF(kelp_control),
    RCINIT_REF(kelp_nexo_ctrl_client),
    RCINIT_REF(diag),
    RCINIT_REF(vcs_thermal),
    RCINIT_REF(thermal),
    RCINIT_REF(sys_m_init),
    RCINIT_REF(korucom_init),
    RCINIT_REF(nexo_fw_service),
    RCINIT_REF(psmd),
    RCINIT_REF(psm_event_task),
    RCINIT_REF(psm_client_cb),
    RCINIT_REF(hsu_al_task),
    nullptr,
};

constexpr const rcinit_info *rcinit_group_2[] = {
    RCINIT_REF(debugagentconfiginit),
    RCINIT_REF(ulog_backend),
    RCINIT_REF(err_inject_crash_init),
    RCINIT_REF(eic_rpm_init),
    RCINIT_REF(tms_edl_init),
    RCINIT_REF(vemo_log_driver),
    RCINIT_REF(vemo_invoke),
    // After lockboxapp is loaded: the stack's start opens the certificate
    // store, whose key is the application's.
    RCINIT_REF(net_stack_init),
    RCINIT_REF(time_init_conf),
    RCINIT_REF(time_ipc),
    RCINIT_REF(nexo_time_client_init),
    RCINIT_REF(pmapp_vbus),
    RCINIT_REF(hsusb),
    RCINIT_REF(hs_usb_0),
    RCINIT_REF(atfwd_daemon),
    RCINIT_REF(parvo),
    RCINIT_REF(parvo_task),
    RCINIT_REF(tlx),
    RCINIT_REF(tlx_task),
    RCINIT_REF(coap_init),
    RCINIT_REF(coap),
    RCINIT_REF(lwm2m_cmdq),
    nullptr,
};
constexpr const rcinit_info *rcinit_group_3[] = {
    RCINIT_REF(efs_rcinit_group_3_func),
    RCINIT_REF(tlx_bridge),
    RCINIT_REF(tlx_bridge_task),
    RCINIT_REF(netmgr_dss),
    RCINIT_REF(mqtt_init),
    RCINIT_REF(mqtt),
    RCINIT_REF(dravo_app_start),
    nullptr,
};
constexpr const rcinit_info *rcinit_group_4[] = {
    RCINIT_REF(register_zubo_version_handler_txm),
    RCINIT_REF(register_zubo_device_info_txm2),
    RCINIT_REF(lwm2m_client),
    RCINIT_REF(lwm2m_cmdq_task),
    nullptr,
};
constexpr const rcinit_info *rcinit_group_5[] = {nullptr};
constexpr const rcinit_info *rcinit_group_6[] = {
    RCINIT_REF(dcvs),
    nullptr,
};
constexpr const rcinit_info *rcinit_group_7[] = {
    RCINIT_REF(rdm_persistence),
    RCINIT_REF(rdm_opens),
    RCINIT_REF(diag_host_port),
    RCINIT_REF(tlx_bridge_host_port),
    RCINIT_REF(nimb_rm),
    RCINIT_REF(fota_update),
    RCINIT_REF(nimb_app),
    RCINIT_REF(oem_app_load),
    RCINIT_REF(m2m_app),
    RCINIT_REF(psm_test_app),
    RCINIT_REF(psm_data_test_task),
    nullptr,
};

constexpr rcinit_group rcinit_policy_default[RCINIT_GROUPS] = {
    rcinit_group_0, rcinit_group_1, rcinit_group_2, rcinit_group_3,
    rcinit_group_4, rcinit_group_5, rcinit_group_6, rcinit_group_7,
};

RCINIT_NAME_INDEX(rcinit_name_index, rcinit_group_0, rcinit_group_1, rcinit_group_2, rcinit_group_3, rcinit_group_4,
                  rcinit_group_5, rcinit_group_6, rcinit_group_7);

constexpr rcinit_policy_name rcinit_policy_names[] = {{"default", 0}};

constexpr const rcinit_group *rcinit_policy_table[] = {rcinit_policy_default, nullptr};

} // namespace

extern "C" const rcinit_table_desc rcinit_image_table = {
    rcinit_name_index.data(),
    static_cast<uint32_t>(rcinit_name_index.size() + 1),
    rcinit_policy_names,
    static_cast<uint32_t>(std::size(rcinit_policy_names) + 1),
    rcinit_policy_table,
};
