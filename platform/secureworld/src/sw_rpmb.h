// The eMMC's replay-protected memory block and the kernel's driver for it:
// storage device 11 of the system calls -38 (information), -40 (sector
// read), -41 (sector write) and -121 (enablement).
//
// The chip answers the standard's authenticated frames: 512 bytes each,
// big-endian fields, an HMAC-SHA-256 over bytes 228..511 of every frame of a
// transfer, a write counter that each accepted write advances and the
// standard's result codes. Its authentication key is programmed once by the
// kernel, derived from the device key; the chip keeps it only sealed in its
// file, so no file of the peer ever holds it in the clear.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t SW_RPMB_FRAME = 512;
constexpr uint32_t SW_RPMB_BLOCK = 256;  // data bytes of one frame
constexpr uint32_t SW_RPMB_KEY = 32;

// Frame fields.
enum sw_rpmb_field : uint32_t {
  SW_RPMB_KEY_MAC = 196,
  SW_RPMB_DATA = 228,
  SW_RPMB_NONCE = 484,
  SW_RPMB_COUNTER = 500,
  SW_RPMB_ADDRESS = 504,
  SW_RPMB_COUNT = 506,
  SW_RPMB_RESULT = 508,
  SW_RPMB_TYPE = 510,
};
constexpr uint32_t SW_RPMB_NONCE_LEN = 16;

enum sw_rpmb_request : uint16_t {
  SW_RPMB_PROGRAM_KEY = 1,
  SW_RPMB_READ_COUNTER = 2,
  SW_RPMB_WRITE = 3,
  SW_RPMB_READ = 4,
  SW_RPMB_RESULT_READ = 5,
};
// A response carries its request's type in the high byte.
constexpr uint16_t sw_rpmb_response_of(uint16_t request) { return static_cast<uint16_t>(request << 8); }

enum sw_rpmb_result : uint16_t {
  SW_RPMB_OK = 0,
  SW_RPMB_GENERAL_FAILURE = 1,
  SW_RPMB_AUTH_FAILURE = 2,
  SW_RPMB_COUNTER_FAILURE = 3,
  SW_RPMB_ADDRESS_FAILURE = 4,
  SW_RPMB_WRITE_FAILURE = 5,
  SW_RPMB_READ_FAILURE = 6,
  SW_RPMB_NO_KEY = 7,
  SW_RPMB_COUNTER_EXPIRED = 0x80,  // or-ed into every result once the counter is spent
};

// Big-endian frame fields.
uint16_t sw_rpmb_get16(const uint8_t *frame, uint32_t offset);
uint32_t sw_rpmb_get32(const uint8_t *frame, uint32_t offset);
void sw_rpmb_put16(uint8_t *frame, uint32_t offset, uint16_t v);
void sw_rpmb_put32(uint8_t *frame, uint32_t offset, uint32_t v);
// The MAC of a transfer: over bytes 228..511 of each of its frames.
bool sw_rpmb_mac(const uint8_t key[SW_RPMB_KEY], const uint8_t *frames, uint32_t count, uint8_t mac[32]);

// The chip: its blocks, write counter and sealed key, kept in one file that
// is replaced whole on every change, so a power cut leaves either the old
// state or the new one.
class sw_rpmb_device {
public:
  sw_rpmb_device() = default;
  sw_rpmb_device(const sw_rpmb_device &) = delete;
  sw_rpmb_device &operator=(const sw_rpmb_device &) = delete;
  ~sw_rpmb_device();

  // Opens the chip's file, or makes a blank chip of `blocks` blocks when
  // there is none. A file that is there but does not open is refused, never
  // replaced.
  bool open(const std::string &path, uint32_t blocks, std::string *error);
  void close();
  bool is_open() const { return open_; }
  uint32_t blocks() const { return blocks_; }

  // The two halves of every exchange: the host writes its request frames,
  // then reads the response frames (as many as it asks for on a read).
  void write_frames(const uint8_t *frames, uint32_t count);
  bool read_frames(uint8_t *frames, uint32_t count);

  // Frames of one authenticated write at most (the chip's reliable-write size).
  static constexpr uint32_t kMaxWriteBlocks = 16;

private:
  uint16_t with_expiry(uint16_t result) const;
  void program_key(const uint8_t *frame);
  void write_data(const uint8_t *frames, uint32_t count);
  bool persist();

  bool open_ = false;
  std::string path_;
  uint32_t blocks_ = 0;
  uint32_t counter_ = 0;
  bool keyed_ = false;
  uint8_t *key_ = nullptr;  // locked memory, wiped at close
  std::vector<uint8_t> data_;

  // The request the next read answers.
  uint16_t pending_ = 0;
  uint8_t pending_frame_[SW_RPMB_FRAME] = {};
  // What a result read reports: the last key programming or write.
  uint16_t last_op_ = 0;
  uint16_t last_result_ = SW_RPMB_GENERAL_FAILURE;
  uint16_t last_address_ = 0;
};

// The kernel's side. The chip lives in state_dir/"rpmb.bin"; on its first
// start the kernel programs the authentication key.
constexpr uint32_t SW_RPMB_SECTOR = 512;
constexpr uint32_t SW_RPMB_DEVICE_BLOCKS = 512;  // 128 KiB
constexpr uint32_t SW_RPMB_DEVICE_ID = 11;

bool sw_rpmb_open(const std::string &state_dir, std::string *error);
void sw_rpmb_close();
// The authentication key, derived from the device key; it never leaves the kernel.
bool sw_rpmb_auth_key(uint8_t key[SW_RPMB_KEY]);
// The chip itself, for the kernel's own checks; null before sw_rpmb_open.
sw_rpmb_device *sw_rpmb_chip();

// The system calls. block: {u32 device id, 16-byte GUID}. Results: 0, the
// chip's result code (SW_RPMB_*) or -1 for a bad argument or no chip.
uint32_t sw_rpmb_sys_info(const uint8_t *block, uint32_t *sector_size, uint32_t *sectors);
uint32_t sw_rpmb_sys_read(uint32_t first, uint32_t count, uint8_t *out, const uint8_t *block);
uint32_t sw_rpmb_sys_write(uint32_t first, uint32_t count, const uint8_t *data, const uint8_t *block);
// *enabled = 1 when the chip's key is programmed.
uint32_t sw_rpmb_sys_enabled(uint32_t *enabled);
