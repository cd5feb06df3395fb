// The time-step run: warm-up picks, then every node drawn in sampling order.
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "sim/ostrane.hpp"

namespace brevanta {

namespace {

constexpr std::int32_t kWarmUpSteps = 6;

}  // namespace

void Ostrane::append(std::int32_t time_step, NodeId node, float value) {
  graph.push_back({time_step, node, value});
  if (graph.capacity() != last_seen_capacity) {
    // Entries are reached by position, so growth leaves no reference stale;
    // it is reported and the run goes on.
    std::cout << "Graph vector reallocated. Previous capacity: " << last_seen_capacity
              << ", New capacity: " << graph.capacity() << std::endl;
    last_seen_capacity = graph.capacity();
  }
  graph_index.insert(time_step, node, graph.size() - 1);
}

void Ostrane::run(std::int32_t steps) {
  const std::int64_t main_steps = steps < 0 ? 0 : static_cast<std::int64_t>(steps) + 1;
  if (static_cast<std::int64_t>(current_time) + kWarmUpSteps + main_steps > std::numeric_limits<std::int32_t>::max()) {
    throw std::overflow_error("run(" + std::to_string(steps) + ") would take the time step past " +
                              std::to_string(std::numeric_limits<std::int32_t>::max()));
  }

  if (kernels_by_id.empty()) {
    current_time += kWarmUpSteps;
  } else {
    for (int step = 0; step < kWarmUpSteps; ++step) {
      for (std::size_t node = 0; node < kernels_by_id.size(); ++node) {
        append(current_time, static_cast<NodeId>(node), kernels_by_id[node]->draw_from_domain(engine));
      }
      ++current_time;
    }
  }

  if (sampling_plan.empty()) {
    current_time += static_cast<std::int32_t>(main_steps);
    return;
  }
  for (std::int64_t step = 0; step < main_steps; ++step) {
    for (const auto& [node, kernel] : sampling_plan) {
      append(current_time, node, kernel->draw(current_time, engine));
    }
    ++current_time;
  }
}

}  // namespace brevanta
