/*
 * Reads and edits INI files by splitting them into lines that keep their exact text. Each call
 * loads the file anew: reads look up a section and key in the parsed lines and copy the result
 * into a size-limited buffer, while writes change the line list and replace the file with the
 * joined lines. A write holds an exclusive lock from before the load until it returns; reads take
 * no lock and rely on the file being replaced in one step. Every outcome of the read and write
 * functions is also reported through setLastError.
 */
#include "platform/private_profile.h"

#include <cerrno>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/last_error.h"
#include "platform/sysroot.h"
#include "platform/text.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Other covers blank lines, comments, and lines without '=' or with nothing before it. They are
// kept for writing back but take no part in lookups.
enum class LineKind { Other, Section, Entry };

// Only text and eol reach the file; kind, name and value are derived from text for lookups. Code
// that changes an entry must therefore build a new text as well, or the change is not saved.
struct Line {
    std::string text; // without its line break
    std::string eol;  // "\r\n", "\n", "\r" or "" for a last line without one
    LineKind kind = LineKind::Other;
    std::string name;  // section name or key, trimmed
    std::string value; // entry value, trimmed
};

// Writing the mark, if bom is set, and then every line's text and eol gives back the parsed
// content byte for byte.
struct Profile {
    bool bom = false;
    std::vector<Line> lines;
};

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Expects a fresh Line: for blanks, comments and lines that are no entry it returns without
// touching kind, which must already be Other.
void classify(Line &line) {
    std::string_view t = trim(line.text);
    if (t.empty() || t.front() == ';') {
        return;
    }
    if (t.front() == '[') {
        t.remove_prefix(1);
        // Without a closing bracket, find gives npos and substr takes the whole rest, so "[Main"
        // still opens section "Main". Text after the bracket is ignored.
        const size_t close = t.find(']');
        line.kind = LineKind::Section;
        line.name = std::string(trim(t.substr(0, close)));
        return;
    }
    // The first '=' separates, so "a=b=c" is key "a" with value "b=c".
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) {
        return;
    }
    std::string_view key = trim(t.substr(0, eq));
    if (key.empty()) {
        return;
    }
    line.kind = LineKind::Entry;
    line.name = std::string(key);
    line.value = std::string(trim(t.substr(eq + 1)));
}

Profile parse(std::string_view content) {
    Profile p;
    // The mark must go before lines are split: left on the first line it would stand before a '['
    // there, and that header would not be recognised.
    if (content.substr(0, kBom.size()) == kBom) {
        p.bom = true;
        content.remove_prefix(kBom.size());
    }
    size_t pos = 0;
    while (pos < content.size()) {
        const size_t brk = content.find_first_of("\r\n", pos);
        Line line;
        if (brk == std::string_view::npos) {
            line.text = std::string(content.substr(pos));
            pos = content.size();
        } else {
            line.text = std::string(content.substr(pos, brk - pos));
            // "\r\n" counts as one break of two characters; a lone '\r' or '\n' is a break of its
            // own. Taking '\r' alone here would add an empty line after each line of a Windows
            // file.
            const size_t len = (content[brk] == '\r' && brk + 1 < content.size() && content[brk + 1] == '\n') ? 2 : 1;
            line.eol = std::string(content.substr(brk, len));
            pos = brk + len;
        }
        classify(line);
        p.lines.push_back(std::move(line));
    }
    return p;
}

std::string serialize(const Profile &p) {
    std::string out;
    if (p.bom) {
        out.append(kBom);
    }
    for (const Line &l : p.lines) {
        out += l.text;
        out += l.eol;
    }
    return out;
}

// Reads and parses the file; 0 on success, else the Win32 error.
uint32_t load(const fs::path &file, Profile &profile) {
    std::string content;
    int err = 0;
    if (!readWholeFile(file, content, &err)) {
        // A missing file needs its own code because writePrivateProfileString goes on with an
        // empty profile for it, but stops at any other load error.
        return err == ENOENT ? error::kFileNotFound : win32ErrorFromErrno(err);
    }
    profile = parse(content);
    return 0;
}

// Index of the header of the first section with the name, or npos.
size_t findSection(const Profile &p, std::string_view section) {
    for (size_t i = 0; i < p.lines.size(); ++i) {
        if (p.lines[i].kind == LineKind::Section && equalsIgnoreAsciiCase(p.lines[i].name, section)) {
            return i;
        }
    }
    return std::string::npos;
}

// One past the last line of the section whose header is at `header`.
size_t sectionEnd(const Profile &p, size_t header) {
    size_t i = header + 1;
    while (i < p.lines.size() && p.lines[i].kind != LineKind::Section) {
        ++i;
    }
    return i;
}

// `header` must be a real index from findSection, not npos. The search stops at the next header,
// so a key of the same name in a later section is not found.
size_t findKey(const Profile &p, size_t header, std::string_view key) {
    const size_t end = sectionEnd(p, header);
    for (size_t i = header + 1; i < end; ++i) {
        if (p.lines[i].kind == LineKind::Entry && equalsIgnoreAsciiCase(p.lines[i].name, key)) {
            return i;
        }
    }
    return std::string::npos;
}

// Removes one pair, and only when both ends match: "'a'" loses its quotes, while a single quote
// character or a mixed pair stays as it is.
std::string_view unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

uint32_t copyText(std::u16string_view text, std::u16string &buffer, uint32_t size) {
    buffer.clear();
    if (size == 0) {
        return 0;
    }
    // One unit is kept for the terminator: "hello" with size 5 is stored as "hell" plus NUL, and 4
    // is returned. Size 0 returned above, so size - 1 cannot wrap.
    const size_t n = std::min<size_t>(text.size(), size - 1);
    buffer.assign(text.substr(0, n));
    buffer.push_back(u'\0');
    return static_cast<uint32_t>(n);
}

uint32_t copyList(const std::vector<std::string> &names, std::u16string &buffer, uint32_t size) {
    buffer.clear();
    // Two units are the least that can hold the list's end, and the check keeps size - 2 below
    // from wrapping.
    if (size < 2) {
        return 0;
    }
    std::u16string all;
    for (const std::string &n : names) {
        all += utf8ToUtf16(n);
        all.push_back(u'\0');
    }
    // `all` already ends each name with a NUL; the extra unit is the final NUL, which the returned
    // length leaves out. Names "ab" and "cd" make 6 units and need a size of 7; with 6, the result
    // is "ab", NUL, "c" and two NULs, and 4 is returned.
    if (all.size() + 1 <= size) {
        buffer = all;
        buffer.push_back(u'\0');
        return static_cast<uint32_t>(all.size());
    }
    buffer = all.substr(0, size - 2);
    buffer.push_back(u'\0');
    buffer.push_back(u'\0');
    return size - 2;
}

// Repeated names are listed once, with the spelling of the first, because lookups also stop at the
// first match.
void addUnique(std::vector<std::string> &names, const std::string &name) {
    for (const std::string &n : names) {
        if (equalsIgnoreAsciiCase(n, name)) {
            return;
        }
    }
    names.push_back(name);
}

bool hasLineBreak(std::u16string_view s) {
    return s.find_first_of(u"\r\n") != std::u16string_view::npos;
}

bool hasOuterBlank(std::u16string_view s) {
    const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    return !s.empty() && (blank(s.front()) || blank(s.back()));
}

// A name is written only when the reader trims and classifies its line back to
// the same name: otherwise it would be lost, or forge a header or comment that
// hides the entries after it.
bool readsBackAsWritten(std::u16string_view name, bool isKey) {
    if (hasLineBreak(name) || hasOuterBlank(name)) {
        return false;
    }
    // "a]b" as a section would read back as "a". An empty section name is allowed, an empty key is
    // not, since classify takes "=x" for no entry.
    if (!isKey) {
        return name.find(u']') == std::u16string_view::npos;
    }
    return !name.empty() && name.find(u'=') == std::u16string_view::npos && name.front() != u'[' &&
           name.front() != u';';
}

// The lock's name comes from the absolute, normalised path, so "x.ini" and "./x.ini" used from the
// same folder share one lock. If the absolute path cannot be formed, the path as given is used.
fs::path lockPathFor(const fs::path &file) {
    std::error_code ec;
    fs::path abs = fs::absolute(file, ec);
    return runObjectPath("profile:" + (ec ? file : abs).lexically_normal().string(), ".lock");
}

} // namespace

uint32_t getPrivateProfileString(OptionalText section, OptionalText key, OptionalText defaultValue,
                                 std::u16string &buffer, uint32_t bufferSize, const fs::path &file) {
    Profile p;
    // On failure p stays empty, so the lists below come out empty and a key lookup falls back to
    // the default.
    const uint32_t loadError = load(file, p);
    if (!section) {
        std::vector<std::string> names;
        for (const Line &l : p.lines) {
            if (l.kind == LineKind::Section) {
                addUnique(names, l.name);
            }
        }
        setLastError(loadError);
        return copyList(names, buffer, bufferSize);
    }
    const std::string sectionName = utf16ToUtf8(*section);
    const size_t header = loadError ? std::string::npos : findSection(p, sectionName);
    if (!key) {
        std::vector<std::string> names;
        if (header != std::string::npos) {
            const size_t end = sectionEnd(p, header);
            for (size_t i = header + 1; i < end; ++i) {
                if (p.lines[i].kind == LineKind::Entry) {
                    addUnique(names, p.lines[i].name);
                }
            }
        }
        setLastError(header == std::string::npos ? error::kFileNotFound : 0);
        return copyList(names, buffer, bufferSize);
    }
    const size_t at = header == std::string::npos ? std::string::npos : findKey(p, header, utf16ToUtf8(*key));
    if (at != std::string::npos) {
        setLastError(0);
        // A key that is present but empty returns 0 with last error 0; the default is for missing
        // keys.
        return copyText(utf8ToUtf16(unquote(p.lines[at].value)), buffer, bufferSize);
    }
    std::u16string_view def = defaultValue ? *defaultValue : std::u16string_view();
    while (!def.empty() && (def.back() == u' ' || def.back() == u'\t')) {
        def.remove_suffix(1);
    }
    const uint32_t copied = copyText(def, buffer, bufferSize);
    setLastError(error::kFileNotFound);
    return copied;
}

uint32_t getPrivateProfileSectionNames(std::u16string &buffer, uint32_t bufferSize, const fs::path &file) {
    return getPrivateProfileString(std::nullopt, std::nullopt, std::nullopt, buffer, bufferSize, file);
}

int32_t getPrivateProfileInt(std::u16string_view section, std::u16string_view key, int32_t defaultValue,
                             const fs::path &file) {
    std::u16string text;
    const uint32_t n = getPrivateProfileString(section, key, u"", text, 32, file);
    // An empty default was passed, so 0 units means a missing key as well as an empty value.
    if (n == 0) {
        return defaultValue;
    }
    size_t i = 0;
    // The value was trimmed before its quotes were removed, so blanks can still lead here, as in
    // "' 12'".
    while (i < n && (text[i] == u' ' || text[i] == u'\t')) {
        ++i;
    }
    bool negative = false;
    if (i < n && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    uint32_t base = 10;
    // A prefix needs a character after the '0'. A plain leading zero does not mean octal: "010" is
    // 10, "0o10" is 8.
    if (i + 1 < n && text[i] == u'0') {
        const char16_t p = text[i + 1];
        if (p == u'x' || p == u'X') {
            base = 16;
        } else if (p == u'o' || p == u'O') {
            base = 8;
        } else if (p == u'b' || p == u'B') {
            base = 2;
        }
        if (base != 10) {
            i += 2;
        }
    }
    uint32_t value = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i];
        uint32_t digit;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            digit = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'F') {
            digit = c - u'A' + 10;
        } else {
            break;
        }
        // Letters up to f are decoded for every base and refused here: "12ab" stops at 'a' (10 >=
        // 10) and gives 12, "0b12" stops at '2' and gives 1, "0x1F" gives 1 * 16 + 15 = 31.
        if (digit >= base) {
            break;
        }
        value = value * base + digit;
    }
    // Negating as unsigned keeps wrapping well defined: 0 - 1 is 0xFFFFFFFF, which converts to -1.
    if (negative) {
        value = 0u - value;
    }
    return static_cast<int32_t>(value);
}

bool writePrivateProfileString(std::u16string_view section, OptionalText key, OptionalText value,
                               const fs::path &file) {
    // Checked before the lock and the load, so refused input leaves the file untouched. Names are
    // checked for deletions too.
    if (!readsBackAsWritten(section, false) || (key && !readsBackAsWritten(*key, true)) ||
        (value && hasLineBreak(*value))) {
        setLastError(error::kInvalidParameter);
        return false;
    }
    std::error_code ec;
    const fs::path folder = file.parent_path();
    // An empty parent means a bare file name in the current folder, which needs no check.
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
        setLastError(error::kPathNotFound);
        return false;
    }
    // Taken before the load: if two writers both read the old content, the later one would undo
    // the earlier one's change.
    FileLock lock(lockPathFor(file), FileLock::Mode::Exclusive);
    if (!lock.locked()) {
        setLastError(win32ErrorFromErrno(lock.error()));
        return false;
    }
    Profile p;
    const uint32_t loadError = load(file, p);
    if (loadError && loadError != error::kFileNotFound) {
        // Never rewrite a file whose content could not be read: that would lose it.
        setLastError(loadError);
        return false;
    }
    const bool deleting = !key || !value;
    const std::string sectionName = utf16ToUtf8(section);
    const size_t header = findSection(p, sectionName);
    // Returning before the write keeps a delete from creating a missing file. From here on, both
    // delete branches can rely on a valid header.
    if (deleting && header == std::string::npos) {
        setLastError(0);
        return true;
    }
    if (!key) {
        p.lines.erase(p.lines.begin() + static_cast<std::ptrdiff_t>(header),
                      p.lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd(p, header)));
    } else {
        const std::string keyName = utf16ToUtf8(*key);
        if (!value) {
            const size_t before = p.lines.size();
            size_t at;
            // Every duplicate in the section goes, because removing just the first would let the
            // next one take its place in lookups. findKey works out the section's end again after
            // each erase.
            while ((at = findKey(p, header, keyName)) != std::string::npos) {
                p.lines.erase(p.lines.begin() + static_cast<std::ptrdiff_t>(at));
            }
            if (p.lines.size() == before) {
                setLastError(0);
                return true;
            }
        } else {
            const std::string valueText = utf16ToUtf8(*value);
            Line entry;
            entry.eol = "\r\n";
            entry.kind = LineKind::Entry;
            entry.value = std::string(trim(valueText));
            // A last line without a break gets one before anything is added after it.
            auto breakLine = [](Line &l) {
                if (l.eol.empty()) {
                    l.eol = "\r\n";
                }
            };
            if (header == std::string::npos) {
                if (!p.lines.empty()) {
                    breakLine(p.lines.back());
                }
                Line head;
                head.text = "[" + sectionName + "]";
                head.eol = "\r\n";
                head.kind = LineKind::Section;
                head.name = sectionName;
                p.lines.push_back(head);
                entry.name = keyName;
                entry.text = keyName + "=" + valueText;
                p.lines.push_back(entry);
            } else if (const size_t at = findKey(p, header, keyName); at != std::string::npos) {
                // The key keeps the spelling it was first written with.
                entry.name = p.lines[at].name;
                entry.text = entry.name + "=" + valueText;
                // The replaced line keeps its own break, so a file with "\n" breaks stays that way
                // and a last line without one gains none.
                entry.eol = p.lines[at].eol.empty() ? std::string() : p.lines[at].eol;
                p.lines[at] = entry;
            } else {
                // New keys go after the section's last entry, before the blank
                // lines and comments that separate it from the next section.
                size_t insertAt = header + 1;
                const size_t end = sectionEnd(p, header);
                // With the header at 4, entries at 5 and 6 and a blank line at 7, insertAt becomes
                // 7. A section without entries gets the key directly under its header.
                for (size_t i = header + 1; i < end; ++i) {
                    if (p.lines[i].kind == LineKind::Entry) {
                        insertAt = i + 1;
                    }
                }
                // insertAt is at least header + 1, so the index is valid. It matters when that
                // line ends the file without a break: the new entry would otherwise be joined to
                // it.
                breakLine(p.lines[insertAt - 1]);
                entry.name = keyName;
                entry.text = keyName + "=" + valueText;
                p.lines.insert(p.lines.begin() + static_cast<std::ptrdiff_t>(insertAt), entry);
            }
        }
    }
    const int err = writeFileAtomically(file, serialize(p));
    if (err != 0) {
        setLastError(win32ErrorFromErrno(err));
        return false;
    }
    setLastError(0);
    return true;
}

// "a\0b\0\0" gives "a" and "b": the empty name at the second of the last two NULs ends the list. A
// last name without a NUL is still taken.
std::vector<std::u16string> splitProfileList(std::u16string_view buffer) {
    std::vector<std::u16string> out;
    size_t pos = 0;
    while (pos < buffer.size()) {
        const size_t nul = buffer.find(u'\0', pos);
        const std::u16string_view name = buffer.substr(pos, nul == std::u16string_view::npos ? nul : nul - pos);
        if (name.empty()) {
            break;
        }
        out.emplace_back(name);
        if (nul == std::u16string_view::npos) {
            break;
        }
        pos = nul + 1;
    }
    return out;
}

std::vector<std::u16string> privateProfileSectionNames(const fs::path &file) {
    std::u16string buffer;
    // UINT32_MAX is just a limit: copyList sizes the buffer by the names found.
    getPrivateProfileString(std::nullopt, std::nullopt, std::nullopt, buffer, UINT32_MAX, file);
    return splitProfileList(buffer);
}

std::vector<std::u16string> privateProfileKeyNames(std::u16string_view section, const fs::path &file) {
    std::u16string buffer;
    getPrivateProfileString(section, std::nullopt, std::nullopt, buffer, UINT32_MAX, file);
    return splitProfileList(buffer);
}

} // namespace platform
