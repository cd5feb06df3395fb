#pragma once

#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include "sim/call_guard.hpp"
#include "sim/ostrane.hpp"

namespace brevanta {

// What a Python Ostrane holds. The simulator sits behind a pointer so that a
// second __init__ on a live instance can replace it whole, once the new one
// is built: the simulator itself is never moved. The guard keeps it from
// being replaced, or run again, while a call that uses it has not returned.
struct Simulation {
  explicit Simulation(std::unique_ptr<Ostrane> built) : simulator(std::move(built)) {}

  std::unique_ptr<Ostrane> simulator;
  CallGuard calls;
};

// The Python instance a method is called on. Given `Simulation&`, pybind11
// would hand a method raw, unconstructed memory when __init__ never ran (as
// after Ostrane.__new__(Ostrane)); taking the instance lets the method check first.
class Instance : public pybind11::object {
 public:
  PYBIND11_OBJECT_DEFAULT(Instance, pybind11::object, is_ostrane)

  bool constructed() const { return holder().holder_constructed(); }

  // The constructed simulation; TypeError when __init__ has not run.
  Simulation& simulation() const {
    auto value = holder();
    if (!value.holder_constructed()) {
      throw pybind11::type_error("Ostrane.__init__() was not called on this instance");
    }
    return *static_cast<Simulation*>(value.value_ptr());
  }

  // Makes `simulation` the value of this instance, whose __init__ has not run.
  void construct(std::unique_ptr<Simulation> simulation) const {
    auto value = holder();
    pybind11::detail::initimpl::construct<pybind11::class_<Simulation>>(value, std::move(simulation), false);
  }

  static bool is_ostrane(PyObject* object) {
    return pybind11::isinstance(object, pybind11::type::of<Simulation>());
  }

 private:
  pybind11::detail::value_and_holder holder() const {
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(ptr());
    return instance->get_value_and_holder(pybind11::detail::get_type_info(typeid(Simulation)));
  }
};

}  // namespace brevanta

template <>
struct pybind11::detail::handle_type_name<brevanta::Instance> {
  static constexpr auto name = const_name("brevanta.Ostrane");
};
