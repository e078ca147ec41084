#pragma once

#include <memory>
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

// A failed tool run as the service tells of it: the run's ProcessError (its
// error text, retry_later() and untried()) and message(), what the docker CLI
// said on its standard error as it may be shown (empty, or ending in a line
// feed). The time-stamped line on standard error, with the message below it,
// has already been written when this is thrown, unless the run was never
// tried (untried()): its request's log line tells of that.
class ToolFailure : public platform::ProcessError {
 public:
  ToolFailure(const platform::ProcessError& run, std::string message);
  const std::string& message() const { return *message_; }

 private:
  // Shared, so that copying the exception cannot throw.
  std::shared_ptr<const std::string> message_;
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
