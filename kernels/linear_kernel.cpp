#include "kernels/linear_kernel.hpp"

#include <stdexcept>
#include <string>

namespace brevanta {

namespace {

float required_float(const YAML::Node& config, const char* key) {
  const YAML::Node node = config[key];
  if (!node.IsDefined()) {
    throw std::invalid_argument(std::string("LinearKernel must contain '") + key + "'");
  }
  return node.as<float>();
}

}  // namespace

LinearKernel::LinearKernel(const YAML::Node& config, const History& history) : Kernel(config, history) {
  if (!config["sample_domain"].IsDefined()) {
    throw std::invalid_argument("LinearKernel must contain 'sample_domain'");
  }
  lower_bound_ = required_float(config, "lower_bound");
  upper_bound_ = required_float(config, "upper_bound");
}

float LinearKernel::sample(std::int32_t t, Engine& /*engine*/) const {
  const float s = linear_predictor(t);
  if (s < lower_bound_) {
    return lower_bound_;
  }
  if (s > upper_bound_) {
    return upper_bound_;
  }
  return s;
}

}  // namespace brevanta
