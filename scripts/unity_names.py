#!/usr/bin/env python3
"""The unity batches' rule of docs/ARCHITECTURE.md: no two members of one batch (the generated files
that `kelvara_unity_batches` writes, named by the plain build's compile commands) define the same
file-local name. A file-local name is one declared at namespace scope in an anonymous namespace (a
function, constant, variable, type or `using` alias), a `static` function or variable, or a `const`
or `constexpr` variable outside one. Two such names in one batch are one scope: the same signature
does not compile, and a different one becomes an overload that a call may bind to silently.

The members are read as text, without a compiler: comments, literals and preprocessor lines are set
aside and the braces followed, so the check costs a second. Prints each finding once; exit status 1
on any. With --self-test, checks the planted batch of scripts/unity_names_cases/ instead and fails
unless exactly its lines marked `// finding` are found. scripts/tidy.sh runs both."""

import json
import re
import sys
from collections import defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from coroutine_rule import unity_members  # noqa: E402
from tidy import BUILD, ROOT, relative, report  # noqa: E402

TOKEN = re.compile(r"""
    (?P<raw>R"(?P<delimiter>[^(\s]*)\(.*?\)(?P=delimiter)")
  | (?P<string>"(?:\\.|[^"\\\n])*")
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<char>'(?:\\.|[^'\\\n])+')
  | (?P<word>[A-Za-z_]\w*)
  | (?P<scope>::)
  | (?P<newline>\n)
  | (?P<space>[ \t\r\f\v]+|\\\n)
  | (?P<mark>.)
""", re.VERBOSE | re.DOTALL)
CLASS_KEYS = {"struct", "class", "union", "enum"}
# Names meant as one overload set across files: the test framework finds a type's printer by this
# name, in the type's own namespace.
OVERLOAD_SETS = {"PrintTo"}
OPENING = {"(": ")", "[": "]", "<": ">"}


def tokens(text: str) -> list[tuple[str, int]]:
    """The words, scope marks and punctuation of `text` with their lines; preprocessor lines left out."""
    result: list[tuple[str, int]] = []
    line = 1
    line_start = True
    in_directive = False
    for match in TOKEN.finditer(text):
        kind = match.lastgroup
        value = match.group()
        if kind == "newline":
            line += 1
            line_start = True
            in_directive = False
            continue
        if kind in ("space", "comment"):
            line += value.count("\n")
            continue
        if line_start and value == "#":
            in_directive = True
        line_start = False
        if not in_directive:
            result.append(("literal" if kind in ("raw", "string", "number", "char") else value, line))
        line += value.count("\n")
    return result


def top_level(declaration: list[tuple[str, int]]) -> list[tuple[int, str]]:
    """The positions and texts of a declaration's tokens outside parentheses, brackets and, before
    its initialiser, template arguments."""
    depth = 0
    angles = 0
    initialised = False
    result = []
    for position, (text, _) in enumerate(declaration):
        if text in ("(", "["):
            depth += 1
        elif text in (")", "]"):
            depth -= 1
        elif depth == 0 and text == "<" and not initialised:
            angles += 1
        elif depth == 0 and text == ">" and angles > 0:
            angles -= 1
        elif depth == 0 and angles == 0:
            initialised = initialised or text == "="
            result.append((position, text))
    return result


def is_macro_call(words: list[str]) -> bool:
    """Whether a declaration starts as a macro's call does: an upper-case name and its arguments."""
    return len(words) > 1 and is_word(words[0]) and words[0].isupper() and words[1] == "("


def without_templates(declaration: list[tuple[str, int]]) -> list[tuple[str, int]]:
    """The declaration without `template <...>` heads and `[[...]]` attributes."""
    result = []
    skipping = 0
    index = 0
    while index < len(declaration):
        text = declaration[index][0]
        if text == "template" and index + 1 < len(declaration) and declaration[index + 1][0] == "<":
            skipping = 0
            index += 1
            while index < len(declaration):
                skipping += {"<": 1, ">": -1}.get(declaration[index][0], 0)
                index += 1
                if skipping == 0:
                    break
            continue
        if text == "[" and index + 1 < len(declaration) and declaration[index + 1][0] == "[":
            while index < len(declaration) and not (declaration[index][0] == "]" and index > 0
                                                    and declaration[index - 1][0] == "]"):
                index += 1
            index += 1
            continue
        result.append(declaration[index])
        index += 1
    return result


def is_word(text: str) -> bool:
    return bool(re.fullmatch(r"[A-Za-z_]\w*", text))


def declared_name(declaration: list[tuple[str, int]], anonymous: bool) -> tuple[str, int] | None:
    """The file-local name a namespace-scope declaration defines and its line, or None."""
    declaration = without_templates(declaration)
    if not declaration:
        return None
    words = [text for text, _ in declaration]
    first = words[0]
    if is_macro_call(words):
        return None  # TEST, Q_DECLARE_METATYPE, ...
    if first == "using":
        if anonymous and len(words) > 2 and is_word(words[1]) and words[2] == "=":
            return declaration[1]
        return None
    if first == "typedef":
        named = [token for token in declaration if is_word(token[0])]
        return named[-1] if anonymous and named else None
    if first in ("static_assert", "extern", "friend", "asm"):
        return None
    outside = top_level(declaration)
    outside_words = [text for _, text in outside]
    local = anonymous or "static" in outside_words
    for position, text in outside:
        if text in CLASS_KEYS and position + 1 < len(declaration):
            following = [token for token in declaration[position + 1:]
                         if token[0] not in ("class", "struct", "final", "alignas")]
            body = "{" in outside_words
            if anonymous and body and following and is_word(following[0][0]):
                return following[0]
            return None
    # The declarator's name: the last word before its parameters, initialiser or end.
    for index, (position, text) in enumerate(outside):
        if text in ("(", "=", "{", ";", ",", ":") or (text == "[" and index > 0):
            if index == 0:
                return None
            before_position, before = outside[index - 1]
            qualified = before_position > 0 and declaration[before_position - 1][0] == "::"
            if not is_word(before) or qualified or before == "operator" or before in ("const", "constexpr"):
                return None
            is_variable = text != "("
            if local or (is_variable and ("const" in outside_words[:index] or "constexpr" in outside_words[:index])
                         and "inline" not in outside_words and "extern" not in outside_words):
                return declaration[before_position]
            return None
    return None


def file_local_names(text: str) -> list[tuple[str, int]]:
    """The file-local names `text` defines at namespace scope, with their lines."""
    scopes: list[str] = []  # "anonymous", "named" or "block"
    declaration: list[tuple[str, int]] = []
    block_head: list[list[tuple[str, int]]] = []
    found: list[tuple[str, int]] = []
    items = tokens(text)
    index = 0

    def at_namespace_scope() -> bool:
        return not scopes or scopes[-1] != "block"

    def anonymous() -> bool:
        return "anonymous" in scopes

    def finish() -> None:
        nonlocal declaration
        if declaration:
            name = declared_name(declaration, anonymous())
            if name is not None and name[0] not in OVERLOAD_SETS:
                found.append(name)
        declaration = []

    while index < len(items):
        text_, line = items[index]
        if not at_namespace_scope():
            if text_ == "{":
                scopes.append("block")
            elif text_ == "}":
                scopes.pop()
                if at_namespace_scope():
                    head = block_head.pop()
                    following = items[index + 1][0] if index + 1 < len(items) else ""
                    outside = [word for _, word in top_level(head)]
                    function_body = "(" in [word for word, _ in head] and "=" not in outside and not (
                        set(outside) & CLASS_KEYS) and following not in (",", "{", ";", ")")
                    declaration = head + [("{", line), ("}", line)]
                    if function_body:
                        finish()
            index += 1
            continue
        if text_ == "{":
            words = [word for word, _ in declaration]
            if words[:1] == ["namespace"] or words[:2] == ["inline", "namespace"]:
                scopes.append("anonymous" if len(words) == words.index("namespace") + 1 else "named")
                declaration = []
            elif words[:1] == ["extern"] and words[1:2] == ["literal"]:
                scopes.append("named")
                declaration = []
            else:
                scopes.append("block")
                block_head.append(declaration)
                declaration = []
        elif text_ == "}":
            finish()
            if scopes:
                scopes.pop()
        elif text_ == ";":
            finish()
        else:
            declaration.append((text_, line))
            following = items[index + 1] if index + 1 < len(items) else ("", line)
            words = [word for word, _ in declaration]
            if text_ == ")" and is_macro_call(words) and words.count("(") == words.count(")") and \
                    following[1] > line and following[0] != "{":
                finish()  # a macro's call that ends its line, with no semicolon of its own
        index += 1
    return found


def clashes(batches: dict[str, list[Path]]) -> list[str]:
    """A finding for each file-local name that two members of one batch define."""
    findings = []
    for members in batches.values():
        places: dict[str, list[tuple[Path, int]]] = defaultdict(list)
        for member in members:
            for name, line in file_local_names(member.read_text(errors="replace")):
                if all(path != member for path, _ in places[name]):
                    places[name].append((member, line))
        for name, defined in places.items():
            for path, line in defined[1:]:
                first_path, first_line = defined[0]
                findings.append(f"{relative(str(path))}:{line}:1: error: the file-local name '{name}' is also defined in "
                                f"{relative(str(first_path))}:{first_line}, a member of the same unity batch: "
                                "give one of them a name of its own [unity-name]")
    return sorted(findings)


def check_tree() -> int:
    database = json.loads((BUILD / "compile_commands.json").read_text())
    batches = {}
    for entry in database:
        members = unity_members(entry["file"])
        if members:
            batches[entry["file"]] = sorted(Path(member) for member in members)
    return report("unity names", "the batch reader", clashes(batches), [], checked=len(batches),
                  passed=f"no file-local name defined twice in the {len(batches)} unity batches",
                  nothing="no unity batch")


def self_test() -> int:
    """Reads scripts/unity_names_cases/ as one batch and expects a finding on exactly the lines
    marked `// finding`."""
    members = sorted((ROOT / "scripts" / "unity_names_cases").glob("*.cpp"))
    found = {(relative(finding.split(":")[0]), int(finding.split(":")[1])) for finding in clashes({"cases": members})}
    expected = {(relative(str(member)), number) for member in members
                for number, line in enumerate(member.read_text().splitlines(), 1)
                if line.rstrip().endswith("// finding")}
    if found != expected:
        for path, number in sorted(expected - found):
            print(f"unity names self-test: missed {path}:{number}", file=sys.stderr)
        for path, number in sorted(found - expected):
            print(f"unity names self-test: wrongly found {path}:{number}", file=sys.stderr)
        return 1
    print(f"unity names self-test: the {len(expected)} planted clashes found, nothing else")
    return 0


def main() -> int:
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    return check_tree()


if __name__ == "__main__":
    sys.exit(main())
