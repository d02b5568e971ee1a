#!/usr/bin/env python3
"""The coroutine rule of docs/ARCHITECTURE.md, checked on clang's AST (clang-query-14) over the plain
build's compile commands: in every coroutine of the checkout's own code (src/, tests/, bench/, tools/),
(a) only a local (a variable or parameter of the coroutine), named or moved, is awaited, since g++ 12
destroyed a temporary inside a co_await twice, and (b) no braced initialiser is written in a coroutine
body (T{...}, {...} as an argument or return value, designated initialisers, a variable initialised
with braces), since g++ 12 mishandles the temporaries of an initialiser list there.

A translation unit is parsed when one of the checkout's own files in its preprocessed text holds a
coroutine keyword: each one whose main file does, and for each header that does, one that includes
it. Findings are kept per translation unit in the tidy cache, keyed on its preprocessed text (with
comments), its compile command, this script and the clang-query version, paths relative to the
checkout. Prints each finding once; exit status 1 on any finding or when a file could not be checked.
With --self-test, checks a planted file of cases instead and fails unless exactly its marked lines
are found. scripts/tidy.sh runs both after checking for the tools."""

import concurrent.futures
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tidy import BUILD, CACHE, ROOT, TIDY_OPTIONS, compile_arguments, relative, report  # noqa: E402

OWN_FOLDERS = ("src", "tests", "bench", "tools")
KEYWORD = re.compile(r"\bco_(await|return|yield)\b")
MACRO_WITH_KEYWORD = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(\w+)[^\n]*\bco_(await|return|yield)\b", re.MULTILINE)
LINE_MARKER = re.compile(r'^# \d+ "([^"]*)"', re.MULTILINE)
BINDING = re.compile(r'^(/[^:]+):(\d+):(\d+): note: "(\w+)" binds here$', re.MULTILINE)
SUMMARY = re.compile(r"^(\d+ match(es)?|No matches)\.?$", re.MULTILINE)

# Each match binds one name; ADVICE says what the finding's line should become.
QUERIES = [
    "set bind-root false",
    "let localVariable declRefExpr(to(varDecl(hasLocalStorage(), unless(hasType(referenceType())))))",
    'let movedLocal callExpr(callee(functionDecl(hasName("::std::move"))), argumentCountIs(1),'
    " hasArgument(0, ignoringParenImpCasts(localVariable)))",
    "let namedLocal expr(ignoringParenImpCasts(anyOf(localVariable, movedLocal)))",
    # clang 14 keeps no operand of its own in a co_await: what is awaited is the written operand, passed
    # through the promise's await_transform and an operator co_await where they exist.
    'let transformed cxxMemberCallExpr(callee(cxxMethodDecl(hasName("await_transform"))), hasArgument(0, namedLocal))',
    "let transformedOrNot expr(ignoringImplicit(anyOf(namedLocal, transformed)))",
    'let converted cxxOperatorCallExpr(hasOverloadedOperatorName("co_await"), hasArgument(0, transformedOrNot))',
    "let awaitsLocal expr(ignoringImplicit(anyOf(transformedOrNot, converted)))",
    # The awaits a coroutine makes of its own promise before its body and after it.
    'let promiseSuspend expr(ignoringImplicit(anyOf(cxxMemberCallExpr(callee(cxxMethodDecl(hasAnyName('
    '"initial_suspend", "final_suspend")))), unaryOperator(hasUnaryOperand(callExpr(callee('
    'cxxDependentScopeMemberExpr(anyOf(hasMemberName("initial_suspend"), hasMemberName("final_suspend"))))))))))',
    'match coawaitExpr(unless(has(awaitsLocal)), unless(has(promiseSuspend))).bind("awaitedTemporary")',
    # A coroutine's body is clang's coroutine statement, never a plain compound statement.
    "let coroutine functionDecl(hasBody(stmt(unless(anyOf(compoundStmt(), cxxTryStmt())))))",
    "let braced expr(anyOf(initListExpr(), cxxConstructExpr(isListInitialization())))",
    # A default argument is evaluated by the caller, outside the coroutine's body.
    'match expr(braced, forFunction(coroutine), unless(hasAncestor(parmVarDecl()))).bind("bracedInitialiser")',
    # A lambda's captures are initialised in the function that makes it, though forFunction takes the
    # lambda for their function: the captured variable's initialiser is found through the lambda.
    'match expr(braced, hasAncestor(varDecl(hasParent(lambdaExpr(forFunction(coroutine)))))).bind("bracedInitialiser")',
]
ADVICE = {
    "awaitedTemporary": "co_await of something other than a local: bind it to a local first "
                        "(auto task = f(x); co_await std::move(task);)",
    "bracedInitialiser": "braced initialiser in a coroutine body: build the value in a plain function "
                         "or with parentheses",
}


def query_arguments() -> list[str]:
    return [argument for query in QUERIES for argument in ("-c", query)]


def own_file(path: str) -> bool:
    return any(path.startswith(f"{ROOT}/{folder}/") for folder in OWN_FOLDERS)


UNITY_MEMBER = re.compile(r'^#include "([^"]+)"$', re.MULTILINE)


def unity_members(path: str) -> set[str] | None:
    """The checkout's files that a unity batch of the build compiles, or None for any other file."""
    if not (path.startswith(f"{BUILD}/") and "_unity/batch_" in path):
        return None
    members = set()
    for member in UNITY_MEMBER.findall(Path(path).read_text()):
        members.update(str(ROOT / root / member) for root in ("src", "tests") if (ROOT / root / member).is_file())
    return members


def own_files_of(entry: dict) -> set[str]:
    """The checkout's own files that a compile command compiles as its main files."""
    members = unity_members(entry["file"])
    if members is not None:
        return members
    return {entry["file"]} if own_file(entry["file"]) else set()


def preprocess(entry: dict) -> str | None:
    arguments = compile_arguments(entry)
    result = subprocess.run(["clang++-14", "-E", "-C", "-Wno-unknown-warning-option", *arguments], cwd=entry["directory"], capture_output=True,
                            text=True)
    return result.stdout if result.returncode == 0 else None


def included_own_files(preprocessed: str, directory: str) -> set[str]:
    """The checkout's own files that make up a translation unit, from its line markers."""
    paths = {os.path.normpath(os.path.join(directory, marker.group(1))) for marker in LINE_MARKER.finditer(preprocessed)}
    return {path for path in paths if own_file(path)}


def files_with_coroutines() -> set[str]:
    """The checkout's own files that hold a coroutine keyword, or use a macro of its own that does."""
    texts = {}
    for folder in OWN_FOLDERS:
        for path in (ROOT / folder).rglob("*"):
            if path.suffix in (".h", ".cpp") and "node_modules" not in path.parts and path.is_file():
                texts[str(path)] = path.read_text(errors="replace")
    macros = {match.group(1) for text in texts.values() for match in MACRO_WITH_KEYWORD.finditer(text)}
    uses = re.compile(KEYWORD.pattern + "".join(f"|\\b{name}\\b" for name in sorted(macros)))
    return {path for path, text in texts.items() if uses.search(text)}


def parse_findings(output: str) -> list[str]:
    findings = set()
    for binding in BINDING.finditer(output):
        path, line, column, name = binding.groups()
        if own_file(path) and name in ADVICE:
            findings.add(f"{relative(path)}:{line}:{column}: error: {ADVICE[name]} [coroutine-rule]")
    return sorted(findings)


def run_query(file: str, build: Path) -> tuple[list[str], bool]:
    """The file's findings and whether clang-query parsed it and ran every match."""
    result = subprocess.run(["clang-query-14", "-p", str(build), *TIDY_OPTIONS, *query_arguments(), file],
                            capture_output=True, text=True)
    matches_run = len(SUMMARY.findall(result.stdout))
    if result.returncode != 0 or matches_run != sum(query.startswith("match ") for query in QUERIES):
        sys.stderr.write((result.stderr + result.stdout)[-4000:])
        return [], False
    return parse_findings(result.stdout), True


def check(entry: dict, preprocessed: str, salt: str) -> tuple[list[str], bool]:
    digest = hashlib.sha256(salt.encode())
    digest.update(relative(" ".join(compile_arguments(entry))).encode())
    digest.update(relative(preprocessed).encode())
    key = digest.hexdigest()
    cached = CACHE / "coroutine-rule" / key[:2] / key
    if cached.exists():
        return json.loads(cached.read_text()), True
    findings, ran = run_query(entry["file"], BUILD)
    if ran:
        cached.parent.mkdir(parents=True, exist_ok=True)
        temporary = cached.with_suffix(f".{os.getpid()}.tmp")
        temporary.write_text(json.dumps(findings))
        temporary.replace(cached)
    return findings, ran


def check_tree(jobs: int) -> int:
    database = json.loads((BUILD / "compile_commands.json").read_text())
    entries = sorted((entry for entry in database if own_files_of(entry)), key=lambda entry: entry["file"])
    version = subprocess.run(["clang-query-14", "--version"], capture_output=True, text=True, check=True).stdout
    salt = version + Path(__file__).read_text()
    holding = files_with_coroutines()
    # Every unit whose own file holds a coroutine, then one unit for each header that no chosen unit
    # includes: preprocessing, which the cache key needs anyway, tells which headers a unit includes.
    chosen = [entry for entry in entries if own_files_of(entry) & holding]
    others = [entry for entry in entries if not own_files_of(entry) & holding]
    texts: dict[str, str | None] = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for entry, text in zip(chosen, pool.map(preprocess, chosen)):
            texts[entry["file"]] = text
        covered = set().union(*(included_own_files(text, entry["directory"]) for entry in chosen
                                if (text := texts[entry["file"]]) is not None))
        for start in range(0, len(others), jobs):
            if not holding - covered:
                break
            batch = others[start:start + jobs]
            for entry, text in zip(batch, pool.map(preprocess, batch)):
                included = included_own_files(text, entry["directory"]) if text is not None else set()
                if (included & holding) - covered:
                    chosen.append(entry)
                    texts[entry["file"]] = text
                    covered |= included
        readable = [entry for entry in chosen if texts[entry["file"]] is not None]
        results = list(pool.map(lambda entry: check(entry, texts[entry["file"]], salt), readable))
    findings = sorted(set().union(*(found for found, _ in results)))
    failed = sorted(relative(entry["file"]) for entry in chosen if texts[entry["file"]] is None)
    failed += [relative(entry["file"]) for entry, (_, ran) in zip(readable, results) if not ran]
    return report("coroutine rule", "clang-query-14", findings, failed, checked=len(entries),
                  passed=f"no findings in the {len(chosen)} of {len(entries)} units that hold coroutines",
                  nothing="no source of the checkout")


def self_test() -> int:
    """Checks scripts/coroutine_rule_cases.cpp, copied to a scratch folder, with a real compile command
    of core and expects a finding on exactly the lines marked `// finding`."""
    cases = ROOT / "scripts" / "coroutine_rule_cases.cpp"
    database = json.loads((BUILD / "compile_commands.json").read_text())
    template = next(entry for entry in database
                    if any(file.startswith(f"{ROOT}/src/core/") for file in own_files_of(entry)))
    flags = [argument for argument in compile_arguments(template) if argument != template["file"]]
    flags.append("-Wno-unknown-warning-option")
    with tempfile.TemporaryDirectory() as scratch:
        planted = Path(scratch) / "planted.cpp"
        planted.write_text(cases.read_text())
        result = subprocess.run(["clang-query-14", *query_arguments(), str(planted), "--", *flags],
                                cwd=template["directory"], capture_output=True, text=True)
        if result.returncode != 0:
            sys.stderr.write((result.stderr + result.stdout)[-4000:])
            print("coroutine rule self-test: clang-query-14 could not check the planted cases", file=sys.stderr)
            return 1
        found = {int(binding.group(2)) for binding in BINDING.finditer(result.stdout)
                 if binding.group(1) == str(planted)}
    lines = cases.read_text().splitlines()
    expected = {number for number, line in enumerate(lines, 1) if line.rstrip().endswith("// finding")}
    if found != expected:
        for number in sorted(expected - found):
            print(f"coroutine rule self-test: missed line {number}: {lines[number - 1].strip()}", file=sys.stderr)
        for number in sorted(found - expected):
            print(f"coroutine rule self-test: wrongly found line {number}: {lines[number - 1].strip()}",
                  file=sys.stderr)
        return 1
    print(f"coroutine rule self-test: the {len(expected)} planted faults found, nothing else")
    return 0


def main() -> int:
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    return check_tree(int(os.environ.get("KELVARA_TIDY_JOBS", os.cpu_count() or 1)))


if __name__ == "__main__":
    sys.exit(main())
