// Builds a simulator from its YAML configuration file.
#include <stdexcept>

#include "kernels/kernel_factory.hpp"
#include "sim/document.hpp"
#include "sim/ostrane.hpp"
#include "sim/utf8.hpp"

namespace brevanta {

namespace {

// Every so many nodes, a poll: a load of many nodes takes seconds.
constexpr std::size_t kPollEntries = 1024;

void poll_now_and_then(std::size_t done, const std::function<void()>& poll) {
  if (poll && done % kPollEntries == kPollEntries - 1) {
    poll();
  }
}

NodeNames names_of(const Dependencies& dependencies) {
  std::vector<std::string> names;
  for (const auto& [name, row] : dependencies) {
    names.push_back(name);
  }
  return NodeNames(std::move(names));
}

std::vector<NodeId> ids_of(const std::vector<std::string>& order, const NodeNames& names) {
  std::vector<NodeId> ids;
  for (const auto& name : order) {
    ids.push_back(names.id_of(name));
  }
  return ids;
}

// One kernel per node, in name order (so by node id); a top-level kernel must
// have a sample domain for its warm-up picks.
std::vector<std::unique_ptr<const Kernel>> build_kernels(std::map<std::string, YAML::Node>& sections,
                                                         const History& history, const std::function<void()>& poll) {
  std::vector<std::unique_ptr<const Kernel>> kernels;
  for (auto& [name, section] : sections) {
    poll_now_and_then(kernels.size(), poll);
    // The mutable subscript: a section without `type` fails as yaml-cpp's
    // "bad conversion" here, while a mixture's component without one fails
    // as its "invalid node" (a const subscript).
    const std::string type = section["type"].as<std::string>();
    auto kernel = make_kernel(type, section, history, KernelRole::node);
    if (kernel->domain().empty()) {
      throw std::runtime_error("sample_domain is not set for " + type + " kernel");
    }
    kernels.push_back(std::move(kernel));
  }
  return kernels;
}

}  // namespace

Ostrane::Configuration Ostrane::read_configuration(const std::string& path, const std::function<void()>& poll) {
  Configuration configuration;
  const YAML::Node document = load_document(path, poll);
  std::size_t read = 0;
  for (const auto& entry : document) {
    poll_now_and_then(read++, poll);
    const std::string name = entry.first.as<std::string>();
    // Names become the keys of the history handed back as text.
    if (const auto error = find_utf8_error(name)) {
      throw InvalidNodeName(name, *error);
    }
    const YAML::Node& section = entry.second;
    // reset(), not assignment: assigning to a node that already refers to an
    // earlier section of the same name would write into that section of the
    // document; reset() only makes the entry refer to the new one.
    configuration.kernel_sections[name].reset(section["kernel"]);
    const YAML::Node row = section["dependencies"];
    auto& lags = configuration.dependencies[name];
    if (row.IsNull() || row.size() == 0) {
      lags.clear();
      continue;
    }
    for (const auto& lag_entry : row) {
      const int lag = lag_entry.first.as<int>();
      lags[lag] = lag_entry.second.as<std::vector<std::string>>();
    }
  }
  return configuration;
}

Ostrane::Ostrane(const std::string& path, const std::function<void()>& poll)
    : Ostrane(read_configuration(path, poll), poll) {}

// The members are built in the order failures are reported: the same-step
// order (a cycle) before the kernels.
Ostrane::Ostrane(Configuration configuration, const std::function<void()>& poll)
    : dependencies_(std::move(configuration.dependencies)),
      history_(names_of(dependencies_)),
      sampling_order_(ids_of(compute_sampling_order(dependencies_), history_.names())),
      kernels_(build_kernels(configuration.kernel_sections, history_, poll)),
      engine_(fresh_engine()) {}

}  // namespace brevanta
