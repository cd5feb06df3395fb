#include "kernels/constant_kernel.hpp"

namespace brevanta {

ConstantKernel::ConstantKernel(const YAML::Node& config, const History& history) : Kernel(config, history) {
  value_ = config["value"].as<float>();
  sample_domain_ = SampleDomain({value_});
}

float ConstantKernel::sample(std::int32_t /*t*/, Engine& /*engine*/) const { return value_; }

}  // namespace brevanta
