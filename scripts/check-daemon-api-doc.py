#!/usr/bin/env python3
"""Checks that docs/daemon-api.md lists exactly the routes the control server registers.

The routes are read from the registration calls in subprocess/vendral_subprocess/api.cc
(`s.Get(...)`, `s.Post(...)`, `s.Delete(...)`), whose paths are string literals joined with `+`
to constants of that file (`kDaemonPath`, `peer`); each capture group is a path parameter. The
documented routes are the `### \`METHOD /path\`` headings of the page, whose `:name` parts are
path parameters. The catch-all `.*` routes (unknown paths) are left out.

    check-daemon-api-doc.py API_CC DOC       exit 1, naming each difference
"""
import re
import sys

CALL = re.compile(r'\bs\.(Get|Post|Delete)\(\s*([^,]+?),\s*(?:Recover|not_found|\[)', re.S)
CONST = re.compile(r'(?:const\s+)?std::string\s+(\w+)\s*=\s*([^;]+);')
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
HEADING = re.compile(r'^### `(GET|POST|DELETE) (/\S*)`\s*$', re.M)


def evaluate(expr, consts):
    """The text of a `+`-joined expression of literals and known constants, or None."""
    out = ''
    for part in expr.split('+'):
        part = part.strip()
        m = LITERAL.fullmatch(part)
        if m:
            out += m.group(1)
        elif part in consts:
            out += consts[part]
        else:
            return None
    return out


def registered(source):
    consts = {}
    for name, expr in CONST.findall(source):
        value = evaluate(expr, consts)
        if value is not None:
            consts[name] = value
    routes, unread = set(), []
    for method, expr in CALL.findall(source):
        path = evaluate(expr, consts)
        if path is None:
            unread.append(f'{method.upper()} {expr.strip()}')
            continue
        if path == '.*':
            continue
        routes.add((method.upper(), path.replace('([^/]*)', ':*')))
    return routes, unread


def documented(page):
    return {(m, re.sub(r':\w+', ':*', p)) for m, p in HEADING.findall(page)}


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding='utf-8') as f:
        code, unread = registered(f.read())
    with open(sys.argv[2], encoding='utf-8') as f:
        doc = documented(f.read())
    problems = [f'{sys.argv[1]}: cannot read the path of route {u}' for u in unread]
    problems += [f'{m} {p} is registered but not documented in {sys.argv[2]}' for m, p in sorted(code - doc)]
    problems += [f'{m} {p} is documented in {sys.argv[2]} but not registered' for m, p in sorted(doc - code)]
    if not code:
        problems.append(f'{sys.argv[1]}: no route found')
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
