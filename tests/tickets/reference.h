#pragma once

// The Python reference of tickets and tokens (ticket_reference.py, run on /usr/bin/python3)
// and the small text conversions the tests need around it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tickets_test {

// One answer: ok, and its key=value fields (byte values still hex).
struct Answer {
    bool ok = false;
    std::string line;
    std::map<std::string, std::string> fields;
    const std::string& operator[](const std::string& name) const;
    std::vector<uint8_t> Bytes(const std::string& name) const;  // a hex field
    std::string Text(const std::string& name) const;            // a hex field as text
};

// Runs one request per line in one process; one answer per request.
std::vector<Answer> RunReference(const std::vector<std::string>& requests);
Answer RunReference(const std::string& request);

std::string HexOf(std::string_view bytes);
std::string HexOf(const uint8_t* data, size_t length);

}  // namespace tickets_test
