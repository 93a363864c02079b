#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testsupport {

// Runs a Python snippet over input files in a fresh temp dir: the script reads
// in<i>.bin and writes out<i>.bin for each input, and the outputs come back in order.
// A missing /usr/bin/python3 fails the test.
inline std::vector<std::string> RunPythonReference(const std::string& script, const std::vector<std::string>& inputs)
{
    char pattern[] = "/tmp/python-ref-XXXXXX";
    const char* dir = mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    if (!dir) return {};
    const std::filesystem::path root(dir);
    for (size_t i = 0; i < inputs.size(); ++i) std::ofstream(root / ("in" + std::to_string(i) + ".bin"), std::ios::binary) << inputs[i];
    std::ofstream(root / "ref.py") << "import sys, os\nroot = sys.argv[1]\ncount = int(sys.argv[2])\n"
                                   << "def rd(i):\n    return open(os.path.join(root, 'in%d.bin' % i), 'rb').read()\n"
                                   << "def wr(i, b):\n    open(os.path.join(root, 'out%d.bin' % i), 'wb').write(b)\n"
                                   << script << "\n";
    const std::string command = "/usr/bin/python3 " + (root / "ref.py").string() + " " + root.string() + " " + std::to_string(inputs.size());
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    std::vector<std::string> outputs;
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::ifstream in(root / ("out" + std::to_string(i) + ".bin"), std::ios::binary);
        outputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(root);
    return outputs;
}

}  // namespace testsupport

namespace testsupport {
inline std::string ToHexText(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}
}  // namespace testsupport
