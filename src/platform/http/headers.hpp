#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/text.hpp"

namespace platform {

// Field names compare without regard to ASCII letter case.
using text::iequals;

// An ordered list of header fields with case-insensitive names, as both
// requests and responses carry them. Small enough that a linear scan wins.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of the named field, or nullptr when it is absent.
  const std::string* get(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return get(name) != nullptr; }
  // Every value of the named field, in the order received.
  std::vector<std::string_view> get_all(std::string_view name) const;

  // Replaces every field of that name with one field holding value.
  void set(std::string_view name, std::string_view value);
  // Appends a field, keeping any earlier one of the same name.
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name) noexcept;
  void clear() noexcept { fields_.clear(); }
  // Makes room for count fields at once, so that adding them never
  // reallocates.
  void reserve(std::size_t count) { fields_.reserve(count); }

  bool empty() const noexcept { return fields_.empty(); }
  std::size_t size() const noexcept { return fields_.size(); }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace platform
