// The linear predictor: how linear, Poisson and binomial kernels read other
// nodes' values through the graph index.
#include <stdexcept>

#include "kernels/kernel.hpp"

namespace brevanta {

float Kernel::recorded_value(std::int32_t t, const VariableRef& ref) const {
  const GraphEntry* entry = find_recorded(t, ref);
  if (entry == nullptr) {
    throw std::out_of_range("unordered_map::at: key not found");
  }
  return entry->value;
}

// Comparisons are written as negations where a NaN operand must let the
// indicator hold.
bool Kernel::indicator_holds(const Indicator& indicator, float v, std::int32_t t) const {
  switch (indicator.type) {
    case IndicatorType::equal_to:
      return v == std::get<float>(indicator.threshold);
    case IndicatorType::greater_than_value:
      return !(v <= std::get<float>(indicator.threshold));
    case IndicatorType::greater_or_equal_than_value:
      return !(v < std::get<float>(indicator.threshold));
    case IndicatorType::greater_than_variable:
      return !(v <= recorded_value(t, std::get<VariableRef>(indicator.threshold)));
    case IndicatorType::unsupported:
      break;
  }
  throw std::invalid_argument("Indicator type not supported.");
}

float Kernel::evaluate_term(const Term& term, std::int32_t t) const {
  for (const Indicator& indicator : term.indicators) {
    if (!indicator_holds(indicator, recorded_value(t, indicator.variable), t)) {
      return 0.0f;
    }
  }
  float product = term.value;
  for (const VariableRef& factor : term.variables) {
    // A factor without a recorded value is left out of the product.
    if (const GraphEntry* entry = find_recorded(t, factor)) {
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
