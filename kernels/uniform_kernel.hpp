#pragma once

#include "kernels/kernel.hpp"

namespace brevanta {

// A pick from the sample domain weighted by `probs` (default: equal weights).
class UniformKernel final : public Kernel {
 public:
  UniformKernel(const YAML::Node& config, const History& history);

 private:
  float sample(std::int32_t t, Engine& engine) const override;

  WeightedPick pick_;
};

}  // namespace brevanta
