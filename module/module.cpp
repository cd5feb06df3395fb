#include <pybind11/pybind11.h>

#include "module/history.hpp"
#include "module/instance.hpp"
#include "module/interpreter.hpp"

namespace py = pybind11;
using brevanta::Call;
using brevanta::CallGuard;
using brevanta::Instance;
using brevanta::Ostrane;
using brevanta::Simulation;

namespace {

// pybind11 ignores a second __init__ on a live instance and returns None
// without even converting the arguments, so a failed re-initialisation would
// pass silently. This __init__ replaces pybind11's: pybind11's own __init__
// (`load`, with exactly the errors of a first construction) builds the
// simulator in a blank instance of its own, which code called back during the
// load cannot reach, and only then does the new simulator take its place in
// `self`. Nothing of `self` is held while the load runs: a handler may even
// initialise or run `self` meanwhile.
void replace_init(py::class_<Simulation>& cls) {
  const py::object load = cls.attr("__init__");
  py::options options;
  options.disable_function_signatures();
  cls.attr("__init__") = py::cpp_function(
      [load](py::handle self, py::args args, const py::kwargs& kwargs) {
        if (!Instance::is_ostrane(self.ptr())) {
          load(self, *args, **kwargs);  // pybind11's TypeError for the wrong self
          return;
        }
        const auto instance = py::reinterpret_borrow<Instance>(self);
        // Refused at once rather than after a load whose result would be dropped.
        if (instance.constructed()) {
          instance.simulation().calls.check(Call::init);
        }
        const py::type type = py::type::of<Simulation>();
        const py::object blank = type.attr("__new__")(type);
        load(blank, *args, **kwargs);
        std::unique_ptr<Ostrane> built = std::move(py::reinterpret_borrow<Instance>(blank).simulation().simulator);
        if (!instance.constructed()) {
          instance.construct(std::make_unique<Simulation>(std::move(built)));
          return;
        }
        Simulation& simulation = instance.simulation();
        const CallGuard::Scope replacing = simulation.calls.enter(Call::init);
        simulation.simulator.swap(built);
      },
      py::name("init"), py::is_method(cls), py::doc(load.doc().cast<std::string>().c_str()));
}

}  // namespace

PYBIND11_MODULE(brevanta, m) {
  m.doc() = "This is the Ostrane module";
  brevanta::register_translators();

  py::class_<Simulation> cls(m, "Ostrane");
  cls.def(py::init([](const std::string& path) {
        return std::make_unique<Simulation>(Ostrane::load(path, brevanta::check_signals));
      }))
      .def(
          "run",
          [](const Instance& self, std::int32_t steps) {
            Simulation& simulation = self.simulation();
            // Neither replaced nor run again until its result is built.
            const CallGuard::Scope running = simulation.calls.enter(Call::run);
            Ostrane& simulator = *simulation.simulator;
            simulator.run(steps, brevanta::interpreter_hooks());
            return brevanta::history_to_python(simulator.history());
          },
          py::arg("steps") = 10)
      .def("print_dependencies", [](const Instance& self, const std::string& name) {
        Simulation& simulation = self.simulation();
        // Not replaced while sys.stdout is flushed.
        const CallGuard::Scope printing = simulation.calls.enter(Call::print_dependencies);
        brevanta::flush_python_stdout();
        simulation.simulator->print_dependencies(name);
      });
  replace_init(cls);
}
