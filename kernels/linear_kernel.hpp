#pragma once

#include "kernels/kernel.hpp"

namespace brevanta {

// The linear predictor clamped to [lower_bound, upper_bound]; the lower bound
// is tested first and a NaN predictor passes unchanged.
class LinearKernel final : public Kernel {
 public:
  LinearKernel(const YAML::Node& config, const GraphIndex& graph_index);

 private:
  float sample(std::int32_t t, Engine& engine) const override;

  float lower_bound;
  float upper_bound;
};

}  // namespace brevanta
