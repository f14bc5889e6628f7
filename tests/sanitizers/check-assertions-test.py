#!/usr/bin/python3
"""check-assertions.py on small record files, lists and run logs: what the sanitizer run lets pass
and what fails it, and the committed list read without a wrong entry.

usage: check-assertions-test.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

ROOT = "/src/quorlen"
LIST = """\
# a comment, and a blank line below

Suite.Exact  juce_core/maths/juce_NormalisableRange.h:265  out-of-range values, on purpose
Params/Suite.Case/*  juce_core/streams/juce_InputStream.cpp:131  garbage state, on purpose
"""
RANGE = "/usr/src/juce/modules/juce_core/maths/juce_NormalisableRange.h:265"
STREAM = "/usr/src/juce/modules/juce_core/streams/juce_InputStream.cpp:131"

# name, list, records (one file each), ctest log, expected exit status, text the output must hold
CASES = [
    ("expected ones pass, counted, a parameterised instance and the path's end included", LIST,
     [f"Suite.Exact\t{RANGE}\nSuite.Exact\t{RANGE}\n", f"Params/Suite.Case/Float\t{STREAM}\n"], "", 0,
     "expected assertion (2 x) in Suite.Exact"),
    ("no records at all pass, and the listed ones are named as not seen", LIST, [], "", 0,
     "expected assertion not seen in this run: Suite.Exact"),
    ("an unlisted one beside an expected one fails", LIST,
     [f"Suite.Exact\t{RANGE}\n", f"Suite.Other\t{RANGE}\n"], "", 1, "ASSERTION (1 x) in Suite.Other"),
    ("the listed file at another line fails, though its number begins with the listed one", LIST,
     [f"Suite.Exact\t{RANGE}0\n"], "", 1, "ASSERTION (1 x) in Suite.Exact"),
    ("a parameterised entry does not stand for another test", LIST,
     [f"Params/Suite.Other/Float\t{STREAM}\n"], "", 1, "ASSERTION (1 x)"),
    ("the plug-in's own code never passes, even when its file's end is listed",
     LIST + "Suite.Exact  Quorlen.cpp:10  listed by mistake\n",
     [f"Suite.Exact\t{ROOT}/source/Quorlen.cpp:10\n"], "", 1, "ASSERTION (1 x)"),
    ("an assertion printed but not recorded fails", LIST, [],
     "12: JUCE Assertion failure in juce_NormalisableRange.h:265\n", 1, "printed but not recorded"),
    ("an entry without a reason fails the run", LIST + "Suite.Exact  juce_core/a.cpp:1\n", [], "", 1,
     "every entry needs a test, a FILE:LINE and a reason"),
    ("an entry without a line fails the run", LIST + "Suite.Exact  juce_core/a.cpp  a reason\n", [], "", 1,
     "every entry needs a test, a FILE:LINE and a reason"),
    ("an entry for any test fails the run", LIST + "*  juce_core/a.cpp:1  a reason\n", [], "", 1,
     "names its test, not any test"),
    ("an entry in source/ fails the run", LIST + "Suite.Exact  source/Quorlen.cpp:1  a reason\n", [], "", 1,
     "never expected"),
    ("an entry under the source tree fails the run", LIST + f"Suite.Exact  {ROOT}/tests/a.cpp:1  a reason\n",
     [], "", 1, "never expected"),
]


def run(script, directory, root, listed, records, log):
    with open(os.path.join(directory, "ctest.log"), "w", encoding="utf-8") as file:
        file.write(log)
    arguments = [sys.executable, script, "--root", root, "--expected", listed,
                 "--ctest-log", os.path.join(directory, "ctest.log")]
    for number, text in enumerate(records):
        path = os.path.join(directory, f"assertions.{1000 + number}")
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        arguments.append(path)
    return subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)


def main():
    source = sys.argv[1]
    script = os.path.join(source, "tests", "sanitizers", "check-assertions.py")
    failures = 0

    for name, listed, records, log, status, text in CASES:
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "expected.txt")
            with open(path, "w", encoding="utf-8") as file:
                file.write(listed)
            result = run(script, directory, ROOT, path, records, log)
        if result.returncode != status or text not in result.stdout:
            print(f"FAILED: {name}: exit status {result.returncode} (wanted {status}), output:\n{result.stdout}")
            failures += 1
        else:
            print(f"ok: {name}")

    with tempfile.TemporaryDirectory() as directory:
        listed = os.path.join(source, "tests", "sanitizers", "expected-assertions.txt")
        result = run(script, directory, source, listed, [], "")
    if result.returncode != 0 or "wrong entries in the list: 0" not in result.stdout:
        print(f"FAILED: the committed list has a wrong entry:\n{result.stdout}")
        failures += 1
    else:
        print("ok: the committed list has no wrong entry")

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
