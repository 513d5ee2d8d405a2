#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

// One log line. Text is streamed in; the destructor composes
// "[module] [file:line] [function] [timit:N] text" and hands it to the default
// logger, so a statement at the top of a scope can also time that scope.
class LogStatement {
public:
    LogStatement(bool timed, int level, std::string_view file, std::string_view function, int line, const char *module);
    ~LogStatement();
    LogStatement(const LogStatement &) = delete;
    LogStatement &operator=(const LogStatement &) = delete;

    template <typename T> LogStatement &operator<<(const T &value) {
        text_ << value;
        return *this;
    }

    std::ostringstream &stream() { return text_; }

    // The line without the logger's own date/level/thread prefix; used by the
    // destructor and by tests.
    std::string compose() const;

private:
    int level_;
    std::ostringstream text_;
    std::string_view file_;
    std::string_view function_;
    int line_;
    const char *module_;
    int64_t start_;
};

// The wide twin: collects UTF-16 text and writes it as UTF-8.
class WLogRecord {
public:
    WLogRecord(bool timed, int level, std::u16string_view file, std::u16string_view function, int line,
               const char *module);
    ~WLogRecord();
    WLogRecord(const WLogRecord &) = delete;
    WLogRecord &operator=(const WLogRecord &) = delete;

    WLogRecord &operator<<(std::u16string_view text) {
        text_.append(text);
        return *this;
    }
    WLogRecord &operator<<(const char16_t *text) { return *this << std::u16string_view(text ? text : u""); }
    WLogRecord &operator<<(const std::u16string &text) { return *this << std::u16string_view(text); }
    // Narrow text is taken as UTF-8; numbers and bool format as in LogStatement.
    template <typename T> WLogRecord &operator<<(const T &value) {
        std::ostringstream narrow;
        narrow << value;
        appendUtf8(narrow.str());
        return *this;
    }

    void flush();
    std::u16string compose() const;

private:
    void appendUtf8(const std::string &text);

    int level_;
    std::u16string text_;
    std::u16string_view file_;
    std::u16string_view function_;
    int line_;
    const char *module_;
    int64_t start_;
    bool flushed_ = false;
};

// printf-style formatting for the log and other callers.
std::string formatPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A text from outside (an answer body, a peer's message) as one log line can
// show it: its first `limit` bytes with CR and LF escaped as \r and \n, so that
// it can neither flood the log nor forge lines of its own.
std::string logExcerpt(std::string_view text, size_t limit = 1024);

// Writes an already formatted text at info / critical without the statement prefix.
void logPrintfInfo(const char *format, ...) __attribute__((format(printf, 1, 2)));
void logPrintfCritical(const char *format, ...) __attribute__((format(printf, 1, 2)));

namespace logdetail {
// Steady clock in nanoseconds.
int64_t steadyNanos();
// The part after the last '/' or '\\'.
std::string_view baseName(std::string_view file);
std::u16string_view baseName(std::u16string_view file);
} // namespace logdetail
