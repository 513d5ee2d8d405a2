#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The counting client's contact with the system and its libraries: HTTP on
// libcurl, Base64, uuid, time texts, machine id, OS texts, gzip, UTF conversion.
namespace tallyx {

struct HttpRequest {
    std::string url;
    int32_t method = 0; // 1 POST, anything else GET
    std::map<std::string, std::string> headers;
    std::string body;
    int32_t timeoutMs = 0; // <= 0: no limit of our own
    std::string caFile;    // extra trust anchors (PEM); empty: the system's store
    // The proxy to go through, named as curl names one
    // ("http://user:password@host:port"), whatever the environment says; none:
    // the environment's, as for the user's other programs.
    std::optional<std::string> proxy;

    void setHeader(const std::string &name, const std::string &value) { headers[name] = value; }
};

struct HttpResponse {
    std::string body;
    int64_t status = -1;
    int32_t curlCode = 0;
};

// One synchronous transfer. A failed transfer gives status -1 and libcurl's
// error text as the body; any HTTP status the server sends is returned as is.
HttpResponse sendHttpRequest(const HttpRequest &request);

// Decodes standard-alphabet Base64 up to the first character outside the
// alphabet (so "=" padding simply ends it); leftover bits are dropped.
std::string base64Decode(const std::string &text);

// A random version-4 uuid, 36 lower-case characters with hyphens.
std::string randomUuid();

// Wall clock in milliseconds since 1970-01-01 UTC.
int64_t nowMillis();

// "%Y-%m-%d %H:%M:%S" of the current local time.
std::string localTimeText();

// True for the 8-4-4-4-12 hexadecimal form (either case).
bool isUuidShaped(const std::string &text);

// The machine identifier with its source prefix ("BU-", "MG-", "HPG-", "RD-").
std::string machineId();
// The same walk over given sources: the product uuid, then the machine GUID,
// then a random uuid; a source counts only when it yields a uuid.
std::string machineIdFrom(const std::function<std::string()> &productUuid,
                          const std::function<std::string()> &machineGuid);

// Runs a program (argument vector, no shell), waits at most `timeoutMs`, and
// returns its output without the first line (the column heading), trimmed.
// Returns an empty text when the program cannot run or does not end in time;
// throws std::out_of_range when the output has no line feed.
std::string runCommandOutput(const std::vector<std::string> &argv, int timeoutMs = 5000);

std::string systemType();
// "<major>.<minor>" of the host, or "unknown".
std::string osVersionText();

// One gzip member of the input; throws std::runtime_error "[tallyx] ..." on failure.
std::string gzipCompress(const std::string &data);

std::u16string utf8ToWide(const std::string &text);
// `count` -1 means a NUL-terminated input.
std::string wideToUtf8(const char16_t *text, int count);

} // namespace tallyx
