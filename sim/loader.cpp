// Builds a simulator from its YAML configuration file.
#include <algorithm>
#include <stdexcept>

#include "kernels/binomial_kernel.hpp"
#include "kernels/constant_kernel.hpp"
#include "kernels/linear_kernel.hpp"
#include "kernels/mixed_kernel.hpp"
#include "kernels/poisson_kernel.hpp"
#include "kernels/uniform_kernel.hpp"
#include "sim/document.hpp"
#include "sim/ostrane.hpp"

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

using Dependencies = std::map<std::string, std::map<std::int32_t, std::vector<std::string>>>;

// Every node after its same-step parents (the names under lag 0 that are
// nodes): first the nodes without such parents in name order, then passes over
// the pending list in which a placed node's successor moves into its position
// and waits for the next pass.
std::vector<std::string> compute_sampling_order(const Dependencies& dependencies) {
  std::vector<std::string> names;
  std::map<std::string, std::size_t> index_of;
  for (const auto& [node, row] : dependencies) {
    index_of.emplace(node, names.size());
    names.push_back(node);
  }
  std::vector<std::vector<std::size_t>> parents(names.size());
  for (const auto& [node, row] : dependencies) {
    if (const auto lag0 = row.find(0); lag0 != row.end()) {
      for (const auto& parent : lag0->second) {
        if (const auto found = index_of.find(parent); found != index_of.end()) {
          parents[index_of.at(node)].push_back(found->second);
        }
      }
    }
  }

  std::vector<std::string> order;
  std::vector<std::size_t> pending;
  std::vector<bool> is_pending(names.size(), false);
  for (std::size_t node = 0; node < names.size(); ++node) {
    if (parents[node].empty()) {
      order.push_back(names[node]);
    } else {
      pending.push_back(node);
      is_pending[node] = true;
    }
  }
  const auto ready = [&](std::size_t node) {
    return std::none_of(parents[node].begin(), parents[node].end(),
                        [&](std::size_t parent) { return is_pending[parent]; });
  };
  while (!pending.empty()) {
    const std::size_t before = pending.size();
    for (std::size_t position = 0; position < pending.size(); ++position) {
      const std::size_t node = pending[position];
      if (ready(node)) {
        order.push_back(names[node]);
        is_pending[node] = false;
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(position));
      }
    }
    if (pending.size() == before) {
      // No pass can place a node of a same-step cycle.
      std::string unplaced;
      for (const std::size_t node : pending) {
        unplaced += (unplaced.empty() ? "" : ", ") + names[node];
      }
      throw std::invalid_argument("Same-step dependencies form a cycle; nodes left unplaced: " + unplaced);
    }
  }
  return order;
}

}  // namespace

Ostrane::Ostrane(const std::string& path) : engine(fresh_engine()) {
  const YAML::Node document = load_document(path);
  for (const auto& entry : document) {
    const std::string name = entry.first.as<std::string>();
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
