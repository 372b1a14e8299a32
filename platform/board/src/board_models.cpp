// The board's model table: every device model, in bring-up order. A new model
// is one file with its descriptor and one line here.
#include "board_internal.h"

extern const board_model board_model_timer_frame;
extern const board_model board_model_tcsr;  // adds the shared-memory RAM: after the memory map
extern const board_model board_model_gic;
extern const board_model board_model_mpm;   // after the GIC: it listens to the IPC register
extern const board_model board_model_rpm;   // after the MPM model: it shares its message RAM
extern const board_model board_model_modem;  // after the GIC: it listens to the IPC register
extern const board_model board_model_tlmm;
extern const board_model board_model_bam;
extern const board_model board_model_yub;  // after the BAM: it attaches to its pipes
extern const board_model board_model_pwm;
extern const board_model board_model_icb_qos;
extern const board_model board_model_stm;
extern const board_model board_model_uart;
extern const board_model board_model_usb;  // after the UARTs: its line follows theirs in <state>/ports
extern const board_model board_model_usb_phy;
extern const board_model board_model_clkctl;
extern const board_model board_model_nand;  // after the shared memory: it can leave the partition table there
extern const board_model board_model_wdog;
extern const board_model board_model_pmic;
extern const board_model board_model_vadc;  // after the PMIC, before the arbiter: a PMIC peripheral
extern const board_model board_model_tsens;
extern const board_model board_model_spmi;  // after the PMIC and the GIC: its channels are the PMIC's peripherals
extern const board_model board_model_secure;
extern const board_model board_model_control;  // last: its commands reach the models above

namespace {
const board_model *const kModels[] = {
    &board_model_timer_frame, &board_model_tcsr, &board_model_gic, &board_model_mpm, &board_model_rpm, &board_model_modem,
    &board_model_tlmm,
    &board_model_bam,
    &board_model_yub,
    &board_model_pwm,
    &board_model_icb_qos,
    &board_model_stm,
    &board_model_uart,
    &board_model_usb,
    &board_model_usb_phy,
    &board_model_clkctl,
    &board_model_nand,
    &board_model_wdog,
    &board_model_pmic,
    &board_model_vadc,
    &board_model_tsens,
    &board_model_spmi,
    &board_model_secure,
    &board_model_control,
};
}  // namespace

void board_models_init(void) {
  for (const board_model *m : kModels) m->init();
  board_ports_publish(1);
}

void board_models_fini(void) {
  for (size_t i = sizeof kModels / sizeof kModels[0]; i-- > 0;)
    if (kModels[i]->fini) kModels[i]->fini();
  board_ports_publish(0);
}
