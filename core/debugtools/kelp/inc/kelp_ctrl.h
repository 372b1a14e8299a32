/* The trace control's register block: where it is mapped in the application
 * processor's address space. */
#ifndef KELP_CTRL_H
#define KELP_CTRL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Maps size bytes of registers at physaddr and keeps the virtual address of
 * their page as the register base. When physaddr lies inside its page, the
 * in-page offset is added to adjust[0] and adjust[1] and subtracted from
 * adjust[2]. Returns 0 or the memory API's error; on an error nothing is
 * stored and adjust is left as it was. */
int kelp_ctrl_map_regs(uint32_t physaddr, uint32_t size, uint32_t unused, uint32_t adjust[3]);

/* The register base kept by the last successful kelp_ctrl_map_regs, 0 before. */
uint32_t kelp_ctrl_reg_base(void);

#ifdef __cplusplus
}
#endif

#endif
