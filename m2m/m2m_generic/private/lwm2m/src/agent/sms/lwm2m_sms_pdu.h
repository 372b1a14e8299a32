/* Incoming SMS PDUs (SMS-DELIVER behind the service-centre address, as the
 * modem gives them) turned into the record the SMS manager works on. Free
 * of the OS apart from trace, so the fuzz entry runs it alone. */
#ifndef LWM2M_SMS_PDU_H
#define LWM2M_SMS_PDU_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SMS_SENDER_SIZE 45u
#define SMS_DATA_SIZE 177u
#define SMS_MAX_SEPTETS 160u
#define SMS_MAX_OCTETS 140u

enum sms_alphabet { SMS_ALPHA_RESERVED = 0, SMS_ALPHA_GSM7 = 1, SMS_ALPHA_8BIT = 2, SMS_ALPHA_UCS2 = 3 };
#define SMS_CLASS_NONE 5u

typedef struct SmsRecord {
  uint8_t alphabet;
  char sender[SMS_SENDER_SIZE];
  uint8_t data[SMS_DATA_SIZE];
  uint8_t udl;
  /* The characters or octets in data (behind any header). */
  uint16_t data_length;
  uint16_t wap_length;
  int16_t storage_index;
} SmsRecord;

typedef struct sms_dcs_info {
  uint8_t compressed;
  uint8_t alphabet;
  uint8_t msg_class;
  uint8_t dcs;
} sms_dcs_info;

/* Fills the record (zeroed first) from the PDU of the length given; 0, or
 * -1 when the PDU is no SMS-DELIVER or a field or the user data it claims
 * runs past the PDU or past what an SMS carries (the record then stays
 * zeroed). *wap tells a WAP push. */
int32_t pduToPayload(SmsRecord *out, const uint8_t *pdu, size_t length, uint8_t *wap);
/* field: {octet count with the type, type, semi-octets...} of field_size
 * bytes; the number text into out (at most size - 1 characters). */
uint32_t sms_decode_address(char *out, size_t size, const uint8_t *field, size_t field_size);
sms_dcs_info sms_decode_dcs(uint8_t dcs, uint8_t message_waiting);
/* ud: the user data of ud_size octets; count: TP-UDL (characters for
 * UCS2); header_length: the header's octets with its length byte. The
 * characters or octets written to out (at most size). */
uint32_t sms_unpack_user_data(uint8_t *out, size_t size, const uint8_t *ud, size_t ud_size, uint32_t count,
                              uint32_t header_length, uint8_t alphabet);

#ifdef __cplusplus
}
#endif

#endif
