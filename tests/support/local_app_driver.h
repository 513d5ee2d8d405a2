#pragma once

// "Another application" on a simulated desktop: a thread of its own with a
// window, which copies and pastes through the emulated clipboard the way a
// separate program would. Its paste blocks until the owner of a delayed format
// has rendered it; pasteAsync lets the test thread keep pumping meanwhile.
//
//   quillon::test::LocalAppDriver app(desktop);
//   app.copyText("hello");
//   auto pasted = app.paste(platform::kCfText);
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QThread>

#include "platform/clipboard/emulated_clipboard.h"

namespace quillon::test {

class LocalAppDriver {
public:
    explicit LocalAppDriver(platform::EmulatedClipboard &desktop = platform::EmulatedClipboard::processClipboard());
    ~LocalAppDriver();
    LocalAppDriver(const LocalAppDriver &) = delete;
    LocalAppDriver &operator=(const LocalAppDriver &) = delete;

    // Empties the clipboard and sets these formats (immediate data).
    bool copy(const std::vector<std::pair<uint32_t, std::string>> &formats);
    // CF_TEXT with its terminating zero.
    bool copyText(const std::string &utf8);
    // CF_UNICODETEXT with its terminating zero.
    bool copyUnicode(const std::u16string &text);
    // The registered "HTML Format".
    bool copyHtml(const std::string &cfHtml);
    // CF_DIB: a packed device-independent bitmap.
    bool copyDib(const std::string &dib);

    // CF_HDROP: the paths as a wide (or ANSI) DROPFILES block, as a file manager copies them.
    bool copyFiles(const std::vector<std::u16string> &paths, bool wide = true);

    // A file list pasted through OLE, as a file manager pastes it: the
    // descriptor block, then each file's stream read to its end in reads of
    // `readSize` bytes.
    struct PastedItem {
        std::u16string name;
        uint32_t attributes = 0;
        uint32_t flags = 0;
        uint64_t size = 0;      // from the descriptor
        std::string bytes;      // what the stream delivered
        int32_t readResult = 0; // the last Read's result
        uint32_t largestRead = 0;
    };
    struct PastedFiles {
        int32_t groupResult = 0; // GetData of the descriptor block
        std::vector<PastedItem> items;
    };
    std::future<PastedFiles> pasteFilesAsync(uint32_t readSize = 1000000);

    std::optional<std::string> paste(uint32_t format);
    std::future<std::optional<std::string>> pasteAsync(uint32_t format);
    // CF_TEXT up to its first zero; nullopt when there is none.
    std::optional<std::string> pasteText();
    std::vector<uint32_t> formats();

    // Opens the clipboard and keeps it open (true), or closes it (false).
    bool hold(bool open);

    platform::Hwnd hwnd() const { return hwnd_; }
    platform::EmulatedClipboard &desktop() { return desktop_; }

    // Runs a function on the driver's thread and waits for it.
    void call(const std::function<void()> &fn);

private:
    bool openWithRetry();

    platform::EmulatedClipboard &desktop_;
    std::unique_ptr<QThread> thread_;
    std::unique_ptr<QObject> context_;
    platform::Hwnd hwnd_ = 0;
};

} // namespace quillon::test
