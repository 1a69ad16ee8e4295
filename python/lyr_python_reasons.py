"""Tell the native tool why a script failed.

While the tool runs one of its scripts, it listens on 127.0.0.1:57343 for one
connection. A script that is about to fail sends its reasons there, then
raises; the tool reports each reason after its own "Fail to execute ..."
message. Reasons sent by a script that then succeeds are discarded.

    from lyr_python_reasons import send_reasons

    def external_ccert_sign_function(hex_text):
        if not key_is_valid():
            send_reasons(["key file has expired", "renew it with keytool"])
            raise RuntimeError("signing refused")
"""

import socket

__all__ = ["REASON_SEPARATOR", "REASON_LIMIT", "send_reasons"]

#: What the tool splits the received text at.
REASON_SEPARATOR = " !@#$^&*() "
#: The tool reads at most this many bytes; the rest is dropped.
REASON_LIMIT = 2048

_ADDRESS = ("127.0.0.1", 57343)


def _encoded(reason):
    if isinstance(reason, (bytes, bytearray)):
        return bytes(reason)
    return str(reason).encode("utf-8", "backslashreplace")


def send_reasons(reasons, timeout=1.0):
    """Send `reasons` (texts or bytes, in the order they are to be shown).

    Returns True when the text was handed to the tool's listener, False when
    no listener was there (for example when the script runs on its own) or the
    text could not be sent. Never raises for a missing listener. Text beyond
    REASON_LIMIT bytes is cut, as the tool would cut it.
    """
    if isinstance(reasons, (str, bytes, bytearray)):
        reasons = [reasons]
    data = _encoded(REASON_SEPARATOR).join(_encoded(r) for r in reasons)[:REASON_LIMIT]
    try:
        with socket.create_connection(_ADDRESS, timeout=timeout) as connection:
            connection.sendall(data)
        return True
    except OSError:
        return False
