#include "containermgmt/manager.hpp"

#include <string>

#include "platform/console.hpp"
#include "platform/json.hpp"
#include "platform/process_runner.hpp"
#include "platform/tool_message.hpp"

namespace containermgnt {

namespace {

constexpr std::string_view tool = "docker";

// Cuts text at every occurrence of sep; n separators give n + 1 pieces.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// The list command, cut once from its backslash-separated form.
const std::vector<std::string>& list_arguments() {
  static const std::vector<std::string> args = [] {
    std::vector<std::string> out;
    for (std::string_view a : split(R"(container\ls\--format\'{{.Image}} {{.Names}}'\-a)", '\\')) {
      out.emplace_back(a);
    }
    return out;
  }();
  return args;
}

// Runs the tool; a failure is reported on standard error, then thrown. The
// tool's own message follows the stamped line, each of its lines indented,
// so that a reader of the log sees which failure it belongs to.
std::string run_tool(const std::vector<std::string>& args) {
  try {
    return platform::run_output(tool, args);
  } catch (const platform::ProcessError& e) {
    std::string message = platform::shown_tool_message(e.standard_error());
    platform::console::stamped_error(e.what(), platform::indented_lines(message));
    throw ToolFailure(e.what(), std::move(message), e.retry_later());
  }
}

}  // namespace

ToolFailure::ToolFailure(const std::string& text, std::string message, bool retry_later)
    : std::runtime_error(text),
      message_(std::make_shared<const std::string>(std::move(message))),
      retry_later_(retry_later) {}

std::vector<Container> ParseContainerList(std::string_view output) {
  std::vector<Container> list;
  for (std::string_view line : split(output, '\n')) {
    // The format template wraps each line in apostrophes; they are not data.
    if (line.size() >= 2 && line.front() == '\'' && line.back() == '\'') {
      line = line.substr(1, line.size() - 2);
    }
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view name = line.substr(blank + 1);
    name = name.substr(0, name.find(' '));
    list.push_back({std::string(line.substr(0, blank)), std::string(name)});
  }
  return list;
}

std::string EncodeContainer(const Container& c) {
  std::string out;
  out.reserve(24 + c.Image.size() + c.Name.size());
  out.append(R"({"image":)");
  platform::json::append_string(out, c.Image);
  out.append(R"(,"name":)");
  platform::json::append_string(out, c.Name);
  out.push_back('}');
  return out;
}

std::string EncodeContainers(const std::vector<Container>& list) {
  if (list.empty()) return "null";
  std::string out = "[";
  for (const Container& c : list) {
    if (out.size() > 1) out.push_back(',');
    out.append(EncodeContainer(c));
  }
  out.push_back(']');
  return out;
}

Container DecodeContainer(std::string_view json) {
  Container c;
  if (auto members = platform::json::decode_string_object(json)) {
    for (auto& [key, value] : *members) {
      if (key == "image") c.Image = std::move(value);
      if (key == "name") c.Name = std::move(value);
    }
  }
  return c;
}

platform::Context GetContainers(const platform::Context& ctx) {
  std::string output = run_tool(list_arguments());
  std::string json = EncodeContainers(ParseContainerList(output));
  json.push_back('\n');
  platform::console::write_out(json);
  json.pop_back();
  return ctx.with_value(ContainerReturnKey{}, std::move(json));
}

platform::Context CreateContainer(const platform::Context& ctx, const Container& cont) {
  std::string trace = "container :  {";
  trace.append(cont.Image).append(" ").append(cont.Name).append("}\n");
  platform::console::write_out(trace);

  // The list is built directly rather than cut from a template, so no text of
  // the record can ever turn into an extra argument.
  std::vector<std::string> args = {"container", "run", "-d", "--name", cont.Name, cont.Image};
  std::string line = "[";
  for (const std::string& a : args) {
    if (line.size() > 1) line.push_back(' ');
    line.append(a);
  }
  line.append("]\n");
  platform::console::write_out(line);

  return ctx.with_value(ContainerReturnKey{}, run_tool(args));
}

}  // namespace containermgnt
