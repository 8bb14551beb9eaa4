// A stand-in for the program in the process table tests, copied under the
// names they choose.
//
//   process_lister NAME    prints its own process id, then the id of each
//                          process the table hands out for NAME, a line each
//   process_lister --wait  waits until it is ended
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "system/process_table.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    if (std::string_view(argv[1]) == "--wait") {
        for (;;) {
            ::pause();
        }
    }
    std::printf("%d\n", static_cast<int>(::getpid()));
    for (const auto& app : kadorina::ProcessTable().open(argv[1])) {
        std::printf("%d\n", static_cast<int>(app->processIdentifier()));
    }
    return 0;
}
