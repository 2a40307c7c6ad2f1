#!/usr/bin/python3
"""Reads what a window shows, as a screen reader does: through the accessibility tree that GTK and
WebKitGTK publish on the session's accessibility bus (AT-SPI). Elements that are not shown
(`display: none`, a page that is not open) are not in the tree.

Usage: window_text.py WINDOW_NAME
Prints one JSON object: "texts", every text the window shows, in the page's order (a line of
inline elements is one text, as a screen reader reads it), and "ids", for each shown element of
the page that has an id, its text ({"home-welcome": "..."}). Both are empty while the window is
not on the bus yet. A node that goes away while it is read (the page changed meanwhile) is left
out, as a screen reader leaves it. Exits 2 when the accessibility bus cannot be read.

Run with Debian's own Python (python3-gi and gir1.2-atspi-2.0, scripts/bootstrap installs them).
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# A page of the client has a few hundred nodes; more means a tree gone wrong.
NODE_LIMIT = 20000
OBJECT_REPLACEMENT = "\ufffc"  # stands for a child in a node's text


def shown_text(node):
    if "Text" in (node.get_interfaces() or []):
        text = Atspi.Text.get_text(node, 0, -1) or ""
        text = text.replace(OBJECT_REPLACEMENT, "").strip()
        if text:
            return text
    return (node.get_name() or "").strip()


def read_node(node, found):
    """Notes what one node shows; returns its children."""
    text = shown_text(node)
    element_id = (node.get_attributes() or {}).get("id")
    children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
    if text:
        found["texts"].append(text)
    if element_id and element_id not in found["ids"]:
        found["ids"][element_id] = text
    return [child for child in children if child is not None]


def read_window(root, found):
    stack, seen = [root], 0
    while stack and seen < NODE_LIMIT:
        node = stack.pop()
        seen += 1
        try:
            children = read_node(node, found)
        except GLib.Error:
            # The page changed while it was read: the node (or the web process that published it)
            # is gone, and with it what it showed. A screen reader skips it too.
            continue
        stack.extend(reversed(children))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    name = sys.argv[1]
    try:
        desktop = Atspi.get_desktop(0)
        found = {"texts": [], "ids": {}}
        for i in range(desktop.get_child_count()):
            application = desktop.get_child_at_index(i)
            if application is None:
                continue
            try:
                frames = [application.get_child_at_index(j) for j in range(application.get_child_count())]
                frames = [frame for frame in frames if frame is not None and frame.get_name() == name]
            except GLib.Error:
                continue  # an application that left the bus while the list was read
            for frame in frames:
                read_window(frame, found)
    except GLib.Error as error:
        print(f"window_text: the accessibility bus: {error.message}", file=sys.stderr)
        return 2
    print(json.dumps(found, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
