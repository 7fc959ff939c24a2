#!/usr/bin/env python3
"""Prints a Markdown table of the figures two builds measured in the same run
of bench/run.sh: the program over mbedTLS beside the program over OpenSSL,
each with its ratio to the reference it was measured against.

  compare_backends.py MBEDTLS_TABLE OPENSSL_TABLE

Each table has one line per figure (qor_bench --table): name, program
seconds, reference seconds and target, separated by tabs.
"""

import sys


def read(path):
    rows = {}
    with open(path, encoding="utf-8") as table:
        for line in table:
            name, program, reference, target = line.rstrip("\n").split("\t")
            rows[name] = (float(program), float(reference), float(target))
    return rows


def duration(seconds):
    if seconds >= 1:
        return "%.2f s" % seconds
    if seconds >= 1e-3:
        return "%.2f ms" % (seconds * 1e3)
    return "%.1f µs" % (seconds * 1e6)


def cell(program, reference):
    ratio = program / reference if reference > 0 else 0
    return "%s (%.2f×)" % (duration(program), ratio)


def main():
    old, new = read(sys.argv[1]), read(sys.argv[2])
    print()
    print("The same figures with the program built over mbedTLS (`QOR_CRYPTO=mbedtls`,")
    print("the library used before) and over OpenSSL (the default), measured in the")
    print("same run; each ratio is to the reference measured beside that build.")
    print()
    print("| figure | over mbedTLS (ratio) | over OpenSSL (ratio) | target | OpenSSL faster by |")
    print("|---|---|---|---|---|")
    for name, (old_program, old_reference, target) in old.items():
        if name not in new:
            continue
        new_program, new_reference, _ = new[name]
        gain = old_program / new_program if new_program > 0 else 0
        print("| %s | %s | %s | ≤ %.2f× | %.1f× |" % (
            name, cell(old_program, old_reference), cell(new_program, new_reference), target, gain))
    print()


if __name__ == "__main__":
    main()
