/*
 * Plays a clipboard peer from a JSON script: it offers formats, answers the program's asks and
 * collects formats the program offers. fromScript validates the script and creates the optional
 * helpers, onConnect produces the first pushes, and onProgramMessage then handles one command at a
 * time. The helpers see a message before the plain format code does, so that code handles what
 * they leave over. The offer, the asks and the data blocks draw their request ids from
 * nextRequestId_, which files_ also advances. receiving_ carries the one format being collected
 * from ask through confirmation to last block, across several calls.
 */
#include "clipboard_peer.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>

#include "clipboard_peer_wire.h"
#include "rpc_main.pb.h"

namespace {

constexpr size_t kBlockSize = 131072;

using clip_wire::request;
using clip_wire::response;

} // namespace

// Appends to offer entry by entry, so after a failure the vector still holds the entries read
// before the bad one. Callers therefore discard it on false. An empty array succeeds and adds
// nothing.
bool ClipboardPeer::readOffer(const QJsonArray &entries, std::vector<Offered> *offer, std::string *error) {
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        QByteArray bytes = QByteArray::fromBase64(entry.value("base64").toString().toLatin1());
        // toInt(0) yields 0 for a missing id, a non-number or a fraction such as 13.5, so these
        // are rejected together with zero and negative ids. This keeps 0 free to mean "nothing
        // wanted" in onProgramMessage.
        if (entry.value("id").toInt(0) <= 0) {
            *error = "clipboard_peer: every offered format needs an id";
            return false;
        }
        if (entry.contains("file")) {
            QFile file(entry.value("file").toString());
            if (!file.open(QIODevice::ReadOnly)) {
                *error = "clipboard_peer: cannot read " + file.fileName().toStdString();
                return false;
            }
            // The file wins when an entry carries both "base64" and "file".
            bytes = file.readAll();
        }
        offer->push_back(
            Offered{static_cast<uint32_t>(entry.value("id").toInt()), entry.value("name").toString().toStdString(),
                    std::make_shared<const std::string>(bytes.constData(), static_cast<size_t>(bytes.size()))});
    }
    return true;
}

namespace {

bool validAnswer(const std::string &answer) {
    return answer == "data" || answer == "fail" || answer == "never";
}

} // namespace

std::unique_ptr<ClipboardPeer> ClipboardPeer::fromScript(const QJsonObject &script, std::string *error) {
    auto peer = std::make_unique<ClipboardPeer>();
    // A missing key gives an empty array, which readOffer accepts, so both lists are optional. The
    // second list is not read once the first has failed, and error keeps the first reason.
    if (!readOffer(script.value("offer").toArray(), &peer->offer_, error) ||
        !readOffer(script.value("reoffer").toArray(), &peer->reoffer_, error)) {
        return nullptr;
    }
    // Tests for the key, not for formats in it, so an empty "reoffer" still leaves the first ask
    // unanswered and triggers a new list.
    peer->reofferPending_ = script.contains("reoffer");
    peer->answer_ = script.value("answer").toString("data").toStdString();
    if (!validAnswer(peer->answer_)) {
        *error = "clipboard_peer: answer is data, fail or never";
        return nullptr;
    }
    for (const QJsonValue &name : script.value("ask").toArray()) {
        peer->ask_.push_back(name.toString().toStdString());
    }
    if (script.contains("fetch_files")) {
        peer->fetch_ = std::make_unique<ClipboardPeerFetch>(script.value("fetch_files").toString().toStdString());
    }
    // The assignment sits inside the condition: a script without "files" leaves files_ null and
    // goes on, while a null result for a present key ends the whole construction.
    if (script.contains("files") &&
        !(peer->files_ = ClipboardPeerFiles::fromScript(script.value("files").toObject(), error))) {
        return nullptr;
    }
    if (script.contains("drag") &&
        !(peer->drag_ = ClipboardPeerDrag::fromScript(script.value("drag").toObject(), error))) {
        return nullptr;
    }
    return peer;
}

// Reads into locals and assigns the members after both checks have passed, so a malformed push
// leaves the current offer and answer mode as they were. A pending reoffer is not touched and
// still replaces this offer at the next ask.
std::optional<clip_wire::Payload> ClipboardPeer::changeOffer(const QJsonObject &push, std::string *error) {
    std::vector<Offered> offer;
    if (!readOffer(push.value("clipboard_offer").toArray(), &offer, error)) {
        return std::nullopt;
    }
    const std::string answer = push.value("answer").toString(QString::fromStdString(answer_)).toStdString();
    if (!validAnswer(answer)) {
        *error = "clipboard_peer: answer is data, fail or never";
        return std::nullopt;
    }
    offer_ = std::move(offer);
    answer_ = answer;
    return offerMessage();
}

std::vector<clip_wire::Payload> ClipboardPeer::onConnect() {
    std::vector<clip_wire::Payload> pushes;
    // With neither formats nor files there is nothing to announce, and no list is pushed. A drag
    // sends its own list after the clipboard's.
    if (!offer_.empty() || files_) {
        pushes.push_back(offerMessage());
    }
    if (drag_) {
        pushes.push_back(drag_->start());
    }
    return pushes;
}

// Lists the scripted formats first and those of files_ after them. Each call takes a new request
// id, so it must run once per list actually sent, and after offer_ has been replaced.
clip_wire::Payload ClipboardPeer::offerMessage() {
    zq_pb::ClipboardRequest clip;
    for (const Offered &format : offer_) {
        auto *entry = clip.mutable_format_list()->add_formats();
        entry->set_id(format.id);
        entry->set_name(format.name);
    }
    for (const zq_pb::ClipboardFormat &format : files_ ? files_->formats() : std::vector<zq_pb::ClipboardFormat>()) {
        *clip.mutable_format_list()->add_formats() = format;
    }
    return request(nextRequestId_++, clip);
}

// Tries the helpers in a fixed order (files, fetch, drag), then treats the message as a response
// to the peer's own ask, and last as a request of the program. The returned messages are in
// sending order.
std::vector<clip_wire::Outgoing> ClipboardPeer::onProgramMessage(const QJsonObject &command,
                                                                 std::vector<QJsonObject> *records) {
    zq_pb::Message message;
    if (!clip_wire::parse(command, &message)) {
        records->push_back({{"clip", "malformed"}});
        return {};
    }
    std::vector<clip_wire::Outgoing> out;
    const auto files =
        files_ ? files_->onProgramMessage(message, &nextRequestId_, &out, records) : ClipboardPeerFiles::Handled::No;
    if (files == ClipboardPeerFiles::Handled::Reoffer) {
        // The files helper has asked for the switch, so the flag is cleared here too. Otherwise
        // the next format ask would go unanswered and replace the new offer with the emptied
        // reoffer_.
        reofferPending_ = false;
        offer_ = std::move(reoffer_);
        reoffer_.clear();
        out.push_back(offerMessage());
    }
    // Evaluation stops at the first helper that takes the message, so the later ones never see it.
    if (files != ClipboardPeerFiles::Handled::No || (fetch_ && fetch_->onMessage(message, &out, records)) ||
        (drag_ && drag_->onMessage(message, &out, records))) {
        return out;
    }
    if (message.has_rpc_response() && message.rpc_response().has_clip_response()) {
        const auto &clip = message.rpc_response().clip_response();
        if (clip.has_format_data_confirm()) {
            const auto &confirm = clip.format_data_confirm();
            // A success that announces no blocks counts as a refusal, because no last block would
            // ever arrive to finish the transfer. Resetting receiving_ puts remaining at 0, which
            // makes stray blocks be confirmed but not collected.
            if (confirm.err() != zq_pb::CB_SUCCEEDED || confirm.block_count() <= 0) {
                records->push_back({{"clip", "refused"}, {"format_id", static_cast<int>(receiving_.formatId)}});
                receiving_ = {};
            } else {
                // The key and count come from the program's confirmation. Until it arrives
                // remaining is 0, so a block that came earlier would not be collected.
                receiving_.key = confirm.block_key();
                receiving_.remaining = confirm.block_count();
            }
        }
        return out;
    }
    if (!message.has_rpc_request() || !message.rpc_request().has_clip_request()) {
        return out;
    }
    const int64_t id = message.rpc_request().request_header().request_id();
    const auto &clip = message.rpc_request().clip_request();
    zq_pb::ClipboardResponse reply;
    if (clip.has_format_list()) {
        QJsonArray formats;
        uint32_t wanted = 0;
        for (const auto &format : clip.format_list().formats()) {
            formats.append(
                QJsonObject{{"id", static_cast<int>(format.id())}, {"name", QString::fromStdString(format.name())}});
            for (const std::string &name : ask_) {
                // The first match in the program's list wins, not the first in ask_. With formats
                // 1 and 13 offered and ask_ holding "13" then "1", format 1 is visited first,
                // matches "1" and sets wanted to 1; format 13 is then skipped.
                if (wanted == 0 && (format.name() == name || std::to_string(format.id()) == name)) {
                    wanted = format.id();
                }
            }
        }
        records->push_back({{"clip", "format_list"}, {"formats", formats}});
        // Calling the mutable accessor is enough: it marks the empty response as present in the
        // reply.
        reply.mutable_format_list_response();
        out.push_back(response(id, reply));
        // The fetch sees each list, even one without files, because a new list ends a fetch still
        // running.
        if (fetch_) {
            for (clip_wire::Payload &ask : fetch_->onFormatList(clip.format_list())) {
                out.push_back(std::move(ask));
            }
        }
        if (wanted != 0) {
            // Overwriting receiving_ drops a format still being collected. The clock starts here,
            // so "ms" includes the program's time to confirm.
            receiving_ = Receiving{wanted, {}, 0, {}, std::chrono::steady_clock::now()};
            zq_pb::ClipboardRequest ask;
            ask.mutable_format_data_ask()->set_format_id(wanted);
            out.push_back(request(nextRequestId_++, ask));
        }
    } else if (clip.has_format_data_ask()) {
        const uint32_t formatId = clip.format_data_ask().format_id();
        records->push_back({{"clip", "asked"}, {"format_id", static_cast<int>(formatId)}});
        if (reofferPending_) {
            reofferPending_ = false;
            // The ask stays unanswered: the peer's clipboard changed meanwhile.
            offer_ = std::move(reoffer_);
            // A moved-from vector has no guaranteed content, so it is cleared explicitly.
            reoffer_.clear();
            if (files_) {
                files_->reoffered();
            }
            out.push_back(offerMessage());
            return out;
        }
        if (answer_ == "never") {
            return out;
        }
        // The loop has no break, so of two entries with the same id the later one is served. The
        // pointer stays valid because offer_ does not change below this point.
        const Offered *found = nullptr;
        for (const Offered &format : offer_) {
            if (format.id == formatId) {
                found = &format;
            }
        }
        auto *confirm = reply.mutable_format_data_confirm();
        const std::string key =
            clip.format_data_ask().block_key().empty() ? "peer-key" : clip.format_data_ask().block_key();
        // A format without bytes is refused even in "data" mode, as there would be no block to
        // send.
        if (answer_ == "fail" || !found || found->bytes->empty()) {
            confirm->set_err(zq_pb::CB_FAILED);
            out.push_back(response(id, reply));
            return out;
        }
        clip_wire::Outgoing blocks = clip_wire::Outgoing::blocks(found->bytes, key, nextRequestId_, kBlockSize);
        // Sets aside one request id per block, so later requests do not reuse them. Starting at 5
        // with three blocks, the next request gets 8.
        nextRequestId_ += static_cast<int64_t>(blocks.remaining());
        confirm->set_err(zq_pb::CB_SUCCEEDED);
        confirm->set_block_key(key);
        // The count has to be read before blocks is moved into out. The confirmation is queued
        // first because it tells the program the key and number of blocks to expect.
        confirm->set_block_count(static_cast<int32_t>(blocks.remaining()));
        out.push_back(response(id, reply));
        out.push_back(std::move(blocks));
    } else if (clip.has_data_block()) {
        // A block is confirmed whether or not it is expected; the key then decides if its data is
        // kept. Data is joined in arrival order, and block_id is merely echoed.
        const auto &block = clip.data_block();
        auto *confirm = reply.mutable_data_block_confirm();
        confirm->set_block_key(block.block_key());
        confirm->set_block_id(block.block_id());
        confirm->set_err(zq_pb::CB_SUCCEEDED);
        out.push_back(response(id, reply));
        if (receiving_.remaining > 0 && block.block_key() == receiving_.key) {
            receiving_.bytes += block.data();
            if (--receiving_.remaining == 0) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                      receiving_.asked)
                                    .count();
                records->push_back({{"clip", "data"},
                                    {"format_id", static_cast<int>(receiving_.formatId)},
                                    {"base64", clip_wire::base64(receiving_.bytes)},
                                    {"ms", static_cast<double>(ms)}});
                // Back to remaining 0, so a further block with the same key adds nothing and makes
                // no second record.
                receiving_ = {};
            }
        }
    }
    return out;
}
