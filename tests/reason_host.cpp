// A host process for the tests of the machine-wide turn on the failure-reason
// port: makes ROUNDS failing sync_p4file calls, the first with DATA when it
// is given, each other one with "TAG round N", which the script sends back as
// its one reason. sync_p4file listens around the function call only, so in
// the fresh lifetime the hosts start and end their interpreters side by side. It returns from main, so
// that its exit also stops the library's listener thread.
//   lyr_reason_host TAG ROUNDS [DATA]
#include "lyr_python_mgr.h"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string tag = argv[1];
    const int rounds = std::atoi(argv[2]);
    for (int round = 0; round < rounds; ++round) {
        const std::string data =
            round == 0 && argc > 3 ? std::string(argv[3]) : tag + " round " + std::to_string(round);
        LYR_PYTHON_MGR::sync_p4file("folder", data);
    }
    return 0;
}
