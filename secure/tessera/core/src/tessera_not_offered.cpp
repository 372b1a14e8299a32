// Services this system does not offer: each export takes its usual arguments,
// does nothing and answers the fixed code its family gives for a missing service.
#include "koru_not_offered.h"

extern "C" {

// Answers calls to unavailable services with constants, so callers link and get a predictable
// result without a device being reached. The bare ellipsis accepts whatever a caller passes, and
// with no named parameter the bodies never look at it, so output pointers stay unwritten. No state
// is kept: an open, a write or a set changes nothing that a later call reports. The constant
// differs by group, so there is no single failure value to test for.
int32_t koru_i2c_open(...) { return -96; }
int32_t koru_i2c_close(...) { return -96; }
int32_t koru_i2c_read(...) { return -96; }
int32_t koru_i2c_write(...) { return -96; }
int32_t koru_spi_open(...) { return -96; }
int32_t koru_spi_close(...) { return -96; }
int32_t koru_spi_read(...) { return -96; }
int32_t koru_spi_write(...) { return -96; }
int32_t koru_spi_full_duplex(...) { return -96; }
int32_t koru_sd_get_session(...) { return -96; }
int32_t koru_sd_set_stop_allowed(...) { return -96; }
int32_t koru_sec_camera_get_session(...) { return -96; }
int32_t koru_sec_camera_acquire_camera(...) { return -96; }
int32_t koru_sec_camera_release_camera(...) { return -96; }
int32_t koru_sec_camera_register_write(...) { return -96; }
int32_t koru_sec_camera_register_bulk_write(...) { return -96; }
int32_t koru_sec_camera_register_read(...) { return -96; }
int32_t koru_sec_camera_register_callback(...) { return -96; }
int32_t koru_ese_service_feature_mask(...) { return -96; }
int32_t koru_ese_service_get_timer(...) { return -96; }
int32_t koru_ese_service_get_poll_timeout(...) { return -96; }
int32_t koru_ese_service_oem_get_spi_id(...) { return -96; }
int32_t koru_ese_service_oem_get_spi_max_frequency(...) { return -96; }
int32_t koru_ese_service_wait(...) { return -96; }
int32_t koru_ese_service_open(...) { return -96; }
int32_t koru_ese_service_close(...) { return -96; }
int32_t koru_ese_service_seac(...) { return -96; }
int32_t koru_ese_service_write(...) { return -96; }
int32_t koru_ese_service_read(...) { return -96; }
int32_t koru_spcom_unregister_client(...) { return -96; }
int32_t koru_spcom_client_send_message_sync(...) { return -96; }
int32_t koru_spcom_reset_sp_subsystem(...) { return -96; }
int32_t koru_read_oem_buffer(...) { return -96; }
int32_t koru_write_oem_buffer(...) { return -96; }
int32_t koru_get_global_flag(...) { return -96; }
int32_t koru_enforce_hdmi_hdcp_encryption(...) { return -96; }
int32_t koru_set_hdcp_cpi_assert(...) { return -96; }
int32_t koru_hdmi_status_read(...) { return -96; }
// From here to koru_get_oem_buffer_length the answer is 0, which for the _enabled queries reads as
// a plain no. It does not show that any work took place.
int32_t koru_ese_service_rsp_pcb_error(...) { return 0; }
int32_t koru_ese_service_seac_enabled(...) { return 0; }
int32_t koru_ese_service_seac_apdu_filtering_enabled(...) { return 0; }
int32_t koru_ese_service_transmit_select_cmd_enabled(...) { return 0; }
int32_t koru_ese_service_spi_soft_reset_enabled(...) { return 0; }
int32_t koru_ese_service_spi_end_apdu_session_enabled(...) { return 0; }
int32_t koru_ese_service_block_access_basic_channel(...) { return 0; }
int32_t koru_ese_service_block_access_default_applet(...) { return 0; }
int32_t koru_ese_service_get_bwt(...) { return 0; }
// Registration answers 0 although the matching unregister and send calls answer -96, so a caller
// may meet the missing service only at a later step.
int32_t koru_spcom_register_client(...) { return 0; }
int32_t koru_spcom_client_is_server_connected(...) { return 0; }
int32_t koru_spcom_is_sp_subsystem_link_up(...) { return 0; }
// A length of 0 leaves a caller nothing to transfer, in keeping with the -96 of the buffer read
// and write.
int32_t koru_get_oem_buffer_length(...) { return 0; }
int32_t koru_ese_service_get_cmd_nad(...) { return 160; }
int32_t koru_ese_service_get_rsp_nad(...) { return 160; }
int32_t koru_ese_service_oem_get_chip_select_id(...) { return 160; }
int32_t koru_ese_service_oem_get_spi_bits_per_word(...) { return 160; }
// Setter and getter share the constant 5: after koru_set_hdcp_min_enc_level(1) the getter still
// answers 5.
int32_t koru_set_hdcp_min_enc_level(...) { return 5; }
int32_t koru_get_hdcp_min_enc_level(...) { return 5; }
// This group answers -1, so a comparison with -96 alone would miss it.
int32_t koru_rpmbw_init(...) { return -1; }
int32_t koru_rpmbw_open_partition(...) { return -1; }
int32_t koru_rpmbw_device_get_info(...) { return -1; }
int32_t koru_rpmbw_client_get_info(...) { return -1; }
int32_t koru_rpmbw_add_partition(...) { return -1; }
int32_t koru_rpmbw_read_sectors(...) { return -1; }
int32_t koru_rpmbw_write_sectors(...) { return -1; }
int32_t koru_rpmbw_read_wp_config(...) { return -1; }
int32_t koru_rpmbw_write_wp_config(...) { return -1; }
int32_t koru_rpmbw_remove_client(...) { return -1; }
// With no return value the caller gets no sign that the flag was dropped; koru_get_global_flag
// answers -96.
void koru_set_global_flag(...) {}

}  // extern "C"
