"""Lists the windows in sway's tree (swaymsg -t get_tree -r on stdin), one a line, tab-separated:
"focused" or "-", the window's id, its app id, its title, then the content's x y width height in
logical pixels.
"""
import json
import sys


def views(node):
    if node.get("type") in ("con", "floating_con") and node.get("pid"):
        yield node
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        yield from views(child)


for view in views(json.load(sys.stdin)):
    rect, inner = view["rect"], view["window_rect"]
    print("\t".join([
        "focused" if view.get("focused") else "-",
        str(view["id"]),
        view.get("app_id") or "",
        view.get("name") or "",
        f'{rect["x"] + inner["x"]} {rect["y"] + inner["y"]} {inner["width"]} {inner["height"]}',
    ]))
