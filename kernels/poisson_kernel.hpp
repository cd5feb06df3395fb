#pragma once

#include "kernels/kernel.hpp"

namespace brevanta {

// A Poisson count with mean e^predictor (log link), capped by `limit`: when
// limit.value L > 0, a count r with r + P > L becomes L - P, where P is the
// product of limit's variables (1 when there are none).
class PoissonKernel final : public Kernel {
 public:
  PoissonKernel(const YAML::Node& config, const History& history);

 private:
  float sample(std::int32_t t, Engine& engine) const override;

  Term limit_;
};

}  // namespace brevanta
