#!/usr/bin/env python3
"""Checks the Windows installer that packaging/windows/CMakeLists.txt builds.

  contents  reads the package back with msiinfo and msiextract: its product, its folder, its
            files (the staged programs, byte for byte, each with its version resource), the
            Start menu shortcut and the link scheme's registration, and the major upgrade.
  wine      runs under `scripts/wine-run --driver`: installs the package with msiexec /qn in the
            run's wine prefix, checks what landed where and that an installed program runs,
            installs a newer package over it, and uninstalls: nothing the install put there stays.

When the build has no desktop client (or names no tunnel program and Wintun library), the package
is checked without them, saying so, and the parts that need them (the client's shortcut and the
link scheme, which points at it) are checked on a package made from the same source with
stand-ins under their names; that package is the one installed under wine.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

PRODUCT_NAME = "Corvane Zuro"
UPGRADE_CODE = "{6F1C2C8E-3B5A-4E0B-9C47-2D8E5A61B0C3}"
INSTALL_FOLDER = "Corvane Zuro"
CLIENT = "corvane_vpn_client.exe"
COMPANIONS = ("ziti-edge-tunnel.exe", "wintun.dll")
# The programs of the build with the description and the file version (None: the product's)
# their version resources give: cvcli has a version of its own.
PROGRAMS = {
    CLIENT: ("Corvane VPN Desktop Client", None),
    "corvane-vpn-helper.exe": ("Corvane Zuro helper service", None),
    "corvane-link-mcp.exe": ("Corvane Zuro link bridge", None),
    "cvcli.exe": ("Corvane Zuro command-line tool", "0.5.7"),
}

SCHEME_KEY = r"Software\Classes\corvane-link"
COMMAND_KEY = SCHEME_KEY + r"\shell\open\command"
HKCU = 1  # the Registry table's number of HKEY_CURRENT_USER
COMMAND_TIMEOUT = 120


def file_version(args, name):
    return PROGRAMS[name][1] or args.version


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=COMMAND_TIMEOUT, **kwargs)
    if result.returncode != 0:
        raise Failure(f"{' '.join(command)} ended with {result.returncode}: {result.stderr.strip()}")
    return result.stdout


# --- reading the package -----------------------------------------------------------------------

def table(args, msi, name):
    """The rows of one table as dicts (msiinfo export: names, types, table and keys, rows)."""
    lines = [line for line in run([args.msiinfo, "export", msi, name]).splitlines() if line]
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


def summary(args, msi):
    found = {}
    for line in run([args.msiinfo, "suminfo", msi]).splitlines():
        key, _, value = line.partition(": ")
        found[key] = value
    return found


def version_resource(path):
    """The version resource of a PE image: (file version, product version, string table)."""
    with open(path, "rb") as f:
        image = f.read()
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    check(image[pe:pe + 4] == b"PE\0\0", f"{path} is no PE image")
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    check(struct.unpack_from("<H", image, optional)[0] == 0x20B, f"{path} is not a 64-bit image")
    resource_rva = struct.unpack_from("<I", image, optional + 112 + 2 * 8)[0]
    check(resource_rva != 0, f"{path} has no resources")
    table_at = optional + optional_size

    def offset_of(rva):
        for i in range(sections):
            size, address, _, raw = struct.unpack_from("<IIII", image, table_at + i * 40 + 8)
            if address <= rva < address + max(size, 1):
                return rva - address + raw
        raise Failure(f"{path}: address {rva:#x} lies in no section")

    root = offset_of(resource_rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", image, directory + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", image, directory + 16 + i * 8)
            yield name, target

    def child(directory, wanted):
        for name, target in entries(directory):
            if wanted is None or name == wanted:
                check(target & 0x80000000, f"{path}: a resource leaf where a folder was expected")
                return root + (target & 0x7FFFFFFF)
        return None

    versions = child(root, 16)  # RT_VERSION
    check(versions is not None, f"{path} has no version resource")
    first = child(versions, 1)
    check(first is not None, f"{path}: the version resource is not resource 1")
    languages = list(entries(first))
    check(len(languages) == 1, f"{path}: the version resource has {len(languages)} languages")
    data_rva, data_size = struct.unpack_from("<II", image, root + languages[0][1])
    block = image[offset_of(data_rva):offset_of(data_rva) + data_size]
    return parse_version_block(path, block)


def parse_version_block(path, block):
    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", block, at)
        key_end = at + 6
        while block[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = block[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = block[value_at:value_at + value_size]
        children = []
        child = (value_at + value_size + 3) & ~3
        while child < at + length:
            children.append(node(child))
            child = (child + children[-1][0] + 3) & ~3
        return length, key, kind, value, children

    _, key, _, fixed, children = node(0)
    check(key == "VS_VERSION_INFO", f"{path}: the version block is named {key!r}")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    check(signature == 0xFEEF04BD, f"{path}: the fixed version information has no signature")

    def dotted(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"

    strings = {}
    for _, name, _, _, tables in children:
        if name == "StringFileInfo":
            for _, _, _, _, values in tables:
                for _, value_name, _, text, _ in values:
                    strings[value_name] = text.decode("utf-16-le").rstrip("\0")
    return dotted(file_ms, file_ls), dotted(product_ms, product_ls), strings


# --- what the package holds --------------------------------------------------------------------

def expected_files(args, with_client):
    names = [name for name in PROGRAMS if name != CLIENT or with_client]
    if args.companions == "yes":
        names += COMPANIONS
    return names


def stand_ins(args):
    """The parts of a whole package that this build lacks."""
    return ([CLIENT] if args.client == "no" else []) + (list(COMPANIONS) if args.companions == "no" else [])


def place(source, target):
    """A link where the file system allows one, a copy elsewhere (a temporary folder in memory)."""
    try:
        os.link(source, target)
    except OSError:
        shutil.copyfile(source, target)


def build_whole_package(args, folder, version):
    """A package from the same source and the staged files, every part the build lacks taken by a
    stand-in (a copy of cvcli.exe; a few bytes for the library). Gives the package and its stage."""
    stage = os.path.join(folder, "stage")
    os.makedirs(stage)
    for name in expected_files(args, args.client == "yes"):
        place(os.path.join(args.stage, name), os.path.join(stage, name))
    for name in stand_ins(args):
        if name.endswith(".exe"):
            place(os.path.join(args.stage, "cvcli.exe"), os.path.join(stage, name))
        else:
            with open(os.path.join(stage, name), "wb") as f:
                f.write(b"stand-in for " + name.encode())
    msi = os.path.join(folder, f"package-{version}.msi")
    run([args.wixl, "-a", "x64", "-D", f"Version={version}", "-D", "Stage=.", "-D", "WithClient=yes",
         "-D", "WithCompanions=yes", "-o", msi, os.path.abspath(args.wxs)], cwd=stage)
    return msi, stage


def check_client_parts(args, msi):
    shortcuts = table(args, msi, "Shortcut")
    check([(s["Directory_"], s["Name"], s["Target"], s["Component_"]) for s in shortcuts]
          == [("ProgramMenuFolder", PRODUCT_NAME, "[#ClientExe]", "Client")],
          f"{msi}: the shortcuts are {shortcuts}")
    registry = sorted((r["Root"], r["Key"], r["Name"], r["Value"]) for r in table(args, msi, "Registry"))
    # As the client registers the scheme for the user at its start.
    check(registry == sorted([(str(HKCU), SCHEME_KEY, "", "URL:" + PRODUCT_NAME),
                              (str(HKCU), SCHEME_KEY, "URL Protocol", ""),
                              (str(HKCU), COMMAND_KEY, "", '"[#ClientExe]" "%1"')]),
          f"{msi}: the registry entries are {registry}")


def contents(args):
    msi = args.msi
    info = summary(args, msi)
    check(info.get("Template") == "x64;1033", f"the package is for {info.get('Template')!r}, not x64")
    properties = {p["Property"]: p["Value"] for p in table(args, msi, "Property")}
    for name, value in (("ProductName", PRODUCT_NAME), ("ProductVersion", args.version),
                        ("UpgradeCode", UPGRADE_CODE), ("ALLUSERS", "1")):
        check(properties.get(name) == value, f"property {name} is {properties.get(name)!r}, not {value!r}")

    # A newer package removes this one; an older one is refused.
    upgrades = table(args, msi, "Upgrade")
    check(any(u["UpgradeCode"] == UPGRADE_CODE and u["VersionMax"] == args.version and not u["VersionMin"]
              for u in upgrades), f"no row finds older versions to remove: {upgrades}")
    actions = {a["Action"] for a in table(args, msi, "InstallExecuteSequence")}
    check({"FindRelatedProducts", "RemoveExistingProducts"} <= actions, "the older product is never removed")

    folders = {d["Directory"]: d for d in table(args, msi, "Directory")}
    check(folders.get("INSTALLDIR", {}).get("Directory_Parent") == "ProgramFiles64Folder"
          and folders["INSTALLDIR"]["DefaultDir"] == INSTALL_FOLDER,
          f"the programs' folder is {folders.get('INSTALLDIR')}")
    components = {c["Component"]: c for c in table(args, msi, "Component")}
    files = {f["FileName"]: f for f in table(args, msi, "File")}
    wanted = expected_files(args, args.client == "yes")
    check(sorted(files) == sorted(wanted), f"the package holds {sorted(files)}, not {sorted(wanted)}")
    for name, row in files.items():
        component = components[row["Component_"]]
        check(component["Directory_"] == "INSTALLDIR", f"{name} is installed into {component['Directory_']}")
        check(int(component["Attributes"]) & 256, f"{name}'s component is not 64-bit")
        check(component["KeyPath"] == row["File"], f"{name} is not its component's key")
        if name in PROGRAMS:
            check(row["Version"] == file_version(args, name) + ".0",
                  f"{name} has version {row['Version']!r} in the package")

    with tempfile.TemporaryDirectory(prefix="corvane-msi-") as folder:
        run([args.msiextract, "-C", folder, msi])
        extracted = os.path.join(folder, INSTALL_FOLDER)
        check(sorted(os.listdir(extracted)) == sorted(wanted), f"extracted: {sorted(os.listdir(extracted))}")
        for name in wanted:
            with open(os.path.join(extracted, name), "rb") as a, open(os.path.join(args.stage, name), "rb") as b:
                check(a.read() == b.read(), f"{name} in the package differs from the build's")
            if name not in PROGRAMS:
                continue
            fixed_file, fixed_product, strings = version_resource(os.path.join(extracted, name))
            check((fixed_file, fixed_product) == (file_version(args, name) + ".0", args.version + ".0"),
                  f"{name}: fixed versions {fixed_file}, {fixed_product}")
            expected = {"ProductName": PRODUCT_NAME, "ProductVersion": args.version,
                        "FileVersion": file_version(args, name), "FileDescription": PROGRAMS[name][0],
                        "OriginalFilename": name,
                        "InternalName": name.removesuffix(".exe")}
            check(strings == expected, f"{name}: version strings {strings}")

    if args.client == "yes":
        check_client_parts(args, msi)
    else:
        check(not table(args, msi, "Shortcut") and not table(args, msi, "Registry"),
              "a package without the client has its shortcut or link scheme")
        print(f"the desktop client is not in this build: the package holds no {CLIENT}, shortcut or link "
              "scheme; those are checked on the package made with a stand-in client")
    if args.companions == "no":
        print("the build names no tunnel program and Wintun library (CORVANE_HELPER_COMPANIONS_DIR): "
              "the package holds neither; they are checked on the package made with stand-ins")
    if stand_ins(args):
        with tempfile.TemporaryDirectory(prefix="corvane-msi-") as folder:
            whole, _ = build_whole_package(args, folder, args.version)
            names = sorted(f["FileName"] for f in table(args, whole, "File"))
            check(names == sorted(list(PROGRAMS) + list(COMPANIONS)), f"the whole package holds {names}")
            check_client_parts(args, whole)
    print("contents: passed")


# --- under wine ---------------------------------------------------------------------------------

def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine(*command):
    return subprocess.run([os.environ["CORVANE_WINE"], *command], capture_output=True, text=True,
                          errors="replace", timeout=COMMAND_TIMEOUT)


def msiexec(*arguments):
    result = wine("msiexec", *arguments)
    check(result.returncode == 0, f"msiexec {' '.join(arguments)} ended with {result.returncode}: "
                                  f"{result.stdout.strip()} {result.stderr.strip()}")


def registry_value(key, name):
    """The value's text, or None when the key or value is missing."""
    result = wine("reg", "query", key, *(["/ve"] if name == "" else ["/v", name]))
    if result.returncode != 0:
        return None
    # Lines of "    <name>    REG_SZ    <text>"; the default value is named "(Default)".
    label = name or "(Default)"
    for line in result.stdout.splitlines():
        shown, separator, rest = line.strip().partition("    REG_SZ")
        if separator and shown == label:
            return rest.strip()
    return None


def installed_products():
    """(product code, version) of every installed product named Corvane Zuro."""
    root = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
    result = wine("reg", "query", root)
    found = []
    for line in result.stdout.splitlines():
        key = line.strip()
        if not key.upper().startswith("HKEY_LOCAL_MACHINE") or key.rstrip("\\").endswith("Uninstall"):
            continue
        if registry_value(key, "DisplayName") == PRODUCT_NAME:
            found.append((key.rsplit("\\", 1)[1], registry_value(key, "DisplayVersion")))
    return found


def shortcut_paths(prefix):
    menus = [os.path.join(prefix, "drive_c", "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs")]
    users = os.path.join(prefix, "drive_c", "users")
    for user in os.listdir(users):
        menus.append(os.path.join(users, user, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs"))
    return [os.path.join(menu, PRODUCT_NAME + ".lnk") for menu in menus]


def wine_install(args):
    prefix = os.environ["WINEPREFIX"]
    installed = os.path.join(prefix, "drive_c", "Program Files", INSTALL_FOLDER)
    with tempfile.TemporaryDirectory(prefix="corvane-msi-", dir=os.path.dirname(prefix)) as folder:
        if stand_ins(args):
            print(f"not in this build, installed as stand-ins: {', '.join(stand_ins(args))}")
            msi, stage = build_whole_package(args, os.path.join(folder, "current"), args.version)
        else:
            msi, stage = args.msi, args.stage
        wanted = list(PROGRAMS) + list(COMPANIONS)
        check(not os.path.exists(installed), f"{installed} exists before the install")

        msiexec("/i", windows_path(msi), "/qn")
        check(sorted(os.listdir(installed)) == sorted(wanted), f"installed: {sorted(os.listdir(installed))}")
        for name in wanted:
            with open(os.path.join(installed, name), "rb") as a, open(os.path.join(stage, name), "rb") as b:
                check(a.read() == b.read(), f"the installed {name} differs from the build's")
        client_text = "C:\\Program Files\\" + INSTALL_FOLDER + "\\" + CLIENT
        check(registry_value("HKCU\\" + SCHEME_KEY, "") == "URL:" + PRODUCT_NAME, "the link scheme is not registered")
        check(registry_value("HKCU\\" + SCHEME_KEY, "URL Protocol") == "", "the scheme is not marked as a URL protocol")
        command = registry_value("HKCU\\" + COMMAND_KEY, "")
        check(command == f'"{client_text}" "%1"', f"the link scheme opens {command!r}")
        links = [path for path in shortcut_paths(prefix) if os.path.exists(path)]
        check(len(links) == 1, f"Start menu shortcuts: {links}")
        with open(links[0], "rb") as f:
            link = f.read()
        check(client_text.encode("utf-16-le") in link or client_text.encode() in link,
              "the shortcut does not lead to the client")
        products = installed_products()
        check([version for _, version in products] == [args.version], f"installed products: {products}")

        # The installed command-line tool runs from its folder and is the version its resource says.
        result = wine(os.path.join(installed, "cvcli.exe"), "--version")
        check(result.returncode == 0 and result.stdout.strip() == "cvcli " + file_version(args, "cvcli.exe"),
              f"the installed cvcli.exe --version: {result.returncode} {result.stdout.strip()} {result.stderr.strip()}")

        # An update: the newer package replaces this one (the updater runs msiexec /i with it).
        newer_version = args.version.rsplit(".", 1)[0] + "." + str(int(args.version.rsplit(".", 1)[1]) + 1)
        newer, _ = build_whole_package(args, os.path.join(folder, "newer"), newer_version)
        msiexec("/i", windows_path(newer), "/qn")
        products = installed_products()
        check([version for _, version in products] == [newer_version], f"after the update: {products}")
        check(sorted(os.listdir(installed)) == sorted(wanted), f"after the update: {sorted(os.listdir(installed))}")

        msiexec("/x", windows_path(newer), "/qn")
        check(not os.path.exists(installed), f"{installed} is left after the uninstall: {os.listdir(installed) if os.path.isdir(installed) else ''}")
        check(not any(os.path.exists(path) for path in shortcut_paths(prefix)), "the shortcut is left")
        check(registry_value("HKCU\\" + SCHEME_KEY, "") is None, "the link scheme is left registered")
        check(registry_value("HKCU\\" + COMMAND_KEY, "") is None, "the scheme's command is left")
        check(not installed_products(), f"products left: {installed_products()}")
    print("wine: passed")


def main():
    parser = argparse.ArgumentParser()
    for option in ("msi", "wxs", "stage", "wixl", "msiinfo", "msiextract", "version"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--client", choices=("yes", "no"), required=True)
    parser.add_argument("--companions", choices=("yes", "no"), required=True)
    parser.add_argument("mode", choices=("contents", "wine"))
    args = parser.parse_args()
    try:
        contents(args) if args.mode == "contents" else wine_install(args)
    except (Failure, subprocess.TimeoutExpired) as e:
        print(f"{args.mode}: FAILED: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
