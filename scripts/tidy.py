#!/usr/bin/env python3
"""clang-tidy over the program's sources (src/, most of them through the build's unity batches, whose
findings name the member files), in parallel over the plain build's compile commands,
with the checks and header filter of .clang-tidy. A file's findings are kept in a cache keyed on all
that clang-tidy reads of it: its preprocessed text with comments and macro definitions (every header
it includes, NOLINT comments), its compile command, .clang-tidy and the clang-tidy version; paths of
the checkout are written relative, so another checkout reuses them. A file changed in any of these
is checked again. Prints each finding once; exit status 1 on findings or when a file could not be
checked. scripts/tidy.sh runs it after checking for the tools."""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
CACHE = Path(os.environ.get("KELVARA_TIDY_CACHE", Path.home() / ".cache" / "kelvara-tidy"))
CHECKOUT = str(ROOT) + "/"
# The compile commands are g++'s: clang leaves the warning options it does not know (the unity
# batches' -Wno-subobject-linkage) alone instead of failing on them.
TIDY_OPTIONS = ["--extra-arg=-Wno-unknown-warning-option"]
FINDING = re.compile(r"^(/[^:]+):\d+:\d+: (warning|error):")


def relative(text: str) -> str:
    return text.replace(CHECKOUT, "")


def compile_arguments(entry: dict) -> list[str]:
    arguments = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    # The compiler cache's launcher and the object's outputs take no part in what is checked.
    while arguments and Path(arguments[0]).name == "ccache":
        arguments = arguments[1:]
    kept, skip = [], False
    for argument in arguments[1:]:
        if skip:
            skip = False
        elif argument in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif argument not in ("-MD", "-MMD", "-c"):
            kept.append(argument)
    return kept


def cache_key(entry: dict, salt: str) -> str:
    arguments = compile_arguments(entry)
    preprocessed = subprocess.run(["clang++-14", "-E", "-C", "-dD", "-Wno-unknown-warning-option", *arguments], cwd=entry["directory"],
                                  capture_output=True, text=True)
    if preprocessed.returncode != 0:
        return ""  # not cached: clang-tidy itself reports why the file cannot be read
    digest = hashlib.sha256(salt.encode())
    digest.update(relative(" ".join(arguments)).encode())
    digest.update(relative(preprocessed.stdout).encode())
    return digest.hexdigest()


def check(entry: dict, salt: str) -> tuple[str, list[str], bool]:
    """The file, its findings with paths relative to the checkout, and whether clang-tidy ran."""
    key = cache_key(entry, salt)
    cached = CACHE / key[:2] / key if key else None
    if cached and cached.exists():
        return entry["file"], json.loads(cached.read_text()), True
    tidy = subprocess.run(["clang-tidy-14", "-quiet", *TIDY_OPTIONS, "-p", str(BUILD), entry["file"]],
                          capture_output=True, text=True)
    lines = re.sub(r"\x1b\[[0-9;]*m", "", tidy.stdout + tidy.stderr).splitlines()
    findings = sorted({relative(line) for line in lines if FINDING.match(line)})
    if tidy.returncode != 0 and not findings:
        sys.stderr.write(tidy.stderr[-4000:])
        return entry["file"], [], False
    if cached:
        cached.parent.mkdir(parents=True, exist_ok=True)
        temporary = cached.with_suffix(f".{os.getpid()}.tmp")
        temporary.write_text(json.dumps(findings))
        temporary.replace(cached)
    return entry["file"], findings, True


def report(name: str, tool: str, findings, failed: list[str], checked: int, passed: str, nothing: str) -> int:
    """Prints each finding once and what could not be checked; the exit status of a check."""
    for finding in sorted(findings):
        print(finding)
    if findings:
        print(f"{name}: {len(findings)} findings", file=sys.stderr)
    if failed:
        print(f"{name}: {tool} could not check {', '.join(failed)}", file=sys.stderr)
    if not checked:
        print(f"{name}: {nothing} in build/compile_commands.json", file=sys.stderr)
    if findings or failed or not checked:
        return 1
    print(f"{name}: {passed}")
    return 0


def is_program_source(file: str) -> bool:
    """A file of src/, or a unity batch of a src/ library (the build compiles most of src/ that way)."""
    return file.startswith(str(ROOT / "src") + "/") or (
        file.startswith(str(BUILD / "src") + "/") and "_unity/batch_" in file)


def main() -> int:
    database = json.loads((BUILD / "compile_commands.json").read_text())
    sources = [entry for entry in database if is_program_source(entry["file"])]
    version = subprocess.run(["clang-tidy-14", "--version"], capture_output=True, text=True, check=True).stdout
    salt = version + " ".join(TIDY_OPTIONS) + (ROOT / ".clang-tidy").read_text()
    jobs = int(os.environ.get("KELVARA_TIDY_JOBS", os.cpu_count() or 1))
    findings, failed = set(), []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for file, found, ran in pool.map(lambda entry: check(entry, salt), sources):
            findings.update(found)
            if not ran:
                failed.append(relative(file))
    return report("tidy", "clang-tidy-14", findings, failed, checked=len(sources),
                  passed=f"no findings in {len(sources)} compile units", nothing="no source of src/")


if __name__ == "__main__":
    sys.exit(main())
