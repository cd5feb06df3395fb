#include "kernels/constant_kernel.hpp"

namespace brevanta {

ConstantKernel::ConstantKernel(const YAML::Node& config, const GraphIndex& graph_index)
    : Kernel(config, graph_index), value(config["value"].as<float>()) {
  sample_domain = SampleDomain({value});
}

float ConstantKernel::sample(std::int32_t /*t*/, Engine& /*engine*/) const { return value; }

}  // namespace brevanta
