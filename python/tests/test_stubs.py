"""The type stubs describe the module as built: the same names, and for every function and
method the same parameter names, in order, as the signatures the module reports."""

import ast
import pathlib
import re

import quarrow

STUB = pathlib.Path(quarrow.__file__).with_name("__init__.pyi")


def stub_signatures():
    tree = ast.parse(STUB.read_text())
    found = {}

    def params(fn):
        a = fn.args
        return [p.arg for p in a.posonlyargs + a.args + a.kwonlyargs if p.arg != "self"]

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = params(node)
        elif isinstance(node, ast.ClassDef):
            found[node.name] = None
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not item.name.startswith("__") \
                        or isinstance(item, ast.FunctionDef) and item.name == "__init__":
                    if not any(isinstance(d, ast.Name) and d.id == "property"
                               for d in item.decorator_list):
                        found[f"{node.name}.{item.name}"] = params(item)
    return found


def module_params(obj):
    # pybind11 puts the signature first in the docstring: name(self: T, a: int = 1) -> R
    first = obj.__doc__.splitlines()[0]
    inner = first[first.index("(") + 1:first.rindex(") ->")]
    names = [re.match(r"\s*(\w+)", part).group(1) for part in inner.split(",")
             if part.strip() not in ("", "*")]
    return [n for n in names if n != "self"]


def test_stubs_match_the_module():
    stubs = stub_signatures()
    public = set(quarrow.__all__)
    assert public <= set(stubs), public - set(stubs)
    checked = 0
    for name, params in stubs.items():
        owner, _, method = name.partition(".")
        if owner not in public:
            continue
        obj = getattr(quarrow, owner)
        if method:
            obj = getattr(obj, method)
        if params is None or not hasattr(obj, "__doc__") or not obj.__doc__ \
                or ") ->" not in obj.__doc__.splitlines()[0]:
            continue
        assert module_params(obj) == params, name
        checked += 1
    assert checked >= 20
