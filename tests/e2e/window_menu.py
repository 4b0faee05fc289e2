"""Right-clicks the window titled "Korrin Client" on DISPLAY, takes the item of its menu given
as the argument (1 the first) with the keyboard, as a user would, and answers the dialog that
this opens, whose title is the second argument, with Enter."""
import sys
import time

from Xlib import X, XK, display
from Xlib.ext import xtest

screen = display.Display()
root = screen.screen().root


def find(window, title):
    try:
        if window.get_wm_name() == title:
            return window
        children = window.query_tree().children
    except Exception:  # a window that went away meanwhile
        return None
    for child in children:
        found = find(child, title)
        if found:
            return found
    return None


def wait_for(title, seconds=30):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        found = find(root, title)
        if found:
            return found
        time.sleep(0.2)
    sys.exit(f"no window titled {title}")


def key(name):
    code = screen.keysym_to_keycode(XK.string_to_keysym(name))
    xtest.fake_input(screen, X.KeyPress, code)
    xtest.fake_input(screen, X.KeyRelease, code)
    screen.sync()
    time.sleep(0.3)


item, dialog_title = int(sys.argv[1]), sys.argv[2]
window = wait_for("Korrin Client")
# Below the header, in the rows: somewhere the window itself gets the click.
at = root.translate_coords(window, 100, 110)
xtest.fake_input(screen, X.MotionNotify, x=at.x, y=at.y)
xtest.fake_input(screen, X.ButtonPress, 3)
xtest.fake_input(screen, X.ButtonRelease, 3)
screen.sync()
time.sleep(1)
for _ in range(item):
    key("Down")
key("Return")
dialog = wait_for(dialog_title)
time.sleep(1.5)  # the dialog fills its fields once it is shown
at = root.translate_coords(dialog, dialog.get_geometry().width // 2, 10)
xtest.fake_input(screen, X.MotionNotify, x=at.x, y=at.y)
dialog.set_input_focus(X.RevertToParent, X.CurrentTime)
screen.sync()
time.sleep(0.3)
key("Return")
