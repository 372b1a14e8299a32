/* The AT parser's side of the application layer in this image: the port
 * map of its instances, the AT extension table, and the lower ports of the
 * AT-instance API, whose command lines go to the modem's AT processor over
 * the modem's AT service and whose answers come back into the instance's
 * response ring. */
#ifndef NIMB_ATP_H
#define NIMB_ATP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_ATP_INSTANCES 5u
/* The port configuration that gives devices 141 to 143 (instances 2 to 4)
 * to the device mapper instead of the AT parser. */
#define NIMB_ATP_PORTCFG_NO_VSD_2_4 13u

/* 1 when the query worked; *available nonzero when the instance is served
 * in port configuration portcfg. */
uint32_t nimb_atp_get_port_map(uint8_t portcfg, uint32_t instance, uint32_t *available, uint32_t reserved);

/* The AT extension table: id 8 is the profile restore and reset callback
 * (restore flag, profile digit, value, flag; 0 a failure) the remote
 * file-system service calls. 1 when the id is known. */
#define NIMB_EXTATP_PROFILE 8u
typedef int32_t (*nimb_extatp_profile_fn)(uint8_t restore, uint8_t profile, uint8_t value, uint8_t flag);
uint32_t nimb_extatp_set(uint32_t id, void *callback);

/* Gives the AT-instance API its AT stack (start-up). */
void nimb_atp_link_start(void);

/* How a command line reaches the modem's AT processor: the reply text and
 * 0 when it answered other than with an error (m2m_nexo_at_send_line).
 * Tests give their own. */
typedef int (*nimb_atp_line_fn)(const char *line, char *reply, uint32_t reply_size);
void nimb_atp_set_line_sender(nimb_atp_line_fn fn);

/* Commands an application registers: the modem's AT processor forwards a
 * line naming one (through the AT forwarding daemon) and the handle's
 * callback gets it on the daemon's thread (event NIMB_ATP_EV_COMMAND: the
 * name, the parameters one after another each ended by a NUL, the op code
 * 1 name, 5 read, 7 test, 11 set). The answer is the text given with
 * msgout, sent to the terminal by release with OK (ok nonzero) or ERROR.
 * Byte results: 1 done, 0 not. */
#define NIMB_ATP_HANDLES 4u
#define NIMB_ATP_NAMES 4u
#define NIMB_ATP_NAME_LEN 16u
#define NIMB_ATP_ANSWER_LEN 512u
#define NIMB_ATP_EV_COMMAND 1u
typedef struct nimb_atp_record *nimb_atp_handle;
typedef void (*nimb_atp_cb)(nimb_atp_handle handle, uint32_t event, const char *name, const char *params, uint8_t op,
                            void *user);
uint8_t nimb_atp_init(nimb_atp_handle *handle, nimb_atp_cb callback, void *user);
uint8_t nimb_atp_deinit(nimb_atp_handle handle);
uint8_t nimb_atp_register(nimb_atp_handle handle, const char *name);
uint8_t nimb_atp_deregister(nimb_atp_handle handle, const char *name);
uint8_t nimb_atp_msgout(nimb_atp_handle handle, const char *text);
uint8_t nimb_atp_release(nimb_atp_handle handle, uint8_t ok);
/* 1 when the AT parser API has been initialised, with the handle it was
 * initialised with (the first one in use) in *handle; 0 and NULL before. */
uint8_t nimb_atp_get_atp_handle(nimb_atp_handle *handle);
/* Sends the text as an unsolicited result code to the AT ports through the
 * modem's AT processor (the handle and option are not examined): a text
 * "NAME: rest" goes under its name, any other text as it stands. 1 for a
 * text, 0 for NULL. */
uint8_t nimb_atp_unsolicited_broadcast(nimb_atp_handle handle, const char *text, uint32_t option);

/* The forwarding daemon's calls (zubo_atfwd_*); tests give their own. */
typedef void (*nimb_atp_fwd_cb)(int32_t kind, const char *name, const char *params, uint8_t op, uint32_t value);
typedef struct {
  int (*reg)(const char *names, nimb_atp_fwd_cb callback);
  int (*dereg)(const char *names);
  int (*respond)(const char *name, const char *text, int32_t result);
  int (*urc)(const char *name, const char *text);
} nimb_atp_fwd_ops;
void nimb_atp_set_fwd_ops(const nimb_atp_fwd_ops *ops);

void nimb_atp_reset_state(void); /* test boots */

#ifdef __cplusplus
}
#endif

#endif
