#include "sim/graph.hpp"

#include <utility>

namespace brevanta {

void GraphIndex::assign_nodes(std::vector<std::string> names) {
  names_ = std::move(names);
  ids_.clear();
  for (std::size_t i = 0; i < names_.size(); ++i) {
    ids_.emplace(names_[i], static_cast<NodeId>(i));
  }
}

NodeId GraphIndex::id_of(const std::string& name) const {
  const auto found = ids_.find(name);
  return found == ids_.end() ? kNoNode : found->second;
}

void GraphIndex::prepare(std::int32_t time_step) {
  const std::size_t needed = (static_cast<std::size_t>(time_step) + 1) * names_.size();
  while (slots_.size() < needed) {
    slots_.push_back(kAbsent);
  }
}

}  // namespace brevanta
