#include "kernels/uniform_kernel.hpp"

#include <stdexcept>
#include <string>

namespace brevanta {

namespace {

std::vector<float> read_probs(const YAML::Node& config, std::size_t domain_size) {
  if (const YAML::Node probs = config["probs"]; probs.IsDefined()) {
    return probs.as<std::vector<float>>();
  }
  if (domain_size == 0) {
    return {};
  }
  return std::vector<float>(domain_size, 1.0f / static_cast<float>(domain_size));
}

}  // namespace

UniformKernel::UniformKernel(const YAML::Node& config, const History& history) : Kernel(config, history) {
  if (!config["sample_domain"].IsDefined()) {
    throw std::invalid_argument("UniformKernel must contain 'sample_domain'");
  }
  const std::vector<float> probs = read_probs(config, sample_domain_.size());
  pick_ = WeightedPick(probs, "UniformKernel 'probs'");
  // A weight past the end of the domain would pick an element that does not exist.
  if (probs.size() > sample_domain_.size()) {
    throw std::invalid_argument("UniformKernel 'probs' has " + std::to_string(probs.size()) +
                                " weights but 'sample_domain' has only " +
                                std::to_string(sample_domain_.size()) + " elements");
  }
}

float UniformKernel::sample(std::int32_t /*t*/, Engine& engine) const {
  return sample_domain_[static_cast<std::size_t>(pick_(engine))];
}

}  // namespace brevanta
