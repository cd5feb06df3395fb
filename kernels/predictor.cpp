// The linear predictor: how linear, Poisson and binomial kernels read other
// nodes' values from the history.
#include <stdexcept>

#include "kernels/imitated_errors.hpp"
#include "kernels/kernel.hpp"

namespace brevanta {

float Kernel::recorded_value(std::int32_t t, const VariableRef& ref) const {
  const std::optional<float> value = find_recorded(t, ref);
  if (!value) {
    throw_missing_value();
  }
  return *value;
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

bool Kernel::indicators_hold(const Term& term, std::int32_t t) const {
  for (const Indicator& indicator : term.indicators) {
    if (!indicator_holds(indicator, recorded_value(t, indicator.variable), t)) {
      return false;
    }
  }
  return true;
}

// Every draw of a predictor-driven kernel passes here, so the common case, a
// term without indicators, takes no call.
inline float Kernel::evaluate_term(const Term& term, std::int32_t t) const {
  if (!term.indicators.empty() && !indicators_hold(term, t)) {
    return 0.0f;
  }
  float product = term.value;
  for (const VariableRef& factor : term.variables) {
    // A factor without a recorded value is left out of the product.
    if (const std::optional<float> value = find_recorded(t, factor)) {
      product *= *value;
    }
  }
  return term.intercept + product;
}

float Kernel::linear_predictor(std::int32_t t) const {
  float sum = 0.0f;
  for (const Term& term : terms_) {
    sum += evaluate_term(term, t);
  }
  return sum;
}

}  // namespace brevanta
