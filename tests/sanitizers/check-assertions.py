#!/usr/bin/python3
"""Judges the framework's assertions that a sanitizer run recorded (tests/sanitizers/juce-assertion-log.h
writes one record a line, "TEST<tab>PATH:LINE") against the list of those a test provokes on purpose
(tests/sanitizers/expected-assertions.txt, whose header describes its entries).

Prints each recorded assertion, expected or not, and each listed one the run did not see; exits 1
when an assertion is not listed, when the run's output holds one that was printed but not recorded,
or when the list itself has a wrong entry; 0 otherwise.

usage: check-assertions.py --root SOURCE_DIR --expected LIST --ctest-log LOG [RECORD_FILE...]
"""
import argparse
import collections
import fnmatch
import re
import sys

# What JUCE prints for an assertion that no record was made of.
UNLOGGED = "JUCE Assertion failure in "


def read_expected(path, root):
    """The list's entries as (test, place) pairs, and the number of wrong entries (each reported)."""
    entries = []
    errors = 0
    try:
        lines = open(path, encoding="utf-8").read().splitlines()
    except FileNotFoundError:
        return entries, errors

    for line in lines:
        fields = line.split(None, 2)
        if not fields or fields[0].startswith("#"):
            continue
        test = fields[0]
        place = fields[1] if len(fields) > 1 else ""
        reason = fields[2].strip() if len(fields) > 2 else ""

        if not reason or not re.search(r":[0-9]", place):
            print(f"sanitizer-tests: {path}: every entry needs a test, a FILE:LINE and a reason: {test} {place}",
                  file=sys.stderr)
            errors += 1
        elif test.startswith("*"):
            print(f"sanitizer-tests: {path}: an entry names its test, not any test: {test} {place}", file=sys.stderr)
            errors += 1
        elif place.startswith("source/") or "/source/" in place or place.startswith(root + "/"):
            print(f"sanitizer-tests: {path}: an assertion in the plug-in's own code is never expected: {place}",
                  file=sys.stderr)
            errors += 1
        else:
            entries.append((test, place))
    return entries, errors


def matching_entry(entries, test, place, root):
    """The index of the entry that allows this assertion, or None. An entry names the file by the
    end of its path (from the JUCE module's or the SDK's folder on); its test may end in * for the
    instances of a parameterised test."""
    if place.startswith(root + "/source/"):
        return None
    for index, (allowed_test, allowed_place) in enumerate(entries):
        if fnmatch.fnmatchcase(test, allowed_test) and (place == allowed_place or place.endswith("/" + allowed_place)):
            return index
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the source tree, whose source/ is the plug-in's own code")
    parser.add_argument("--expected", required=True, help="the list of expected assertions")
    parser.add_argument("--ctest-log", required=True, help="ctest's verbose output of the run")
    parser.add_argument("records", nargs="*", help="the record files the run wrote")
    arguments = parser.parse_args()
    root = arguments.root.rstrip("/")

    entries, list_errors = read_expected(arguments.expected, root)

    records = collections.Counter()
    for path in arguments.records:
        with open(path, encoding="utf-8", errors="replace") as file:
            records.update(file.read().splitlines())

    seen = set()
    unexpected = 0
    expected_seen = 0
    for record in sorted(records):
        count = records[record]
        fields = record.split()
        test = fields[0] if fields else ""
        place = fields[1] if len(fields) > 1 else ""
        index = matching_entry(entries, test, place, root)
        if index is None:
            unexpected += count
            print(f"sanitizer-tests: ASSERTION ({count} x) in {test} at {place}", file=sys.stderr)
        else:
            seen.add(index)
            expected_seen += count
            print(f"sanitizer-tests: expected assertion ({count} x) in {test} at {place}")

    if unexpected:
        print("sanitizer-tests: to see the calls that lead to one, run its test under gdb with "
              "'break quorlen::test::assertion_log::logFailure' and 'bt' (ASAN_OPTIONS=detect_leaks=0)", file=sys.stderr)

    for index, (test, place) in enumerate(entries):
        if index not in seen:
            print(f"sanitizer-tests: expected assertion not seen in this run: {test} {place}")

    # With the records wanted, an assertion printed to standard error is one that was not recorded:
    # from code built without juce-assertion-log.h (JUCE's own message names the file only), or from
    # a process that could not open its record file. It cannot be judged, so it fails the run.
    with open(arguments.ctest_log, encoding="utf-8", errors="replace") as file:
        unlogged = [line for line in file.read().splitlines() if UNLOGGED in line]
    if unlogged:
        print("---- assertions that were printed but not recorded:", file=sys.stderr)
        for line in unlogged:
            print(line, file=sys.stderr)

    print(f"sanitizer-tests: unexpected assertions: {unexpected + len(unlogged)}, "
          f"expected assertions: {expected_seen}, wrong entries in the list: {list_errors}")
    return 1 if unexpected or unlogged or list_errors else 0


if __name__ == "__main__":
    sys.exit(main())
