#include "kernels/kernel.hpp"

#include <stdexcept>

namespace brevanta {

namespace {

std::vector<Term> read_terms(const YAML::Node& config, const GraphIndex& index) {
  std::vector<Term> terms;
  for (const auto& element : config["terms"]) {
    terms.push_back(read_term(element, index));
  }
  return terms;
}

}  // namespace

Kernel::Kernel(const YAML::Node& config, const GraphIndex& graph_index)
    : terms(read_terms(config, graph_index)), config(config), graph_index(graph_index) {
  if (const YAML::Node domain = config["sample_domain"]; domain.IsDefined()) {
    sample_domain = SampleDomain(domain.as<std::vector<float>>());
  }
  if (const YAML::Node configured = config["noise"]; configured.IsDefined()) {
    noise = configured.as<float>();
  }
}

float Kernel::draw(std::int32_t t, Engine& engine) const {
  if (!(noise > 0.0f)) {
    return sample(t, engine);
  }
  const double u = std::generate_canonical<double, 64>(engine);
  if (u < static_cast<double>(noise)) {
    return draw_from_domain(engine);
  }
  return sample(t, engine);
}

float Kernel::draw_from_domain(Engine& engine) const {
  if (sample_domain.empty()) {
    throw std::runtime_error("sample_domain is empty");
  }
  const int last = static_cast<int>(sample_domain.size() - 1);
  std::uniform_int_distribution<int> pick(0, last);
  return sample_domain[static_cast<std::size_t>(pick(engine))];
}

}  // namespace brevanta
