// The time-step run: warm-up picks, then every node drawn in sampling order.
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "sim/memory.hpp"
#include "sim/ostrane.hpp"

namespace brevanta {

namespace {

constexpr std::int32_t kWarmUpSteps = 6;

}  // namespace

void Ostrane::append(std::int32_t time_step, NodeId node, float value, const RunHooks& hooks) {
  // Every allocation comes before the entry is recorded, so a failed one
  // leaves the history as it was.
  graph_index.prepare(time_step);
  graph.push_back({time_step, node, value});
  graph_index.insert(time_step, node, graph.size() - 1);
  if (graph.capacity() != last_seen_capacity) {
    // Entries are reached by position, so growth leaves no reference stale;
    // it is reported and the run goes on.
    if (hooks.before_output) {
      hooks.before_output();
    }
    std::cout << "Graph vector reallocated. Previous capacity: " << last_seen_capacity
              << ", New capacity: " << graph.capacity() << std::endl;
    last_seen_capacity = graph.capacity();
  }
  if (hooks.poll && graph.size() % kPollInterval == 0) {
    hooks.poll();
  }
}

void Ostrane::check_memory(std::int32_t steps, std::int64_t main_steps, const RunHooks& hooks) const {
  // What the history keeps per entry: the entry and its index slot.
  constexpr double kCoreBytesPerEntry = sizeof(GraphEntry) + sizeof(std::int64_t);
  const auto added = static_cast<std::uint64_t>(kernels_by_id.size()) * kWarmUpSteps +
                     static_cast<std::uint64_t>(sampling_plan.size()) * static_cast<std::uint64_t>(main_steps);
  const std::uint64_t total = graph.size() + added;
  const double needed = static_cast<double>(added) * kCoreBytesPerEntry +
                        static_cast<double>(total) * static_cast<double>(hooks.result_bytes_per_entry);
  const auto available = available_memory();
  if (available && needed > static_cast<double>(*available)) {
    throw InsufficientMemory("run(" + std::to_string(steps) + ") would hold " + grouped(total) + " entries, " +
                             approximate_size(needed) + (hooks.result_bytes_per_entry > 0 ? " with its result" : "") +
                             "; " + approximate_size(static_cast<double>(*available)) + " is available");
  }
}

void Ostrane::run(std::int32_t steps, const RunHooks& hooks) {
  const std::int64_t main_steps = steps < 0 ? 0 : static_cast<std::int64_t>(steps) + 1;
  if (static_cast<std::int64_t>(current_time) + kWarmUpSteps + main_steps > std::numeric_limits<std::int32_t>::max()) {
    throw std::overflow_error("run(" + std::to_string(steps) + ") would take the time step past " +
                              std::to_string(std::numeric_limits<std::int32_t>::max()));
  }
  check_memory(steps, main_steps, hooks);
  if (const pid_t process = ::getpid(); process != engine_process) {
    engine = fresh_engine();
    engine_process = process;
  }

  if (kernels_by_id.empty()) {
    current_time += kWarmUpSteps;
  } else {
    for (int step = 0; step < kWarmUpSteps; ++step) {
      for (std::size_t node = 0; node < kernels_by_id.size(); ++node) {
        append(current_time, static_cast<NodeId>(node), kernels_by_id[node]->draw_from_domain(engine), hooks);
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
      append(current_time, node, kernel->draw(current_time, engine), hooks);
    }
    ++current_time;
  }
}

}  // namespace brevanta
