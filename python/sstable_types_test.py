"""Tests that the binding documents its API for help() and type checkers:
every public class, method and function has a docstring and annotated
arguments and result, and the package carries the py.typed marker."""

import inspect
import os
import pydoc

import pytest

import sstable

PUBLIC_DUNDERS = {"__init__", "__getitem__", "__contains__", "__len__",
                  "__iter__", "__enter__", "__exit__"}


def public_callables():
    """(name, object) of every public function, class and class member."""
    for name in sstable.__all__:
        obj = getattr(sstable, name)
        yield name, obj
        if not inspect.isclass(obj) or issubclass(obj, BaseException):
            continue
        for member, value in vars(obj).items():
            if member.startswith("_") and member not in PUBLIC_DUNDERS:
                continue
            if isinstance(value, property):
                value = value.fget
            if callable(value):
                yield "%s.%s" % (name, member), value


CALLABLES = list(public_callables())


@pytest.mark.parametrize("name, obj", CALLABLES,
                         ids=[name for name, _ in CALLABLES])
def test_documented_and_annotated(name, obj):
    assert inspect.getdoc(obj), name
    if inspect.isclass(obj):
        return
    signature = inspect.signature(obj)
    for parameter in signature.parameters.values():
        if parameter.name == "self":
            continue
        assert parameter.annotation is not inspect.Parameter.empty, (
            name, parameter.name)
    assert signature.return_annotation is not inspect.Signature.empty, name


@pytest.mark.parametrize("cls, shown", [
    (sstable.Table, ["key: Union[bytes, bytearray, memoryview]",
                     "-> Optional[bytes]", "reverse: bool",
                     "-> Iterator[Tuple[bytes, bytes]]"]),
    (sstable.ShardWriter, ["shards: int", "set_id: int",
                           "policy: Optional[str]"]),
    (sstable.Builder, ["codec: Union[str, int, NoneType]",
                       "memory_limit: Optional[int]"]),
])
def test_help_shows_argument_types(cls, shown):
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    for part in shown:
        assert part in text


def test_package_is_marked_typed():
    here = os.path.dirname(sstable.__file__)
    assert os.path.isfile(os.path.join(here, "py.typed"))


def test_version_is_the_packages():
    # The source tree's pyproject.toml, beside this test (the installed
    # package is tested from the same tree).
    import tomllib
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(root, "pyproject.toml"), "rb") as f:
        assert sstable.__version__ == tomllib.load(f)["project"]["version"]
