#pragma once

#include <array>
#include <string>

// Where the business API lives. Hosts and the answer verification key belong to
// the deployment, not to the code: they are read from "txt/vrel_business.json"
// of the deployment folders, platform::deploymentFile (or the file named by
// QUILLON_BUSINESS_CONFIG).
struct VrelDeployment {
    // Primary endpoint, CDN-fronted endpoint, plain-HTTP fallback; scheme and host, no trailing "/".
    std::array<std::string, 3> apiAddresses;
    // Replaces the plain-HTTP fallback when TEST_SERVER_IP is set.
    std::string testFallbackAddress;
    std::string eventEndpoint; // batched event uploads
    std::string mainEndpoint;  // calls that must not fail over
    std::string ipv4Endpoint;  // IPv4-only API endpoint
    std::string responseVerificationKeyPem;
    std::string caFile; // extra CA bundle for TLS; the system store is always trusted
    // The release service the full client's installer is downloaded from; empty
    // when the deployment offers no download (the download then fails).
    std::string releaseEndpoint;
    // The maker's web application the client's web pages live on (https, no
    // trailing "/"); empty when the deployment names none.
    std::string webHost;

    // The deployment in force (loaded once on first use).
    static VrelDeployment current();
    // Replaces the deployment in force, for tools and tests.
    static void set(const VrelDeployment &deployment);
    // Parses a deployment file; false with an unchanged `out` when it is not valid.
    static bool load(const std::string &path, VrelDeployment &out);
};
