#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace simtest {

// Runs a command and returns its output (standard error included) and exit status.
inline std::pair<std::string, int> RunCommand(const std::string& aCommand)
{
    std::string out;
    FILE* pipe = popen((aCommand + " 2>&1").c_str(), "r");
    if (!pipe) return {"", -1};
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace simtest
