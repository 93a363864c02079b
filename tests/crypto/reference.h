#pragma once

// Independent references for the crypto tests: NIST response files of Debian's
// python3-cryptography-vectors, the Python reference script and the openssl program.

#include <map>
#include <string>
#include <vector>

namespace crypto_test {

// One record of a NIST .rsp file: its fields and the bracketed section values above it
// ("ENCRYPT", "Keylen" ...). A field without a value (FAIL) is present with an empty value.
struct NistRecord {
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> sections;
    bool Has(const std::string& name) const { return fields.count(name) != 0; }
    const std::string& operator[](const std::string& name) const;
};

// Records of cryptography_vectors/<relative>; fails the test when the file is missing.
std::vector<NistRecord> ReadNistFile(const std::string& relative);

// Runs a command, returns its standard output without the trailing newline; fails the
// test when it exits non-zero.
std::string RunCommand(const std::string& command);

// Runs tests/crypto/media_reference.py with the arguments.
std::string RunReference(const std::string& arguments);
// Runs many reference commands in one process; one answer per command.
std::vector<std::string> RunReferenceBatch(const std::vector<std::string>& commands);

}  // namespace crypto_test
