// The linear predictor: how linear, Poisson and binomial kernels read other
// nodes' values through the graph index.
#include <stdexcept>

#include "kernels/kernel.hpp"

namespace brevanta {

namespace {

const GraphEntry& required(const GraphIndex& index, std::int32_t t, const VariableRef& ref) {
  const GraphEntry* entry = index.find({static_cast<std::int64_t>(t) - ref.lag, ref.node});
  if (entry == nullptr) {
    throw std::out_of_range("unordered_map::at: key not found");
  }
  return *entry;
}

// Comparisons are written as negations where a NaN operand must let the
// indicator hold.
bool holds(const Indicator& indicator, float v, const GraphIndex& index, std::int32_t t) {
  switch (indicator.type) {
    case IndicatorType::equal_to:
      return v == std::get<float>(indicator.threshold);
    case IndicatorType::greater_than_value:
      return !(v <= std::get<float>(indicator.threshold));
    case IndicatorType::greater_or_equal_than_value:
      return !(v < std::get<float>(indicator.threshold));
    case IndicatorType::greater_than_variable: {
      const VariableRef& threshold = std::get<VariableRef>(indicator.threshold);
      return !(v <= required(index, t, threshold).value);
    }
    case IndicatorType::unsupported:
      break;
  }
  throw std::invalid_argument("Indicator type not supported.");
}

}  // namespace

float Kernel::evaluate_term(const Term& term, std::int32_t t) const {
  for (const Indicator& indicator : term.indicators) {
    const float v = required(graph_index, t, indicator.variable).value;
    if (!holds(indicator, v, graph_index, t)) {
      return 0.0f;
    }
  }
  float product = term.value;
  for (const VariableRef& factor : term.variables) {
    // A factor without a recorded value is left out of the product.
    if (const GraphEntry* entry = graph_index.find({static_cast<std::int64_t>(t) - factor.lag, factor.node})) {
      product *= entry->value;
    }
  }
  return term.intercept + product;
}

float Kernel::linear_predictor(std::int32_t t) const {
  float sum = 0.0f;
  for (const Term& term : terms) {
    sum += evaluate_term(term, t);
  }
  return sum;
}

}  // namespace brevanta
