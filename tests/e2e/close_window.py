"""Asks the window titled "Korrin Client" on DISPLAY to close, as a window manager would."""
import sys

from Xlib import X, display, protocol

screen = display.Display()
root = screen.screen().root
delete = screen.intern_atom("WM_DELETE_WINDOW")
protocols = screen.intern_atom("WM_PROTOCOLS")


def find(window):
    if window.get_wm_name() == "Korrin Client":
        return window
    for child in window.query_tree().children:
        found = find(child)
        if found:
            return found
    return None


window = find(root)
if window is None:
    sys.exit("no window titled Korrin Client")
event = protocol.event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
window.send_event(event)
screen.flush()
