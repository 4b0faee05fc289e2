"""docs/openapi.yaml against what says the same elsewhere: the JavaScript client's ClientState
and the program's version."""
import os
import re

import yaml

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def read(path):
    with open(os.path.join(ROOT, path)) as f:
        return f.read()


def description():
    return yaml.safe_load(read("docs/openapi.yaml"))


def typescript(schema):
    """The TypeScript type of the values that SCHEMA describes."""
    if schema["type"] == "array":
        return typescript(schema["items"]) + "[]"
    return {"integer": "number"}.get(schema["type"], schema["type"])


def declared_members(interface):
    """(name, optional, type) of each member of INTERFACE in the client's declarations."""
    block = re.search(r"export interface " + interface + r" \{\n(.*?)\n\}", read("sdk/js/korrin-client.d.ts"),
                      re.S).group(1)
    return [(name, optional == "?", kind) for name, optional, kind
            in re.findall(r"^\s*(\w+)(\??):\s*([^;]+);", block, re.M)]


def test_client_state_is_the_javascript_clients():
    schema = description()["components"]["schemas"]["ClientState"]
    members = declared_members("ClientState")
    assert [name for name, _, _ in members] == list(schema["properties"]), "the same fields, in the same order"
    for name, optional, kind in members:
        described = schema["properties"][name]
        assert (name in schema["required"]) != optional, f"{name}: required in both or optional in both"
        assert typescript(described) == kind, f"{name}: {kind} in the client, {described['type']} in the description"


def test_version_is_the_programs():
    version = re.search(r"project\(korrin-client VERSION ([0-9.]+)", read("CMakeLists.txt")).group(1)
    assert description()["info"]["version"] == version


def declared_union(name):
    """The string literals of the type alias NAME in the client's declarations."""
    body = re.search(r"export type " + name + r" =(.*?);", read("sdk/js/korrin-client.d.ts"), re.S).group(1)
    return re.findall(r'"([^"]+)"', body)


def test_diagnostics_report_is_the_javascript_clients():
    schemas = description()["components"]["schemas"]
    assert declared_union("DiagnosticsVerdict") == schemas["Diagnostics"]["properties"]["verdict"]["enum"]
    for interface in ("Certificate", "PrinterCall", "DiagnosticsWarning"):
        schema, members = schemas[interface], declared_members(interface)
        assert [name for name, _, _ in members] == list(schema["properties"]), f"{interface}: the same fields"
        for name, optional, _ in members:
            assert (name in schema["required"]) != optional, f"{interface}.{name}: required in both or neither"
    step = re.search(r'name: ((?:"\w+" \| )*"\w+");', read("sdk/js/korrin-client.d.ts")).group(1)
    assert re.findall(r'"(\w+)"', step) == schemas["DiagnosticsStep"]["properties"]["name"]["enum"]
