#include "kernels/binomial_kernel.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace brevanta {

namespace {

// Counts 0 .. dim; dim -1 leaves the domain empty, which the loader refuses.
SampleDomain count_domain(std::int32_t dim) {
  if (dim < -1) {
    throw std::length_error("BinomialKernel 'dim' must not be below -1, got " + std::to_string(dim));
  }
  return SampleDomain::counts(static_cast<std::uint32_t>(static_cast<std::int64_t>(dim) + 1));
}

}  // namespace

BinomialKernel::BinomialKernel(const YAML::Node& config, const History& history) : Kernel(config, history) {
  dim_ = config["dim"].as<int>();
  sample_domain_ = count_domain(dim_);
}

float BinomialKernel::sample(std::int32_t t, Engine& engine) const {
  const float eta = linear_predictor(t);
  if (std::isnan(eta)) {
    throw std::invalid_argument("BinomialKernel probability is not a number: predictor is nan");
  }
  const float c = std::exp(eta);
  const float p = std::isinf(c) ? 1.0f : c / (c + 1.0f);
  // Drawn with a 64-bit count type: libstdc++'s binomial_distribution<int>
  // computes 32 * dim in int while setting up, which overflows for dim above
  // 2^26. The draw itself never exceeds dim, so it fits an int.
  std::binomial_distribution<std::int64_t> trials(dim_, static_cast<double>(p));
  return static_cast<float>(trials(engine));
}

}  // namespace brevanta
