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

float checked_bounds_start(const YAML::Node& config) {
  if (!config["sample_domain"].IsDefined()) {
    throw std::invalid_argument("LinearKernel must contain 'sample_domain'");
  }
  return required_float(config, "lower_bound");
}

}  // namespace

LinearKernel::LinearKernel(const YAML::Node& config, const GraphIndex& graph_index)
    : Kernel(config, graph_index),
      lower_bound(checked_bounds_start(config)),
      upper_bound(required_float(config, "upper_bound")) {}

float LinearKernel::sample(std::int32_t t, Engine& /*engine*/) const {
  const float s = linear_predictor(t);
  if (s < lower_bound) {
    return lower_bound;
  }
  if (s > upper_bound) {
    return upper_bound;
  }
  return s;
}

}  // namespace brevanta
