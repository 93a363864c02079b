#pragma once

// Runs a reference script of the source tree on Debian's python3 over many requests in
// one process: one request per line in, one answer per line out.

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The script's answers, one per request. A script that exits non-zero or answers a
// different number of lines fails the test (the answers are then padded with "").
std::vector<std::string> RunScriptBatch(std::string_view aScript, const std::vector<std::string>& aRequests);

}  // namespace testsupport
