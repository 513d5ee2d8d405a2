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
// the window, delayed rendering and waiting pastes run on the engine thread;
// incoming messages arrive on one delivery thread at a time. Every task posted
// to another thread holds a weak reference and does nothing once the engine is gone.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <Poco/BasicEvent.h>
#include <QThread>

#include "clipboard.pb.h"
#include "modules/coreapp/control/model/clipboard/clipboard_converter.h"
#include "modules/coreapp/control/model/clipboard/clipboard_window.h"
#include "platform/emulated_clipboard.h"
#include "platform/wait_objects.h"
#include "rpc_main.pb.h"
#include "xbase/weak_callback.h"

// What the peer's automatic save reported.
struct ClipDragDropAction {
    bool is_auto_save = false;
    std::u16string dest_path;
    bool is_ole_drop = false;
    double target_x = 0;
    double target_y = 0;
    int32_t screen_id = 0;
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
std::mutex &clipboard_process_mutex();

// The object a file offer puts on the clipboard (its OLE data object).
class ClipFileDataObject {
public:
    virtual ~ClipFileDataObject() = default;
    virtual uint32_t id() const = 0;
    // OleSetClipboard: puts the object on the desktop's clipboard; the
    // clipboard keeps its own reference.
    virtual bool set_on_clipboard(platform::EmulatedClipboard &desktop) = 0;
};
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

    static constexpr uint32_t kBlockSize = 0x20000;
    // Largest format the requester reassembles, and so the most blocks it accepts.
    static constexpr uint64_t kMaxTransferBytes = 256ull << 20;
    static constexpr int32_t kMaxBlockCount = static_cast<int32_t>(kMaxTransferBytes / kBlockSize);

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
    std::function<bool(const zq_pb::RpcRequest &, bool)> request_sender_;
    std::function<bool(const zq_pb::RpcResponse &)> response_sender_;

    // The desktop whose clipboard this engine serves (the process's by
    // default); set before the first start.
    void set_desktop(platform::EmulatedClipboard *desktop) {
        desktop_ = desktop;
        converter_.setDesktop(desktop);
    }
    platform::EmulatedClipboard &desktop() const { return *desktop_; }

    bool start(const std::string &role);
    bool stop();
    bool is_started() const { return started_.load(); }

    void receive_clipboard_request(int32_t request_id, const zq_pb::ClipboardRequest &request);
    void receive_clipboard_response(int32_t request_id, const zq_pb::ClipboardResponse &response);

    void set_platform_info(int32_t local_device, int32_t peer_device, int32_t peer_client_type);
    int32_t peer_client_type() const { return peer_client_type_.load(); }

    // Local clipboard access.
    void set_clipboard_text(const std::string &text);
    bool get_clipboard_data(platform::Hwnd window, uint32_t format, std::string &out);
    std::optional<std::string> copy_data_to_global_mem(const std::string &bytes);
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
    bool send_response(int32_t request_id, const zq_pb::ClipboardResponse &response);
    uint32_t WaitForEvent(platform::WaitEvent &event, uint32_t timeout_ms = platform::kInfinite);

    void on_data_obj_released(uint32_t obj_id);
    bool is_data_obj_active(uint32_t obj_id);

    void get_paste_type_string(const std::vector<zq_pb::ClipboardFileDescriptor> &descriptors, uint32_t task_id);
    std::optional<PasteStats> paste_stats(uint32_t task_id);

    // Runs a record of code 101 or 102 on the engine thread, or refuses it when
    // it cannot be posted (the engine thread has ended).
    void post_stream_command(uintptr_t code, std::unique_ptr<ClipStreamCommand> command);

    // Called by the window on the engine thread.
    uint32_t send_data_request(uint32_t format);
    void free_rendered_data();
    bool take_rendered_data(std::string &out);
    void send_format_list();
    void on_clipboard_update();
    uint32_t create_and_set_data_obj();
    bool is_file_transferring();
    uint32_t get_remote_format(uint32_t local_format);
    std::string make_block_key();
    void perform_auto_save_files(const std::u16string &dest_path);
    void send_drag_drop_paste_ipc(int32_t screen_id, double x, double y);
    // Whether the engine's own data object is still what the clipboard holds.
    bool is_own_data_object_current();

private:
    friend class ClipboardWindow;

    void thread_func();
    // Releases the per-run state of file transfers and wakes their waiters.
    void stop_transfers();
    void handle_clipboard_request(int32_t request_id, const zq_pb::ClipboardRequest &request);
    void handle_clipboard_response(int32_t request_id, const zq_pb::ClipboardResponse &response);

    // Format lists, format data and blocks.
    struct BlockRecord {
        std::string block_key;
        int32_t blocks_sent = 0;
        std::string data;
    };
    void do_send_format_list();
    void do_handle_format_list_request(const zq_pb::ClipboardFormatListRequest &request);
    void send_blocks(std::shared_ptr<BlockRecord> record);
    bool send_one_block(BlockRecord &record);
    // Ends the paste in progress (with or without rendered data) and wakes it.
    void end_transfer_locked();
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
    void handle_file_contents_response(int32_t request_id, const zq_pb::ClipboardFileContentsResponse &response);
    void handle_file_cancel_request(int32_t request_id, const zq_pb::ClipboardFileCancelRequest &request);
    void handle_file_cancel_response(int32_t request_id, const zq_pb::ClipboardFileCancelResponse &response);

    platform::EmulatedClipboard *desktop_;
    std::string role_;
    std::atomic<bool> started_{false};
    std::atomic<int64_t> request_id_counter_{0};
    std::atomic<int32_t> peer_client_type_{-1};
    std::atomic<uint32_t> paste_format_{0};
    ClipboardWindow window_;
    // Id of the data object last put on the clipboard for a file offer (0: none).
    uint32_t current_data_obj_id_ = 0; // guarded by live_ids_mutex_
    std::atomic<int32_t> local_device_{-1};
    std::atomic<int32_t> peer_device_{-1};
    std::mutex live_ids_mutex_;
    std::set<uint32_t> live_data_obj_ids_;
    std::unique_ptr<QThread> work_thread_;
    std::unique_ptr<platform::WaitEvent> stop_event_;
    std::string run_tag_;
    std::atomic<int64_t> block_key_counter_{0};

    std::mutex request_mutex_;
    std::mutex rendered_mutex_;
    std::optional<std::string> rendered_data_;
    std::unordered_map<uint32_t, PasteStats> paste_stats_;
    std::unique_ptr<platform::WaitEvent> data_event_;
    std::atomic<uint32_t> block_interval_ms_{20};
    std::atomic<uint32_t> peer_timeout_ms_{30000};
    ClipboardConverter converter_;
    ClipFileDataObjectFactory data_object_factory_;
    std::shared_ptr<ClipFileDataObject> data_obj_; // released once on the clipboard
    // Requester state of the one paste in progress.
    std::mutex transfer_mutex_;
    std::string asked_key_;
    std::string data_buffer_;
    std::string block_key_;
    int32_t remaining_blocks_ = 0;
    int32_t next_block_id_ = 1;
    std::atomic<bool> format_list_pending_{false};
    std::atomic<bool> format_list_resend_{false};
};
