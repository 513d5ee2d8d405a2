/*
 * Plays a drag by turning a folder on disk into a file list and offering it with an automatic
 * saving action. fromScript walks the folder once and hands the entries to a ClipboardPeerFiles,
 * start wraps that object's formats in the opening list, and onMessage passes requests on to it
 * after picking out the completion notice. The drag owns its files object and its request id
 * counter, both separate from those of ClipboardPeer.
 */
#include "clipboard_peer_drag.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <QJsonArray>

#include "clipboard_peer_wire.h"
#include "rpc_main.pb.h"

namespace {

namespace fs = std::filesystem;

// directory_iterator gives no fixed order, so the paths are sorted to make the list the same on
// each run. An unreadable folder throws here, since the iterator is used without an error code.
std::vector<fs::path> sortedChildren(const fs::path &folder) {
    std::vector<fs::path> children;
    for (const auto &entry : fs::directory_iterator(folder)) {
        children.push_back(entry.path());
    }
    std::sort(children.begin(), children.end());
    return children;
}

// The file clock's epoch is not fixed by C++17, so the time is carried over as a distance from
// now. A file written 60 seconds ago gives -60 seconds, which is added to the system clock's
// current time.
double unixSeconds(const fs::path &path) {
    const auto system =
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                               fs::last_write_time(path) - fs::file_time_type::clock::now());
    return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count());
}

// Depth first, names relative to the dragged items' folder with "\" between their parts.
void addEntries(const fs::path &path, const fs::path &base, QJsonArray *entries) {
    // For base "/d" and path "/d/a/b.txt" this gives "a/b.txt", and the replacement below makes it
    // "a\b.txt".
    std::string name = path.lexically_relative(base).u8string();
    std::replace(name.begin(), name.end(), '/', '\\');
    const bool folder = fs::is_directory(path);
    QJsonObject entry{{"name", QString::fromStdString(name)}, {"folder", folder}, {"time", unixSeconds(path)}};
    if (!folder) {
        entry.insert("path", QString::fromStdString(path.u8string()));
    }
    // The folder is appended before the recursion, so a parent precedes its contents in the list.
    entries->append(entry);
    if (folder) {
        for (const fs::path &child : sortedChildren(path)) {
            addEntries(child, base, entries);
        }
    }
}

} // namespace

std::unique_ptr<ClipboardPeerDrag> ClipboardPeerDrag::fromScript(const QJsonObject &drag, std::string *error) {
    const fs::path folder = fs::u8path(drag.value("files").toString().toStdString());
    std::error_code listed;
    // The error_code overload returns false for a path that is missing or cannot be examined,
    // where the other overload could throw. The listing further down has no such guard.
    if (folder.empty() || !fs::is_directory(folder, listed)) {
        *error = "clipboard_peer: drag.files names no folder";
        return nullptr;
    }
    QJsonArray entries;
    for (const fs::path &item : sortedChildren(folder)) {
        addEntries(item, folder, &entries);
    }
    auto peer = std::make_unique<ClipboardPeerDrag>();
    peer->destPath_ = drag.value("dest_path").toString().toStdString();
    peer->files_ = ClipboardPeerFiles::fromScript(QJsonObject{{"entries", entries}}, error);
    // The explicit move is needed because a conditional expression does not move a local
    // implicitly, and a unique_ptr cannot be copied.
    return peer->files_ ? std::move(peer) : nullptr;
}

clip_wire::Payload ClipboardPeerDrag::start() {
    zq_pb::ClipboardRequest offer;
    auto *list = offer.mutable_format_list();
    for (const zq_pb::ClipboardFormat &format : files_->formats()) {
        *list->add_formats() = format;
    }
    list->set_has_action(1);
    // Creating the submessage marks the action as present, so the list asks for automatic saving
    // even when no destination path was scripted.
    auto *save = list->mutable_auto_save();
    if (!destPath_.empty()) {
        save->set_dest_path(destPath_);
    }
    return clip_wire::request(nextRequestId_++, offer);
}

bool ClipboardPeerDrag::onMessage(const zq_pb::Message &message, std::vector<clip_wire::Outgoing> *out,
                                  std::vector<QJsonObject> *records) {
    if (message.has_rpc_request() && message.rpc_request().has_clip_request() &&
        message.rpc_request().clip_request().has_auto_save_complete()) {
        const auto &done = message.rpc_request().clip_request().auto_save_complete();
        records->push_back({{"clip", "auto_save_complete"},
                            {"total", static_cast<int>(done.total_count())},
                            {"success", static_cast<int>(done.success_count())},
                            {"first", QString::fromStdString(done.first_file_name())}});
        zq_pb::ClipboardResponse reply;
        reply.mutable_auto_save_complete_response()->set_err(zq_pb::CB_SUCCEEDED);
        // The reply carries the request id of the program's own message, not one from
        // nextRequestId_.
        out->push_back(clip_wire::response(message.rpc_request().request_header().request_id(), reply));
        return true;
    }
    // The counter is passed by pointer so that requests made by files_ continue the drag's series.
    // Any result but No, a reoffer included, counts as taken.
    return files_->onProgramMessage(message, &nextRequestId_, out, records) != ClipboardPeerFiles::Handled::No;
}
