"""A script that fails and says why.

Before raising it sends its reasons to the host's failure-reason channel:
one TCP connection to 127.0.0.1:57343, one send, the reasons joined by
REASON_SEPARATOR. The host then reports the failure and each reason.
"""
import socket
import sys

REASON_SEPARATOR = " !@#$^&*() "
FAILURE_REASON_PORT = 57343


def send_reasons(*reasons):
    text = REASON_SEPARATOR.join(reasons).encode("utf-8")
    try:
        with socket.create_connection(("127.0.0.1", FAILURE_REASON_PORT), timeout=2) as channel:
            channel.sendall(text)
    except OSError as error:
        # Not run by the host (or the channel is taken): the reasons are only printed.
        print("demo_failing_check: no failure-reason channel (%s)" % error, file=sys.stderr)


def main(argv):
    bitstream = argv[1] if len(argv) > 1 else "design.rbf"
    send_reasons("Bitstream %s has no signature block" % bitstream,
                 "Key file was not given (use --vky=FILE)")
    raise RuntimeError("demo check failed for %s" % bitstream)


if __name__ == "__main__":
    main(sys.argv)
