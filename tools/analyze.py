#!/usr/bin/env python3
"""Runs gcc's -fanalyzer and clang-tidy over the product's sources and fails on any finding.

    tools/analyze.py BUILD_DIR OUTPUT JOBS [SOURCE...]

BUILD_DIR holds the compile database of the analyze preset (tools/analyze.sh configures it). The
product's sources are those of the database under service/, channel/, server/, log/ and client/
(or the SOURCEs named, paths from the checkout's root). Each is compiled by the mingw gcc with
-fanalyzer, the object thrown away, and read by clang-tidy with the checks of .clang-tidy, clang
taking the 64-bit mingw-w64 target over the same headers. Every warning or error of either is a
finding, and fails the run: each is dealt with in the code, or, where it is a false report, in the
code with its one-line reason. The findings and the summary go to OUTPUT and to standard output.
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PRODUCT = ("service", "channel", "server", "log", "client")
TRIPLE = "x86_64-w64-mingw32"
CLANG_TIDY = "clang-tidy-14"
DIAGNOSTIC = re.compile(r"^(?P<file>[^ :][^:]*):(?P<line>\d+):(?P<col>\d+): (?:fatal )?(?P<kind>warning|error): "
                        r"(?P<text>.*?)(?: \[(?P<check>[^\]]+)\])?$")
# One of the tool's own, about no line: "cc1plus: warning: ...", "error: unknown argument ...".
UNPLACED = re.compile(r"^(?:[^ :]+: )?(?:fatal )?(?P<kind>warning|error): (?P<text>.*?)(?: \[(?P<check>[^\]]+)\])?$")


def relative(path, directory):
    path = os.path.normpath(os.path.join(directory, path))
    return os.path.relpath(path, ROOT) if path.startswith(ROOT + os.sep) else path


def expand_response_files(args, directory):
    out = []
    for arg in args:
        if arg.startswith("@"):
            with open(os.path.join(directory, arg[1:])) as f:
                out += expand_response_files(shlex.split(f.read()), directory)
        else:
            out.append(arg)
    return out


def gcc_command(args):
    """The build's own command, with -fanalyzer, warnings not made errors, and no object kept."""
    out, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif not arg.startswith("-Werror") and not arg.startswith("-fsanitize"):
            out.append(arg)
    return out + ["-fanalyzer", "-fdiagnostics-plain-output", "-o", os.devnull]


def output_of(command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout.strip()


def clang_system_includes(compiler):
    """clang reads the mingw headers and the posix mingw gcc's libstdc++ (the build's compiler's own
    version, 12-posix), with its own builtin headers for the intrinsics: gcc's own include and
    include-fixed folders do not compile under clang."""
    if not hasattr(clang_system_includes, "folders"):
        cxx = "/usr/lib/gcc/%s/%s/include/c++" % (TRIPLE, output_of([compiler, "-dumpversion"]))
        clang_system_includes.folders = [output_of(["clang-14", "-print-resource-dir"]) + "/include", cxx,
                                         cxx + "/" + TRIPLE, cxx + "/backward", "/usr/%s/include" % TRIPLE]
    return clang_system_includes.folders


def clang_arguments(args):
    """The preprocessor's part of the build's command, for clang on the mingw-w64 target."""
    out, i = [], 1
    while i < len(args):
        arg = args[i]
        if arg in ("-D", "-I", "-isystem", "-include"):
            out += [arg, args[i + 1]]
            i += 1
        elif arg.startswith(("-D", "-I", "-std=")):
            out.append(arg)
        i += 1
    system = ["-nostdinc", "-nostdinc++"]
    for folder in clang_system_includes(args[0]):
        system += ["-isystem", folder]
    return ["--target=" + TRIPLE] + system + out


def findings_of(tool, output, source, directory):
    found = []
    for line in output.splitlines():
        m = DIAGNOSTIC.match(line) or UNPLACED.match(line)
        if not m:
            continue
        placed = "file" in m.groupdict()
        check = (m.group("check") or m.group("kind")).replace(",-warnings-as-errors", "")
        found.append((relative(m.group("file") if placed else source, directory), int(m.group("line")) if placed else 0,
                      int(m.group("col")) if placed else 0, tool, check, m.group("text")))
    return found


def analyze(entry):
    directory, source = entry["directory"], entry["file"]
    args = expand_response_files(shlex.split(entry["command"]), directory)
    results = []
    start = time.monotonic()
    gcc = subprocess.run(gcc_command(args), cwd=directory, capture_output=True, text=True)
    found = findings_of("gcc", gcc.stderr, source, directory)
    if gcc.returncode != 0 and not found:
        found.append((relative(source, directory), 0, 0, "gcc", "failed", gcc.stderr.strip()[-2000:]))
    results += found
    gcc_seconds = time.monotonic() - start
    start = time.monotonic()
    # The product's headers by their full paths, whatever folders the checkout lies in.
    headers = "^" + re.escape(ROOT) + "/(" + "|".join(PRODUCT) + ")/"
    tidy = subprocess.run([CLANG_TIDY, "--quiet", "--header-filter=" + headers, source, "--"] + clang_arguments(args), cwd=directory,
                          capture_output=True, text=True)
    found = findings_of("clang-tidy", tidy.stdout + tidy.stderr, source, directory)
    if tidy.returncode != 0 and not found:
        found.append((relative(source, directory), 0, 0, "clang-tidy", "failed", (tidy.stdout + tidy.stderr).strip()[-2000:]))
    results += found
    return relative(source, directory), results, gcc_seconds, time.monotonic() - start


def main():
    build, output_path, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    named = {os.path.normpath(s) for s in sys.argv[4:]}
    with open(os.path.join(build, "compile_commands.json")) as f:
        database = json.load(f)
    entries, seen = [], set()
    for entry in database:
        source = relative(entry["file"], entry["directory"])
        if source in seen or source.split(os.sep)[0] not in PRODUCT or (named and source not in named):
            continue
        seen.add(source)
        entries.append(entry)
    if named - seen:
        sys.exit("analyze: not among the product's sources: " + " ".join(sorted(named - seen)))
    if not entries:
        sys.exit("analyze: the compile database of %s holds none of the product's sources" % build)
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        done = list(pool.map(analyze, entries))
    findings = sorted({f for _, found, _, _ in done for f in found})

    lines = ["FINDING %s:%d:%d: %s [%s] %s" % (f[0], f[1], f[2], f[3], f[4], f[5]) for f in findings]
    failed = len(lines)
    gcc_total = sum(d[2] for d in done)
    tidy_total = sum(d[3] for d in done)
    summary = ("analyze: %d sources, %d findings; %.0f s on %d jobs (gcc -fanalyzer %.0f s, clang-tidy %.0f s, "
               "added over the sources)" % (len(entries), failed, time.monotonic() - start, jobs, gcc_total, tidy_total))
    with open(output_path, "w") as out:
        for line in lines + [summary]:
            print(line)
            out.write(line + "\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
