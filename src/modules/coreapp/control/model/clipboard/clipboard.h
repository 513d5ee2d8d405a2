#pragma once

// The clipboard synchronisation engine: one instance per link to one peer. It
// watches the local clipboard through its hidden window, offers the peer's
// formats by delayed rendering, answers the peer's requests, and speaks the
// zq_pb clipboard protocol through two senders its owner installs.
//
//   auto engine = std::make_shared<Clipboard>();
//   engine->request_sender_ = [](const zq_pb::RpcRequest &r, bool) { return carry(r); };
//   engine->response_sender_ = [](const zq_pb::RpcResponse &r) { return carry(r); };
//   engine->start("controlled");
//   ... engine->receive_clipboard_request(id, request);   // the owner's delivery thread
//
// Threading rule: start, stop and set_clipboard_text run on the owner's thread;
// the window, delayed rendering and waiting pastes run on the engine thread
// (renders one at a time: the desktop never nests them, and the render state
// below says under which lock each part lives);
// incoming messages arrive on one delivery thread at a time. Every task posted
// to another thread holds a weak reference and does nothing once the engine is gone.
// Automatic saves of the peer's files run on a pool of the process, each one
// the engine's: stop (and so the destructor) cancels them and waits for them.
// A wait on the peer (a format, a file list, a range of a file) belongs to the
// run it started in: that run's stop ends it and returns only once it is over,
// whichever thread waits (the pasting program's, a reader of the peer's files).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <Poco/BasicEvent.h>
#include <QThread>

#include "base/multitask/job_pool.h"
#include "base/thread_annotations.h"
#include "clipboard.pb.h"
#include "modules/coreapp/control/model/clipboard/clipboard_converter.h"
#include "modules/coreapp/control/model/clipboard/clipboard_file_descriptor.h"
#include "modules/coreapp/control/model/clipboard/clipboard_window.h"
#include "platform/clipboard/desktop_clipboard.h"
#include "platform/ole.h"
#include "platform/shell_formats.h"
#include "platform/wait_objects.h"
#include "rpc_main.pb.h"
#include "xbase/weak_callback.h"

// What the peer's automatic save reported, carried with the peer's file offer
// to the engine thread.
struct ClipDragDropAction {
    ClipDragDropAction() = default;
    ClipDragDropAction(const ClipDragDropAction &) = delete;
    ClipDragDropAction &operator=(const ClipDragDropAction &) = delete;
    // Whoever drops the record unapplied tells the waiting answer too.
    ~ClipDragDropAction() { mark_placed(); }
    void mark_placed() {
        if (placed) {
            placed->set();
        }
    }

    bool is_auto_save = false;
    std::u16string dest_path;
    bool is_ole_drop = false;
    double target_x = 0;
    double target_y = 0;
    int32_t screen_id = 0;
    // Set once the offer's data object went to the clipboard (or failed to):
    // the peer's offer is answered then.
    std::shared_ptr<platform::WaitEvent> placed;
};

// A record of WM_CLIP_COMMAND codes 101 and 102: work for the engine thread that
// a waiting requester depends on. Whoever ends up not running it refuses it, so
// the peer is answered instead of left waiting.
class ClipStreamCommand {
public:
    virtual ~ClipStreamCommand() = default;
    virtual void run(class Clipboard &engine) = 0;
    virtual void refuse() = 0;
};

// The one lock of the process around every open-use-close of the clipboard.
base::Mutex &clipboard_process_mutex();

// The object a file offer puts on the clipboard (its OLE data object).
class ClipFileDataObject {
public:
    virtual ~ClipFileDataObject() = default;
    virtual uint32_t id() const = 0;
    // OleSetClipboard: puts the object on the desktop's clipboard; the
    // clipboard keeps its own reference.
    virtual bool set_on_clipboard(platform::DesktopClipboard &desktop) = 0;
    // The OLE object itself (no reference added).
    virtual platform::IDataObject *ole_object() = 0;
};

class ClipFileDescriptor;
using ClipFileDataObjectFactory = std::function<std::shared_ptr<ClipFileDataObject>(Clipboard &engine)>;

class Clipboard : public std::enable_shared_from_this<Clipboard>, public xbase::SupportWeakCallback {
public:
    static constexpr uint32_t kErrorInternal = 1359;
    static constexpr uint32_t WM_CLIP_COMMAND = platform::kWmUser + 123;
    static constexpr uintptr_t CLIP_SET_FILE_DATA = 100;
    static constexpr uintptr_t CLIP_GET_FILE_STREAM = 101;
    static constexpr uintptr_t CLIP_GET_FILE_STREAM_DATA = 102;
    static constexpr uintptr_t CLIP_AUTO_SAVE_FILES = 103;

    struct DragDropCompleteInfo {
        uint32_t total_count = 0;
        uint32_t success_count = 0;
        std::string first_file_name;
    };
    // A peer's automatic save that could not even start here (no folder to
    // write into, the file list unreadable): what the user is shown.
    struct AutoSaveFailureInfo {
        uint32_t total_count = 0;    // the files the peer announced (0 when the list was unreadable)
        std::string first_file_name; // last component of the first file's name
        std::string folder;          // UTF-8; the folder the files were meant for (may be empty)
    };

    static constexpr uint32_t kBlockSize = 0x20000;
    // Largest format the requester reassembles, and so the most blocks it accepts.
    static constexpr uint64_t kMaxTransferBytes = 256ull << 20;
    static constexpr int32_t kMaxBlockCount = static_cast<int32_t>(kMaxTransferBytes / kBlockSize);

    // One list of descriptors: at most this many per segment, and no segment
    // larger than one IPC frame carries; a peer's list is capped in all.
    static constexpr uint32_t kMaxSegmentDescriptors = 1500;
    static constexpr size_t kMaxSegmentBytes = 360000;
    static constexpr uint32_t kMaxListDescriptors = 200000;
    // The most one range asks for and the owner answers with.
    static constexpr uint32_t kMaxRangeBytes = 0x40000;

    struct PasteStats {
        uint32_t item_count = 0;
        std::string type_string;
    };

    Clipboard();
    virtual ~Clipboard();
    Clipboard(const Clipboard &) = delete;
    Clipboard &operator=(const Clipboard &) = delete;

    Poco::BasicEvent<std::string> text_event_;
    Poco::BasicEvent<DragDropCompleteInfo, Poco::FastMutex> eventDragDropAutoSaveComplete;
    // Fired on the engine thread after the peer was told that nothing was saved.
    Poco::BasicEvent<AutoSaveFailureInfo, Poco::FastMutex> eventAutoSaveFailed;
    std::function<bool(const zq_pb::RpcRequest &, bool)> request_sender_;
    std::function<bool(const zq_pb::RpcResponse &)> response_sender_;

    // The desktop whose clipboard this engine serves (the process's by
    // default); set before the first start.
    void set_desktop(platform::DesktopClipboard *desktop) {
        desktop_ = desktop;
        converter_.setDesktop(desktop);
    }
    platform::DesktopClipboard &desktop() const { return *desktop_; }

    bool start(const std::string &role);
    bool stop();
    bool is_started() const { return started_.load(); }

    void receive_clipboard_request(int32_t request_id, const zq_pb::ClipboardRequest &request);
    // By value: a file range's bytes move on to the waiting reader.
    void receive_clipboard_response(int32_t request_id, zq_pb::ClipboardResponse response);

    void set_platform_info(int32_t local_device, int32_t peer_device, int32_t peer_client_type);
    int32_t peer_client_type() const { return peer_client_type_.load(); }

    // Local clipboard access.
    void set_clipboard_text(const std::string &text);
    bool get_clipboard_data(platform::Hwnd window, uint32_t format, std::string &out);
    std::optional<std::string> copy_data_to_global_mem(std::string bytes);
    std::optional<std::string> copy_data_to_global_mem(const std::u16string &text);
    void clear_all_formats();

    void set_window_suspended(bool suspended) { window_.set_suspended(suspended); }
    platform::Hwnd get_hwnd() const { return window_.hwnd(); }

    // Pacing of block and segment chains (20 ms) and the longest wait for the
    // peer (30 s); tests and benchmarks change them before a transfer.
    void set_block_interval_ms(uint32_t ms) { block_interval_ms_.store(ms); }
    uint32_t block_interval_ms() const { return block_interval_ms_.load(); }
    void set_peer_timeout_ms(uint32_t ms) { peer_timeout_ms_.store(ms); }
    uint32_t peer_timeout_ms() const { return peer_timeout_ms_.load(); }
    void set_data_object_factory(ClipFileDataObjectFactory factory) { data_object_factory_ = std::move(factory); }
    ClipboardConverter &converter() { return converter_; }

    bool send_request(const zq_pb::ClipboardRequest &request);
    // As send_request, with an id taken beforehand (next_request_id), so an
    // answer can be matched to it before it is sent.
    bool send_request(const zq_pb::ClipboardRequest &request, int64_t request_id);
    int64_t next_request_id() { return ++request_id_counter_; }
    // By value: a file range moves into the RPC instead of being copied.
    bool send_response(int32_t request_id, zq_pb::ClipboardResponse response);
    // Waits for the event or the stop of the current run (1359 then, and at
    // once while stopped); the event is reset afterwards either way.
    uint32_t WaitForEvent(platform::WaitEvent &event, uint32_t timeout_ms = platform::kInfinite);

    void on_data_obj_released(uint32_t obj_id);
    bool is_data_obj_active(uint32_t obj_id);

    void get_paste_type_string(const std::vector<zq_pb::ClipboardFileDescriptor> &descriptors, uint32_t task_id);
    std::optional<PasteStats> paste_stats(uint32_t task_id);

    // Files: the requester's side (called by the data object and its streams
    // on the consumer's thread) and the peer's cancel.
    uint32_t send_file_desc_request(uint32_t task_id);
    platform::HRESULT send_request_filecontents(uint32_t task_id, uint32_t list_index, uint32_t flags,
                                                uint32_t pos_high, uint32_t pos_low, uint32_t requested_len,
                                                void *buffer, uint32_t *bytes_read);
    // The same, the answer's bytes handed over in data (replaced) instead of copied.
    platform::HRESULT send_request_filecontents(uint32_t task_id, uint32_t list_index, uint32_t flags,
                                                uint32_t pos_high, uint32_t pos_low, uint32_t requested_len,
                                                std::string &data);
    bool send_file_cancel_request(uint32_t task_id);
    static std::string copy_file_desc_to_global_memory(const std::vector<zq_pb::ClipboardFileDescriptor> &descriptors);
    static zq_pb::ClipboardFileDescriptor to_wire_descriptor(const platform::FILEDESCRIPTORW &descriptor);
    // Cuts a list into segments: the number of descriptors of each.
    static std::vector<uint32_t> segment_sizes(const ClipFileDescriptor &list);

    // Drag-and-drop transfers.
    // What a drag-and-drop transfer offered the peer: whether the offer went
    // out, how many files it holds and the name the peer will report first,
    // and the items that cannot go (their files count as failed for the user;
    // when the offer did not go, every dropped path is one).
    struct DragDropOffer {
        bool sent = false;
        uint32_t offered_files = 0;
        std::u16string first_file_name;
        std::vector<ClipLeftOut> left_out;
    };
    DragDropOffer initiate_drag_drop_transfer(const std::vector<std::u16string> &paths, const std::string &dest_path,
                                              bool auto_save, bool ole_drop, double x, double y, int32_t screen_id);
    // The same on a task thread of this run: a tree of many thousand items
    // takes seconds to walk, which the window that asked must not wait for.
    // `done` runs once: there, with what was offered; or, when the engine is
    // not running or stops first (which cancels the walk and waits for it),
    // on the thread that finds it so, with an offer that did not go and every
    // path a failed item.
    void offer_drag_drop_transfer(std::vector<std::u16string> paths, std::string dest_path, bool auto_save,
                                  bool ole_drop, double x, double y, int32_t screen_id,
                                  std::function<void(const DragDropOffer &)> done);
    void report_paste_files(uint32_t task_id);

    // Runs a record of code 101 or 102 on the engine thread, or refuses it when
    // it cannot be posted (the engine thread has ended).
    void post_stream_command(uintptr_t code, std::unique_ptr<ClipStreamCommand> command);

    // A format of the peer's offer for a local paste (send_data_request and
    // the answer to it), one at a time whichever thread asks: the window's
    // render, or a reader of a file offer that carries other formats too. A
    // render asked on a thread that is inside one already is refused.
    std::optional<std::string> render_peer_format(uint32_t format) EXCLUDES(render_mutex_);
    void free_rendered_data();
    bool take_rendered_data(std::string &out);
    void send_format_list();
    // Runs `work` on the application's task thread if this engine is still
    // started then. stop() waits for a running one: once it returns, no work
    // of this engine touches the desktop or the peer, even work queued before.
    void post_engine_work(std::function<void(Clipboard &)> work, uint32_t delay_ms);
    void on_clipboard_update();
    uint32_t create_and_set_data_obj();
    bool is_file_transferring();
    // The peer's formats of the current offer other than its files' two, as
    // this desktop's ids.
    std::vector<uint32_t> formats_beside_files();
    uint32_t get_remote_format(uint32_t local_format);
    std::string make_block_key();
    void perform_auto_save_files(const std::u16string &dest_path);
    // Ends an automatic save that saved nothing: the peer gets its
    // auto_save_complete (it would wait for ever otherwise) and the user a notice.
    void fail_auto_save(const AutoSaveFailureInfo &info);
    void send_drag_drop_paste_ipc(int32_t screen_id, double x, double y);
    // Whether the engine's own data object is still what the clipboard holds.
    bool is_own_data_object_current();

private:
    friend class ClipboardWindow;

    // One run of the engine, from a start to its stop: the event its stop sets
    // and the waits on the peer that the stop ends. Each wait holds its run,
    // so the event outlives every wait on it.
    struct Run {
        explicit Run(std::unique_ptr<platform::WaitEvent> event) : stop_event(std::move(event)) {}
        const std::unique_ptr<platform::WaitEvent> stop_event;
        base::Mutex mutex;
        std::condition_variable left; // a wait of the run ended
        bool stopped GUARDED_BY(mutex) = false;
        std::multiset<std::thread::id> waiters GUARDED_BY(mutex);
    };
    // A wait on the peer, entered before its request goes out: a stop that
    // comes before the wait itself still ends it, and it never sleeps on into
    // a later run. Leaving it (its destructor) lets a stop waiting for it return.
    class RunWait {
    public:
        explicit RunWait(std::shared_ptr<Run> run) : run_(std::move(run)) {}
        ~RunWait();
        RunWait(const RunWait &) = delete;
        RunWait &operator=(const RunWait &) = delete;
        platform::WaitEvent &stop_event() const { return *run_->stop_event; }

    private:
        std::shared_ptr<Run> run_;
    };
    // A wait in the current run; none while stopped (nothing may wait then).
    std::unique_ptr<RunWait> enter_wait() EXCLUDES(run_mutex_);
    // Sets the run's stop and returns once no wait of it remains on another
    // thread (one on this thread is the caller's own, below it on the stack).
    static void end_run(Run &run);
    uint32_t wait_for_event(const RunWait &wait, platform::WaitEvent &event, uint32_t timeout_ms);
    // Asks the peer for a format and waits for its answer (the render in
    // progress holds render_mutex_); refused while another ask waits.
    uint32_t send_data_request(uint32_t format, const RunWait &wait) REQUIRES(render_mutex_);

    struct FileDescRequestInfo;
    struct FileDataRequestInfo;
    struct TransferEntry {
        uint64_t stream_id = 0;
        platform::ComPtr<platform::IStream> stream;
        bool stream_ready = false;
        std::shared_ptr<ClipFileDescriptor> descriptors;
        // The clipboard's sequence number when the list was taken from it
        // (0: not from the clipboard): only that offer's streams are its files.
        uint32_t clipboard_sequence = 0;
    };
    struct DragEntry {
        uint32_t task_id = 0;
        bool bound = false;
        TransferEntry source;
        std::shared_ptr<ClipFileDescriptor> pending;
    };
    struct CurrentDrag {
        bool active = false;
        uint32_t task_id = 0;
        TransferEntry source;
    };
    struct SegmentCursor {
        uint32_t task_id = 0;
        uint32_t segments_sent = 0;
        uint32_t start_index = 0;
        std::shared_ptr<const std::vector<uint32_t>> sizes;
    };
    friend class FileStreamCommand;

    void thread_func(Run &run);
    // Releases the per-run state of file transfers and wakes their waiters.
    void stop_transfers();
    void handle_clipboard_request(int32_t request_id, const zq_pb::ClipboardRequest &request);
    void handle_clipboard_response(int32_t request_id, zq_pb::ClipboardResponse &response);

    // Format lists, format data and blocks.
    struct BlockRecord {
        std::string block_key;
        int32_t blocks_sent = 0;
        std::string data;
        // When the next block is due: the chain keeps a cadence of one block per interval.
        std::chrono::steady_clock::time_point next_due{};
    };
    void do_send_format_list() REQUIRES(work_mutex_);
    void do_handle_format_list_request(const zq_pb::ClipboardFormatListRequest &request);
    void send_blocks(std::shared_ptr<BlockRecord> record);
    bool send_one_block(BlockRecord &record);
    // Ends the paste in progress (with or without its answer) and wakes it.
    void end_transfer_locked() REQUIRES(transfer_mutex_);
    void handle_format_list_request(int32_t request_id, const zq_pb::ClipboardFormatListRequest &request);
    void handle_format_list_response(int32_t request_id, const zq_pb::ClipboardFormatListResponse &response);
    void handle_format_data_request(int32_t request_id, const zq_pb::ClipboardFormatDataAsk &request);
    void handle_format_data_response(int32_t request_id, const zq_pb::ClipboardFormatDataConfirm &response);
    void handle_data_block(int32_t request_id, const zq_pb::ClipboardDataBlock &request);
    // Files.
    void handle_file_desc_list_request(int32_t request_id, const zq_pb::ClipboardFileDescriptorListRequest &request);
    void handle_file_desc_list_response(int32_t request_id, const zq_pb::ClipboardFileDescriptorListResponse &response);
    void handle_desc_segment_request(int32_t request_id, const zq_pb::ClipboardFileDescriptorSegment &request);
    void handle_file_contents_request(int32_t request_id, const zq_pb::ClipboardFileContentsRequest &request);
    void handle_file_contents_response(int32_t request_id, zq_pb::ClipboardFileContentsResponse &response);
    void handle_file_cancel_request(int32_t request_id, const zq_pb::ClipboardFileCancelRequest &request);
    void handle_file_cancel_response(int32_t request_id, const zq_pb::ClipboardFileCancelResponse &response);
    std::shared_ptr<FileDescRequestInfo> get_file_desc_request_info(uint32_t task_id);
    // The waiting range that the answer with this header id belongs to; none
    // (logged) for an id that no waiting range was sent with, or whose range
    // belongs to another data object.
    std::shared_ptr<FileDataRequestInfo> get_file_data_request_info(int32_t request_id, uint32_t task_id);
    void clear_broken_object(uint32_t task_id);
    // The ranges of this data object still waiting on the peer fail now: its
    // streams' readers are gone with it, and a silent peer would hold their
    // threads until the time-out.
    void fail_waiting_ranges(uint32_t task_id);
    // Takes the object off the desktop's clipboard when it is still there, and
    // ends the peer's files it offers wherever they are still listed.
    platform::HRESULT withdraw_data_object(ClipFileDataObject &object);
    void send_segments(SegmentCursor cursor);
    bool send_one_segment(SegmentCursor &cursor);
    TransferEntry *find_transfer_entry(uint32_t task_id) REQUIRES(file_source_mutex_);
    void remove_transfer_entry(uint32_t task_id) REQUIRES(file_source_mutex_);
    int32_t get_file_descriptor_info(int32_t request_id, const zq_pb::ClipboardFileContentsRequest &request,
                                     TransferEntry &source);
    void get_file_stream(int32_t request_id, const zq_pb::ClipboardFileContentsRequest &request);
    void set_file_stream(platform::ComPtr<platform::IStream> stream, int32_t request_id,
                         const zq_pb::ClipboardFileContentsRequest &request) REQUIRES(work_mutex_);
    void get_file_stream_data(int32_t request_id, const zq_pb::ClipboardFileContentsRequest &request,
                              platform::ComPtr<platform::IStream> stream, uint64_t file_size);
    bool do_get_file_contents(const std::u16string &path, char *buffer, uint64_t position, uint32_t requested_len,
                              uint32_t &count);
    // The peer's range of a local file, read and answered by a job of
    // file_reads_; refused at once when the engine is stopping.
    void read_file_range_later(int32_t request_id, const zq_pb::ClipboardFileContentsRequest &request,
                               std::u16string path) EXCLUDES(file_reads_mutex_);
    void read_file_range(int32_t request_id, const zq_pb::ClipboardFileContentsRequest &request,
                         const std::u16string &path);
    // The range's bytes move into the answer (none: an answer without data).
    void send_response_filecontents(zq_pb::ClipboardError err, int32_t request_id, uint32_t task_id, std::string data);

    platform::DesktopClipboard *desktop_;
    std::string role_;
    std::atomic<bool> started_{false};
    std::atomic<int64_t> request_id_counter_{0};
    std::atomic<int32_t> peer_client_type_{-1};
    std::atomic<uint32_t> paste_format_{0};
    ClipboardWindow window_;
    std::atomic<int32_t> local_device_{-1};
    std::atomic<int32_t> peer_device_{-1};
    base::Mutex live_ids_mutex_;
    // Id of the data object last put on the clipboard for a file offer (0: none).
    uint32_t current_data_obj_id_ GUARDED_BY(live_ids_mutex_) = 0;
    std::set<uint32_t> live_data_obj_ids_ GUARDED_BY(live_ids_mutex_);
    std::unique_ptr<QThread> work_thread_;
    base::Mutex run_mutex_;
    std::shared_ptr<Run> run_ GUARDED_BY(run_mutex_); // none while stopped
    std::string run_tag_;
    std::atomic<int64_t> block_key_counter_{0};

    base::Mutex request_mutex_;
    // One render of a peer's format at a time (render_peer_format): the
    // desktop delivers the window's renders one at a time, and a reader of a
    // mixed offer on another thread waits here for its turn. Never taken
    // twice by one thread: a render asked inside a render is refused.
    base::Mutex render_mutex_ ACQUIRED_BEFORE(transfer_mutex_);
    // The file list a descriptor request received, for its data object.
    base::Mutex rendered_mutex_;
    std::optional<std::string> rendered_data_ GUARDED_BY(rendered_mutex_);
    std::unordered_map<uint32_t, PasteStats> paste_stats_ GUARDED_BY(request_mutex_);
    std::atomic<uint32_t> block_interval_ms_{20};
    std::atomic<uint32_t> peer_timeout_ms_{30000};
    ClipboardConverter converter_;
    ClipFileDataObjectFactory data_object_factory_;
    std::shared_ptr<ClipFileDataObject> data_obj_ GUARDED_BY(live_ids_mutex_);
    // Files.
    std::unordered_map<uint32_t, std::shared_ptr<FileDescRequestInfo>> file_desc_requests_ GUARDED_BY(request_mutex_);
    // Ranges waiting for the peer, by the id of their request's header as the
    // answer brings it back: several ranges of one data object may wait at once.
    std::unordered_map<int32_t, std::shared_ptr<FileDataRequestInfo>> file_data_requests_ GUARDED_BY(request_mutex_);
    base::Mutex file_source_mutex_;
    std::unordered_map<uint32_t, TransferEntry> registry_ GUARDED_BY(file_source_mutex_);
    std::list<DragEntry> drag_entries_ GUARDED_BY(file_source_mutex_);
    CurrentDrag current_drag_ GUARDED_BY(file_source_mutex_);
    // Requester state of the one paste in progress: the key it asked with
    // (empty: none waits), the blocks under way, and the answer once whole.
    // Only the ask in progress is answered; a second ask is refused while one
    // waits, never put in its place.
    base::Mutex transfer_mutex_;
    std::string asked_key_ GUARDED_BY(transfer_mutex_);
    std::string data_buffer_ GUARDED_BY(transfer_mutex_);
    std::string block_key_ GUARDED_BY(transfer_mutex_);
    int32_t remaining_blocks_ GUARDED_BY(transfer_mutex_) = 0;
    int32_t next_block_id_ GUARDED_BY(transfer_mutex_) = 1;
    std::optional<std::string> answer_ GUARDED_BY(transfer_mutex_);
    // Set when the ask in progress ends; made by each start. A paste holds
    // its own reference while it waits.
    std::shared_ptr<platform::WaitEvent> data_event_ GUARDED_BY(transfer_mutex_);
    std::atomic<bool> format_list_pending_{false};
    std::atomic<bool> format_list_resend_{false};
    // Held by the engine's work on the task thread (what REQUIRES it runs only
    // as that work); recursive, since a send from that work may end the session
    // and stop the engine on the same thread.
    base::RecursiveMutex work_mutex_;
    // This run's automatic saves (one per peer drop): made by start, posted to
    // on the engine thread, cancelled and waited for by stop.
    static MultiTask::JobPool &auto_save_pool();
    std::unique_ptr<MultiTask::JobGroup> auto_saves_;
    // This run's drag-and-drop offers being made, one at a time in order:
    // made by start, cancelled and waited for by stop.
    std::unique_ptr<MultiTask::JobGroup> drag_offers_;
    // This run's reads of local files for the peer, one at a time in order:
    // made by start, cancelled and waited for by stop. Never read on the
    // thread that delivers the peer's messages: a file of the peer's own
    // mount (a file manager copied it out of there) is read through the
    // peer, whose answer that very thread delivers.
    base::Mutex file_reads_mutex_;
    std::shared_ptr<MultiTask::JobGroup> file_reads_ GUARDED_BY(file_reads_mutex_);
    DragDropOffer make_drag_drop_offer(const std::vector<std::u16string> &paths, const std::string &dest_path,
                                       bool auto_save, bool ole_drop, double x, double y, int32_t screen_id,
                                       const std::function<bool()> &cancelled);
};
