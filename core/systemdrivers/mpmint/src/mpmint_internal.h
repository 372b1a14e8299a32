// What the MPM driver's tests need beyond its public header.
#ifndef MPMINT_INTERNAL_H
#define MPMINT_INTERNAL_H

// Test boots end here: the driver drops the device references its start-up
// took, so that the next board starts without them.
void mpmint_shutdown();

#endif
