"""Demo common-function script.

The library imports the compiled lyr_python_common_function.pyc from the
python directory below the common programmer directory. The build compiles
this source into the build tree's copy of the demo with the interpreter the
library embeds (a .pyc from another Python version would not load).
"""
import getpass

# A made-up part-number table: OPN enumeration value <-> OPN name.
_OPNS = {
    1: "DEMO-A10-F23",
    2: "DEMO-A10-F27",
    7: "DEMO-S10-F45",
}
_BY_NAME = {name: value for value, name in _OPNS.items()}


def query_opn_enum(opn_enum):
    return _OPNS.get(opn_enum, "")


def query_opn_name(opn_name):
    return _BY_NAME.get(opn_name, -1)


def get_username(argument):
    try:
        user = getpass.getuser()
    except Exception:
        user = "unknown"
    return "%s%s" % (user, (" (%s)" % argument) if argument else "")
