/*
 * Builds log lines and passes them to spdlog's default logger. A narrow or wide statement collects
 * streamed text, and its destructor composes the prefix and the text into one line; the wide one
 * is converted to UTF-8 just before writing. The printf-style functions share one formatter, and
 * two of them write its result directly. The statement destructors swallow exceptions, so logging
 * through them does not disturb the caller.
 */
#include "base/log/log_statement.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/log/log.h"
#include "platform/text.h"

namespace logdetail {

int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The later of the two separators wins, so "a/b\c.cpp" gives "c.cpp"; a name with neither comes
// back whole. The result is a view into the argument's characters.
template <typename View> View baseNameOf(View file) {
    auto pos = file.find_last_of(typename View::value_type('/'));
    auto back = file.find_last_of(typename View::value_type('\\'));
    if (pos == View::npos || (back != View::npos && back > pos)) {
        pos = back;
    }
    return pos == View::npos ? file : file.substr(pos + 1);
}

std::string_view baseName(std::string_view file) {
    return baseNameOf(file);
}
std::u16string_view baseName(std::u16string_view file) {
    return baseNameOf(file);
}

// The key is the pointer, not the text, so equal names at two addresses get two entries. Entries
// are never erased and a rehash does not move them, which keeps the returned views valid.
std::u16string_view widenFunction(const char *function) {
    static std::mutex mutex;
    static std::unordered_map<const char *, std::u16string> names;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = names.find(function);
    if (it == names.end()) {
        std::string_view narrow(function);
        it = names.emplace(function, std::u16string(narrow.begin(), narrow.end())).first;
    }
    return it->second;
}

} // namespace logdetail

namespace {

// 0 marks an untimed statement, so a clock reading of exactly 0 is stored as 1.
int64_t startFor(bool timed) {
    if (!timed) {
        return 0;
    }
    int64_t now = logdetail::steadyNanos();
    return now == 0 ? 1 : now;
}

// Division drops the fraction: 1999999 ns is shown as 1.
std::string elapsedMillis(int64_t start) {
    return std::to_string((logdetail::steadyNanos() - start) / 1000000);
}

// The level is cast straight to spdlog's enum, so the LOG_LEVEL numbers must keep its order. The
// line goes in as a plain view, not as a format string, so braces in it are printed as they are.
// The logger is null after spdlog's shutdown, and the line is then dropped.
void writeLine(int level, const std::string &line) {
    std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
    if (logger) {
        logger->log(static_cast<spdlog::level::level_enum>(level), spdlog::string_view_t(line.data(), line.size()));
    }
}

std::string vformat(const char *format, va_list args) {
    std::vector<char> buffer(512, '\0');
    va_list copy;
    // The first vsnprintf uses up `args`, so a second pass needs its own copy.
    va_copy(copy, args);
    int reported = vsnprintf(buffer.data(), buffer.size(), format, args);
    // The extra 1 is for the terminator: 511 characters fit the first buffer, 512 need 513 bytes
    // and a second pass. A formatting error gives 0 and skips that pass.
    size_t needed = reported < 0 ? 0 : static_cast<size_t>(reported) + 1;
    if (needed > buffer.size()) {
        buffer.assign(needed, '\0');
        vsnprintf(buffer.data(), buffer.size(), format, copy);
    }
    va_end(copy);
    return std::string(buffer.data());
}

} // namespace

// File and function are kept as views and the module as a pointer, so all three must outlive the
// statement.
LogStatement::LogStatement(bool timed, int level, std::string_view file, std::string_view function, int line,
                           const char *module)
    : level_(level), file_(file), function_(function), line_(line), module_(module), start_(startFor(timed)) {}

std::string LogStatement::compose() const {
    std::string out;
    std::string_view base = logdetail::baseName(file_);
    std::string text = text_.str();
    out.reserve(base.size() + function_.size() + text.size() + 48);
    out += '[';
    out += module_ ? module_ : LogModule::Global;
    out += "] [";
    out += base;
    out += ':';
    out += std::to_string(line_);
    out += "] [";
    out += function_;
    out += "] ";
    // The time is measured at each call of compose(), so a timed statement reports up to its
    // destruction.
    if (start_ != 0) {
        out += "[timit:";
        out += elapsedMillis(start_);
        out += "] ";
    }
    out += text;
    return out;
}

LogStatement::~LogStatement() {
    try {
        writeLine(level_, compose());
    } catch (...) {
        // A log line must never take the caller down.
    }
}

WLogRecord::WLogRecord(bool timed, int level, std::u16string_view file, std::u16string_view function, int line,
                       const char *module)
    : level_(level), file_(file), function_(function), line_(line), module_(module), start_(startFor(timed)) {}

WLogRecord::~WLogRecord() {
    flush();
}

void WLogRecord::appendUtf8(const std::string &text) {
    text_ += platform::utf8ToUtf16(text);
}

std::u16string WLogRecord::compose() const {
    std::u16string out;
    std::string_view module = module_ ? module_ : LogModule::Global;
    out += u'[';
    // Each narrow character becomes one UTF-16 unit, which is right for ASCII only.
    out.append(module.begin(), module.end());
    out += u"] [";
    out += logdetail::baseName(file_);
    out += u':';
    std::string line = std::to_string(line_);
    out.append(line.begin(), line.end());
    out += u"] [";
    out += function_;
    out += u"] ";
    if (start_ != 0) {
        std::string ms = elapsedMillis(start_);
        out += u"[timit:";
        out.append(ms.begin(), ms.end());
        out += u"] ";
    }
    out += text_;
    return out;
}

void WLogRecord::flush() {
    if (flushed_) {
        return;
    }
    // Set before the write, so a write that throws is not repeated by the destructor. Text
    // streamed in after a flush is not written.
    flushed_ = true;
    try {
        std::u16string wide = compose();
        writeLine(level_, platform::utf16ToUtf8(wide));
    } catch (...) {
    }
}

std::string logExcerpt(std::string_view text, size_t limit) {
    std::string out;
    // The limit counts bytes before escaping: two bytes, a letter and a newline, become three.
    const std::string_view cut = text.substr(0, limit);
    out.reserve(cut.size() + 16);
    for (char c : cut) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string formatPrintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vformat(format, args);
    va_end(args);
    return out;
}

void logPrintfInfo(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vformat(format, args);
    va_end(args);
    writeLine(LOG_LEVEL_INFO, out);
}

void logPrintfCritical(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vformat(format, args);
    va_end(args);
    writeLine(LOG_LEVEL_CRITICAL, out);
}
