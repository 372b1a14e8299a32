// Runs the image as a user does, and collects what it printed.
#ifndef HARNESS_IMAGE_H
#define HARNESS_IMAGE_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dirs.h"

namespace harness {

struct image_result {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string console;   // everything on stderr, and after a chip reset its record
};

// What a chip reset left in the state's dump: its reason and the
// failure-reason texts; empty when there is none.
std::string reset_record(const std::string &state);

// Runs build/appsfw with the given options and waits for it to end.
image_result run_image(const std::vector<std::string> &args);

// The image running in the background while a test talks to its ports.
class image_process {
public:
  image_process() = default;
  image_process(const image_process &) = delete;
  image_process &operator=(const image_process &) = delete;
  ~image_process();
  // Starts build/appsfw with the given options; false when it cannot.
  bool start(const std::vector<std::string> &args);
  int pid() const { return pid_; }
  // Waits for the image to end and collects what it printed.
  image_result wait();

private:
  int pid_ = -1;
  int err_ = -1;
  std::string state_;
};
// Runs build/appsfw; once its console shows each text of at_text in turn,
// sends it the signal of the same index, and waits for it to end.
image_result run_image_signalled(const std::vector<std::string> &args, const std::vector<std::string> &at_text,
                                 const std::vector<int> &signals);

// Runs build/appsfw; once its console shows each text of at_text in turn,
// runs the action of the same index with the image's pid and the console so
// far, and waits for the image to end.
image_result run_image_acting(const std::vector<std::string> &args, const std::vector<std::string> &at_text,
                              const std::vector<std::function<void(int pid, const std::string &console)>> &actions);

// The console of an image that runs while a test's body talks to it.
class live_console {
 public:
  std::string text() const;
  bool ended() const;
  // Waits until the console holds what (searched from offset from), the
  // image has ended, or seconds of host time have passed; whether it holds
  // it.
  bool wait_for(const std::string &what, int seconds, size_t from = 0) const;
  void append(const char *data, size_t len);
  void end();

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
};

// Runs build/appsfw; once its console shows at_text, runs body on a thread
// of its own while the console goes on being read (a long body never holds
// the image up on a full pipe), then stops the image with SIGTERM when the
// body returns, and waits for it to end. The body sees the console as it
// grows and whether the image has ended.
image_result run_image_beside(const std::vector<std::string> &args, const std::string &at_text,
                              const std::function<void(int pid, const live_console &console)> &body);

// The console lines in order, without the board's time stamp.
std::vector<std::string> console_lines(const std::string &console);

// Runs build/hxfs with the given arguments; console holds its stdout and
// stderr.
image_result run_hxfs(const std::vector<std::string> &args);

}  // namespace harness

#endif
