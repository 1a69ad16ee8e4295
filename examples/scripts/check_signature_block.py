"""Example script: refuse a bitstream that has no signature block, and tell
the native tool why through lyr_python_reasons.

    lyr-python check_signature_block.py top.rbf

The tool reports:
    Error: Python script exited with status 1
    Error (20354): Fail to execute file .../check_signature_block.py
    Error (20353): top.rbf has no signature block
    Error (20353): sign it first with: lyr-python mirel_sign --vky=KEY.vky
"""

import sys

from lyr_python_reasons import send_reasons


def main(argv):
    bitstream = argv[1] if len(argv) > 1 else "top.rbf"
    send_reasons([
        "%s has no signature block" % bitstream,
        "sign it first with: lyr-python mirel_sign --vky=KEY.vky",
    ])
    raise SystemExit(1)


if __name__ == "__main__":
    main(sys.argv)
