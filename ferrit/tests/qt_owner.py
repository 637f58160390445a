"""A Qt 5 program that owns the clipboard with a file's UTF-8 text, as one does once a user
copies in its focused window; it runs until it is ended. QT_QPA_PLATFORM picks Wayland or X11
(xcb).

    qt_owner.py FILE
"""
import sys

from PyQt5.QtWidgets import QApplication, QWidget

application = QApplication(sys.argv[:1])
with open(sys.argv[1], "rb") as source:
    text = source.read().decode("utf-8")


def copy(window):
    # A compositor takes the clipboard only from the window that has the focus.
    if window is not None:
        application.clipboard().setText(text)


application.focusWindowChanged.connect(copy)
window = QWidget()
window.setWindowTitle("qt_owner")
window.show()
sys.exit(application.exec_())
