#pragma once

#include <memory>
#include <string>

#include <yaml-cpp/yaml.h>

#include "history/history.hpp"
#include "kernels/kernel.hpp"

namespace brevanta {

// Which kernel types a section may name: any of them for a node, only linear
// and Poisson kernels for the components of a mixture.
enum class KernelRole { node, mixture_component };

// The one place where a type string becomes a kernel. Throws
// std::invalid_argument "Kernel type not supported: <type>" for a type the role
// does not allow.
std::unique_ptr<Kernel> make_kernel(const std::string& type, const YAML::Node& section, const History& history,
                                    KernelRole role);

}  // namespace brevanta
