#!/usr/bin/env python3
"""Lists candidate translation keys: the double-quoted texts of the given
design documents that read like something shown to a person.

Usage: extract_keys.py DOC.md [DOC.md ...] > candidates.txt

Prints one key per line with backslash escapes (\\n, \\t, \\\\), sorted by
UTF-16 code units, so the output can be diffed against the keys of the
translation tables (tools/i18n/check_keys.py does that)."""
import re
import sys

QUOTED = re.compile(r'"([^"\n]{1,400})"')
# Things that are quoted but never shown: identifiers, keys, paths, SQL, code.
CODE_LIKE = [
    re.compile(r'^[a-z][A-Za-z0-9_.]*$'),          # camelCase keys and values
    re.compile(r'^[A-Z_][A-Z0-9_]+$'),            # CONSTANTS
    re.compile(r'^[\w.-]+\.(json|db|sqlite|plist|png|jpg|mov|heic|txt|log|app)$', re.I),
    re.compile(r'^[/~.]'),                         # paths
    re.compile(r'^https?://'),
    re.compile(r'^(SELECT|INSERT|UPDATE|DELETE|CREATE|PRAGMA) '),
    re.compile(r'^[a-z]+/[a-z/._-]+$'),            # channel names, mime types
    re.compile(r'^[\w.-]+\.[a-z]{2,}(\.[\w-]+)+$'),   # reverse-dns ids
    re.compile(r'^[-+]?[0-9.,:x ]+$'),             # bare numbers
    re.compile(r'^[^A-Za-z{]*$'),                  # punctuation only
    re.compile(r'^\^|\$$|\\'),                   # expressions, escapes
    re.compile(r'^[a-z]+(-[a-z0-9]+)+$'),          # kebab ids
    re.compile(r'[=<>]|\(\)|::|&&|\|\|'),          # code
]


PLACEHOLDER = re.compile(r'\{[0-9]+\}')
FOREIGN = re.compile('[\u3040-\u9fff\uac00-\ud7af]')
# Language names and the "Auto" label are shown as written in every language;
# the product name is never translated.
UNTRANSLATED = {
    'English', 'Deutsch', 'Español', 'Français', 'Português (Brasil)',
    'Auto', 'tarnwell', 'Hans', 'Hant',
}


def shown(text: str) -> bool:
    if not text.strip():
        return False
    for pattern in CODE_LIKE:
        if pattern.search(text):
            return False
    # A single lower-case word is a value in code, never a label.
    if ' ' not in text and text[:1].islower():
        return False
    # Pieces of a sentence joined in code; the joined sentence is its own key.
    if text != text.strip() and not PLACEHOLDER.search(text):
        return False
    if len(text) < 3 or not re.search(r'[A-Za-z]{2}', PLACEHOLDER.sub('', text)):
        return False
    # Translations quoted beside their keys, and the untranslated names.
    if FOREIGN.search(text) or text in UNTRANSLATED:
        return False
    return True


def escape(text: str) -> str:
    return text.replace('\\', '\\\\').replace('\t', '\\t').replace('\n', '\\n')


def unescape(text: str) -> str:
    return re.sub(r'\\(.)', lambda m: {'n': '\n', 't': '\t'}.get(m.group(1), m.group(1)), text)


def main(paths):
    keys = set()
    # Keys that no single quoted text holds (line breaks, texts joined in code).
    extra = __file__.rsplit('/', 1)[0] + '/extra_keys.txt'
    with open(extra, encoding='utf-8') as handle:
        keys.update(unescape(line.rstrip('\n')) for line in handle if line.strip())
    # Quoted texts reviewed as not shown (headers, ids, a quoted translation).
    with open(extra.replace('extra_keys', 'not_shown'), encoding='utf-8') as handle:
        dropped = {unescape(line.rstrip('\n')) for line in handle if line.strip()}
    for path in paths:
        with open(path, encoding='utf-8') as handle:
            for line in handle:
                for match in QUOTED.finditer(line):
                    text = match.group(1)
                    if shown(text) and text not in dropped:
                        keys.add(text)
    for key in sorted(keys, key=lambda k: k.encode('utf-16-be')):
        print(escape(key))


if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
