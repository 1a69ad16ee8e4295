// Fixture scripts that the tests and the soak program share.
#ifndef LYR_PYTHON_TESTS_FIXTURE_SCRIPTS_H
#define LYR_PYTHON_TESTS_FIXTURE_SCRIPTS_H

namespace lyr_test {

/// Python source that defines send_reasons(*texts), which sends the texts
/// joined by the separator to the failure-reason port in one send.
inline constexpr const char* REASONS_PY = R"PY(
import socket as _lyr_socket
def send_reasons(*texts):
    data = b" !@#$^&*() ".join(t if isinstance(t, bytes) else t.encode() for t in texts)
    with _lyr_socket.create_connection(("127.0.0.1", 57343), timeout=2) as s:
        s.sendall(data)
)PY";

// Calls on every path, as the soak program and the reference-count test
// make them over and over: a success, a raise, a result of the wrong type,
// an internal error after the call.

/// The common-function script (lyr_python_common_function.pyc).
inline constexpr const char* EVERY_PATH_COMMON_FUNCTIONS_PY = R"PY(
def query_opn_enum(number):
    if number == -1:
        raise ValueError('no such part')
    if number == 0:
        return None            # not a str: one printed error
    return 'PART-%d' % number

def query_opn_name(name):
    return len(name) if name != 'big' else 2**40   # 2**40: not an int32

def get_username(argument):
    return ('user-' + argument).encode()

def read_mif(mif_file, continuous):
    if mif_file == 'not-a-list':
        return 'abc'           # internal error "return_size == 3"
    return [bytearray(b'\x5a' * 700), 8, 700]

def get_vek_root_key(vek_file, key_argument, key):
    if vek_file == 'false':
        return False           # internal error after the call
    key[:] = bytes(range(32))
    return True
)PY";

/// sign(data) for modify_bitstream, after REASONS_PY: b'raise' sends two
/// reasons and raises, b'quiet' raises without any, b'bytes' returns bytes
/// (one printed error), anything else comes back reversed.
inline constexpr const char* EVERY_PATH_SIGNER_PY = R"PY(
def sign(data):
    if data == b'raise':
        send_reasons('first reason', 'second reason')
        raise RuntimeError('refused')
    if data == b'quiet':
        raise RuntimeError('no reasons')
    if data == b'bytes':
        return bytes(data)
    return bytearray(reversed(data))
)PY";

}  // namespace lyr_test

#endif
