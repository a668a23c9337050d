"""The type stub installed beside the module: it names the same functions and types as the module,
and the methods it declares on a type are that type's."""
import ast
import os

import halvek


def stub():
    path = os.path.join(os.path.dirname(halvek.__file__), "halvek.pyi")
    assert os.path.isfile(path), "no stub beside " + halvek.__file__
    with open(path) as f:
        return ast.parse(f.read())


def defined(body, kind):
    return {node.name: node for node in body if isinstance(node, kind)}


def test_the_stub_names_what_the_module_has():
    tree = stub()
    functions = defined(tree.body, ast.FunctionDef)
    module_functions = {n for n in dir(halvek) if type(getattr(halvek, n)).__name__ == "builtin_function_or_method"}
    assert set(functions) == module_functions

    classes = defined(tree.body, ast.ClassDef)
    module_types = {n for n in dir(halvek) if isinstance(getattr(halvek, n), type)}
    assert set(classes) - {"types"} == module_types

    # the types of halvek.types, "halvek.<Name>" declared by <Name>
    declared = defined(classes["types"].body, ast.ClassDef)
    registered = {n.removeprefix("halvek."): getattr(halvek.types, n) for n in dir(halvek.types)
                  if not n.startswith("__")}
    assert set(declared) == set(registered)
    for name, node in declared.items():
        for method in defined(node.body, ast.FunctionDef):
            assert hasattr(registered[name], method), (name, method)
