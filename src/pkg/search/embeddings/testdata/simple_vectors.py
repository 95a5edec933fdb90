#!/usr/bin/env python3
"""Writes simple_vectors.json: hashing-embedder vectors computed independently
of the C++ code, every step rounded to 32-bit floats. Run from this folder."""
import hashlib
import json
import struct
import unicodedata


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def is_split(c):
    return c in " \t\n\r\v\f\x85\xa0" or unicodedata.category(c).startswith(("P", "Z"))


def tokenize(s):
    tokens, cur = [], ""
    for c in s:
        if is_split(c):
            if cur:
                tokens.append(cur)
            cur = ""
        else:
            cur += c
    if cur:
        tokens.append(cur)
    return tokens


def embed(text, dim):
    s = text.strip().lower()
    v = [f32(0.0)] * dim
    tokens = tokenize(s)
    if not tokens:
        return v
    for i, t in enumerate(tokens):
        h = hashlib.sha256(t.encode()).digest()
        w = f32(f32(1.0) / f32(f32(f32(0.1) * f32(i)) + f32(1.0)))
        for j in range(32):
            if 8 * j >= dim:
                break
            v[8 * j] = f32(v[8 * j] + f32(f32(f32(h[j]) / f32(255.0)) * w))
        if i + 1 < len(tokens):
            g = hashlib.sha256((t + " " + tokens[i + 1]).encode()).digest()
            for j in range(4):
                if 128 + 4 * j >= dim:
                    break
                k = 128 + 4 * j
                v[k] = f32(v[k] + f32(f32(f32(g[j]) / f32(255.0)) * f32(0.5)))
    offset = 0
    for c in s:
        if offset >= 100:
            break
        v[ord(c) % dim] = f32(v[ord(c) % dim] + f32(0.1))
        offset += len(c.encode())
    total = f32(0.0)
    for x in v:
        total = f32(total + f32(x * x))
    if total != 0:
        norm = f32(total ** 0.5)
        v = [f32(x / norm) for x in v]
    return v


CASES = [
    ("  Hello, World! Foo-bar_baz $5+3=8  ", 136),
    ("the quick brown fox jumps over the lazy dog again and again", 136),
    ("\u00e9" * 60, 136),
    ("Zwei W\u00f6rter", 20),
]

with open("simple_vectors.json", "w") as out:
    json.dump([{"text": t, "dimension": d, "vector": embed(t, d)} for t, d in CASES], out, indent=1)
    out.write("\n")
