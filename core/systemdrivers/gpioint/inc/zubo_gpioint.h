/* The GPIO interrupt kernel calls of loaded applications: their ids,
 * results and the trigger values. Plain C, shared with the module side. */
#ifndef ZUBO_GPIOINT_H
#define ZUBO_GPIOINT_H

/* Trigger values. */
#define GPIOINT_TRIGGER_HIGH 0u    /* level, active high */
#define GPIOINT_TRIGGER_LOW 1u     /* level, active low */
#define GPIOINT_TRIGGER_RISING 2u
#define GPIOINT_TRIGGER_FALLING 3u
#define GPIOINT_TRIGGER_DUAL_EDGE 4u

/* The zubo GPIO interrupt kernel calls of loaded applications, ids 0x101C2
 * to 0x101C8, one registry handler. The pin is the second direct word; the
 * argument block carries the routine, its context word and the trigger.
 * Results: 0; -1 refused or the controller not attached; -2 invalid
 * parameter (a trigger of 5 or more, a routine outside the application's
 * code, an output outside its memory). */
#define ZUBO_GPIOINT_ID_BASE 0x101C2u
#define ZUBO_GPIOINT_ID_COUNT 7u
#define ZUBO_GPIOINT_ID_REGISTER 0x101C2u
#define ZUBO_GPIOINT_ID_DEREGISTER 0x101C3u
#define ZUBO_GPIOINT_ID_SET_TRIGGER 0x101C4u
#define ZUBO_GPIOINT_ID_ENABLE 0x101C5u
#define ZUBO_GPIOINT_ID_DISABLE 0x101C6u
#define ZUBO_GPIOINT_ID_TRIGGER 0x101C7u
#define ZUBO_GPIOINT_ID_IS_PENDING 0x101C8u
#define ZUBO_GPIOINT_OK 0
#define ZUBO_GPIOINT_ERR (-1)
#define ZUBO_GPIOINT_ERR_PARAM (-2)

#endif
