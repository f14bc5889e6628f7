#!/usr/bin/env python3
"""Writes the state fuzzer's seed corpus into state-corpus/: whole VST3 component states as the
built bundle saves them (the settings chunk, then the VST3 client's private data holding
Bypass), the same states damaged the ways project files get damaged, private data with other
value trees, and the settings fuzzer's seeds followed by real private data.

The real states come from quorlen_state_writer, which this script builds in a configured build
tree: the fuzz build's, or any other, since every build has the writer and the bundle saves the
same states in all of them. The corpus is committed; run this again only to change it:

    tests/fuzz/make-state-corpus.py [BUILD_DIR]        default: build-fuzz beside the sources
"""
import os
import struct
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))
out = os.path.join(here, "state-corpus")
build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("QUORLEN_FUZZ_BUILD_DIR", os.path.join(root, "build-fuzz"))
writer = os.path.join(build, "tests", "fuzz", "quorlen_state_writer")

IDENTIFIER = b"JUCEPrivateData"
ZEROS = bytes(8)


def written(*settings):
    """The state the bundle saves after a host sets Peak Hold, Decay Speed and Bypass."""
    return subprocess.run([writer, *settings], check=True, stdout=subprocess.PIPE).stdout


def split(state):
    """The settings chunk and the private value tree of a state the bundle saved."""
    assert state.endswith(IDENTIFIER), "no private data at the end of a saved state"
    (length,) = struct.unpack_from("<Q", state, len(state) - len(IDENTIFIER) - 8)
    tree_at = len(state) - len(IDENTIFIER) - 8 - length
    assert state[tree_at - 8:tree_at] == ZEROS, "no zero bytes before the private value tree"
    return state[:tree_at - 8], state[tree_at:tree_at + length]


def join(chunk, tree, length=None, zeros=ZEROS):
    """A settings chunk followed by private data holding the tree, with its length (or another)."""
    return chunk + zeros + tree + struct.pack("<Q", len(tree) if length is None else length) + IDENTIFIER


def compressed(n):
    """An int as the framework's streams write it compressed: a count of bytes, then the bytes."""
    data = struct.pack("<I", abs(n)).rstrip(b"\0")
    return bytes([len(data) | (0x80 if n < 0 else 0)]) + data


def var(marker, payload=b""):
    return compressed(1 + len(payload)) + bytes([marker]) + payload


TRUE, FALSE = var(2), var(3)


def tree(properties=(), children=(), kind=b"JUCEPrivateData", num_properties=None):
    """A value tree as the framework writes it: its type, its properties, its children."""
    data = kind + b"\0" + compressed(len(properties) if num_properties is None else num_properties)
    for name, value in properties:
        data += name + b"\0" + value
    data += compressed(len(children))
    for child in children:
        data += child
    return data


subprocess.run(["cmake", "--build", build, "--target", "quorlen_state_writer", "-j", "1"],
               check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))

# What the bundle really saves: defaults, other settings, both ends of the ranges, Bypass on and off.
seeds = {
    "default": written(),
    "default-bypassed": written("1", "24", "1"),
    "edited": written("2.5", "48", "0"),
    "edited-bypassed": written("2.5", "48", "1"),
    "range-starts": written("0", "6", "0"),
    "range-ends-bypassed": written("5", "72", "1"),
    "one-step-in": written("0.01", "6.1", "1"),
}

default_chunk, tree_off = split(seeds["default"])
assert tree_off == tree([(b"Bypass", FALSE)]), "the private value tree is not the one this script builds"
base = seeds["edited-bypassed"]
chunk, tree_on = split(base)
assert tree_on == tree([(b"Bypass", TRUE)])
assert join(chunk, tree_on) == base

# A damaged length: every single-bit flip, and lengths from nothing to everything and beyond.
for bit in range(64):
    seeds[f"length-bit-{bit:02d}"] = join(chunk, tree_on, length=len(tree_on) ^ (1 << bit))

before_length = len(base) - len(IDENTIFIER) - 8
seeds.update({
    "length-zero": join(chunk, tree_on, length=0),
    "length-one-less": join(chunk, tree_on, length=len(tree_on) - 1),
    "length-one-more": join(chunk, tree_on, length=len(tree_on) + 1),
    "length-largest-that-fits": join(chunk, tree_on, length=before_length - 8),
    "length-all-before-it": join(chunk, tree_on, length=before_length),
    "length-whole-state": join(chunk, tree_on, length=len(base)),
    "length-2-31": join(chunk, tree_on, length=1 << 31),
    "length-2-32": join(chunk, tree_on, length=1 << 32),
    "length-2-63": join(chunk, tree_on, length=1 << 63),
    "length-2-64-minus-1": join(chunk, tree_on, length=(1 << 64) - 1),
    "length-minus-tree": join(chunk, tree_on, length=(1 << 64) - len(tree_on)),
})

# Cut short, cut at the front, or pieces of the private data alone.
seeds.update({
    "cut-in-identifier": base[:-1],
    "cut-in-length": base[:-len(IDENTIFIER) - 4],
    "cut-in-tree": base[:len(chunk) + 8 + len(tree_on) // 2],
    "cut-in-half": base[:len(base) // 2],
    "tree-cut-length-kept": chunk + ZEROS + tree_on[:10] + struct.pack("<Q", len(tree_on)) + IDENTIFIER,
    "tree-cut-length-matching": join(chunk, tree_on[:10]),
    "private-data-only": join(b"", tree_on),
    "private-data-without-zeros": tree_on + struct.pack("<Q", len(tree_on)) + IDENTIFIER,
    "length-and-identifier-only": struct.pack("<Q", 0) + IDENTIFIER,
    "empty-private-data-only": join(b"", b""),
    "identifier-only": IDENTIFIER,
    "zeros-not-zero": join(chunk, tree_on, zeros=b"\xff" * 8),
    "private-data-twice": base + ZEROS + tree_off + struct.pack("<Q", len(tree_off)) + IDENTIFIER,
    # No private data at all: the whole state is the plug-in's, as from a host that strips it.
    "chunk-only": chunk,
    "chunk-only-default": default_chunk,
    "empty": b"",
})

# Well-framed private data holding other value trees: Bypass as other types, missing or among
# other properties, other types of tree, children, and counts the reader must refuse.
trees = {
    "tree-bypass-int": tree([(b"Bypass", var(1, struct.pack("<i", 1)))]),
    "tree-bypass-int64": tree([(b"Bypass", var(6, struct.pack("<q", -1)))]),
    "tree-bypass-double": tree([(b"Bypass", var(4, struct.pack("<d", 0.5)))]),
    "tree-bypass-string": tree([(b"Bypass", var(5, b"1\0"))]),
    "tree-bypass-binary": tree([(b"Bypass", var(8, b"\1\2\3\4"))]),
    "tree-bypass-array": tree([(b"Bypass", var(7, compressed(2) + TRUE + FALSE))]),
    "tree-bypass-undefined": tree([(b"Bypass", var(9))]),
    "tree-bypass-unknown-marker": tree([(b"Bypass", var(42, b"abc"))]),
    "tree-bypass-twice": tree([(b"Bypass", TRUE), (b"Bypass", FALSE)]),
    "tree-no-properties": tree(),
    "tree-other-property": tree([(b"bypass", TRUE), (b"Other", var(1, struct.pack("<i", 7)))]),
    "tree-other-type": tree([(b"Bypass", TRUE)], kind=b"Other"),
    "tree-empty-type": tree([(b"Bypass", TRUE)], kind=b""),
    "tree-children": tree([(b"Bypass", TRUE)], children=[tree(kind=b"a"), tree([(b"b", TRUE)], kind=b"b")]),
    "tree-negative-property-count": tree(num_properties=-1),
    "tree-more-properties-than-written": tree([(b"Bypass", TRUE)], num_properties=3),
}
for name, value_tree in trees.items():
    seeds[name] = join(chunk, value_tree)


def nested_trees(levels):
    """Trees each holding the next as their one child: the type, no properties, one child."""
    return (b"a\0" + compressed(0) + compressed(1)) * (levels - 1) + tree(kind=b"a")


def nested_arrays(levels):
    """Arrays each holding the next as their one element, around a bool."""
    return var(7, compressed(1)) * levels + TRUE


# Found by the fuzzer: the framework's value-tree reader trusts the counts it reads, so a tree
# claiming 24,724,080 properties looped for half a minute per restore; counts of 2^31 - 1 loop
# for longer or ask for gigabytes, and deep nesting recurses once per level.
seeds.update({
    "found-property-count": join(b"", tree([(b"ass", FALSE)], num_properties=24724080)),
    "property-count-max": join(chunk, tree(num_properties=0x7fffffff)),
    "child-count-max": join(chunk, tree()[:-1] + compressed(0x7fffffff)),
    "array-count-max": join(chunk, tree([(b"Bypass", var(7, compressed(0x7fffffff)))])),
    "nested-children": join(chunk, tree([(b"Bypass", TRUE)], children=[nested_trees(2500)])),
    "nested-arrays": join(chunk, tree([(b"Bypass", nested_arrays(2500))])),
})

# Found by the fuzzer under AddressSanitizer: names and strings become juce::Strings, which trust
# their bytes to be UTF-8, so a lead byte claiming more bytes than follow read past the string.
seeds.update({
    "found-bypass-string-not-utf8": join(chunk, tree([(b"Bypass", var(5, b"\xfd"))])),
    "tree-name-not-utf8": join(chunk, tree([(b"Bypass\xfd", TRUE)])),
})

# Every seed of the settings reader, as the settings chunk of a whole state.
settings_corpus = os.path.join(here, "corpus")
for name in sorted(os.listdir(settings_corpus)):
    with open(os.path.join(settings_corpus, name), "rb") as f:
        seeds["settings-" + os.path.splitext(name)[0]] = join(f.read(), tree_off)

# The inputs a long fuzzing run found to reach code no seed here reaches ("fuzzed-" and the
# input's hash) stay; every other seed is written anew.
os.makedirs(out, exist_ok=True)
for name in os.listdir(out):
    if not name.startswith("fuzzed-"):
        os.remove(os.path.join(out, name))
for name, data in seeds.items():
    with open(os.path.join(out, name + ".bin"), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds in {out}")
