"""The bridge's real answers held against its description, docs/openapi.yaml.

An answer fits when its status is described for its operation, every header the response
describes as required is there, every described header's value fits its schema, no header is
there that the response does not describe (framing aside), and its body fits the schema of
its content type: a JSON body where it parses as JSON, otherwise its text (the bridge labels
error texts and empty bodies application/json too). A response without content has no body.
"""
import json
import os

import yaml
from jsonschema import Draft202012Validator, RefResolver

DESCRIPTION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "openapi.yaml")

# What HTTP itself puts on an answer, which the description leaves out.
FRAMING = {"content-length", "transfer-encoding", "connection", "keep-alive"}


class Contract:
    def __init__(self, path=DESCRIPTION):
        with open(path) as f:
            self.document = yaml.safe_load(f)
        self.resolver = RefResolver.from_schema(self.document)

    def resolve(self, node):
        while "$ref" in node:
            node = self.resolver.resolve(node["$ref"])[1]
        return node

    def fits(self, schema, value):
        """Where VALUE breaks SCHEMA (references into the description resolved), or nothing."""
        validator = Draft202012Validator(schema, resolver=self.resolver)
        return [error.message for error in validator.iter_errors(value)]

    def problems(self, method, path, status, headers, body):
        """What in the answer (status, headers by lower-case name, body bytes) to METHOD PATH
        the description does not allow; empty when it fits."""
        operation = self.document["paths"].get(path, {}).get(method.lower())
        if operation is None:
            return [f"{method} {path} is not described"]
        response = operation["responses"].get(str(status))
        if response is None:
            return [f"{method} {path}: status {status} is not described"]
        response = self.resolve(response)
        found = []
        described = {name.lower(): self.resolve(header) for name, header in response.get("headers", {}).items()}
        for name, header in described.items():
            if name not in headers:
                if header.get("required"):
                    found.append(f"no {name} header")
                continue
            for value in headers[name]:
                found += [f"{name}: {why}" for why in self.fits(header["schema"], value)]
        extra = set(headers) - set(described) - FRAMING - {"content-type"}
        found += [f"{name} is not described for {status}" for name in sorted(extra)]

        content = response.get("content")
        media = headers.get("content-type", [""])[0].split(";")[0].strip()
        if content is None:
            if body or media:
                found.append(f"{status} describes no body, the answer has {len(body)} bytes of {media or 'no type'}")
            return found
        if media not in content:
            return found + [f"content type {media or 'none'} is not one of {sorted(content)}"]
        text = body.decode("utf-8", errors="replace")
        value = text
        if media == "application/json":
            try:
                value = json.loads(text)
            except ValueError:
                pass
        return found + [f"body: {why}" for why in self.fits(content[media].get("schema", {}), value)]
