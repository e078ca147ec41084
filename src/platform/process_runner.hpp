#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A program that could not be run to a clean end. what() is the error text:
//   exec: "NAME": executable file not found in $PATH
//   fork/exec PATH: <system error text>
//   exit status N
//   signal: <signal name>
class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Finds name in the directories of PATH, in order (an empty entry means the
// working directory); a name holding "/" is used as given. Returns the path
// of the first regular file with an execute bit, or throws ProcessError.
std::string look_path(std::string_view name);

// Runs name with args and no shell: standard input from /dev/null, standard
// output gathered whole, standard error discarded, no descriptor of this
// process inherited. Waits for the child and returns its output when it
// exits with status 0; throws ProcessError otherwise.
std::string run_output(std::string_view name, const std::vector<std::string>& args);

}  // namespace platform
