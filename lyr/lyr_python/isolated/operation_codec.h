// How each public member of LYR_PYTHON_MGR crosses into a call's child
// process: one entry per member, both sides next to each other in
// operation_codec.cpp. The host side writes the arguments (and the current
// values of the out-parameters, so one the member leaves untouched comes back
// unchanged) and reads back the return value and the out-parameters; the
// child side reads the arguments, runs the same member in its own process
// and writes what it gave.
#ifndef LYR_PYTHON_ISOLATED_OPERATION_CODEC_H
#define LYR_PYTHON_ISOLATED_OPERATION_CODEC_H

#include "isolated/wire.h"
#include "lyr_python_mgr.h"
#include "operations/operation_table.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lyr_python::isolated {

/// The operation a CALL frame names: its row in the operations' table, or
/// SCRIPT_RUNNER for run_python_file, which has no row.
using OPERATION_CODE = std::uint32_t;
inline constexpr OPERATION_CODE SCRIPT_RUNNER = static_cast<OPERATION_CODE>(OPERATION_ID::COUNT);
constexpr OPERATION_CODE code_of(OPERATION_ID id) { return static_cast<OPERATION_CODE>(id); }

struct CALL_NAMES;
/// What the line about a call of row `id` that did not return names: the
/// row's script (its file name, without directory or extension) and
/// function, or the caller's where the row leaves them to the caller.
CALL_NAMES call_names(OPERATION_ID id, const CALL_NAMES& callers);

/// Runs `operation` in this (child) process: reads its arguments from `in`,
/// calls the member and writes its return value to `result` and its
/// out-parameters (scalars only) to `outputs`, the latter also when the
/// member raises an internal error. Unknown operations throw WIRE_ERROR.
/// The member moves large blocks instead of copying them (CHILD_CALL_MOVES):
/// a bitstream that came in a memory file is read straight into the
/// script's bytearray, and a returned bytearray that nothing else reaches is
/// lent to the host as it is, in place of the member's copy.
void run_operation_in_child(OPERATION_CODE operation, WIRE_READER& in, WIRE_WRITER& result,
                            WIRE_WRITER& outputs);

// The host side: each has its member's signature and the same results.
bool forward_run_python_file(int argc, char const** argv);
unsigned char* forward_modify_bitstream(unsigned char const* data, std::uint32_t size,
                                        std::uint32_t& out_size, const std::string& script,
                                        const std::string& function_name,
                                        const std::vector<std::string>& options);
unsigned char* forward_generate_compact_cert(std::uint32_t& size, std::uint32_t int_arg0,
                                             std::uint32_t int_arg1, const unsigned char* content,
                                             std::uint32_t content_size, const std::string& vky,
                                             const std::string& pem);
unsigned char* forward_sign_compact_ccert(std::uint32_t& size, const unsigned char* content,
                                          std::uint32_t content_size, const std::string& vky,
                                          const std::string& pem);
bool forward_verify_compact_cert_keychain(const unsigned char* content, std::uint32_t content_size);
bool forward_verify_compact_cert_keychain(const std::string& script, const unsigned char* content,
                                          std::uint32_t content_size);
unsigned char* forward_get_vek_root_key(const std::string& vek_file, std::uint32_t& size,
                                        const std::string& key_argument);
bool forward_generate_rim(const std::string& rbf_file, const std::string& family,
                          std::uint32_t int_arg2, const std::string& output_file);
std::string forward_query_opn_enum(std::uint32_t opn_enum);
std::uint32_t forward_query_opn_name(const std::string& opn_name);
std::string forward_get_username(const std::string& argument);
unsigned char* forward_read_mif(const std::string& mif_file, bool continuous, std::uint32_t& width,
                                std::uint32_t& depth, std::uint32_t& size);
std::vector<unsigned char> forward_get_nwfmt_data(
    const std::string& script_file, const std::string& function_name, const std::string& str_arg0,
    const std::map<std::string, std::string>& dict_arg1,
    const std::map<std::string, std::string>& dict_arg2, const std::string& str_arg3,
    const std::map<std::string, std::string>& dict_arg4,
    const std::map<std::string, std::string>& dict_arg5, std::uint32_t& size);
std::string forward_execute_mysql(const std::vector<std::string>& arguments, bool& script_found);
std::string forward_sync_p4file(const std::string& folder, const std::string& p4source);

}  // namespace lyr_python::isolated

/// The first line of every public member: in the isolated lifetime the call
/// runs in a child process and this returns its result. Where isolation
/// cannot run (Windows) it is nothing.
#if defined(_WIN32)
#  define LYR_FORWARD_ISOLATED(member, ...) \
      do {                                  \
      } while (0)
#else
#  define LYR_FORWARD_ISOLATED(member, ...)                                    \
      do {                                                                     \
          if (::lyr_python::isolated::isolation_wanted())                      \
              return ::lyr_python::isolated::forward_##member(__VA_ARGS__);    \
      } while (0)
#endif

#include "isolated/isolated_call.h"

#endif
