// The interrupt controller's board data: the named lines of the
// application processor with their priorities, and where its GIC sits.
#include "dalprop.h"
#include "intctl.h"

namespace {

constexpr uint8_t kPrio = INTCTL_DEFAULT_PRIORITY;
constexpr uint8_t kPrioRpmIpc = 152;

const IntCtlNamedLine kNamedLines[] = {
    {17, kPrio, {}, "spm_vote_int"},
    {18, 128, {}, "APCS_sysWdogBiteInt[0]"},
    {19, 136, {}, "WDT_barkInt"},
    {57, kPrio, {}, "mss_to_apps_irq[0]"},
    {58, kPrio, {}, "mss_to_apps_irq[1]"},
    {59, kPrio, {}, "mss_to_apps_irq[2]"},
    {60, kPrio, {}, "mss_to_apps_irq[3]"},
    {74, kPrio, {}, "usb20s_power_event_irq"},
    {127, kPrio, {}, "peripheral_irq[0]"},
    {128, kPrio, {}, "peripheral_irq[1]"},
    {129, kPrio, {}, "peripheral_irq[2]"},
    {130, kPrio, {}, "peripheral_irq[3]"},
    {139, kPrio, {}, "peripheral_irq[4]"},
    {140, kPrio, {}, "peripheral_irq[5]"},
    {151, kPrio, {}, "peripheral_irq[6]"},
    {152, kPrio, {}, "peripheral_irq[7]"},
    {166, kPrio, {}, "usb20s_hs_phy_irq"},
    {168, kPrio, {}, "usb2phy_irq"},
    {200, kPrioRpmIpc, {}, "rpm_ipc[4]"},
    {201, kPrioRpmIpc, {}, "rpm_ipc[5]"},
    {202, kPrioRpmIpc, {}, "rpm_ipc[6]"},
    {203, kPrioRpmIpc, {}, "rpm_ipc[7]"},
    {204, kPrioRpmIpc, {}, "rpm_ipc[8]"},
    {205, kPrioRpmIpc, {}, "rpm_ipc[9]"},
    {206, kPrioRpmIpc, {}, "rpm_ipc[10]"},
    {207, kPrioRpmIpc, {}, "rpm_ipc[11]"},
    {214, kPrio, {}, "tsens_max_min_int"},
    {216, kPrio, {}, "tsens_upper_lower_int"},
    {222, kPrio, {}, "ee0_apps_hlos_spmi_periph_irq"},
    {240, kPrio, {}, "summary_irq_apss"},
    {241, kPrio, {}, "dir_conn_irq_apss[7]"},
    {242, kPrio, {}, "dir_conn_irq_apss[6]"},
    {243, kPrio, {}, "dir_conn_irq_apss[5]"},
    {244, kPrio, {}, "dir_conn_irq_apss[4]"},
    {245, kPrio, {}, "dir_conn_irq_apss[3]"},
    {246, kPrio, {}, "dir_conn_irq_apss[2]"},
    {247, kPrio, {}, "dir_conn_irq_apss[1]"},
    {248, kPrio, {}, "dir_conn_irq_apss[0]"},
    {258, kPrioRpmIpc, {}, "rpm_ipc[28]"},
    {259, kPrioRpmIpc, {}, "rpm_ipc[29]"},
    {270, kPrio, {}, "bam_irq[0]"},
    {275, kPrioRpmIpc, {}, "rpm_ipc[30]"},
    {276, kPrioRpmIpc, {}, "rpm_ipc[31]"},
    {INTCTL_INVALID_LINE, 0, {}, nullptr},
};

// Distributor, CPU interface, then the virtual interface's two blocks.
const IntCtlHwDesc kHardware = {0x0B000000, 0x0000, 0x2000, 0x1000, 0x4000};

const IntCtlConfigData kConfig = {0, INTCTL_LINES, kNamedLines, &kHardware};

const DalDeviceId kIds[] = {DALDEVICEID_INTERRUPTCONTROLLER};

const DalPropSourceEntry kEntries[] = {
    {"INTERRUPT_CONFIG_DATA", 0, DALPROP_SRC_STRUCT, 0, nullptr, &kConfig, sizeof kConfig},
};

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_intctl = {
    .device_name = nullptr,
    .id_count = 1,
    .ids = kIds,
    .entry_count = sizeof kEntries / sizeof kEntries[0],
    .entries = kEntries,
};
