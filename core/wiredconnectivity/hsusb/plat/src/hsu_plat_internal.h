// What the platform layer's files share.
#ifndef HSU_PLAT_INTERNAL_H
#define HSU_PLAT_INTERNAL_H

void hsu_clkmgr_reset();
void hsu_vregmgr_reset();

#endif
