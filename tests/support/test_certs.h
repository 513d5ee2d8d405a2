#pragma once

#include <string>

namespace quillon::test {

// A certificate authority and a server certificate for 127.0.0.1 / localhost,
// generated in the test run (never stored in the repository). PEM texts.
struct TestCertificates {
    std::string caCertPem;
    std::string caKeyPem;
    std::string serverCertPem;
    std::string serverKeyPem;
    // Signed by the same CA but issued to "other.example" only: a client that
    // checks host names refuses it on 127.0.0.1.
    std::string otherNameCertPem;
    std::string otherNameKeyPem;
};

// Generated once per process and shared (key generation is the slow part).
const TestCertificates &testCertificates();

// Writes text to a file, creating parent folders; returns the path.
std::string writeTextFile(const std::string &path, const std::string &text);

} // namespace quillon::test
