/*
 * Keeps a program's sign-in start entry on disk, using GLib's key file reader and writer.
 * entryPath turns a name into a file path, and the calls that check, write or remove the entry
 * begin with it and give up when it is empty. Writing checks its text first, builds the entry in
 * memory and hands the finished text to writeFileAtomically. Nothing is remembered between calls,
 * so the file itself is the state.
 */
#include "platform/autostart_entry.h"

#include <cstring>
#include <memory>
#include <system_error>

#include <glib.h>

#include "platform/atomic_file.h"
#include "platform/user_folders.h"

namespace platform::autostart {

namespace fs = std::filesystem;

namespace {

constexpr char kGroup[] = "Desktop Entry";

struct KeyFileFree {
    void operator()(GKeyFile *file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// A boolean key; `fallback` when missing or not a boolean.
bool booleanKey(GKeyFile *file, const char *key, bool fallback) {
    GError *error = nullptr;
    // GLib returns FALSE both for a stored false and for a failure, so the error is what tells
    // them apart.
    const gboolean value = g_key_file_get_boolean(file, kGroup, key, &error);
    if (error) {
        g_error_free(error);
        return fallback;
    }
    return value != FALSE;
}

} // namespace

fs::path entryPath(std::string_view name) {
    const fs::path config = xdgConfigHome();
    if (!isPlainFileName(name, 200) || config.empty()) {
        return {};
    }
    // With the configuration folder /home/u/.config, the name Foo gives
    // /home/u/.config/autostart/Foo.desktop.
    return config / "autostart" / (std::string(name) + ".desktop");
}

bool isEnabled(std::string_view name) {
    const fs::path path = entryPath(name);
    if (path.empty()) {
        return false;
    }
    KeyFile file(g_key_file_new());
    // A missing file and one that does not parse both end here as not enabled.
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        return false;
    }
    // A hidden entry is one the person deleted; the GNOME key switches it off.
    if (booleanKey(file.get(), "Hidden", false) || !booleanKey(file.get(), "X-GNOME-Autostart-enabled", true)) {
        return false;
    }
    gchar *exec = g_key_file_get_string(file.get(), kGroup, "Exec", nullptr);
    // The string is a copy to be freed, or null when the key is missing, so it is tested before
    // g_free.
    const bool enabled = exec && *exec;
    g_free(exec);
    return enabled;
}

// The argument 50%$x comes out as "50%%\$x", quotes included: the dollar sign gains a backslash,
// and the percent sign is doubled because a single one would begin a field code such as %f.
std::string execLine(const fs::path &program, const std::vector<std::string> &arguments) {
    auto quoted = [](const std::string &text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') {
                out += '\\';
            }
            out += c;
            if (c == '%') {
                out += '%';
            }
        }
        return out + "\"";
    };
    std::string line = quoted(program.string());
    for (const std::string &argument : arguments) {
        line += ' ';
        line += quoted(argument);
    }
    return line;
}

bool write(std::string_view name, const std::string &displayName, const fs::path &program,
           const std::vector<std::string> &arguments, std::string &error) {
    const fs::path path = entryPath(name);
    if (path.empty()) {
        // entryPath is empty for two reasons, so the name is tested again to pick the message.
        error = isPlainFileName(name, 200) ? "no configuration folder (no home folder)" : "invalid entry name";
        return false;
    }
    if (!program.is_absolute()) {
        error = "the program path is not absolute";
        return false;
    }
    // A desktop entry is UTF-8 text: desktops skip an entry that is not, so
    // one written with such a path would never start the program.
    if (!g_utf8_validate(program.c_str(), -1, nullptr)) {
        error = "the program path is not UTF-8 text, which no desktop reads from an entry";
        return false;
    }
    // Qt decodes such a path with replacement characters: that text names
    // another file, not the program.
    if (program.string().find("\xef\xbf\xbd") != std::string::npos) {
        error = "the program path was not UTF-8 text (it holds a replacement character)";
        return false;
    }
    // Passing the size makes a zero byte inside the name fail here; otherwise c_str() below would
    // silently cut the text at it.
    if (!g_utf8_validate(displayName.c_str(), static_cast<gssize>(displayName.size()), nullptr)) {
        error = "the name is not UTF-8 text";
        return false;
    }
    for (const std::string &argument : arguments) {
        if (!g_utf8_validate(argument.c_str(), static_cast<gssize>(argument.size()), nullptr)) {
            error = "an argument is not UTF-8 text";
            return false;
        }
    }
    // The entry starts from an empty key file, so a Hidden key in an earlier entry is not carried
    // over and does not keep the new one off.
    KeyFile file(g_key_file_new());
    g_key_file_set_string(file.get(), kGroup, "Type", "Application");
    g_key_file_set_string(file.get(), kGroup, "Name", displayName.c_str());
    // The key file layer escapes what the Exec quoting left (backslashes).
    g_key_file_set_string(file.get(), kGroup, "Exec", execLine(program, arguments).c_str());
    g_key_file_set_boolean(file.get(), kGroup, "X-GNOME-Autostart-enabled", TRUE);
    gsize length = 0;
    gchar *data = g_key_file_to_data(file.get(), &length, nullptr);
    const std::string text(data ? data : "", data ? length : 0);
    g_free(data);

    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        error = "cannot create " + path.parent_path().string() + ": " + ec.message();
        return false;
    }
    if (const int err = writeFileAtomically(path, text); err != 0) {
        error = "cannot write " + path.string() + ": " + std::strerror(err);
        return false;
    }
    return true;
}

// The content is not looked at, so an entry that isEnabled reports as off is deleted too.
bool remove(std::string_view name, std::string &error) {
    const fs::path path = entryPath(name);
    if (path.empty()) {
        error = isPlainFileName(name, 200) ? "no configuration folder (no home folder)" : "invalid entry name";
        return false;
    }
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        error = "cannot remove " + path.string() + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace platform::autostart
