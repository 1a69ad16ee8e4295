"""Demo stand-in for the programmer tool's mirel_sign script.

Run as a whole script (``lyr-python mirel_sign --vky=KEY.vky [--pem=KEY.pem]``)
it prints what it would sign and succeeds. The host's compact-certificate
signing calls external_ccert_sign_function(hex) instead, and its bitstream
signing (modify_bitstream) a function such as sign_bitstream(data).
"""
import os
import sys


def parse_options(argv):
    options = {}
    for argument in argv:
        if argument.startswith("--") and "=" in argument:
            name, value = argument[2:].split("=", 1)
            options[name] = value
    return options


def external_ccert_sign_function(content_hex):
    # A demo "signature": the block followed by its bytes reversed.
    block = bytes.fromhex(content_hex)
    return bytearray(block + block[::-1])


SIGNATURE_SIZE = 32


def sign_bitstream(data):
    # A demo "signature block" appended to the bitstream: its first
    # SIGNATURE_SIZE bytes reversed. The options arrive in sys.argv.
    if "vky" not in parse_options(sys.argv[1:]):
        raise ValueError("no key file given (--vky=KEY.vky)")
    block = bytes(data)
    return bytearray(block + block[:SIGNATURE_SIZE][::-1])


def main(argv):
    options = parse_options(argv[1:])
    print("mirel_sign: running as %s" % argv[0])
    print("mirel_sign: would sign with key file %s" % options.get("vky", "(none)"))
    if "pem" in options:
        print("mirel_sign: and certificate %s" % options["pem"])
    print("mirel_sign: tool directory %s" % os.environ.get("LYR_PYTHON_BIN_DIR", "(unset)"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
