#pragma once

#include <cstddef>

#include <boost/context/detail/fcontext.hpp>

#include "platform/fiber/stack_pool.hpp"

namespace platform::http {

// A fiber: a function that runs on a stack of its own and
// can suspend itself back to the code that resumed it. It never leaves the
// OS thread that started it. Every switch is made here, so that the
// sanitizers are told of each one.
class Fiber {
 public:
  using Body = void (*)(void* argument) noexcept;

  Fiber() = default;
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Prepares body(argument) on stack; it first runs at resume().
  void start(FiberStack stack, Body body, void* argument) noexcept;
  // From outside: runs the fiber until it suspends or its body returns; true
  // when it returned, and its stack is free again.
  bool resume() noexcept;
  // From inside: back to the code that resumed it.
  void suspend() noexcept;

  bool started() const noexcept { return context_ != nullptr; }
  const FiberStack& stack() const noexcept { return stack_; }

 private:
  static void entry(boost::context::detail::transfer_t from) noexcept;

  boost::context::detail::fcontext_t context_ = nullptr;  // where the fiber goes on
  boost::context::detail::fcontext_t caller_ = nullptr;   // where it returns to
  FiberStack stack_;
  Body body_ = nullptr;
  void* argument_ = nullptr;
  bool done_ = false;
  // What the sanitizers need to follow the switches.
  void* caller_fake_stack_ = nullptr;
  void* fiber_fake_stack_ = nullptr;
  const void* caller_bottom_ = nullptr;
  std::size_t caller_size_ = 0;
  void* tsan_fiber_ = nullptr;
  void* tsan_caller_ = nullptr;
};

}  // namespace platform::http
