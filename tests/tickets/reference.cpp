/*
 * Sends a batch of text requests to the Python script in one process and turns its output back
 * into Answer records. The requests travel through a temporary file that the shell feeds to the
 * script's standard input, and each output line becomes one Answer in the same order. Failures on
 * the way are gtest expectations, so a run carries on and callers still get one entry per request.
 */
#include "reference.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/hex.h"

namespace tickets_test {

const std::string& Answer::operator[](const std::string& name) const
{
    // Static because the operator returns a reference: an absent field reads as an empty string
    // that outlives the call, and the map does not grow.
    static const std::string empty;
    auto found = fields.find(name);
    return found == fields.end() ? empty : found->second;
}

std::vector<uint8_t> Answer::Bytes(const std::string& name) const { return testsupport::Hex((*this)[name]); }

std::string Answer::Text(const std::string& name) const
{
    std::vector<uint8_t> bytes = Bytes(name);
    return std::string(bytes.begin(), bytes.end());
}

std::string HexOf(const uint8_t* data, size_t length) { return length ? testsupport::ToHex(data, length) : ""; }

std::string HexOf(std::string_view bytes) { return HexOf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

std::vector<Answer> RunReference(const std::vector<std::string>& requests)
{
    char path[] = "/tmp/tickets_reference_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    {
        // The inner scope closes the stream, which flushes the requests to disk before the script
        // opens the file.
        std::ofstream out(path);
        for (const auto& request : requests) out << request << "\n";
    }
    close(fd);
    const std::string command =
        "/usr/bin/python3 " + testsupport::SourcePath("tests/tickets/ticket_reference.py") + " < " + path;
    std::vector<Answer> answers;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (pipe != nullptr) {
        std::string output;
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
        EXPECT_EQ(pclose(pipe), 0) << command;
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line)) {
            Answer answer;
            answer.line = line;
            std::istringstream words(line);
            std::string word;
            words >> word;
            answer.ok = word == "OK";
            while (words >> word) {
                // Splits at the first '=' only, so a value may hold more of them; a word without
                // one is dropped.
                const size_t eq = word.find('=');
                if (eq != std::string::npos) answer.fields[word.substr(0, eq)] = word.substr(eq + 1);
            }
            answers.push_back(answer);
        }
    }
    unlink(path);
    EXPECT_EQ(answers.size(), requests.size()) << "the reference did not answer every request";
    // Missing answers become default ones with ok false, which keeps the [0] of the single-request
    // overload valid.
    answers.resize(requests.size());
    return answers;
}

Answer RunReference(const std::string& request) { return RunReference(std::vector<std::string>{request})[0]; }

}  // namespace tickets_test
