#!/usr/bin/env python3
"""docs/library.md is the reference apps are written from: every installed
header is in its install table, every function the headers declare is named
in it (in full, or by the part after its prefix where a table names the
prefix), and every error result they define is in its Errors table. Fails
with the names it misses.

    reference_test.py SOURCE_DIR
"""
import glob
import os
import re
import sys


def main():
    source = sys.argv[1]
    doc = open(os.path.join(source, 'docs', 'library.md'), encoding='utf-8').read()
    missing = []
    headers = sorted(glob.glob(os.path.join(source, 'include', 'quorvex', '*.h')))
    if not headers:
        print('no headers under', source)
        return 1
    declared = 0
    for header in headers:
        name = os.path.basename(header)
        if '`include/quorvex/%s`' % name not in doc and '`%s`' % name not in doc:
            missing.append('%s (not in the install table)' % name)
        text = open(header, encoding='utf-8').read()
        # A declaration: a line that starts with a type and names a function.
        for match in re.finditer(r'\n[A-Za-z][A-Za-z0-9_ ]*[ *]+([A-Za-z_][A-Za-z0-9_]*)\(', text):
            function = match.group(1)
            if function in ('typedef', 'return', 'if', 'while', 'sizeof'):
                continue
            declared += 1
            if re.search(r'(?<![A-Za-z0-9_])' + re.escape(function) + r'(?![A-Za-z0-9_])', doc):
                continue
            short = re.sub(r'^Ptp[A-Za-z]*_', '', function)
            if short != function and re.search(r'(?<![A-Za-z0-9_])' + re.escape(short) + r'(?=[(`])', doc):
                continue
            missing.append('%s (%s)' % (function, name))
    # Every error result a header defines is in the table of errors.
    errors = doc[doc.find('\n## Errors'):]
    errors = errors[:errors.find('\n## ', 1)]
    for header in headers:
        text = open(header, encoding='utf-8').read()
        for match in re.finditer(r'#define (PTP_(?:HOST_)?ERROR_[A-Z_]+|PTP_WAIT_[A-Z_]+)\b', text):
            if '`%s`' % match.group(1) not in errors:
                missing.append('%s (%s, not in the Errors table)' % (match.group(1), os.path.basename(header)))
    if declared < 100:
        print('only %d declarations read' % declared)
        return 1
    if missing:
        print('docs/library.md does not name:')
        for entry in missing:
            print('  ' + entry)
        return 1
    print('%d functions of %d headers, all in docs/library.md' % (declared, len(headers)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
