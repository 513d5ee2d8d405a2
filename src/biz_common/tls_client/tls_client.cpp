/*
 * Builds the process's TLS client context in two stages, so that set-up and the reading of CA
 * stores happen at different times. install() registers a context with Poco's SSLManager and
 * publishes it, with its CA location, as one shared record. trustedContext() takes that record,
 * fills the context's store on first use and hands the context out only if the load succeeded. The
 * mutex guards just the pointer to the record; the record's own once-flag orders the load.
 */
#include "biz_common/tls_client/tls_client.h"

#include <memory>
#include <mutex>

#include <Poco/File.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/Utility.h>
#include <openssl/ssl.h>

#include "base/log/log.h"

namespace TlsClient {
namespace {

struct Installed {
    Poco::Net::Context::Ptr context;
    std::string caLocation;
    // Belongs to the record, not the process, so a context from a later install gets its own load.
    std::once_flag loaded;
    // Written only inside the call_once and read after it, which orders the two without the mutex.
    bool trusted = false;
};

std::mutex g_mutex;
std::shared_ptr<Installed> g_installed;

// What the context would load itself when created with the CA location and
// the default CAs.
void loadTrustStore(Poco::Net::Context &context, const std::string &caLocation) {
    SSL_CTX *ssl = context.sslContext();
    if (!caLocation.empty()) {
        // Poco throws here when the path does not exist; trustedContext() catches that like a
        // failed load.
        const bool folder = Poco::File(caLocation).isDirectory();
        if (SSL_CTX_load_verify_locations(ssl, folder ? nullptr : caLocation.c_str(),
                                          folder ? caLocation.c_str() : nullptr) != 1) {
            throw Poco::Net::SSLContextException("Cannot load CA file/directory at " + caLocation,
                                                 Poco::Net::Utility::getLastError());
        }
    }
    if (SSL_CTX_set_default_verify_paths(ssl) != 1) {
        throw Poco::Net::SSLContextException("Cannot load default CA certificates", Poco::Net::Utility::getLastError());
    }
}

} // namespace

void install(const std::string &caLocation) {
    Poco::Net::Context::Params params;
    params.loadDefaultCAs = false;
    // Strict: the relaxed mode skips the host-name check for loopback
    // addresses, and a certificate issued to another name would then receive
    // the user's bearer token.
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.verificationDepth = 9;
    params.cipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
    auto installed = std::make_shared<Installed>();
    installed->caLocation = caLocation;
    try {
        installed->context = new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, params);
        Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> handler = new Poco::Net::RejectCertificateHandler(false);
        Poco::Net::SSLManager::instance().initializeClient(nullptr, handler, installed->context);
    } catch (const Poco::Exception &e) {
        LOG_ERROR(LogModule::Global) << "TLS client set-up failed: " << e.displayText();
        // A failed set-up publishes null over any earlier record, so trustedContext() then returns
        // null.
        installed.reset();
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_installed = installed;
}

Poco::Net::Context::Ptr trustedContext() {
    std::shared_ptr<Installed> installed;
    {
        // Held only for the copy, so a slow load does not block install(); the copy keeps the
        // record alive if it is replaced meanwhile.
        std::lock_guard<std::mutex> lock(g_mutex);
        installed = g_installed;
    }
    if (!installed) {
        return nullptr;
    }
    // The lambda swallows Poco exceptions, so a failed load still counts as done: later calls
    // return null without retrying until another install().
    std::call_once(installed->loaded, [&installed] {
        try {
            loadTrustStore(*installed->context, installed->caLocation);
            installed->trusted = true;
        } catch (const Poco::Exception &e) {
            LOG_ERROR(LogModule::Global) << "TLS client set-up failed: " << e.displayText();
        }
    });
    return installed->trusted ? installed->context : nullptr;
}

} // namespace TlsClient
