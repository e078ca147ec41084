#include "containermgmt/manager.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/console.hpp"
#include "platform/fiber/ready_wait.hpp"
#include "platform/process/process_runner.hpp"
#include "platform/process/tool_message.hpp"
#include "platform/text/json.hpp"
#include "platform/text/text.hpp"

namespace containermgnt {

namespace {

// The docker CLI, found on PATH.
constexpr std::string_view docker_cli = "docker";

// The list command. The format's apostrophes reach the docker CLI as they
// are, so it wraps each line of its output in them.
const std::vector<std::string>& list_arguments() {
  static const std::vector<std::string> args = {"container", "ls", "--format", "'{{.Image}} {{.Names}}'", "-a"};
  return args;
}

// Runs refused for want of resources come in bursts, one for each request
// shed, and say the same. The first line of a kind in a burst is written; those
// of that kind within a second of it are only counted, and the next one
// written says how many there were.
class RefusalLines {
 public:
  void report(const std::string& text) {
    std::string line;
    {
      std::lock_guard<std::mutex> hold(lock_);
      Kind& kind = kinds_[text];
      const auto now = std::chrono::steady_clock::now();
      if (now < kind.quiet_until) {
        ++kind.held;
        return;
      }
      line = text;
      if (kind.held > 0) {
        line += "; " + std::to_string(kind.held) + (kind.held == 1 ? " run more was" : " runs more were") +
                " refused so since the last such line";
      }
      kind.held = 0;
      kind.quiet_until = now + std::chrono::seconds{1};
    }
    platform::console::stamped_error(line);
  }

 private:
  struct Kind {
    std::chrono::steady_clock::time_point quiet_until{};
    std::size_t held = 0;
  };
  std::mutex lock_;
  // A few texts at most: each names the docker CLI's path and one reason.
  std::map<std::string, Kind> kinds_;
};

RefusalLines& refusal_lines() {
  static RefusalLines lines;
  return lines;
}

// Runs the docker CLI; a failure is reported on standard error, then thrown.
// Its own message follows the stamped line, each of its lines indented,
// so that a reader of the log sees which failure it belongs to.
std::string run_tool(const std::vector<std::string>& args) {
  try {
    return platform::run_output(docker_cli, args);
  } catch (const platform::ProcessError& e) {
    // A run never tried is no failure of the docker CLI.
    if (e.untried() != platform::Untried::no) throw ToolFailure(e, {});
    std::string message = platform::shown_tool_message(e.standard_error());
    if (e.retry_later()) {
      refusal_lines().report(e.what());
    } else {
      platform::console::stamped_error(e.what(), platform::indented_lines(message));
    }
    throw ToolFailure(e, std::move(message));
  }
}

// Long work on a fiber lets the loop serve its other connections
// after this many lines or records: a few milliseconds of work.
constexpr std::size_t yield_every = 8192;

// Calls each(image, name) for every record of the output of
// `docker container ls`, one a line; a line without a blank is no record.
template <typename Each>
void for_each_record(std::string_view output, Each&& each) {
  for (std::size_t lines = 1;; ++lines) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // The format template wraps each line in apostrophes; they are not data.
    if (line.size() >= 2 && line.front() == '\'' && line.back() == '\'') {
      line = line.substr(1, line.size() - 2);
    }
    if (const std::size_t blank = line.find(' '); blank != std::string_view::npos) {
      std::string_view name = line.substr(blank + 1);
      each(line.substr(0, blank), name.substr(0, name.find(' ')));
    }
    if (end == std::string_view::npos) return;
    output.remove_prefix(end + 1);
    if (lines % yield_every == 0) platform::yield_to_loop();
  }
}

void append_record(std::string& out, std::string_view image, std::string_view name) {
  out.append(R"({"image":)");
  platform::json::append_string(out, image);
  out.append(R"(,"name":)");
  platform::json::append_string(out, name);
  out.push_back('}');
}

// The lines of text, counted a piece at a time.
std::size_t count_lines(std::string_view text) {
  constexpr std::size_t piece = 1024 * 1024;
  std::size_t lines = 1;
  while (!text.empty()) {
    std::string_view part = text.substr(0, piece);
    lines += static_cast<std::size_t>(std::count(part.begin(), part.end(), '\n'));
    text.remove_prefix(part.size());
    if (!text.empty()) platform::yield_to_loop();
  }
  return lines;
}

// The output of `docker container ls` in its JSON form, read and encoded in
// one pass. The output is freed before this returns.
std::string list_json(std::string output) {
  // Each record's JSON form is its line and 20 bytes more unless a byte needs
  // escaping, so one reservation nearly always holds it.
  const std::size_t lines = count_lines(output);
  std::string json;
  json.reserve(output.size() + 20 * lines + 2);
  json.push_back('[');
  for_each_record(output, [&json](std::string_view image, std::string_view name) {
    if (json.size() > 1) json.push_back(',');
    append_record(json, image, name);
  });
  if (json.size() == 1) return "null";
  json.push_back(']');
  return json;
}

}  // namespace

ToolFailure::ToolFailure(const platform::ProcessError& run, std::string message)
    : platform::ProcessError(run), message_(std::make_shared<const std::string>(std::move(message))) {}

std::vector<Container> ParseContainerList(std::string_view output) {
  std::vector<Container> list;
  for_each_record(output, [&list](std::string_view image, std::string_view name) {
    list.push_back({std::string(image), std::string(name)});
  });
  return list;
}

std::string EncodeContainer(const Container& c) {
  std::string out;
  out.reserve(24 + c.Image.size() + c.Name.size());
  append_record(out, c.Image, c.Name);
  return out;
}

std::string EncodeContainers(const std::vector<Container>& list) {
  if (list.empty()) return "null";
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_record(out, list[i].Image, list[i].Name);
    if ((i + 1) % yield_every == 0) platform::yield_to_loop();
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
  std::string json = list_json(run_tool(list_arguments()));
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
  platform::console::write_out(platform::text::bracketed_line(args));

  return ctx.with_value(ContainerReturnKey{}, run_tool(args));
}

}  // namespace containermgnt
