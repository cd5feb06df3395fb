#include "kernels/kernel_factory.hpp"

#include <stdexcept>

#include "kernels/binomial_kernel.hpp"
#include "kernels/constant_kernel.hpp"
#include "kernels/linear_kernel.hpp"
#include "kernels/mixed_kernel.hpp"
#include "kernels/poisson_kernel.hpp"
#include "kernels/uniform_kernel.hpp"

namespace brevanta {

std::unique_ptr<Kernel> make_kernel(const std::string& type, const YAML::Node& section, const History& history,
                                    KernelRole role) {
  if (type == "linear") return std::make_unique<LinearKernel>(section, history);
  if (type == "poisson") return std::make_unique<PoissonKernel>(section, history);
  if (role == KernelRole::node) {
    if (type == "mixed") return std::make_unique<MixedKernel>(section, history);
    if (type == "uniform") return std::make_unique<UniformKernel>(section, history);
    if (type == "binomial") return std::make_unique<BinomialKernel>(section, history);
    if (type == "constant") return std::make_unique<ConstantKernel>(section, history);
  }
  throw std::invalid_argument("Kernel type not supported: " + type);
}

}  // namespace brevanta
