#pragma once

#include <cstddef>

#include <boost/context/detail/fcontext.hpp>

#include "platform/fiber/stack_pool.hpp"

namespace platform::http {

// A fiber: a function that runs on a stack of its own and
// can suspend itself back to the code that resumed it. It never leaves the
// OS thread that started it. Every switch is made here, so that the
// sanitizers are told of each one.
//
// It is made on Boost.Context's fcontext functions (make_fcontext and
// jump_fcontext, in the library's detail namespace) rather than on its
// public fiber type, which is made on the same two: the switch costs the
// same, and only these give a place for every announcement. The public
// type switches to a new stack already when it is made, and back on it at
// its end to free its record, inside the library where neither sanitizer
// can be told; the library tells them itself only in its ucontext build,
// which Debian's Boost is not. The public type would also unwind a fiber
// left unfinished with an exception, through bodies that are noexcept.
// The library has arm64 code for these functions as for x86-64.
//
// Measured with bench/fiber_switch.cpp (a resume and the suspend back,
// each a call of its own on both sides; best of 14 runs of 10 million,
// release flags, one CPU each, a busy 15-CPU x86-64 machine): 19.1 to
// 20.5 ns here, 19.7 to 20.3 ns with the public type.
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
