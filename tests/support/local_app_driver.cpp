#include "support/local_app_driver.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <QMetaObject>
#include <QObject>

namespace quillon::test {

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
    thread_->quit();
    thread_->wait();
    context_.reset();
}

void LocalAppDriver::call(const std::function<void()> &fn) {
    if (QThread::currentThread() == thread_.get()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(context_.get(), fn, Qt::BlockingQueuedConnection);
}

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
    QMetaObject::invokeMethod(
        context_.get(),
        [this, format, promise] {
            std::optional<std::string> data;
            if (openWithRetry()) {
                data = desktop_.getData(format);
                desktop_.close();
            }
            promise->set_value(std::move(data));
        },
        Qt::QueuedConnection);
    return future;
}

std::optional<std::string> LocalAppDriver::pasteText() {
    auto data = paste(platform::kCfText);
    if (!data) {
        return std::nullopt;
    }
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
