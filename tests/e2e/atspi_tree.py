"""Reads the accessibility tree of the session's applications over AT-SPI, as a screen reader
does. Run with the system's Python (python3-pyatspi):

  atspi_tree.py find ROLE NAME        exit 0 when a showing ROLE named NAME exists; prints it,
                                      its description and its text, tab-separated
  atspi_tree.py press ROLE NAME       runs the first action ("click") of that element
  atspi_tree.py size ROLE NAME        prints that element's width and height, space-separated
  atspi_tree.py focused               prints the role and name of the element with the focus
  atspi_tree.py dump                  prints every element, indented

ROLE is AT-SPI's role name ("push button", "heading", "alert", "entry", ...); NAME the exact
accessible name, or "*" for any. Only the application named by ATSPI_APP (default zorvi-dev) is
searched: a WebKit web process busy in a script would leave every call to it waiting.
"""
import os
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402
import pyatspi  # noqa: E402

# A call that gets no answer fails after 3 s rather than D-Bus's 25.
Atspi.set_timeout(3000, 15000)
APP = os.environ.get("ATSPI_APP", "zorvi-dev")


def walk(node, depth=0):
    yield node, depth
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def showing(node):
    """Whether the element and everything around it is visible (GTK 4.8 marks only windows as
    showing)."""
    while node is not None and node.getRoleName() != "application":
        if not node.getState().contains(pyatspi.STATE_VISIBLE):
            return False
        node = node.parent
    return True


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except NotImplementedError:
        return ""


def elements(every_app=False):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None:
            continue
        if app.name != APP and not every_app:
            continue
        if app.name != APP:
            yield app, 0
            continue
        for node, depth in walk(app):
            yield node, depth


def matching(role, name):
    for node, _ in elements():
        if node.getRoleName() == role and (name == "*" or node.name == name) and showing(node):
            yield node


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    command = argv[1]
    if command == "dump":
        for node, depth in elements(every_app=True):
            flags = "" if showing(node) else " (not showing)"
            print(f'{"  " * depth}{node.getRoleName()} "{node.name}"{flags} '
                  f'{text_of(node)!r} {node.description!r}')
        return 0
    if command == "focused":
        for node, _ in elements():
            if node.getState().contains(pyatspi.STATE_FOCUSED) and showing(node):
                print(f"{node.getRoleName()}\t{node.name}")
                return 0
        return 1
    role, name = argv[2], argv[3]
    for node in matching(role, name):
        if command == "find":
            print(f"{node.getRoleName()}\t{node.name}\t{node.description}\t{text_of(node)}")
            return 0
        if command == "press":
            action = node.queryAction()
            if action.nActions < 1:
                print(f"{role} {name!r} has no action", file=sys.stderr)
                return 1
            return 0 if action.doAction(0) else 1
        if command == "size":
            # Only the size: GTK 4 knows no window's place on the screen, so positions are
            # relative to a window whose own place the display server keeps.
            box = node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
            print(f"{box.width} {box.height}")
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
