/*
 * Plays a second program on the emulated clipboard from a thread of its own. The blocking methods
 * wrap their work in call, which runs it on that thread and waits, while the async pastes queue
 * theirs there and answer through a future. Both kinds share the one thread, so a paste that waits
 * for its data holds up whatever is asked of the driver next. Text, HTML, bitmap and file copies
 * only build the bytes of one format and hand them to copy.
 */
#include "support/local_app_driver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <QMetaObject>
#include <QObject>

#include "base/tsan_annotations.h"
#include "platform/ole.h"
#include "platform/shell_formats.h"
#include "support/blocking_call.h"

namespace quillon::test {

// The context object is moved to the thread before anything is sent to it, because its thread
// decides where the work runs. The window is created through call, so it belongs to the driver's
// thread, and hwnd_ is set before the constructor returns.
LocalAppDriver::LocalAppDriver(platform::EmulatedClipboard &desktop) : desktop_(desktop) {
    thread_ = std::make_unique<QThread>();
    context_ = std::make_unique<QObject>();
    context_->moveToThread(thread_.get());
    thread_->start();
    call([this] {
        hwnd_ = platform::createMessageWindow([](platform::Hwnd, uint32_t, uintptr_t, intptr_t) { return 0; });
    });
}

LocalAppDriver::~LocalAppDriver() {
    // An application that exits takes its window with it; what it copied stays.
    call([] { platform::destroyThreadWindows(); });
    // The event loop must have ended before context_ is deleted from this thread: a QObject must
    // not be destroyed while its own thread may still be delivering events to it.
    thread_->quit();
    thread_->wait();
    context_.reset();
}

// Work asked for on the driver's own thread runs at once; queueing it there and waiting would
// block the thread that has to run it.
void LocalAppDriver::call(const std::function<void()> &fn) {
    if (QThread::currentThread() == thread_.get()) {
        fn();
        return;
    }
    callOn(context_.get(), fn);
}

// Tries 50 times, 10 ms apart, so it gives up after about half a second. The sleep holds the
// driver's thread, not just the caller.
bool LocalAppDriver::openWithRetry() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (desktop_.open(hwnd_)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool LocalAppDriver::copy(const std::vector<std::pair<uint32_t, std::string>> &formats) {
    bool ok = false;
    call([&] {
        if (!openWithRetry()) {
            return;
        }
        ok = desktop_.empty();
        for (const auto &format : formats) {
            // setData comes before && ok, so a failed format does not keep the later ones from
            // being set, yet still makes the result false.
            ok = desktop_.setData(format.first, format.second) && ok;
        }
        desktop_.close();
    });
    return ok;
}

bool LocalAppDriver::copyText(const std::string &utf8) {
    return copy({{platform::kCfText, utf8 + std::string(1, '\0')}});
}

bool LocalAppDriver::copyUnicode(const std::u16string &text) {
    // One extra unit for the terminating zero: two characters make (2 + 1) * 2 = 6 bytes, the last
    // two left at zero.
    std::string bytes((text.size() + 1) * 2, '\0');
    std::memcpy(bytes.data(), text.data(), text.size() * 2);
    return copy({{platform::kCfUnicodeText, bytes}});
}

bool LocalAppDriver::copyHtml(const std::string &cfHtml) {
    return copy({{desktop_.registerFormat("HTML Format"), cfHtml}});
}

bool LocalAppDriver::copyDib(const std::string &dib) {
    return copy({{platform::kCfDib, dib}});
}

bool LocalAppDriver::copyFiles(const std::vector<std::u16string> &paths, bool wide) {
    return copy({{platform::kCfHdrop, platform::encodeDropFiles(paths, wide)}});
}

std::future<LocalAppDriver::PastedFiles> LocalAppDriver::pasteFilesAsync(uint32_t readSize) {
    // Shared with the queued task, which runs after this function may have returned; every path
    // through the task sets the value once.
    auto promise = std::make_shared<std::promise<PastedFiles>>();
    auto future = promise->get_future();
    QMetaObject::invokeMethod(
        context_.get(), base::tsanHandOff([this, readSize, promise] {
            PastedFiles pasted;
            platform::ComPtr<platform::IDataObject> object;
            pasted.groupResult = platform::oleGetClipboard(desktop_, object.put());
            if (pasted.groupResult != platform::S_OK) {
                promise->set_value(std::move(pasted));
                return;
            }
            const uint32_t group = desktop_.registerFormat("FileGroupDescriptorW");
            const uint32_t contents = desktop_.registerFormat("FileContents");
            platform::FORMATETC asked{group, std::nullopt, platform::DVASPECT_CONTENT, -1, platform::TYMED_HGLOBAL};
            platform::STGMEDIUM medium;
            pasted.groupResult = object->GetData(&asked, &medium);
            // Decoded before the medium is released, since the block is read through it.
            const auto descriptors = medium.hGlobal ? platform::decodeFileGroupDescriptor(*medium.hGlobal)
                                                    : std::optional<std::vector<platform::FILEDESCRIPTORW>>();
            platform::releaseStgMedium(&medium);
            if (pasted.groupResult != platform::S_OK || !descriptors) {
                promise->set_value(std::move(pasted));
                return;
            }
            std::string buffer(readSize, '\0');
            for (size_t i = 0; i < descriptors->size(); ++i) {
                const auto &d = (*descriptors)[i];
                PastedItem item;
                item.name = platform::descriptorName(d);
                item.attributes = d.dwFileAttributes;
                item.flags = d.dwFlags;
                item.size = platform::descriptorFileSize(d);
                if ((d.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0) {
                    // The index picks the file: entry i of the descriptor list is stream i,
                    // whereas -1 above asked for the list as a whole. Directories have no stream
                    // read, so their bytes stay empty and readResult stays 0.
                    platform::FORMATETC file{contents, std::nullopt, platform::DVASPECT_CONTENT,
                                             static_cast<int32_t>(i), platform::TYMED_ISTREAM};
                    platform::STGMEDIUM stream;
                    item.readResult = object->GetData(&file, &stream);
                    // Ends on a read of zero bytes or any result but S_OK; bytes that came with
                    // that last result are still kept. With full reads of 1000000, a file of
                    // 2500000 bytes takes four: two full, one of 500000 and an empty one.
                    while (item.readResult == platform::S_OK && stream.pstm) {
                        uint32_t read = 0;
                        item.readResult = stream.pstm->Read(buffer.data(), readSize, &read);
                        item.largestRead = std::max(item.largestRead, read);
                        item.bytes.append(buffer.data(), read);
                        if (read == 0) {
                            break;
                        }
                    }
                    platform::releaseStgMedium(&stream);
                }
                pasted.items.push_back(std::move(item));
            }
            promise->set_value(std::move(pasted));
        }),
        Qt::QueuedConnection);
    return future;
}

// Returns nullopt both when the clipboard could not be opened and when getData gives nothing.
std::optional<std::string> LocalAppDriver::paste(uint32_t format) {
    std::optional<std::string> data;
    call([&] {
        if (!openWithRetry()) {
            return;
        }
        data = desktop_.getData(format);
        desktop_.close();
    });
    return data;
}

std::future<std::optional<std::string>> LocalAppDriver::pasteAsync(uint32_t format) {
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    QMetaObject::invokeMethod(context_.get(), base::tsanHandOff([this, format, promise] {
                                  std::optional<std::string> data;
                                  if (openWithRetry()) {
                                      data = desktop_.getData(format);
                                      desktop_.close();
                                  }
                                  promise->set_value(std::move(data));
                              }),
                              Qt::QueuedConnection);
    return future;
}

std::optional<std::string> LocalAppDriver::pasteText() {
    auto data = paste(platform::kCfText);
    if (!data) {
        return std::nullopt;
    }
    // Without a zero, find returns npos and substr keeps the whole text.
    return data->substr(0, data->find('\0'));
}

std::vector<uint32_t> LocalAppDriver::formats() {
    return desktop_.enumFormats();
}

bool LocalAppDriver::hold(bool open) {
    bool ok = false;
    // An engine may have the clipboard open for a moment (reading its own
    // offer); another application would simply try again.
    call([&] { ok = open ? openWithRetry() : desktop_.close(); });
    return ok;
}

} // namespace quillon::test
