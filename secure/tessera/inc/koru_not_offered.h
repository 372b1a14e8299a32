/* Exports of services this system does not offer (I2C, SPI, secure display,
 * camera, eSE, secure processor, OEM buffer, HDCP, the RPMB wrapper). */
#ifndef KORU_NOT_OFFERED_H
#define KORU_NOT_OFFERED_H

#include <stdint.h>

/* The exports take whatever arguments their callers pass. */
#ifdef __cplusplus
#define KORU_ANY_ARGS ...
extern "C" {
#else
#define KORU_ANY_ARGS
#endif

int32_t koru_i2c_open(KORU_ANY_ARGS);
int32_t koru_i2c_close(KORU_ANY_ARGS);
int32_t koru_i2c_read(KORU_ANY_ARGS);
int32_t koru_i2c_write(KORU_ANY_ARGS);
int32_t koru_spi_open(KORU_ANY_ARGS);
int32_t koru_spi_close(KORU_ANY_ARGS);
int32_t koru_spi_read(KORU_ANY_ARGS);
int32_t koru_spi_write(KORU_ANY_ARGS);
int32_t koru_spi_full_duplex(KORU_ANY_ARGS);
int32_t koru_sd_get_session(KORU_ANY_ARGS);
int32_t koru_sd_set_stop_allowed(KORU_ANY_ARGS);
int32_t koru_sec_camera_get_session(KORU_ANY_ARGS);
int32_t koru_sec_camera_acquire_camera(KORU_ANY_ARGS);
int32_t koru_sec_camera_release_camera(KORU_ANY_ARGS);
int32_t koru_sec_camera_register_write(KORU_ANY_ARGS);
int32_t koru_sec_camera_register_bulk_write(KORU_ANY_ARGS);
int32_t koru_sec_camera_register_read(KORU_ANY_ARGS);
int32_t koru_sec_camera_register_callback(KORU_ANY_ARGS);
int32_t koru_ese_service_feature_mask(KORU_ANY_ARGS);
int32_t koru_ese_service_get_timer(KORU_ANY_ARGS);
int32_t koru_ese_service_get_poll_timeout(KORU_ANY_ARGS);
int32_t koru_ese_service_oem_get_spi_id(KORU_ANY_ARGS);
int32_t koru_ese_service_oem_get_spi_max_frequency(KORU_ANY_ARGS);
int32_t koru_ese_service_wait(KORU_ANY_ARGS);
int32_t koru_ese_service_open(KORU_ANY_ARGS);
int32_t koru_ese_service_close(KORU_ANY_ARGS);
int32_t koru_ese_service_seac(KORU_ANY_ARGS);
int32_t koru_ese_service_write(KORU_ANY_ARGS);
int32_t koru_ese_service_read(KORU_ANY_ARGS);
int32_t koru_spcom_unregister_client(KORU_ANY_ARGS);
int32_t koru_spcom_client_send_message_sync(KORU_ANY_ARGS);
int32_t koru_spcom_reset_sp_subsystem(KORU_ANY_ARGS);
int32_t koru_read_oem_buffer(KORU_ANY_ARGS);
int32_t koru_write_oem_buffer(KORU_ANY_ARGS);
int32_t koru_get_global_flag(KORU_ANY_ARGS);
int32_t koru_enforce_hdmi_hdcp_encryption(KORU_ANY_ARGS);
int32_t koru_set_hdcp_cpi_assert(KORU_ANY_ARGS);
int32_t koru_hdmi_status_read(KORU_ANY_ARGS);
int32_t koru_ese_service_rsp_pcb_error(KORU_ANY_ARGS);
int32_t koru_ese_service_seac_enabled(KORU_ANY_ARGS);
int32_t koru_ese_service_seac_apdu_filtering_enabled(KORU_ANY_ARGS);
int32_t koru_ese_service_transmit_select_cmd_enabled(KORU_ANY_ARGS);
int32_t koru_ese_service_spi_soft_reset_enabled(KORU_ANY_ARGS);
int32_t koru_ese_service_spi_end_apdu_session_enabled(KORU_ANY_ARGS);
int32_t koru_ese_service_block_access_basic_channel(KORU_ANY_ARGS);
int32_t koru_ese_service_block_access_default_applet(KORU_ANY_ARGS);
int32_t koru_ese_service_get_bwt(KORU_ANY_ARGS);
int32_t koru_spcom_register_client(KORU_ANY_ARGS);
int32_t koru_spcom_client_is_server_connected(KORU_ANY_ARGS);
int32_t koru_spcom_is_sp_subsystem_link_up(KORU_ANY_ARGS);
int32_t koru_get_oem_buffer_length(KORU_ANY_ARGS);
int32_t koru_ese_service_get_cmd_nad(KORU_ANY_ARGS);
int32_t koru_ese_service_get_rsp_nad(KORU_ANY_ARGS);
int32_t koru_ese_service_oem_get_chip_select_id(KORU_ANY_ARGS);
int32_t koru_ese_service_oem_get_spi_bits_per_word(KORU_ANY_ARGS);
int32_t koru_set_hdcp_min_enc_level(KORU_ANY_ARGS);
int32_t koru_get_hdcp_min_enc_level(KORU_ANY_ARGS);
int32_t koru_rpmbw_init(KORU_ANY_ARGS);
int32_t koru_rpmbw_open_partition(KORU_ANY_ARGS);
int32_t koru_rpmbw_device_get_info(KORU_ANY_ARGS);
int32_t koru_rpmbw_client_get_info(KORU_ANY_ARGS);
int32_t koru_rpmbw_add_partition(KORU_ANY_ARGS);
int32_t koru_rpmbw_read_sectors(KORU_ANY_ARGS);
int32_t koru_rpmbw_write_sectors(KORU_ANY_ARGS);
int32_t koru_rpmbw_read_wp_config(KORU_ANY_ARGS);
int32_t koru_rpmbw_write_wp_config(KORU_ANY_ARGS);
int32_t koru_rpmbw_remove_client(KORU_ANY_ARGS);
void koru_set_global_flag(KORU_ANY_ARGS);

#ifdef __cplusplus
}
#endif

#endif
