// The proxy variables read as curl reads them: each row is run through the
// reader and through curl with the same environment, and curl's first
// connection (or its refusal) is set beside ours.
#include "platform/proxy_environment.h"

#include <chrono>
#include <map>
#include <regex>
#include <string>

#include <QByteArray>
#include <gtest/gtest.h>

#include "platform/child_environment.h"
#include "support/command_output.h"
#include "support/proxy_credentials.h"
#include "support/recording_proxy.h"

namespace {

using Variables = std::map<std::string, std::string>;

// Both spellings of each variable, so that none set on the machine running the tests reaches curl.
const char *const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// "host:port" of the first connection, "refused", or "direct" for the URL's own host.
std::string ours(const std::string &url, const Variables &variables) {
    // The lookup returns null for a name that is not in the map and an empty string for one set to
    // nothing, two cases a row may need to keep apart. The pointers lead into the map, which
    // outlives the call.
    const platform::EnvironmentProxy proxy = platform::environmentProxyFor(url, [&](const char *name) {
        const auto it = variables.find(name);
        return it == variables.end() ? nullptr : it->second.c_str();
    });
    // Has to come before the test for a server: a refused proxy has no server either and would
    // otherwise be reported as "direct".
    if (!proxy.refusal.empty()) {
        return "refused";
    }
    if (!proxy.server) {
        return "direct";
    }
    return proxy.server->host + ":" + std::to_string(proxy.server->port);
}

// The same for curl, from its verbose output: where it connects first.
std::string curls(const std::string &url, const Variables &variables) {
    platform::ChildEnvironment environment;
    // Clearing first and setting afterwards makes the row's variables the only proxy settings in
    // curl's environment.
    for (const char *name : kProxyVariables) {
        environment.unset(name);
    }
    for (const auto &[name, value] : variables) {
        environment.set(name, value);
    }
    int status = 0;
    // "--stderr -" sends curl's trace to standard output, where it is captured, while the body is
    // thrown away. The exit status is not judged, since a failed connection still shows in the
    // trace where curl went first.
    const std::string out = quillon::test::commandOutput(
        {"curl", "-sv", "--stderr", "-", "--connect-timeout", "3", "--max-time", "5", "-o", "/dev/null", url},
        environment, std::chrono::seconds(20), &status);
    if (out.find("Unsupported proxy scheme") != std::string::npos) {
        return "refused";
    }
    std::smatch match;
    if (std::regex_search(out, match, std::regex(R"(Trying (127\.0\.0\.1:\d+))")) && match[1] != "127.0.0.1:1") {
        return match[1];
    }
    return "direct";
}

TEST(ProxyEnvironment, VariablesAreReadAsCurlReadsThem) {
    // Only the address tried first matters, so nothing needs to listen on port 1 or on the proxy's
    // port.
    const std::string https = "https://127.0.0.1:1/x";
    const std::string http = "http://127.0.0.1:1/x";
    // The top-level domain "test" is reserved and not resolved publicly, so without a proxy curl
    // gets no address to try. With one it connects to the proxy and leaves the name to it.
    const std::string named = "https://api.example.test:1/x";
    // Rows with two competing proxies give the one that must lose port 3998, so the port in the
    // result tells which variable was read.
    const std::string p = "127.0.0.1:3999";
    const struct {
        const char *what;
        std::string url;
        Variables variables;
        std::string expected;
        std::string curl; // empty: as ours
    } cases[] = {
        {"no variable", https, {}, "direct", ""},
        {"https_proxy without a scheme", https, {{"https_proxy", p}}, p, ""},
        {"HTTPS_PROXY in upper case", https, {{"HTTPS_PROXY", "http://" + p}}, p, ""},
        {"lower case before upper case", https, {{"https_proxy", p}, {"HTTPS_PROXY", "127.0.0.1:3998"}}, p, ""},
        {"an empty variable counts as unset", https, {{"https_proxy", ""}, {"HTTPS_PROXY", p}}, p, ""},
        {"no port means 1080", https, {{"https_proxy", "http://127.0.0.1"}}, "127.0.0.1:1080", ""},
        {"a path after the proxy", https, {{"https_proxy", "http://" + p + "/"}}, p, ""},
        {"http_proxy only, for an https URL", https, {{"http_proxy", p}}, "direct", ""},
        {"http_proxy for an http URL", http, {{"http_proxy", p}}, p, ""},
        // A web server sets it from a request's "Proxy:" header.
        {"HTTP_PROXY in upper case is not read", http, {{"HTTP_PROXY", p}}, "direct", ""},
        {"all_proxy when nothing else", https, {{"all_proxy", p}}, p, ""},
        {"ALL_PROXY in upper case", http, {{"ALL_PROXY", p}}, p, ""},
        {"the scheme's own before all_proxy", https, {{"all_proxy", "127.0.0.1:3998"}, {"https_proxy", p}}, p, ""},
        // curl speaks TLS or SOCKS to these; the program refuses the request.
        {"https proxy", https, {{"https_proxy", "https://" + p}}, "refused", p},
        {"socks5 proxy", https, {{"https_proxy", "socks5://" + p}}, "refused", p},
        {"unknown proxy scheme", https, {{"https_proxy", "foo://" + p}}, "refused", ""},
        {"no_proxy=*", https, {{"https_proxy", p}, {"no_proxy", "*"}}, "direct", ""},
        {"NO_PROXY=* in upper case", https, {{"https_proxy", p}, {"NO_PROXY", "*"}}, "direct", ""},
        {"no_proxy before NO_PROXY", https, {{"https_proxy", p}, {"no_proxy", "10.1.1.1"}, {"NO_PROXY", "*"}}, p, ""},
        {"* among others is no wildcard", https, {{"https_proxy", p}, {"no_proxy", "*,x"}}, p, ""},
        {"CIDR range", https, {{"https_proxy", p}, {"no_proxy", "127.0.0.0/8"}}, "direct", ""},
        {"CIDR range around another net", https, {{"https_proxy", p}, {"no_proxy", "10.0.0.0/8"}}, p, ""},
        {"address among blanks and commas",
         https,
         {{"https_proxy", p}, {"no_proxy", "foo , ,127.0.0.1"}},
         "direct",
         ""},
        {"a name never matches an address", https, {{"https_proxy", p}, {"no_proxy", "localhost"}}, p, ""},
        {"domain suffix", named, {{"https_proxy", p}, {"no_proxy", "example.test"}}, "direct", ""},
        {"domain suffix with a leading dot", named, {{"https_proxy", p}, {"no_proxy", ".EXAMPLE.test."}}, "direct", ""},
        {"the host itself", named, {{"https_proxy", p}, {"no_proxy", "api.example.test"}}, "direct", ""},
        {"a suffix not at a dot", named, {{"https_proxy", p}, {"no_proxy", "ample.test"}}, p, ""},
        {"a longer name", named, {{"https_proxy", p}, {"no_proxy", "x.api.example.test"}}, p, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ours(c.url, c.variables), c.expected);
        // Running curl on the same row checks the table itself: an expectation that is wrong about
        // curl fails here even when the reader agrees with it. The last column is filled only
        // where the two are meant to differ.
        EXPECT_EQ(curls(c.url, c.variables), c.curl.empty() ? c.expected : c.curl);
    }
}

TEST(ProxyEnvironment, CredentialsAndAddressesAreDecoded) {
    const auto read = [](const char *name) -> const char * {
        // Compares the text and not the pointers, and returns a literal, which stays valid after
        // the call. Names other than https_proxy read as unset.
        return std::string(name) == "https_proxy" ? "HTTP://us%40er:p%3Ass@[::1]:3128" : nullptr;
    };
    const platform::EnvironmentProxy proxy = platform::environmentProxyFor("https://api.example.test/x", read);
    ASSERT_TRUE(proxy.server);
    EXPECT_EQ(proxy.variable, "https_proxy");
    // The scheme comes out in lower case, the address without its brackets, and the encoded
    // delimiters as plain characters: "us%40er" as "us@er", "p%3Ass" as "p:ss".
    EXPECT_EQ(proxy.server->scheme, "http");
    EXPECT_EQ(proxy.server->host, "::1");
    EXPECT_EQ(proxy.server->port, 3128);
    EXPECT_EQ(proxy.server->user, "us@er");
    EXPECT_EQ(proxy.server->password, "p:ss");
}

// A Windows domain account, passwords with characters URL rules would want
// encoded, UTF-8: what is percent-encoded is decoded, the rest taken as
// written, and the proxy gets the bytes curl sends it. Where curl sends no
// credentials through the proxy (an "@" not encoded, a blank or an encoded
// control byte), the request fails, with a reason that does not hold them.
TEST(ProxyEnvironment, CredentialsAreTakenAsCurlTakesThem) {
    quillon::test::RecordingProxy proxy;
    const auto proxyFor = [&](const std::string &written) {
        // Kept in a named variable because the lookup hands out a pointer into it, which has to
        // stay valid until the reader returns.
        const std::string value = proxy.url(written);
        return platform::environmentProxyFor("https://api.example.test/x", [&](const char *name) -> const char * {
            return std::string(name) == "https_proxy" ? value.c_str() : nullptr;
        });
    };
    // For credentials curl accepts, the reader's result is turned into the header a client would
    // send and compared with the one curl really sent to the recording proxy.
    for (const std::string &written : quillon::test::writtenProxyCredentials()) {
        SCOPED_TRACE(written);
        const platform::EnvironmentProxy ours = proxyFor(written);
        ASSERT_TRUE(ours.server) << ours.refusal;
        EXPECT_EQ(ours.server->host, "127.0.0.1");
        // Basic authentication is the base64 form of "user:password", so "user:pass" becomes
        // "dXNlcjpwYXNz". Comparing this form checks the exact bytes, UTF-8 included.
        const QByteArray basic = QByteArray::fromStdString(ours.server->user + ":" + ours.server->password).toBase64();
        EXPECT_EQ("Proxy-Authorization: Basic " + basic.toStdString(),
                  quillon::test::curlsProxyAuthorization(proxy, written));
    }
    for (const std::string written :
         {"user:p@ss", "us@er:secret", "user:p ss", "user:p%0Ass", "user:p%00ss", "us%1Fer:pass"}) {
        SCOPED_TRACE(written);
        const platform::EnvironmentProxy ours = proxyFor(written);
        EXPECT_FALSE(ours.server);
        EXPECT_NE(ours.refusal.find("malformed proxy"), std::string::npos) << ours.refusal;
        // The text after the first colon is the password: "p@ss" for "user:p@ss", "secret" for
        // "us@er:secret". The reason may end up in a message or a log, so the password must not be
        // found in it as written.
        EXPECT_EQ(ours.refusal.find(written.substr(written.find(':') + 1)), std::string::npos) << ours.refusal;
        // An empty string stands for no such header from curl, which is what justifies refusing
        // these forms.
        EXPECT_EQ(quillon::test::curlsProxyAuthorization(proxy, written), "");
    }
}

TEST(ProxyEnvironment, NoProxyAddressesAndRanges) {
    const struct {
        const char *host;
        const char *noProxy;
        bool listed;
    } cases[] = {
        {"192.168.10.7", "192.168.0.0/16", true},
        {"192.169.10.7", "192.168.0.0/16", false},
        {"10.1.2.3", "10.1.2.0/23", true},
        {"10.1.4.3", "10.1.2.0/23", false},
        {"10.1.2.3", "10.1.2.3/33", false},
        {"::1", "::1", true},
        {"[::1]", "::1/128", true},
        {"fd00::5", "fd00::/8", true},
        {"fe80::5", "fd00::/8", false},
        {"host.", "host", true},
        {"", "*", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " in " + c.noProxy);
        EXPECT_EQ(platform::listedInNoProxy(c.host, c.noProxy), c.listed);
    }
}

} // namespace
