// Appends one call record to the file named by KORVCOMPONENTS_LOG, in the
// format of the KorvServices and KorvComponents stand-ins
// ("<thread>\t<call>\t<arg>..."), so that the test libraries' records and
// the stand-ins' share one file in call order.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

inline void append_record(const char* call, const std::vector<std::string>& arguments) {
    const char* log = std::getenv("KORVCOMPONENTS_LOG");
    if (!log || !*log) return;
    std::string line;
    if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) {
        line = "main";
    } else {
        char name[32] = {0};
        pthread_getname_np(pthread_self(), name, sizeof name);
        line = name[0] ? name : "thread";
    }
    line += '\t';
    line += call;
    for (const std::string& a : arguments) {
        line += '\t';
        for (char c : a) {
            if (c == '\t') line += "\\t";
            else if (c == '\n') line += "\\n";
            else if (c == '\\') line += "\\\\";
            else line += c;
        }
    }
    line += '\n';
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
}
