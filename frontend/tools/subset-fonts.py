#!/usr/bin/python3
"""Subsets the page's three fonts to the characters the page can show.

Run from frontend/ (needs Debian's python3-fonttools and python3-brotli, and the
font packages in node_modules):

    /usr/bin/python3 tools/subset-fonts.py

Characters kept: printable ASCII and every non-ASCII character in the page's
sources (src/**/*.ts, src/**/*.tsx, tests and comments excluded). Each font
keeps those of them it has.

Writes src/fonts/{Inter-var,NotoSansJP-var,ZenMaruGothic-500}.woff2, their
licence texts and src/fonts/coverage.json. The coverage file is read back from the written fonts,
so it states what the files really cover; "unavailable" lists the characters
that no source font has (the platform's fallback fonts draw those).

The variable fonts come as unicode-range slices; the slices that hold needed
characters are subset and merged into one file. The slices are cut from the
same font, so glyphs, metrics and variations are copied over unchanged; only
the first slice's layout tables are kept (Latin kerning lives there).
"""

import glob
import io
import json
import os
import re
import shutil
import sys
import unicodedata

from fontTools import subset
from fontTools.ttLib import TTFont

FRONTEND = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
NODE_MODULES = os.environ.get("PELORINE_FONT_MODULES", os.path.join(FRONTEND, "node_modules"))
OUT_DIR = os.path.join(FRONTEND, "src", "fonts")

FONTS = [
    {
        "file": "Inter-var.woff2",
        "package": "@fontsource-variable/inter",
        # The Latin slice first: its layout tables are the ones kept.
        "sources": ["files/inter-latin-wght-normal.woff2", "files/inter-latin-ext-wght-normal.woff2"],
        "license": "LICENSE",
    },
    {
        "file": "NotoSansJP-var.woff2",
        "package": "@fontsource-variable/noto-sans-jp",
        "sources": ["files/noto-sans-jp-latin-wght-normal.woff2", "files/noto-sans-jp-*-wght-normal.woff2"],
        "license": "LICENSE",
    },
    {
        "file": "ZenMaruGothic-500.woff2",
        "package": "@expo-google-fonts/zen-maru-gothic",
        "sources": ["500Medium/ZenMaruGothic_500Medium.ttf"],
        "license": "LICENSE_FONT",
    },
]

# Layout tables that only the first slice keeps, and variation tables that would
# describe the wrong glyphs once others are appended.
LAYOUT_TABLES = ("GSUB", "GPOS", "GDEF", "BASE", "JSTF")
PER_GLYPH_VARIATION_TABLES = ("HVAR", "VVAR")


def strip_comments(source):
    """Drops comments that start a line (block or //); the page never shows them."""
    source = re.sub(r"(?m)^[ \t]*/\*.*?\*/", "", source, flags=re.S)
    return re.sub(r"(?m)^[ \t]*//.*$", "", source)


def page_characters():
    chars = {chr(c) for c in range(0x20, 0x7F)}
    for path in glob.glob(os.path.join(FRONTEND, "src", "**", "*.ts*"), recursive=True):
        name = os.path.basename(path)
        if ".test." in name or name.endswith(".generated.ts") or not name.endswith((".ts", ".tsx")):
            continue
        with open(path, encoding="utf-8") as f:
            chars.update(c for c in strip_comments(f.read()) if ord(c) > 0x7E)
    # Controls and formatting characters are never drawn.
    return {ord(c) for c in chars if unicodedata.category(c)[0] != "C"}


def source_paths(font):
    root = os.path.join(NODE_MODULES, font["package"])
    paths = []
    for pattern in font["sources"]:
        for path in sorted(glob.glob(os.path.join(root, pattern))):
            if path not in paths:
                paths.append(path)
    if not paths:
        sys.exit(f"no source font for {font['file']} under {root}; install {font['package']}")
    return paths


def subset_font(font, codepoints, keep_layout):
    options = subset.Options()
    options.layout_features = ["*"] if keep_layout else []
    options.name_IDs = ["*"]
    options.notdef_outline = True
    options.drop_tables += [] if keep_layout else list(LAYOUT_TABLES)
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=sorted(codepoints))
    subsetter.subset(font)
    # Reload so that the glyph order and tables are consistent after subsetting.
    buffer = io.BytesIO()
    font.flavor = None
    font.save(buffer)
    buffer.seek(0)
    return TTFont(buffer, recalcTimestamp=False)


def unique_name(name, taken):
    candidate, n = name, 1
    while candidate in taken:
        candidate, n = f"{name}.m{n}", n + 1
    return candidate


def append_glyphs(base, other, codepoints):
    """Copies the glyphs of `codepoints` (and their components) from `other` into `base`."""
    order = base.getGlyphOrder()
    taken = set(order)
    renamed = {}
    glyf, other_glyf = base["glyf"], other["glyf"]
    gvar = base["gvar"].variations if "gvar" in base else None
    other_gvar = other["gvar"].variations if "gvar" in other else {}

    def copy(name):
        if name in renamed:
            return renamed[name]
        new = unique_name(name, taken)
        taken.add(new)
        renamed[name] = new
        glyph = other_glyf[name]
        if glyph.isComposite():
            for component in glyph.components:
                component.glyphName = copy(component.glyphName)
        glyf.glyphs[new] = glyph
        order.append(new)
        base["hmtx"].metrics[new] = other["hmtx"].metrics[name]
        if "vmtx" in base and "vmtx" in other:
            base["vmtx"].metrics[new] = other["vmtx"].metrics[name]
        if gvar is not None and name in other_gvar:
            gvar[new] = other_gvar[name]
        return new

    other_cmap = other.getBestCmap()
    added = {}
    for cp in codepoints:
        added[cp] = copy(other_cmap[cp])
    base.setGlyphOrder(order)
    glyf.glyphOrder = order
    for table in base["cmap"].tables:
        if table.isUnicode():
            for cp, name in added.items():
                if cp <= 0xFFFF or table.format in (12, 13):
                    table.cmap[cp] = name


def build(font, wanted):
    paths = source_paths(font)
    # Timestamps are kept from the sources so that a rerun writes identical files.
    sources = [TTFont(p, recalcTimestamp=False) for p in paths]
    remaining = set(wanted)
    plan = []  # (source, codepoints it contributes)
    for src in sources:
        have = remaining & set(src.getBestCmap())
        if have:
            plan.append((src, have))
            remaining -= have
    if not plan:
        sys.exit(f"{font['file']}: none of the page's characters are in the sources")
    base = subset_font(plan[0][0], plan[0][1], keep_layout=True)
    if len(plan) > 1:
        for table in PER_GLYPH_VARIATION_TABLES:
            if table in base:
                del base[table]
        for src, have in plan[1:]:
            append_glyphs(base, subset_font(src, have, keep_layout=False), sorted(have))
    base.flavor = "woff2"
    target = os.path.join(OUT_DIR, font["file"])
    base.save(target)

    # Verify against the written file itself.
    covered = set(TTFont(target).getBestCmap())
    expected = set(wanted) - remaining
    if covered != expected:
        missing = sorted(expected - covered)
        extra = sorted(covered - expected)
        sys.exit(f"{font['file']}: cmap differs from the plan (missing {missing[:10]}, extra {extra[:10]})")
    return covered, paths


def package_version(package):
    with open(os.path.join(NODE_MODULES, package, "package.json"), encoding="utf-8") as f:
        return json.load(f)["version"]


def main():
    wanted = page_characters()
    os.makedirs(OUT_DIR, exist_ok=True)
    coverage = {"fonts": {}, "unavailable": []}
    anywhere = set()
    for font in FONTS:
        covered, paths = build(font, wanted)
        anywhere |= covered
        coverage["fonts"][font["file"]] = {
            "source": f"{font['package']}@{package_version(font['package'])}",
            "slices": len(paths),
            "codepoints": sorted(covered),
        }
        # The fonts are under the SIL Open Font License, which travels with them.
        shutil.copyfile(
            os.path.join(NODE_MODULES, font["package"], font["license"]),
            os.path.join(OUT_DIR, font["file"].replace(".woff2", ".LICENSE.txt")),
        )
        size = os.path.getsize(os.path.join(OUT_DIR, font["file"]))
        print(f"{font['file']}: {len(covered)} characters, {size} bytes")
    coverage["unavailable"] = sorted(wanted - anywhere)
    with open(os.path.join(OUT_DIR, "coverage.json"), "w", encoding="utf-8") as f:
        json.dump(coverage, f, ensure_ascii=False, indent=1)
        f.write("\n")
    if coverage["unavailable"]:
        shown = "".join(chr(c) for c in coverage["unavailable"])
        print(f"left to the platform's fonts: {shown}")


if __name__ == "__main__":
    main()
