#include "kernels/mixed_kernel.hpp"

#include <stdexcept>
#include <string>

#include "kernels/linear_kernel.hpp"
#include "kernels/poisson_kernel.hpp"

namespace brevanta {

namespace {

std::vector<float> read_mixed_probs(const YAML::Node& config) {
  // `noise` is optional for other kernels but required here.
  config["noise"].as<float>();
  if (!config["mixed_probs"].IsDefined()) {
    throw std::invalid_argument("MixedKernel must contain 'mixed_probs'");
  }
  return config["mixed_probs"].as<std::vector<float>>();
}

std::vector<std::unique_ptr<Kernel>> read_components(const YAML::Node& config, const GraphIndex& graph_index) {
  std::vector<std::unique_ptr<Kernel>> components;
  for (const auto& element : config["kernels"]) {
    const std::string type = element["type"].as<std::string>();
    if (type == "linear") {
      components.push_back(std::make_unique<LinearKernel>(element, graph_index));
    } else if (type == "poisson") {
      components.push_back(std::make_unique<PoissonKernel>(element, graph_index));
    } else {
      throw std::invalid_argument("Kernel type not supported: " + type);
    }
  }
  return components;
}

}  // namespace

MixedKernel::MixedKernel(const YAML::Node& config, const GraphIndex& graph_index)
    : Kernel(config, graph_index),
      mixed_probs(read_mixed_probs(this->config)),
      kernels(read_components(this->config, graph_index)),
      pick(mixed_probs, "MixedKernel 'mixed_probs'") {
  // The pick yields 0 .. max(weights, 1) - 1: each such position needs a component.
  if (kernels.empty() || mixed_probs.size() > kernels.size()) {
    throw std::invalid_argument("MixedKernel 'mixed_probs' has " + std::to_string(mixed_probs.size()) +
                                " weights but 'kernels' has " + std::to_string(kernels.size()) +
                                " components; every weight needs a component and at least one is required");
  }
}

float MixedKernel::sample(std::int32_t t, Engine& engine) const {
  return kernels[static_cast<std::size_t>(pick(engine))]->draw(t, engine);
}

}  // namespace brevanta
