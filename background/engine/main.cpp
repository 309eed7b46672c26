// LumethBGT: the background jobs process.  Its first argument is the folder
// of its log, bgprocess.log.
#include <cstdio>
#include <cstdlib>

#include "bgt_jobmanager.h"
#include "bgt_link.h"
#include "bgt_process.h"

int main(int argc, char** argv) {
    BGTSetJobEngineFactory(BGTCreateJobManager);
    int code = RunBackgroundProcess(argc, argv);
    if (BGTWorkersLeftRunning()) {
        // Workers still run: end at once rather than destroy what they use.
        fflush(nullptr);
        std::_Exit(code & 0xff);
    }
    return code;
}
