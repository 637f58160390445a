# A clipboard owner as desktop programs are: GTK 3 or Qt 5 holding a file's text on the X11
# CLIPBOARD, until it is ended. For ferrit's end-to-end tests on a bare X server, where no window
# gets the focus: X11 lets any client take the clipboard, so this one takes it at once (the
# desktop tests' gtk_owner.py and qt_owner.py wait for the focus that a compositor gives).
#   python3 toolkit_owner.py gtk|qt PATH   own the clipboard with PATH's text (UTF-8)
#   python3 toolkit_owner.py gtk|qt        exit 0 when the toolkit can be loaded here
import sys


def serve_gtk(text):
    import gi
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gdk, Gtk
    if text is None:
        return 0
    Gdk.set_allowed_backends("x11")
    Gtk.init([])
    Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(text, -1)
    Gtk.main()
    return 0


def serve_qt(text):
    from PyQt5.QtWidgets import QApplication
    if text is None:
        return 0
    application = QApplication(["toolkit_owner", "-platform", "xcb"])
    application.clipboard().setText(text)
    return application.exec_()


def main(arguments):
    if len(arguments) not in (2, 3) or arguments[1] not in ("gtk", "qt"):
        return 2
    text = None
    if len(arguments) == 3:
        with open(arguments[2], "rb") as file:
            text = file.read().decode("utf-8")
    try:
        return (serve_gtk if arguments[1] == "gtk" else serve_qt)(text)
    except (ImportError, ValueError):
        return 3


if __name__ == "__main__":
    sys.exit(main(sys.argv))
