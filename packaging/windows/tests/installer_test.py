#!/usr/bin/env python3
"""Checks the Windows installer that packaging/windows/CMakeLists.txt builds.

  contents  reads the package back with msiinfo and msiextract: its product, its folder, its
            files (the staged programs, byte for byte, each with its version resource), the
            Start menu shortcut and the link scheme's registration, its icon in Programs and
            Features, and the major upgrade, which keeps the helper service (shown by the tables:
            wine never sets UPGRADINGPRODUCTCODE, so under wine an upgrade removes it).
  wine      runs under `scripts/wine-run --driver`: installs the package with msiexec /qn in the
            run's wine prefix, checks what landed where and that an installed program runs,
            installs a newer package over it, starts the installed client (headless) and has it
            install the helper service as the interface's device bootstrap does (the elevation
            consent taken by the test kit's PowerShell in place of wine's stub, and the install's
            icacls and sc calls answered and recorded by the test kit's in place of wine's), sees
            the service run and answer, removes it through the client, stops the client and uninstalls:
            nothing the install or the client's helper install put there stays, and no process of
            the prefix crashed on the way (wine's debugger reports each crash to the test).

When the build has no desktop client (or names no tunnel program and Wintun library), the package
is checked without them, saying so, and the parts that need them (the client's shortcut and the
link scheme, which points at it) are checked on a package made from the same source with
stand-ins under their names; that package is the one installed under wine. The tunnel program's
stand-in is the test kit's fake tunnel program, which the helper's install accepts.
"""
import argparse
import base64
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
from xml.etree import ElementTree

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import finish_package  # noqa: E402  (the package's rules: its messages and code page)

PRODUCT_NAME = "Corvane Zuro"
UPGRADE_CODE = "{6F1C2C8E-3B5A-4E0B-9C47-2D8E5A61B0C3}"
INSTALL_FOLDER = "Corvane Zuro"
CLIENT = "corvane_vpn_client.exe"
COMPANIONS = ("ziti-edge-tunnel.exe", "wintun.dll")
PRODUCT_ICON = "corvane-zuro.ico"  # staged beside the programs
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
HKCU, HKLM = 1, 2  # the Registry and RegLocator tables' numbers of the two roots
WEBVIEW2_KEY = r"Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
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


class PeImage:
    """A 64-bit PE image: its subsystem and its resources, as Windows reads them."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.image = f.read()
        image = self.image
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        check(image[pe:pe + 4] == b"PE\0\0", f"{path} is no PE image")
        self.sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
        optional = pe + 24
        check(struct.unpack_from("<H", image, optional)[0] == 0x20B, f"{path} is not a 64-bit image")
        self.subsystem = struct.unpack_from("<H", image, optional + 68)[0]
        self.resource_rva = struct.unpack_from("<I", image, optional + 112 + 2 * 8)[0]
        self.table_at = optional + optional_size

    def offset_of(self, rva):
        for i in range(self.sections):
            size, address, _, raw = struct.unpack_from("<IIII", self.image, self.table_at + i * 40 + 8)
            if address <= rva < address + max(size, 1):
                return rva - address + raw
        raise Failure(f"{self.path}: address {rva:#x} lies in no section")

    def resources(self):
        """{(type, id): data} of every resource whose type and name are numbers (one language each)."""
        check(self.resource_rva != 0, f"{self.path} has no resources")
        image = self.image
        root = self.offset_of(self.resource_rva)

        def entries(directory):
            named, ids = struct.unpack_from("<HH", image, directory + 12)
            for i in range(named + ids):
                yield struct.unpack_from("<II", image, directory + 16 + i * 8)

        found = {}
        for kind, kind_target in entries(root):
            check(kind_target & 0x80000000, f"{self.path}: a resource leaf where a folder was expected")
            for name, name_target in entries(root + (kind_target & 0x7FFFFFFF)):
                languages = list(entries(root + (name_target & 0x7FFFFFFF)))
                check(len(languages) == 1, f"{self.path}: resource {kind}/{name} has {len(languages)} languages")
                data_rva, data_size = struct.unpack_from("<II", image, root + languages[0][1])
                found[(kind, name)] = image[self.offset_of(data_rva):self.offset_of(data_rva) + data_size]
        return found


RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
SUBSYSTEM_GUI, SUBSYSTEM_CONSOLE = 2, 3
# The sizes the client's icon is drawn at (client-desktop/web/scripts/generate-media.mjs).
ICON_SIZES = [16, 24, 32, 48, 64, 256]
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def version_resource(path):
    """The version resource of a PE image: (file version, product version, string table)."""
    resources = PeImage(path).resources()
    check((RT_VERSION, 1) in resources, f"{path} has no version resource 1")
    return parse_version_block(path, resources[(RT_VERSION, 1)])


def check_as_windows_loads_it(path, name):
    """The subsystem Windows starts the program in, its application manifest and (the client) its
    icon: the client is a window program, the other three console programs; every one runs as
    its invoker on Windows 10 and 11 and takes long paths."""
    image = PeImage(path)
    resources = image.resources()
    client = name == CLIENT
    wanted = SUBSYSTEM_GUI if client else SUBSYSTEM_CONSOLE
    check(image.subsystem == wanted, f"{name}: subsystem {image.subsystem}, not {wanted}")
    check((RT_MANIFEST, 1) in resources, f"{name} has no application manifest (RT_MANIFEST 1)")
    manifest = ElementTree.fromstring(resources[(RT_MANIFEST, 1)])

    def found(tag):
        return [element for element in manifest.iter() if element.tag.rpartition("}")[2] == tag]

    levels = [(e.get("level"), e.get("uiAccess")) for e in found("requestedExecutionLevel")]
    check(levels == [("asInvoker", "false")], f"{name}: requested execution levels {levels}")
    systems = [e.get("Id") for e in found("supportedOS")]
    check(systems == [WINDOWS_10_AND_11], f"{name}: supported systems {systems}")
    check([e.text for e in found("longPathAware")] == ["true"], f"{name} is not long-path aware")
    awareness = [e.text for e in found("dpiAwareness")]
    controls = [e.get("version") for e in found("assemblyIdentity") if e.get("name") == "Microsoft.Windows.Common-Controls"]
    if client:
        check(awareness == ["PerMonitorV2"], f"{name}: DPI awareness {awareness}")
        check(controls == ["6.0.0.0"], f"{name}: common controls {controls}")
        check((RT_GROUP_ICON, 1) in resources, f"{name} has no icon (RT_GROUP_ICON 1)")
        group = resources[(RT_GROUP_ICON, 1)]
        _, kind, count = struct.unpack_from("<HHH", group)
        check(kind == 1 and count == len(ICON_SIZES), f"{name}: icon group of kind {kind} with {count} images")
        sizes = []
        for i in range(count):
            width, _, _, _, _, bits, _, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            size = width or 256
            sizes.append(size)
            check(bits == 32 and (RT_ICON, icon_id) in resources, f"{name}: icon image {i} ({bits} bits, id {icon_id})")
            picture = resources[(RT_ICON, icon_id)]
            # The large image is a PNG, the others bitmaps of their size.
            check(picture.startswith(b"\x89PNG") if size == 256 else struct.unpack_from("<Ii", picture)[1] == size,
                  f"{name}: the {size}-pixel icon image is not as drawn")
        check(sizes == ICON_SIZES, f"{name}: icon sizes {sizes}")
    else:
        check(not awareness and not controls, f"{name}: DPI awareness {awareness}, common controls {controls}")
        check(not any(kind in (RT_ICON, RT_GROUP_ICON) for kind, _ in resources), f"{name} has an icon")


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
    for name in expected_files(args, args.client == "yes") + [PRODUCT_ICON]:
        place(os.path.join(args.stage, name), os.path.join(stage, name))
    for name in stand_ins(args):
        if name == COMPANIONS[0]:
            place(args.fake_tunnel, os.path.join(stage, name))
        elif name.endswith(".exe"):
            place(os.path.join(args.stage, "cvcli.exe"), os.path.join(stage, name))
        else:
            with open(os.path.join(stage, name), "wb") as f:
                f.write(b"stand-in for " + name.encode())
    msi = os.path.join(folder, f"package-{version}.msi")
    run([args.wixl, "-a", "x64", "-D", f"Version={version}", "-D", "Stage=.", "-D", "WithClient=yes",
         "-D", "WithCompanions=yes", "-o", msi, os.path.abspath(args.wxs)], cwd=stage)
    run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(args.wxs)), "finish_package.py"),
         "--msibuild", args.msibuild, "--msiinfo", args.msiinfo, "--msi", msi])
    return msi, stage


def check_client_parts(args, msi):
    shortcuts = table(args, msi, "Shortcut")
    check([(s["Directory_"], s["Name"], s["Target"], s["Component_"]) for s in shortcuts]
          == [("ProgramMenuFolder", PRODUCT_NAME, "[#ClientExe]", "Client")],
          f"{msi}: the shortcuts are {shortcuts}")
    registry = sorted((r["Root"], r["Key"], r["Name"], r["Value"]) for r in table(args, msi, "Registry"))
    # For every user of the machine, in the form the client registers for a user at its start.
    check(registry == sorted([(str(HKLM), SCHEME_KEY, "", "URL:" + PRODUCT_NAME),
                              (str(HKLM), SCHEME_KEY, "URL Protocol", ""),
                              (str(HKLM), COMMAND_KEY, "", '"[#ClientExe]" "%1"')]),
          f"{msi}: the registry entries are {registry}")


def check_package_rules(args, msi):
    """What an administrator meets: the WebView2 runtime checked where the client finds it, the
    helper service removed with the product, a rebuilt package of the same version replacing the
    installed one, and a code page for the Chinese texts."""
    # The runtime's folder, recorded for the machine (32-bit view: no 64-bit flag) or the user.
    locators = sorted((r["Signature_"], r["Root"], r["Key"], r["Name"], r["Type"]) for r in table(args, msi, "RegLocator"))
    check(locators == sorted([("WebView2ForTheMachine", str(HKLM), WEBVIEW2_KEY, "EBWebView", "2"),
                              ("WebView2ForTheUser", str(HKCU), WEBVIEW2_KEY, "EBWebView", "2")]),
          f"the WebView2 searches are {locators}")
    searches = sorted((r["Property"], r["Signature_"]) for r in table(args, msi, "AppSearch"))
    check(searches == [("WEBVIEW2_MACHINE", "WebView2ForTheMachine"), ("WEBVIEW2_USER", "WebView2ForTheUser")],
          f"the searches are {searches}")
    conditions = {r["Condition"]: r["Description"] for r in table(args, msi, "LaunchCondition")}
    check(conditions.get(finish_package.WEBVIEW2_CONDITION) == finish_package.WEBVIEW2_MESSAGE,
          f"the launch conditions are {conditions}")
    code_page = [line for line in run([args.msiinfo, "export", msi, "_ForceCodepage"]).splitlines() if line.strip()]
    check(code_page and code_page[0].split("\t")[0] == str(finish_package.CODE_PAGE), f"the code page is {code_page}")
    # The installed helper's own --uninstall, deferred, as the local system account (no
    # impersonation), its failure not keeping the product: 18 (an installed file run) + 0x40
    # (its exit code ignored) + 0x400 (deferred) + 0x800 (no impersonation).
    actions = {a["Action"]: a for a in table(args, msi, "CustomAction")}
    removal = actions.get("RemoveHelperService", {})
    check((removal.get("Type"), removal.get("Source"), removal.get("Target")) == ("3154", "HelperExe", "--uninstall"),
          f"the helper's removal is {removal}")
    sequence = {a["Action"]: a for a in table(args, msi, "InstallExecuteSequence")}
    step = sequence.get("RemoveHelperService", {})
    check(step.get("Condition") == 'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE',
          f"the helper's removal runs when {step.get('Condition')!r}")
    check(int(sequence["InstallInitialize"]["Sequence"]) < int(step["Sequence"]) < int(sequence["RemoveFiles"]["Sequence"]),
          "the helper's removal does not run between InstallInitialize and RemoveFiles")
    upgrades = table(args, msi, "Upgrade")
    older = [u for u in upgrades if u["ActionProperty"] == "WIX_UPGRADE_DETECTED"]
    check(len(older) == 1 and int(older[0]["Attributes"]) & 0x200, f"the same version is not replaced: {upgrades}")
    check_upgrade_keeps_the_service(args, msi, sequence)
    check_product_icon(args, msi)


def check_upgrade_keeps_the_service(args, msi, sequence):
    """A major upgrade keeps the running helper service: Windows removes the older product through
    this package's RemoveExistingProducts, and only that removal has UPGRADINGPRODUCTCODE set, which
    the older package's RemoveHelperService condition excludes (this package's condition does the
    same for the next upgrade). wine never sets UPGRADINGPRODUCTCODE, so under wine an upgrade
    removes the service (docs/windows-build.md): the tables are where this is shown."""
    order = {action: int(row["Sequence"]) for action, row in sequence.items()}
    removal = sequence.get("RemoveExistingProducts")
    check(removal is not None, "no RemoveExistingProducts: an upgrade never removes the older product itself")
    # Unconditioned, it runs whenever FindRelatedProducts (before it) found an older product, and
    # the products found reach the elevated part of a per-machine install.
    check(not removal["Condition"], f"RemoveExistingProducts runs only when {removal['Condition']!r}")
    check(order["FindRelatedProducts"] < order["RemoveExistingProducts"],
          "RemoveExistingProducts runs before FindRelatedProducts has found the older product")
    secure = {p["Property"]: p["Value"] for p in table(args, msi, "Property")}.get("SecureCustomProperties", "")
    check("WIX_UPGRADE_DETECTED" in secure.split(";"),
          f"the older products found do not reach the install's elevated part: SecureCustomProperties={secure!r}")
    # Where Windows lets it run: between InstallValidate and InstallInitialize, right after
    # InstallInitialize before any action that writes the script (the helper's removal before it
    # writes nothing in an install, where REMOVE is not "ALL"), between InstallExecute and
    # InstallFinalize, or after InstallFinalize.
    at = order["RemoveExistingProducts"]
    after_initialize = sorted((s, a) for a, s in order.items() if order["InstallInitialize"] < s < at)
    execute = order.get("InstallExecute", order.get("InstallExecuteAgain"))
    check(order["InstallValidate"] < at < order["InstallInitialize"]
          or (order["InstallInitialize"] < at and [a for _, a in after_initialize] in ([], ["RemoveHelperService"]))
          or (execute is not None and execute < at < order["InstallFinalize"])
          or at > order["InstallFinalize"],
          f"RemoveExistingProducts at {at}, where Windows does not run it: {sorted(order.items(), key=lambda x: x[1])}")


def check_product_icon(args, msi):
    """Programs and Features shows the product's icon: ARPPRODUCTICON names a row of the Icon
    table, which holds the staged icon. (The rows are read as the package's streams "Icon.<name>":
    exporting a table with data writes its streams into the working folder.)"""
    name = {p["Property"]: p["Value"] for p in table(args, msi, "Property")}.get("ARPPRODUCTICON")
    icons = [line.removeprefix("Icon.") for line in run([args.msiinfo, "streams", msi]).splitlines()
             if line.startswith("Icon.")]
    check(name and name in icons, f"ARPPRODUCTICON is {name!r}; the icons are {icons}")
    data = subprocess.run([args.msiinfo, "extract", msi, f"Icon.{name}"], capture_output=True,
                          timeout=COMMAND_TIMEOUT).stdout
    with open(os.path.join(args.stage, PRODUCT_ICON), "rb") as f:
        staged = f.read()
    check(data == staged and staged[:4] == b"\0\0\1\0", f"the package's icon {name} is not the product's icon")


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
    check_package_rules(args, msi)
    # A package that lacks a part says so in its name.
    incomplete = os.path.basename(msi).endswith("-x64-incomplete.msi")
    check(incomplete == bool(stand_ins(args)), f"{os.path.basename(msi)} is named for a package that "
          f"{'lacks' if incomplete else 'has'} parts, but lacks {stand_ins(args) or 'none'}")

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
            check_as_windows_loads_it(os.path.join(extracted, name), name)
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
            check_package_rules(args, whole)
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
    # Lines of "    <name>    REG_SZ    <text>" (or REG_EXPAND_SZ); the default value is named
    # "(Default)".
    label = name or "(Default)"
    for line in result.stdout.splitlines():
        for kind in ("    REG_SZ", "    REG_EXPAND_SZ"):
            shown, separator, rest = line.strip().partition(kind)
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



# --- the installed client and the helper service it installs ------------------------------------

SERVICE = "CorvaneVPNHelper"
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE
HELPER_FILES = ("corvane-vpn-helper.exe",) + COMPANIONS
# Every wait for the client or the service; the elevated install itself is bounded by the client.
STEP_TIMEOUT = 60
INSTALL_TIMEOUT = 120
PROGRAM_NAMES = tuple(name.lower() for name in list(PROGRAMS) + list(COMPANIONS))


class Bridge:
    """The headless client's command bridge, as the interface's page speaks to it: a WebSocket on
    the interface's address with its token, from the interface's origin."""

    def __init__(self, endpoint):
        url = urllib.parse.urlsplit(endpoint["url"])
        token = url.fragment.partition("bridge-token=")[2]
        check(token, f"the interface's address has no bridge token: {endpoint['url']}")
        self.socket = socket.create_connection(("127.0.0.1", int(endpoint["port"])), timeout=STEP_TIMEOUT)
        key = base64.b64encode(os.urandom(16)).decode()
        self.socket.sendall((f"GET /__bridge?token={urllib.parse.quote(token)} HTTP/1.1\r\n"
                             f"Host: {url.netloc}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                             f"Origin: {url.scheme}://{url.netloc}\r\n\r\n").encode())
        self.buffer = b""
        deadline = time.monotonic() + STEP_TIMEOUT
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.receive_bytes(deadline)
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        check(head.split(b"\r\n")[0].split(b" ")[1] == b"101", f"the bridge refused: {head[:200]!r}")
        self.next_id = 1

    def close(self):
        self.socket.close()

    def receive_bytes(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failure("the client did not answer in time")
        self.socket.settimeout(left)
        try:
            data = self.socket.recv(65536)
        except socket.timeout:
            raise Failure("the client did not answer in time")
        check(data, "the client closed the bridge")
        return data

    def take(self, count, deadline):
        while len(self.buffer) < count:
            self.buffer += self.receive_bytes(deadline)
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        size = len(payload)
        header = bytes([0x81]) + (bytes([0x80 | size]) if size < 126 else
                                  bytes([0x80 | 126]) + struct.pack(">H", size) if size < 65536 else
                                  bytes([0x80 | 127]) + struct.pack(">Q", size))
        self.socket.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def message(self, deadline):
        parts = b""
        while True:
            first, second = self.take(2, deadline)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack(">H", self.take(2, deadline))[0]
            elif size == 127:
                size = struct.unpack(">Q", self.take(8, deadline))[0]
            payload = self.take(size, deadline)
            opcode = first & 0x0F
            check(opcode != 8, "the client closed the bridge")
            if opcode in (9, 10):  # ping, pong: not part of a message
                continue
            parts += payload
            if first & 0x80:
                return json.loads(parts)

    def call(self, command, timeout=STEP_TIMEOUT):
        """The command's result: {"ok": true, "value": ...} or {"ok": false, "error": ...}."""
        call_id = self.next_id
        self.next_id += 1
        self.send(json.dumps({"type": "invoke", "id": call_id, "cmd": command, "args": {}}))
        deadline = time.monotonic() + timeout
        while True:
            message = self.message(deadline)
            if message.get("type") == "result" and message.get("id") == call_id:
                return message

    def value(self, command, timeout=STEP_TIMEOUT):
        result = self.call(command, timeout)
        check(result.get("ok") is True, f"{command}: {result.get('error')!r}")
        return result.get("value")


def wait_until(condition, what, timeout=STEP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        check(time.monotonic() < deadline, f"{what} within {timeout} s")
        time.sleep(0.1)


# The service access list the helper's install gives its service (`sc sdset`), and the access
# list it gives its folders (`icacls`), as the product runs them.
SERVICE_ACCESS_LIST = "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;LCRP;;;IU)"
HELPER_FOLDERS = ("C:\\ProgramData\\corvane-vpn", "C:\\ProgramData\\corvane-vpn\\bin")
FOLDER_ACCESS_LIST = ["/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F",
                      "*S-1-5-32-545:(OI)(CI)RX"]
EXPECTED_TOOL_CALLS = [("icacls.exe", [folder, *change]) for folder in HELPER_FOLDERS
                       for change in (["/setowner", "*S-1-5-32-544"], FOLDER_ACCESS_LIST)] + [
    ("sc.exe", ["sdset", SERVICE, SERVICE_ACCESS_LIST])]
# wine runs its own build of a program it has (sc, icacls) for that program's path in System32,
# whatever file lies there, unless told to load the file: the client and what it starts (the
# elevated helper) are told so for these two; the test's own `sc query` and `reg` stay wine's.
TOOLS_LOADED_FROM_FILE = "sc.exe,icacls.exe=n"


def fake_tools_control(prefix):
    return os.path.join(prefix, "drive_c", "windows", "system32", ".corvane-fake-tools")


def put_test_kit_tools(args, prefix):
    """The test kit's fake system tools take the place of wine's in the prefix's System32 (each a
    link into the run's template prefix: removed first, never written through), with one control
    folder where they record each call:
    - PowerShell: wine's is a stub that runs no script, so the client's elevated run of the helper
      (Start-Process -Verb RunAs) would end there. The fake runs the elevation script as Windows
      does after the consent; every other script it answers as wine's stub does (nothing, exit 0).
    - icacls and sc: what the helper's elevated install runs to protect its folders and its
      service. wine's would do nothing (its icacls is a dummy, its sc sdset fakes success), and
      wine at times fails to start them at all; the fakes answer exactly the product's calls with
      success, and the test checks those calls from their records. Only processes started with
      TOOLS_LOADED_FROM_FILE run them.
    Gives the control folder."""
    system32 = os.path.join(prefix, "drive_c", "windows", "system32")
    for tool in (os.path.join("WindowsPowerShell", "v1.0", "powershell.exe"), "sc.exe", "icacls.exe"):
        program = os.path.join(system32, tool)
        check(os.path.isfile(program), f"wine's {tool} is not at {program}")
        os.unlink(program)
        shutil.copyfile(args.fake_system_tool, program)
    control = fake_tools_control(prefix)
    os.makedirs(os.path.join(control, "scripts"))
    os.makedirs(os.path.join(control, "calls"))
    scripts = {
        "powershell.exe": {"rules": [{"command_line_contains": ["Start-Process", "-Verb RunAs"],
                                      "answer": {"run_elevation_script": True}}],
                           "fallback": {"exit_code": 0}},
        # No fallback: any other call fails loudly (and is recorded).
        "icacls.exe": {"rules": [{"args": arguments, "answer": {"stdout": "processed file: " + arguments[0]
                                                                + "\r\nSuccessfully processed 1 files; "
                                                                "Failed processing 0 files\r\n"}}
                                 for tool, arguments in EXPECTED_TOOL_CALLS if tool == "icacls.exe"]},
        "sc.exe": {"rules": [{"args": arguments, "answer": {"stdout": "[SC] SetServiceObjectSecurity SUCCESS\r\n"}}
                             for tool, arguments in EXPECTED_TOOL_CALLS if tool == "sc.exe"]},
    }
    for tool, script in scripts.items():
        with open(os.path.join(control, "scripts", tool + ".json"), "w") as f:
            json.dump(script, f)
    return control


# wine starts the debugger named here for any process of the prefix that dies of an unhandled
# exception. Its report (the exception, the backtrace, the modules and the processes, the crashed
# one marked "(D)") goes into a file of the test's, so that a crash fails the run and is named,
# whichever process it was: the package's, the test kit's or wine's own.
AEDEBUG_KEY = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug"
CRASH_REPORTS = "crash-reports.txt"
CRASHED_PROCESS = re.compile(r"^[0-9a-f]{8} \(D\) (.+)$")


def record_crashes(control):
    # The control folder's Windows path has no spaces, so cmd needs no quotes; and cmd finds no
    # program by its bare name here (the debugger starts with an environment of its own).
    reports = "C:\\windows\\system32\\" + os.path.basename(control) + "\\" + CRASH_REPORTS
    debugger = (f"C:\\windows\\system32\\cmd.exe /c C:\\windows\\system32\\winedbg.exe --auto %ld %ld"
                f" >>{reports} 2>&1")
    # The run's prefix shows no crash dialog (scripts/wine-run): the report is written and the
    # process ends, as on a Windows machine without a debugger.
    result = wine("reg", "add", AEDEBUG_KEY, "/v", "Debugger", "/t", "REG_SZ", "/d", debugger, "/f")
    check(result.returncode == 0, f"reg add {AEDEBUG_KEY}: {result.stdout.strip()} {result.stderr.strip()}")


def crashes(control):
    """What crashed, one line each: the process, its exception and the top of its backtrace."""
    try:
        with open(os.path.join(control, CRASH_REPORTS), errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    found = []
    for report in text.split("Unhandled exception: ")[1:]:
        lines = report.splitlines()
        names = [m.group(1) for m in map(CRASHED_PROCESS.match, lines) if m]
        frames = [line.strip() for line in lines if re.match(r"^(=>)?\s*\d+ 0x", line)][:3]
        found.append(f"{names[0] if names else 'a process'}: {lines[0].strip()} {' | '.join(frames)}")
    if not found and text.strip():
        # The debugger started but wrote no report of an exception (it could not attach, say).
        found.append(f"the debugger's output: {' '.join(text.split())[:300]}")
    return found


def tool_calls(control):
    """The calls the test kit's tools recorded, oldest first."""
    calls = []
    for name in sorted(os.listdir(os.path.join(control, "calls"))):
        if name.endswith(".json"):
            with open(os.path.join(control, "calls", name)) as f:
                calls.append(json.load(f))
    return calls


def elevated_runs(control):
    """The helper switches of the elevated runs the test kit's PowerShell carried out, in order."""
    runs = []
    for call in tool_calls(control):
        if call["tool"] != "powershell.exe":
            continue
        if call["rule"] == 0:
            script = call["args"][-1]
            runs.append(script.partition("-ArgumentList ")[2].split("'")[1])
        elif call["rule"] == -2:
            raise Failure(f"PowerShell was run unscripted: {call['args']}")
    return runs


def system_tool_calls(control):
    """The calls of icacls and sc, as (tool, arguments), in order."""
    return [(call["tool"], call["args"]) for call in tool_calls(control) if call["tool"] != "powershell.exe"]


def corvane_processes(prefix):
    """The test's processes (those of its wine prefix) that run one of the package's programs."""
    marker = b"WINEPREFIX=" + os.fsencode(prefix)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").lower()
        except OSError:
            continue
        if any(name in command for name in PROGRAM_NAMES):
            found.append(f"{entry}: {command.strip()}")
    return found


def service_registered():
    return wine("reg", "query", SERVICE_KEY).returncode == 0


def service_running():
    result = wine("sc", "query", SERVICE)
    return result.returncode == 0 and any(line.split(":")[0].strip() == "STATE" and "RUNNING" in line
                                          for line in result.stdout.splitlines())


# Containers of the system's that wine's prefix lacks until something first writes there, and
# that stay empty: Windows Installer's registration (the package's own keys below them go with its
# uninstall) and the DNS client's policy rules (the helper's rules below it go with its uninstall).
# Windows has them from the start.
SYSTEM_KEYS = {"HKEY_LOCAL_MACHINE\\Software\\" + key for key in (
    "Classes\\Installer", "Classes\\Installer\\Features", "Classes\\Installer\\Products",
    "Classes\\Installer\\UpgradeCodes", "Microsoft\\Windows\\CurrentVersion\\Installer\\UpgradeCodes",
    "Microsoft\\Windows\\CurrentVersion\\Installer\\UserData",
    "Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18",
    "Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Components",
    "Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products")} | {
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Dnscache" + key
    for key in ("", "\\Parameters", "\\Parameters\\DnsPolicyConfig")}
REGISTRY_ROOTS = ("HKLM\\Software", "HKLM\\System\\CurrentControlSet\\Services", "HKCU\\Software")
# wine's own volatile keys: its system parameters' session copy lives only while the prefix's
# wineserver runs, so whether an export holds it depends on whether a process of the prefix was
# running at that moment. Windows has no such key.
WINE_VOLATILE_KEY = "HKEY_CURRENT_USER\\Software\\Wine\\Temporary System Parameters"


def registry_keys(folder):
    """Every key under the roots the package and the helper write to, as `reg export` gives them."""
    keys = set()
    for number, root in enumerate(REGISTRY_ROOTS):
        exported = os.path.join(folder, f"registry-{number}.reg")
        result = wine("reg", "export", root, windows_path(exported), "/y")
        check(result.returncode == 0, f"reg export {root}: {result.stdout.strip()} {result.stderr.strip()}")
        with open(exported, "rb") as f:
            text = f.read().decode("utf-16")
        os.unlink(exported)
        keys.update(line.strip()[1:-1] for line in text.splitlines() if line.startswith("["))
    return {key for key in keys if key != WINE_VOLATILE_KEY and not key.startswith(WINE_VOLATILE_KEY + "\\")}


def machine_files(prefix):
    drive = os.path.join(prefix, "drive_c")
    found = set()
    for folder, dirs, files in os.walk(drive):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(folder, name), drive))
    return found


def run_installed_client(args, prefix, installed, control):
    """Starts the installed client with the headless shell, has it install the helper service as
    the interface's device bootstrap does, sees the service run from the installed components and
    answer, and stops the client, leaving the service installed: the package's removal takes it."""
    helper_bin = os.path.join(prefix, "drive_c", "ProgramData", "corvane-vpn", "bin")
    check(not service_registered() and not os.path.exists(helper_bin), "a helper is there before the client ran")
    folder = tempfile.mkdtemp(prefix="client-", dir=os.path.dirname(prefix))
    endpoint_file = os.path.join(folder, "endpoint.json")
    output_file = os.path.join(folder, "client-output.txt")
    overrides = ";".join(filter(None, [os.environ.get("WINEDLLOVERRIDES"), TOOLS_LOADED_FROM_FILE]))
    env = dict(os.environ, CORVANE_SHELL="headless", CORVANE_HEADLESS_ENDPOINT_FILE=windows_path(endpoint_file),
               NO_COLOR="1", WINEDLLOVERRIDES=overrides)
    with open(output_file, "wb") as output:
        client = subprocess.Popen([os.environ["CORVANE_WINE"], f"C:\\Program Files\\{INSTALL_FOLDER}\\{CLIENT}"],
                                  env=env, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
    bridge = None

    def told():
        with open(output_file, errors="replace") as f:
            return f.read()[-4000:]

    try:
        def ready():
            check(client.poll() is None, f"the client ended with {client.returncode}: {told()}")
            return os.path.exists(endpoint_file)
        wait_until(ready, "the installed client did not start its interface")
        endpoint = None
        deadline = time.monotonic() + STEP_TIMEOUT
        while endpoint is None:
            try:
                with open(endpoint_file) as f:
                    endpoint = json.load(f)
            except ValueError:  # not written whole yet
                check(time.monotonic() < deadline, "the client's endpoint file stays unreadable")
                time.sleep(0.1)
        bridge = Bridge(endpoint)

        # The device bootstrap's helper step: no helper yet, so it is installed (elevated).
        check(bridge.value("is_helper_installed") is False, "the client finds a helper before its install")
        bridge.value("install_privileged_helper", INSTALL_TIMEOUT)
        check(elevated_runs(control) == ["--install"], f"elevated runs: {elevated_runs(control)}")
        # The install protected the helper's folders and its service with the product's own lists.
        check(system_tool_calls(control) == EXPECTED_TOOL_CALLS,
              f"the install's icacls and sc calls: {system_tool_calls(control)}")
        # Registered for the installed components, started automatically, running.
        image = registry_value(SERVICE_KEY, "ImagePath")
        check(image == '"C:\\ProgramData\\corvane-vpn\\bin\\corvane-vpn-helper.exe"', f"the service runs {image!r}")
        start = wine("reg", "query", SERVICE_KEY, "/v", "Start").stdout
        check("0x2" in start.split(), f"the service's start type: {start.strip()}")
        check(service_running(), f"the service does not run: {wine('sc', 'query', SERVICE).stdout.strip()}")
        for name in HELPER_FILES:
            with open(os.path.join(helper_bin, name), "rb") as a, open(os.path.join(installed, name), "rb") as b:
                check(a.read() == b.read(), f"the helper's {name} is not the installed one")
        # Its control pipe answers the client, from the installed helper as the local system
        # account's service (which is what the client checks before it takes an answer).
        check(bridge.value("is_helper_installed") is True, "the client does not find the helper it installed")
        status = bridge.value("ziti_tunnel_status")
        check(isinstance(status, dict) and status.get("running") is False, f"the helper's tunnel status: {status}")

    except Failure as e:
        raise Failure(f"{e}\nthe client wrote: {told()}")
    finally:
        if bridge:
            bridge.close()
        # The client has no command that ends it (its tray's quit does): it is ended as the
        # system ends a program.
        client.kill()
        client.wait(timeout=STEP_TIMEOUT)
        shutil.rmtree(folder, ignore_errors=True)
    # The client is gone; the helper's service runs on.
    wait_until(lambda: not any(CLIENT.lower() in line for line in corvane_processes(prefix)),
               "the client's process did not end")
    check(service_running(), "the helper's service stopped with the client")

def set_webview2_runtime(root, present):
    """Records (or removes) an installed WebView2 runtime as its installer does: its folder as the
    value EBWebView of its ClientState key, for the machine (the 32-bit view) or for the user."""
    view = ["/reg:32"] if root == "HKLM" else []
    if present:
        result = wine("reg", "add", f"{root}\\{WEBVIEW2_KEY}", "/v", "EBWebView", "/t", "REG_SZ",
                      "/d", WEBVIEW2_FOLDER, "/f", *view)
    else:
        # The whole EdgeUpdate key is the test's: a fresh prefix has none.
        result = wine("reg", "delete", f"{root}\\Software\\Microsoft\\EdgeUpdate", "/f", *view)
    check(result.returncode == 0, f"reg {'add' if present else 'delete'} {root} WebView2: {result.stdout.strip()}")


WEBVIEW2_FOLDER = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91"


def wine_install(args):
    prefix = os.environ["WINEPREFIX"]
    installed = os.path.join(prefix, "drive_c", "Program Files", INSTALL_FOLDER)
    helper_data = os.path.join(prefix, "drive_c", "ProgramData", "corvane-vpn")
    with tempfile.TemporaryDirectory(prefix="corvane-msi-", dir=os.path.dirname(prefix)) as folder:
        if stand_ins(args):
            print(f"not in this build, installed as stand-ins: {', '.join(stand_ins(args))}")
            msi, stage = build_whole_package(args, os.path.join(folder, "current"), args.version)
        else:
            msi, stage = args.msi, args.stage
        wanted = list(PROGRAMS) + list(COMPANIONS)
        check(not os.path.exists(installed), f"{installed} exists before the install")
        tools = put_test_kit_tools(args, prefix)
        record_crashes(tools)
        files_before = machine_files(prefix)
        keys_before = registry_keys(folder)

        # No WebView2 runtime: the package refuses to install and leaves nothing. (wine's msiexec
        # /qn neither shows nor logs the condition's message; the contents test reads it.)
        refused = wine("msiexec", "/i", windows_path(msi), "/qn")
        check(refused.returncode != 0, "the package installs on a machine without the WebView2 runtime")
        check(not os.path.exists(installed) and not installed_products(),
              f"a refused install left {installed_products()} {os.path.exists(installed)}")

        # A runtime of the installing user's own: the package installs.
        set_webview2_runtime("HKCU", True)
        msiexec("/i", windows_path(msi), "/qn")
        check(sorted(os.listdir(installed)) == sorted(wanted), f"installed: {sorted(os.listdir(installed))}")
        for name in wanted:
            with open(os.path.join(installed, name), "rb") as a, open(os.path.join(stage, name), "rb") as b:
                check(a.read() == b.read(), f"the installed {name} differs from the build's")
        client_text = "C:\\Program Files\\" + INSTALL_FOLDER + "\\" + CLIENT
        # The link scheme, for every user of the machine.
        check(registry_value("HKLM\\" + SCHEME_KEY, "") == "URL:" + PRODUCT_NAME, "the link scheme is not registered")
        check(registry_value("HKLM\\" + SCHEME_KEY, "URL Protocol") == "", "the scheme is not marked as a URL protocol")
        command = registry_value("HKLM\\" + COMMAND_KEY, "")
        check(command == f'"{client_text}" "%1"', f"the link scheme opens {command!r}")
        links = [path for path in shortcut_paths(prefix) if os.path.exists(path)]
        check(len(links) == 1, f"Start menu shortcuts: {links}")
        with open(links[0], "rb") as f:
            link = f.read()
        check(client_text.encode("utf-16-le") in link or client_text.encode() in link,
              "the shortcut does not lead to the client")
        products = installed_products()
        check([version for _, version in products] == [args.version], f"installed products: {products}")

        # The installed programs answer their version at once and say what their resources say;
        # the client, a window program, on the standard output it was given.
        for name, program_name in (("cvcli.exe", "cvcli"), (CLIENT, "corvane_vpn_client")):
            result = wine(os.path.join(installed, name), "--version")
            check(result.returncode == 0 and result.stdout.strip() == f"{program_name} {file_version(args, name)}",
                  f"the installed {name} --version: {result.returncode} {result.stdout.strip()} {result.stderr.strip()}")

        # A rebuilt package of the same version (another product code) replaces the installed
        # one, with the runtime now the machine's (its 32-bit view, where its installer writes).
        set_webview2_runtime("HKCU", False)
        set_webview2_runtime("HKLM", True)
        rebuilt, _ = build_whole_package(args, os.path.join(folder, "rebuilt"), args.version)
        msiexec("/i", windows_path(rebuilt), "/qn")
        replaced = installed_products()
        check([version for _, version in replaced] == [args.version] and replaced[0][0] != products[0][0],
              f"a rebuilt package of the same version left {replaced} (before: {products})")

        # An update: the newer package replaces this one (the updater runs msiexec /i with it).
        newer_version = args.version.rsplit(".", 1)[0] + "." + str(int(args.version.rsplit(".", 1)[1]) + 1)
        newer, _ = build_whole_package(args, os.path.join(folder, "newer"), newer_version)
        msiexec("/i", windows_path(newer), "/qn")
        products = installed_products()
        check([version for _, version in products] == [newer_version], f"after the update: {products}")
        check(sorted(os.listdir(installed)) == sorted(wanted), f"after the update: {sorted(os.listdir(installed))}")

        if args.client == "yes":
            run_installed_client(args, prefix, installed, tools)
        else:
            print(f"the desktop client is not in this build: the installed {CLIENT} (a stand-in) is not started")

        # The removal takes the helper service the client installed, with the helper's files and
        # processes, through the installed helper's own uninstall (not through PowerShell's
        # elevation, and without icacls or sc).
        msiexec("/x", windows_path(newer), "/qn")
        check(not service_registered(), "the helper's service is left registered after the uninstall")
        check(not os.path.exists(helper_data), f"the helper's folder is left: {helper_data}")
        if args.client == "yes":
            check(elevated_runs(tools) == ["--install"], f"elevated runs: {elevated_runs(tools)}")
            check(system_tool_calls(tools) == EXPECTED_TOOL_CALLS,
                  f"icacls or sc run by the uninstall: {system_tool_calls(tools)[len(EXPECTED_TOOL_CALLS):]}")
        check(not os.path.exists(installed), f"{installed} is left after the uninstall: {os.listdir(installed) if os.path.isdir(installed) else ''}")
        check(not any(os.path.exists(path) for path in shortcut_paths(prefix)), "the shortcut is left")
        for root in ("HKLM", "HKCU"):
            check(registry_value(f"{root}\\{SCHEME_KEY}", "") is None, f"the link scheme is left registered in {root}")
            check(registry_value(f"{root}\\{COMMAND_KEY}", "") is None, f"the scheme's command is left in {root}")
        check(not installed_products(), f"products left: {installed_products()}")
        # Nothing else either: no file, registry key or process of the package or the helper.
        # The user's own data (settings, logs) stays, as a program's uninstall leaves it; the
        # runtime's record is the test's.
        set_webview2_runtime("HKLM", False)
        user_data = [os.path.join("users", user, "AppData", area, "ai.corvane.vpn")
                     for user in os.listdir(os.path.join(prefix, "drive_c", "users")) for area in ("Roaming", "Local")]
        kept = user_data + [os.path.relpath(tools, os.path.join(prefix, "drive_c"))]  # the test's records
        # Windows Installer's own cache folder, which wine makes at its first install (Windows has
        # it from the start); what it caches of the package goes with the uninstall.
        system_folders = [os.path.join("windows", "Installer")]
        left = sorted(path for path in machine_files(prefix) - files_before
                      if path not in system_folders
                      and not any(path == data or path.startswith(data + os.sep) for data in kept))
        check(not left, f"files left after the uninstall: {left[:20]}")
        keys_left = sorted(keys_before.symmetric_difference(registry_keys(folder)) - SYSTEM_KEYS)
        check(not keys_left, f"registry keys added or removed: {keys_left[:20]}")
        wait_until(lambda: not corvane_processes(prefix), "the package's processes did not end")
        check(not crashes(tools), "processes crashed during the run")
    print("wine: passed")


def main():
    parser = argparse.ArgumentParser()
    for option in ("msi", "wxs", "stage", "wixl", "msibuild", "msiinfo", "msiextract", "version", "fake_tunnel",
                   "fake_system_tool"):
        parser.add_argument("--" + option.replace("_", "-"), required=True)
    parser.add_argument("--client", choices=("yes", "no"), required=True)
    parser.add_argument("--companions", choices=("yes", "no"), required=True)
    parser.add_argument("mode", choices=("contents", "wine"))
    args = parser.parse_args()
    try:
        contents(args) if args.mode == "contents" else wine_install(args)
    except (Failure, subprocess.TimeoutExpired) as e:
        print(f"{args.mode}: FAILED: {e}", file=sys.stderr)
        if args.mode == "wine":
            for crash in crashes(fake_tools_control(os.environ["WINEPREFIX"])):
                print(f"crashed: {crash}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
