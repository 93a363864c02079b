/*
 * Feeds all requests to one python3 process through a shell command and splits its output into
 * answers by line, so a request must not contain a line break itself.
 */
#include "support/script_batch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/hex.h"

namespace testsupport {

std::vector<std::string> RunScriptBatch(std::string_view aScript, const std::vector<std::string>& aRequests)
{
    // The requests go through a file: a pipe both ways could fill up and deadlock.
    char path[] = "/tmp/torvel-script-batch-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return std::vector<std::string>(aRequests.size());
    close(fd);
    {
        // mkstemp has already created the file; the inner scope closes the stream, and so flushes
        // it, before the script starts reading.
        std::ofstream out(path);
        for (const auto& request : aRequests) out << request << "\n";
    }
    const std::string command = "/usr/bin/python3 " + SourcePath(aScript) + " < " + path;
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (pipe != nullptr) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
        // pclose waits for the script to end, so the input file is removed only after its last
        // use.
        EXPECT_EQ(pclose(pipe), 0) << "command failed: " << command;
    }
    unlink(path);
    std::vector<std::string> answers;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) answers.push_back(line);
    EXPECT_EQ(answers.size(), aRequests.size()) << command;
    // Callers can index answers by request even after a failed count: extra lines are cut, absent
    // ones become "".
    answers.resize(aRequests.size());
    return answers;
}

}  // namespace testsupport
