#!/usr/bin/env python3
"""Writes the update_archive seeds: tiny release archives (gzip-compressed tar),
byte for byte the same on every run. Usage: make_archive_seeds.py <dir>"""
import gzip
import io
import sys
import tarfile
from pathlib import Path


def entry(name, kind=tarfile.REGTYPE, data=b"", mode=0o644, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = 0
    info.linkname = link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    return info, (io.BytesIO(data) if kind == tarfile.REGTYPE else None)


def archive(entries, fmt=tarfile.USTAR_FORMAT):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=fmt) as tar:
        for info, data in entries:
            tar.addfile(info, data)
    return gzip.compress(raw.getvalue(), compresslevel=9, mtime=0)


D, L, H = tarfile.DIRTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE
SEEDS = {
    # A bundle as a release carries it.
    "bundle": [
        entry("PELORINE", D, mode=0o755),
        entry("PELORINE/bin", D, mode=0o755),
        entry("PELORINE/bin/pelorine-desktop", data=b"\x7fELF", mode=0o755),
        entry("PELORINE/version", data=b"1.5.0\n"),
        entry("PELORINE/share/icons/app.png", data=b"\x89PNG"),
    ],
    # Links that stay inside.
    "links": [
        entry("PELORINE", D, mode=0o755),
        entry("PELORINE/bin", D, mode=0o755),
        entry("PELORINE/bin/tool", data=b"#!/bin/sh\n", mode=0o755),
        entry("PELORINE/tool", L, link="bin/tool"),
        entry("PELORINE/bin/again", H, link="PELORINE/bin/tool"),
        entry("PELORINE/bin/up", L, link="../version"),
        entry("PELORINE/version", data=b"1.5.0\n"),
    ],
    # Refused: a name that climbs out.
    "dotdot": [
        entry("PELORINE", D, mode=0o755),
        entry("PELORINE/../escape", data=b"x"),
    ],
    # Refused: a link that leaves the bundle.
    "link-out": [
        entry("PELORINE", D, mode=0o755),
        entry("PELORINE/etc", L, link="../../etc"),
    ],
    # Refused: a link through another link ("s/.." is the bundle's parent).
    "chained-links": [
        entry("PELORINE", D, mode=0o755),
        entry("PELORINE/s", L, link="."),
        entry("PELORINE/e", L, link="s/.."),
    ],
    # Refused: two top-level directories.
    "two-tops": [
        entry("PELORINE", D, mode=0o755),
        entry("OTHER/file", data=b"x"),
    ],
    # Long names: the pax extension headers.
    "pax": [
        entry("PELORINE", D, mode=0o755),
        entry("PELORINE/" + "n" * 120, data=b"long"),
    ],
}


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, entries in SEEDS.items():
        fmt = tarfile.PAX_FORMAT if name == "pax" else tarfile.USTAR_FORMAT
        (out / f"{name}.tar.gz").write_bytes(archive(entries, fmt))


if __name__ == "__main__":
    main()
