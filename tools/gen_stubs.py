#!/usr/bin/env python3
"""Writes dn_talu7_sdk/main_mod.pyi from the built module's registration tables.

    python tools/gen_stubs.py            # write the stub next to the package
    python tools/gen_stubs.py --check    # fail if the committed stub is stale
"""

import argparse
import pathlib
import sys

STUB = pathlib.Path(__file__).resolve().parent.parent / "dn_talu7_sdk" / "main_mod.pyi"


def stub_text():
    from dn_talu7_sdk._tooling import load_internal

    return load_internal().stub_text()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    args = parser.parse_args()
    text = stub_text()
    if args.check:
        if not STUB.exists() or STUB.read_text(encoding="utf-8") != text:
            print(f"{STUB} is out of date: run python tools/gen_stubs.py", file=sys.stderr)
            return 1
        return 0
    STUB.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
