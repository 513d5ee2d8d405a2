/*
 * Fills one process-wide map from a text file and looks display texts up in it. load reads and
 * trims all lines first and parses them afterwards, while getString expands the escapes on a copy,
 * so the map keeps them as written.
 */
#include "xbase/string_table.h"

#include <cstdio>
#include <list>
#include <memory>

#include "xbase/string_conv.h"
#include "xbase/string_util.h"

StringTable::Map &StringTable::instance() {
    static Map table;
    return table;
}

std::u16string StringTable::getString(const Map &table, const std::u16string &key) {
    if (key.empty()) {
        return {};
    }
    auto it = table.find(key);
    if (it == table.end()) {
        return key;
    }
    std::u16string text = it->second;
    xbase::replaceAll(u"\\r", u"\r", text);
    xbase::replaceAll(u"\\n", u"\n", text);
    return text;
}

bool StringTable::load(const std::filesystem::path &file) {
    Map &table = instance();
    table.clear();
    std::unique_ptr<FILE, int (*)(FILE *)> in(std::fopen(file.c_str(), "r"), &std::fclose);
    if (!in) {
        return false;
    }
    // A line longer than the buffer arrives in pieces, each taken as a line.
    std::list<std::u16string> lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, in.get())) {
        std::u16string line;
        xbase::toWide(std::string(buffer), line, xbase::kCodePageUtf8);
        xbase::trim(line);
        if (!line.empty()) {
            lines.push_back(std::move(line));
        }
    }
    in.reset();
    for (const std::u16string &line : lines) {
        std::list<std::u16string> parts = xbase::split(line.c_str(), u"=");
        // split drops empty tokens: "a=b" gives two parts, but "a=" gives one and "a=b=c" three,
        // so those lines are skipped.
        if (parts.size() != 2) {
            continue;
        }
        std::u16string key = parts.front();
        xbase::trim(key);
        // A semicolon anywhere before the equals sign skips the line, not just a leading one.
        if (key.find(u';') != std::u16string::npos) {
            continue; // comments begin with a semicolon
        }
        std::u16string value = parts.back();
        // A repeated key overwrites the earlier entry, so the last line wins.
        table[key] = xbase::trimLeft(value);
    }
    return true;
}
