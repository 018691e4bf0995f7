#!/usr/bin/env python3
"""Prints the candidate keys (extract_keys.py output on standard input) that
the German table lacks, in the escaped form merge_batch.py reads."""
import os
import sys

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'ui', 'orvane-core', 'data')
have = set()
path = os.path.join(DATA, 'de.tsv')
if os.path.exists(path):
    with open(path, encoding='utf-8') as handle:
        have = {line.split('\t', 1)[0] for line in handle if line.strip()}
for line in sys.stdin:
    key = line.rstrip('\n')
    if key and key not in have:
        print(key)
