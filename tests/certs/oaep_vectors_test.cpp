// RSA-OAEP (SHA-1, MGF1-SHA-1) decryption vectors of PKCS #1 v2.1 (oaep-vect.txt, as
// shipped by python3-cryptography-vectors), unwrapped through the type-256 handler.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certs/cert_fixture.h"
#include "support/hex.h"

using namespace cert_test;

namespace {

// Decrypts published RSA-OAEP test vectors with the service and compares each result with the
// listed message. ParseVectors reads the text file into keys with their cases, and PrivateKeyPem
// rebuilds each private key as a password-protected PEM. The test gives that text to a new service
// object and unwraps the key's cases with it. The expected numbers of keys and cases are checked
// as well, so a missing or half-read file fails and does not pass with fewer vectors.
const char* const kVectorFile =
    "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/RSA/pkcs-1v2-1d2-vec/oaep-vect.txt";

struct OaepCase {
    std::string name;
    std::vector<uint8_t> message;
    std::vector<uint8_t> encryption;
};

struct OaepKey {
    std::string name;
    // Values in a map keep their address when others are added, which ParseVectors relies on while
    // it holds a pointer to one of them.
    std::map<std::string, std::vector<uint8_t>> fields;  // private-key fields by label
    std::vector<OaepCase> cases;
};

// An empty line does not count as hex, so the parser passes over it without ending the current
// field.
bool IsHexLine(const std::string& line) {
    if (line.empty()) return false;
    for (char c : line) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ' ') return false;
    }
    return true;
}

// "# Example N" opens a key, "# Private key" its private fields, "# OAEP Example N.M" a
// case; "# Label:" lines name the hex lines that follow.
std::vector<OaepKey> ParseVectors(const std::string& path) {
    std::vector<OaepKey> keys;
    std::ifstream in(path);
    std::string line;
    // Points at the field that receives the next hex lines, or is null while they are to be
    // skipped. It refers to memory inside keys, so it is reset whenever a key or a case is added,
    // because growing a vector can move its elements.
    std::vector<uint8_t>* target = nullptr;
    bool inPrivate = false;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (line.rfind("# Example ", 0) == 0) {
            keys.push_back({line.substr(2), {}, {}});
            inPrivate = false;
            target = nullptr;
        } else if (line == "# Private key") {
            inPrivate = true;
        } else if (line.rfind("# OAEP Example ", 0) == 0 && !keys.empty()) {
            keys.back().cases.push_back({line.substr(2), {}, {}});
            target = nullptr;
        } else if (line.rfind("# ", 0) == 0 && line.back() == ':' && !keys.empty()) {
            // Drops the leading "# " and the final colon: "# Prime 1:" has 10 characters, and 7 of
            // them from position 2 give "Prime 1".
            const std::string label = line.substr(2, line.size() - 3);
            OaepKey& key = keys.back();
            if (!key.cases.empty()) {
                // Within a case only these two labels are stored; hex lines under other labels are
                // skipped.
                target = label == "Message" ? &key.cases.back().message
                         : label == "Encryption" ? &key.cases.back().encryption
                                                 : nullptr;
            } else {
                // Fields listed before the private section are ignored. Otherwise a modulus given
                // in both sections would be appended to itself.
                target = inPrivate ? &key.fields[label] : nullptr;
            }
        } else if (target != nullptr && IsHexLine(line)) {
            const auto bytes = testsupport::Hex(line);
            // Appends and does not assign, because a long number is spread over several lines.
            target->insert(target->end(), bytes.begin(), bytes.end());
        }
    }
    return keys;
}

// The key from its components, as an encrypted PEM text that the service opens.
std::string PrivateKeyPem(const OaepKey& key, const std::string& password) {
    // Maps the labels of the file to OpenSSL's parameter names. The labels have to match the file
    // exactly, since a missing one makes the at() call below throw.
    static const std::pair<const char*, const char*> kParams[] = {
        {"Modulus", OSSL_PKEY_PARAM_RSA_N},           {"Public exponent", OSSL_PKEY_PARAM_RSA_E},
        {"Exponent", OSSL_PKEY_PARAM_RSA_D},          {"Prime 1", OSSL_PKEY_PARAM_RSA_FACTOR1},
        {"Prime 2", OSSL_PKEY_PARAM_RSA_FACTOR2},     {"Prime exponent 1", OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {"Prime exponent 2", OSSL_PKEY_PARAM_RSA_EXPONENT2}, {"Coefficient", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    };
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> numbers;
    for (const auto& [label, param] : kParams) {
        const auto& bytes = key.fields.at(label);
        BIGNUM* bn = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
        // The builder keeps only a pointer to each number until OSSL_PARAM_BLD_to_param runs, so
        // they are collected here and freed at the end.
        numbers.push_back(bn);
        OSSL_PARAM_BLD_push_BN(builder, param, bn);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    std::string pem;
    // If either step fails, pem stays empty, which the test checks for, and the free calls below
    // accept the null pkey.
    if (EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1) {
        pem = MemoryBioText([&](BIO* bio) {
            PEM_write_bio_PrivateKey(bio, pkey, EVP_aes_128_cbc(), reinterpret_cast<const unsigned char*>(password.data()),
                                     static_cast<int>(password.size()), nullptr, nullptr);
        });
    }
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    for (BIGNUM* bn : numbers) BN_free(bn);
    return pem;
}

TEST(OaepVectorsTest, DecryptsEveryPkcs1Vector) {
    const std::vector<OaepKey> keys = ParseVectors(kVectorFile);
    // Fatal, because an unreadable file yields an empty list and the loop would then check
    // nothing.
    ASSERT_EQ(keys.size(), 10u) << "missing or unreadable " << kVectorFile << " (python3-cryptography-vectors)";
    size_t checked = 0;
    for (const OaepKey& key : keys) {
        const std::string pem = PrivateKeyPem(key, "vector-pw");
        ASSERT_FALSE(pem.empty()) << key.name;
        CryptoPtr crypto = NewCrypto();
        // No CA and no client certificate are given: RSA-OAEP unwrapping needs only the private
        // key and its password.
        ASSERT_EQ(crypto->Init(nullptr, nullptr, pem.c_str(), "vector-pw"), CM_OK);
        ASSERT_EQ(crypto->SetMode(ICmCrypto::CRYPTO_TYPE_RSA_OAEP), CM_OK);
        ASSERT_EQ(key.cases.size(), 6u) << key.name;
        for (const OaepCase& c : key.cases) {
            uint8_t* out = nullptr;
            int32_t length = 0;
            ASSERT_EQ(crypto->DecryptSessionKey(c.encryption.data(), static_cast<int32_t>(c.encryption.size()), out,
                                                length),
                      CM_OK)
                << c.name;
            OwnedBytes owned(out);
            EXPECT_EQ(Bytes(out, length), c.message) << c.name;
            ++checked;
        }
    }
    // 10 keys with 6 cases each.
    EXPECT_EQ(checked, 60u);
}

}  // namespace
