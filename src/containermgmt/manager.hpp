#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/process/process_runner.hpp"

namespace containermgnt {

// One container: the image it runs from and its name.
struct Container {
  std::string Image;
  std::string Name;
  bool operator==(const Container&) const = default;
};

// A container operation files its result, always a byte string, in the
// context it hands back, under this key.
struct ContainerReturnKey {
  bool operator==(const ContainerReturnKey&) const = default;
};

// The docker CLI failed; what() is the error text, message() what it
// said about it on its standard error, as it may be shown (empty, or ending
// in a line feed). The time-stamped line on standard error, with the
// message below it, has already been written when this is thrown, unless the
// run was never tried (untried()): its request's log line tells of that.
class ToolFailure : public std::runtime_error {
 public:
  explicit ToolFailure(const std::string& text, std::string message = {}, bool retry_later = false,
                       platform::Untried untried = platform::Untried::no);
  const std::string& message() const { return *message_; }
  // The docker CLI never started, for want of resources: the same request
  // may succeed later.
  bool retry_later() const noexcept { return retry_later_; }
  platform::Untried untried() const noexcept { return untried_; }

 private:
  // Shared, so that copying the exception cannot throw.
  std::shared_ptr<const std::string> message_;
  bool retry_later_ = false;
  platform::Untried untried_ = platform::Untried::no;
};

// Lists every container, stopped ones included, as JSON text under
// ContainerReturnKey in a child of ctx.
platform::Context GetContainers(const platform::Context& ctx);

// Starts a detached container named cont.Name from cont.Image; the docker CLI's
// standard output goes under ContainerReturnKey in a child of ctx.
platform::Context CreateContainer(const platform::Context& ctx, const Container& cont);

// Cuts the output of `docker container ls` into records.
std::vector<Container> ParseContainerList(std::string_view output);

// The JSON form of one record, and of a list (null when empty).
std::string EncodeContainer(const Container& c);
std::string EncodeContainers(const std::vector<Container>& list);
// Reads a record back from its JSON form; missing keys stay empty.
Container DecodeContainer(std::string_view json);

}  // namespace containermgnt
