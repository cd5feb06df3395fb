#pragma once

#include <vector>

#include "kernels/kernel.hpp"

namespace brevanta {

// A pick from the sample domain weighted by `probs` (default: equal weights).
class UniformKernel final : public Kernel {
 public:
  UniformKernel(const YAML::Node& config, const GraphIndex& graph_index);

 private:
  float sample(std::int32_t t, Engine& engine) const override;

  std::vector<float> probs;
  WeightedPick pick;
};

}  // namespace brevanta
