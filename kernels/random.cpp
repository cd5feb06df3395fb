#include "kernels/random.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace brevanta {

Engine fresh_engine() {
  // The whole state comes from the device: a single 32-bit seed would allow
  // only 2^32 streams, and a sweep of some tens of thousands of simulators
  // would likely hold two identical ones.
  std::random_device device("/dev/urandom");
  std::array<std::uint32_t, Engine::state_size> words{};
  for (auto& word : words) {
    word = device();
  }
  std::seed_seq seeds(words.begin(), words.end());
  return Engine(seeds);
}

namespace {

std::discrete_distribution<int>::param_type checked_param(const std::vector<float>& weights,
                                                          const std::string& what) {
  double sum = 0.0;
  for (const float weight : weights) {
    if (!std::isfinite(weight) || weight < 0.0f) {
      throw std::invalid_argument(what + " must hold finite, non-negative weights, got " +
                                  std::to_string(weight));
    }
    sum += weight;
  }
  if (!weights.empty() && !(sum > 0.0)) {
    throw std::invalid_argument(what + " must have a positive sum of weights");
  }
  return {weights.begin(), weights.end()};
}

}  // namespace

WeightedPick::WeightedPick(const std::vector<float>& weights, const std::string& what)
    : param_(checked_param(weights, what)) {}

int WeightedPick::operator()(Engine& engine) const {
  std::discrete_distribution<int> distribution;
  return distribution(engine, param_);
}

}  // namespace brevanta
