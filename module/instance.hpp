#pragma once

#include <pybind11/pybind11.h>

#include "sim/ostrane.hpp"

namespace brevanta {

// The Python instance a method is called on. Given `Ostrane&`, pybind11 would
// hand a method raw, unconstructed memory when __init__ never ran (as after
// Ostrane.__new__(Ostrane)); taking the instance lets the method check first.
class Instance : public pybind11::object {
 public:
  PYBIND11_OBJECT_DEFAULT(Instance, pybind11::object, is_ostrane)

  // The constructed simulator; TypeError when __init__ has not run.
  Ostrane& simulator() const {
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(ptr());
    auto holder = instance->get_value_and_holder(pybind11::detail::get_type_info(typeid(Ostrane)));
    if (!holder || !holder.holder_constructed()) {
      throw pybind11::type_error("Ostrane.__init__() was not called on this instance");
    }
    return *static_cast<Ostrane*>(holder.value_ptr());
  }

 private:
  static bool is_ostrane(PyObject* object) {
    return pybind11::isinstance(object, pybind11::type::of<Ostrane>());
  }
};

}  // namespace brevanta

template <>
struct pybind11::detail::handle_type_name<brevanta::Instance> {
  static constexpr auto name = const_name("brevanta.Ostrane");
};
