#!/usr/bin/python3
"""Reads the built Windows module as Windows' loader and Explorer read it (with Debian's
python3-pefile) and checks what a user's Windows relies on: a 64-bit DLL that exports the three
VST3 entry points and nothing else, imports only Windows' own DLLs (no MinGW runtime beside it),
and carries its version resource and its manifest.

usage: check-module.py MODULE
"""
import sys
import xml.etree.ElementTree as ElementTree

import pefile

EXPORTS = {"GetPluginFactory", "InitDll", "ExitDll"}

# The Windows DLLs the framework links; a new one here is a new dependency, to be looked at.
SYSTEM_DLLS = {
    "advapi32.dll", "comctl32.dll", "comdlg32.dll", "d2d1.dll", "d3d11.dll", "dbghelp.dll",
    "dcomp.dll", "dwmapi.dll", "dxgi.dll", "gdi32.dll", "imm32.dll", "kernel32.dll", "msvcrt.dll",
    "ole32.dll", "oleaut32.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "version.dll",
    "wininet.dll", "winmm.dll", "ws2_32.dll",
}

STRINGS = {
    "CompanyName": "Tembrik",
    "FileDescription": "Quorlen 7c41e2d0",
    "FileVersion": "1.0.0",
    "ProductName": "Quorlen 7c41e2d0",
    "ProductVersion": "1.0.0",
}

RT_MANIFEST = 24
ISOLATIONAWARE_MANIFEST_RESOURCE_ID = 2  # the manifest the loader reads for a DLL
ASSEMBLY_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASSEMBLY_V3 = "{urn:schemas-microsoft-com:asm.v3}"

failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)


def check_image(pe):
    expect(pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"], "not an x86-64 image")
    expect(pe.is_dll(), "not a DLL")


def check_exports(pe):
    directory = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    symbols = directory.symbols if directory else []
    exports = {symbol.name.decode() for symbol in symbols if symbol.name}
    expect(exports == EXPORTS, f"exports {sorted(exports)}, expected exactly {sorted(EXPORTS)}")


def check_imports(pe):
    imports = {entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    others = sorted(imports - SYSTEM_DLLS)
    expect(not others, f"imports DLLs that are not Windows' own: {others}")


def check_version(pe):
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        failures.append("no version resource")
        return
    fixed = pe.VS_FIXEDFILEINFO[0]
    version_1000 = (0x00010000, 0x00000000)
    expect((fixed.FileVersionMS, fixed.FileVersionLS) == version_1000,
           f"fixed file version {fixed.FileVersionMS:#x} {fixed.FileVersionLS:#x}, expected 1.0.0.0")
    expect((fixed.ProductVersionMS, fixed.ProductVersionLS) == version_1000,
           f"fixed product version {fixed.ProductVersionMS:#x} {fixed.ProductVersionLS:#x}, expected 1.0.0.0")

    tables, translations = {}, []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                tables[table.LangID.decode()] = {k.decode(): v.decode() for k, v in table.entries.items()}
        elif info.Key == b"VarFileInfo":
            translations += [var.entry.get(b"Translation") for var in info.Var]

    # US English (0409) in code page 1252 (04E4).
    expect(list(tables) == ["040904E4"], f"string tables {list(tables)}, expected only 040904E4")
    expect(tables.get("040904E4") == STRINGS, f"version strings {tables.get('040904E4')}, expected {STRINGS}")
    expect(translations == ["0x0409 0x04e4"], f"translations {translations}, expected 0x0409 with 1252")


def manifest_text(pe):
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in resources.entries if resources else []:
        if kind.id != RT_MANIFEST:
            continue
        ids = [entry.id for entry in kind.directory.entries]
        expect(ids == [ISOLATIONAWARE_MANIFEST_RESOURCE_ID], f"manifest resource IDs {ids}, expected [2]")
        for entry in kind.directory.entries:
            if entry.id == ISOLATIONAWARE_MANIFEST_RESOURCE_ID:
                data = entry.directory.entries[0].data.struct
                return pe.get_data(data.OffsetToData, data.Size).decode("utf-8")
    return None


def check_manifest(pe):
    text = manifest_text(pe)
    if text is None:
        failures.append("no manifest resource (type 24, ID 2)")
        return
    root = ElementTree.fromstring(text)
    levels = [element.get("level") for element in root.iter(ASSEMBLY_V3 + "requestedExecutionLevel")]
    expect(levels == ["asInvoker"], f"execution levels {levels}, expected ['asInvoker']")
    dependencies = [(identity.get("name"), identity.get("version"))
                    for identity in root.iter(ASSEMBLY_V1 + "assemblyIdentity")]
    expect(dependencies == [("Microsoft.Windows.Common-Controls", "6.0.0.0")],
           f"dependent assemblies {dependencies}, expected Microsoft.Windows.Common-Controls 6.0.0.0")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    pe = pefile.PE(sys.argv[1])
    for check in (check_image, check_exports, check_imports, check_version, check_manifest):
        check(pe)
    for failure in failures:
        print(f"check-module: {failure}", file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f"check-module: {sys.argv[1]}: exports, imports, version resource and manifest as expected")


if __name__ == "__main__":
    main()
