#include "modules/coreapp/control/model/clipboard/clipboard.h"

#include <algorithm>
#include <exception>

#include "base/log/log.h"
#include "base/log/rotating_log.h"
#include "base/tsan_annotations.h"
#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/control/model/clipboard/clipboard_file_stream.h"
#include "modules/coreapp/core_application.h"
#include "platform/clipboard/x11/desktop_clipboard_choice.h"
#include "platform/system_info.h"

Clipboard::Clipboard()
    : desktop_(&platform::desktopClipboard()), window_(this), run_tag_(tostring(getLogFileStem())),
      data_object_factory_(make_clipboard_data_object) {
    // Named formats of the peer are registered through the converter: without
    // the desktop it answers 0 for every name.
    converter_.setDesktop(desktop_);
    const uint32_t timeout = platform::clipboardPeerTimeoutMs(peer_timeout_ms());
    if (timeout != peer_timeout_ms()) {
        LOG_INFO(LogModule::Clipboard) << "peer time-out shortened by the host's configuration to " << timeout << " ms";
        set_peer_timeout_ms(timeout);
    }
}

Clipboard::~Clipboard() {
    stop();
}

bool Clipboard::start(const std::string &role) {
    role_ = role;
    if (started_.load()) {
        LOG_INFO(LogModule::Clipboard) << "Clipboard is already started";
        return true;
    }
    // Every wait of the previous run has ended (its stop saw to it), and a
    // paste still holding the old data event keeps it alive: both are new.
    std::unique_ptr<platform::WaitEvent> stop_event = platform::createManualResetEvent();
    std::shared_ptr<platform::WaitEvent> data_event = platform::createManualResetEvent();
    if (!stop_event || !data_event) {
        LOG_ERROR(LogModule::Clipboard) << "Failed to create event";
        return false;
    }
    auto run = std::make_shared<Run>(std::move(stop_event));
    {
        // Answers of the peer look at the data event under the transfer lock.
        base::MutexLock transfer(transfer_mutex_);
        data_event_ = std::move(data_event);
    }
    {
        base::MutexLock lock(run_mutex_);
        run_ = run;
    }
    auto_saves_ = std::make_unique<MultiTask::JobGroup>(auto_save_pool());
    drag_offers_ = std::make_unique<MultiTask::JobGroup>(auto_save_pool(), MultiTask::JobGroup::Order::Serial);
    {
        base::MutexLock lock(file_reads_mutex_);
        file_reads_ = std::make_shared<MultiTask::JobGroup>(auto_save_pool(), MultiTask::JobGroup::Order::Serial);
    }
    work_thread_.reset(QThread::create([this, run] {
        thread_func(*run);
        // QThread::wait orders the thread's end through Qt, which the sanitizer does not see.
        QUILLON_TSAN_RELEASE(this);
    }));
    work_thread_->start();
    started_.store(true);
    LOG_INFO(LogModule::Clipboard) << "init success";
    return true;
}

void Clipboard::thread_func(Run &run) {
    try {
        if (window_.create_window()) {
            platform::Waitable *objects[] = {run.stop_event.get()};
            platform::msgWaitForMultipleObjects(objects, 1);
        }
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Clipboard) << "engine thread: " << e.what();
    }
    // Windows of an ending thread go with it; an owner of delayed formats is
    // asked to render them all first.
    platform::destroyThreadWindows();
}

bool Clipboard::stop() {
    role_.clear();
    if (!started_.load()) {
        LOG_INFO(LogModule::Clipboard) << "Clipboard is already stopped";
        return true;
    }
    started_.store(false);
    // Saves in progress learn it before their waits on the peer end.
    if (auto_saves_) {
        auto_saves_->cancel();
    }
    if (drag_offers_) {
        drag_offers_->cancel();
    }
    std::shared_ptr<MultiTask::JobGroup> file_reads;
    {
        // A read the peer asks from here on is refused at once.
        base::MutexLock lock(file_reads_mutex_);
        file_reads = std::move(file_reads_);
    }
    if (file_reads) {
        file_reads->cancel();
    }
    std::shared_ptr<Run> run;
    {
        base::MutexLock lock(run_mutex_);
        run = std::move(run_);
    }
    if (run) {
        end_run(*run);
    }
    {
        // Work already running finishes first (the stop event ends its waits);
        // work still queued finds the engine stopped and does nothing.
        base::RecursiveMutexLock lock(work_mutex_);
        format_list_pending_.store(false);
        format_list_resend_.store(false);
    }
    window_.destroy_window();
    if (work_thread_) {
        work_thread_->wait();
        QUILLON_TSAN_ACQUIRE(this);
        work_thread_.reset();
    }
    // No save posts any more (the engine thread has ended): each one running
    // discards its file in progress and ends.
    // The group goes with its run: the engine may be destroyed later on a
    // thread of another owner, at exit after the process's save pool.
    if (auto_saves_) {
        auto_saves_->cancelAndWait();
        auto_saves_.reset();
    }
    if (drag_offers_) {
        drag_offers_->cancelAndWait();
        drag_offers_.reset();
    }
    if (file_reads) {
        // A read of the peer's own mount ended with the run's waits.
        file_reads->cancelAndWait();
        file_reads.reset();
    }
    free_rendered_data();
    converter_.clearRemoteFormats();
    stop_transfers();
    // What this session's peer copied is no longer held back from other
    // programs' copies: the next session's peer has none of it.
    desktop().forgetOwnCopy();
    return true;
}

void Clipboard::post_engine_work(std::function<void(Clipboard &)> work, uint32_t delay_ms) {
    std::weak_ptr<Clipboard> weak = weak_from_this();
    postWorkTask(
        [weak, work = std::move(work)] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            base::RecursiveMutexLock lock(self->work_mutex_);
            if (self->started_.load()) {
                work(*self);
            }
        },
        delay_ms, false);
}

Clipboard::RunWait::~RunWait() {
    base::MutexLock lock(run_->mutex);
    run_->waiters.erase(run_->waiters.find(std::this_thread::get_id()));
    run_->left.notify_all();
}

std::unique_ptr<Clipboard::RunWait> Clipboard::enter_wait() {
    std::shared_ptr<Run> run;
    {
        base::MutexLock lock(run_mutex_);
        run = run_;
    }
    if (!run) {
        return nullptr;
    }
    // Under the run's lock, so a stop either counts this wait or has marked
    // the run stopped before it: never a wait that its stop does not see.
    base::MutexLock lock(run->mutex);
    if (run->stopped) {
        return nullptr;
    }
    run->waiters.insert(std::this_thread::get_id());
    return std::make_unique<RunWait>(std::move(run));
}

void Clipboard::end_run(Run &run) {
    base::MutexLock lock(run.mutex);
    run.stopped = true;
    run.stop_event->set();
    // A wait on this very thread is further down its stack (a stop reached
    // from the messages that wait delivers): it ends once this call returns.
    const std::thread::id self = std::this_thread::get_id();
    lock.wait(run.left, [&] {
        run.mutex.assertHeld();
        return std::all_of(run.waiters.begin(), run.waiters.end(), [&](std::thread::id t) { return t == self; });
    });
}

uint32_t Clipboard::WaitForEvent(platform::WaitEvent &event, uint32_t timeout_ms) {
    const std::unique_ptr<RunWait> wait = enter_wait();
    if (!wait) {
        event.reset();
        return kErrorInternal;
    }
    return wait_for_event(*wait, event, timeout_ms);
}

uint32_t Clipboard::wait_for_event(const RunWait &wait, platform::WaitEvent &event, uint32_t timeout_ms) {
    platform::WaitEvent &stopped = wait.stop_event();
    platform::Waitable *objects[] = {&event, &stopped};
    uint32_t result =
        platform::msgWaitForMultipleObjects(objects, 2, timeout_ms) == platform::kWaitObject0 ? 0 : kErrorInternal;
    if (stopped.isSignalled()) {
        // A stop during the wait wins over data that arrived at the same time.
        result = kErrorInternal;
    }
    event.reset();
    return result;
}

bool Clipboard::send_request(const zq_pb::ClipboardRequest &request) {
    // Ids count what is sent: none is used up while stopped.
    if (!started_.load() || !request_sender_) {
        return false;
    }
    return send_request(request, next_request_id());
}

bool Clipboard::send_request(const zq_pb::ClipboardRequest &request, int64_t request_id) {
    if (!started_.load() || !request_sender_) {
        return false;
    }
    zq_pb::RpcRequest rpc;
    rpc.mutable_request_header()->set_request_id(request_id);
    *rpc.mutable_clip_request() = request;
    return request_sender_(rpc, false);
}

bool Clipboard::send_response(int32_t request_id, zq_pb::ClipboardResponse response) {
    if (!started_.load() || !response_sender_) {
        return false;
    }
    zq_pb::RpcResponse rpc;
    rpc.mutable_response_header()->set_request_id(static_cast<int64_t>(request_id));
    *rpc.mutable_clip_response() = std::move(response);
    return response_sender_(rpc);
}

void Clipboard::receive_clipboard_request(int32_t request_id, const zq_pb::ClipboardRequest &request) {
    if (!started_.load()) {
        return;
    }
    handle_clipboard_request(request_id, request);
}

void Clipboard::receive_clipboard_response(int32_t request_id, zq_pb::ClipboardResponse response) {
    if (!started_.load()) {
        return;
    }
    handle_clipboard_response(request_id, response);
}

void Clipboard::handle_clipboard_request(int32_t request_id, const zq_pb::ClipboardRequest &request) {
    switch (request.which_case()) {
    case zq_pb::ClipboardRequest::kFormatList:
        handle_format_list_request(request_id, request.format_list());
        break;
    case zq_pb::ClipboardRequest::kFormatDataAsk:
        handle_format_data_request(request_id, request.format_data_ask());
        break;
    case zq_pb::ClipboardRequest::kDataBlock:
        handle_data_block(request_id, request.data_block());
        break;
    case zq_pb::ClipboardRequest::kFileDescListRequest:
        handle_file_desc_list_request(request_id, request.file_desc_list_request());
        break;
    case zq_pb::ClipboardRequest::kFileContentsRequest:
        handle_file_contents_request(request_id, request.file_contents_request());
        break;
    case zq_pb::ClipboardRequest::kCancelRequest:
        handle_file_cancel_request(request_id, request.cancel_request());
        break;
    case zq_pb::ClipboardRequest::kDescSegment:
        handle_desc_segment_request(request_id, request.desc_segment());
        break;
    case zq_pb::ClipboardRequest::kAutoSaveComplete: {
        const auto &done = request.auto_save_complete();
        LOG_INFO(LogModule::Clipboard) << "Received auto_save_complete: total=" << done.total_count()
                                       << ", success=" << done.success_count()
                                       << ", first_file=" << done.first_file_name();
        zq_pb::ClipboardResponse response;
        response.mutable_auto_save_complete_response()->set_err(zq_pb::CB_SUCCEEDED);
        send_response(request_id, response);
        DragDropCompleteInfo info{done.total_count(), done.success_count(), done.first_file_name()};
        eventDragDropAutoSaveComplete.notify(nullptr, info);
        break;
    }
    default:
        break;
    }
}

void Clipboard::handle_clipboard_response(int32_t request_id, zq_pb::ClipboardResponse &response) {
    switch (response.which_case()) {
    case zq_pb::ClipboardResponse::kFormatListResponse:
        handle_format_list_response(request_id, response.format_list_response());
        break;
    case zq_pb::ClipboardResponse::kFormatDataConfirm:
        handle_format_data_response(request_id, response.format_data_confirm());
        break;
    case zq_pb::ClipboardResponse::kFileDescListResponse:
        handle_file_desc_list_response(request_id, response.file_desc_list_response());
        break;
    case zq_pb::ClipboardResponse::kFileContentsResponse:
        handle_file_contents_response(request_id, *response.mutable_file_contents_response());
        break;
    case zq_pb::ClipboardResponse::kCancelResponse:
        handle_file_cancel_response(request_id, response.cancel_response());
        break;
    case zq_pb::ClipboardResponse::kAutoSaveCompleteResponse:
        LOG_INFO(LogModule::Clipboard) << "Received auto_save_complete_response, req_id=" << request_id;
        break;
    default: // block and segment confirmations carry nothing to act on
        break;
    }
}

void Clipboard::on_data_obj_released(uint32_t obj_id) {
    {
        base::MutexLock lock(live_ids_mutex_);
        LOG_INFO(LogModule::Clipboard) << "on_data_obj_released: obj_id=" << obj_id
                                       << ", current data_obj_id=" << current_data_obj_id_;
        if (obj_id == current_data_obj_id_) {
            current_data_obj_id_ = 0;
        }
    }
    fail_waiting_ranges(obj_id);
}

bool Clipboard::is_data_obj_active(uint32_t obj_id) {
    base::MutexLock lock(live_ids_mutex_);
    return live_data_obj_ids_.count(obj_id) > 0;
}

void Clipboard::get_paste_type_string(const std::vector<zq_pb::ClipboardFileDescriptor> &descriptors,
                                      uint32_t task_id) {
    uint32_t folders = 0;
    std::unordered_map<std::string, uint32_t> extensions;
    for (const auto &descriptor : descriptors) {
        const std::string &name = descriptor.file_name();
        if (name.empty() || name.find('\\') != std::string::npos) {
            continue;
        }
        if (descriptor.file_attributes() == 16) {
            ++folders;
            continue;
        }
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot + 1 == name.size()) {
            ++extensions["unknown"];
        } else {
            ++extensions[name.substr(dot + 1, 10)];
        }
    }
    PasteStats stats;
    stats.item_count = folders;
    if (folders != 0) {
        stats.type_string = "folder:" + std::to_string(folders);
    }
    for (const auto &entry : extensions) {
        if (!stats.type_string.empty()) {
            stats.type_string += ", ";
        }
        stats.type_string += entry.first + ":" + std::to_string(entry.second);
        stats.item_count += entry.second;
    }
    base::MutexLock lock(request_mutex_);
    paste_stats_[task_id] = stats;
}

std::optional<Clipboard::PasteStats> Clipboard::paste_stats(uint32_t task_id) {
    base::MutexLock lock(request_mutex_);
    auto it = paste_stats_.find(task_id);
    if (it == paste_stats_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void Clipboard::post_stream_command(uintptr_t code, std::unique_ptr<ClipStreamCommand> command) {
    ClipStreamCommand *raw = command.get();
    if (platform::postMessage(get_hwnd(), WM_CLIP_COMMAND, code, reinterpret_cast<intptr_t>(raw), [raw] {
            std::unique_ptr<ClipStreamCommand> dropped(raw);
            dropped->refuse();
        })) {
        command.release();
        return;
    }
    command->refuse();
}

void Clipboard::set_platform_info(int32_t local_device, int32_t peer_device, int32_t peer_client_type) {
    local_device_ = local_device;
    peer_device_ = peer_device;
    peer_client_type_.store(peer_client_type);
    converter_.setPlatformInfo(local_device, peer_device, peer_client_type);
}
