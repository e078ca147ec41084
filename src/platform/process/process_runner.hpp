#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Why a run was never tried, when that is the client's answer rather than a
// failure to report.
enum class Untried {
  no,           // it was tried, or failed for a reason of its own
  queue_full,   // as many requests waited for a slot as may: retry later
  client_left,  // its client left while it waited for a slot
  stopping,     // the server began to stop while it waited for a slot
};

// A program that could not be run to a clean end. what() is the error text:
//   exec: "NAME": executable file not found in $PATH
//   fork/exec PATH: <system error text>
//   exit status N
//   signal: <signal name>
class ProcessError : public std::runtime_error {
 public:
  explicit ProcessError(const std::string& text, std::string standard_error = {}, bool retry_later = false,
                        Untried untried = Untried::no);
  // What the program wrote to its standard error (at most kept_error_bytes
  // of it); empty when it wrote nothing or never started.
  const std::string& standard_error() const { return *standard_error_; }
  // The run never started because the server needed what its wait held: the
  // same request may succeed later.
  bool retry_later() const noexcept { return retry_later_; }
  Untried untried() const noexcept { return untried_; }

 private:
  // Shared, so that copying the exception cannot throw.
  std::shared_ptr<const std::string> standard_error_;
  bool retry_later_ = false;
  Untried untried_ = Untried::no;
};

// How much of a program's standard error run_output keeps; the rest is read
// and dropped.
inline constexpr std::size_t kept_error_bytes = 64 * 1024;

// The most descriptors one run holds at once: both ends of its two pipes
// until the child starts, then the read ends and the child's pidfd.
inline constexpr std::size_t descriptors_per_run = 4;

// Finds name in the directories of PATH, in order (an empty entry means the
// working directory); a name holding "/" is used as given. Returns the path
// of the first regular file with an execute bit, or throws ProcessError.
std::string look_path(std::string_view name);

// Runs name with args and no shell: standard input from /dev/null, standard
// output gathered whole, standard error gathered apart (shown only in the
// ProcessError of a failed run), no descriptor of this process inherited.
// Returns the output when the program exits with status 0; throws
// ProcessError otherwise. Every wait goes through wait_ready, so on a fiber
// of an event loop only that fiber waits. The child is waited
// for however the call ends.
std::string run_output(std::string_view name, const std::vector<std::string>& args);

}  // namespace platform
