#!/usr/bin/env python3
"""Finishes an MSI that wixl built from corvane-zuro.wxs with what wixl cannot write (msibuild):

- the database code page 936, so that the package's Chinese texts have a code page to live in
  (wixl writes none and drops every text outside ASCII);
- the Chinese message of the WebView2 launch condition;
- the upgrade row that finds older versions takes its maximum, the package's own version, as
  inclusive, so that a rebuilt package of the same version replaces the installed one instead of
  installing beside it (wixl's MajorUpgrade has no AllowSameVersionUpgrades);
- each program's file version (wixl leaves it empty and hashes the file instead), so that Windows
  Installer compares versions as for any program: --file-version FILE_ID=VERSION.

Usage: finish_package.py --msibuild MSIBUILD --msiinfo MSIINFO --msi PACKAGE
                         [--file-version FILE_ID=VERSION ...]
"""
import argparse
import os
import subprocess
import sys
import tempfile

CODE_PAGE = 936
WEBVIEW2_CONDITION = "Installed OR WEBVIEW2_MACHINE OR WEBVIEW2_USER"
WEBVIEW2_MESSAGE = ("Corvane Zuro 需要 Microsoft Edge WebView2 运行时，但这台电脑没有安装。"
                    "请先从 https://developer.microsoft.com/microsoft-edge/webview2/ 下载并安装 WebView2 运行时"
                    "（常青版），然后再运行本安装程序。")
UPGRADE_PROPERTY = "WIX_UPGRADE_DETECTED"
# msidbUpgradeAttributesMigrateFeatures (what wixl writes) and msidbUpgradeAttributesVersionMaxInclusive.
UPGRADE_ATTRIBUTES = 0x1 | 0x200


class Failure(Exception):
    pass


def upgrade_row(msiinfo, msi):
    """The upgrade row that finds older versions: (UpgradeCode, VersionMax)."""
    result = subprocess.run([msiinfo, "export", msi, "Upgrade"], capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise Failure(f"msiinfo export Upgrade ended with {result.returncode}: {result.stderr.strip()}")
    lines = [line for line in result.stdout.splitlines() if line]
    columns = lines[0].split("\t")
    rows = [dict(zip(columns, line.split("\t"))) for line in lines[3:]]
    found = [row for row in rows if row.get("ActionProperty") == UPGRADE_PROPERTY]
    if len(found) != 1 or found[0]["VersionMin"] or not found[0]["VersionMax"]:
        raise Failure(f"the package has no single row that finds older versions: {rows}")
    return found[0]["UpgradeCode"], found[0]["VersionMax"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--msibuild", required=True)
    parser.add_argument("--msiinfo", required=True)
    parser.add_argument("--msi", required=True)
    parser.add_argument("--file-version", action="append", default=[])
    args = parser.parse_args()
    try:
        upgrade_code, version = upgrade_row(args.msiinfo, args.msi)
    except Failure as e:
        print(f"finish_package: {e}", file=sys.stderr)
        return 1
    queries = [
        f"UPDATE `LaunchCondition` SET `Description` = '{WEBVIEW2_MESSAGE}' WHERE `Condition` = '{WEBVIEW2_CONDITION}'",
        # Attributes belongs to the table's key, which no UPDATE changes: the row is made anew.
        f"DELETE FROM `Upgrade` WHERE `ActionProperty` = '{UPGRADE_PROPERTY}'",
        f"INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) "
        f"VALUES ('{upgrade_code}', '{version}', {UPGRADE_ATTRIBUTES}, '{UPGRADE_PROPERTY}')",
    ]
    for pair in args.file_version:
        file_id, _, version = pair.partition("=")
        queries += [f"UPDATE `File` SET `Version` = '{version}', `Language` = '1033' WHERE `File` = '{file_id}'",
                    f"DELETE FROM `MsiFileHash` WHERE `File_` = '{file_id}'"]
    with tempfile.TemporaryDirectory(prefix="corvane-msi-") as folder:
        # msibuild imports the code page as the table _ForceCodepage of an .idt file.
        code_page = os.path.join(folder, "_ForceCodepage.idt")
        with open(code_page, "wb") as f:
            f.write(f"\r\n\r\n{CODE_PAGE}\t_ForceCodepage\r\n".encode())
        steps = [["-i", code_page]] + [["-q", query] for query in queries]
        for step in steps:
            result = subprocess.run([args.msibuild, args.msi, *step], capture_output=True, text=True, timeout=60)
            if result.returncode != 0:
                print(f"finish_package: msibuild {' '.join(step)} ended with {result.returncode}: "
                      f"{result.stderr.strip()}", file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
