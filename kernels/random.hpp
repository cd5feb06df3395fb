#pragma once

#include <random>
#include <string>
#include <vector>

namespace brevanta {

// Every random draw of the simulator comes from one engine of this type.
using Engine = std::mt19937;

// A Mersenne Twister whose whole state is seeded from the operating system's
// random device ("/dev/urandom"); runs can therefore not be repeated.
Engine fresh_engine();

// Draws index i with probability weights[i] / sum(weights), by
// std::discrete_distribution<int>. The distribution's table is built once, so a
// draw is one engine call and a binary search. An empty list and a single
// weight always yield index 0.
class WeightedPick {
 public:
  // `what` names the owner and key of the weights in error messages, such as
  // "UniformKernel 'probs'". Throws std::invalid_argument unless every weight
  // is finite and non-negative and a non-empty list has a positive sum.
  WeightedPick(const std::vector<float>& weights, const std::string& what);
  // Always index 0, as for a single weight.
  WeightedPick() = default;

  int operator()(Engine& engine) const;

 private:
  std::discrete_distribution<int>::param_type param_;
};

}  // namespace brevanta
