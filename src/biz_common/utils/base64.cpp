// Base64 of protobuf messages and clipboard text on the service pipe: the
// standard alphabet with "=" padding, in 72-character lines with CR LF.
// OpenSSL does the arithmetic; what is here is the wire form's line breaks and
// the refusal of anything malformed as a whole.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <openssl/evp.h>

#include "base/log/log.h"
#include "biz_common/utils/text_utils.h"

namespace {

// A full line holds 18 complete groups of three bytes; a final incomplete
// group never ends a line.
constexpr size_t kBase64LineBytes = 54;
constexpr size_t kBase64LineChars = 72;
// What the decoder gathers for one library call: whole lines, a multiple of
// 4, small enough for the first cache level.
constexpr size_t kBase64Chunk = kBase64LineChars * 64;

bool isBase64Blank(char c) {
    return c == '\r' || c == '\n' || c == ' ' || c == '\t';
}

// Collects the text's characters without line breaks and blanks into a small
// buffer, decoding it with one library call each time it fills: one call over
// a 72-character line costs as much again as the line's own decoding.
class Base64Gatherer {
public:
    explicit Base64Gatherer(char *out) : out_(out) {}

    bool append(const char *text, size_t length) {
        while (length > 0) {
            const size_t n = std::min(length, kBase64Chunk - fill_);
            std::memcpy(chunk_ + fill_, text, n);
            fill_ += n;
            text += n;
            length -= n;
            if (fill_ == kBase64Chunk && !flush()) {
                return false;
            }
        }
        return true;
    }

    // A full line of the wire form, in one fixed-size copy.
    bool appendLine(const char *line) {
        if (kBase64Chunk - fill_ < kBase64LineChars) {
            return append(line, kBase64LineChars);
        }
        std::memcpy(chunk_ + fill_, line, kBase64LineChars);
        fill_ += kBase64LineChars;
        return fill_ < kBase64Chunk || flush();
    }

    bool push(char c) {
        chunk_[fill_++] = c;
        return fill_ < kBase64Chunk || flush();
    }

    // Adds the padding that ended the text and decodes the last groups.
    bool finish(size_t padding) {
        if (!noPadding()) {
            return false;
        }
        std::memset(chunk_ + fill_, '=', padding);
        fill_ += padding;
        if (fill_ % 4 != 0) {
            reason_ = "length is not a multiple of 4";
            return false;
        }
        if (!decode()) {
            return false;
        }
        written_ -= padding;
        return true;
    }

    const char *reason() const { return reason_; }
    size_t written() const { return written_; }

private:
    bool flush() { return noPadding() && decode(); }

    // Padding belongs only at the end, which finish() adds after this check:
    // the library would read an "=" anywhere as a zero.
    bool noPadding() {
        if (std::memchr(chunk_, '=', fill_) != nullptr) {
            reason_ = "padding inside the text";
            return false;
        }
        return true;
    }

    bool decode() {
        // The library skips blanks and a few other characters at either end of
        // its input, which then gives fewer bytes than the groups hold.
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out_ + written_),
                                      reinterpret_cast<const unsigned char *>(chunk_), static_cast<int>(fill_));
        if (n != static_cast<int>(fill_ / 4 * 3)) {
            reason_ = "character outside the alphabet";
            return false;
        }
        written_ += static_cast<size_t>(n);
        fill_ = 0;
        return true;
    }

    char chunk_[kBase64Chunk + 4]; // room for the padding of the last group
    size_t fill_ = 0;
    char *const out_;
    size_t written_ = 0;
    const char *reason_ = nullptr;
};

// The wire form: lines that end in CR LF (or LF) and hold no other blank. A
// line break anywhere else, or a blank inside a line, makes the library refuse
// a chunk, and the text is then read again one character at a time.
bool gatherBase64Lines(Base64Gatherer &gatherer, const char *it, const char *end) {
    while (it != end) {
        if (static_cast<size_t>(end - it) >= kBase64LineChars + 2 && it[kBase64LineChars] == '\r' &&
            it[kBase64LineChars + 1] == '\n') {
            if (!gatherer.appendLine(it)) {
                return false;
            }
            it += kBase64LineChars + 2;
            continue;
        }
        // A line of another length, or one long line: looked for in windows of
        // one chunk, so each part of the text is read from memory once.
        const size_t window = std::min(static_cast<size_t>(end - it), kBase64Chunk);
        const auto *lf = static_cast<const char *>(std::memchr(it, '\n', window));
        const char *lineEnd = lf != nullptr ? lf : it + window;
        const char *next = lf != nullptr ? lf + 1 : lineEnd;
        if (lineEnd != it && lineEnd[-1] == '\r') {
            // Dropped only with its LF; when the LF is in the next window, it
            // goes there with its CR.
            --lineEnd;
            next = lf != nullptr ? next : lineEnd;
        }
        if (!gatherer.append(it, static_cast<size_t>(lineEnd - it))) {
            return false;
        }
        it = next;
    }
    return true;
}

// Blanks anywhere, a group split by them included.
bool gatherBase64SkippingBlanks(Base64Gatherer &gatherer, const char *it, const char *end) {
    for (; it != end; ++it) {
        if (!isBase64Blank(*it) && !gatherer.push(*it)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string decodeBase64ToBinary(const std::string &base64) {
    // The padding is the run of "=" among the blanks that end the text; the
    // gatherer refuses any other "=".
    const char *const begin = base64.data();
    const char *body = begin + base64.size();
    size_t padding = 0;
    while (body != begin && (body[-1] == '=' || isBase64Blank(body[-1]))) {
        --body;
        padding += body[0] == '=' ? 1 : 0;
    }
    const char *reason = "padding inside the text";
    if (padding <= 2) {
        std::string bytes(base64.size() / 4 * 3 + 3, '\0');
        Base64Gatherer lines(bytes.data());
        if (gatherBase64Lines(lines, begin, body) && lines.finish(padding)) {
            bytes.resize(lines.written());
            return bytes;
        }
        Base64Gatherer chars(bytes.data());
        if (gatherBase64SkippingBlanks(chars, begin, body) && chars.finish(padding)) {
            bytes.resize(chars.written());
            return bytes;
        }
        reason = chars.reason();
    }
    LOG_ERROR(LogModule::Global) << "Base64 decoding failed: " << reason << " (" << base64.size() << " characters)";
    return {};
}

std::string encodeBinaryToBase64(const std::string &bytes, bool singleLine) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()) / 4 * 3) {
        if (!bytes.empty()) {
            LOG_ERROR(LogModule::Global) << "Base64 encoding failed: " << bytes.size() << " bytes is too long";
        }
        return {};
    }
    const size_t chars = (bytes.size() + 2) / 3 * 4;
    const size_t lineBreaks = singleLine ? 0 : bytes.size() / kBase64LineBytes;
    std::string text;
    // One byte more for the NUL that EVP_EncodeBlock writes after each call.
    text.resize(chars + 2 * lineBreaks + 1);
    auto *out = reinterpret_cast<unsigned char *>(text.data());
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.data());
    if (singleLine) {
        EVP_EncodeBlock(out, in, static_cast<int>(bytes.size()));
    } else {
        size_t done = 0;
        for (size_t line = 0; line < lineBreaks; ++line, done += kBase64LineBytes) {
            EVP_EncodeBlock(out, in + done, static_cast<int>(kBase64LineBytes));
            out[kBase64LineChars] = '\r';
            out[kBase64LineChars + 1] = '\n';
            out += kBase64LineChars + 2;
        }
        EVP_EncodeBlock(out, in + done, static_cast<int>(bytes.size() - done));
    }
    text.resize(text.size() - 1);
    return text;
}
