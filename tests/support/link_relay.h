#pragma once

// Joins two clipboard links as the service and the network would: the exact
// text one side sends (its command 17) is handed to the other side's entry for
// requests (command 19) or responses (command 20), on that side's own delivery
// thread, in the order sent. A test may watch or replace messages on the way,
// or speak as a scripted peer with sendTo.
// Header-only: it needs the zq_pb messages and the Base64 helpers (link
// zq_proto, biz_common_utils and base_multitask).
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "base/multitask/task_thread.h"
#include "biz_common/utils/text_utils.h"
#include "main.pb.h"

namespace quillon::test {

class LinkRelay {
public:
    struct Endpoint {
        std::function<void(const std::string &)> onRequest;  // command 19
        std::function<void(const std::string &)> onResponse; // command 20
    };
    // Sees each message (decoded) leaving `fromSide`; false drops it.
    using Tap = std::function<bool(int fromSide, const zq_pb::Message &message)>;

    LinkRelay() {
        for (auto &thread : threads_) {
            thread = std::make_unique<MultiTask::TaskThread>(false, false, nullptr);
            thread->start();
        }
    }
    ~LinkRelay() {
        for (auto &thread : threads_) {
            thread->stop();
        }
    }
    LinkRelay(const LinkRelay &) = delete;
    LinkRelay &operator=(const LinkRelay &) = delete;

    void setEndpoint(int side, Endpoint endpoint) {
        std::lock_guard<std::mutex> lock(mutex_);
        endpoints_[side] = std::move(endpoint);
    }
    void setTap(Tap tap) {
        std::lock_guard<std::mutex> lock(mutex_);
        tap_ = std::move(tap);
    }
    // Whether sentBy and textsSentBy keep what passes (they do unless told
    // otherwise). A benchmark turns it off: the record of a large transfer
    // holds every byte twice, and each copy on the way lands on fresh pages.
    void setRecording(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        recording_ = on;
    }

    // The transport of `side`: what it sends arrives at the other side.
    std::function<bool(const std::string &)> transportFrom(int side) {
        return [this, side](const std::string &text) {
            deliver(side, 1 - side, text);
            return true;
        };
    }

    // A scripted peer: the text arrives at `side` as if the other side had sent it.
    void sendTo(int side, const zq_pb::Message &message) {
        std::string bytes;
        message.SerializeToString(&bytes);
        deliver(1 - side, side, encodeBinaryToBase64(bytes, false), false);
    }
    static zq_pb::Message decode(const std::string &text) {
        zq_pb::Message message;
        message.ParseFromString(decodeBase64ToBinary(text));
        return message;
    }

    // Every message sent so far by each side, decoded, in order.
    std::vector<zq_pb::Message> sentBy(int side) {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_[side];
    }
    std::vector<std::string> textsSentBy(int side) {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_[side];
    }
    // Runs a task on a side's delivery thread (to hold it, or to wait for it to drain).
    void runOn(int side, std::function<void()> task) { threads_[side]->addTask(std::move(task), 0, false); }

private:
    // Which entry a text goes to, read from the first bytes of the message: the
    // key of its first field after the plain numbers seq and timestamp. Only
    // a text whose start does not tell is decoded whole.
    static bool carriesRequest(const std::string &text) {
        // The first line holds 54 whole bytes, more than the keys and numbers
        // that come before the RPC.
        const size_t prefix = std::min<size_t>(text.size(), 72) / 4 * 4;
        const std::string head = decodeBase64ToBinary(text.substr(0, prefix));
        google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t *>(head.data()),
                                                  static_cast<int>(head.size()));
        for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
            const uint32_t field = tag >> 3;
            uint64_t ignored = 0;
            if ((field == zq_pb::Message::kSeqFieldNumber || field == zq_pb::Message::kTimestampFieldNumber) &&
                (tag & 7) == 0 && in.ReadVarint64(&ignored)) {
                continue;
            }
            if ((tag & 7) == 2 &&
                (field == zq_pb::Message::kRpcRequestFieldNumber || field == zq_pb::Message::kRpcResponseFieldNumber)) {
                return field == zq_pb::Message::kRpcRequestFieldNumber;
            }
            break;
        }
        return decode(text).which_case() == zq_pb::Message::kRpcRequest;
    }

    void deliver(int from, int to, std::string text, bool tapped = true) {
        // The texts are handed on as they are: decoded only for a tap or the
        // record, which would otherwise cost the receiving side a decoding of
        // its own for every message (a benchmark's peer runs on its cores).
        bool watched = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            watched = tapped && (recording_ || tap_);
        }
        const std::optional<zq_pb::Message> message =
            watched ? std::optional<zq_pb::Message>(decode(text)) : std::nullopt;
        const bool isRequest = message ? message->which_case() == zq_pb::Message::kRpcRequest : carriesRequest(text);
        // Recorded and queued under one lock: whoever sees a message in sentBy
        // finds it already in line on the receiving side, so a task it queues
        // there (a scripted message, a drain) comes after it, never before.
        std::lock_guard<std::mutex> lock(mutex_);
        if (message) {
            if (recording_) {
                sent_[from].push_back(*message);
                texts_[from].push_back(text);
            }
            if (tap_ && !tap_(from, *message)) {
                return;
            }
        }
        threads_[to]->addTask(
            [endpoint = endpoints_[to], text = std::move(text), isRequest] {
                const auto &entry = isRequest ? endpoint.onRequest : endpoint.onResponse;
                if (entry) {
                    entry(text);
                }
            },
            0, false);
    }

    std::mutex mutex_;
    Endpoint endpoints_[2];
    Tap tap_;
    bool recording_ = true;
    std::vector<zq_pb::Message> sent_[2];
    std::vector<std::string> texts_[2];
    std::unique_ptr<MultiTask::TaskThread> threads_[2];
};

} // namespace quillon::test
