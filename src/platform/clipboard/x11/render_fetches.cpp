/*
 * Collects paste requests for clipboard formats and answers them with bytes rendered by the store.
 * Requests for the same format of the same offer share one render, which runs as a job in that
 * offer's own serial group, so a new offer does not queue behind an old one's render. A change of
 * offer or a stop takes the waiting answers away under the mutex and refuses them with null, while
 * a render already running finishes in its retired group. Answers move out of the shared state
 * under the mutex and are called after it is released, so either the render or the retirement
 * answers a requester, not both.
 */
#include "platform/clipboard/x11/render_fetches.h"

#include <utility>

#include "base/log/log.h"
#include "platform/clipboard/clipboard_store.h"

namespace platform::x11 {

namespace {

// Null bytes mean refusal. Exceptions are caught per answer, so one requester that fails does not
// keep those after it from being answered.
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

RenderFetches::RenderFetches(std::shared_ptr<ClipboardStore> store, MultiTask::JobPool &pool)
    : store_(std::move(store)), pool_(pool) {}

RenderFetches::~RenderFetches() {
    stop();
}

void RenderFetches::fetch(uint32_t sequence, uint32_t format, Answer answer) {
    std::shared_ptr<Fetch> started;
    bool waits = false;
    {
        base::MutexLock lock(mutex_);
        // A request may arrive before offerChanged announces its offer: with latest_ at 5, a
        // request for 6 is accepted and makes its entry, while one for 4 is refused.
        if (!stopped_ && sequence >= latest_) {
            Offer &offer = offers_[sequence];
            if (!offer.renders) {
                offer.renders = std::make_unique<MultiTask::JobGroup>(pool_, MultiTask::JobGroup::Order::Serial);
            }
            // A format that failed once stays refused for the life of its offer. A success is not
            // remembered here, so a later request posts a new render.
            if (offer.failed.count(format) == 0) {
                waits = true;
                // The slot is null for the first request, which creates the fetch and posts the
                // job. Two requests for format 13 before its render ends give one job and two
                // answers.
                std::shared_ptr<Fetch> &fetch = offer.fetches[format];
                if (!fetch) {
                    fetch = std::make_shared<Fetch>();
                    started = fetch;
                }
                fetch->waiting.push_back(std::move(answer));
                // Posted under the lock: a change of offer after it finds the
                // job queued and drops it with its requesters.
                if (started) {
                    offer.renders->post([this, sequence, format, started](const MultiTask::CancelToken &cancel) {
                        render(sequence, format, started, cancel);
                    });
                }
            }
        }
    }
    if (!waits) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: format " << format
                                       << " could not be rendered for this offer: refused at once";
        answer(nullptr);
    }
}

void RenderFetches::render(uint32_t sequence, uint32_t format, const std::shared_ptr<Fetch> &fetch,
                           const MultiTask::CancelToken &cancel) {
    std::shared_ptr<const std::string> bytes;
    if (!cancel.cancelled()) {
        try {
            bytes = store_->renderFormat(format, sequence);
        } catch (const std::exception &e) {
            LOG_ERROR(LogModule::Clipboard) << "desktop clipboard: rendering format " << format << ": " << e.what();
        }
    }
    std::vector<Answer> waiting;
    {
        base::MutexLock lock(mutex_);
        auto offer = offers_.find(sequence);
        if (offer != offers_.end()) {
            auto it = offer->second.fetches.find(format);
            // Compared by identity, not just by format: only the entry this job was started for
            // may be removed or marked as failed.
            if (it != offer->second.fetches.end() && it->second == fetch) {
                offer->second.fetches.erase(it);
                if (!bytes) {
                    offer->second.failed.insert(format);
                }
            }
        }
        // Empty when the offer was replaced meanwhile: refused then already.
        waiting = std::move(fetch->waiting);
    }
    if (!bytes && !waiting.empty()) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: no data for format " << format;
    }
    answerAll(waiting, bytes);
}

// Needs mutex_ held. The answers are handed to the caller, to be called once the lock is released.
void RenderFetches::retireLocked(Offer &offer, std::vector<Answer> &refused) {
    for (auto &entry : offer.fetches) {
        for (auto &answer : entry.second->waiting) {
            refused.push_back(std::move(answer));
        }
        entry.second->waiting.clear();
    }
    offer.fetches.clear();
    if (offer.renders) {
        // Never waited for here: the caller may be the owner's thread, which
        // the render in progress waits for.
        offer.renders->cancel();
        retired_.push_back(std::move(offer.renders));
    }
}

std::vector<std::unique_ptr<MultiTask::JobGroup>> RenderFetches::takeIdleRetiredLocked() {
    std::vector<std::unique_ptr<MultiTask::JobGroup>> idle;
    for (auto it = retired_.begin(); it != retired_.end();) {
        // A group with jobs pending stays in the list until a later change of offer or stop, since
        // destroying it now could mean waiting for its render.
        if ((*it)->pending() == 0) {
            idle.push_back(std::move(*it));
            it = retired_.erase(it);
        } else {
            ++it;
        }
    }
    return idle;
}

void RenderFetches::offerChanged(uint32_t sequence) {
    std::vector<Answer> refused;
    std::vector<std::unique_ptr<MultiTask::JobGroup>> idle;
    {
        base::MutexLock lock(mutex_);
        // Never moves back, so a late call with an older number does not reopen fetch to replaced
        // offers.
        latest_ = std::max(latest_, sequence);
        for (auto it = offers_.begin(); it != offers_.end();) {
            if (it->first == sequence) {
                ++it;
                continue;
            }
            retireLocked(it->second, refused);
            it = offers_.erase(it);
        }
        idle = takeIdleRetiredLocked();
    }
    // Destroyed without the lock: nothing of theirs runs any more.
    idle.clear();
    if (!refused.empty()) {
        LOG_INFO(LogModule::Clipboard) << "desktop clipboard: " << refused.size()
                                       << " paste(s) of a replaced offer refused";
    }
    answerAll(refused, nullptr);
}

void RenderFetches::stop() {
    std::vector<Answer> refused;
    std::vector<std::unique_ptr<MultiTask::JobGroup>> groups;
    {
        base::MutexLock lock(mutex_);
        stopped_ = true;
        for (auto &entry : offers_) {
            retireLocked(entry.second, refused);
        }
        offers_.clear();
        groups.swap(retired_);
    }
    // Requesters are refused before the wait below, so they are not held up by a slow render. The
    // wait itself runs without the mutex, which a finishing render needs to take.
    answerAll(refused, nullptr);
    for (auto &group : groups) {
        group->cancelAndWait();
    }
}

size_t RenderFetches::offersRendering() const {
    base::MutexLock lock(mutex_);
    size_t count = 0;
    for (const auto &entry : offers_) {
        count += entry.second.renders && entry.second.renders->pending() != 0 ? 1 : 0;
    }
    // Retired groups count too, as a replaced offer's render may still be running. Each group adds
    // at most one, however many jobs it has.
    for (const auto &group : retired_) {
        count += group->pending() != 0 ? 1 : 0;
    }
    return count;
}

} // namespace platform::x11
