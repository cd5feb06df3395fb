"""Prints, one a line, the requirements that the running interpreter's environment does not
satisfy yet among those chosen from ./pyproject.toml and those given as arguments:

    python scripts/requirements.py [--build] [--group NAME]... [--extra NAME]... [--all-extras] [REQUIREMENT]...

--build chooses the build system's requirements, --group a dependency group, --extra an
optional-dependency extra, --all-extras every one of them. A requirement counts as satisfied when the installed version
matches and so, recursively, do its own dependencies (with the extras it names). Without
the `packaging` library nothing can be checked, so every chosen requirement is printed.
"""

import argparse
import importlib.metadata
import sys
import tomllib


def chosen(pyproject: dict, build: bool, groups: list[str], extras: list[str]) -> list[str]:
    """The requirements of pyproject.toml's build system, groups and extras, in that order."""
    listed = list(pyproject["build-system"]["requires"]) if build else []
    for group in groups:
        listed += pyproject["dependency-groups"][group]
    for extra in extras:
        listed += pyproject["project"]["optional-dependencies"][extra]
    return list(dict.fromkeys(listed))


def missing(requirements: list[str]) -> list[str]:
    """Those of the requirements that the environment does not satisfy."""
    try:
        from packaging.requirements import Requirement
    except ImportError:
        return requirements
    # Installed distributions, with extras, whose dependencies are satisfied or
    # are being checked further up (dependencies can form cycles).
    good: set[tuple[str, frozenset[str]]] = set()

    def applies(requirement: Requirement, extras: set[str]) -> bool:
        marker = requirement.marker
        return marker is None or any(marker.evaluate({"extra": extra}) for extra in ["", *extras])

    def satisfied(requirement: Requirement) -> bool:
        try:
            distribution = importlib.metadata.distribution(requirement.name)
        except importlib.metadata.PackageNotFoundError:
            return False
        if not requirement.specifier.contains(distribution.version, prereleases=True):
            return False
        key = (distribution.metadata["Name"].lower(), frozenset(requirement.extras))
        if key in good:
            return True
        good.add(key)
        dependencies = (Requirement(text) for text in distribution.requires or [])
        if all(satisfied(dependency) for dependency in dependencies if applies(dependency, requirement.extras)):
            return True
        good.discard(key)
        return False

    return [text for text in requirements if applies(Requirement(text), set()) and not satisfied(Requirement(text))]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="store_true", help="the build system's requirements")
    parser.add_argument("--group", action="append", default=[], help="a dependency group")
    parser.add_argument("--extra", action="append", default=[], help="an optional-dependency extra")
    parser.add_argument("--all-extras", action="store_true", help="every optional-dependency extra")
    parser.add_argument("requirements", nargs="*", help="more requirements, as pip takes them")
    args = parser.parse_args(argv)
    try:
        with open("pyproject.toml", "rb") as f:
            pyproject = tomllib.load(f)
        extras = list(pyproject["project"]["optional-dependencies"]) if args.all_extras else args.extra
        listed = chosen(pyproject, args.build, args.group, extras)
    except (OSError, tomllib.TOMLDecodeError) as error:
        print(f"pyproject.toml: {error}", file=sys.stderr)
        return 2
    except KeyError as error:
        print(f"pyproject.toml: no {error} among the requirements it lists", file=sys.stderr)
        return 2
    for text in missing([*listed, *args.requirements]):
        print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
