#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "history/history.hpp"

namespace brevanta {

// A node's value at time step t - lag, relative to the step t being drawn.
// Names that are no node of the configuration hold kNoNode and are never found.
struct VariableRef {
  std::int32_t lag;
  NodeId node;
};

// The comparison an indicator makes. The type string is classified when it is
// read; an unknown string is only reported when an evaluation reaches it.
enum class IndicatorType { equal_to, greater_than_value, greater_or_equal_than_value, greater_than_variable, unsupported };

struct Indicator {
  IndicatorType type;
  VariableRef variable;
  std::variant<float, VariableRef> threshold;
};

// One additive term: intercept + value * (product of the variables), switched
// off (worth 0) unless every indicator holds.
struct Term {
  float intercept = 0.0f;
  float value = 0.0f;
  std::vector<Indicator> indicators;
  // The factors in evaluation order: ascending lag, then the order listed.
  std::vector<VariableRef> variables;
};

// Builds a term from its mapping; node names are resolved to ids.
Term read_term(const YAML::Node& node, const NodeNames& names);

}  // namespace brevanta
