#pragma once

#include <concepts>
#include <cstddef>
#include <new>
#include <type_traits>

namespace platform {

// How many slot types one program may keep per fiber, and the bytes of each.
inline constexpr std::size_t fiber_cells = 4;
inline constexpr std::size_t fiber_cell_size = 16;

// The mark that a slot type has taken cell Cell. The owner of the slot type
// declares the specialization beside the type and defines it once in one of
// its source files:
//   template <> const bool platform::FiberCellClaim<Cell>::taken;         // header
//   template <> const bool platform::FiberCellClaim<Cell>::taken = true;  // source
// so that two slot types of one program that took the same cell fail to link.
template <std::size_t Cell>
struct FiberCellClaim {
  static const bool taken;
};

// A value kept per fiber: a small plain type, declared by the code that uses
// it, that names its cell as `static constexpr std::size_t fiber_cell`.
// A fiber's value starts as the type's default.
template <class Slot>
concept FiberSlot = requires {
  { Slot::fiber_cell } -> std::convertible_to<std::size_t>;
}
&&Slot::fiber_cell < fiber_cells && sizeof(Slot) <= fiber_cell_size && alignof(Slot) <= alignof(std::max_align_t) &&
    std::is_trivially_copyable_v<Slot>&& std::is_trivially_destructible_v<
        Slot>&& std::is_nothrow_default_constructible_v<Slot>;

// What belongs to one fiber rather than to the OS thread that runs it. Code
// that would keep a value in a thread_local keeps it in a slot of its own
// here instead, so that fibers taking turns on one OS thread never see each
// other's. Making one costs no allocation, and a switch swaps one pointer.
class FiberLocals {
 public:
  FiberLocals() noexcept = default;
  FiberLocals(const FiberLocals&) = delete;
  FiberLocals& operator=(const FiberLocals&) = delete;

  template <FiberSlot Slot>
  Slot& get() noexcept {
    constexpr std::size_t cell = Slot::fiber_cell;
    std::byte* bytes = cells_[cell].bytes;
    if ((made_ & (1u << cell)) == 0) {
      ::new (bytes) Slot{};
      made(cell, &FiberCellClaim<cell>::taken);
    }
    return *std::launder(reinterpret_cast<Slot*>(bytes));
  }

 private:
  // Notes that cell holds its value now; claim ties the cell to its owner's
  // definition of the claim.
  void made(std::size_t cell, const bool* claim) noexcept;

  struct alignas(std::max_align_t) Cell {
    std::byte bytes[fiber_cell_size];
  };
  Cell cells_[fiber_cells]{};
  unsigned made_ = 0;
};

// The locals of the running fiber; on a thread that runs none, the
// thread's own.
FiberLocals& fiber_locals() noexcept;

// The running fiber's value of Slot (the thread's own where no fiber runs).
template <FiberSlot Slot>
Slot& fiber_local() noexcept {
  return fiber_locals().get<Slot>();
}

// Makes locals the running ones of this thread (nullptr: the thread's own)
// and returns the ones that were. An event loop calls this around every
// switch to a fiber.
FiberLocals* swap_fiber_locals(FiberLocals* locals) noexcept;

}  // namespace platform
