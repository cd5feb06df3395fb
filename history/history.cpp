#include "history/history.hpp"

#include <algorithm>

namespace brevanta {

NodeId NodeNames::id_of(const std::string& name) const {
  const auto found = std::lower_bound(names_.begin(), names_.end(), name);
  return found != names_.end() && *found == name ? static_cast<NodeId>(found - names_.begin()) : kNoNode;
}

void History::grow_to(std::int32_t t) {
  const std::size_t slots = (static_cast<std::size_t>(t) + 1) * width_;
  while (words_.size() < slots) {
    words_.push_back(kAbsent);
  }
  time_steps_ = static_cast<std::int64_t>(t) + 1;
}

}  // namespace brevanta
