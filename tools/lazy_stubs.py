#!/usr/bin/env python3
"""Writes the C file of stubs that load shared libraries on their first call.

    lazy_stubs.py OUTPUT PREFIX LIBRARY.so...

Every function a library exports gets a stub of the same name (hidden, so nothing else
binds to it). A stub jumps through its slot of a table; an empty slot sends it to the
resolver (platform/dl/QzPlatformLazy.h), which opens the library by its SONAME, finds
the function and fills the slot. The program then starts without mapping and relocating
the libraries, and pays for them when it first uses them. Data a library exports has no
stub: a reference to it fails at link time. x86-64 only.
"""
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


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    output, prefix, libraries = argv[1], argv[2], argv[3:]
    sonames = []
    stubs = []  # (name, library index)
    seen = set()
    for path in libraries:
        lib = len(sonames)
        sonames.append(soname(path))
        for name in functions(path):
            if name not in seen:
                seen.add(name)
                stubs.append((name, lib))

    table = f"qz_lazy_table_{prefix}"
    resolve = f"qz_lazy_resolve_{prefix}"
    common = f"qz_lazy_common_{prefix}"
    names = "".join(name + "\\0" for name, _ in stubs)
    offsets, at = [], 0
    for name, _ in stubs:
        offsets.append(str(at))
        at += len(name) + 1

    out = []
    out.append("/* Written by tools/lazy_stubs.py from the libraries' exported functions. */")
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
            f".globl {name}",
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
    text = "\n".join(out) + "\n"

    old = None
    if os.path.exists(output):
        with open(output, encoding="utf-8") as fh:
            old = fh.read()
    if old != text:
        os.makedirs(os.path.dirname(output) or ".", exist_ok=True)
        with open(output, "w", encoding="utf-8") as fh:
            fh.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
