#pragma once

#include "kernels/kernel.hpp"

namespace brevanta {

// The same `value` at every time step; its sample domain is [value].
class ConstantKernel final : public Kernel {
 public:
  ConstantKernel(const YAML::Node& config, const History& history);

 private:
  float sample(std::int32_t t, Engine& engine) const override;

  float value_ = 0.0f;
};

}  // namespace brevanta
