// A USB/IP host for the tests: the device list, the import, and URBs on the
// imported device (control transfers with their setup packets, bulk and
// interrupt transfers, unlink), over the loopback port the board lists as
// "USB 127.0.0.1:PORT" in <state>/ports. Written from the protocol alone.
#ifndef USBIP_HOST_H
#define USBIP_HOST_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

struct usbip_interface {
  uint8_t cls, subclass, protocol;
};

struct usbip_device {
  std::string path, busid;
  uint32_t busnum = 0, devnum = 0, speed = 0;
  uint16_t vendor = 0, product = 0, bcd_device = 0;
  uint8_t cls = 0, subclass = 0, protocol = 0, configuration = 0, num_configurations = 0, num_interfaces = 0;
  std::vector<usbip_interface> interfaces;  // the device list only
};

// The answer to one submitted URB.
struct usbip_ret {
  int32_t status = 0;
  std::vector<uint8_t> data;  // IN: what the device sent; OUT: empty
  uint32_t actual = 0;
};

// The USB/IP port of a state directory, read from its ports file; 0 when
// there is none.
uint16_t usbip_port_of_state(const std::string &state_dir);

// OP_REQ_DEVLIST on a connection of its own. False when the server did not
// answer as the protocol says (the reason in *why).
bool usbip_devlist(uint16_t port, std::vector<usbip_device> *out, std::string *why = nullptr);

// A configuration descriptor set checked the way a Linux host's USB core
// parses it: every descriptor's length and type, wTotalLength, the
// interface count, each interface's endpoint count, endpoint addresses
// (non-zero, unique within a configuration's alternate settings 0) and
// packet sizes, and the interface association descriptors' ranges. False
// with the reason in *why.
bool usb_config_check(const std::vector<uint8_t> &config, std::string *why);

class usbip_host {
 public:
  usbip_host() = default;
  ~usbip_host();
  usbip_host(const usbip_host &) = delete;
  usbip_host &operator=(const usbip_host &) = delete;

  bool connect(uint16_t port);
  // OP_REQ_IMPORT: the server's status (0 imported), or -1 when the
  // connection failed; the device record on success.
  int import(const std::string &busid, usbip_device *dev, int timeout_ms = 60000);
  void close();

  // USBIP_CMD_SUBMIT: its sequence number (0 when the write failed). ep is
  // the endpoint number, in the direction IN.
  uint32_t submit(uint32_t ep, bool in, const uint8_t setup[8], const uint8_t *data, uint32_t len, uint32_t flags = 0);
  // The RET_SUBMIT of seq, waited for up to timeout_ms; false on time-out
  // or a closed connection.
  bool wait(uint32_t seq, usbip_ret *ret, int timeout_ms = 60000);
  // The next RET_SUBMIT, whichever URB it answers (one already filed
  // first); false on time-out or a closed connection.
  bool next(uint32_t *seq, usbip_ret *ret, int timeout_ms);
  // USBIP_CMD_UNLINK of victim: the RET_UNLINK's status, or 1 when none came.
  int32_t unlink(uint32_t victim, int timeout_ms = 60000);

  // A control transfer on endpoint 0: the setup packet's fields, with data
  // for an OUT transfer or room for length bytes for an IN one.
  bool control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
               const uint8_t *out_data, usbip_ret *ret, int timeout_ms = 60000);
  bool get_descriptor(uint8_t type, uint8_t index, uint16_t length, usbip_ret *ret, uint16_t lang = 0);
  bool set_configuration(uint8_t value, usbip_ret *ret);
  bool bulk_in(uint32_t ep, uint32_t len, usbip_ret *ret, int timeout_ms = 60000);
  bool bulk_out(uint32_t ep, const std::vector<uint8_t> &data, usbip_ret *ret, uint32_t flags = 0,
                int timeout_ms = 60000);

  // Raw bytes, for a peer that breaks the protocol; and whether the server
  // has closed the connection (waits up to timeout_ms for it).
  bool send_raw(const void *data, size_t len);
  bool closed_by_peer(int timeout_ms = 60000);

  uint32_t devid() const { return devid_; }
  int fd() const { return fd_; }

 private:
  bool read_exact(void *buf, size_t len, int timeout_ms);
  bool read_one(int timeout_ms);

  int fd_ = -1;
  uint32_t next_seq_ = 1, devid_ = 0;
  std::map<uint32_t, bool> in_of_;  // submitted and not answered: its direction
  std::map<uint32_t, usbip_ret> rets_;
  std::map<uint32_t, int32_t> unlinks_;
};

#endif
