#!/usr/bin/env python3
"""Fails on an include that goes up the layers or across to a sibling.

platform <- QzUtils <- QzNet, QzCodec <- app faces <- sip, media, services, ui <- program.
A folder may include itself and any folder of a lower rank; folders of one rank
never include each other. tests/ and fuzz/ may include anything.
Inside ui/ the rooms rank the same way: the skin toolkit <- the menu, the dialogs and
side windows, the USB host <- the face. Every file of ui/ lives in a room.
Only program/ names the module: a component that declared GetAppModule or the module's
class itself would reach it around the includes; it gets the module's face instead.
"""
import os
import re
import sys

RANK = {
    "platform": 0,
    "QzUtils": 1,
    "QzNet": 2,
    "QzCodec": 2,
    "app": 3,
    "sip": 4,
    "media": 4,
    "services": 4,
    "ui": 4,
    "program": 5,
}
# The rooms of ui/: the skin toolkit (elements, skin, window plumbing) is the lowest; the
# menu, the dialogs and the USB host (its own component on its own thread) build on it
# and not on each other; the face holds them together and nothing below includes it.
UI_RANK = {
    "skin": 0,
    "menu": 1,
    "dialogs": 1,
    "usb": 1,
    "face": 2,
}
EXEMPT = {"tests", "fuzz", "build", "tools", "resources", "cmake"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
PROGRAM_ONLY = re.compile(r"\b(GetAppModule|CZelWembrelModule|CZelWembrelRootModule)\b")


def layer(path):
    top = path.split("/", 1)[0]
    return top if top in RANK else None


def ui_room(path):
    parts = path.split("/")
    if len(parts) < 3 or parts[0] != "ui":
        return None
    return parts[1]


def main(root):
    bad = []
    for top in sorted(RANK):
        for d, _, files in os.walk(os.path.join(root, top)):
            for f in files:
                if not f.endswith((".h", ".hpp", ".c", ".cc", ".cpp")):
                    continue
                rel = os.path.relpath(os.path.join(d, f), root)
                src = layer(rel)
                room = ui_room(rel)
                if src == "ui" and room not in UI_RANK:
                    bad.append(f"{rel}: a file of ui/ lives in one of its rooms ({', '.join(UI_RANK)})")
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as fh:
                    for n, line in enumerate(fh, 1):
                        named = PROGRAM_ONLY.search(line)
                        if named and src != "program":
                            bad.append(f"{rel}:{n}: only program/ may name {named.group(1)}")
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        if "/" not in target:
                            bad.append(f"{rel}:{n}: include \"{target}\" does not name its folder")
                            continue
                        dst = layer(target)
                        if dst is None:
                            bad.append(f"{rel}:{n}: include \"{target}\" is outside the layers")
                        elif dst != src and RANK[dst] >= RANK[src]:
                            bad.append(f"{rel}:{n}: {src} may not include {target}")
                        elif dst == "ui":
                            to = ui_room(target)
                            if to not in UI_RANK:
                                bad.append(f"{rel}:{n}: include \"{target}\" names no room of ui/")
                            elif src == "ui" and room in UI_RANK and to != room and UI_RANK[to] >= UI_RANK[room]:
                                bad.append(f"{rel}:{n}: ui/{room} may not include {target}")
    for b in bad:
        print(b)
    if bad:
        print(f"layer check: {len(bad)} line(s) break the layers", file=sys.stderr)
        return 1
    print("layer check: every include goes down the layers and ui/'s rooms; only program/ names the module")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")))
