"""Sends every example of docs/openapi.yaml to the real kavod and checks the
answer against the document: the status must be documented for the route
(and be the one the example names), the Content-Type one of that response's
media types, the body valid under its schema and equal to the documented
example value where the response gives one. Every documented status of every
route must be reached by some example. So an answer the document does not
describe fails, and so does a documented answer that the node never gives.

Routes and responses marked x-auth-mode exist only in kavod --auth signatures,
routes marked x-cluster-mode only in kavod --cluster; neither is sent here.

Run inside in_netns.sh: openapi_test.py KAVOD OPENAPI_YAML"""

import json
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kavotest  # noqa: E402

try:
    import jsonschema
    import yaml
except ImportError as e:
    kavotest.skip(f"{e.name} is missing (Debian: python3-jsonschema, python3-yaml)")

METHODS = ("get", "post", "put", "delete", "head", "patch", "options")
# Seconds since the epoch differ from run to run; their type is still checked.
VARYING = {"CreatedAt", "StartTime"}

failures = []


def fail(where, message):
    failures.append(f"{where}: {message}")


def main():
    kavod, doc_path = sys.argv[1], sys.argv[2]
    with open(doc_path, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    resolver = jsonschema.RefResolver.from_schema(doc)

    if not str(doc.get("openapi", "")).startswith("3.1"):
        fail("document", f"openapi is {doc.get('openapi')!r}, not 3.1")
    # Every schema must itself be valid JSON Schema 2020-12 (OpenAPI 3.1's
    # dialect), whether or not an example reaches it.
    def schemas(node, where):
        if isinstance(node, dict):
            for key, value in node.items():
                if key == "schema":
                    yield where, value
                else:
                    yield from schemas(value, f"{where}/{key}")
        elif isinstance(node, list):
            for i, value in enumerate(node):
                yield from schemas(value, f"{where}/{i}")
    found = list(schemas(doc, "")) + [(f"/components/schemas/{n}", v)
                                      for n, v in doc.get("components", {}).get("schemas", {}).items()]
    for where, schema in found:
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.SchemaError as e:
            fail(where, f"not a valid schema: {e.message}")
    if failures:
        for line in failures:
            print("FAIL:", line)
        return 1

    def deref(obj):
        while isinstance(obj, dict) and "$ref" in obj and len(obj) == 1:
            node = doc
            for part in obj["$ref"].lstrip("#/").split("/"):
                node = node[part]
            obj = node
        return obj

    def validate(value, schema):
        errors = list(jsonschema.Draft202012Validator(schema, resolver=resolver).iter_errors(value))
        return "; ".join(e.message for e in errors)

    def check_answer(where, response, answer, example):
        for name, spec in (response.get("headers") or {}).items():
            value = answer.header(name)
            if value is None:
                if spec.get("required"):
                    fail(where, f"header {name} missing")
                continue
            if "schema" in spec and (err := validate(value, spec["schema"])):
                fail(where, f"header {name}: {err}")
        content = response.get("content")
        if not content:
            if answer.body:
                fail(where, f"documented without body, got {answer.body!r}")
            return
        ctype = answer.header("Content-Type")
        if ctype not in content:
            fail(where, f"Content-Type {ctype!r} is not one of {list(content)}")
            return
        media = content[ctype]
        schema = media["schema"]
        text = answer.body.decode("utf-8")
        if deref(schema).get("type") == "string":
            value = text
        else:
            if not text.endswith("\n") or text.endswith("\n\n"):
                fail(where, f"JSON body does not end in one line feed: {text!r}")
            try:
                value = json.loads(text)
            except ValueError:
                fail(where, f"body is not JSON: {text!r}")
                return
        if err := validate(value, schema):
            fail(where, f"body {text!r} does not match the schema: {err}")
        if example is not None and "value" in example:
            compare(where, value, example["value"], example.get("x-unordered", False))

    def compare(where, got, want, unordered=False, key=None):
        if key in VARYING:
            if not isinstance(got, int) or isinstance(got, bool):
                fail(where, f"{key} is not an integer: {got!r}")
            return
        if isinstance(want, dict):
            if not isinstance(got, dict) or list(got) != list(want):
                fail(where, f"members {list(got) if isinstance(got, dict) else got!r}, documented {list(want)}")
                return
            for k in want:
                compare(where, got[k], want[k], unordered, k)
        elif isinstance(want, list):
            if not isinstance(got, list) or len(got) != len(want):
                fail(where, f"got {got!r}, documented {want!r}")
                return
            if unordered:
                order = lambda v: json.dumps(v.get("ID") if isinstance(v, dict) else v)  # noqa: E731
                got, want = sorted(got, key=order), sorted(want, key=order)
            for g, w in zip(got, want):
                compare(where, g, w, unordered)
        elif got != want or type(got) is not type(want):
            if not (isinstance(got, (int, float)) and isinstance(want, (int, float)) and got == want):
                fail(where, f"{key or 'value'}: got {got!r}, documented {want!r}")

    reached = set()
    routes = 0
    # A mempool bound that the document's accepted transactions (275 and 266
    # bytes as the pool counts them) fit in and a third does not, so the
    # 503 example is reached.
    with kavotest.Node(kavod, args=["--mempool-max-bytes", "700"]) as node:
        for path, item in doc["paths"].items():
            # Routes and answers of the signed-writes mode: this node runs
            # without it (tests/e2e/signed_e2e_test.cpp runs them); likewise
            # the cluster mode's (tests/cluster/cluster_test.py).
            if item.get("x-auth-mode") or item.get("x-cluster-mode"):
                continue
            for method, op in item.items():
                if method not in METHODS:
                    continue
                routes += 1
                params = op.get("parameters", [])
                body_examples = (op.get("requestBody") or {}).get("content", {}).get("application/json", {}).get("examples", {})
                responses = {code: deref(r) for code, r in op["responses"].items()}
                names = []
                # Shared responses ($ref) illustrate; they name no request.
                own = [r for r in op["responses"].values() if "$ref" not in r]
                for source in [body_examples] + [p.get("examples", {}) for p in params] + [
                        m.get("examples", {}) for r in own for m in (r.get("content") or {}).values()]:
                    names += [n for n in source if n not in names]
                if not names:
                    fail(f"{method.upper()} {path}", "no example")
                for name in names:
                    where = f"{method.upper()} {path} [{name}]"
                    ext, target, query = {}, path, {}
                    for p in params:
                        ex = p.get("examples", {}).get(name)
                        if ex is None:
                            continue
                        ext.update({k: v for k, v in ex.items() if k.startswith("x-")})
                        if p["in"] == "path":
                            target = target.replace("{" + p["name"] + "}", str(ex["value"]))
                        elif p["in"] == "query":
                            query[p["name"]] = ex["value"]
                    body = None
                    if name in body_examples:
                        ex = body_examples[name]
                        ext.update({k: v for k, v in ex.items() if k.startswith("x-")})
                        body = ex["x-raw-body"] if "x-raw-body" in ex else json.dumps(
                            ex["value"], ensure_ascii=False, separators=(",", ":"))
                    for var, value in ext.get("x-path", {}).items():
                        target = target.replace("{" + var + "}", value)
                    if "{" in target:
                        fail(where, f"no value for a path variable in {target}")
                        continue
                    if query:
                        target += "?" + urllib.parse.urlencode(query)
                    # The response that shows this example, or the status it names.
                    want = ext.get("x-status")
                    example = None
                    for code, r in responses.items():
                        for m in (r.get("content") or {}).values():
                            if name in m.get("examples", {}):
                                want = want or int(code)
                                example = m["examples"][name]
                    if want is None:
                        fail(where, "no response documents this example")
                        continue
                    if "x-setup" in ext:
                        s_method, s_target, s_body = ext["x-setup"]
                        if (a := kavotest.request(kavotest.API_PORT, s_method, s_target, s_body)).status != 200:
                            fail(where, f"set-up answered {a}")
                    broken = None
                    if "x-break-file" in ext:
                        # A directory where the data file goes: the save's
                        # rename over it fails.
                        broken = node.data(ext["x-break-file"])
                        if os.path.exists(broken):
                            os.remove(broken)
                        os.mkdir(broken)
                    answer = kavotest.request(kavotest.API_PORT, method.upper(), target, body)
                    if broken:
                        os.rmdir(broken)
                    response = responses.get(str(answer.status))
                    if response is None:
                        fail(where, f"status {answer.status} is not documented ({answer})")
                        continue
                    reached.add((path, method, str(answer.status)))
                    if answer.status != want:
                        fail(where, f"status {answer.status}, documented {want} ({answer})")
                        continue
                    check_answer(where, response, answer, example)
                for code, r in responses.items():
                    if (path, method, code) not in reached and not r.get("x-unreachable") \
                            and not r.get("x-auth-mode"):
                        fail(f"{method.upper()} {path}", f"documented status {code} reached by no example")

        for case in doc.get("x-router-examples", []):
            where = f"router {case['method']} {case['target']} [{case['name']}]"
            answer = kavotest.request(kavotest.API_PORT, case["method"], case["target"])
            if answer.status != case["status"]:
                fail(where, f"status {answer.status}, documented {case['status']}")
                continue
            check_answer(where, deref({"$ref": case["response"]}), answer, None)
            if "location" in case and answer.header("Location") != case["location"]:
                fail(where, f"Location {answer.header('Location')!r}, documented {case['location']!r}")

    # The node's routes are the entries of its route list.
    routes_h = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "api", "routes.h")
    with open(routes_h, encoding="utf-8") as f:
        # The signed-writes mode's routes (kSignedRoutes) are not served here.
        served = f.read().split("kSignedRoutes")[0].count("RouteEntry{\"")
    if routes != served:
        fail("document", f"{routes} routes documented, the node has {served}")
    for line in failures:
        print("FAIL:", line)
    print(f"{routes} routes, {len(reached)} documented answers reached, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
