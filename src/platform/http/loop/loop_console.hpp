#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/console.hpp"
#include "platform/http/wire/stream.hpp"

namespace platform::http {

class Connection;
class EventLoop;

// One loop's hand-off between its requests and the console. What the
// requests of one batch of events write to standard output goes out in one
// write at the end of the batch. A fiber that wrote some of it asks here
// before its answer's last bytes (Stream::wait_for_console) and is answered,
// scheduled again, once standard output has written up to where its batch's
// entries end. When standard output's queue is full the entries stay here,
// and when its reader is slow they are not written yet: the fibers keep
// waiting and the console wakes the loop once they may go on, so nothing
// blocks the loop.
//
// Every member runs on the loop's thread.
class LoopConsole final : public ConsoleHandoff {
 public:
  explicit LoopConsole(EventLoop& loop) noexcept : loop_(loop) {}

  // Opens the loop's batch on the calling thread, for as long as the loop
  // runs; close hands over what it still holds, past the bound if need be.
  void open();
  void close() noexcept;

  // ConsoleHandoff: the loop's running fiber waits for its entries.
  void ask() noexcept override;
  // After the connections of a batch ran: hands the gathered entries over,
  // then schedules those that asked and whose entries are written; true when
  // it scheduled any, as running them may gather more.
  bool answer();
  // Whether the first fiber still waiting may go on; with tell, the console
  // wakes the loop once it may.
  bool caught_up(bool tell);
  // Drops the connections that closed while they waited.
  void forget_retired() noexcept;

 private:
  EventLoop& loop_;
  std::optional<console::OutputBatch> batch_;
  // Those that asked since the last hand-over, then each with the position
  // its batch's entries end at; oldest first.
  std::vector<Connection*> asked_;
  std::deque<std::pair<std::uint64_t, Connection*>> handed_;
};

}  // namespace platform::http
