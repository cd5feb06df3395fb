#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/block_vector.hpp"

namespace brevanta {

// Nodes are numbered 0 .. n-1 in ascending byte-wise order of their names, so
// walking ids in order walks names in order.
using NodeId = std::int32_t;
// A name that is not a node of the configuration: never present in the graph.
constexpr NodeId kNoNode = -1;

// One recorded sample.
struct GraphEntry {
  std::int32_t time_step;
  NodeId node;
  float value;
};

// Where graph_index finds a sample. The time step is 64-bit so that t - lag
// never overflows; steps outside the recorded range are simply absent.
struct GraphKey {
  std::int64_t time_step;
  NodeId node;
};

// The graph vector: every sample in the order appended. Entries never move
// and are reached by position, so growth never leaves a stale reference.
using Graph = BlockVector<GraphEntry>;

// Finds the latest sample of a node at a time step. Holds, for every recorded
// time step and every node, the position in `graph` of the last entry written
// under that key (the last write wins).
class GraphIndex {
 public:
  explicit GraphIndex(const Graph& graph) : graph_(graph) {}
  GraphIndex(const GraphIndex&) = delete;
  GraphIndex& operator=(const GraphIndex&) = delete;

  // Fixes the node table; names must be in ascending byte-wise order.
  void assign_nodes(std::vector<std::string> names);
  NodeId id_of(const std::string& name) const;
  const std::string& name_of(NodeId node) const { return names_[static_cast<std::size_t>(node)]; }
  std::size_t node_count() const { return names_.size(); }

  // Makes room for the keys of `time_step`. The only step of an insertion
  // that allocates, so it comes before the entry is appended.
  void prepare(std::int32_t time_step);
  // Maps the key to the entry at `position` in the graph; the time step has
  // been prepared.
  void insert(std::int32_t time_step, NodeId node, std::size_t position) {
    slots_[static_cast<std::size_t>(time_step) * names_.size() + static_cast<std::size_t>(node)] =
        static_cast<std::int64_t>(position);
  }

  // The entry recorded under the key, or nullptr when there is none.
  const GraphEntry* find(const GraphKey& key) const {
    if (key.node < 0 || key.time_step < 0 || key.time_step >= time_steps()) {
      return nullptr;
    }
    const std::int64_t slot = slots_[static_cast<std::size_t>(key.time_step) * names_.size() +
                                     static_cast<std::size_t>(key.node)];
    return slot == kAbsent ? nullptr : &graph_[static_cast<std::size_t>(slot)];
  }

  // Time steps 0 .. time_steps()-1 may hold entries.
  std::int64_t time_steps() const {
    return names_.empty() ? 0 : static_cast<std::int64_t>(slots_.size() / names_.size());
  }

 private:
  static constexpr std::int64_t kAbsent = -1;

  const Graph& graph_;
  std::vector<std::string> names_;
  std::map<std::string, NodeId> ids_;
  BlockVector<std::int64_t> slots_;
};

}  // namespace brevanta
