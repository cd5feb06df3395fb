#include "kernels/mixed_kernel.hpp"

#include <stdexcept>
#include <string>

#include "kernels/kernel_factory.hpp"

namespace brevanta {

MixedKernel::MixedKernel(const YAML::Node& config, const History& history) : Kernel(config, history) {
  // `noise` is optional for other kernels but required here.
  config["noise"].as<float>();
  if (!config["mixed_probs"].IsDefined()) {
    throw std::invalid_argument("MixedKernel must contain 'mixed_probs'");
  }
  const std::vector<float> mixed_probs = config["mixed_probs"].as<std::vector<float>>();
  for (const auto& element : config["kernels"]) {
    components_.push_back(
        make_kernel(element["type"].as<std::string>(), element, history, KernelRole::mixture_component));
  }
  pick_ = WeightedPick(mixed_probs, "MixedKernel 'mixed_probs'");
  // The pick yields 0 .. max(weights, 1) - 1: each such position needs a component.
  if (components_.empty() || mixed_probs.size() > components_.size()) {
    throw std::invalid_argument("MixedKernel 'mixed_probs' has " + std::to_string(mixed_probs.size()) +
                                " weights but 'kernels' has " + std::to_string(components_.size()) +
                                " components; every weight needs a component and at least one is required");
  }
}

float MixedKernel::sample(std::int32_t t, Engine& engine) const {
  return components_[static_cast<std::size_t>(pick_(engine))]->draw(t, engine);
}

}  // namespace brevanta
