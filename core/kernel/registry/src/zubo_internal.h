// Registry internals shared by its request and callback files.
#ifndef ZUBO_INTERNAL_H
#define ZUBO_INTERNAL_H

// The callback service starts each boot with nothing bound or counted.
void zubo_callback_reset();

#endif
