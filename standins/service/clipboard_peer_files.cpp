/*
 * Plays the file side of a clipboard peer from a JSON script: the entries are parsed once, then
 * the program's list, cancel and range requests are answered by appending payloads to the caller's
 * out vector and JSON lines to records. An entry's position in the list is the index that range
 * requests use, so the order of the script matters. After parsing only two things change:
 * answered_, which counts towards after_ranges, and offered_, which decides whether formats()
 * returns anything. Ids for the segments come from a counter that the caller owns.
 */
#include "clipboard_peer_files.h"

#include <algorithm>
#include <fstream>

#include <QByteArray>
#include <QJsonArray>

#include "clipboard_peer_wire.h"
#include "rpc_main.pb.h"

namespace {

// What the program's engine takes in one segment.
constexpr size_t kSegmentDescriptors = 1500;
// Each descriptor carries exactly one of these two, chosen by Entry::folder.
constexpr uint32_t kFileAttributeDirectory = 0x10;
constexpr uint32_t kFileAttributeNormal = 0x80;
// Format ids the peer's side gives its two registered formats.
constexpr uint32_t kDescriptorFormatId = 0xC0F1;
constexpr uint32_t kContentsFormatId = 0xC0F2;

} // namespace

// The first bad entry or option ends the parse, so a null result comes with one reason in error.
// Fields that are missing or of the wrong JSON type fall back to defaults, and a script without
// entries gives a valid object with an empty list.
std::unique_ptr<ClipboardPeerFiles> ClipboardPeerFiles::fromScript(const QJsonObject &script, std::string *error) {
    auto files = std::make_unique<ClipboardPeerFiles>();
    for (const QJsonValue &value : script.value("entries").toArray()) {
        const QJsonObject object = value.toObject();
        Entry entry;
        entry.name = object.value("name").toString().toStdString();
        entry.folder = object.value("folder").toBool(false);
        entry.path = object.value("path").toString().toStdString();
        // Decoded even when path is set, but the path then wins, both for the size below and for
        // the bytes that range() serves.
        entry.bytes = QByteArray::fromBase64(object.value("base64").toString().toLatin1()).toStdString();
        entry.time = static_cast<uint64_t>(object.value("time").toDouble(0));
        // Only a missing key is refused: an entry that gives an empty name on purpose passes and
        // is sent like that.
        if (entry.name.empty() && !object.contains("name")) {
            *error = "clipboard_peer files: every entry needs a name";
            return nullptr;
        }
        if (!entry.path.empty()) {
            // Opened at the end so that tellg gives the length without reading the file. range()
            // opens it again for each request.
            std::ifstream in(entry.path, std::ios::binary | std::ios::ate);
            if (!in) {
                *error = "clipboard_peer files: " + entry.path + " cannot be read";
                return nullptr;
            }
            entry.size = static_cast<uint64_t>(in.tellg());
        } else {
            entry.size = entry.bytes.size();
        }
        // Changes only the announced size. With 3 bytes of base64 and a size of 10 the descriptor
        // says 10, while a range of 10 bytes from offset 0 still returns 3.
        if (object.contains("size")) {
            entry.size = static_cast<uint64_t>(object.value("size").toDouble());
        }
        files->entries_.push_back(std::move(entry));
    }
    // Without the key there is no limit. An explicit 0 is a limit too: not even the first range is
    // answered.
    if (script.contains("after_ranges")) {
        files->afterRanges_ = static_cast<uint32_t>(script.value("after_ranges").toInt());
    }
    files->then_ = script.value("then").toString("silence").toStdString();
    if (files->then_ != "silence" && files->then_ != "reoffer") {
        *error = "clipboard_peer files: then is silence or reoffer";
        return nullptr;
    }
    const QString from = script.value("from").toString("offer");
    if (from != "offer" && from != "reoffer") {
        *error = "clipboard_peer files: from is offer or reoffer";
        return nullptr;
    }
    // Files that belong to the reoffer start out of the offer, so formats() stays empty until
    // reoffered() is called.
    files->fromReoffer_ = from == "reoffer";
    files->offered_ = !files->fromReoffer_;
    return files;
}

// Does nothing for files of the first offer: once onProgramMessage has withdrawn them, they stay
// withdrawn.
void ClipboardPeerFiles::reoffered() {
    if (fromReoffer_) {
        offered_ = true;
    }
}

std::vector<zq_pb::ClipboardFormat> ClipboardPeerFiles::formats() const {
    if (!offered_) {
        return {};
    }
    std::vector<zq_pb::ClipboardFormat> formats(2);
    formats[0].set_id(kDescriptorFormatId);
    formats[0].set_name("FileGroupDescriptorW");
    formats[1].set_id(kContentsFormatId);
    formats[1].set_name("FileContents");
    return formats;
}

// The reply under the request's id carries only the segment count. The descriptors follow as
// requests of the peer, each with a fresh id from nextRequestId. An empty entry list gives a count
// of 0 and no segments.
void ClipboardPeerFiles::answerList(int64_t id, uint32_t taskId, int64_t *nextRequestId,
                                    std::vector<clip_wire::Outgoing> *out) const {
    // Rounded up: 1500 entries make 1 segment, 1501 make 2 and 3200 make 3.
    const size_t segments = (entries_.size() + kSegmentDescriptors - 1) / kSegmentDescriptors;
    zq_pb::ClipboardResponse reply;
    auto *list = reply.mutable_file_desc_list_response();
    list->set_task_id(taskId);
    list->set_segment_count(static_cast<uint32_t>(segments));
    list->set_err(zq_pb::CB_SUCCEEDED);
    out->push_back(clip_wire::response(id, reply));
    for (size_t s = 0; s < segments; ++s) {
        zq_pb::ClipboardRequest request;
        auto *segment = request.mutable_desc_segment();
        segment->set_task_id(taskId);
        // Segment ids count from 1 while s counts from 0: of 3200 entries, s = 2 covers 3000 to
        // 3199 and goes out as segment 3.
        segment->set_segment_id(static_cast<uint32_t>(s + 1));
        const size_t end = std::min(entries_.size(), (s + 1) * kSegmentDescriptors);
        for (size_t i = s * kSegmentDescriptors; i < end; ++i) {
            auto *descriptor = segment->add_file_descs();
            descriptor->set_file_name(entries_[i].name);
            descriptor->set_file_attributes(entries_[i].folder ? kFileAttributeDirectory : kFileAttributeNormal);
            descriptor->set_last_write_time(entries_[i].time);
            descriptor->set_file_size(entries_[i].folder ? 0 : entries_[i].size);
        }
        out->push_back(clip_wire::request((*nextRequestId)++, request));
    }
}

// std::nullopt becomes CB_FAILED in onProgramMessage, whereas a read at or past the end is a
// success with an empty string.
std::optional<std::string> ClipboardPeerFiles::range(uint32_t index, uint64_t offset, uint32_t length) const {
    if (index >= entries_.size() || entries_[index].folder) {
        return std::nullopt;
    }
    const Entry &entry = entries_[index];
    if (entry.path.empty()) {
        // The offset is tested first because substr throws when it lies beyond the size. A length
        // that runs over the end is cut: of 10 bytes, offset 8 and length 5 give 2.
        return offset >= entry.bytes.size() ? std::string() : entry.bytes.substr(offset, length);
    }
    std::ifstream in(entry.path, std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(offset))) {
        return std::nullopt;
    }
    std::string bytes(length, '\0');
    in.read(bytes.data(), length);
    // Cut to what was really read, so that a short read at the end of the file does not send the
    // zero fill along.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// On Handled::No neither out nor records has been touched. Handled::Yes does not promise a reply:
// segment confirmations and ranges past the limit return it with out unchanged.
ClipboardPeerFiles::Handled ClipboardPeerFiles::onProgramMessage(const zq_pb::Message &message, int64_t *nextRequestId,
                                                                 std::vector<clip_wire::Outgoing> *out,
                                                                 std::vector<QJsonObject> *records) {
    if (message.has_rpc_response() && message.rpc_response().has_clip_response()) {
        // The program confirms each segment; nothing follows from it.
        return message.rpc_response().clip_response().has_desc_segment_confirm() ? Handled::Yes : Handled::No;
    }
    if (!message.has_rpc_request() || !message.rpc_request().has_clip_request()) {
        return Handled::No;
    }
    const int64_t id = message.rpc_request().request_header().request_id();
    const auto &clip = message.rpc_request().clip_request();
    if (clip.has_file_desc_list_request()) {
        const uint32_t taskId = clip.file_desc_list_request().task_id();
        records->push_back({{"clip", "file_list"}, {"task_id", static_cast<double>(taskId)}});
        answerList(id, taskId, nextRequestId, out);
        return Handled::Yes;
    }
    if (clip.has_cancel_request()) {
        const uint32_t taskId = clip.cancel_request().task_id();
        records->push_back({{"clip", "file_cancel"}, {"task_id", static_cast<double>(taskId)}});
        zq_pb::ClipboardResponse reply;
        reply.mutable_cancel_response()->set_task_id(taskId);
        reply.mutable_cancel_response()->set_err(zq_pb::CB_SUCCEEDED);
        out->push_back(clip_wire::response(id, reply));
        return Handled::Yes;
    }
    if (!clip.has_file_contents_request()) {
        return Handled::No;
    }
    const auto &asked = clip.file_contents_request();
    // Has to stay ahead of the limit test, whose early returns would otherwise keep unanswered
    // requests out of the record.
    records->push_back({{"clip", "range"},
                        {"task_id", static_cast<double>(asked.task_id())},
                        {"index", static_cast<double>(asked.list_index())},
                        {"offset", static_cast<double>(asked.pos_offset())},
                        {"length", static_cast<double>(asked.requested_len())}});
    // With after_ranges at 2, two requests are answered and the third finds answered_ at 2 and
    // gets nothing. Size queries and failed answers count as well, since answered_ rises before
    // the flags are looked at.
    if (afterRanges_ && answered_ >= *afterRanges_) {
        // Testing offered_ keeps the reoffer from repeating: while the offer stays withdrawn,
        // further requests are met with silence.
        if (then_ == "reoffer" && offered_) {
            offered_ = false;
            return Handled::Reoffer;
        }
        return Handled::Yes;
    }
    ++answered_;
    zq_pb::ClipboardResponse reply;
    auto *answer = reply.mutable_file_contents_response();
    answer->set_task_id(asked.task_id());
    answer->set_list_index(asked.list_index());
    answer->set_pos_offset(asked.pos_offset());
    std::optional<std::string> bytes;
    // Flags of 1 ask for the size and 2 for a range. Other values, or an index past the list,
    // leave bytes unset and end in CB_FAILED.
    if (asked.flags() == 1 && asked.list_index() < entries_.size()) {
        const uint64_t size = entries_[asked.list_index()].size;
        // The size travels as the 8 raw bytes of the integer in this machine's byte order. On a
        // little-endian machine 258 becomes 02 01 followed by six zero bytes.
        bytes = std::string(reinterpret_cast<const char *>(&size), sizeof size);
    } else if (asked.flags() == 2) {
        bytes = range(asked.list_index(), asked.pos_offset(), asked.requested_len());
    }
    answer->set_err(bytes ? zq_pb::CB_SUCCEEDED : zq_pb::CB_FAILED);
    if (bytes) {
        answer->set_data(*bytes);
    }
    out->push_back(clip_wire::response(id, reply));
    return Handled::Yes;
}
