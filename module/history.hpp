#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "history/history.hpp"

namespace brevanta {

using PyHistory = pybind11::typing::List<pybind11::typing::Dict<pybind11::str, pybind11::float_>>;

// One dict per recorded time step, ascending; keys in byte-wise name order,
// each value the latest sample of that node at that step, widened to double.
PyHistory history_to_python(const History& history);

}  // namespace brevanta
