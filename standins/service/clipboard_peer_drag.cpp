#include "clipboard_peer_drag.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <system_error>

#include "clipboard_peer_wire.h"
#include "rpc_main.pb.h"

namespace {

namespace fs = std::filesystem;

// The ids the peer's desktop registered its two file formats under.
constexpr uint32_t kPeerDescriptorFormat = 0xC0F0;
constexpr uint32_t kPeerContentsFormat = 0xC0F1;
constexpr uint32_t kDirectory = 0x10;
constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kSize = 1;
constexpr uint32_t kRange = 2;

std::vector<fs::path> sortedChildren(const fs::path &folder) {
    std::vector<fs::path> children;
    for (const auto &entry : fs::directory_iterator(folder)) {
        children.push_back(entry.path());
    }
    std::sort(children.begin(), children.end());
    return children;
}

uint64_t unixSeconds(const fs::path &path) {
    const auto written = fs::last_write_time(path);
    const auto system =
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(written - fs::file_time_type::clock::now());
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count());
}

} // namespace

std::unique_ptr<ClipboardPeerDrag> ClipboardPeerDrag::fromScript(const QJsonObject &drag, std::string *error) {
    auto peer = std::make_unique<ClipboardPeerDrag>();
    const fs::path folder = fs::u8path(drag.value("files").toString().toStdString());
    std::error_code listed;
    if (folder.empty() || !fs::is_directory(folder, listed)) {
        *error = "clipboard_peer: drag.files names no folder";
        return nullptr;
    }
    peer->destPath_ = drag.value("dest_path").toString().toStdString();
    for (const fs::path &item : sortedChildren(folder)) {
        peer->add(item, folder);
    }
    return peer;
}

// Depth first, each folder before what it holds, names relative to the
// dragged items' folder with "\" between their parts.
void ClipboardPeerDrag::add(const fs::path &path, const fs::path &base) {
    Entry entry{path, {}};
    std::string name = path.lexically_relative(base).u8string();
    std::replace(name.begin(), name.end(), '/', '\\');
    const bool folder = fs::is_directory(path);
    entry.descriptor.set_file_name(name);
    entry.descriptor.set_file_attributes(folder ? kDirectory : kArchive);
    entry.descriptor.set_last_write_time(unixSeconds(path));
    entry.descriptor.set_file_size(folder ? 0 : fs::file_size(path));
    entries_.push_back(std::move(entry));
    if (folder) {
        for (const fs::path &child : sortedChildren(path)) {
            add(child, base);
        }
    }
}

QJsonObject ClipboardPeerDrag::start() {
    zq_pb::ClipboardRequest offer;
    auto *list = offer.mutable_format_list();
    auto *descriptors = list->add_formats();
    descriptors->set_id(kPeerDescriptorFormat);
    descriptors->set_name("FileGroupDescriptorW");
    auto *contents = list->add_formats();
    contents->set_id(kPeerContentsFormat);
    contents->set_name("FileContents");
    list->set_has_action(1);
    auto *save = list->mutable_auto_save();
    if (!destPath_.empty()) {
        save->set_dest_path(destPath_);
    }
    return clip_wire::request(nextRequestId_++, offer);
}

bool ClipboardPeerDrag::onMessage(const zq_pb::Message &message, std::vector<QJsonObject> *out,
                                  std::vector<QJsonObject> *records) {
    if (!message.has_rpc_request() || !message.rpc_request().has_clip_request()) {
        return false;
    }
    const int64_t id = message.rpc_request().request_header().request_id();
    const auto &clip = message.rpc_request().clip_request();
    if (clip.has_file_desc_list_request()) {
        onListRequest(id, clip.file_desc_list_request().task_id(), out, records);
        return true;
    }
    if (clip.has_file_contents_request()) {
        onContentsRequest(id, clip.file_contents_request(), out, records);
        return true;
    }
    if (clip.has_auto_save_complete()) {
        const auto &done = clip.auto_save_complete();
        records->push_back({{"clip", "auto_save_complete"},
                            {"total", static_cast<int>(done.total_count())},
                            {"success", static_cast<int>(done.success_count())},
                            {"first", QString::fromStdString(done.first_file_name())}});
        zq_pb::ClipboardResponse reply;
        reply.mutable_auto_save_complete_response()->set_err(zq_pb::CB_SUCCEEDED);
        out->push_back(clip_wire::response(id, reply));
        return true;
    }
    return false;
}

void ClipboardPeerDrag::onListRequest(int64_t id, uint32_t taskId, std::vector<QJsonObject> *out,
                                      std::vector<QJsonObject> *records) {
    // The first list request binds the drag; a request of another task is not
    // this drag's and is refused.
    if (boundTask_ == 0) {
        boundTask_ = taskId;
    }
    const bool ours = taskId == boundTask_;
    const uint32_t segments =
        ours ? static_cast<uint32_t>((entries_.size() + kSegmentDescriptors - 1) / kSegmentDescriptors) : 0;
    records->push_back({{"clip", "drag_list"},
                        {"task_id", static_cast<double>(taskId)},
                        {"files", ours ? static_cast<int>(entries_.size()) : 0}});
    zq_pb::ClipboardResponse reply;
    auto *listed = reply.mutable_file_desc_list_response();
    listed->set_task_id(taskId);
    listed->set_segment_count(segments);
    listed->set_err(ours ? zq_pb::CB_SUCCEEDED : zq_pb::CB_FAILED);
    out->push_back(clip_wire::response(id, reply));
    for (uint32_t segment = 0; segment < segments; ++segment) {
        zq_pb::ClipboardRequest send;
        auto *part = send.mutable_desc_segment();
        part->set_task_id(taskId);
        part->set_segment_id(segment + 1);
        const size_t first = size_t{segment} * kSegmentDescriptors;
        for (size_t i = first; i < std::min(entries_.size(), first + kSegmentDescriptors); ++i) {
            *part->add_file_descs() = entries_[i].descriptor;
        }
        out->push_back(clip_wire::request(nextRequestId_++, send));
    }
}

void ClipboardPeerDrag::onContentsRequest(int64_t id, const zq_pb::ClipboardFileContentsRequest &request,
                                          std::vector<QJsonObject> *out, std::vector<QJsonObject> *records) {
    records->push_back({{"clip", "drag_range"},
                        {"index", static_cast<int>(request.list_index())},
                        {"pos", static_cast<double>(request.pos_offset())},
                        {"len", static_cast<double>(request.requested_len())}});
    zq_pb::ClipboardResponse reply;
    auto *answer = reply.mutable_file_contents_response();
    answer->set_task_id(request.task_id());
    answer->set_err(zq_pb::CB_FAILED);
    if (request.task_id() == boundTask_ && request.list_index() < entries_.size()) {
        const Entry &entry = entries_[request.list_index()];
        const uint64_t size = entry.descriptor.file_size();
        if (request.flags() == kSize) {
            std::string bytes(8, '\0');
            for (int i = 0; i < 8; ++i) {
                bytes[i] = static_cast<char>(size >> (8 * i));
            }
            answer->set_data(bytes);
            answer->set_err(zq_pb::CB_SUCCEEDED);
        } else if (request.flags() == kRange) {
            std::ifstream in(entry.path, std::ios::binary);
            const uint64_t position = std::min(request.pos_offset(), size);
            std::string bytes(std::min<uint64_t>({request.requested_len(), kMaxRangeBytes, size - position}), '\0');
            in.seekg(static_cast<std::streamoff>(position));
            if (in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
                answer->set_data(bytes);
                answer->set_err(zq_pb::CB_SUCCEEDED);
            }
        }
    }
    out->push_back(clip_wire::response(id, reply));
}
