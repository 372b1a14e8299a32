// The CORE_TOP_CSR block as shared memory and the hardware mutexes reach it.
#ifndef SMEM_CSR_H
#define SMEM_CSR_H

#include <stdint.h>

// The block's address, mapped on first use through the register-mapping
// device; its physical address while that device cannot be attached.
uint32_t smem_core_top_csr_base(void);
// Detaches the register-mapping device and forgets the block (tests).
void smem_core_top_csr_forget(void);

#endif
