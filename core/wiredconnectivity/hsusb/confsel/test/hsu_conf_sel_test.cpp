// The configuration selector on the USB platform layers and a test file
// system: the composition chosen from "device_composition" (default,
// refused values, disabled entries), the NV conf files, the device
// parameters each composition gives, the serial number, the whole start-up
// up to a USB/IP host reading the chosen composition's descriptors; and
// the identity hand-over record, the receive-buffer lists and the PHY
// tuning table.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "board_control.h"
#include "board_usb.h"
#include "efs_types.h"
#include "fs_lib.h"
#include "hsu_al_bam.h"
#include "hsu_conf_sel.h"
#include "hsu_core.h"
#include "snps_dcd.h"
#include "hsu_dload.h"
#include "hsu_os.h"
#include "hsu_phy_init.h"
#include "hsu_plat.h"
#include "hsu_plat_env.h"
#include "hsu_test_functions.h"
#include "jos_mem.h"
#include "jstart.h"
#include "sysdrv_test_env.h"
#include "test_fs.h"
#include "usbip_host.h"
#include "dsm_pool.h"
#include "hsu_al_ser_acm.h"
#include "hsu_os_bus.h"
#include "npa.h"
#include "pm.h"

namespace {

constexpr char kCompItem[] = "/nv/item_files/hsusb/device_composition";

void with_selector(const std::function<void()> &body) {
  hsupt::with_usb_platform([&] {
    tfs::boot();
    hsu_conf_sel_reset();
    hsu_dload_reset();
    body();
  }, hsupt::controller::driver);
}

// An NV item as the tools write it (its folder made when missing).
int put_item(const char *path, const std::string &bytes) {
  return efs_put(path, bytes.data(), (uint32_t)bytes.size(), EFS_O_CREAT | EFS_O_TRUNC | EFS_O_AUTODIR, 0666);
}

npa_resource_state npa_state(const char *resource) {
  npa_query_type q{};
  return npa_query_by_name(resource, NPA_QUERY_CURRENT_STATE, &q) == NPA_QUERY_SUCCESS ? q.data.state : 0xFFFFFFFFu;
}

uint8_t stored_comp() {
  const std::string v = tfs::read_file(kCompItem);
  return v.size() == 1 ? (uint8_t)v[0] : 0xEE;
}

TEST(HsuConfSel, TheCompositionComesFromNvWithItsDefaultAndRefusals) {
  struct row { int nv; uint8_t want; const char *why; };
  const row rows[] = {
      {-1, 128, "missing: the platform's default, written back"},
      {79, 128, "refused when read from NV though it exists"},
      {84, 128, "refused when read from NV though it exists"},
      {255, 128, "a disabled entry"},
      {200, 128, "no such composition"},
      {66, 66, "a usable one is kept"},
      {30, 30, "a usable one is kept"},
  };
  for (const row &r : rows)
    with_selector([&] {
      if (r.nv >= 0) {
        ASSERT_EQ(put_item(kCompItem, std::string(1, (char)r.nv)), 0);
      }
      hsu_conf_sel_comp_utils_update_default_comp_nv_value(hsu_platform_get()->default_comp_nv_id);
      EXPECT_EQ(hsu_conf_sel_default_comp(), 128) << "platform 0's default";
      hsu_conf_sel_nv_init();
      hsu_conf_sel_select_composition();
      ASSERT_NE(hsu_conf_sel_get_comp(), nullptr);
      EXPECT_EQ(hsu_conf_sel_get_comp()->nv_id, r.want) << r.why;
      EXPECT_EQ(stored_comp(), r.nv >= 0 && r.nv == r.want ? r.nv : r.want) << r.why;
      EXPECT_EQ(hsu_conf_sel_nv_device_composition(), r.want);
    });
}

TEST(HsuConfSel, NvDefaultsAndTheDefaultCompositionLimit) {
  with_selector([] {
    hsu_conf_sel_nv_init();
    EXPECT_EQ(hsu_conf_sel_nv_get(HSU_NV_DISABLE_SLEEP_VOTING), 1u);
    EXPECT_EQ(hsu_conf_sel_nv_get(HSU_NV_PHY_CONFIG), 0xFFFFFFFFu);
    EXPECT_EQ(hsu_conf_sel_nv_get(HSU_NV_ECM_RX_DSM_ITEM_SIZE), 16384u);
    EXPECT_EQ(hsu_conf_sel_nv_get(HSU_NV_ECM_RX_DSM_ITEM_CNT), 25u);
    ASSERT_EQ(put_item("/nv/item_files/hsusb/ecm_rx_timeout_ms", std::string("\x10\x27\0\0", 4)), 0);
    hsu_conf_sel_nv_init();
    EXPECT_EQ(hsu_conf_sel_nv_get(HSU_NV_ECM_RX_TIMEOUT_MS), 10000u) << "four bytes, little-endian";
    hsu_conf_sel_comp_utils_update_default_comp_nv_value(66);
    hsu_conf_sel_comp_utils_update_default_comp_nv_value(255);
    EXPECT_EQ(hsu_conf_sel_default_comp(), 66) << "255 is refused";
    EXPECT_TRUE(sdt::log_record("usb_dbg_e").has(
        "hsu_conf_sel_comp_utils_update_default_comp_nv_value, nv_value_greater_than_limit, nv_value 255"));
  });
}

TEST(HsuConfSel, TheConfFileListsEveryItemOnce) {
  with_selector([] {
    hsu_conf_sel_nv_write_conf();
    const std::string conf = tfs::read_file("/nv/item_files/conf/hsusb0.conf");
    EXPECT_EQ(conf.substr(0, 37), "/nv/item_files/hsusb/usb_core_select\n");
    EXPECT_NE(conf.find("/nv/item_files/hsusb/ss_phy_disabled\n"), std::string::npos);
    size_t lines = 0;
    for (char c : conf) lines += c == '\n';
    EXPECT_EQ(lines, HSU_NV_ITEMS);
    EXPECT_LE(conf.size(), 1024u);
    EXPECT_EQ(tfs::read_file("/nv/item_files/conf/hsusb1.conf"), "<missing>") << "24 paths fit one file";
  });
}

TEST(HsuConfSel, EachCompositionGivesItsProductIdStringsAndFunctions) {
  struct row { uint8_t nv; uint16_t pid; const char *product; uint8_t dev_class, fd_count, obex, acm, ecm; };
  const row rows[] = {
      {128, 0x110A, "Ostra HX900", 0, 3, 1, 2, 1},
      {30, 0x920B, "Tovi CDMA Tech", 0, 3, 2, 1, 5},
      {15, 0x900B, "Ostra HX900", 2, 2, 1, 0, 1},
  };
  for (const row &r : rows)
    with_selector([&] {
      ASSERT_EQ(put_item(kCompItem, std::string(1, (char)r.nv)), 0);
      hsu_conf_sel_nv_init();
      hsu_conf_sel_select_composition();
      const device_params_t *p = hsu_conf_sel_build_device_params(0);
      EXPECT_EQ(p->dev_info->vendor, HSU_VENDOR_ID);
      EXPECT_EQ(p->dev_info->product, r.pid);
      EXPECT_STREQ(p->dev_info->product_str, r.product);
      EXPECT_STREQ(p->dev_info->manufacturer_str, "Ostra");
      EXPECT_EQ(p->dev_info->dev_class, r.dev_class);
      ASSERT_EQ(p->config_count, 1);
      EXPECT_EQ(p->configs[0].max_power, 250);
      ASSERT_EQ(p->configs[0].fd_count, r.fd_count);
      uint8_t counts[16] = {};
      for (uint8_t i = 0; i < p->configs[0].fd_count; i++) counts[p->configs[0].fds[i].type] = p->configs[0].fds[i].count;
      EXPECT_EQ(counts[FD_TYPE_OBEX], r.obex);
      EXPECT_EQ(counts[FD_TYPE_ACM], r.acm);
      EXPECT_EQ(counts[FD_TYPE_ECM], r.ecm);
      EXPECT_EQ(hsu_conf_sel_is_std_ecm(), r.nv == 15 ? 1 : 0);
    });
}

TEST(HsuConfSel, FunctionIndexesPortsAndTheSerialNumber) {
  with_selector([] {
    ASSERT_EQ(put_item(kCompItem, std::string(1, (char)66)), 0);
    hsu_conf_sel_nv_init();
    hsu_conf_sel_select_composition();
    EXPECT_EQ(hsu_conf_sel_function_index(2), 0);
    EXPECT_EQ(hsu_conf_sel_function_index(5), 1);
    EXPECT_EQ(hsu_conf_sel_function_index(9), 2);
    EXPECT_EQ(hsu_conf_sel_function_index(11), 0);
    EXPECT_EQ(hsu_conf_sel_function_index(3), 255) << "absent";
    EXPECT_EQ(hsu_conf_sel_has_type9_on_primary(), 1);
    EXPECT_EQ(hsu_conf_sel_port_to_function(0x214), 9);
    EXPECT_EQ(hsu_conf_sel_port_to_function(0x319), 27);
    EXPECT_EQ(hsu_conf_sel_port_to_function(0x200), 0);
    char serial[128];
    hsu_conf_sel_format_serial(0x00012AB0u, serial);
    EXPECT_STREQ(serial, "12ab0");
    hsu_conf_sel_format_serial(0, serial);
    EXPECT_STREQ(serial, "0");
  });
}

// The board's chip reads 0 in its serial-number fuse: the serial number is
// the stored identity text (what the image's USB start takes from the
// modem), else the fuse's "0".
TEST(HsuConfSel, AChipWithoutASerialNumberTakesTheStoredIdentity) {
  struct row {
    const char *name;
    std::function<void()> store;
    const char *serial;
  };
  const row rows[] = {
      {"none", [] {}, "0"},
      {"imei", [] { ASSERT_EQ(hsu_identity_store_imei_text("356938035643809"), 1u); }, "356938035643809"},
      {"esn", [] { hsu_identity_store_esn(0x00012AB0); }, "12ab0"},
      {"not digits", [] { EXPECT_EQ(hsu_identity_store_imei_text("35693803564380x"), 0u); }, "0"},
      {"too long", [] { EXPECT_EQ(hsu_identity_store_imei_text("3569380356438091"), 0u); }, "0"},
  };
  for (const row &r : rows)
    with_selector([&] {
      SCOPED_TRACE(r.name);
      ASSERT_EQ(board_reg_read32(HSU_SERIAL_NUM_REG), 0u);
      r.store();
      char serial[128];
      hsu_conf_sel_build_serial_number(serial);
      EXPECT_STREQ(serial, r.serial);
    });
}

// The cable plugged in by the host's import after the start, with the
// default composition's ACM functions: the core's restart on the connect
// comes before the host enumerates, so the host's first transfers are
// served rather than lost when the restart took the device off the bus.
// The host comes either before the core's low-power delay ran out or after
// it: in the second case the import's connect is what brings the core out
// of low power, and its interrupt is still raised when the exit hooks the
// core's line again.
class HsuConfSelImport : public testing::TestWithParam<bool> {};

TEST_P(HsuConfSelImport, TheFirstImportAfterTheStartIsServed) {
  const bool after_lpm = GetParam();
  with_selector([after_lpm] {
    dsm_init();
    hsu_al_ser_acm_start(&dsm_large_item_pool);
    hsu_conf_sel_init();
    if (after_lpm) {
      hsu_os_bus_lpm_info *lpm = hsu_os_bus_get_lpm_info(0);
      ASSERT_TRUE(hsupt::wait_for([&] { return lpm->in_lpm != 0; }, 60000)) << "no host: into low power";
    }
    usbip_host host;
    usbip_ret dev, cfg, set;
    int imported = -1;
    hsutf::on_host([&] {
      usbip_device d;
      if (host.connect(board_usb_port())) imported = host.import(BOARD_USB_BUSID, &d);
      host.get_descriptor(1, 0, 18, &dev, 0);
      host.get_descriptor(2, 0, 255, &cfg);
      host.set_configuration(1, &set);
      host.close();
    });
    ASSERT_EQ(imported, 0);
    EXPECT_EQ(dev.data.size(), 18u);
    std::string why;
    EXPECT_TRUE(usb_config_check(cfg.data, &why)) << why;
    EXPECT_EQ(cfg.data.size() > 4 ? cfg.data[4] : 0, 4)
        << "the diagnostic port's OBEX function, the two ACM functions of composition 128 and its ECM function";
    EXPECT_EQ(set.status, 0);
    HSU_GIANT_LOCK();
    jstop_stack();
    HSU_GIANT_UNLOCK();
    hsu_al_ser_acm_stop();
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) {
      EXPECT_EQ(pool->free_count, pool->item_count) << "items not returned";
      dsm_remove_pool(pool);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(HsuConfSel, HsuConfSelImport, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "AfterTheCoreWentIntoLowPower" : "BeforeItsDelayRanOut");
                         });

// A start with no host ever on the bus: after its delay the core goes into
// low power on the PHY's own L2 event, and every request it made at the
// start goes with it, the oscillator's and the bus's that the stack's
// start took a second time over; the stop then finds the core awake.
TEST(HsuConfSel, WithNoHostTheCoreGoesIntoLowPowerAndLetsItsVotesGo) {
  with_selector([] {
    ASSERT_EQ(board_control_command("vbus 0"), "OK");
    hsu_conf_sel_init();
    EXPECT_EQ(npa_state("/xo/cxo"), 1u) << "voted at the start";
    hsu_os_bus_lpm_info *lpm = hsu_os_bus_get_lpm_info(0);
    ASSERT_TRUE(hsupt::wait_for([&] { return lpm->in_lpm != 0; }, 10000));
    EXPECT_EQ(npa_state("/xo/cxo"), 0u);
    EXPECT_EQ(npa_state("/clk/pcnoc"), 0u);
    EXPECT_EQ(npa_state("/clk/bimc"), 0u);
    EXPECT_EQ(hsupt::ldo2_enabled(), 0u);
    EXPECT_FALSE(hsu_clkmgr_is_clock_on(0));
    hsu_conf_sel_stack_stop(nullptr);
    EXPECT_FALSE(lpm->in_lpm) << "out of low power before the driver's disable";
    EXPECT_TRUE(hsu_clkmgr_is_clock_on(0));
    HSU_GIANT_LOCK();
    jstop_stack();
    HSU_GIANT_UNLOCK();
  });
}

// A host that reports itself ready lets the core enumerate again (its
// controller may connect) after it was held off.
TEST(HsuConfSel, AHostReadyLetsTheCoreEnumerate) {
  with_selector([] {
    ASSERT_EQ(board_control_command("vbus 1"), "OK");
    hsu_conf_sel_init();
    ASSERT_TRUE(hsupt::wait_for([] { return board_usb_enumerated() != 0; }, 60000));
    auto allowed = [] {
      hsu_giant_guard hold;
      return static_cast<const snps_dcd_softc *>(core_get(0)->dcd)->enum_allowed != 0;
    };
    // The host goes away (its ready falls), and the core is held off.
    ASSERT_TRUE(hsupt::wait_for([] { return hsu_no_ecm_bam_sm_get_state() == HSU_BAM_SM_ENUMERATION_WITH_AP; }));
    hsu_no_ecm_bam_sm_notify_host_ready(0);
    ASSERT_TRUE(hsupt::wait_for([] { return hsu_no_ecm_bam_sm_get_state() != HSU_BAM_SM_ENUMERATION_WITH_AP; }));
    {
      hsu_giant_guard hold;
      ASSERT_EQ(core_disallow_enumeration(0), 0);
    }
    EXPECT_FALSE(allowed()) << "held off";
    hsu_no_ecm_bam_sm_notify_host_ready(1);
    EXPECT_TRUE(hsupt::wait_for(allowed, 10000));
    EXPECT_TRUE(hsupt::wait_for([] { return hsu_no_ecm_bam_sm_get_state() == HSU_BAM_SM_ENUMERATION_WITH_AP; }));
    HSU_GIANT_LOCK();
    jstop_stack();
    HSU_GIANT_UNLOCK();
  });
}

// The whole start: the selected composition reaches a USB/IP host, with
// the serial number handed over. The functions of the shipped compositions
// come with the function drivers, so its configuration has no interface
// yet; a vendor composition shows the device core's part.
// The PMIC event the selector signals once its start is complete (the
// system monitor's): what the stack looked like when it came.
std::vector<int> g_started_events;
void on_usb_started(uint32_t) { g_started_events.push_back(hsu_conf_sel_stack_initialised()); }

TEST(HsuConfSel, TheStartUpPresentsTheSelectedComposition) {
  with_selector([] {
    ASSERT_EQ(put_item(kCompItem, std::string(1, (char)1)), 0);
    ASSERT_EQ(board_control_command("vbus 1"), "OK");
    g_started_events.clear();
    ASSERT_EQ(pm_app_event_register(on_usb_started, PM_APP_EVENT_USB_STARTED), 1);
    hsu_conf_sel_init();
    pm_app_event_unregister(on_usb_started);
    EXPECT_EQ(g_started_events, (std::vector<int>{1})) << "signalled once, with the stack up";
    EXPECT_EQ(hsu_conf_sel_stack_initialised(), 1);
    EXPECT_FALSE(hsu_os_giant_is_held()) << "the start gave the giant mutex up";
    ASSERT_TRUE(hsupt::wait_for([] { return hsu_vregmgr_is_vbus_high() != 0; }));
    {
      hsu_giant_guard hold;
      ASSERT_EQ(core_allow_enumeration(0), 0);
    }
    ASSERT_TRUE(hsupt::wait_for([] { return board_usb_enumerated() != 0; }, 60000));
    usbip_host host;
    usbip_ret dev, cfg, serial;
    int imported = -1;
    hsutf::on_host([&] {
      usbip_device d;
      if (host.connect(board_usb_port())) imported = host.import(BOARD_USB_BUSID, &d);
      host.get_descriptor(1, 0, 18, &dev);
      host.get_descriptor(2, 0, 255, &cfg);
      if (dev.data.size() == 18) host.get_descriptor(3, dev.data[16], 255, &serial);
      host.close();
    });
    ASSERT_EQ(imported, 0);
    ASSERT_EQ(dev.data.size(), 18u);
    EXPECT_EQ(dev.data[8] | dev.data[9] << 8, HSU_VENDOR_ID);
    EXPECT_EQ(dev.data[10] | dev.data[11] << 8, 0x9001);
    std::string why;
    EXPECT_TRUE(usb_config_check(cfg.data, &why)) << why;
    EXPECT_EQ(cfg.data[7], 0xE0) << "self-powered, remote wake-up";
    const std::string want = hsu_conf_sel_serial_number();
    std::string got;
    for (size_t i = 2; i + 1 < serial.data.size(); i += 2) got += (char)serial.data[i];
    EXPECT_EQ(got, want);
    const auto *rec = static_cast<const hsu_dload_info *>(board_phys_to_host(HSU_DLOAD_INFO_ADDR, sizeof(hsu_dload_info)));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->pid, 0x9001u);
    EXPECT_EQ(rec->pid_magic, HSU_DLOAD_PID_MAGIC);
    EXPECT_STREQ(rec->serial, want.c_str());
    EXPECT_EQ(rec->serial_magic, HSU_DLOAD_SERIAL_MAGIC);
    HSU_GIANT_LOCK();
    jstop_stack();
    HSU_GIANT_UNLOCK();
  });
}

TEST(HsuDload, TheRecordCarriesWhatWasStored) {
  with_selector([] {
    auto *rec = static_cast<hsu_dload_info *>(board_phys_to_host(HSU_DLOAD_INFO_ADDR, sizeof(hsu_dload_info)));
    ASSERT_NE(rec, nullptr);
    memset(rec, 0xA5, sizeof *rec);
    hsu_dload_info_update();
    EXPECT_EQ(rec->pid, 0x9002u);
    EXPECT_EQ(rec->pid_magic, 0u);
    EXPECT_EQ((uint8_t)rec->serial[0], 0xA5) << "no serial yet: the area is left alone";
    hsu_dload_set_no_serial(1);
    hsu_dload_set_serial(std::string(200, 'x').c_str());
    EXPECT_EQ(hsu_dload_get_no_serial(), 0) << "a serial clears the flag again";
    EXPECT_EQ(strlen(hsu_dload_get_serial()), 127u);
    hsu_dload_set_pid(0x110A);
    hsu_dload_info_update();
    EXPECT_EQ(rec->pid, 0x110Au);
    EXPECT_EQ(rec->pid_magic, HSU_DLOAD_PID_MAGIC);
    EXPECT_EQ(strlen(rec->serial), 127u);
    EXPECT_EQ(rec->serial_magic, HSU_DLOAD_SERIAL_MAGIC);
    hsu_dload_set_serial(nullptr);
    EXPECT_EQ(strlen(hsu_dload_get_serial()), 127u) << "a null text changes nothing";
  });
}

TEST(HsuMemory, ReceiveBufferLists) {
  with_selector([] {
    rb_item items[3] = {};
    ASSERT_EQ(rb_queue_init(items, 512, 3, 1), 1u);
    EXPECT_EQ(items[2].next, nullptr);
    EXPECT_EQ(rb_all_free(items, 0), 1u);
    for (rb_item &it : items) {
      rb_item *f = rb_get_free(items, 3);
      ASSERT_EQ(f, &it) << "the first free, in order";
      f->free = 0;
    }
    EXPECT_EQ(rb_get_free(items, 3), nullptr) << "all in use";
    EXPECT_EQ(rb_all_free(items, 3), 0u);
    EXPECT_EQ(rb_find_by_buffer(items[1].buffer, items), &items[1]);
    EXPECT_EQ(rb_release_all(items, 1), 1u);
    EXPECT_EQ(rb_all_free(items, 3), 1u);
    EXPECT_EQ(items[0].buffer, 0u) << "the buffers went back";
    uint8_t not_ours[16];
    EXPECT_EQ(usb_free_memory(not_ours), 0u);
    char text[16];
    EXPECT_EQ(hsu_get_imei_string(text), 0u) << "no modem NV read: nothing stored";
    EXPECT_EQ(hsu_get_esn_string(text), 0u);
  });
}

// The IMEI text from NV item 550's bytes: the length byte bounds the
// digits, the first digit (the type) is skipped, a nibble above 9 after the
// first byte ends the text; a length outside 1 to 8 or past the item's size
// stores nothing. An ESN replaces it (one text is kept).
TEST(HsuMemory, TheImeiTextFromItsNvItemAndTheEsnThatReplacesIt) {
  with_selector([] {
    struct row {
      std::vector<uint8_t> item;
      uint32_t stored;
      const char *text;
    };
    const row rows[] = {
        {{8, 0x4A, 0x09, 0x51, 0x24, 0x30, 0x32, 0x57, 0x81}, 1, "490154203237518"},
        {{2, 0x3A, 0xF5}, 1, "35"},
        {{3, 0x3A, 0x21, 0xF4, 0x99}, 1, "3124"},
        {{0, 0x3A}, 0, nullptr},
        {{9, 0x3A, 1, 2, 3, 4, 5, 6, 7, 8}, 0, nullptr},
        {{4, 0x3A, 0x21}, 0, nullptr},
    };
    for (const row &r : rows) {
      char text[16] = {};
      const bool had = hsu_get_imei_string(text) != 0;
      EXPECT_EQ(hsu_identity_store_imei(r.item.data(), (uint32_t)r.item.size()), r.stored);
      if (r.stored) {
        ASSERT_EQ(hsu_get_imei_string(text), 1u);
        EXPECT_STREQ(text, r.text);
      } else {
        EXPECT_EQ(hsu_get_imei_string(text) != 0, had) << "a refused item changes nothing";
      }
    }
    hsu_identity_store_esn(0x00012AB0);
    char text[16] = {};
    EXPECT_EQ(hsu_get_imei_string(text), 0u);
    ASSERT_EQ(hsu_get_esn_string(text), 1u);
    EXPECT_STREQ(text, "12ab0");
  });
}

TEST(HsuPhy, TheTuningTableWritesItsBytesInOrderAndStopsAtItsEnd) {
  with_selector([] {
    const uint32_t *addr = hsu_phy_table_addresses();
    uint32_t used = 0, end = 0;
    for (uint32_t i = 0; i < HSU_PHY_TABLE_ENTRIES; i++) {
      if (addr[i] == HSU_PHY_END) {
        end = i;
        break;
      }
      if (addr[i] != HSU_PHY_UNUSED) used++;
    }
    EXPECT_EQ(used, 20u);
    EXPECT_EQ(end, 31u);
    hsu_phy_table_load();
    EXPECT_TRUE(sdt::log_record("usb_bus").has("hsu_dci_phy_reg_array_process, start 0, end 31"));
    // The PHY's registers are there: each holds the last value the table
    // gave it.
    const uint8_t *val = hsu_phy_table_values();
    for (uint32_t i = 0; i < end; i++) {
      if (addr[i] == HSU_PHY_UNUSED) continue;
      uint8_t last = val[i];
      for (uint32_t j = i + 1; j < end; j++)
        if (addr[j] == addr[i]) last = val[j];
      EXPECT_EQ(board_reg_read8(addr[i]), last) << std::hex << "PHY register 0x" << addr[i];
    }
    // The same walk over RAM: a register written twice keeps its last value.
    void *virt = nullptr;
    uint32_t phys = 0;
    ASSERT_EQ(usb_alloc_memory(64, &virt, &phys), 1u);
    const uint32_t a[6] = {phys, HSU_PHY_UNUSED, phys + 1, phys, HSU_PHY_END, phys + 2};
    const uint8_t v[6] = {1, 9, 2, 3, 9, 9};
    hsu_dci_phy_reg_array_process(a, v, 0, 6);
    const uint8_t *ram = static_cast<const uint8_t *>(virt);
    EXPECT_EQ(ram[0], 3);
    EXPECT_EQ(ram[1], 2);
    EXPECT_EQ(ram[2], 0) << "nothing after the end marker";
    EXPECT_TRUE(sdt::log_record("usb_bus").has("hsu_dci_phy_reg_array_process, start 0, end 4"));
    hsu_dci_phy_reg_array_process(nullptr, v, 0, 6);
    EXPECT_TRUE(sdt::log_record("usb_bus").has("hsu_dci_phy_reg_array_process, fail, address_array 0x00000000"));
    usb_free_memory(virt);
  });
}

}  // namespace
