#!/usr/bin/env python3
"""Reads YAML the tools printed with PyYAML, ROS 2's YAML 1.1 reader, and checks each value.

Each line of the file named by argv[1]: KIND DOCUMENT EXPECTED, the last two in hex (- for none).
KIND s: the document's 'message' must be a str equal to EXPECTED (UTF-8); f: the document's
'value' must be a float whose bits are EXPECTED (a big-endian double). Prints one line per
mismatch.
"""
import math
import struct
import sys

import yaml

failures = 0
with open(sys.argv[1], encoding='ascii') as lines:
    for number, line in enumerate(lines, 1):
        kind, document, expected = line.split()
        text = bytes.fromhex(document).decode('utf-8')
        try:
            read = yaml.safe_load(text)
        except yaml.YAMLError as error:
            print(f'{number}: {text!r} is not YAML to PyYAML: {error}')
            failures += 1
            continue
        if kind == 's':
            want = '' if expected == '-' else bytes.fromhex(expected).decode('utf-8')
            got = read.get('message') if isinstance(read, dict) else read
            if not isinstance(got, str) or got != want:
                print(f'{number}: {text!r} reads back as {got!r}, not {want!r}')
                failures += 1
        else:
            (want,) = struct.unpack('>d', bytes.fromhex(expected))
            got = read.get('value') if isinstance(read, dict) else read
            same = isinstance(got, float) and (
                (math.isnan(want) and math.isnan(got)) or
                struct.pack('>d', got) == struct.pack('>d', want))
            if not same:
                print(f'{number}: {text!r} reads back as {got!r}, not the float {want!r}')
                failures += 1
sys.exit(1 if failures else 0)
