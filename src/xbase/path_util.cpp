/*
 * Takes path text apart and rebuilds it, without regard to what exists on disk.
 * replacePathFileName builds on getPathDirectory, and getPathExtension on getPathFileName, so they
 * fail where those fail. String outputs are written only on success, while splitPathComponents
 * empties its list first.
 */
#include "xbase/path_util.h"

namespace xbase {

bool isPathSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

bool pathStartsWithSeparator(const std::u16string &path) {
    return !path.empty() && isPathSeparator(path.front());
}

bool pathEndsWithSeparator(const std::u16string &path) {
    return !path.empty() && isPathSeparator(path.back());
}

bool getPathDirectory(const std::u16string &path, std::u16string &directory) {
    if (path.size() < 2) {
        return false;
    }
    // Index 0 is not examined: "/a/b" gives "/a/", but "/a" gives false. The size check above
    // makes the start at least 1, so the unsigned index cannot wrap.
    for (size_t i = path.size() - 1; i >= 1; --i) {
        if (isPathSeparator(path[i])) {
            directory = path.substr(0, i + 1);
            return true;
        }
    }
    return false;
}

bool getPathFileName(const std::u16string &path, std::u16string &fileName) {
    if (path.empty()) {
        return false;
    }
    size_t sep = path.rfind(u'\\');
    if (sep == std::u16string::npos) {
        sep = path.rfind(u'/');
    }
    if (sep == std::u16string::npos) {
        fileName = path;
        return true;
    }
    if (sep + 1 == path.size()) {
        return false;
    }
    fileName = path.substr(sep + 1);
    return true;
}

bool replacePathFileName(const std::u16string &path, const std::u16string &newName, std::u16string &result) {
    std::u16string directory;
    if (!getPathDirectory(path, directory)) {
        return false;
    }
    result = directory + newName;
    return true;
}

bool getPathExtension(const std::u16string &path, std::u16string &extension) {
    std::u16string name;
    if (!getPathFileName(path, name)) {
        return false;
    }
    // "a.tar.gz" gives ".gz", and a name such as ".profile" is returned whole.
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos) {
        return false;
    }
    extension = name.substr(dot);
    return true;
}

bool splitPathComponents(const char16_t *path, const char16_t *separators, PathComponents &components) {
    components.clear();
    if (!path) {
        return false;
    }
    const std::u16string text(path);
    // A null list selects the default separators; an empty one makes the whole text a single
    // component.
    const std::u16string seps = separators ? separators : kPathSeparators;
    const char16_t joiner = seps.empty() ? u'\\' : seps.front();
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t sep = seps.empty() ? std::u16string::npos : text.find_first_of(seps, pos);
        std::u16string component = text.substr(pos, sep == std::u16string::npos ? sep : sep - pos);
        if (sep == std::u16string::npos) {
            components.push_back(std::move(component));
            break;
        }
        // The separator found is replaced by the first of the list, and a run of them collapses:
        // "a//b/c" gives "a\", "b\", "c". A leading separator yields a component made of the
        // joiner alone.
        component.push_back(joiner);
        components.push_back(std::move(component));
        pos = text.find_first_not_of(seps, sep);
        if (pos == std::u16string::npos) {
            break;
        }
    }
    return true;
}

std::u16string normalizePathSeparators(const std::u16string &path) {
    std::u16string slashes = path;
    for (auto &c : slashes) {
        if (c == u'/') {
            c = u'\\';
        }
    }
    std::u16string out;
    out.reserve(slashes.size());
    for (size_t i = 0; i < slashes.size(); ++i) {
        out.push_back(slashes[i]);
        // Skips just the second of a pair, so three backslashes become two and four also become
        // two. A leading double backslash is reduced like the others.
        if (slashes[i] == u'\\' && i + 1 < slashes.size() && slashes[i + 1] == u'\\') {
            ++i;
        }
    }
    return out;
}

} // namespace xbase
