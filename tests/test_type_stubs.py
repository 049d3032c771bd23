"""The type stubs against the signature lines of the native classes and
functions. The built modules' callables carry their signatures only in their
`__doc__` (for example "Logger.info(self, str msg, int fg_color=-1, ...)"),
which stubtest cannot read: parameter names, order and defaults are compared
here, while `make test` runs stubtest for everything else."""

from __future__ import annotations

import ast
import importlib
import re
from pathlib import Path

import pytest

STUBBED = ["tarsk.pontil.pontil", "tarsk.ringel.ringel", "tarsk.utils.dravel.dravel"]

# "Class.method(params) -> result", "Class(params)" or "function(params)".
SIGNATURE_LINE = re.compile(r"^(?:\w+\.)?(?P<name>\w+)\((?P<params>.*)\)(?: -> .*)?$")


def documented_parameters(doc: str | None) -> list[str] | None:
    """The parameters of a signature line as "name" or "name=default"
    ("*name" for a star parameter, "*" before keyword-only ones), types
    dropped; None for other docs."""
    match = SIGNATURE_LINE.match((doc or "").split("\n", 1)[0])
    if match is None:
        return None
    parameters = []
    for text in filter(None, match["params"].split(", ")):
        declaration, equals, default = text.partition("=")
        parameters.append(declaration.split()[-1] + equals + default)
    return parameters


def stub_parameters(function: ast.FunctionDef | ast.AsyncFunctionDef) -> list[str]:
    arguments = function.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    parameters = [argument.arg + ("" if default is None else "=" + ast.unparse(default))
                  for argument, default in zip(positional, defaults)]
    if arguments.vararg:
        parameters.append("*" + arguments.vararg.arg)
    elif arguments.kwonlyargs:
        parameters.append("*")
    parameters += [argument.arg + ("" if default is None else "=" + ast.unparse(default))
                   for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults)]
    if arguments.kwarg:
        parameters.append("**" + arguments.kwarg.arg)
    return parameters


def stub_definitions(module_name: str):
    """(runtime object, stub function, what) for every function of a stub,
    constructors paired with their class."""
    module = importlib.import_module(module_name)
    stub = ast.parse(Path(module.__file__).with_name(module_name.rsplit(".", 1)[1] + ".pyi").read_text())
    for node in stub.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            yield getattr(module, node.name), node, node.name
        elif isinstance(node, ast.ClassDef):
            cls = getattr(module, node.name)
            for member in node.body:
                if isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    constructor = member.name in ("__new__", "__init__") and documented_parameters(cls.__doc__)
                    runtime = cls if constructor else cls.__dict__.get(member.name)
                    yield runtime, member, f"{node.name}.{member.name}"


CASES = {what: (runtime, function) for name in STUBBED for runtime, function, what in stub_definitions(name)
         if documented_parameters(getattr(runtime, "__doc__", None)) is not None}


def test_the_native_callables_with_signature_lines_are_all_compared():
    assert {"Logger.__new__", "Logger.info", "DefaultLogger.flush", "SyncDispatcher.__init__", "TarskPipe.close",
            "AsyncQueue.shutdown", "AsyncDispatcher._AsyncDispatcher__reader", "setup_socket",
            "SPSCQueue.push"} <= CASES.keys()


@pytest.mark.parametrize("what", CASES)
def test_stub_parameters_match_the_signature_line(what):
    runtime, function = CASES[what]
    documented = documented_parameters(runtime.__doc__)
    stubbed = stub_parameters(function)
    if documented[:1] != ["self"]:  # constructors and module functions
        stubbed = [parameter for parameter in stubbed if parameter not in ("self", "cls")]
    assert stubbed == documented
