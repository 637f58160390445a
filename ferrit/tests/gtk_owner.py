"""A GTK 3 program that owns the clipboard with a file's UTF-8 text, as one does once a user
copies in its focused window; it runs until it is ended. GDK_BACKEND picks Wayland or X11.

    gtk_owner.py FILE
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

with open(sys.argv[1], "rb") as source:
    text = source.read().decode("utf-8")


def copy(*_):
    # A compositor takes the clipboard only from the window that has the focus.
    Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(text, len(text.encode("utf-8")))
    return False


window = Gtk.Window(title="gtk_owner")
window.connect("focus-in-event", copy)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
