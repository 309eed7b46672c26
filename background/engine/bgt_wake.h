// How a job's worker tells the command loop that its job has ended.
//
// The link makes one when it starts and hands it to the job manager it
// creates; the job manager passes it on to every worker it starts.  It is a
// plain function with its context rather than a class with virtual
// operations, so that neither the link nor the job manager gains one, and the
// workers need not know the link's classes.
#pragma once

struct BGTWake {
    // Posts a job-ended notice to the command loop when the link has the
    // host's record mapped, waking the loop and waiting as the link's notice
    // does.  True when the loop handled the notice within that wait.
    bool (*notify)(void* context) = nullptr;
    void* context = nullptr;

    bool Notify() const { return notify != nullptr && notify(context); }
};
