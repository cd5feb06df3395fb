#include "kernels/term.hpp"

#include "kernels/imitated_errors.hpp"

#include <map>
#include <stdexcept>
#include <string>

namespace brevanta {

namespace {

IndicatorType classify(const std::string& type) {
  if (type == "equal_to") return IndicatorType::equal_to;
  if (type == "greater_than_value") return IndicatorType::greater_than_value;
  if (type == "greater_or_equal_than_value") return IndicatorType::greater_or_equal_than_value;
  if (type == "greater_than_variable") return IndicatorType::greater_than_variable;
  return IndicatorType::unsupported;
}

// Reads the first entry of a reference mapping {lag: node}; further entries
// are ignored. `key` names the indicator key in errors.
VariableRef read_reference(const YAML::Node& node, const char* key, const NodeNames& names) {
  if (!node.IsDefined()) {
    throw_bad_reference(YAML::Mark::null_mark());
  }
  if (node.IsNull() || node.IsScalar()) {
    throw_bad_reference(node.Mark());
  }
  const auto first = node.begin();
  if (first == node.end()) {
    throw std::invalid_argument(std::string("Indicator '") + key +
                                "' is empty: it must map a lag to a node name");
  }
  // A sequence has no keys: yaml-cpp reports the map/sequence mix-up here.
  const int lag = first->first.as<int>();
  const std::string name = node.begin()->second.as<std::string>();
  return {lag, names.id_of(name)};
}

Indicator read_indicator(const YAML::Node& node, const NodeNames& names) {
  const VariableRef variable = read_reference(node["variable"], "variable", names);
  const IndicatorType type = classify(node["type"].as<std::string>());
  const YAML::Node threshold = node["threshold"];
  if (threshold.IsScalar()) {
    return {type, variable, threshold.as<float>()};
  }
  return {type, variable, read_reference(threshold, "threshold", names)};
}

}  // namespace

Term read_term(const YAML::Node& node, const NodeNames& names) {
  Term term;
  if (const YAML::Node intercept = node["intercept"]; intercept.IsDefined()) {
    term.intercept = intercept.as<float>();
  }
  if (const YAML::Node value = node["value"]; value.IsDefined()) {
    term.value = value.as<float>();
  }
  if (const YAML::Node indicators = node["indicators"]; indicators.IsDefined() && indicators.IsSequence()) {
    for (const auto& indicator : indicators) {
      term.indicators.push_back(read_indicator(indicator, names));
    }
  }
  if (const YAML::Node variables = node["variables"]; variables.IsDefined() && variables.IsMap()) {
    std::map<std::int32_t, std::vector<std::string>> by_lag;
    for (const auto& entry : variables) {
      const int lag = entry.first.as<int>();
      by_lag[lag] = entry.second.as<std::vector<std::string>>();
    }
    for (const auto& [lag, parents] : by_lag) {
      for (const auto& parent : parents) {
        term.variables.push_back({lag, names.id_of(parent)});
      }
    }
  }
  return term;
}

}  // namespace brevanta
