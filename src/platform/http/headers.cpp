/*
 * Linear scans over one vector compare names without letter case, and lookups return pointers or
 * views into it, which a later change to the list may invalidate.
 */
#include "platform/http/headers.hpp"

#include <algorithm>

namespace platform {

const std::string* Headers::get(std::string_view name) const noexcept {
  for (const Field& f : fields_) {
    if (iequals(f.name, name)) return &f.value;
  }
  return nullptr;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (iequals(f.name, name)) out.push_back(f.value);
  }
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); });
  if (it == fields_.end()) {
    fields_.push_back({std::string(name), std::string(value)});
    return;
  }
  // The first match keeps its position and its name's spelling.
  it->value.assign(value);
  // Starting past the updated field spares it: with A: 1, B: 2, a: 3, setting a to 9 leaves A: 9,
  // B: 2.
  fields_.erase(std::remove_if(std::next(it), fields_.end(), [&](const Field& f) { return iequals(f.name, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::erase(std::string_view name) noexcept {
  // The remaining fields keep their order; an absent name changes nothing.
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); }),
                fields_.end());
}

}  // namespace platform
