"""Prints what the web document in a program's window says, read from outside as a screen
reader reads it (AT-SPI, on the session bus the program uses). Run with Debian's
/usr/bin/python3, which has python3-gi and the Atspi typelib:

  page_text.py PID

Prints the document's text, one accessible's text a line; prints nothing while the program
shows no document (yet). Exits with 1 when the accessibility registry does not answer; PID 0
asks only that.
"""

import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def texts(node, out, depth=0):
    if node is None or depth > 64:
        return
    try:
        text = node.get_text_iface()
        if text is not None:
            value = text.get_text(0, text.get_character_count())
            if value.strip():
                out.append(value)
                return
        for i in range(node.get_child_count()):
            texts(node.get_child_at_index(i), out, depth + 1)
    except gi.repository.GLib.Error:
        pass


def documents(node, found, depth=0):
    if node is None or depth > 64:
        return
    try:
        if node.get_role() == Atspi.Role.DOCUMENT_WEB:
            found.append(node)
            return
        for i in range(node.get_child_count()):
            documents(node.get_child_at_index(i), found, depth + 1)
    except gi.repository.GLib.Error:
        pass


def main():
    pid = int(sys.argv[1])
    # A program busy starting must not hold a call for the library's default 25 seconds:
    # the caller asks again.
    Atspi.set_timeout(3000, 15000)
    desktop = Atspi.get_desktop(0)
    try:
        count = desktop.get_child_count()
    except gi.repository.GLib.Error:
        sys.exit(1)
    # PID 0 only asks whether the accessibility registry answers.
    if pid == 0:
        return
    for i in range(count):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except gi.repository.GLib.Error:
            continue
        found = []
        documents(app, found)
        for document in found:
            out = []
            texts(document, out)
            print("\n".join(out))


if __name__ == "__main__":
    main()
