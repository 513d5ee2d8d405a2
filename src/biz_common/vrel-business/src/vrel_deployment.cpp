/*
 * Reads the business API deployment from a JSON file and keeps one process-wide copy behind a
 * mutex. The first call of current() loads the file unless set() has already supplied a
 * deployment. Callers get their own copy, so a later set() does not change what they hold. Parsing
 * fills a local object that is assigned to the result only at the end.
 */
#include "biz_common/vrel-business/src/vrel_deployment.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <Poco/JSON/Parser.h>

#include "base/log/log.h"
#include "platform/logged_url.h"
#include "platform/user_folders.h"

namespace {

// Guards g_loaded and g_deployment together. load() does not take it, which lets current() call
// load() while holding it.
std::mutex g_mutex;
bool g_loaded = false;
VrelDeployment g_deployment;

std::string defaultPath() {
    if (const char *env = std::getenv("QUILLON_BUSINESS_CONFIG")) {
        return env;
    }
    return platform::deploymentFile("txt/vrel_business.json").string();
}

// A missing member or one that is not a string gives an empty string, so it does not fail the
// whole file.
std::string text(const Poco::JSON::Object::Ptr &obj, const char *key) {
    return obj->has(key) && obj->get(key).isString() ? obj->getValue<std::string>(key) : std::string();
}

} // namespace

bool VrelDeployment::load(const std::string &path, VrelDeployment &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        LOG_ERROR(LogModule::Global) << "business deployment file missing: " << path;
        return false;
    }
    try {
        Poco::JSON::Parser parser;
        auto root = parser.parse(in).extract<Poco::JSON::Object::Ptr>();
        VrelDeployment d;
        if (auto list = root->getArray("api_addresses")) {
            // Stops at the shorter of the two: with two addresses the third slot stays empty, and
            // a fourth address is ignored.
            for (unsigned i = 0; i < list->size() && i < d.apiAddresses.size(); ++i) {
                d.apiAddresses[i] = list->getElement<std::string>(i);
            }
        }
        d.testFallbackAddress = text(root, "test_fallback_address");
        d.eventEndpoint = text(root, "event_endpoint");
        d.mainEndpoint = text(root, "main_endpoint");
        d.ipv4Endpoint = text(root, "ipv4_endpoint");
        d.responseVerificationKeyPem = text(root, "response_verification_key");
        d.caFile = text(root, "ca_file");
        d.releaseEndpoint = text(root, "release_endpoint");
        if (!d.releaseEndpoint.empty() && d.releaseEndpoint.rfind("https://", 0) != 0) {
            // The installer fetched from it is started: never over plain HTTP.
            LOG_ERROR(LogModule::Global) << "business deployment release_endpoint refused, not https: "
                                         << platform::loggedUrl(d.releaseEndpoint);
            d.releaseEndpoint.clear();
        }
        d.webHost = text(root, "web_host");
        if (!d.webHost.empty() && d.webHost.rfind("https://", 0) != 0) {
            // The pages carry the user's session: never over plain HTTP.
            LOG_ERROR(LogModule::Global) << "business deployment web_host refused, not https: "
                                         << platform::loggedUrl(d.webHost);
            d.webHost.clear();
        }
        while (!d.webHost.empty() && d.webHost.back() == '/') {
            d.webHost.pop_back();
        }
        out = d;
        return true;
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << "business deployment file invalid: " << path << ": " << e.what();
        return false;
    }
}

VrelDeployment VrelDeployment::current() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_loaded) {
        load(defaultPath(), g_deployment);
        // Set even when the load failed: the file is not tried again, and the deployment stays
        // empty until set() is called.
        g_loaded = true;
    }
    return g_deployment;
}

void VrelDeployment::set(const VrelDeployment &deployment) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_deployment = deployment;
    g_loaded = true;
}
