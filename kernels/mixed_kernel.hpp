#pragma once

#include <memory>
#include <vector>

#include "kernels/kernel.hpp"

namespace brevanta {

// A mixture: picks component i with weight mixed_probs[i], then returns that
// component's own draw (with its own noise). Components are linear or Poisson
// kernels; mixtures do not nest.
class MixedKernel final : public Kernel {
 public:
  MixedKernel(const YAML::Node& config, const History& history);

 private:
  float sample(std::int32_t t, Engine& engine) const override;

  std::vector<std::unique_ptr<Kernel>> components_;
  WeightedPick pick_;
};

}  // namespace brevanta
