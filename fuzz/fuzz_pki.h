#pragma once

// A small test PKI for the fuzz targets, made once with the openssl command line (RSA-1024
// to keep each run fast, valid for a hundred years): a CA, a client certificate it issued,
// and the client's key, plain and encrypted. Test material only; nothing else uses it.

namespace fuzz_pki {

// "fuzz ca", self-signed.
inline constexpr const char kCaCert[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIICLjCCAZegAwIBAgIUGA5/hZU+/dOVOIkrgyiVbVasi8owDQYJKoZIhvcNAQEL\n"
    "BQAwKDEUMBIGA1UECgwLdG9ydmVsIGZ1enoxEDAOBgNVBAMMB2Z1enogY2EwIBcN\n"
    "MjYxMjI3MTkwMjMzWhgPMjEyNjEyMDMxOTAyMzNaMCgxFDASBgNVBAoMC3RvcnZl\n"
    "bCBmdXp6MRAwDgYDVQQDDAdmdXp6IGNhMIGfMA0GCSqGSIb3DQEBAQUAA4GNADCB\n"
    "iQKBgQDyK3Pw9QJZUrVIwhWbO9O22nwHK/lpc5gjNuGeT8Q/UHxNsk4eNdMXbgXl\n"
    "q+2qylnmAh3uc3f5AQ79z9UMj9q3FsL6hlSSuq2USqoDpAwAzN2knMfFuT486iqi\n"
    "xuMOF70zYIq38BcuKa/r6+1aR6ilj0vJMUoXhsg/MqyRebUeQwIDAQABo1MwUTAd\n"
    "BgNVHQ4EFgQUIr1XUoBvHwrPxOotWr7QeCZmdAUwHwYDVR0jBBgwFoAUIr1XUoBv\n"
    "HwrPxOotWr7QeCZmdAUwDwYDVR0TAQH/BAUwAwEB/zANBgkqhkiG9w0BAQsFAAOB\n"
    "gQA81i6jC2UpYneJhqQmbnU6O5MJVLCdoekXCprmv3++3hWci6j+mK7h2MeHpLN5\n"
    "T/ZmfA4E1lxqMBaGtsyjmuaUt6X2r70+AG8EFAStwvsEKU8o9R82xeowDh4aoYNo\n"
    "OsMM2hKpQ5VZlIDUHrqwx55UVR+QOAxAxxGMAK+grEFASQ==\n"
    "-----END CERTIFICATE-----\n";

// The CA's key.
inline constexpr const char kCaKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICeAIBADANBgkqhkiG9w0BAQEFAASCAmIwggJeAgEAAoGBAPIrc/D1AllStUjC\n"
    "FZs707bafAcr+WlzmCM24Z5PxD9QfE2yTh410xduBeWr7arKWeYCHe5zd/kBDv3P\n"
    "1QyP2rcWwvqGVJK6rZRKqgOkDADM3aScx8W5PjzqKqLG4w4XvTNgirfwFy4pr+vr\n"
    "7VpHqKWPS8kxSheGyD8yrJF5tR5DAgMBAAECgYBFf6Lua+IYsFvGXazFuA2yVFFz\n"
    "3XLeiIYI1R86x7mSUg7aXWl90gSanMCkgQrcEOZr0/+zBwBPPbaHsLV7vW0Ov1ZY\n"
    "mhJAK+7GQXv7ytBIpgWN+lftrUQwUWQDt7WyYphR2jlDYA35JnsWLmJ0y+VW5IKw\n"
    "TTC8psM28LtKYeQogQJBAPsoGFB38C0j/dud70lDqhNjFsahirMOajxD8NueLq7g\n"
    "2RyA0xBPHYM3w1XTFVzll5cXbXaXldwgB2Qg6gOzTVkCQQD21v3c3Cs7/kmptVTV\n"
    "cijnrCdDgNOd9C8o4z/4NSn+w+aXFEVxBa4nOnaj7EY/A3q5riP6tdtmDu6wIoh3\n"
    "OYj7AkEAxqOSf2osyfbyW1URINfkVssDA3xWT4GyIhH2GCyGbYemD3YP+JEqHVLo\n"
    "KiP1fHCVsUk1KRuAygWG8vlZPC3+mQJBAJSR9p62zjb/6SqCgBsw6Tn4PnG82qJZ\n"
    "1QDRNzGYHjy/gM0yYFGUz6vA3qPvlKBc4cNc8z71sqaNGlFdl7HbKX0CQQDqsa3I\n"
    "CraH6aSz1ur9SN9KazM5l1oGF2qGRykkoNy3p5AASASO6Ys44z6b8aJrUHfNkamQ\n"
    "SpT70ghBLtGsdOjU\n"
    "-----END PRIVATE KEY-----\n";

// "fuzz client", issued by the CA.
inline constexpr const char kClientCert[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBxTCCAS4CAQcwDQYJKoZIhvcNAQELBQAwKDEUMBIGA1UECgwLdG9ydmVsIGZ1\n"
    "enoxEDAOBgNVBAMMB2Z1enogY2EwIBcNMjYxMjI3MTkwMjMzWhgPMjEyNjEyMDMx\n"
    "OTAyMzNaMCwxFDASBgNVBAoMC3RvcnZlbCBmdXp6MRQwEgYDVQQDDAtmdXp6IGNs\n"
    "aWVudDCBnzANBgkqhkiG9w0BAQEFAAOBjQAwgYkCgYEAsK71pfdJCJlNnMURZyy7\n"
    "lfIbVWUdyQRLp8uUnXdPxE1Id69n+To0ZmYpYd6F2mVCde2+nxnhthvrtg4OHj7L\n"
    "tITeM+t7JYU2DfSOQP8tWn+p8ZWPh35SJSaCXP88ozK/Co/KG4DISDUBPg03OP1u\n"
    "xCP5/bYRAjVPuV5UHMiX1MsCAwEAATANBgkqhkiG9w0BAQsFAAOBgQAHS0FNmu/6\n"
    "OgEokft4jkqHMMklr5d8huafhGAbBntJq5MPlBeCZP4RX8NVWfpD1qpqA9uNCR3n\n"
    "mTYYi8hMPu862WN0AmiktxpGyj9IKIV9vknjWiQPEtb3UaZwFNu7c/POJX0O/5pu\n"
    "qKdZAWV2YsZTNQqGQfRlxSjbcBYEX1LiZQ==\n"
    "-----END CERTIFICATE-----\n";

// The client's key, unencrypted.
inline constexpr const char kClientKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdQIBADANBgkqhkiG9w0BAQEFAASCAl8wggJbAgEAAoGBALCu9aX3SQiZTZzF\n"
    "EWcsu5XyG1VlHckES6fLlJ13T8RNSHevZ/k6NGZmKWHehdplQnXtvp8Z4bYb67YO\n"
    "Dh4+y7SE3jPreyWFNg30jkD/LVp/qfGVj4d+UiUmglz/PKMyvwqPyhuAyEg1AT4N\n"
    "Nzj9bsQj+f22EQI1T7leVBzIl9TLAgMBAAECgYAFox9tUy1+W73RMaxzeUbm6tma\n"
    "aOaBYmSzjthICeV+ouScBPmxRv0jA0FwwPPOWwq6zoIVe3LrJ4rmvR4QMvq20y+I\n"
    "nqeiiB6YMoOYcgBKCg9WnRyCBkkvqAxTaNJKD+aP8ZHXhrbw+uahacOxjeEA39/d\n"
    "WaB3F9RjedxoQ1WNMQJBANjQ1w6AvYO9gQbAHUN+7GTLSGK6NeW6Lq34fTtxqE0V\n"
    "yUmmdnZFc8/+kMPWVFS1p9GTcNhgKsJJYtXNHPmqxjMCQQDQnV0VwRYhaNc69g56\n"
    "04VyPPi5AEZbmRJbKF08qur1QXQwQCi0/4APW4WxjYp7HG5dVCiJPLC5uuJRNBlt\n"
    "fq8JAkBQV4rpb+FKGQXf137AjR7R9tYa53+jYgt8IfFd/q7r6Z/OL+YDy5avw1gn\n"
    "iZt0TGAkc+tD8tbFaeY67afICHUrAkBWvoh9Sjucis6sSrI8qoWbufSmYJHg9qZm\n"
    "V0NlvaBTePMKOTN0B6XFPQY7jSJfDLRrhFoSrrTBlg8TOvmzyPCZAkATF3S8OUUy\n"
    "kIINfTsawtzdgwaOI6A0bXRcrmwDIeRilQS+zCARw2hlY/EEkV0O+6NTT01SSKpF\n"
    "nneaPO2Kxh60\n"
    "-----END PRIVATE KEY-----\n";

inline constexpr const char kKeyPassword[] = "fuzz-pw";
// Another key, encrypted with kKeyPassword.
inline constexpr const char kEncryptedKey[] =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MIIC3TBXBgkqhkiG9w0BBQ0wSjApBgkqhkiG9w0BBQwwHAQI6r3uCIPBZ/ACAggA\n"
    "MAwGCCqGSIb3DQIJBQAwHQYJYIZIAWUDBAECBBDMzgZee0/AUZiSm/NtJHxlBIIC\n"
    "gJkMrl+pnv4FLa14R/e6y9HpeOKLLPVzGSC49qwE6Lj2f4ZeWt4pfZX4Vwn4Si06\n"
    "jXEmpDVSKnkIeW0J1YYuCDQtn6YQ44wk1iao9j7AV9zAbH0A6ixO6dH+kUCdZbAh\n"
    "jiGxPMciSMj12zMaeQL09RRKs1lR7lBVYRXI8QKA7Zd2NrcSKymJ3lafZayhz9kh\n"
    "WXHi9WcP/xV1VPwrKMW+oweDaND9de4ookizz8WLlB2lwu3Tno+1wCfF+J+bgo3s\n"
    "tuIwwRCrXR0LWJt6Up5P8qpYVNIGx+Z7L+MG2Oxjomw2l7IoMoXd3TnuLp0EFIfr\n"
    "cL8Ct1oVKJ1U+SKS1/42sYa2XX22/4NFkgglRCH2O82fL6xQ6+yMXv3NYWEW1Rkz\n"
    "xao8Sj0yc3VQ6Yyjt2z1+Ye1unBuAXIbaScDbObJk7EAldJ7QVzBJanFt9tDg/7z\n"
    "h7YeHMyNjQFeZ5PPK+8OncS051ipu+Mjs77TzCdWQsf0jGw48X4HnuMY2vKOrflJ\n"
    "o65Hqh4/jl95i7AWPfhD9LYOF9LsOdMDpD0EcdQ9H22jSmvHoj/PTv3UWjMNhNx+\n"
    "GtzouggdBZwGeHCbVb1goq7BSeHujcv85U6E0G2JSLQ810f9VOaeaCGE+LUDia0z\n"
    "Prr2Slw2TXqKWS+GlvGhb1DxiG9w2oVuCMKcLy49cS0lqXRg7sYYHslo7EBrRKkq\n"
    "UKg9OYVqzgLH3IdTOGmAjbeA4GVgH7oBkvQ3K0peZ4ifIUnzRuccFkcZhIfk2WYv\n"
    "s+uOkwciz9NyweqWlV0JQ6BT9Mu9SpjPxT0AOal+j825ESssGIMZAWpvqisayOjX\n"
    "dKOkLE42BQvg5kctqykMZw8=\n"
    "-----END ENCRYPTED PRIVATE KEY-----\n";

}  // namespace fuzz_pki
