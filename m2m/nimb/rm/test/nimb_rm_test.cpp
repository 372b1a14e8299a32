// The request path of loaded applications: contexts, dispatch with the
// size adaptation, the checks of what an application names, who may serve
// a family, and deliveries into applications on their own thread through
// the request-support tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "nimb_ati.h"
#include "nimb_gnss.h"
#include "nimb_gpio.h"
#include "nimb_spi.h"
#include "nimb_os.h"
#include "nimb_os_env.h"
#include "nimb_rm.h"
#include "nimb_rm_internal.h"
#include "nimb_rm_lwm2m.h"
#include "tx_api.h"
#include "tx_port.h"
#include "txm_module.h"
#include "zubo_registry.h"
#include "zubo_test_app.h"

namespace {

uint32_t addr(const void *p) { return reinterpret_cast<uint32_t>(p); }

// Everything an application passes lies in its data.
struct alignas(8) app_data {
  nimb_module_request rec;
  nimb_rm_callback_descriptor desc;
  uint32_t pair[2];
  uint8_t area[192];
  uint8_t req[32];
  uint8_t resp[32];
  uint32_t outs[4];
  nimb_hwtmr_app_attr timer;
  nimb_hwtmr_app_attr timers[9];
};

// What the applications' direct-call functions saw.
struct delivery_log {
  std::vector<TX_THREAD *> threads;
  std::vector<uint32_t> records;
  std::vector<uint16_t> families;
  TX_SEMAPHORE delivered{};
  TX_SEMAPHORE hold{};  // a function that must wait takes it
  bool block = false;
  bool forever = false;
};
delivery_log g_a, g_b;

ULONG answer_of(delivery_log &log, ULONG record) {
  log.threads.push_back(tx_thread_identify());
  log.records.push_back(record);
  nimb_module_request r;
  std::memcpy(&r, reinterpret_cast<const void *>(record), sizeof r);
  log.families.push_back(r.family);
  tx_semaphore_put(&log.delivered);
  if (log.forever) {
    TX_SEMAPHORE never{};
    tx_semaphore_create(&never, kt::name("never"), 0);
    tx_semaphore_get(&never, TX_WAIT_FOREVER);
  }
  if (log.block) tx_semaphore_get(&log.hold, TX_WAIT_FOREVER);
  return 42;
}

// Module A's code: its function, then the end of its code.
ULONG app_a_fn(ULONG, ULONG, ULONG record, ULONG, ULONG, ULONG, ULONG, ULONG) { return answer_of(g_a, record); }
ULONG app_a_end(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) { return 0; }
ULONG app_b_fn(ULONG, ULONG, ULONG record, ULONG, ULONG, ULONG, ULONG, ULONG) { return answer_of(g_b, record); }
ULONG app_b_end(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) { return 0; }
VOID app_start(ULONG) {}

struct app {
  zbt::manager_app mod;
  app_data *d;
  uint32_t context = 0;

  void start(const char *name, app_data *data, TXM_MODULE_CALLBACK_FUNCTION fn, TXM_MODULE_CALLBACK_FUNCTION end,
             bool fresh) {
    d = data;
    *d = app_data{};
    context = 0;
    mod = zbt::manager_app{};  // a record of a previous run is not reused
    mod.start(name, reinterpret_cast<const void *>(fn), reinterpret_cast<const void *>(end), d, sizeof *d, app_start,
              fresh);
    d->pair[1] = reinterpret_cast<uint32_t>(fn);
    d->desc.kind = NIMB_RM_DESC_DIRECT;
    d->desc.queue_and_function = addr(d->pair);
    d->desc.area = addr(d->area);
    d->desc.area_size = sizeof d->area;
  }

  // A request as the application makes it: kernel request 0x50000 on one
  // of its threads.
  int32_t call(uint32_t source, uint32_t target, uint16_t family, uint16_t sub, uint32_t req, uint32_t resp,
               uint32_t record = 0, uint32_t operation = NIMB_RM_OP_SUBMIT) {
    zbt::enter(&mod.m);
    d->rec = nimb_module_request{};
    d->rec.size = sizeof d->rec;
    d->rec.source = source;
    d->rec.target = target;
    d->rec.family = family;
    d->rec.subfamily = sub;
    d->rec.request = req;
    d->rec.response = resp;
    auto *args = reinterpret_cast<const zubo_request_args *>(record ? record : addr(&d->rec));
    int32_t r = zubo_module_request_hook(NIMB_RM_REQUEST_ID - ZUBO_ID_BASE, operation, addr(&d->desc), args);
    zbt::leave();
    return r;
  }
  int32_t request(uint16_t family, uint16_t sub, uint32_t req, uint32_t resp) {
    return call(context, 0, family, sub, req, resp);
  }

  void create_context() {
    set_size(d->resp, 8);
    ASSERT_EQ(call(NIMB_RM_SOURCE_CREATE, NIMB_RM_TARGET_CREATE, 0, 0, 0, addr(d->resp)), 0);
    std::memcpy(&context, d->resp + 4, 4);
    ASSERT_NE(context, 1u);
    ASSERT_TRUE(nimb_rm_context_is_live(reinterpret_cast<nimb_rm_context *>(context)));
  }

  static void set_size(uint8_t *s, uint16_t size) { std::memcpy(s, &size, 2); }
};

app g_app_a, g_app_b;

void reset_log(delivery_log &log) {
  log = delivery_log{};
  tx_semaphore_create(&log.delivered, kt::name("delivered"), 0);
  tx_semaphore_create(&log.hold, kt::name("hold"), 0);
}

// Boots the board with the request manager's support tasks and module A
// (and B) started with their contexts.
void with_apps(const std::function<void()> &body, bool two = false) {
  nimbt::boot([&] {
    reset_log(g_a);
    reset_log(g_b);
    ASSERT_EQ(nimb_rm_support_init(), 0u);
    nimb_rm_mark_ready();
    zubo_nimb_request_hook_set(nimb_rm_module_request);
    zubo_nimb_words_hook_set(nimb_rm_module_request_words);
    g_app_a.start("app_a", new app_data, app_a_fn, app_a_end, true);
    g_app_a.create_context();
    if (two) {
      g_app_b.start("app_b", new app_data, app_b_fn, app_b_end, false);
      g_app_b.create_context();
    }
    body();
    delete g_app_a.d;
    if (two) delete g_app_b.d;
  });
}

float float_at(const uint8_t *s) {
  float f;
  std::memcpy(&f, s + 4, 4);
  return f;
}

TEST(NimbRm, ContextComesFrom0_0AndRequest7_262AnswersTheTickLength) {
  with_apps([] {
    app &a = g_app_a;
    // Asking again gives the module its own context back.
    uint32_t first = a.context;
    a.create_context();
    EXPECT_EQ(a.context, first);
    // A create with other source or target words makes nothing.
    app::set_size(a.d->resp, 8);
    EXPECT_EQ(a.call(5, NIMB_RM_TARGET_CREATE, 0, 0, 0, addr(a.d->resp)), 0);
    uint32_t w;
    std::memcpy(&w, a.d->resp + 4, 4);
    EXPECT_EQ(w, 1u);

    app::set_size(a.d->req, 4);
    app::set_size(a.d->resp, 8);
    EXPECT_EQ(a.request(NIMB_FAMILY_OS, NIMB_OS_SUB_TICK_LENGTH, addr(a.d->req), addr(a.d->resp)), 0);
    EXPECT_FLOAT_EQ(float_at(a.d->resp), 10.185f);
    struct row {
      uint16_t family, sub;
      int32_t result;
    } rows[] = {{NIMB_FAMILY_OS, 300, 2}, {NIMB_FAMILY_OS, 512, 2}, {30, 0, 1}, {NIMB_FAMILY_SIM, 0, 4}};
    for (const row &r : rows)
      EXPECT_EQ(a.request(r.family, r.sub, addr(a.d->req), addr(a.d->resp)), r.result) << r.family << "/" << r.sub;
    // A context that is not the caller's own.
    EXPECT_EQ(a.call(a.context + 4, 0, NIMB_FAMILY_OS, NIMB_OS_SUB_TICK_LENGTH, addr(a.d->req), addr(a.d->resp)), 3);
    EXPECT_EQ(a.call(0, 0, 0, 0, 0, 0, 0, NIMB_RM_OP_NOTHING), 0);
    EXPECT_EQ(a.call(0, 0, 0, 0, 0, 0, 0, 7), NIMB_RM_ERR_OPERATION);
  });
}

// Families whose services are not in the image check what their family
// checks, then answer "not available" without touching the response; the
// crypto family's answer comes from "TaskSuppReqInd".
TEST(NimbRm, UnbuiltFamiliesCheckTheirSubfamiliesAndAnswerNotAvailable) {
  with_apps([] {
    app &a = g_app_a;
    struct row {
      uint16_t family, sub;
      bool request, response;
      int32_t result;
    } rows[] = {
        {NIMB_FAMILY_CRYPTO, 2, true, true, 2},       {NIMB_FAMILY_CRYPTO, 3, true, true, 2},
        {NIMB_FAMILY_CRYPTO, 68, true, true, 2},      {NIMB_FAMILY_CRYPTO, 71, true, true, 2},
        {NIMB_FAMILY_CRYPTO, 5, true, true, 4},       {NIMB_FAMILY_SIM, 1, true, true, 2},
        {NIMB_FAMILY_SIM, 0, true, true, 4},
        {NIMB_FAMILY_SECURE_MS, 9, true, true, 4},    {NIMB_FAMILY_SECURE_MS, 10, true, true, 2},
        {NIMB_FAMILY_SPI, 6, true, true, 2},          {NIMB_FAMILY_I2C, 5, true, true, 2},
    };
    for (const row &r : rows) {
      std::memset(a.d->resp, 0xEE, sizeof a.d->resp);
      app::set_size(a.d->req, 8);
      app::set_size(a.d->resp, 8);
      EXPECT_EQ(a.request(r.family, r.sub, r.request ? addr(a.d->req) : 0, r.response ? addr(a.d->resp) : 0),
                r.result)
          << r.family << "/" << r.sub;
      EXPECT_EQ(a.d->resp[4], 0xEE) << r.family << "/" << r.sub;
    }
  });
}

// The device and manager families check every place an application names
// against its own memory: a path, a text, a buffer or an output place in
// firmware memory is refused (11) with nothing read or written there.
TEST(NimbRm, DeviceFamiliesRefusePlacesOutsideTheApplication) {
  static char firmware_text[] = "/dev/tty0";
  static uint32_t firmware_word = 0x5A5A5A5Au;
  with_apps([] {
    app &a = g_app_a;
    struct row {
      uint16_t family, sub;
      uint32_t command, length, pointer;
    } rows[] = {
        {NIMB_FAMILY_UART, NIMB_UART_SUB_OPEN, 0, 0, addr(firmware_text)},
        {NIMB_FAMILY_UART, NIMB_UART_SUB_READ, 0, 4, addr(&firmware_word)},
        {NIMB_FAMILY_USB, NIMB_USB_SUB_OPEN, 0, 0, addr(firmware_text)},
        {NIMB_FAMILY_USB, NIMB_USB_SUB_READ, 0, 4, addr(&firmware_word)},
        {NIMB_FAMILY_USB, NIMB_USB_SUB_IOCTL, 0, 0, addr(&firmware_word)},
        {NIMB_FAMILY_INFO, NIMB_INFO_SUB_INIT, 0, 0, addr(&firmware_word)},
        {NIMB_FAMILY_INFO, NIMB_INFO_SUB_GET, 7, 4, addr(&firmware_word)},
        {NIMB_FAMILY_GNSS, NIMB_GNSS_SUB_INIT, 0, 0, addr(&firmware_word)},
        {NIMB_FAMILY_BACKUP, NIMB_BACKUP_SUB_INIT, 0, 0, addr(&firmware_word)},
        {NIMB_FAMILY_ATI, NIMB_ATI_SUB_RECEIVE, 0, 4, addr(&firmware_word)},
        // Family 2's arguments from `command` on.
        {NIMB_FAMILY_SMS, NIMB_SMS_SUB_SEND, addr(&firmware_word), 4, 0},
        {NIMB_FAMILY_SMS, NIMB_SMS_SUB_WRITE, addr(&firmware_word), 4, 0},
        {NIMB_FAMILY_SMS, NIMB_SMS_SUB_SET_SCA, addr(firmware_text), 0, 0},
        {NIMB_FAMILY_SMS, NIMB_SMS_SUB_GET_ROUTE, 0, addr(&firmware_word), addr(&firmware_word)},
        // Family 1's arguments: `command` and `length` here.
        {NIMB_FAMILY_FS, NIMB_FS_SUB_FOPEN, addr(firmware_text), 0, 0},
        {NIMB_FAMILY_FS, NIMB_FS_SUB_READ, addr(&firmware_word), 4, 0},
        {NIMB_FAMILY_FS, NIMB_FS_SUB_FPUTS, addr(firmware_text), 0, 0},
        {NIMB_FAMILY_APP_MANAGER, NIMB_APPMNG_SUB_BY_NAME, 0, 0, addr(firmware_text)},
        {NIMB_FAMILY_GPIO, NIMB_GPIO_SUB_OPEN, 0, 0, addr(firmware_text)},
        {NIMB_FAMILY_GPIO, NIMB_GPIO_SUB_READ, 0, 1, addr(&firmware_word)},
        {NIMB_FAMILY_GPIO, NIMB_GPIO_SUB_IOCTL, NIMB_GPIO_IOCTL_CONFIG, 0, addr(&firmware_word)},
        {NIMB_FAMILY_GPIO, NIMB_GPIO_SUB_IOCTL, NIMB_GPIO_IOCTL_CONFIG_IRQ, 0, addr(&firmware_word)},
        {NIMB_FAMILY_I2C, NIMB_I2C_SUB_OPEN, 0, 0, addr(firmware_text)},
        {NIMB_FAMILY_I2C, NIMB_I2C_SUB_READ, 0, 4, addr(&firmware_word)},
        {NIMB_FAMILY_SPI, NIMB_SPI_SUB_WRITE, 0, 4, addr(&firmware_word)},
        {NIMB_FAMILY_SPI, NIMB_SPI_SUB_WRITE_READ, 0, 4, addr(&firmware_word)},
        {NIMB_FAMILY_SPI, NIMB_SPI_SUB_IOCTL, NIMB_SPI_IOCTL_CONFIG, 0, addr(&firmware_word)},
    };
    for (const row &r : rows) {
      std::memset(a.d->req, 0, sizeof a.d->req);
      std::memset(a.d->resp, 0xEE, sizeof a.d->resp);
      if (r.family == NIMB_FAMILY_ATI) {
        nimb_ati_req q{sizeof q, 0, 1, r.pointer, r.length};
        std::memcpy(a.d->req, &q, sizeof q);
      } else if (r.family == NIMB_FAMILY_FS) {
        nimb_fs_req q{sizeof q, 0, 1, {r.command, r.length, 0}};
        std::memcpy(a.d->req, &q, sizeof q);
      } else if (r.family == NIMB_FAMILY_APP_MANAGER) {
        nimb_appmng_req q{};
        q.size = sizeof q;
        q.value = r.pointer;
        std::memcpy(a.d->req, &q, sizeof q);
      } else {
        nimb_dev_req q{sizeof q, 0, 1, r.command, r.length, r.pointer, 0};
        std::memcpy(a.d->req, &q, sizeof q);
      }
      app::set_size(a.d->resp, 8);
      EXPECT_EQ(a.request(r.family, r.sub, addr(a.d->req), addr(a.d->resp)),
                static_cast<int32_t>(NIMB_REQIND_ERROR_INVALID_PARAMETER))
          << r.family << "/" << r.sub;
      EXPECT_EQ(a.d->resp[4], 0xEE) << r.family << "/" << r.sub;
    }
    EXPECT_EQ(firmware_word, 0x5A5A5A5Au);
  });
}

// The file system's id 0x10150 carries the same request, its block being
// the record the registry read from the caller's memory.
TEST(NimbRm, FileSystemIdCarriesTheSameRequest) {
  with_apps([] {
    app &a = g_app_a;
    alignas(8) static uint8_t firmware[8];
    app::set_size(firmware, 8);
    app::set_size(a.d->req, 4);
    app::set_size(a.d->resp, 8);
    auto words = [&](uint32_t resp) {
      nimb_module_request rec{sizeof rec, 0, a.context, 0, 0, NIMB_FAMILY_OS, NIMB_OS_SUB_TICK_LENGTH, 0,
                              addr(a.d->req), resp, 0};
      uint32_t w[10] = {};
      std::memcpy(w, &rec, sizeof rec);
      zbt::enter(&a.mod.m);
      int32_t r = zubo_nimb_request_words(NIMB_RM_OP_SUBMIT, addr(&a.d->desc), w);
      zbt::leave();
      return r;
    };
    EXPECT_EQ(words(addr(a.d->resp)), 0);
    EXPECT_FLOAT_EQ(float_at(a.d->resp), 10.185f);
    EXPECT_EQ(words(addr(firmware)), NIMB_RM_ERR_MEMORY);
  });
}

TEST(NimbRm, AnotherApplicationsContextIsRefused) {
  with_apps([] {
    app::set_size(g_app_b.d->req, 4);
    std::memset(g_app_b.d->resp, 0, sizeof g_app_b.d->resp);
    app::set_size(g_app_b.d->resp, 8);
    EXPECT_EQ(g_app_b.call(g_app_a.context, 0, NIMB_FAMILY_OS, NIMB_OS_SUB_TICK_LENGTH, addr(g_app_b.d->req),
                           addr(g_app_b.d->resp)),
              3);
    EXPECT_EQ(float_at(g_app_b.d->resp), 0.0f);
  }, true);
}

// A module's backup handle is its own: another module cannot close it, and
// a handle closes once.
TEST(NimbRm, BackupHandlesBelongToTheModuleThatMadeThem) {
  with_apps([] {
    auto call = [](app &m, uint16_t sub, uint32_t handle) {
      nimb_dev_req q{sizeof q, 0, handle, 0, 0, addr(m.d->outs), 0};
      std::memcpy(m.d->req, &q, sizeof q);
      std::memset(m.d->resp, 0xEE, sizeof m.d->resp);
      app::set_size(m.d->resp, 8);
      EXPECT_EQ(m.request(NIMB_FAMILY_BACKUP, sub, addr(m.d->req), addr(m.d->resp)), 0) << sub;
      uint32_t r;
      std::memcpy(&r, m.d->resp + 4, 4);
      return r;
    };
    const uint32_t handle = 0x51;
    ASSERT_EQ(call(g_app_a, NIMB_BACKUP_SUB_INIT, handle), 1u);
    EXPECT_EQ(call(g_app_b, NIMB_BACKUP_SUB_DEINIT, handle), 0u) << "another module's handle";
    EXPECT_EQ(call(g_app_a, NIMB_BACKUP_SUB_DEINIT, handle), 1u);
    EXPECT_EQ(call(g_app_a, NIMB_BACKUP_SUB_DEINIT, handle), 0u);
    app::set_size(g_app_a.d->resp, 8);
    EXPECT_EQ(g_app_a.request(NIMB_FAMILY_BACKUP, 4, addr(g_app_a.d->req), addr(g_app_a.d->resp)),
              static_cast<int32_t>(NIMB_REQIND_ERROR_SUBFAMILY));
  }, true);
}

// A location layer that opens clients and sends nothing anywhere.
int g_loc_client;
void *loc_open(nimb_gnss_ind_fn, void *) { return &g_loc_client; }
void loc_close(void *) {}
int32_t loc_send(void *, uint32_t, const void *, uint32_t) { return 0; }
int32_t loc_nmea_start(void (*)(const char *, uint32_t), uint32_t *) { return -1; }
int32_t loc_nmea_stop(uint32_t) { return 0; }
const nimb_gnss_location_ops kLoc = {.open = loc_open,
                                     .close = loc_close,
                                     .send = loc_send,
                                     .nmea_start = loc_nmea_start,
                                     .nmea_stop = loc_nmea_stop};

// An object is paired with the handle the application put in word 4 (0 is
// one like any other), so its later requests under that handle reach it,
// and the handle is written back where `pointer` names; a second init
// under the same handle makes nothing reachable.
TEST(NimbRm, FamiliesPairTheirObjectsWithTheHandleTheApplicationGave) {
  with_apps([] {
    nimb_gnss_location_set(&kLoc);
    app &a = g_app_a;
    auto *ctx = reinterpret_cast<nimb_rm_context *>(a.context);
    auto call = [&](uint16_t family, uint16_t sub, uint32_t handle) {
      nimb_dev_req q{sizeof q, 0, handle, 0, 0, addr(a.d->outs), 0};
      std::memcpy(a.d->req, &q, sizeof q);
      std::memset(a.d->resp, 0xEE, sizeof a.d->resp);
      app::set_size(a.d->resp, 8);
      EXPECT_EQ(a.request(family, sub, addr(a.d->req), addr(a.d->resp)), 0) << family << "/" << sub;
      uint32_t r;
      std::memcpy(&r, a.d->resp + 4, 4);
      return r;
    };
    struct row {
      uint16_t family, init, deinit;
    } rows[] = {
        {NIMB_FAMILY_BACKUP, NIMB_BACKUP_SUB_INIT, NIMB_BACKUP_SUB_DEINIT},
        {NIMB_FAMILY_GNSS, NIMB_GNSS_SUB_INIT, NIMB_GNSS_SUB_DEINIT},
    };
    for (const row &r : rows) {
      SCOPED_TRACE(r.family);
      for (uint32_t handle : {0xA000u + r.family, 0u}) {
        SCOPED_TRACE(handle);
        a.d->outs[0] = 0x5A5A5A5Au;
        ASSERT_EQ(call(r.family, r.init, handle), 1u);
        EXPECT_EQ(a.d->outs[0], handle);
        const uint32_t first = nimb_rm_handle_firmware(ctx, r.family, handle);
        EXPECT_NE(first, 0u);
        EXPECT_EQ(call(r.family, r.init, handle), 0u);
        EXPECT_EQ(nimb_rm_handle_firmware(ctx, r.family, handle), first);
        EXPECT_EQ(call(r.family, r.deinit, handle), 1u);
        EXPECT_EQ(nimb_rm_handle_firmware(ctx, r.family, handle), 0u);
      }
    }
    // An application's missing response is widened on the way; the GNSS
    // dispatcher itself refuses none.
    EXPECT_EQ(nimb_gnss_dispatcher_req_priv(NIMB_GNSS_SUB_INIT, a.d->req, nullptr, ctx),
              NIMB_REQIND_ERROR_INVALID_PARAMETER);
    nimb_gnss_location_set(nullptr);
  });
}

TEST(NimbRm, ShortResponseIsWidenedAndOnlyItsSizeComesBackAndLargerRequestGives9) {
  with_apps([] {
    app &a = g_app_a;
    app::set_size(a.d->req, 4);
    std::memset(a.d->resp, 0xEE, sizeof a.d->resp);
    app::set_size(a.d->resp, 6);
    const uint32_t before = nimbt::pool_free();
    EXPECT_EQ(a.request(NIMB_FAMILY_OS, NIMB_OS_SUB_TICK_LENGTH, addr(a.d->req), addr(a.d->resp)), 0);
    const float tick = 10.185f;
    uint8_t bytes[4];
    std::memcpy(bytes, &tick, 4);
    EXPECT_EQ(a.d->resp[0], 6);        // its own size word kept
    EXPECT_EQ(a.d->resp[4], bytes[0]);  // its size's worth of the answer
    EXPECT_EQ(a.d->resp[5], bytes[1]);
    EXPECT_EQ(a.d->resp[6], 0xEE);      // nothing past it
    EXPECT_EQ(nimbt::pool_free(), before);  // the firmware's copy went back
    // Larger than the firmware's: the family runs on it, the result is 9.
    app::set_size(a.d->req, 12);
    app::set_size(a.d->resp, 8);
    std::memset(a.d->resp + 4, 0, 4);
    EXPECT_EQ(a.request(NIMB_FAMILY_OS, NIMB_OS_SUB_TICK_LENGTH, addr(a.d->req), addr(a.d->resp)), 9);
    EXPECT_FLOAT_EQ(float_at(a.d->resp), 10.185f);
  });
}

TEST(NimbRm, RequestNamingMemoryOutsideTheCallingModuleIsRefusedAndTouchesNothing) {
  with_apps([] {
    app &a = g_app_a;
    alignas(8) static uint8_t firmware[16];
    std::memset(firmware, 0x5A, sizeof firmware);
    app::set_size(firmware, 8);
    app::set_size(a.d->req, 4);
    app::set_size(a.d->resp, 8);
    // The response, the record, the descriptor in firmware memory.
    EXPECT_EQ(a.request(NIMB_FAMILY_OS, NIMB_OS_SUB_TICK_LENGTH, addr(a.d->req), addr(firmware)), NIMB_RM_ERR_MEMORY);
    EXPECT_EQ(a.call(a.context, 0, NIMB_FAMILY_OS, 262, 0, 0, addr(firmware)), NIMB_RM_ERR_MEMORY);
    // A structure whose size runs past the module's data.
    uint8_t *last = reinterpret_cast<uint8_t *>(a.d + 1) - 4;  // the module's data ends 4 bytes on
    app::set_size(last, 8);
    EXPECT_EQ(a.request(NIMB_FAMILY_OS, NIMB_OS_SUB_TICK_LENGTH, addr(a.d->req), addr(last)), NIMB_RM_ERR_MEMORY);
    // A pointer inside a request (the module pool's size goes where it says).
    nimb_os_module_pool_req pool{};
    pool.size = sizeof pool;
    pool.size_out = addr(firmware + 8);
    pool.free_out = addr(&a.d->outs[0]);
    std::memcpy(a.d->req, &pool, sizeof pool);
    EXPECT_EQ(a.request(NIMB_FAMILY_OS, NIMB_OS_SUB_MODULE_POOL, addr(a.d->req), addr(a.d->resp)), 11);
    for (int i = 2; i < 16; i++) EXPECT_EQ(firmware[i], 0x5A) << i;
  });
}

// Every piece an application names must end inside its data: placed to end
// exactly at the data's end it is taken, one byte further it is refused
// before anything of it is read or written. The record, the descriptor, the
// descriptor's function pair and the query's answer are taken on word
// boundaries only, so for them one past is the next word.
TEST(NimbRm, WhatEndsExactlyAtTheEndOfTheApplicationsDataIsTakenAndOnePastIsRefused) {
  with_apps([] {
    app &a = g_app_a;
    uint8_t *const start = reinterpret_cast<uint8_t *>(a.d), *const end = reinterpret_cast<uint8_t *>(a.d + 1);
    // The tick-length request as a record the application wrote at rec (as
    // much of it as lies in its data: the host's memory ends there too, so
    // a read past the end is caught).
    auto tick_at = [&](uint8_t *rec, uint32_t req, uint32_t resp) {
      nimb_module_request r{};
      r.size = sizeof r;
      r.source = a.context;
      r.family = NIMB_FAMILY_OS;
      r.subfamily = NIMB_OS_SUB_TICK_LENGTH;
      r.request = req;
      r.response = resp;
      std::memcpy(rec, &r, std::min<size_t>(sizeof r, end - rec));
      zbt::enter(&a.mod.m);
      int32_t result = zubo_module_request_hook(NIMB_RM_REQUEST_ID - ZUBO_ID_BASE, NIMB_RM_OP_SUBMIT, addr(&a.d->desc),
                                                reinterpret_cast<const zubo_request_args *>(rec));
      zbt::leave();
      return result;
    };
    auto tick = [&](uint32_t req, uint32_t resp) { return tick_at(reinterpret_cast<uint8_t *>(&a.d->rec), req, resp); };
    const uint32_t req = addr(a.d->req), resp = addr(a.d->resp);
    struct row {
      const char *what;
      std::function<int32_t(uint32_t past)> submit;  // past: 0 at the limit, 1 one past
    } rows[] = {
        {"the response", [&](uint32_t past) {
           app::set_size(end - 8, static_cast<uint16_t>(8 + past));
           return tick(req, addr(end - 8));
         }},
        {"the request", [&](uint32_t past) {
           app::set_size(end - 4, static_cast<uint16_t>(4 + past));
           return tick(addr(end - 4), resp);
         }},
        {"the record", [&](uint32_t past) { return tick_at(end - sizeof(nimb_module_request) + 4 * past, req, resp); }},
        {"the descriptor", [&](uint32_t past) {
           auto *desc = end - sizeof a.d->desc + 4 * past;
           std::memcpy(desc, &a.d->desc, std::min<size_t>(sizeof a.d->desc, end - desc));
           zbt::enter(&a.mod.m);
           a.d->rec = nimb_module_request{};
           a.d->rec.size = sizeof a.d->rec;
           a.d->rec.source = a.context;
           a.d->rec.family = NIMB_FAMILY_OS;
           a.d->rec.subfamily = NIMB_OS_SUB_TICK_LENGTH;
           a.d->rec.request = req;
           a.d->rec.response = resp;
           int32_t result = zubo_module_request_hook(NIMB_RM_REQUEST_ID - ZUBO_ID_BASE, NIMB_RM_OP_SUBMIT, addr(desc),
                                                     reinterpret_cast<const zubo_request_args *>(&a.d->rec));
           zbt::leave();
           return result;
         }},
        {"the descriptor's area", [&](uint32_t past) {
           a.d->desc.area = addr(a.d->area);
           a.d->desc.area_size = static_cast<uint32_t>(end - a.d->area) + past;
           return tick(req, resp);
         }},
        {"the descriptor's function pair", [&](uint32_t past) {
           uint8_t *pair = end - 8 + 4 * past;
           std::memcpy(pair, a.d->pair, std::min<size_t>(8, end - pair));
           a.d->desc.queue_and_function = addr(pair);
           return tick(req, resp);
         }},
        {"the query's answer", [&](uint32_t past) {
           struct {
             uint16_t a, kind;
             uint32_t b, answer;
           } q{0, 0, 0, addr(end - 8 + 4 * past)};
           std::memcpy(a.d->req, &q, sizeof q);
           return a.call(0, 0, 0, 0, 0, 0, addr(a.d->req), NIMB_RM_OP_QUERY);
         }},
    };
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      const app_data before = *a.d;
      app::set_size(a.d->req, 4);
      app::set_size(a.d->resp, 8);
      EXPECT_EQ(r.submit(0), 0) << "ending at the limit";
      *a.d = before;
      app::set_size(a.d->req, 4);
      app::set_size(a.d->resp, 8);
      std::memset(a.d->resp + 4, 0x5A, 4);
      EXPECT_EQ(r.submit(1), NIMB_RM_ERR_MEMORY) << "one past";
      EXPECT_EQ(a.d->resp[4], 0x5A) << "nothing answered";
      *a.d = before;
    }
    // Pieces that start below the data or at its end.
    app::set_size(a.d->req, 4);
    EXPECT_EQ(tick(req, addr(start - 2)), NIMB_RM_ERR_MEMORY);
    EXPECT_EQ(tick(req, addr(end)), NIMB_RM_ERR_MEMORY);
    EXPECT_EQ(tick(addr(end), resp), NIMB_RM_ERR_MEMORY);
    // An area whose size takes its end round 2^32 to a place in the data.
    a.d->desc.area = addr(a.d->area);
    a.d->desc.area_size = 0u - addr(a.d->area) + addr(start) + 16;
    EXPECT_EQ(tick(req, resp), NIMB_RM_ERR_MEMORY);
  });
}

// The one check behind every address an application names, on areas at the
// top of the address space too, where an end computed in 32 bits wraps.
TEST(NimbRm, AnAddressRangeLiesInTheModuleOnlyWhenItStartsAndEndsInsideOneOfItsAreas) {
  TXM_MODULE_INSTANCE m{};
  m.txm_module_instance_areas.data_start = 0x10000;
  m.txm_module_instance_areas.data_end = 0x11000;
  m.txm_module_instance_areas.shared_start = 0xFFFFF000u;
  m.txm_module_instance_areas.shared_end = 0xFFFFFFF0u;
  const struct {
    uint32_t address, length;
    bool inside;
  } cases[] = {
      {0x10000, 1, true},         {0xFFFF, 1, false},         {0xFFFF, 2, false},   // the data's start
      {0x10FFC, 4, true},         {0x10FFC, 5, false},        {0x11000, 1, false},  // its end
      {0x10FFF, 0, true},         {0x11000, 0, false},                              // a length of 0 is one byte
      {0x10000, 0x1000, true},    {0x10000, 0x1001, false},                         // the whole area
      {0x10010, 0xFFFFFFF0u, false}, {0x10FFC, 0xFFFF0004u, false},                 // lengths round 2^32
      {0xFFFFFFE0u, 0x10, true},  {0xFFFFFFE0u, 0x11, false}, {0xFFFFFFF0u, 1, false},
      {0xFFFFFFF8u, 0x10, false}, {0xFFFFFFFFu, 0xFFFFFFFFu, false},               // ends past 2^32
      {0x10FF0, 0xFFFEF000u, false},  // from the data into the shared area, across the gap
      {0, 4, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(nimb_rm::in_module(&m, c.address, c.length), c.inside) << std::hex << c.address << " + " << c.length;
  // An empty area holds nothing; the firmware's own context is not checked.
  m.txm_module_instance_areas.data_end = m.txm_module_instance_areas.data_start;
  EXPECT_FALSE(nimb_rm::in_module(&m, 0x10000, 1));
  EXPECT_TRUE(nimb_rm::in_module(nullptr, 0xFFFFFFF0u, 0x100));
}

// A family's descriptor is stored by any request of the family.
void submit_family_descriptor(app &x, uint16_t family) {
  app::set_size(x.d->req, 4);
  app::set_size(x.d->resp, 8);
  x.request(family, 99, addr(x.d->req), addr(x.d->resp));
}

TEST(NimbRm, OnlyTheFirmwareAndTheFamilysOwnerMayServeIt) {
  with_apps([] {
    app &a = g_app_a, &b = g_app_b;
    auto serve = [](app &x, uint16_t family) {
      nimb_rm_serve_req r{sizeof r, family};
      std::memcpy(x.d->req, &r, sizeof r);
      app::set_size(x.d->resp, 8);
      x.d->resp[4] = 0xFF;
      EXPECT_EQ(x.request(NIMB_FAMILY_RM, NIMB_RM_SUB_SERVE, addr(x.d->req), addr(x.d->resp)), 0);
      return x.d->resp[4];
    };
    EXPECT_EQ(serve(a, NIMB_FAMILY_CRYPTO), 0);
    EXPECT_EQ(serve(a, NIMB_FAMILY_SECURE_MS), 0);
    EXPECT_EQ(serve(a, NIMB_FAMILY_SOCKET), 0);  // no owner named
    EXPECT_EQ(nimb_rm_family_owner_set(NIMB_FAMILY_CRYPTO, "app_a"), -1);
    submit_family_descriptor(b, NIMB_FAMILY_SOCKET);  // where B takes the family's requests
    g_b.families.clear();
    ASSERT_EQ(nimb_rm_family_owner_set(NIMB_FAMILY_SOCKET, "app_b"), 0);
    EXPECT_EQ(serve(a, NIMB_FAMILY_SOCKET), 0);
    EXPECT_EQ(serve(b, NIMB_FAMILY_SOCKET), 1);
    EXPECT_EQ(serve(b, NIMB_FAMILY_SOCKET), 0);  // the same pair again
    // A's socket requests now go to B, which answers on its own thread.
    app::set_size(a.d->req, 8);
    app::set_size(a.d->resp, 8);
    EXPECT_EQ(a.request(NIMB_FAMILY_SOCKET, 3, addr(a.d->req), addr(a.d->resp)), 42);
    EXPECT_EQ(a.request(NIMB_FAMILY_SOCKET, 4, addr(a.d->req), addr(a.d->resp)), 42);
    // The client id was asked for once (family 0), then each request came.
    EXPECT_EQ(g_b.families, (std::vector<uint16_t>{0, NIMB_FAMILY_SOCKET, NIMB_FAMILY_SOCKET}));
    for (TX_THREAD *t : g_b.threads) EXPECT_EQ(t, &b.mod.m.txm_module_instance_callback_thread);
    for (uint32_t r : g_b.records) EXPECT_EQ(r, addr(b.d->area));
  }, true);
}

// A family's service callback as the firmware's services make them: it
// posts, the worker delivers an indication to the context.
std::vector<std::string> g_worker_threads;
std::vector<uint32_t> g_worker_results;
TX_SEMAPHORE g_worker_started;
void indication_worker(uint32_t, uint32_t, uint16_t, uint32_t, nimb_rm_context *context) {
  g_worker_threads.push_back(tx_thread_identify()->tx_thread_name);
  tx_semaphore_put(&g_worker_started);
  nimb_event8 event{};
  event.timer = 0x1234;
  g_worker_results.push_back(nimb_rm_ind(NIMB_FAMILY_HW_TIMER, 0, &event, sizeof event, nullptr, 0, context));
}

void post_indication(uint32_t context) {
  nimb_rm_callback_record r{};
  r.context = reinterpret_cast<nimb_rm_context *>(context);
  r.worker = indication_worker;
  nimb_rm_post_callback(&r);
}

void reset_workers() {
  g_worker_threads.clear();
  g_worker_results.clear();
  tx_semaphore_create(&g_worker_started, kt::name("started"), 0);
}

TEST(NimbRm, DirectCallRunsOnTheApplicationsOwnThreadWithTheRecordInItsMemory) {
  with_apps([] {
    reset_workers();
    app &a = g_app_a;
    submit_family_descriptor(a, NIMB_FAMILY_HW_TIMER);
    post_indication(a.context);
    ASSERT_EQ(tx_semaphore_get(&g_a.delivered, 5000), TX_SUCCESS);
    ASSERT_EQ(g_a.threads.size(), 1u);
    EXPECT_EQ(g_a.threads[0], &a.mod.m.txm_module_instance_callback_thread);
    EXPECT_EQ(g_a.records[0], addr(a.d->area));
    nimb_module_request r;
    std::memcpy(&r, a.d->area, sizeof r);
    EXPECT_EQ(r.source, NIMB_RM_SOURCE_FIRMWARE);
    EXPECT_EQ(r.target, a.context);
    EXPECT_EQ(r.family, NIMB_FAMILY_HW_TIMER);
    nimb_event8 ev;
    std::memcpy(&ev, reinterpret_cast<const void *>(r.request), sizeof ev);
    EXPECT_GE(r.request, addr(a.d->area));
    EXPECT_LT(r.request, addr(a.d->area) + sizeof a.d->area);
    EXPECT_EQ(r.response, 0u);  // no structure, no firmware address
    EXPECT_EQ(ev.size, 8);
    EXPECT_EQ(ev.timer, 0x1234u);
    // The worker gets the application's answer.
    for (int i = 0; i < 100 && g_worker_results.empty(); i++) tx_thread_sleep(1);
    ASSERT_EQ(g_worker_results.size(), 1u);
    EXPECT_EQ(g_worker_results[0], 42u);
  });
}

// A driver's context may not wait for an application: with every unit of
// the support records busy a post without waiting is refused at once, and
// once one is free again it goes through.
TX_SEMAPHORE g_hold_workers;
uint32_t g_held_workers;
void held_worker(uint32_t, uint32_t, uint16_t, uint32_t, nimb_rm_context *) {
  g_held_workers++;
  tx_semaphore_get(&g_hold_workers, TX_WAIT_FOREVER);
}
void counted_worker(uint32_t, uint32_t, uint16_t, uint32_t, nimb_rm_context *) { g_held_workers += 100; }

TEST(NimbRm, APostThatMustNotWaitIsRefusedWhileEverySupportRecordIsBusy) {
  with_apps([] {
    tx_semaphore_create(&g_hold_workers, kt::name("hold"), 0);
    g_held_workers = 0;
    nimb_rm_callback_record r{};
    r.context = reinterpret_cast<nimb_rm_context *>(g_app_a.context);
    r.worker = held_worker;
    constexpr uint32_t kUnits = 8;
    for (uint32_t i = 0; i < kUnits; i++) ASSERT_EQ(nimb_rm_post_callback_no_wait(&r), 0) << i;
    for (int i = 0; i < 100 && g_held_workers < kUnits; i++) tx_thread_sleep(1);
    ASSERT_EQ(g_held_workers, kUnits);
    r.worker = counted_worker;
    EXPECT_EQ(nimb_rm_post_callback_no_wait(&r), -1) << "every unit busy";
    tx_semaphore_put(&g_hold_workers);
    for (int i = 0; i < 100 && nimb_rm_post_callback_no_wait(&r) != 0; i++) tx_thread_sleep(1);
    for (int i = 0; i < 100 && g_held_workers < kUnits + 100; i++) tx_thread_sleep(1);
    EXPECT_EQ(g_held_workers, kUnits + 100) << "posted once a unit was free";
    for (uint32_t i = 1; i < kUnits; i++) tx_semaphore_put(&g_hold_workers);
    for (int i = 0; i < 200 && nimb_rm_support_dynamic_count() != 0; i++) tx_thread_sleep(1);
  });
}

// An AT instance's event reaches its application under the event's code as
// the subfamily, with the application's handle and its context at 16.
TEST(NimbRm, AnAtInstanceEventIsIndicatedUnderItsCodeWithTheContext) {
  with_apps([] {
    app &a = g_app_a;
    auto *ctx = reinterpret_cast<nimb_rm_context *>(a.context);
    submit_family_descriptor(a, NIMB_FAMILY_ATI);
    const uint32_t firmware = 0xF00u, handle = 0x77u;
    ASSERT_TRUE(nimb_rm_handle_add(ctx, NIMB_FAMILY_ATI, firmware, handle));
    for (uint32_t event : {NIMB_ATI_EV_RESPONSE, NIMB_ATI_EV_ONLINE}) {
      SCOPED_TRACE(event);
      nimb_rm_callback_record rec{};
      rec.words[0] = firmware;
      rec.words[1] = event;
      rec.words[3] = 5;
      rec.context = ctx;
      rec.worker = nimb_ati_callback_priv;
      ASSERT_EQ(nimb_rm_post_callback(&rec), 0);
      ASSERT_EQ(tx_semaphore_get(&g_a.delivered, 5000), TX_SUCCESS);
      nimb_module_request r;
      std::memcpy(&r, a.d->area, sizeof r);
      EXPECT_EQ(r.family, NIMB_FAMILY_ATI);
      EXPECT_EQ(r.subfamily, event);
      nimb_event20 ev;
      std::memcpy(&ev, reinterpret_cast<const void *>(r.request), sizeof ev);
      EXPECT_EQ(ev.size, sizeof ev);
      EXPECT_EQ(ev.handle, handle);
      EXPECT_EQ(ev.event, event);
      EXPECT_EQ(ev.value, 5u);
      EXPECT_EQ(ev.user, a.context);
    }
  });
}

// Family 25 over an agent of the test's own: what the application names
// is checked against its data, the agent's handles pair with the
// application's, and an answer reaches it copied, under its event.
struct fake_agent {
  std::vector<std::string> calls;
  nimb_rm_lwm2m_cb cb = nullptr;
  void *user = nullptr;
  void *buffer = nullptr;
  int handles[4] = {};
  int made = 0;
} g_agent;

int32_t fa_init(void **h, nimb_rm_lwm2m_cb cb, void *user) {
  *h = &g_agent.handles[g_agent.made++ % 4];
  g_agent.cb = cb;
  g_agent.user = user;
  g_agent.calls.push_back("init");
  return 1;
}
int32_t fa_deinit(void *) { return g_agent.calls.push_back("deinit"), 1; }
int32_t fa_read(void *, const void *, void *buffer, uint32_t) {
  g_agent.buffer = buffer;
  return g_agent.calls.push_back("read"), 1;
}
int32_t fa_none(void *) { return g_agent.calls.push_back("other"), 1; }
uint32_t fa_event_data(uint32_t event, const void *, uint32_t, uint8_t *out, uint32_t) {
  if (event != 10) return 0;
  std::memcpy(out, "LIST", 4);
  return 4;
}
const nimb_rm_lwm2m_ops kFakeAgent = {
    .uri_size = 10, .enable_size = 5, .sts_size = 16, .sts_uri_offset = 4, .sts_length_offset = 8,
    .init = fa_init, .deinit = fa_deinit, .enable = nullptr, .disable = fa_none, .ack = nullptr, .read = fa_read,
    .write = nullptr, .exec = nullptr, .set = nullptr, .get = nullptr, .get_stat = fa_none, .sts = nullptr,
    .mon = nullptr, .newinst = nullptr, .nfy_ack_status = nullptr, .nfy_ack_uri = nullptr, .nfy_ack_list = nullptr,
    .event_data = fa_event_data,
};

TEST(NimbRm, TheLwm2mFamilyPairsTheAgentsHandlesAndCopiesItsAnswers) {
  with_apps([] {
    app &a = g_app_a;
    g_agent = fake_agent{};
    auto ask = [&](uint16_t sub, uint32_t handle, uint32_t pointer = 0, uint32_t buffer = 0, uint32_t length = 0) {
      nimb_lwm2m_req q{sizeof q, 0, handle, pointer, buffer, length, 0};
      std::memcpy(a.d->req, &q, sizeof q);
      app::set_size(a.d->resp, 8);
      std::memset(a.d->resp + 4, 0xEE, 4);
      return a.request(NIMB_FAMILY_LWM2M, sub, addr(a.d->req), addr(a.d->resp));
    };
    auto answer = [&] {
      uint32_t w;
      std::memcpy(&w, a.d->resp + 4, 4);
      return w;
    };
    EXPECT_EQ(ask(NIMB_LWM2M_SUB_INIT, 0x55), 4) << "no agent yet";
    EXPECT_EQ(a.request(NIMB_FAMILY_LWM2M, NIMB_LWM2M_SUB_INIT, 0, addr(a.d->resp)), 11);
    nimb_rm_lwm2m_ops_set(&kFakeAgent);
    EXPECT_EQ(ask(17, 0x55), 2);
    ASSERT_EQ(ask(NIMB_LWM2M_SUB_INIT, 0x55), 0);
    EXPECT_EQ(answer(), 1u);
    EXPECT_EQ(ask(NIMB_LWM2M_SUB_INIT, 0x55), 0);
    EXPECT_EQ(answer(), 0xFFu) << "the handle is paired already";
    EXPECT_EQ(ask(NIMB_LWM2M_SUB_INIT, 0), 0);
    EXPECT_EQ(answer(), 0xFFu) << "no handle of the application's";
    EXPECT_EQ(g_agent.calls, (std::vector<std::string>{"init"}));
    static uint8_t firmware_buffer[16];
    const uint32_t uri = addr(a.d->outs), buf = addr(a.d->timers);
    EXPECT_EQ(ask(NIMB_LWM2M_SUB_READ, 0x55, uri, addr(firmware_buffer), sizeof firmware_buffer), 11);
    EXPECT_EQ(ask(NIMB_LWM2M_SUB_READ, 0x55, addr(firmware_buffer), buf, 8), 11);
    EXPECT_EQ(ask(NIMB_LWM2M_SUB_READ, 0x55, uri, buf, 0), 11) << "an empty buffer";
    EXPECT_EQ(ask(NIMB_LWM2M_SUB_READ, 0x99, uri, buf, 8), 0);
    EXPECT_EQ(answer(), 0xFFu) << "a handle never paired reaches no agent";
    EXPECT_EQ(g_agent.calls.size(), 1u);
    ASSERT_EQ(ask(NIMB_LWM2M_SUB_READ, 0x55, uri, buf, 8), 0);
    EXPECT_EQ(answer(), 1u);
    EXPECT_EQ(g_agent.buffer, reinterpret_cast<void *>(buf)) << "the answer goes to the application's buffer";

    // The agent answers on its own task; its payload is gone after the call.
    submit_family_descriptor(a, NIMB_FAMILY_LWM2M);
    uint8_t payload[12] = {0, 1, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 6, 0, 0, 0};
    g_agent.cb(&g_agent.handles[0], 10, sizeof payload, payload, g_agent.user);
    std::memset(payload, 0, sizeof payload);
    ASSERT_EQ(tx_semaphore_get(&g_a.delivered, 5000), TX_SUCCESS);
    nimb_module_request r;
    std::memcpy(&r, a.d->area, sizeof r);
    EXPECT_EQ(r.family, NIMB_FAMILY_LWM2M);
    EXPECT_EQ(r.subfamily, 10u);
    nimb_lwm2m_app_event ev;
    std::memcpy(&ev, reinterpret_cast<const void *>(r.request), sizeof ev);
    EXPECT_EQ(ev.head.handle, 0x55u);
    EXPECT_EQ(ev.head.event_size, 12u);
    EXPECT_EQ(ev.payload[4], 0xAA);
    EXPECT_EQ(ev.head.value, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ev.data), 4), "LIST");

    ASSERT_EQ(ask(NIMB_LWM2M_SUB_DEINIT, 0x55), 0);
    EXPECT_EQ(answer(), 1u);
    EXPECT_EQ(ask(NIMB_LWM2M_SUB_GET_STAT, 0x55), 0);
    EXPECT_EQ(answer(), 0xFFu) << "gone with its pair";
    // A handle left open when the module stops goes from the agent too.
    ASSERT_EQ(ask(NIMB_LWM2M_SUB_INIT, 0x56), 0);
    nimb_lwm2m_release_context(reinterpret_cast<nimb_rm_context *>(a.context));
    EXPECT_EQ(g_agent.calls.back(), "deinit");
    EXPECT_EQ(std::count(g_agent.calls.begin(), g_agent.calls.end(), "deinit"), 2);
    nimb_rm_lwm2m_ops_set(nullptr);
  });
}

TEST(NimbRm, FourCallbacksInFlightCreateTsuppDyn3WhichGoesAfterItsUse) {
  with_apps([] {
    reset_workers();
    app &a = g_app_a;
    submit_family_descriptor(a, NIMB_FAMILY_HW_TIMER);
    g_a.block = true;
    for (int i = 0; i < 4; i++) post_indication(a.context);
    for (int i = 0; i < 4; i++) ASSERT_EQ(tx_semaphore_get(&g_worker_started, 5000), TX_SUCCESS) << i;
    EXPECT_EQ(g_worker_threads, (std::vector<std::string>{"Tsupp0", "Tsupp1", "Tsupp2", "TsuppDyn3"}));
    EXPECT_EQ(nimb_rm_support_dynamic_count(), 1u);
    for (int i = 0; i < 4; i++) {
      ASSERT_EQ(tx_semaphore_get(&g_a.delivered, 5000), TX_SUCCESS) << i;
      tx_semaphore_put(&g_a.hold);
    }
    for (int i = 0; i < 1000 && (g_worker_results.size() < 4 || nimb_rm_support_dynamic_count()); i++)
      tx_thread_sleep(1);
    EXPECT_EQ(g_worker_results, (std::vector<uint32_t>{42, 42, 42, 42}));
    EXPECT_EQ(nimb_rm_support_dynamic_count(), 0u);
    EXPECT_EQ(nimb_rm_support_dynamic_high_water(), 1u);
  });
}

// A firmware client's callback task: it takes each {0, envelope} off its
// queue, notes what the message names, leaves 77 as its result and answers
// on the reply queue the message gives.
struct queue_client {
  nimb_os_q_t queue = nullptr;
  std::vector<uint32_t> words;  // per delivery: kind, user0, user2, record family, record target
  std::vector<uint32_t> blocks, replies;
  TX_SEMAPHORE served{};
  kt::thread task;
  void start() {
    nimb_os_attr_t attr = nullptr;
    ASSERT_EQ(nimb_os_q_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_Q_ITEM_WORDS, NIMB_OS_Q_ITEM_BUFFER_SIZE,
                                    0u, 2u, 36u), 0u);
    ASSERT_EQ(nimb_os_q_init(&queue, &attr), 0u);
    nimb_os_q_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
    tx_semaphore_create(&served, kt::name("served"), 0);
    task.create("client_cb", 40, [this] {
      for (;;) {
        uint32_t in[2] = {};
        if (nimb_os_q_rx(queue, in, TX_WAIT_FOREVER) != 0) return;
        auto *envelope = reinterpret_cast<uint32_t *>(in[1]);
        auto *message = reinterpret_cast<const uint32_t *>(envelope[0]);
        auto *record = reinterpret_cast<const nimb_module_request *>(envelope[1]);
        auto *queues = reinterpret_cast<const uint32_t *>(message[3]);
        words.insert(words.end(), {message[1], message[0], message[2], record->family, record->target});
        blocks.insert(blocks.end(), {addr(message), addr(queues)});
        EXPECT_EQ(queues[0], addr(queue));
        replies.push_back(queues[1]);
        envelope[2] = 77;
        const uint32_t out[2] = {};
        nimb_os_q_tx(reinterpret_cast<nimb_os_q_t>(queues[1]), out, TX_WAIT_FOREVER, 0);
        tx_semaphore_put(&served);
      }
    });
  }
};

// The firmware's own client takes its records through its callback queue:
// from a support task (whose reply queue serves every delivery it makes)
// and from any other task, with the message blocks from the nimb pool
// (kind 2) or the client's byte pool (kind 4), freed once answered.
TEST(NimbRm, FirmwareClientsTakeQueuedDeliveriesAndTheirBlocksGo) {
  with_apps([] {
    reset_workers();
    static queue_client client;
    client = queue_client{};
    client.start();
    static uint32_t pair[2];
    static nimb_rm_callback_descriptor desc;
    pair[0] = addr(client.queue);
    pair[1] = 0;
    desc = nimb_rm_callback_descriptor{0x11, NIMB_RM_DESC_QUEUE, 0x22, addr(pair), 0, 0};
    static nimb_module_request rec;
    // The request is only its size word: a dispatcher that read a whole
    // record for the unknown subfamily would run past it.
    alignas(4) static uint8_t req[4];
    alignas(4) static uint8_t resp[32];
    app::set_size(resp, 8);
    auto record = [](uint32_t source, uint32_t target, uint16_t family, uint16_t sub, uint32_t request,
                     uint32_t response) {
      nimb_module_request r{};
      r.size = sizeof r;
      r.source = source;
      r.target = target;
      r.family = family;
      r.subfamily = sub;
      r.request = request;
      r.response = response;
      return r;
    };
    rec = record(NIMB_RM_SOURCE_CREATE, NIMB_RM_TARGET_CREATE, 0, 0, 0, addr(resp));
    ASSERT_EQ(nimb_rm_module_request(NIMB_RM_OP_SUBMIT, 0, addr(&rec)), 0);
    uint32_t context;
    std::memcpy(&context, resp + 4, 4);
    ASSERT_TRUE(nimb_rm_context_is_live(reinterpret_cast<nimb_rm_context *>(context)));
    app::set_size(req, 4);
    rec = record(context, 0, NIMB_FAMILY_HW_TIMER, 99, addr(req), addr(resp));
    nimb_rm_module_request(NIMB_RM_OP_SUBMIT, addr(&desc), addr(&rec));
    // One after the other, so that the same static record serves both.
    for (size_t n = 1; n <= 2; n++) {
      post_indication(context);
      ASSERT_EQ(tx_semaphore_get(&client.served, 5000), TX_SUCCESS) << n;
      for (int i = 0; i < 1000 && (g_worker_results.size() < n || nimb_rm_support_dynamic_count()); i++)
        tx_thread_sleep(1);
    }
    EXPECT_EQ(g_worker_results, (std::vector<uint32_t>{77, 77})) << "the client's result is the delivery's";
    ASSERT_EQ(client.replies.size(), 2u);
    EXPECT_EQ(client.replies[0], client.replies[1]) << "one support task, one reply queue";
    EXPECT_EQ(client.words, (std::vector<uint32_t>{NIMB_RM_DESC_QUEUE, 0x11, 0x22, NIMB_FAMILY_HW_TIMER, context,
                                                   NIMB_RM_DESC_QUEUE, 0x11, 0x22, NIMB_FAMILY_HW_TIMER, context}));
    // Kind 4 from this task (no support record): the blocks come from the
    // client's pool and go back to it (the pool's free count settles once
    // its fragments are known: a second delivery takes nothing more).
    static uint8_t pool_memory[512];
    nimb_os_pool_t pool = nullptr;
    ASSERT_EQ(nimb_os_pool_create_private(&pool, pool_memory, sizeof pool_memory), 0u);
    uint32_t free_first = 0, free_after = 0;
    desc.kind = NIMB_RM_DESC_QUEUE_POOL;
    desc.area = addr(pool);
    nimb_module_request ind = record(NIMB_RM_SOURCE_FIRMWARE, context, NIMB_FAMILY_HW_TIMER, 1, 0, 0);
    EXPECT_EQ(nimb_rm_deliver_callback(reinterpret_cast<nimb_rm_context *>(context), &ind), 77);
    ASSERT_EQ(nimb_os_pool_info(pool, 1, &free_first), 0u);
    EXPECT_EQ(nimb_rm_deliver_callback(reinterpret_cast<nimb_rm_context *>(context), &ind), 77);
    ASSERT_EQ(client.blocks.size(), 8u);
    for (int i = 4; i < 8; i++) {
      EXPECT_GE(client.blocks[i], addr(pool_memory));
      EXPECT_LT(client.blocks[i], addr(pool_memory) + sizeof pool_memory);
    }
    EXPECT_NE(client.replies[2], client.replies[0]) << "a reply queue of the delivery's own";
    ASSERT_EQ(nimb_os_pool_info(pool, 1, &free_after), 0u);
    EXPECT_EQ(free_after, free_first);
    // A queue kind without its queue is refused, not sent anywhere.
    pair[0] = 0;
    EXPECT_EQ(nimb_rm_deliver_callback(reinterpret_cast<nimb_rm_context *>(context), &ind), -1);
    nimb_os_pool_delete(pool);
  });
}

VOID stop_hook(TXM_MODULE_INSTANCE *m) { nimb_rm_module_stopped(m); }

TEST(NimbRm, HardwareTimerFamilyDeliversExpiriesAndItsTimersGoWithTheirModule) {
  with_apps([] {
    app &a = g_app_a;
    auto *ctx = reinterpret_cast<nimb_rm_context *>(a.context);
    txm_module_manager_stop_hook_set(stop_hook);
    // The context's list of support records is made by its first delivery.
    reset_workers();
    submit_family_descriptor(a, NIMB_FAMILY_HW_TIMER);
    post_indication(a.context);
    ASSERT_EQ(tx_semaphore_get(&g_a.delivered, 5000), TX_SUCCESS);
    tx_thread_sleep(1);
    const uint32_t before = nimbt::pool_free();
    nimb_hwtmr_req req{};
    req.size = sizeof req;
    req.timer = addr(&a.d->timer);
    req.period_us = 20000;
    req.periodic = 1;
    req.auto_start = 1;
    req.flags_given = 1;
    a.d->timer.flags = 1;
    auto create = [&] {
      std::memcpy(a.d->req, &req, sizeof req);
      app::set_size(a.d->resp, 8);
      EXPECT_EQ(a.request(NIMB_FAMILY_HW_TIMER, NIMB_HWTMR_SUB_CREATE, addr(a.d->req), addr(a.d->resp)), 0);
      uint32_t result;
      std::memcpy(&result, a.d->resp + 4, 4);
      return result;
    };
    ASSERT_EQ(create(), 0u);
    EXPECT_EQ(a.d->timer.flags, 0);  // the high-word flag of the application's record is cleared
    EXPECT_NE(nimb_rm_handle_firmware(ctx, NIMB_FAMILY_HW_TIMER, addr(&a.d->timer)), 0u);
    for (int i = 0; i < 2; i++) ASSERT_EQ(tx_semaphore_get(&g_a.delivered, 5000), TX_SUCCESS) << i;
    EXPECT_EQ(g_a.families.back(), NIMB_FAMILY_HW_TIMER);
    nimb_module_request r;
    std::memcpy(&r, a.d->area, sizeof r);
    nimb_event8 ev;
    std::memcpy(&ev, reinterpret_cast<const void *>(r.request), sizeof ev);
    EXPECT_EQ(ev.size, 8);
    EXPECT_EQ(ev.timer, addr(&a.d->timer));
    // A second timer under the same handle could never be reached: refused.
    EXPECT_EQ(create(), NIMB_HW_TMR_WRONG);
    ASSERT_EQ(txm_module_manager_stop(&a.mod.m), TX_SUCCESS);
    EXPECT_EQ(nimb_rm_handle_firmware(ctx, NIMB_FAMILY_HW_TIMER, addr(&a.d->timer)), 0u);
    tx_thread_sleep(10);  // a delivery in flight ends with the module
    EXPECT_EQ(nimbt::pool_free(), before);
    txm_module_manager_stop_hook_set(nullptr);
  });
}

// The firmware's own timer, beside an application's that it keeps waiting.
TX_SEMAPHORE g_firmware_fired;
void firmware_expiry(nimb_hw_timer_t, uint32_t) { tx_semaphore_put(&g_firmware_fired); }

TEST(NimbRm, ApplicationTimersKeepToTheirShareAndNeverHoldTheTimerService) {
  with_apps([] {
    app &a = g_app_a;
    submit_family_descriptor(a, NIMB_FAMILY_HW_TIMER);
    nimb_hwtmr_app_attr *records = a.d->timers;
    auto create = [&](int i, uint32_t period) {
      nimb_hwtmr_req req{};
      req.size = sizeof req;
      req.timer = addr(&records[i]);
      req.period_us = period;
      req.periodic = 1;
      req.auto_start = 1;
      req.flags_given = 1;
      std::memcpy(a.d->req, &req, sizeof req);
      app::set_size(a.d->resp, 8);
      EXPECT_EQ(a.request(NIMB_FAMILY_HW_TIMER, NIMB_HWTMR_SUB_CREATE, addr(a.d->req), addr(a.d->resp)), 0);
      uint32_t result;
      std::memcpy(&result, a.d->resp + 4, 4);
      return result;
    };
    // The application blocks in its first delivery; its 50 us timer runs at
    // 1 ms, and the expiries that come meanwhile are dropped, not queued.
    g_a.block = true;
    const uint32_t dropped = nimb_rm_hw_timer_expiries_dropped();
    ASSERT_EQ(create(0, 50), 0u);
    uint32_t period = 0;
    nimb_hwtmr_req get{};
    get.size = sizeof get;
    get.timer = addr(&records[0]);
    get.selector = 8;
    get.out = addr(&a.d->outs[0]);
    std::memcpy(a.d->req, &get, sizeof get);
    a.request(NIMB_FAMILY_HW_TIMER, NIMB_HWTMR_SUB_GET_ITEM, addr(a.d->req), addr(a.d->resp));
    period = a.d->outs[0];
    EXPECT_EQ(period, NIMB_RM_APP_HW_TIMER_MIN_US);
    for (int i = 1; i < 8; i++) EXPECT_EQ(create(i, 1000000), 0u) << i;
    EXPECT_EQ(create(8, 1000000), NIMB_HW_TMR_NO_MEMORY);  // past the share
    ASSERT_EQ(tx_semaphore_get(&g_a.delivered, 5000), TX_SUCCESS);
    // The timer service still runs the firmware's own timers.
    tx_semaphore_create(&g_firmware_fired, kt::name("fw"), 0);
    nimb_os_attr_t attr = nullptr;
    ASSERT_EQ(nimb_os_hwTmr_setAttrItem(&attr, 4, 0u, 4u, 8u, 10u, 0u, reinterpret_cast<uint32_t>(firmware_expiry),
                                        5000u, 1u),
              0u);
    nimb_hw_timer_t fw = nullptr;
    ASSERT_EQ(nimb_os_hwTmr_init(&fw, &attr), 0u);
    ASSERT_EQ(tx_semaphore_get(&g_firmware_fired, 200), TX_SUCCESS);
    EXPECT_GT(nimb_rm_hw_timer_expiries_dropped(), dropped);
    EXPECT_EQ(g_a.threads.size(), 1u);
    nimb_os_hwTmr_deinit(fw);
    g_a.block = false;
    tx_semaphore_put(&g_a.hold);
  });
}

// The poster of a service: nine indications for A, which never answers,
// then one for B.
uint32_t g_poster_contexts[2];
TX_SEMAPHORE g_posted;
void poster() {
  for (int i = 0; i < 9; i++) post_indication(g_poster_contexts[0]);
  post_indication(g_poster_contexts[1]);
  tx_semaphore_put(&g_posted);
}

TEST(NimbRm, ApplicationThatNeverAnswersDoesNotBlockTheNextApplicationsDeliveries) {
  with_apps([] {
    reset_workers();
    app &a = g_app_a, &b = g_app_b;
    submit_family_descriptor(a, NIMB_FAMILY_HW_TIMER);
    submit_family_descriptor(b, NIMB_FAMILY_HW_TIMER);
    g_a.forever = true;
    g_poster_contexts[0] = a.context;
    g_poster_contexts[1] = b.context;
    tx_semaphore_create(&g_posted, kt::name("posted"), 0);
    kt::thread service;
    service.create("service", 40, poster);
    // Bounded in board time: the answer waits end, the records come back.
    ASSERT_EQ(tx_semaphore_get(&g_b.delivered, 100000), TX_SUCCESS);
    ASSERT_EQ(tx_semaphore_get(&g_posted, 100000), TX_SUCCESS);
    EXPECT_EQ(g_b.threads[0], &b.mod.m.txm_module_instance_callback_thread);
    for (int i = 0; i < 2000 && g_worker_results.size() < 10; i++) tx_thread_sleep(10);
    ASSERT_EQ(g_worker_results.size(), 10u);
    // A's deliveries gave up (255: no answer); B's got its answer.
    EXPECT_EQ(std::count(g_worker_results.begin(), g_worker_results.end(), 42u), 1);
    EXPECT_EQ(std::count(g_worker_results.begin(), g_worker_results.end(), NIMB_REQIND_FORWARD_OVERFLOW), 9);
    EXPECT_EQ(g_a.threads.size(), 1u);  // A was called once: the rest were refused while it owed the answer
  }, true);
}

// The dispatchers of families 26 to 28 run one at a time on
// "TaskSuppReqInd", in arrival order.
std::vector<std::string> g_calls;
uint32_t slow_dispatcher(uint16_t sub, void *, void *, nimb_rm_context *) {
  g_calls.push_back(std::string(tx_thread_identify()->tx_thread_name) + " in " + std::to_string(sub));
  tx_thread_sleep(5);
  g_calls.push_back("out " + std::to_string(sub));
  return sub;
}
TX_SEMAPHORE g_called;
void caller_thread(uint16_t sub) {
  nimb_rm_support_request r{};
  r.subfamily = sub;
  r.dispatcher = slow_dispatcher;
  EXPECT_EQ(nimb_rm_support_call(&r), sub);
  tx_semaphore_put(&g_called);
}

TEST(NimbRm, SupportCallsOfTwoApplicationsAreServedOneAfterTheOther) {
  with_apps([] {
    g_calls.clear();
    tx_semaphore_create(&g_called, kt::name("called"), 0);
    kt::thread one, two;
    one.create("one", 30, [] { caller_thread(1); });
    two.create("two", 30, [] { caller_thread(2); });
    ASSERT_EQ(tx_semaphore_get(&g_called, 5000), TX_SUCCESS);
    ASSERT_EQ(tx_semaphore_get(&g_called, 5000), TX_SUCCESS);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"TaskSuppReqInd in 1", "out 1", "TaskSuppReqInd in 2", "out 2"}));
  });
}

TEST(NimbRm, QueryKind0ReportsReadinessItem2) {
  with_apps([] {
    app &a = g_app_a;
    struct {
      uint16_t a, kind;
      uint32_t b, answer;
    } q{0, 0, 0, addr(&a.d->outs[0])};
    std::memcpy(a.d->req, &q, sizeof q);
    EXPECT_EQ(a.call(0, 0, 0, 0, 0, 0, addr(a.d->req), NIMB_RM_OP_QUERY), 0);
    EXPECT_EQ(a.d->outs[1], 2u);
    q.kind = 1;
    std::memcpy(a.d->req, &q, sizeof q);
    EXPECT_EQ(a.call(0, 0, 0, 0, 0, 0, addr(a.d->req), NIMB_RM_OP_QUERY), NIMB_RM_ERR_QUERY);
  });
}

uint32_t threads_named(const char *name) {
  uint32_t n = 0;
  TX_THREAD *head = tx_port_created_threads();
  for (TX_THREAD *t = head; t;) {
    if (t->tx_thread_name && strcmp(t->tx_thread_name, name) == 0) n++;
    t = t->tx_thread_created_next;
    if (t == head) break;
  }
  return n;
}

// The start-up of the request path makes its support tasks and marks the
// path ready; a second call in the same run (the application layer's, after
// the start-up entry's) finds it done and makes nothing again.
TEST(NimbRm, InitStartsTheRequestPathOnceARun) {
  nimbt::boot([] {
    EXPECT_FALSE(nimb_rm_is_ready(2));
    EXPECT_EQ(nimb_rm_init(), 1u);
    EXPECT_TRUE(nimb_rm_is_ready(2));
    EXPECT_EQ(threads_named("TaskSuppReqInd"), 1u);
    EXPECT_EQ(threads_named("rmSuppDelete"), 1u);
    EXPECT_EQ(nimb_rm_init(), 1u);
    EXPECT_EQ(threads_named("TaskSuppReqInd"), 1u);
    EXPECT_EQ(threads_named("rmSuppDelete"), 1u);
  });
  // A new run starts its own.
  nimbt::boot([] {
    EXPECT_EQ(nimb_rm_init(), 1u);
    EXPECT_TRUE(nimb_rm_is_ready(2));
    EXPECT_EQ(threads_named("TaskSuppReqInd"), 1u);
  });
}

}  // namespace

namespace {

// Raw IP requests of module A: the result word, or 0xEE00 plus the
// dispatcher's refusal.
uint32_t ipraw(app &a, uint16_t sub, uint32_t handle, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0) {
  nimb_ipraw_req q{sizeof q, 0, handle, {a0, a1, a2}};
  std::memcpy(a.d->req, &q, sizeof q);
  std::memset(a.d->resp, 0xEE, sizeof a.d->resp);
  app::set_size(a.d->resp, 8);
  const int32_t refused = a.request(NIMB_FAMILY_IPRAW, sub, addr(a.d->req), addr(a.d->resp));
  if (refused) return 0xEE00u + static_cast<uint32_t>(refused);
  uint32_t r;
  std::memcpy(&r, a.d->resp + 4, 4);
  return r;
}

}  // namespace

// The raw IP family works on the module's own handles: its checks come
// before any socket is opened, a configuration is read only from an open
// socket, and a buffer or an output place outside the module is refused
// with nothing written there.
TEST(NimbRm, RawIpHandlesAreTheModulesAndItsPlacesAreCheckedBeforeUse) {
  with_apps([] {
    app &a = g_app_a;
    auto *ctx = reinterpret_cast<nimb_rm_context *>(a.context);
    constexpr uint32_t h = 0xB013u, never = 0xB014u, failed = 0xFFFFFFFFu, refused = 0xEE00u + 11;
    alignas(8) static uint8_t firmware[16];
    std::memset(firmware, 0x5A, sizeof firmware);
    ASSERT_EQ(ipraw(a, NIMB_IPRAW_SUB_INIT, h), 1u);
    const uint32_t fw = nimb_rm_handle_firmware(ctx, NIMB_FAMILY_IPRAW, h);
    EXPECT_NE(fw, 0u);
    EXPECT_EQ(ipraw(a, NIMB_IPRAW_SUB_INIT, h), 0u);  // the handle is taken
    EXPECT_EQ(ipraw(a, NIMB_IPRAW_SUB_INIT, 0), 0u);
    EXPECT_EQ(nimb_rm_handle_firmware(ctx, NIMB_FAMILY_IPRAW, h), fw);
    const uint32_t out = addr(a.d->outs);
    struct row {
      const char *what;
      uint16_t sub;
      uint32_t handle, a0, a1, a2, want;
    } rows[] = {
        {"conf_get before conf_set", NIMB_IPRAW_SUB_CONF_GET, h, out, out + 4, out + 8, failed},
        {"conf_get with nothing wanted", NIMB_IPRAW_SUB_CONF_GET, h, 0, 0, 0, failed},
        {"family 2", NIMB_IPRAW_SUB_CONF_SET, h, 2, 100, 1, failed},
        {"a family past a byte", NIMB_IPRAW_SUB_CONF_SET, h, 0x100, 100, 1, failed},
        {"cid 0", NIMB_IPRAW_SUB_CONF_SET, h, 0, 100, 0, failed},
        {"a cid past a byte", NIMB_IPRAW_SUB_CONF_SET, h, 0, 100, 0x101, failed},
        {"conf_set on a handle never made", NIMB_IPRAW_SUB_CONF_SET, never, 0, 100, 1, failed},
        {"conf_get on a handle never made", NIMB_IPRAW_SUB_CONF_GET, never, 0, 0, 0, failed},
        {"conf_get into firmware memory", NIMB_IPRAW_SUB_CONF_GET, h, addr(firmware), 0, 0, refused},
        {"a time-out place running past the module", NIMB_IPRAW_SUB_CONF_GET, h, 0,
         addr(reinterpret_cast<uint8_t *>(a.d + 1) - 1), 0, refused},
        {"send of a closed socket", NIMB_IPRAW_SUB_SEND, h, addr(a.d->area), 20, 0, failed},
        {"recv of a closed socket", NIMB_IPRAW_SUB_RECV, h, addr(a.d->area), 20, 0, failed},
        {"send on a handle never made", NIMB_IPRAW_SUB_SEND, never, addr(a.d->area), 20, 0, failed},
        {"recv into firmware memory", NIMB_IPRAW_SUB_RECV, h, addr(firmware), 16, 0, refused},
        {"send from firmware memory", NIMB_IPRAW_SUB_SEND, h, addr(firmware), 16, 0, refused},
        {"recv running past the module", NIMB_IPRAW_SUB_RECV, h, addr(a.d->area), sizeof(app_data), 0, refused},
        {"a negative length", NIMB_IPRAW_SUB_RECV, h, addr(a.d->area), failed, 0, refused},
        {"no buffer", NIMB_IPRAW_SUB_SEND, h, 0, 0, 0, refused},
    };
    for (const row &r : rows) EXPECT_EQ(ipraw(a, r.sub, r.handle, r.a0, r.a1, r.a2), r.want) << r.what;
    for (int i = 0; i < 16; i++) EXPECT_EQ(firmware[i], 0x5A) << i;
    EXPECT_EQ(ipraw(a, 6, h), 0xEE00u + NIMB_REQIND_ERROR_SUBFAMILY);
    EXPECT_EQ(ipraw(a, NIMB_IPRAW_SUB_DEINIT, never), 0u);
    EXPECT_EQ(ipraw(a, NIMB_IPRAW_SUB_DEINIT, h), 1u);
    EXPECT_EQ(nimb_rm_handle_firmware(ctx, NIMB_FAMILY_IPRAW, h), 0u);
    EXPECT_EQ(ipraw(a, NIMB_IPRAW_SUB_DEINIT, h), 0u);
    // The list went with its last handle and the handle went back to the
    // pool: the next init and deinit leave the pool as they found it.
    uint32_t before = 0, after = 0;
    ASSERT_EQ(nimb_os_pool_info(nimb_os_mem_pool(), 1, &before), 0u);
    ASSERT_EQ(ipraw(a, NIMB_IPRAW_SUB_INIT, h), 1u);
    EXPECT_EQ(ipraw(a, NIMB_IPRAW_SUB_DEINIT, h), 1u);
    ASSERT_EQ(nimb_os_pool_info(nimb_os_mem_pool(), 1, &after), 0u);
    EXPECT_EQ(after, before);
  });
}
