#include "platform/clipboard/x11/render_fetches.h"

#include <thread>
#include <utility>

#include "base/log/log.h"
#include "platform/clipboard/clipboard_store.h"

namespace platform::x11 {

namespace {

void answerAll(std::vector<RenderFetches::Answer> &waiting, const std::shared_ptr<const std::string> &bytes) {
    for (size_t i = 0; i < waiting.size(); ++i) {
        try {
            waiting[i](bytes);
        } catch (const std::exception &e) {
            LOG_ERROR(LogModule::Clipboard) << "desktop clipboard: answering a paste: " << e.what();
        }
    }
    waiting.clear();
}

} // namespace

RenderFetches::RenderFetches(std::shared_ptr<ClipboardStore> store) : store_(std::move(store)) {}

void RenderFetches::fetch(uint32_t sequence, uint32_t format, Answer answer) {
    const Key key{sequence, format};
    std::shared_ptr<Fetch> started;
    bool waits = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_ && failed_.count(key) == 0) {
            waits = true;
            std::shared_ptr<Fetch> &fetch = fetches_[key];
            if (!fetch) {
                fetch = std::make_shared<Fetch>();
                started = fetch;
            }
            fetch->waiting.push_back(std::move(answer));
        }
    }
    if (!waits) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: format " << format
                                       << " could not be rendered for this offer: refused at once";
        answer(nullptr);
        return;
    }
    if (!started) {
        return; // joins the render in flight
    }
    // Detached on purpose: the render waits on the owner's thread, which may be
    // the very thread that ends this clipboard; it holds only shared state.
    std::thread([self = shared_from_this(), key, started] { self->render(key, started); }).detach();
}

void RenderFetches::render(Key key, std::shared_ptr<Fetch> fetch) {
    std::shared_ptr<const std::string> bytes;
    try {
        bytes = store_->renderFormat(key.second, key.first);
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Clipboard) << "desktop clipboard: rendering format " << key.second << ": " << e.what();
    }
    std::vector<Answer> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = fetches_.find(key);
        if (it != fetches_.end() && it->second == fetch) {
            fetches_.erase(it);
            if (!bytes) {
                failed_.insert(key);
            }
        }
        waiting = std::move(fetch->waiting);
    }
    if (!bytes && !waiting.empty()) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: no data for format " << key.second;
    }
    answerAll(waiting, bytes);
}

void RenderFetches::offerChanged(uint32_t sequence) {
    std::vector<Answer> refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = fetches_.begin(); it != fetches_.end();) {
            if (it->first.first == sequence) {
                ++it;
                continue;
            }
            for (auto &answer : it->second->waiting) {
                refused.push_back(std::move(answer));
            }
            it->second->waiting.clear();
            it = fetches_.erase(it);
        }
        for (auto it = failed_.begin(); it != failed_.end();) {
            it = it->first == sequence ? std::next(it) : failed_.erase(it);
        }
    }
    if (!refused.empty()) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: " << refused.size()
                                       << " paste(s) of a replaced offer refused";
    }
    answerAll(refused, nullptr);
}

void RenderFetches::stop() {
    std::vector<Answer> refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        for (auto &entry : fetches_) {
            for (auto &answer : entry.second->waiting) {
                refused.push_back(std::move(answer));
            }
            entry.second->waiting.clear();
        }
        fetches_.clear();
    }
    answerAll(refused, nullptr);
}

} // namespace platform::x11
