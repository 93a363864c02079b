/*
 * Gives the crypto tests their outside answers: it parses NIST response files into records and
 * runs the Python reference script through the shell. Single commands and batches both end in
 * RunCommand, which collects the output and fails the test on a non-zero exit. A batch travels
 * through a temporary file and comes back as one line per command. Failures are recorded with
 * EXPECT, so the functions still return and callers may get empty results.
 */
#include "reference.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/hex.h"

namespace crypto_test {

namespace {

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

// Returns a reference, so the empty string for a missing field must be static. Missing and
// valueless fields look alike here; Has tells them apart.
const std::string& NistRecord::operator[](const std::string& name) const {
    static const std::string empty;
    auto found = fields.find(name);
    return found == fields.end() ? empty : found->second;
}

std::vector<NistRecord> ReadNistFile(const std::string& relative) {
    const std::string path = "/usr/lib/python3/dist-packages/cryptography_vectors/" + relative;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "missing vector file " << path << " (python3-cryptography-vectors)";
    std::vector<NistRecord> records;
    std::map<std::string, std::string> sections;
    NistRecord current;
    // Stores the fields gathered so far with a copy of the current section values. Without fields
    // it stores nothing, so repeated blank lines make no empty records.
    auto flush = [&] {
        if (!current.fields.empty()) {
            current.sections = sections;
            records.push_back(current);
        }
        current = NistRecord{};
    };
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') continue;
        if (line[0] == '[') {
            // Must come before the section changes, or a record directly above the bracket would
            // get the new values.
            flush();
            std::string inner = line.substr(1, line.find(']') - 1);
            size_t eq = inner.find('=');
            if (eq == std::string::npos) {
                sections["mode"] = Trim(inner);
            } else {
                sections[Trim(inner.substr(0, eq))] = Trim(inner.substr(eq + 1));
            }
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            current.fields[Trim(line)] = "";
        } else {
            current.fields[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
        }
    }
    // The last record may end with the file instead of a blank line.
    flush();
    return records;
}

std::string RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    // EXPECT does not stop the function, and fread must not get a null pipe.
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << "command failed: " << command;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

std::string RunReference(const std::string& arguments) {
    return RunCommand("/usr/bin/python3 " + testsupport::SourcePath("tests/crypto/media_reference.py") +
                      " " + arguments);
}

std::vector<std::string> RunReferenceBatch(const std::vector<std::string>& commands) {
    char path[] = "/tmp/torvel-crypto-batch-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    close(fd);
    {
        // The inner scope closes the stream, so every command is on disk before the script reads
        // it.
        std::ofstream out(path);
        for (const auto& command : commands) out << command << "\n";
    }
    const std::string output = RunCommand("/usr/bin/python3 " +
                                          testsupport::SourcePath("tests/crypto/media_reference.py") +
                                          " batch < " + path);
    unlink(path);
    std::vector<std::string> answers;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) answers.push_back(line);
    EXPECT_EQ(answers.size(), commands.size());
    // Keeps indexing by command valid when answers are missing; the gaps are empty strings.
    answers.resize(commands.size());
    return answers;
}

}  // namespace crypto_test
