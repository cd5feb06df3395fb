"""The Python face of the module: import, class, argument conversion, results."""

import copy
import glob
import os
import pickle
import shutil
import subprocess
from decimal import Decimal
from fractions import Fraction

import pytest

import brevanta

ONE_NODE = "a:\n  kernel: {type: constant, value: 0.1}\n  dependencies:\n"


@pytest.fixture
def sim(config):
    return brevanta.Ostrane(config(ONE_NODE))


def test_module_docstring_and_contents():
    assert brevanta.__doc__ == "This is the Ostrane module"
    assert brevanta.Ostrane.__module__ == "brevanta"
    assert brevanta.Ostrane.__doc__ is None
    public = {name for name in vars(brevanta.Ostrane) if not name.startswith("_")}
    assert public == {"run", "print_dependencies"}


@pytest.mark.parametrize(
    "method, signature",
    [
        ("__init__", "__init__(self: brevanta.Ostrane, arg0: str) -> None"),
        ("run", "run(self: brevanta.Ostrane, steps: int = 10) -> list[dict[str, float]]"),
        ("print_dependencies", "print_dependencies(self: brevanta.Ostrane, arg0: str) -> None"),
    ],
)
def test_method_signatures(method, signature):
    assert getattr(brevanta.Ostrane, method).__doc__.rstrip("\n") == signature


@pytest.mark.parametrize(
    "kind", [str, str.encode, lambda s: bytearray(s.encode())], ids=["str", "bytes", "bytearray"]
)
def test_path_and_name_accept_str_bytes_bytearray(config, capfd, kind):
    path = config("é:\n  kernel: {type: constant, value: 2}\n  dependencies: {1: [é]}\n")
    sim = brevanta.Ostrane(kind(path))
    assert sim.run(0)[-1] == {"é": 2.0}
    sim.print_dependencies(kind("é"))
    assert capfd.readouterr().out == "Dependencies for é:\n  Time step 1: é \n"


@pytest.mark.parametrize("path", [42, None, 1.5], ids=["int", "None", "float"])
def test_path_of_another_type_is_refused(path):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        brevanta.Ostrane(path)


def test_string_parameters_are_positional_only(config, sim):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        brevanta.Ostrane(arg0=config(ONE_NODE))
    with pytest.raises(TypeError, match=r"print_dependencies\(\): incompatible function arguments"):
        sim.print_dependencies(arg0="a")
    with pytest.raises(TypeError):
        sim.print_dependencies(name="a")


def test_run_default_and_keyword(config):
    path = config(ONE_NODE)
    assert len(brevanta.Ostrane(path).run()) == len(brevanta.Ostrane(path).run(10)) == 6 + 11
    assert len(brevanta.Ostrane(path).run(steps=3)) == len(brevanta.Ostrane(path).run(3)) == 6 + 4


class Index:
    def __index__(self):
        return 2


@pytest.mark.parametrize(
    "steps, maps",
    [
        (Index(), 6 + 3),
        (Decimal(3), 6 + 4),
        (Fraction(7, 2), 6 + 4),  # int() truncates to 3
        (-1, 6),
        (-(2**31), 6),
    ],
    ids=["__index__", "Decimal", "Fraction", "minus-one", "int32-min"],
)
def test_steps_conversions_accepted(sim, steps, maps):
    assert len(sim.run(steps)) == maps


@pytest.mark.parametrize(
    "steps", [3.0, "3", None, 2**31, -(2**31) - 1], ids=["float", "str", "None", "int32-max+1", "int32-min-1"]
)
def test_steps_conversions_refused_without_touching_the_simulator(sim, steps):
    with pytest.raises(TypeError, match=r"run\(\): incompatible function arguments"):
        sim.run(steps)
    # Nothing was appended and the clock did not move.
    history = sim.run(0)
    assert len(history) == 7


def test_self_must_be_an_ostrane(config, sim):
    with pytest.raises(TypeError):
        brevanta.Ostrane.run(object(), 0)

    class Sub(brevanta.Ostrane):
        pass

    assert Sub(config(ONE_NODE)).run(0)[-1] == {"a": 0.10000000149011612}


def test_instance_without_init_is_refused():
    # __new__ alone leaves no simulator behind the instance.
    bare = brevanta.Ostrane.__new__(brevanta.Ostrane)
    for call in (bare.run, lambda: bare.print_dependencies("a")):
        with pytest.raises(TypeError, match=r"^Ostrane.__init__\(\) was not called on this instance$"):
            call()


def test_no_dynamic_attributes_and_no_copies(sim):
    with pytest.raises(AttributeError):
        sim.extra = 1
    assert not hasattr(sim, "__dict__")
    for duplicate in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            duplicate(sim)


@pytest.mark.parametrize(
    "text, steps, error, message",
    [
        ("a: {kernel: {type: bogus}, dependencies: }\n", 0, ValueError, "Kernel type not supported: bogus"),
        ("a: {kernel: {type: constant}, dependencies: }\n", 0, RuntimeError, 'first invalid key: "value"'),
        ("a: {kernel: {type: uniform, sample_domain: []}, dependencies: }\n", 0, RuntimeError,
         "sample_domain is not set for uniform kernel"),
        # A factor inside an indicator that has no value at the time step read.
        ("a:\n  kernel:\n    type: linear\n    sample_domain: [0]\n    lower_bound: 0\n    upper_bound: 1\n"
         "    terms: [{indicators: [{variable: {7: a}, type: equal_to, threshold: 0}]}]\n  dependencies:\n",
         0, IndexError, "unordered_map::at: key not found"),
        ("", 2**31 - 1, OverflowError, "2147483647"),
    ],
    ids=["invalid_argument", "yaml-cpp", "runtime_error", "out_of_range", "overflow_error"],
)
def test_exception_translation(config, text, steps, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(")):
        brevanta.Ostrane(config(text)).run(steps)


def test_missing_file_and_directory_and_nul_byte(tmp_path):
    with pytest.raises(RuntimeError, match="bad file"):
        brevanta.Ostrane(str(tmp_path / "missing.yaml"))
    with pytest.raises(RuntimeError, match="bad file"):
        brevanta.Ostrane(str(tmp_path))
    (tmp_path / "a").write_text("a: {kernel: {type: constant, value: 1}, dependencies: }\n")
    # The path up to the NUL names a valid file: it must not be opened instead.
    with pytest.raises(ValueError, match="NUL"):
        brevanta.Ostrane(str(tmp_path / "a") + "\0b")


def test_keys_in_bytewise_order_and_values_widened_exactly(config):
    text = "".join(
        f"{name}: {{kernel: {{type: constant, value: {value}}}, dependencies: }}\n"
        for name, value in [("aa", 0.1), ("a", 1e-45), ("é", 3.4028234663852886e38), ("B", -0.0),
                            ("_", 16777217), ("1", 2.5)]
    )
    history = brevanta.Ostrane(config(text)).run(0)
    assert len(history) == 7
    for step in history:
        assert list(step) == ["1", "B", "_", "a", "aa", "é"]
        assert all(type(value) is float for value in step.values())
        assert step == {
            "1": 2.5,
            "B": -0.0,
            "_": 16777216.0,  # the nearest single-precision value
            "a": 1.401298464324817e-45,  # the smallest subnormal
            "aa": 0.10000000149011612,
            "é": 3.4028234663852886e38,
        }


@pytest.mark.loader_tolerates("a file that is not UTF-8")
def test_name_that_is_not_utf8_fails_the_conversion(config):
    sim = brevanta.Ostrane(config(b"a\xff: {kernel: {type: constant, value: 1}, dependencies: }\n"))
    with pytest.raises(UnicodeDecodeError):
        sim.run(0)


def python_311():
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    found = sorted(glob.glob(os.path.join(root, "versions", "3.11.*", "bin", "python3.11")))
    return found[-1] if found else None


def test_import_under_another_python_is_refused(tmp_path):
    interpreter = python_311()
    if interpreter is None:
        pytest.skip("no Python 3.11 under pyenv")
    shutil.copy(brevanta.__file__, tmp_path / "brevanta.so")
    result = subprocess.run(
        [interpreter, "-c", "import brevanta"], cwd=tmp_path, capture_output=True, text=True,
        env={key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "PYTHONHOME")},
    )
    assert result.returncode != 0
    assert (
        "ImportError: Python version mismatch: module was compiled for Python 3.12, "
        "but the interpreter version is incompatible: 3.11"
    ) in result.stderr
