"""What the desk-side scripts read of an answer: its first line."""


def first_line(connection):
    """The first line the bridge sends on connection; empty when it closes or fails first."""
    data = b""
    try:
        while b"\r\n" not in data and (chunk := connection.recv(4096)):
            data += chunk
    except OSError:
        pass
    return data.split(b"\r\n")[0]
