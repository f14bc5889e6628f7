#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus into corpus/: the chunk the plug-in saves, chunks that
exercise each rule of the reader, chunks it must refuse, and deep or tricky nesting.

The corpus is committed; run this again only to change it."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")
declaration = '<?xml version="1.0" encoding="UTF-8"?> '


def chunk(text, length=None, magic=0x21324356):
    data = text if isinstance(text, bytes) else text.encode("utf-8")
    return struct.pack("<II", magic, len(data) if length is None else length) + data + b"\0"


def settings(hold="1.0", decay="24.0", tag="QuorlenSettings", extra="", children=None):
    attributes = f'holdSeconds="{hold}" decayDbPerSecond="{decay}"{extra}'
    if children is None:
        return chunk(f"{declaration}<{tag} {attributes}/>")
    return chunk(f"{declaration}<{tag} {attributes}>{children}</{tag}>")


def nested(levels, inner=""):
    return "<a>" * levels + inner + "</a>" * levels


default = settings()

seeds = {
    "default": default,
    "small-values": settings("0.009999999776482582", "24.10000038146973"),
    "half": settings("2.5", "33.5"),
    "range-ends": settings("5.0", "72.0"),
    "range-starts": settings("0.0", "6.0"),
    "tag-lower": chunk(declaration + '<quorlensettings holdSeconds="3.0" decayDbPerSecond="50.0"/>'),
    "tag-upper": chunk(declaration + '<QUORLENSETTINGS holdSeconds="3.0" decayDbPerSecond="50.0"/>'),
    "attribute-case": chunk(declaration + '<QuorlenSettings HoldSeconds="3.0" decayDbPerSecond="50.0"/>'),
    "no-attributes": chunk(declaration + "<QuorlenSettings/>"),
    "clamp-high": settings("9", "100"),
    "clamp-low": settings("-1", "3"),
    "snap": settings("1.234", "24.06"),
    "words": settings("abc", "abc"),
    "nan": settings("nan", "50.0"),
    "inf": settings("inf", "-INF"),
    "huge": settings("1e400", "-1e-400"),
    "exponents": settings("2.5e-1", "0.5E2"),
    "extra-attributes": settings("3.0", "50.0", extra=' version="2" x=\'y\''),
    "children": settings("3.0", "50.0", children='<a><b><c x="1"/></b></a>text<![CDATA[x]]><!-- c --><?pi x?>'),
    "entities": settings("&#51;.0", "5&#x30;", extra=' n="&amp;&lt;&gt;&quot;&apos;"'),
    "doctype": chunk(declaration + '<!DOCTYPE QuorlenSettings [<!ENTITY h "3.5">]>'
                     '<QuorlenSettings holdSeconds="&h;" decayDbPerSecond="50.0"/>'),
    "other-tag": chunk(declaration + '<Other holdSeconds="3.0" decayDbPerSecond="50.0"/>'),
    "empty": b"",
    "header-only": default[:8],
    "header-less": default[8:-1],
    "wrong-magic": chunk(declaration + '<QuorlenSettings holdSeconds="3.0"/>', magic=0x21324357),
    "length-zero": chunk(declaration + '<QuorlenSettings holdSeconds="3.0"/>', length=0),
    "length-top-bit": chunk(declaration + '<QuorlenSettings holdSeconds="3.0"/>', length=0x80000063),
    "length-short": chunk(declaration + '<QuorlenSettings holdSeconds="3.0"/>', length=60),
    "truncated": default[:70],
    "depth-16": settings("3.0", "50.0", children=nested(15)),
    "depth-17": settings("3.0", "50.0", children=nested(16)),
    "deep": settings("4.0", "60.0", children=nested(1000)),
    "deep-unclosed": chunk(declaration + '<QuorlenSettings holdSeconds="4.0">' + "<a>" * 1000),
    "closers-in-attribute": chunk(declaration + '<QuorlenSettings n="' + "</x>" * 200 + '" holdSeconds="4.0">'
                                  + nested(200) + "</QuorlenSettings>"),
    "closers-in-comment": chunk(declaration + "<!-- " + "</x>" * 200 + " -->"
                                '<QuorlenSettings holdSeconds="4.0">' + nested(200) + "</QuorlenSettings>"),
    "closers-in-cdata": chunk(declaration + '<QuorlenSettings holdSeconds="4.0"><![CDATA[' + "</x>" * 200 + "]]>"
                              + nested(200) + "</QuorlenSettings>"),
    # Found by review of the depth check: each of these reached the parser with deep nesting.
    "closers-in-doctype": chunk(declaration + "<!DOCTYPE QuorlenSettings [" + "</x>" * 650 + "]>"
                                '<QuorlenSettings holdSeconds="4.0">' + nested(650) + "</QuorlenSettings>"),
    "quote-in-comment-in-tag": chunk(declaration + '<QuorlenSettings <!-- " --> holdSeconds="4.0">'
                                     + nested(1000) + "</QuorlenSettings>"),
    "closers-after-comment-in-tag": chunk(declaration + '<QuorlenSettings holdSeconds="4.0" <!-- > ' + "</x>" * 650
                                          + " -->>" + nested(650) + "</QuorlenSettings>"),
    # Found by the fuzzer: an attribute value left open at the very end of the data.
    "open-quote-at-end": struct.pack("<II", 0x21324356, 200) + (declaration + '<QuorlenSettings holdSeconds="3.0').encode(),
    # Found by the fuzzer: text after a processing instruction inside an element loops for ever.
    "instruction-then-text": chunk(declaration + '<QuorlenSettings holdSeconds="3.0"><?x?>y</QuorlenSettings>'),
    # Found by the fuzzer: a UTF-8 lead byte whose continuation bytes lie past the end of the text.
    "invalid-utf8": chunk((declaration + '<QuorlenSettings holdSeconds="3.0">').encode() + b"\xff"),
    "invalid-utf8-cut-short": chunk((declaration + '<QuorlenSettings holdSeconds="3.0">').encode() + b"\xf0\x90"),
    "invalid-utf8-in-value": chunk((declaration + '<QuorlenSettings holdSeconds="3.0" decayDbPerSecond="50').encode()
                                   + b"\xfe"),
    # Found by the fuzzer: an exponent too long for the framework's int reader overflows it.
    "long-exponents": settings("2.5e4294967296", "1e-308999997000"),
    # Found by the fuzzer: an unclosed reference makes the reader search on for a semicolon past
    # the root, and a character reference cut off by the end of the text takes it past that end.
    "reference-past-root": chunk(declaration + '<QuorlenSettings holdSeconds="4.0">&a</QuorlenSettings>;&#xFF'),
    "decimal-reference-past-root": chunk(declaration + '<QuorlenSettings holdSeconds="4.0">&#1</QuorlenSettings>&#xF'),
    "hex-reference-prefix-past-root": chunk(declaration + '<QuorlenSettings holdSeconds="4.0">&#1</QuorlenSettings>&#x'),
    "references": settings("&#51;&#x2E;&#X30;", "5&#000000000048;", extra=' n="&AMP;&Lt;&gT;&#x0000004A;"'),
    "entity-recursion": chunk(declaration + '<!DOCTYPE QuorlenSettings [<!ENTITY e "x&e;">]>'
                              '<QuorlenSettings holdSeconds="&e;" decayDbPerSecond="60.0"/>'),
}

os.makedirs(out, exist_ok=True)
for name in os.listdir(out):
    os.remove(os.path.join(out, name))
for name, data in seeds.items():
    with open(os.path.join(out, name + ".bin"), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds in {out}")
