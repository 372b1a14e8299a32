// Families 14 (GPIO), 17 (I2C) and 18 (SPI) of the request dispatcher:
// loaded applications reach the pin and bus APIs through handles of their
// own, every record and buffer checked against their memory. A GPIO
// interrupt comes back as the family's 8-byte event: the application's
// function never reaches the driver, the family's callback with the
// caller's context stands in for it.
#include "nimb_dev_family.h"
#include "nimb_gpio.h"
#include "nimb_i2c.h"
#include "nimb_spi.h"

using namespace nimb_rm;

namespace {

// ---- family 14

uint32_t g_gpio_next_handle;

// On the GPIO API's task: only posts.
void gpio_service_callback(nimb_gpio_handle h, uint32_t, uint32_t, void *, void *user) {
  // The context comes from user, where gpio_ioctl put it. The firmware handle travels in the
  // record, and nimb_gpio_callback_priv turns it into the application's handle later, away from
  // the GPIO task.
  nimb_rm_callback_record r{};
  r.words[0] = reinterpret_cast<uint32_t>(h);
  r.context = static_cast<nimb_rm_context *>(user);
  r.worker = nimb_gpio_callback_priv;
  nimb_rm_post_callback(&r);
}

// Two results leave here. The return value tells whether the request itself was acceptable, and
// the response word carries what the GPIO API answered. A pin error therefore returns 0 with the
// error in the word.
uint32_t gpio_ioctl(nimb_gpio_handle h, const nimb_dev_req &req, void *response, nimb_rm_context *context) {
  const uint32_t c = req.command;
  int32_t r;
  switch (c) {
  case NIMB_GPIO_IOCTL_CONFIG: {
    if (!req.pointer) return NIMB_REQIND_ERROR_NO_ARGUMENT;
    nimb_gpio_cfg cfg;
    if (!in_context(context, req.pointer, sizeof cfg)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    // The driver gets this copy, so the application cannot change the settings after the check. A
    // local is enough because nimb_gpio_ioctl takes what it needs before it returns.
    memcpy(&cfg, reinterpret_cast<const void *>(req.pointer), sizeof cfg);
    r = nimb_gpio_ioctl(h, c, reinterpret_cast<uintptr_t>(&cfg));
    break;
  }
  case NIMB_GPIO_IOCTL_CONFIG_IRQ: {
    if (!req.pointer) return NIMB_REQIND_ERROR_NO_ARGUMENT;
    nimb_gpio_irq_cfg cfg;
    if (!in_context(context, req.pointer, sizeof cfg)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    memcpy(&cfg, reinterpret_cast<const void *>(req.pointer), sizeof cfg);
    // A null callback disarms, as the application asked.
    if (cfg.callback) {
      // Both fields are replaced together: the service callback treats user as a context, so the
      // application's own value must not stay there.
      cfg.callback = gpio_service_callback;
      cfg.user = context;
    } else {
      cfg.user = nullptr;
    }
    r = nimb_gpio_ioctl(h, c, reinterpret_cast<uintptr_t>(&cfg));
    break;
  }
  case NIMB_GPIO_IOCTL_SET_CALLBACK:
    r = nimb_gpio_ioctl(h, c, reinterpret_cast<uintptr_t>(gpio_service_callback));
    break;
  case NIMB_GPIO_IOCTL_IRQ_ENABLE:
  // Both commands store their argument as the callback's user value. The request's number is
  // dropped for the context, since gpio_service_callback would otherwise post with an arbitrary
  // pointer.
  case NIMB_GPIO_IOCTL_SET_USER: r = nimb_gpio_ioctl(h, c, reinterpret_cast<uintptr_t>(context)); break;
  // The remaining commands take a plain number or nothing, and nimb_gpio_ioctl refuses the ones it
  // does not know. A new command that takes a pointer needs a case of its own above, with a memory
  // check.
  default: r = nimb_gpio_ioctl(h, c, req.pointer); break;
  }
  nimb_dev::put_word(response, static_cast<uint32_t>(r));
  return 0;
}

// Reads and writes move one level byte; the dispatch checks the buffer.
int32_t gpio_read(nimb_gpio_handle h, void *buffer, uint32_t size) { return nimb_gpio_read(h, buffer, size); }
int32_t gpio_write(nimb_gpio_handle h, const void *buffer, uint32_t length) {
  return nimb_gpio_write(h, buffer, length);
}

const nimb_dev::family<nimb_gpio_handle> kGpio = {
    .id = NIMB_FAMILY_GPIO,
    .invalid = NIMB_GPIO_HANDLE_INVALID,
    .open = nimb_gpio_open,
    .close = nimb_gpio_close,
    .read = gpio_read,
    .write = gpio_write,
    .ioctl = gpio_ioctl,
};

// ---- family 17

uint32_t g_i2c_next_handle;

// The I2C commands take plain numbers.
uint32_t i2c_ioctl(nimb_i2c_handle h, const nimb_dev_req &req, void *response, nimb_rm_context *) {
  // Passed on unchecked because nimb_i2c_ioctl never follows its argument: it compares the slave
  // or speed with its range and stores it.
  nimb_dev::put_word(response, static_cast<uint32_t>(nimb_i2c_ioctl(h, req.command, req.pointer)));
  return 0;
}

const nimb_dev::family<nimb_i2c_handle> kI2c = {
    .id = NIMB_FAMILY_I2C,
    .invalid = NIMB_I2C_HANDLE_INVALID,
    .open = nimb_i2c_open,
    .close = nimb_i2c_close,
    .read = nimb_i2c_read,
    .write = nimb_i2c_write,
    .ioctl = i2c_ioctl,
};

// ---- family 18

uint32_t g_spi_next_handle;

uint32_t spi_ioctl(nimb_spi_handle h, const nimb_dev_req &req, void *response, nimb_rm_context *context) {
  int32_t r;
  if (req.command == NIMB_SPI_IOCTL_CONFIG) {
    nimb_spi_cfg cfg;
    // Null and out-of-range pointers share one error here, while the GPIO family reports a null
    // one as a missing argument.
    if (!req.pointer || !in_context(context, req.pointer, sizeof cfg)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    memcpy(&cfg, reinterpret_cast<const void *>(req.pointer), sizeof cfg);
    r = nimb_spi_ioctl(h, req.command, reinterpret_cast<uintptr_t>(&cfg));
  } else {
    // nimb_spi_ioctl refuses every command but CONFIG before it looks at the argument, so this
    // path ends with a parameter error in the response word.
    r = nimb_spi_ioctl(h, req.command, req.pointer);
  }
  nimb_dev::put_word(response, static_cast<uint32_t>(r));
  return 0;
}

// The combined write and read has no slot in this table. nimb_spi_dispatcher_req_priv serves it
// before the common dispatch.
const nimb_dev::family<nimb_spi_handle> kSpi = {
    .id = NIMB_FAMILY_SPI,
    .invalid = NIMB_SPI_HANDLE_INVALID,
    .open = nimb_spi_open,
    .close = nimb_spi_close,
    .read = nimb_spi_read,
    .write = nimb_spi_write,
    .ioctl = spi_ioctl,
};

// A zero length passes with any pointer, since the SPI transfer does not touch a buffer of length
// zero. With a length, the whole range must lie in the application's memory.
bool buffer_ok(nimb_rm_context *context, uint32_t pointer, uint32_t length) {
  return !length || (pointer && in_context(context, pointer, length));
}

}  // namespace

extern "C" void nimb_gpio_callback_priv(uint32_t handle, uint32_t, uint16_t, uint32_t, nimb_rm_context *context) {
  // The event must carry the number the application knows, not the firmware's record address, so
  // the handle is translated back for this context.
  const uint32_t app = nimb_rm_handle_application(context, NIMB_FAMILY_GPIO, handle);
  // A pin closed while its interrupt was on its way is no longer the
  // application's.
  if (!app) return;
  nimb_event8 event{};
  // The handle travels in the field named timer. The rest of the event stays zero from its
  // initialization.
  event.timer = app;
  nimb_rm_ind(NIMB_FAMILY_GPIO, 0, &event, sizeof event, nullptr, 0, context);
}

extern "C" uint32_t nimb_gpio_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                  nimb_rm_context *context) {
  return nimb_dev::dispatch(kGpio, g_gpio_next_handle, subfamily, request, response, context);
}

extern "C" void nimb_gpio_release_context(nimb_rm_context *context) { nimb_dev::release(kGpio, context); }

extern "C" uint32_t nimb_i2c_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                 nimb_rm_context *context) {
  return nimb_dev::dispatch(kI2c, g_i2c_next_handle, subfamily, request, response, context);
}

extern "C" void nimb_i2c_release_context(nimb_rm_context *context) { nimb_dev::release(kI2c, context); }

extern "C" uint32_t nimb_spi_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                 nimb_rm_context *context) {
  // This request names two buffers, each with its own length, so it is checked and run here.
  if (subfamily != NIMB_SPI_SUB_WRITE_READ)
    return nimb_dev::dispatch(kSpi, g_spi_next_handle, subfamily, request, response, context);
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  nimb_spi_req req;
  // Copied first, so that the pointers and lengths checked below are the very ones used in the
  // transfer.
  memcpy(&req, request, sizeof req);
  if (!buffer_ok(context, req.pointer, req.length) || !buffer_ok(context, req.read_pointer, req.read_length))
    return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  auto h = reinterpret_cast<nimb_spi_handle>(nimb_rm_handle_firmware(context, NIMB_FAMILY_SPI, req.handle));
  // An unknown handle is not a request error. The invalid value matches no record, so
  // nimb_spi_write_read answers NIMB_SPI_ERR_PARAM, which goes into the response word while the
  // return value is 0.
  if (!h) h = NIMB_SPI_HANDLE_INVALID;
  const int32_t r = nimb_spi_write_read(h, reinterpret_cast<const void *>(req.pointer), req.length,
                                        reinterpret_cast<void *>(req.read_pointer), req.read_length);
  nimb_dev::put_word(response, static_cast<uint32_t>(r));
  return 0;
}

extern "C" void nimb_spi_release_context(nimb_rm_context *context) { nimb_dev::release(kSpi, context); }
