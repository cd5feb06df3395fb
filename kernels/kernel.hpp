#pragma once

#include <cstdint>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "kernels/random.hpp"
#include "kernels/sample_domain.hpp"
#include "kernels/term.hpp"
#include "sim/graph.hpp"

namespace brevanta {

// The rule that draws one node's value at a time step. Kernels never change
// after construction: every draw takes the simulator's engine by reference.
class Kernel {
 public:
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;
  virtual ~Kernel() = default;

  // With probability `noise` a uniform pick from the sample domain, otherwise
  // the kernel type's own rule. A noise of 0 or less (or NaN) reads no random
  // number for the decision.
  float draw(std::int32_t t, Engine& engine) const;
  // A uniform pick from the sample domain; throws std::runtime_error when it
  // is empty.
  float draw_from_domain(Engine& engine) const;

  // The sum of the terms' values at t, in single precision.
  float linear_predictor(std::int32_t t) const;
  float evaluate_term(const Term& term, std::int32_t t) const;

  const SampleDomain& domain() const { return sample_domain; }

 protected:
  // Reads the keys every kernel type shares: `terms`, `sample_domain` and
  // `noise`, in that order.
  Kernel(const YAML::Node& config, const GraphIndex& graph_index);

  virtual float sample(std::int32_t t, Engine& engine) const = 0;

  // The sample recorded for `ref` relative to time step t, or nullptr.
  const GraphEntry* find_recorded(std::int32_t t, const VariableRef& ref) const {
    return graph_index.find({static_cast<std::int64_t>(t) - ref.lag, ref.node});
  }
  // The value recorded for `ref` relative to time step t; std::out_of_range
  // when there is none.
  float recorded_value(std::int32_t t, const VariableRef& ref) const;

  SampleDomain sample_domain;
  std::vector<Term> terms;
  const YAML::Node config;
  const GraphIndex& graph_index;
  float noise = 0.0f;

 private:
  // Whether the indicator holds for the value v of its variable at t.
  bool indicator_holds(const Indicator& indicator, float v, std::int32_t t) const;
};

}  // namespace brevanta
