#include "platform/clipboard/file_uris.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "platform/local_names.h"

namespace platform {

namespace {

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

bool isUtf8(const QByteArray &bytes) {
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// The path as a file manager writes it: every element a name. An empty element
// (a doubled "/", or the root itself) or a "." or ".." names no file of its
// own, and the name the peer gets is the last element. A folder's trailing "/"
// is taken off before (folderPath).
bool isPlainPath(const QByteArray &path) {
    for (const QByteArray &element : path.mid(1).split('/')) {
        if (element.isEmpty() || element == "." || element == "..") {
            return false;
        }
    }
    return true;
}

// A folder written as file managers and shells often write it, "/dir/", names
// the folder "/dir": one trailing "/" goes. What is left must still be a
// plain path, so "/" and "/dir//" stay refused.
QByteArray folderPath(const QByteArray &path) {
    return path.size() > 1 && path.endsWith('/') ? path.left(path.size() - 1) : path;
}

// One URI to a local path, or the reason it is refused.
std::optional<std::u16string> localPath(const std::string &uri, std::string *reason) {
    const QByteArray bytes = QByteArray::fromStdString(uri);
    // The URL parser reads raw bytes as UTF-8 and puts U+FFFD for what is not,
    // which names another file; such a URI is refused before it is parsed.
    if (!isUtf8(bytes)) {
        *reason = "a URI that is not UTF-8";
        return std::nullopt;
    }
    const QUrl url = QUrl::fromEncoded(bytes, QUrl::StrictMode);
    if (!url.isValid()) {
        *reason = "not a valid URI";
        return std::nullopt;
    }
    if (url.scheme() != QStringLiteral("file")) {
        *reason = "not a local file URI";
        return std::nullopt;
    }
    if (!url.host().isEmpty() && url.host() != QStringLiteral("localhost")) {
        *reason = "a file on another host";
        return std::nullopt;
    }
    if (url.hasQuery() || url.hasFragment()) {
        *reason = "a query or fragment a file URI does not have";
        return std::nullopt;
    }
    // The path's own bytes, percent escapes decoded, not reinterpreted.
    const QByteArray raw = folderPath(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
    if (raw.isEmpty() || raw[0] != '/') {
        *reason = "not an absolute path";
        return std::nullopt;
    }
    if (raw.contains('\0')) {
        *reason = "a NUL in the path";
        return std::nullopt;
    }
    if (!isPlainPath(raw)) {
        *reason = "a path with an empty, \".\" or \"..\" element";
        return std::nullopt;
    }
    // A name that is not UTF-8 keeps its bytes (local_names.h).
    return localPathToUtf16(std::string_view(raw.constData(), raw.size()));
}

void addUri(const std::string &uri, FileUriParse &parse) {
    std::string reason;
    if (auto path = localPath(uri, &reason)) {
        parse.paths.push_back(std::move(*path));
    } else {
        parse.refused.push_back(uri.substr(0, 200) + ": " + reason);
    }
}

// The path's own bytes, escaped, after "file://". Repeated slashes are one
// here; kept, a leading "//" would read back as a host name.
std::string encoded(const std::filesystem::path &path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    QByteArray bytes = QByteArray::fromStdString((ec ? path : absolute).string());
    while (bytes.contains("//")) {
        bytes.replace("//", "/");
    }
    return "file://" + bytes.toPercentEncoding("/").toStdString();
}

} // namespace

FileUriParse parseUriList(const std::string &text) {
    FileUriParse parse;
    for (const std::string &line : lines(text)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        addUri(line, parse);
    }
    return parse;
}

FileUriParse parseGnomeCopiedFiles(const std::string &text) {
    FileUriParse parse;
    const std::vector<std::string> all = lines(text);
    if (all.empty() || (all[0] != "copy" && all[0] != "cut")) {
        parse.refused.push_back("the list does not start with \"copy\" or \"cut\"");
        return parse;
    }
    for (size_t i = 1; i < all.size(); ++i) {
        if (!all[i].empty()) {
            addUri(all[i], parse);
        }
    }
    return parse;
}

std::string uriListFromPaths(const std::vector<std::filesystem::path> &paths) {
    std::string text;
    for (const auto &path : paths) {
        text += encoded(path) + "\r\n";
    }
    return text;
}

std::string gnomeCopiedFilesFromPaths(const std::vector<std::filesystem::path> &paths) {
    std::string text = "copy";
    for (const auto &path : paths) {
        text += "\n" + encoded(path);
    }
    return text;
}

} // namespace platform
