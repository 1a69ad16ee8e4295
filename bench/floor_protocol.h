// What the floor's worker (isolated_floor_worker.cpp) tells its host, one
// note per packet: a spare child forked, its call socket attached; or a
// child ended, with its wait status.
#pragma once

#include <sys/types.h>

struct FLOOR_NOTE {
    enum KIND : int { SPARE = 1, ENDED = 2 };
    KIND kind;
    pid_t pid;
    int wait_status;
};
