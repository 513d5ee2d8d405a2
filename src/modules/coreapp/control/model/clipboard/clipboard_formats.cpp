// Format lists (offers in both directions) and format data moved in blocks.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/log/log.h"
#include "base/thread_annotations.h"
#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/clipboard/clipboard_mixed_offer.h"
#include "modules/coreapp/core_application.h"
#include "platform/last_error.h"
#include "platform/text.h"

namespace {

// The engine thread puts a file offer on the clipboard in moments; one held
// longer (a paste of the peer's that still waits) does not hold the answer
// to the peer, and with it every other message of the peer, beyond this.
constexpr uint32_t kFileOfferPlacedMs = 10000;

bool is_private_format(const std::string &name) {
    return platform::equalsIgnoreAsciiCase(name, "DataObject") ||
           platform::equalsIgnoreAsciiCase(name, "Ole Private Data");
}

} // namespace

std::string Clipboard::make_block_key() {
    return run_tag_ + std::to_string(++block_key_counter_);
}

uint32_t Clipboard::get_remote_format(uint32_t local_format) {
    return converter_.getRemoteFormatId(local_format);
}

std::vector<uint32_t> Clipboard::formats_beside_files() {
    const uint32_t descriptor = desktop().registerFormat(platform::kFileGroupDescriptorW);
    const uint32_t contents = desktop().registerFormat(platform::kFileContents);
    std::vector<uint32_t> formats;
    for (const auto &entry : converter_.remoteFormats()) {
        if (entry.local_id != 0 && entry.local_id != descriptor && entry.local_id != contents &&
            std::find(formats.begin(), formats.end(), entry.local_id) == formats.end()) {
            formats.push_back(entry.local_id);
        }
    }
    return formats;
}

bool Clipboard::is_file_transferring() {
    const uint32_t descriptor = desktop().registerFormat(platform::kFileGroupDescriptorW);
    for (const auto &entry : converter_.remoteFormats()) {
        if (entry.local_id == descriptor) {
            return true;
        }
    }
    return false;
}

// ---- Outgoing offers ----

void Clipboard::send_format_list() {
    if (format_list_pending_.exchange(true)) {
        format_list_resend_.store(true);
        LOG_DEBUG(LogModule::Clipboard) << "send_format_list skipped: pending";
        return;
    }
    post_engine_work(
        [](Clipboard &self) {
            self.work_mutex_.assertHeld(); // engine work runs under it
            self.do_send_format_list();
            self.format_list_pending_.store(false);
            if (self.format_list_resend_.exchange(false)) {
                LOG_DEBUG(LogModule::Clipboard) << "send_format_list coalesced resend";
                self.send_format_list();
            }
        },
        0);
}

void Clipboard::do_send_format_list() {
    zq_pb::ClipboardRequest request;
    auto *list = request.mutable_format_list();
    size_t available = 0;
    {
        base::MutexLock lock(clipboard_process_mutex());
        if (!window_.open_clipboard()) {
            LOG_INFO(LogModule::Clipboard) << "OpenClipboard failed, err:" << platform::getLastError();
            return;
        }
        if (desktop().foreignOfferEnded()) {
            // Another program's copy that ended before the peer heard of it
            // (killed half-way through its text, say): it cannot be pasted,
            // and the peer keeps what it had.
            LOG_INFO(LogModule::Clipboard) << "the other program's offer ended before it was announced; nothing sent";
            desktop().close();
            return;
        }
        if (desktop().foreignOfferRepeatsOwn()) {
            // Another program took the clipboard with this program's own copy
            // since the change was seen: the peer holds it already.
            LOG_INFO(LogModule::Clipboard) << "the other program's offer is this program's own copy; nothing sent";
            desktop().close();
            return;
        }
        const std::vector<uint32_t> formats = desktop().enumFormats();
        available = formats.size();
        auto offer = [&](uint32_t format) {
            if (format == platform::kCfBitmap) {
                LOG_ERROR(LogModule::Clipboard) << "CF_BITMAP is skipped";
                return;
            }
            const std::string name = desktop().formatName(format);
            if (!name.empty() && is_private_format(name)) {
                LOG_INFO(LogModule::Clipboard) << "skip private format: " << name << ", formatId: " << format;
                return;
            }
            auto *entry = list->add_formats();
            entry->set_id(format);
            entry->set_name(name);
            if (name.empty()) {
                LOG_INFO(LogModule::Clipboard) << "format name: , formatId = " << format;
            } else {
                LOG_INFO(LogModule::Clipboard) << "format name: " << name << ", formatId: " << format;
            }
        };
        if (desktop().isFormatAvailable(platform::kCfHdrop)) {
            // Files travel as descriptors and contents, never with the source's other formats.
            LOG_INFO(LogModule::Clipboard) << "CF_HDROP is available";
            offer(desktop().registerFormat(platform::kFileGroupDescriptorW));
            offer(desktop().registerFormat(platform::kFileContents));
        } else {
            for (uint32_t format : formats) {
                offer(format);
            }
        }
        if (!desktop().close()) {
            LOG_ERROR(LogModule::Clipboard) << "CloseClipboard failed with " << platform::getLastError();
            return;
        }
    }
    LOG_INFO(LogModule::Clipboard) << "numFormats = " << available << ", remote_platform = " << peer_client_type()
                                   << ", read count = " << list->formats_size() << ", sending format list...";
    if (ClipboardConverter::isMacClientType(peer_client_type())) {
        converter_.convertFormatList(*list, true);
    }
    if (!send_request(request)) {
        LOG_ERROR(LogModule::Clipboard) << "do_send_format_list: send_request failed";
    }
}

void Clipboard::on_clipboard_update() {
    if (!desktop().isFormatAvailable(platform::kCfText)) {
        return;
    }
    std::string text;
    if (!get_clipboard_data(get_hwnd(), platform::kCfText, text)) {
        LOG_INFO(LogModule::Clipboard) << "Get clipboard data failed";
        return;
    }
    // The peer's text may have replaced the other program's copy since the
    // change was seen: what was read is then the peer's own, never sent back.
    if (window_.is_self_owner()) {
        LOG_INFO(LogModule::Clipboard) << "the clipboard became this program's while it was read; no text notice";
        return;
    }
    // The owner gets the block as it is, its terminating zero included: what
    // the service makes of it is the service's.
    if (!text.empty()) {
        text_event_.notify(nullptr, text);
    }
}

// ---- Incoming offers ----

void Clipboard::handle_format_list_request(int32_t request_id, const zq_pb::ClipboardFormatListRequest &request) {
    do_handle_format_list_request(request);
    zq_pb::ClipboardResponse response;
    response.mutable_format_list_response();
    send_response(request_id, response);
}

void Clipboard::handle_format_list_response(int32_t request_id, const zq_pb::ClipboardFormatListResponse &) {
    LOG_INFO(LogModule::Clipboard) << "req_id = " << request_id;
}

void Clipboard::do_handle_format_list_request(const zq_pb::ClipboardFormatListRequest &request) {
    {
        // A paste of the offer this one replaces ends now: the peer has moved
        // on, and the next paste (of the new offer) waits its turn behind it.
        base::MutexLock lock(transfer_mutex_);
        if (!asked_key_.empty() && data_event_) {
            LOG_INFO(LogModule::Clipboard)
                << "the peer replaced its offer; the paste in progress ends, key:" << asked_key_;
            answer_.reset();
            end_transfer_locked();
        }
    }
    converter_.clearRemoteFormats();
    const bool is_auto_save = request.has_action() != 0 && request.has_auto_save();
    const bool is_ole_drop = request.has_action() != 0 && request.has_ole_drop();
    std::u16string dest_path;
    if (is_auto_save) {
        dest_path = towstring(request.auto_save().dest_path());
        LOG_INFO(LogModule::Clipboard) << "drag_drop: auto_save, dest_path_len=" << dest_path.size();
    } else if (is_ole_drop) {
        LOG_INFO(LogModule::Clipboard) << "drag_drop: ole_drop at (" << request.ole_drop().target_x() << ", "
                                       << request.ole_drop().target_y() << ")";
    }
    for (const auto &format : request.formats()) {
        converter_.addRemoteFormat(format.id(), format.name());
    }
    if (is_file_transferring()) {
        uint32_t current_id = 0;
        {
            base::MutexLock lock(live_ids_mutex_);
            current_id = current_data_obj_id_;
        }
        LOG_INFO(LogModule::Clipboard) << "do_handle_format_list_request: is_file_transferring=true"
                                       << ", has_action=" << (request.has_action() != 0 ? 1 : 0)
                                       << ", is_auto_save=" << is_auto_save << ", is_ole_drop=" << is_ole_drop
                                       << ", current_data_obj_id=" << current_id;
        auto *action = new ClipDragDropAction;
        if (is_auto_save) {
            action->is_auto_save = true;
            action->dest_path = dest_path;
        } else if (is_ole_drop) {
            action->is_ole_drop = true;
            action->target_x = request.ole_drop().target_x();
            action->target_y = request.ole_drop().target_y();
            action->screen_id = request.ole_drop().screen_id();
        }
        const std::shared_ptr<platform::WaitEvent> placed = platform::createManualResetEvent();
        action->placed = placed;
        const platform::Hwnd hwnd = get_hwnd();
        LOG_INFO(LogModule::Clipboard) << "do_handle_format_list_request: is_file_transferring=true, hwnd=" << hwnd
                                       << ", auto_save=" << is_auto_save << ", ole_drop=" << is_ole_drop;
        if (!hwnd || !platform::postMessage(hwnd, WM_CLIP_COMMAND, CLIP_SET_FILE_DATA,
                                            reinterpret_cast<intptr_t>(action), [action] { delete action; })) {
            delete action;
            LOG_ERROR(LogModule::Clipboard) << "do_handle_format_list_request: PostMessage CLIP_SET_FILE_DATA failed"
                                            << ", hwnd=" << hwnd << ", err=" << platform::getLastError();
        }
        // The answer tells the peer its files are on offer here: a paste
        // that follows it finds them on the desktop.
        if (placed && WaitForEvent(*placed, kFileOfferPlacedMs) != 0) {
            LOG_INFO(LogModule::Clipboard) << "the peer's files were not on the clipboard within " << kFileOfferPlacedMs
                                           << " ms; answered before them";
        }
        return;
    }
    base::MutexLock lock(clipboard_process_mutex());
    if (!window_.open_clipboard()) {
        LOG_INFO(LogModule::Clipboard) << "OpenClipboard failed, err:" << platform::getLastError();
        return;
    }
    if (desktop().empty()) {
        for (const auto &entry : converter_.remoteFormats()) {
            desktop().setData(entry.local_id, std::nullopt);
        }
    }
    if (!desktop().close()) {
        LOG_ERROR(LogModule::Clipboard) << "CloseClipboard failed with " << platform::getLastError();
    }
}

uint32_t Clipboard::create_and_set_data_obj() {
    std::shared_ptr<ClipFileDataObject> object = data_object_factory_ ? data_object_factory_(*this) : nullptr;
    if (!object) {
        LOG_ERROR(LogModule::Clipboard) << "create_file_obj failed.";
        return kErrorInternal;
    }
    // What the peer copied beside its files (its text, HTML...) stays on
    // offer too, rendered on demand like any delayed format of the peer.
    object = with_peer_formats(std::move(object), formats_beside_files(), *this);
    {
        base::MutexLock lock(live_ids_mutex_);
        LOG_INFO(LogModule::Clipboard) << "create_and_set_data_obj: replacing data_obj"
                                       << ", old_id=" << current_data_obj_id_ << ", new_id=" << object->id();
        live_data_obj_ids_.insert(object->id());
        current_data_obj_id_ = object->id();
    }
    bool set = false;
    {
        base::MutexLock lock(clipboard_process_mutex());
        ClipboardWindow::setting_clipboard_flag().store(true);
        set = object->set_on_clipboard(desktop());
        ClipboardWindow::setting_clipboard_flag().store(false);
    }
    if (set) {
        // The replaced object goes after the lock: its end reports back here.
        std::shared_ptr<ClipFileDataObject> replaced = std::move(object);
        base::MutexLock lock(live_ids_mutex_);
        std::swap(replaced, data_obj_);
        return 0;
    }
    LOG_ERROR(LogModule::Clipboard) << "OleSetClipboard failed. hRet=" << platform::getLastError();
    base::MutexLock lock(live_ids_mutex_);
    if (current_data_obj_id_ == object->id()) {
        current_data_obj_id_ = 0;
    }
    live_data_obj_ids_.erase(object->id());
    return kErrorInternal;
}

// ---- Pasting a format of the peer ----

namespace {

// The engine whose render the calling thread is inside of, if any: its wait
// for the peer delivers the thread's messages, and nothing delivered there
// may start a second render of that engine.
thread_local const Clipboard *t_rendering = nullptr;

class RenderingScope {
public:
    explicit RenderingScope(const Clipboard *engine) : outer_(std::exchange(t_rendering, engine)) {}
    ~RenderingScope() { t_rendering = outer_; }
    RenderingScope(const RenderingScope &) = delete;
    RenderingScope &operator=(const RenderingScope &) = delete;

private:
    const Clipboard *outer_;
};

} // namespace

std::optional<std::string> Clipboard::render_peer_format(uint32_t format) {
    if (t_rendering == this) {
        // Its ask would take the place of the one waiting, whose answer would
        // then be dropped: this one fails instead, the first goes on.
        LOG_ERROR(LogModule::Clipboard) << "a render asked inside a render of this engine is refused, format:"
                                        << format;
        return std::nullopt;
    }
    // The engine has one paste in progress: renders asked from other threads
    // (a reader of the peer's mixed offer) wait their turn.
    base::MutexLock lock(render_mutex_);
    RenderingScope scope(this);
    // The render belongs to this run: its stop ends it and waits for it.
    const std::unique_ptr<RunWait> wait = enter_wait();
    if (!wait || send_data_request(format, *wait) != 0) {
        LOG_ERROR(LogModule::Global) << "send_data_request failed.";
        return std::nullopt;
    }
    base::MutexLock transfer(transfer_mutex_);
    return std::exchange(answer_, std::nullopt);
}

uint32_t Clipboard::send_data_request(uint32_t format, const RunWait &wait) {
    const std::string key = make_block_key();
    zq_pb::ClipboardRequest request;
    auto *ask = request.mutable_format_data_ask();
    ask->set_format_id(get_remote_format(format));
    ask->set_format_name(converter_.getFormatName(ask->format_id(), false));
    ask->set_block_key(key);
    std::shared_ptr<platform::WaitEvent> answered;
    {
        // A new paste starts clean: nothing an earlier transfer left behind, and
        // no stray signal, may end it or hand it old data. One that still
        // waits is never replaced: its answer would be dropped.
        base::MutexLock lock(transfer_mutex_);
        if (!asked_key_.empty() || !data_event_) {
            LOG_ERROR(LogModule::Clipboard) << "a paste is in progress; the ask of format " << format << " is refused";
            return kErrorInternal;
        }
        paste_format_.store(format);
        asked_key_ = key;
        block_key_.clear();
        remaining_blocks_ = 0;
        next_block_id_ = 1;
        data_buffer_.clear();
        answer_.reset();
        data_event_->reset();
        answered = data_event_;
    }
    LOG_INFO(LogModule::Clipboard) << "local format:" << format << ", remote format:" << ask->format_id()
                                   << ", format name:" << ask->format_name() << ", key:" << key;
    if (!send_request(request)) {
        LOG_ERROR(LogModule::Clipboard) << "Failed to send request";
        base::MutexLock lock(transfer_mutex_);
        asked_key_.clear();
        return kErrorInternal;
    }
    const uint32_t result = wait_for_event(wait, *answered, peer_timeout_ms());
    base::MutexLock lock(transfer_mutex_);
    if (result != 0) {
        if (asked_key_ == key) {
            LOG_ERROR(LogModule::Clipboard) << "no data from the peer for key:" << key;
            asked_key_.clear();
            block_key_.clear();
            remaining_blocks_ = 0;
            data_buffer_.clear();
        }
        answer_.reset();
    }
    return result;
}

void Clipboard::end_transfer_locked() {
    asked_key_.clear();
    // Released, not only emptied: what a large transfer took is not kept.
    data_buffer_ = std::string();
    remaining_blocks_ = 0;
    block_key_.clear();
    next_block_id_ = 1;
    data_event_->set();
}

void Clipboard::handle_format_data_response(int32_t request_id, const zq_pb::ClipboardFormatDataConfirm &confirm) {
    base::MutexLock lock(transfer_mutex_);
    // Only the confirmation of the ask in progress counts; a late one of an
    // abandoned paste must not start or end the current one.
    const bool awaited =
        !asked_key_.empty() && block_key_.empty() &&
        (confirm.block_key() == asked_key_ || (confirm.err() != zq_pb::CB_SUCCEEDED && confirm.block_key().empty()));
    if (!awaited || !data_event_) {
        LOG_ERROR(LogModule::Clipboard) << "Unexpected confirmation, key:" << confirm.block_key();
        return;
    }
    if (confirm.err() == zq_pb::CB_SUCCEEDED) {
        if (confirm.block_count() <= 0 || confirm.block_count() > kMaxBlockCount) {
            LOG_ERROR(LogModule::Clipboard) << "Refused block count:" << confirm.block_count();
            answer_.reset();
            end_transfer_locked();
            return;
        }
        block_key_ = confirm.block_key();
        remaining_blocks_ = confirm.block_count();
        next_block_id_ = 1;
        data_buffer_.clear();
        // Room for every block at once (the count is capped above), so the
        // buffer is not copied again and again as a large format arrives.
        data_buffer_.reserve(static_cast<size_t>(remaining_blocks_) * kBlockSize);
        LOG_DEBUG(LogModule::Clipboard) << "req_id:" << request_id << ", block_key:" << block_key_
                                        << ", block_count:" << remaining_blocks_;
        return;
    }
    LOG_ERROR(LogModule::Clipboard) << "Failed to get clipboard data";
    answer_.reset();
    end_transfer_locked();
}

void Clipboard::handle_data_block(int32_t request_id, const zq_pb::ClipboardDataBlock &block) {
    zq_pb::ClipboardResponse response;
    auto *confirm = response.mutable_data_block_confirm();
    confirm->set_block_key(block.block_key());
    confirm->set_block_id(block.block_id());
    confirm->set_err(zq_pb::CB_SUCCEEDED);
    send_response(request_id, response);
    LOG_DEBUG(LogModule::Clipboard) << "block_key:" << block.block_key() << ", block_id:" << block.block_id()
                                    << ", data_size:" << block.data().size();

    base::MutexLock lock(transfer_mutex_);
    if (!data_event_) {
        return; // stopped: no transfer to end
    }
    if (remaining_blocks_ <= 0 || block_key_.empty() || block.block_key() != block_key_) {
        // Unexpected data (another key, or no transfer under way) ends the paste
        // in progress without data; without one, the next ask starts clean.
        LOG_ERROR(LogModule::Clipboard) << "Invalid block data";
        answer_.reset();
        end_transfer_locked();
        return;
    }
    if (block.block_id() != next_block_id_ || data_buffer_.size() + block.data().size() > kMaxTransferBytes) {
        // A gap, a repeat or too much data would corrupt the format: the paste fails.
        LOG_ERROR(LogModule::Clipboard) << "Invalid block data, expected block_id:" << next_block_id_;
        answer_.reset();
        end_transfer_locked();
        return;
    }
    data_buffer_ += block.data();
    --remaining_blocks_;
    ++next_block_id_;
    if (remaining_blocks_ > 0) {
        return;
    }
    // The whole format moves on to the paste; a large one is never copied here.
    std::optional<std::string> data = std::exchange(data_buffer_, std::string());
    if (ClipboardConverter::isMacClientType(peer_client_type())) {
        const uint32_t local = paste_format_.load();
        data = converter_.convertData(local, get_remote_format(local), *data, false);
    }
    answer_ = data ? copy_data_to_global_mem(std::move(*data)) : std::nullopt;
    end_transfer_locked();
}

// ---- Serving a format to the peer ----

void Clipboard::handle_format_data_request(int32_t request_id, const zq_pb::ClipboardFormatDataAsk &ask) {
    zq_pb::ClipboardResponse response;
    auto *confirm = response.mutable_format_data_confirm();
    const bool mac = ClipboardConverter::isMacClientType(peer_client_type());
    uint32_t local = ask.format_id();
    // The data is translated for the format the peer named: found by name, its
    // id as the peer was given it.
    uint32_t offered_id = ask.format_id();
    if (mac) {
        if (const auto found = converter_.findOffered(towstring(ask.format_name()))) {
            if (found->local_id != 0) {
                local = found->local_id;
            }
            offered_id = found->remote_id;
        }
    }
    std::string data;
    if (local != desktop().registerFormat(platform::kFileGroupDescriptorW)) {
        get_clipboard_data(get_hwnd(), local, data);
    }
    if (!data.empty() && mac) {
        data = converter_.convertData(local, offered_id, data, true).value_or(std::string());
    }
    confirm->set_err(data.empty() ? zq_pb::CB_FAILED : zq_pb::CB_SUCCEEDED);
    const std::string key = ask.block_key().empty() ? make_block_key() : ask.block_key();
    if (!data.empty()) {
        confirm->set_block_count(static_cast<int32_t>((data.size() + kBlockSize - 1) >> 17));
        confirm->set_block_key(key);
    }
    const bool sent = send_response(request_id, response);
    LOG_INFO(LogModule::Clipboard) << "format_id: " << ask.format_id() << ", local_format_id: " << local
                                   << ", format_name:" << ask.format_name() << ", is_ok:" << sent
                                   << ", err:" << static_cast<int>(confirm->err())
                                   << ", request_key:" << ask.block_key() << ", response_key:" << key
                                   << ", count:" << confirm->block_count();
    if (!data.empty()) {
        auto record = std::make_shared<BlockRecord>();
        record->block_key = key;
        record->data = std::move(data);
        send_blocks(std::move(record));
    }
}

void Clipboard::send_blocks(std::shared_ptr<BlockRecord> record) {
    const auto now = std::chrono::steady_clock::now();
    if (!started_.load() || !send_one_block(*record)) {
        return;
    }
    // Blocks keep a cadence of one per interval from the first: the time a send
    // takes (encoding and handing over a block) and the lateness of the task
    // that ran it count toward the wait for the next, instead of adding to
    // every interval. A chain that fell behind resumes from now, never in a burst.
    record->next_due = std::max(record->next_due == std::chrono::steady_clock::time_point{} ? now : record->next_due,
                                now - std::chrono::milliseconds(block_interval_ms())) +
                       std::chrono::milliseconds(block_interval_ms());
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(record->next_due - std::chrono::steady_clock::now())
            .count();
    post_engine_work([record](Clipboard &self) { self.send_blocks(record); },
                     static_cast<uint32_t>(std::max<int64_t>(0, wait)));
}

bool Clipboard::send_one_block(BlockRecord &record) {
    const uint64_t pos = static_cast<uint64_t>(record.blocks_sent) * kBlockSize;
    if (pos >= record.data.size()) {
        return false;
    }
    zq_pb::ClipboardRequest request;
    auto *block = request.mutable_data_block();
    block->set_block_key(record.block_key);
    block->set_block_id(++record.blocks_sent);
    block->set_data(record.data.substr(pos, kBlockSize));
    const bool sent = send_request(request);
    LOG_DEBUG(LogModule::Clipboard) << "block_key:" << record.block_key << ", block_id:" << block->block_id()
                                    << ", data_size:" << block->data().size() << ", is_ok:" << sent;
    return sent;
}

// ---- Rendered data ----

void Clipboard::free_rendered_data() {
    base::MutexLock lock(rendered_mutex_);
    rendered_data_.reset();
}

bool Clipboard::take_rendered_data(std::string &out) {
    base::MutexLock lock(rendered_mutex_);
    if (!rendered_data_) {
        return false;
    }
    out = std::move(*rendered_data_);
    rendered_data_.reset();
    return true;
}

bool Clipboard::is_own_data_object_current() {
    std::shared_ptr<ClipFileDataObject> object;
    {
        base::MutexLock lock(live_ids_mutex_);
        object = data_obj_;
    }
    return object && platform::oleIsCurrentClipboard(desktop(), object->ole_object()) == platform::S_OK;
}
