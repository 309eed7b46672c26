// Test helper: rewrites one job's status file in an endless loop, moving
// through every state, so that a test can kill it at any moment and look at
// what is left.  Usage: bgt_status_writer <job file path>
#include <cstdio>
#include <string>

#include "bgt_job_consolidate.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    ConsolidateJob job(argv[1]);
    if (!job.HasPaths()) return 2;
    // Long texts make each write take a while, widening the window a kill
    // can land in.
    std::string path(200, 'p');
    bool announced = false;
    for (unsigned long i = 0;; ++i) {
        int state = static_cast<int>(i % 5);
        job.Status()->SetState(state);
        job.Status()->SetError(state == 1 ? static_cast<int>(i % 34) : 0, nullptr);
        job.Status()->SetFlags(static_cast<int>(i));
        path[0] = static_cast<char>('a' + i % 26);
        job.JobStatus()->SetResumePoint("shot", ("/" + path).c_str());
        if (!job.WriteStatusFile()) return 1;
        if (!announced) {
            printf("ready\n");
            fflush(stdout);
            announced = true;
        }
    }
}
