#!/usr/bin/env python3
"""Merges translated rows into the tables under ui/orvane-core/data.

Usage: merge_batch.py BATCH.tsv [BATCH.tsv ...]

A batch line is: key, then the de, es, fr, pt-BR, ja, ko and zh-CN texts,
tab-separated, with backslash escapes (\\n, \\t, \\\\). A key already in the
tables is replaced. Every table is written back in UTF-16 code-unit order of
its keys, and a row whose placeholders differ from its key's is refused."""
import collections
import os
import re
import sys

LANGUAGES = ['de', 'es', 'fr', 'pt-BR', 'ja', 'ko', 'zh-CN']
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'ui', 'orvane-core', 'data')
PLACEHOLDER = re.compile(r'\{[0-9]+\}')


def order(key):
    return key.encode('utf-16-be')


def unescape(text):
    return re.sub(r'\\(.)', lambda m: {'n': '\n', 't': '\t'}.get(m.group(1), m.group(1)), text)


def read_table(code):
    path = os.path.join(DATA, code + '.tsv')
    table = {}
    if os.path.exists(path):
        with open(path, encoding='utf-8') as handle:
            for line in handle:
                line = line.rstrip('\n')
                if line:
                    key, text = line.split('\t', 1)
                    table[key] = text
    return table


def write_table(code, table):
    path = os.path.join(DATA, code + '.tsv')
    with open(path, 'w', encoding='utf-8') as handle:
        for key in sorted(table, key=lambda k: order(unescape(k))):
            handle.write(f'{key}\t{table[key]}\n')


def main(paths):
    tables = {code: read_table(code) for code in LANGUAGES}
    bad = 0
    for path in paths:
        with open(path, encoding='utf-8') as handle:
            for number, line in enumerate(handle, 1):
                line = line.rstrip('\n')
                if not line.strip():
                    continue
                fields = line.split('\t')
                if len(fields) != 1 + len(LANGUAGES):
                    print(f'{path}:{number}: {len(fields)} fields', file=sys.stderr)
                    bad += 1
                    continue
                key = fields[0]
                want = collections.Counter(PLACEHOLDER.findall(key))
                for code, text in zip(LANGUAGES, fields[1:]):
                    if collections.Counter(PLACEHOLDER.findall(text)) != want:
                        print(f'{path}:{number}: {code} placeholders differ: {text}', file=sys.stderr)
                        bad += 1
                    tables[code][key] = text
    if bad:
        sys.exit(f'{bad} bad rows; nothing written')
    for code in LANGUAGES:
        write_table(code, tables[code])


if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
