// Registry internals shared by its request and callback files.
#ifndef ZUBO_INTERNAL_H
#define ZUBO_INTERNAL_H

// The callback service starts each boot with nothing bound or counted.
void zubo_callback_reset();
// The test service forgets the handles a stopped module bound through it.
void zubo_callback_module_stopped(const void *module);

#endif
