#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <yaml-cpp/yaml.h>

#include "kernels/kernel.hpp"
#include "kernels/random.hpp"
#include "sim/graph.hpp"
#include "sim/sampling_order.hpp"

namespace brevanta {

// The capacity of `graph` at construction; growth past it is reported.
constexpr std::size_t kReservedEntries = 1000000;

// What the caller of a run supplies besides the number of steps.
struct RunHooks {
  // Called every kPollInterval draws; it throws to stop the run (a pending interrupt, say). What was appended
  // before stays, as after any failure.
  std::function<void()> poll;
  // Called before the simulator writes to standard output, so that output the
  // caller buffered earlier can come first.
  std::function<void()> before_output;
  // The memory the caller's copy of the history costs per entry, when it makes
  // one after every run; counted in the check before the run starts.
  std::size_t result_bytes_per_entry = 0;
};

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
  // through history(). Throws InsufficientMemory, before appending anything,
  // when the history and its copy (hooks.result_bytes_per_entry) would not fit
  // in the memory the process can still obtain.
  void run(std::int32_t steps, const RunHooks& hooks = {});
  // Writes the dependency row of `name` to standard output.
  void print_dependencies(const std::string& name) const;

  // Every recorded sample, by (time step, node); the latest per key.
  const GraphIndex& history() const { return graph_index; }
  std::int32_t time() const { return current_time; }

 private:
  static constexpr std::size_t kPollInterval = 1024;

  void append(std::int32_t time_step, NodeId node, float value, const RunHooks& hooks);
  void check_memory(std::int32_t steps, std::int64_t main_steps, const RunHooks& hooks) const;

  Engine engine;
  // The process the engine was seeded in: a forked child must not draw the
  // same stream as its parent.
  pid_t engine_process;
  std::int32_t current_time = 0;
  Dependencies dependencies;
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
