#!/usr/bin/env python3
"""Compares the parameters of the native module's functions with its stub.

    PYTHONPATH=build/python python3 check_native_signatures.py bindings/python/tdc/_tdc.pyi

mypy.stubtest can't compare the signatures of a pybind11 module: its functions have no
__text_signature__. pybind11 writes each signature as the first line of the docstring instead
("name(self: tdc._tdc.X, time: Optional[float] = None) -> ...", one numbered line per overload).
This check reads those lines and compares, for every function and method of tdc._tdc that the
stub declares, the parameters: their names in order, which have a default, which are keyword
only, and *args/**kwargs. Types are not compared (the two spell them differently). Exits 1
naming every function whose stub disagrees.
"""
import ast
import importlib
import re
import sys

DECORATORS_SKIPPED = {"property", "staticmethod", "classmethod", "overload"}


def split_top(text, sep=","):
    """Splits at `sep` outside brackets and quotes."""
    parts, depth, quote, current = [], 0, None, ""
    for ch in text:
        if quote:
            current += ch
            if ch == quote:
                quote = None
            continue
        if ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == sep and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def parameter_text(line, name):
    """The text between the parentheses of `name(...) -> ...`."""
    if not line.startswith(name + "("):
        return None
    depth = 0
    for i, ch in enumerate(line):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                return line[len(name) + 1:i]
    return None


def runtime_signatures(doc, name):
    """The parameter lists pybind11 wrote into the docstring of `name` (one per overload)."""
    lines = (doc or "").splitlines()
    texts = []
    if lines and lines[0].startswith(name + "("):
        texts = [parameter_text(lines[0], name)]
    elif lines and lines[0].strip() == "Overloaded function.":
        for line in lines[1:]:
            m = re.match(r"\d+\. (.*)$", line)
            if m:
                texts.append(parameter_text(m.group(1), name))
    if not texts:
        return None
    signatures = set()
    for text in texts:
        if text is None:
            return None
        params, keyword_only = [], False
        for p in split_top(text):
            if p == "*":
                keyword_only = True
                continue
            if p == "/":  # what came before is positional only
                params = [("", "posonly", d) if k == "pos" else (n, k, d) for n, k, d in params]
                continue
            if p.startswith("**"):
                params.append((p[2:].split(":")[0].strip(), "**", False))
                continue
            if p.startswith("*"):
                params.append((p[1:].split(":")[0].strip(), "*", False))
                keyword_only = True
                continue
            pname = split_top(p, ":")[0].split("=")[0].strip()
            has_default = len(split_top(p, "=")) > 1
            if pname == "self" and not params:
                continue
            if re.fullmatch(r"arg\d+", pname):
                # An argument bound without a name: pybind11 takes it by position only.
                params.append(("", "posonly", has_default))
            else:
                params.append((pname, "kw" if keyword_only else "pos", has_default))
        signatures.add(tuple(params))
    return signatures


def stub_signature(node):
    """(name, kind, has default) of each parameter of a stub's def, `self` left out."""
    a = node.args
    positional = a.posonlyargs + a.args
    first_default = len(positional) - len(a.defaults)
    params = [("", "posonly", i >= first_default) if i < len(a.posonlyargs)
              else (arg.arg, "pos", i >= first_default) for i, arg in enumerate(positional)]
    if positional and positional[0].arg in ("self", "cls"):
        params = params[1:]
    if a.vararg:
        params.append((a.vararg.arg, "*", False))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        params.append((arg.arg, "kw", default is not None))
    if a.kwarg:
        params.append((a.kwarg.arg, "**", False))
    return tuple(params)


def decorator_names(node):
    names = set()
    for d in node.decorator_list:
        if isinstance(d, ast.Name):
            names.add(d.id)
        elif isinstance(d, ast.Attribute):
            names.add(d.attr)  # x.setter, typing.overload
    return names


def stub_functions(body):
    """{name: set of signatures} of the defs in a stub's module or class body (overloads
    together; properties left out)."""
    out = {}
    for node in body:
        if not isinstance(node, ast.FunctionDef):
            continue
        decorators = decorator_names(node)
        if decorators & {"property", "setter", "deleter"}:
            continue
        out.setdefault(node.name, set()).add(stub_signature(node))
    return out


def stub_classes(tree):
    """{class name: (base names, {method: signatures})}."""
    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            bases = [b.id for b in node.bases if isinstance(b, ast.Name)]
            classes[node.name] = (bases, stub_functions(node.body))
    return classes


def stub_method(classes, cls, name):
    """The signatures of `name` on stub class `cls` or the first of its bases declaring it."""
    seen = set()
    todo = [cls]
    while todo:
        c = todo.pop(0)
        if c in seen or c not in classes:
            continue
        seen.add(c)
        bases, methods = classes[c]
        if name in methods:
            return methods[name]
        todo += bases
    return None


def shape(signature):
    return tuple((name, kind) for name, kind, _ in signature)


def agree(stub, runtime):
    """Whether the stub's signatures are the module's. Overloads in the stub may narrow: each
    has the parameters of one of the module's signatures and may leave a default out (an
    overload for the argument given); each of the module's signatures has its overload."""
    if len(stub) == 1 and len(runtime) == 1:
        return stub == runtime
    for s in stub:
        if not any(shape(s) == shape(r) and all(ds <= dr for (_, _, ds), (_, _, dr) in zip(s, r))
                   for r in runtime):
            return False
    return all(any(shape(s) == shape(r) for s in stub) for r in runtime)


def describe(signature):
    out, keyword_only = [], False
    for name, kind, default in signature:
        if kind == "kw" and not keyword_only:
            out.append("*")
            keyword_only = True
        text = {"*": "*", "**": "**"}.get(kind, "") + (name or "<positional>") + \
            ("=..." if default else "")
        if kind == "*":
            keyword_only = True
        out.append(text)
    return "(" + ", ".join(out) + ")"


def describe_all(signatures):
    return " | ".join(sorted(describe(s) for s in signatures))


def is_native_function(obj):
    return type(obj).__name__ in ("builtin_function_or_method", "instancemethod")


def compare(module, tree):
    """The disagreements between the native module and its parsed stub, and the number of
    functions compared."""
    problems = []
    compared = 0
    functions = stub_functions(tree.body)
    classes = stub_classes(tree)

    def check(path, obj, name, stub):
        nonlocal compared
        runtime = runtime_signatures(obj.__doc__, name)
        if runtime is None:
            problems.append(f"{path}: pybind11 wrote no signature into its docstring")
            return
        compared += 1
        if not agree(stub, runtime):
            problems.append(f"{path}: the stub has {describe_all(stub)}, the module "
                            f"{describe_all(runtime)}")

    for name, obj in sorted(vars(module).items()):
        if is_native_function(obj) and name in functions:
            check(f"{module.__name__}.{name}", obj, name, functions[name])
        elif isinstance(obj, type) and name in classes:
            for attr, member in sorted(vars(obj).items()):
                if not is_native_function(member):
                    continue
                stub = stub_method(classes, name, attr)
                if stub is None:
                    continue  # a name the stub lacks: mypy.stubtest reports it
                check(f"{module.__name__}.{name}.{attr}", member, attr, stub)
    return problems, compared


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    stub_path = sys.argv[1]
    with open(stub_path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), stub_path)
    module = importlib.import_module("tdc._tdc")
    problems, compared = compare(module, tree)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} function(s) of {module.__name__} whose stub disagrees",
              file=sys.stderr)
        return 1
    print(f"{compared} functions of {module.__name__}: the stub's parameters agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
