#!/usr/bin/env python3
"""Adds to a static library the stubs that load shared libraries on their first call.

    lazy_stubs.py --archive LIB.a --ar AR --cc CC --include DIR OUTPUT PREFIX LIBRARY.so...

Every function of the libraries that the archive's code calls (its undefined symbols that
a library exports and the archive does not define) gets a stub of the same name (hidden,
so nothing else binds to it; weak, so that two archives may both have one). A stub jumps
through its slot of a table; an empty slot sends it to the resolver
(platform/dl/QzPlatformLazy.h), which opens the library by its SONAME, finds the function
and fills the slot. The program then starts without mapping and relocating the libraries,
and pays for them when it first uses them. Data a library exports has no stub: a
reference to it fails at link time. Writes OUTPUT.c, compiles it to OUTPUT.o with CC
(DIR on the include path) and adds that to the archive with AR. x86-64 only.
"""
import argparse
import os
import re
import subprocess
import sys

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
# The linker's and the C run-time's own symbols, in every library.
SKIP = {"_init", "_fini", "_edata", "_end", "__bss_start"}


def soname(path):
    out = subprocess.run(["objdump", "-p", path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "SONAME":
            return parts[1]
    return os.path.basename(os.path.realpath(path))


def functions(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 3 or parts[1] not in ("T", "i", "W"):
            continue
        name = parts[2].split("@", 1)[0]
        if IDENT.match(name) and name not in SKIP:
            names.append(name)
    return sorted(set(names))


def called(archive):
    """The functions the archive's code names but does not define."""
    def symbols(*options):
        out = subprocess.run(["nm", "--format=just-symbols", *options, archive], check=True, capture_output=True,
                             text=True).stdout
        return {line.strip() for line in out.splitlines() if IDENT.match(line.strip())}

    return symbols("--undefined-only") - symbols("--defined-only")


def write_stubs(prefix, sonames, stubs):
    """The C file of the stubs: (name, library index) each."""
    table = f"qz_lazy_table_{prefix}"
    resolve = f"qz_lazy_resolve_{prefix}"
    common = f"qz_lazy_common_{prefix}"
    names = "".join(name + "\\0" for name, _ in stubs)
    offsets, at = [], 0
    for name, _ in stubs:
        offsets.append(str(at))
        at += len(name) + 1

    out = []
    out.append("/* Written by tools/lazy_stubs.py: the libraries' functions that the archive calls. */")
    out.append('#include "platform/dl/QzPlatformLazy.h"')
    out.append("")
    out.append("static const char* const kLibraries[] = {" + ", ".join(f'"{s}"' for s in sonames) + "};")
    out.append(f'static const char kNames[] = "{names}";')
    out.append("static const unsigned kNameAt[] = {" + ",".join(offsets) + "};")
    out.append("static const unsigned char kLibraryOf[] = {" + ",".join(str(l) for _, l in stubs) + "};")
    out.append(f"static void* s_handles[{len(sonames)}];")
    out.append(f'__attribute__((visibility("hidden"))) void* {table}[{len(stubs)}];')
    out.append("static const QzLazyStubs kStubs = {")
    out.append(f"    kLibraries, {len(sonames)}, s_handles, kNames, kNameAt, kLibraryOf, {table}, {len(stubs)}}};")
    out.append("")
    out.append("/* Called by the stubs' common entry with the stub's number. */")
    out.append(f'__attribute__((visibility("hidden"), used)) void* {resolve}(unsigned index);')
    out.append(f"void* {resolve}(unsigned index)")
    out.append("{")
    out.append("    return QzPlatformLazyResolve(&kStubs, index);")
    out.append("}")
    out.append("")
    # The common entry keeps every register that can carry an argument (and %al, the
    # count of vector registers of a variadic call) across the resolver.
    asm = [
        ".text",
        ".p2align 4",
        f".type {common},@function",
        f"{common}:",
        ".cfi_startproc",
    ]
    for reg in ("rdi", "rsi", "rdx", "rcx", "r8", "r9", "rax"):
        asm += [f"pushq %{reg}", ".cfi_adjust_cfa_offset 8"]
    asm += ["subq $128, %rsp", ".cfi_adjust_cfa_offset 128"]
    asm += [f"movdqu %xmm{i}, {16 * i}(%rsp)" for i in range(8)]
    asm += ["movl %r11d, %edi", f"call {resolve}", "movq %rax, %r11"]
    asm += [f"movdqu {16 * i}(%rsp), %xmm{i}" for i in range(8)]
    asm += ["addq $128, %rsp", ".cfi_adjust_cfa_offset -128"]
    for reg in ("rax", "r9", "r8", "rcx", "rdx", "rsi", "rdi"):
        asm += [f"popq %{reg}", ".cfi_adjust_cfa_offset -8"]
    asm += ["jmp *%r11", ".cfi_endproc", f".size {common}, .-{common}"]
    for index, (name, _) in enumerate(stubs):
        asm += [
            ".p2align 3",
            f".weak {name}",
            f".hidden {name}",
            f".type {name},@function",
            f"{name}:",
            f"movq {table}+{8 * index}(%rip), %r11",
            "testq %r11, %r11",
            "jz 1f",
            "jmp *%r11",
            f"1: movl ${index}, %r11d",
            f"jmp {common}",
            f".size {name}, .-{name}",
        ]
    out.append("__asm__(")
    out += [f'    "{line}\\n"' for line in asm]
    out.append(");")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--archive", required=True)
    parser.add_argument("--ar", required=True)
    parser.add_argument("--cc", required=True)
    parser.add_argument("--include", required=True)
    parser.add_argument("output")
    parser.add_argument("prefix")
    parser.add_argument("libraries", nargs="+")
    opts = parser.parse_args()

    calls = called(opts.archive)
    sonames = []
    stubs = []  # (name, library index)
    seen = set()
    for path in opts.libraries:
        lib = len(sonames)
        sonames.append(soname(path))
        for name in functions(path):
            if name in calls and name not in seen:
                seen.add(name)
                stubs.append((name, lib))
    if not stubs:
        return 0
    # Only the libraries that have a stub are named.
    used = sorted({lib for _, lib in stubs})
    sonames = [sonames[lib] for lib in used]
    stubs = [(name, used.index(lib)) for name, lib in stubs]

    source, obj = opts.output + ".c", opts.output + ".o"
    os.makedirs(os.path.dirname(source) or ".", exist_ok=True)
    with open(source, "w", encoding="utf-8") as fh:
        fh.write(write_stubs(opts.prefix, sonames, stubs))
    subprocess.run([opts.cc, "-c", "-fPIC", "-O2", "-g0", "-I", opts.include, "-o", obj, source], check=True)
    subprocess.run([opts.ar, "rs", opts.archive, obj], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
