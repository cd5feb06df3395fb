#pragma once

#include "kernels/kernel.hpp"

namespace brevanta {

// The successes in `dim` trials with probability p = e^predictor / (1 +
// e^predictor) (logit link); an infinite e^predictor gives p = 1.
class BinomialKernel final : public Kernel {
 public:
  BinomialKernel(const YAML::Node& config, const History& history);

 private:
  float sample(std::int32_t t, Engine& engine) const override;

  std::int32_t dim_ = 0;
};

}  // namespace brevanta
