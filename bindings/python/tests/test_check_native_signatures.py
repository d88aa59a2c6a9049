"""The comparison of the native module's signatures (from pybind11's docstrings) with its stub
finds each kind of disagreement, and none where the two agree."""
import ast
import os
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_native_signatures as check  # noqa: E402

STUB = """
def version() -> str: ...
def _preset(name: str, /) -> str: ...
class Module:
    @property
    def name(self) -> str: ...
    def read(self, address: int, length: int = 1) -> bytes: ...
class Counter(Module):
    def start(self, callback: object, *, time: float | None = None) -> None: ...
    @overload
    def set(self, channels: int, volts: float) -> float: ...
    @overload
    def set(self, channels: list[int], volts: float = 0.5) -> dict[int, float]: ...
    def __exit__(self, *args: object) -> None: ...
"""

AGREEING = {
    "version": "version() -> str",
    "_preset": "_preset(arg0: str) -> str",
    "Module.read": "read(self: tdc._tdc.Module, address: int, length: int = 1) -> bytes",
    "Counter.start": "start(self: tdc._tdc.Counter, callback: Callable[[int], None], *, "
                     "time: Optional[float] = None) -> None",
    "Counter.set": "set(self: tdc._tdc.Counter, channels: int | list[int], volts: float = 0.5)"
                   " -> float | dict[int, float]",
    "Counter.__exit__": "__exit__(self: tdc._tdc.Counter, *args) -> None",
}


class _Native:
    """Stands for a pybind11 function: only its docstring is read."""

    def __init__(self, doc):
        self.__doc__ = doc


def fake_module(docs):
    module = types.ModuleType("tdc._tdc")
    classes = {}
    for path, doc in docs.items():
        if "." in path:
            cls, name = path.split(".")
            classes.setdefault(cls, {})[name] = _Native(doc)
        else:
            setattr(module, path, _Native(doc))
    for cls, members in classes.items():
        setattr(module, cls, type(cls, (), members))
    return module


@pytest.fixture(autouse=True)
def native_is_fake(monkeypatch):
    monkeypatch.setattr(check, "is_native_function", lambda obj: isinstance(obj, _Native))


def test_agreeing_signatures_pass():
    problems, compared = check.compare(fake_module(AGREEING), ast.parse(STUB))
    assert problems == []
    assert compared == len(AGREEING)


@pytest.mark.parametrize("path, doc, said", [
    ("Module.read", "read(self: M, address: int, size: int = 1) -> bytes", "Module.read"),
    ("Module.read", "read(self: M, address: int, length: int) -> bytes", "Module.read"),
    ("Module.read", "read(self: M, address: int) -> bytes", "Module.read"),
    ("Counter.start", "start(self: C, callback: F, time: Optional[float] = None) -> None",
     "Counter.start"),
    ("_preset", "_preset(name: str) -> str", "_preset"),
    ("Counter.set", "set(self: C, channels: int, volts: float) -> float", "Counter.set"),
    ("Counter.__exit__", "__exit__(self: C, arg0: object, arg1: object, arg2: object) -> None",
     "Counter.__exit__"),
    ("version", "Returns the version.", "no signature"),
], ids=["a renamed parameter", "a default dropped", "a parameter gone", "keyword-only lost",
        "a name where the module has none", "an overload's default the module lacks",
        "*args against positional arguments", "no signature in the docstring"])
def test_each_disagreement_is_named(path, doc, said):
    problems, _ = check.compare(fake_module(dict(AGREEING, **{path: doc})), ast.parse(STUB))
    assert len(problems) == 1, problems
    assert said in problems[0]


def test_overloaded_docstrings_are_read_one_per_line():
    doc = ("Overloaded function.\n\n1. f(self: X, a: int) -> None\n\nOne.\n\n"
           "2. f(self: X, a: str, *, b: int = 0) -> None\n")
    assert check.runtime_signatures(doc, "f") == {
        (("a", "pos", False),),
        (("a", "pos", False), ("b", "kw", True)),
    }
