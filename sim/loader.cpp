// Builds a simulator from its YAML configuration file.
#include <stdexcept>

#include <unistd.h>

#include "kernels/binomial_kernel.hpp"
#include "kernels/constant_kernel.hpp"
#include "kernels/linear_kernel.hpp"
#include "kernels/mixed_kernel.hpp"
#include "kernels/poisson_kernel.hpp"
#include "kernels/uniform_kernel.hpp"
#include "sim/document.hpp"
#include "sim/ostrane.hpp"
#include "sim/utf8.hpp"

namespace brevanta {

namespace {

std::unique_ptr<Kernel> make_kernel(const std::string& type, const YAML::Node& section, const GraphIndex& index) {
  if (type == "mixed") return std::make_unique<MixedKernel>(section, index);
  if (type == "linear") return std::make_unique<LinearKernel>(section, index);
  if (type == "uniform") return std::make_unique<UniformKernel>(section, index);
  if (type == "poisson") return std::make_unique<PoissonKernel>(section, index);
  if (type == "binomial") return std::make_unique<BinomialKernel>(section, index);
  if (type == "constant") return std::make_unique<ConstantKernel>(section, index);
  throw std::invalid_argument("Kernel type not supported: " + type);
}

}  // namespace

Ostrane::Ostrane(const std::string& path) : engine(fresh_engine()), engine_process(::getpid()) {
  const YAML::Node document = load_document(path);
  for (const auto& entry : document) {
    const std::string name = entry.first.as<std::string>();
    // Names become the keys of the history handed back as text.
    if (const auto error = find_utf8_error(name)) {
      throw InvalidNodeName(name, *error);
    }
    const YAML::Node& section = entry.second;
    kernel_configs[name].reset(section["kernel"]);
    const YAML::Node row = section["dependencies"];
    auto& lags = dependencies[name];
    if (row.IsNull() || row.size() == 0) {
      lags.clear();
      continue;
    }
    for (const auto& lag_entry : row) {
      const int lag = lag_entry.first.as<int>();
      lags[lag] = lag_entry.second.as<std::vector<std::string>>();
    }
  }

  sampling_order = compute_sampling_order(dependencies);
  std::vector<std::string> names;
  for (const auto& [name, row] : dependencies) {
    names.push_back(name);
  }
  graph_index.assign_nodes(std::move(names));

  for (auto& [name, section] : kernel_configs) {
    const std::string type = section["type"].as<std::string>();
    const auto& kernel = node_kernels[name] = make_kernel(type, section, graph_index);
    if (kernel->domain().empty()) {
      throw std::runtime_error("sample_domain is not set for " + type + " kernel");
    }
    kernels_by_id.push_back(kernel.get());
  }
  for (const auto& name : sampling_order) {
    const NodeId node = graph_index.id_of(name);
    sampling_plan.emplace_back(node, kernels_by_id[static_cast<std::size_t>(node)]);
  }

  graph.reserve(kReservedEntries);
  last_seen_capacity = graph.capacity();
}

}  // namespace brevanta
