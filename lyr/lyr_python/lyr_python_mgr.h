// lyr_python: run the programmer tool's Python scripts inside a native host.
//
// Every public member calls one function of one shipped script in the embedded
// CPython interpreter, converts the values both ways and reports failures:
//  - a violated precondition, a missing script or an argument that cannot be
//    turned into a Python object throws an internal error (an exception derived
//    from std::exception whose what() is the condition text);
//  - a module that cannot be imported or a function that cannot be found is
//    printed on standard error after Python's traceback;
//  - a script that raises posts an execution-failure message, followed by the
//    reasons that the script sent over the loopback channel (port 57343).
// A failed call that does not throw returns its neutral value: an empty text,
// 4294967295, a null buffer, an empty vector or false.
//
// Numbers are 32-bit: a value goes to Python as its bits read as std::int32_t
// (4294967295 arrives as -1), and a Python int comes back through a conversion
// that fails outside the std::int32_t range, giving 4294967295.
//
// Byte buffers returned by pointer are allocated with new[] and belong to the
// caller, who releases them with delete[].
/// @file
/// `LYR_PYTHON_MGR`, the library's one exported class. See docs/embedding.md
/// for the whole contract (reports, ownership, environment, lifetimes) and
/// docs/scripts.md for what each called script receives and must return.
#ifndef LYR_PYTHON_LYR_PYTHON_MGR_H
#define LYR_PYTHON_LYR_PYTHON_MGR_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#if defined(_WIN32)
#  if defined(LYR_PYTHON_BUILDING)
#    define LYR_PYTHON_API __declspec(dllexport)
#  else
#    define LYR_PYTHON_API __declspec(dllimport)
#  endif
#else
#  define LYR_PYTHON_API __attribute__((visibility("default")))
#endif

/// The library's one class. It holds no data; every member but
/// get_nwfmt_data() is static.
///
/// Calls may come from any thread; whole calls are serialized by one
/// process-wide lock. Every member may throw MSG_INTERNAL_ERROR_EXCEPTION
/// (<lyr/lyr_python/host/ozk_msg.h>) for an internal error; the call has then
/// released everything it took, and the next call works.
class LYR_PYTHON_API LYR_PYTHON_MGR {
public:
    LYR_PYTHON_MGR() = default;
    LYR_PYTHON_MGR(const LYR_PYTHON_MGR&) = default;
    LYR_PYTHON_MGR& operator=(const LYR_PYTHON_MGR&);
    LYR_PYTHON_MGR& operator=(LYR_PYTHON_MGR&&) noexcept;

    /// Runs `-c STATEMENT`, or a script (a default script name, or a `.py` /
    /// `.pyc` file) as `__main__` with `sys.argv` = resolved path, argv[1]...
    /// argv[0] is replaced during the call and put back before it returns.
    /// Returns true when the statement or script ran without failing.
    /// A bad command line is printed ("Error: ...") and gives false; a failed
    /// script posts 20354 "Fail to execute file PATH" and its reasons.
    /// @param argc number of elements of argv
    /// @param argv "-c", STATEMENT; or SCRIPT, ARG...; owned by the caller
    static bool run_python_file(int argc, char const** argv);

    /// Hands `size` bytes at `data` to `function_name` of `script` (a default
    /// script name or a script file) as a bytearray; `options` follow the
    /// script path in sys.argv. Returns the bytearray the function returns
    /// (null when it is empty or the call failed); `out_size` is written only
    /// when the function returned a result.
    /// @param data          the block, only read; null with a non-zero `size`
    ///                      runs no script and returns null
    /// @param size          number of bytes at `data`
    /// @param out_size      the result's length; untouched on failure
    /// @param script        a default script name or a .py / .pyc file
    /// @param function_name the Python function to call
    /// @param options       texts after the script path in sys.argv; none may
    ///                      be empty
    /// @return a new[] buffer of `out_size` bytes that the caller delete[]s,
    ///         or null
    static unsigned char* modify_bitstream(unsigned char const* data, std::uint32_t size,
                                           std::uint32_t& out_size, std::string script,
                                           std::string function_name,
                                           std::vector<std::string> options);

    /// ccert_signer.external_sign_function(int_arg0, int_arg1, hex, vky, pem).
    /// `content_size` must be a positive multiple of 8. `size` is 0 on failure.
    /// `vky` and `pem` are empty or name existing .vky / .pem files.
    /// @return a new[] buffer of `size` bytes (caller delete[]s), or null for
    ///         an empty result or a failure
    static unsigned char* generate_compact_cert(std::uint32_t& size, std::uint32_t int_arg0,
                                                std::uint32_t int_arg1, unsigned char* content,
                                                std::uint32_t content_size, std::string vky,
                                                std::string pem);

    /// mirel_sign.external_ccert_sign_function(hex), with `--vky=VKY` and
    /// `--pem=PEM` in sys.argv. `size` is 0 on failure.
    /// @return a new[] buffer of `size` bytes (caller delete[]s), or null for
    ///         an empty result or a failure
    static unsigned char* sign_compact_ccert(std::uint32_t& size, unsigned char* unsign_content,
                                             std::uint32_t unsign_content_size, std::string vky,
                                             std::string pem);

    /// ccert_signer.external_verify_function(hex): true unless it raised.
    static bool verify_compact_cert_keychain(unsigned char* content, std::uint32_t content_size);

    /// SCRIPT.external_verify_ccert_function(hex), SCRIPT below the common
    /// python directory: true unless it raised.
    static bool verify_compact_cert_keychain(std::string script, unsigned char* content,
                                             std::uint32_t content_size);

    /// lyr_python_common_function.get_vek_root_key(vek_file, key_argument,
    /// bytearray(32)) must fill the bytearray and return True. Returns the 32
    /// key bytes (size 32), or null with size 0.
    /// The script's bytearray is wiped on every path; the caller owns the
    /// only remaining copy and should wipe it before delete[].
    static unsigned char* get_vek_root_key(std::string vek_file, std::uint32_t& size,
                                           std::string key_argument);

    /// rim_builder.external_make_rim_function(rbf_file, family, int_arg2,
    /// output_file): true unless it raised.
    static bool generate_rim(std::string rbf_file, std::string family, std::uint32_t int_arg2,
                             std::string output_file);

    /// lyr_python_common_function.query_opn_enum(int) -> str.
    /// Returns the empty text on failure.
    static std::string query_opn_enum(std::uint32_t opn_enum);

    /// lyr_python_common_function.query_opn_name(str) -> int.
    /// Returns 4294967295 on failure, and also for a result of -1 or one that
    /// does not fit 32 signed bits.
    static std::uint32_t query_opn_name(std::string opn_name);

    /// lyr_python_common_function.get_username(str) -> str or bytes.
    /// Returns the empty text on failure.
    static std::string get_username(std::string argument);

    /// lyr_python_common_function.read_mif(mif_file, continuous) ->
    /// [bytearray, width, depth]. Out-parameters are written only on success,
    /// and the buffer is non-null (possibly of length 0) on success.
    /// @return a new[] buffer of `size` bytes (caller delete[]s), or null on
    ///         failure
    static unsigned char* read_mif(std::string mif_file, bool continuous, std::uint32_t& width,
                                   std::uint32_t& depth, std::uint32_t& size);

    /// One of get_bram_chunks, get_bram_hash_and_size, get_xcvr_chunks,
    /// get_xcvr_hash_and_size of COMMONnwfmt/SCRIPT_FILE.
    /// No separator is put after the common directory. Chunk functions return
    /// a list of bytearrays, joined; hash-and-size functions return
    /// [bytearray, int], the int going to `size`. Returns an empty vector on
    /// failure, with `size` untouched.
    std::vector<unsigned char> get_nwfmt_data(
        const std::string& script_file, const std::string& function_name,
        const std::string& str_arg0, const std::map<std::string, std::string>& dict_arg1,
        const std::map<std::string, std::string>& dict_arg2, const std::string& str_arg3,
        const std::map<std::string, std::string>& dict_arg4,
        const std::map<std::string, std::string>& dict_arg5, std::uint32_t& size);

    /// UNSHIPPED/mysql/mysql.pyc: mysql() with `arguments` in sys.argv.
    /// An absent script gives an empty text with script_found false.
    /// Returns the empty text on every failure; nothing is posted.
    static std::string execute_mysql(std::vector<std::string> arguments, bool& script_found);

    /// lyr_python_common_internal_function.sync_p4file(folder, p4source) -> str.
    /// Returns the empty text on failure.
    static std::string sync_p4file(std::string folder, std::string p4source);

private:
    friend struct LYR_PYTHON_MGR_INTERNALS;

    static void setup_system_path();
    static std::string setup_system_path(std::string file);
    static wchar_t** convert_char_to_wchar_t(std::string script, std::vector<std::string> args,
                                             int& wcharc);
    static void delete_wchar_t(int wcharc, wchar_t** wcharv);
    static void print_python_error();
};

#endif  // LYR_PYTHON_LYR_PYTHON_MGR_H
