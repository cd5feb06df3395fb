#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "kernels/kernel.hpp"
#include "kernels/random.hpp"
#include "sim/graph.hpp"

namespace brevanta {

// The capacity of `graph` at construction; growth past it is reported.
constexpr std::size_t kReservedEntries = 1000000;

// One simulation: the dependency rows and kernels built from a YAML file, and
// the growing history of every value sampled so far. Kernels keep a reference
// to `graph_index`, so the simulator is never copied or moved.
class Ostrane {
 public:
  // Loads the configuration file at `path`.
  explicit Ostrane(const std::string& path);
  Ostrane(const Ostrane&) = delete;
  Ostrane& operator=(const Ostrane&) = delete;

  // Six warm-up time steps of uniform picks, then steps + 1 main time steps
  // (none when steps is negative). The history stays in `graph` and is read
  // through history().
  void run(std::int32_t steps);
  // Writes the dependency row of `name` to standard output.
  void print_dependencies(const std::string& name) const;

  // Every recorded sample, by (time step, node); the latest per key.
  const GraphIndex& history() const { return graph_index; }
  std::int32_t time() const { return current_time; }

 private:
  void append(std::int32_t time_step, NodeId node, float value);

  Engine engine;
  std::int32_t current_time = 0;
  std::map<std::string, std::map<std::int32_t, std::vector<std::string>>> dependencies;
  Graph graph;
  std::size_t last_seen_capacity = 0;
  std::map<std::string, YAML::Node> kernel_configs;
  GraphIndex graph_index{graph};
  std::map<std::string, std::unique_ptr<Kernel>> node_kernels;
  std::vector<std::string> sampling_order;
  // node_kernels by node id, and the (node, kernel) pairs in sampling order:
  // the run's hot loops need no name look-ups.
  std::vector<const Kernel*> kernels_by_id;
  std::vector<std::pair<NodeId, const Kernel*>> sampling_plan;
};

}  // namespace brevanta
