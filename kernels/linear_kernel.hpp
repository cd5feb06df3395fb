#pragma once

#include "kernels/kernel.hpp"

namespace brevanta {

// The linear predictor clamped to [lower_bound, upper_bound]; the lower bound
// is tested first and a NaN predictor passes unchanged.
class LinearKernel final : public Kernel {
 public:
  LinearKernel(const YAML::Node& config, const History& history);

 private:
  float sample(std::int32_t t, Engine& engine) const override;

  float lower_bound_ = 0.0f;
  float upper_bound_ = 0.0f;
};

}  // namespace brevanta
