// File descriptor lists, file contents and automatic saving (filled in with the file transfers).
#include "base/log/log.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"

namespace {

zq_pb::ClipboardResponse failed_file_response(zq_pb::ClipboardRequest::WhichCase which, uint32_t task_id) {
    zq_pb::ClipboardResponse response;
    switch (which) {
    case zq_pb::ClipboardRequest::kFileDescListRequest:
        response.mutable_file_desc_list_response()->set_task_id(task_id);
        response.mutable_file_desc_list_response()->set_err(zq_pb::CB_FAILED);
        break;
    case zq_pb::ClipboardRequest::kFileContentsRequest:
        response.mutable_file_contents_response()->set_task_id(task_id);
        response.mutable_file_contents_response()->set_err(zq_pb::CB_FAILED);
        break;
    case zq_pb::ClipboardRequest::kCancelRequest:
        response.mutable_cancel_response()->set_task_id(task_id);
        response.mutable_cancel_response()->set_err(zq_pb::CB_FAILED);
        break;
    default:
        response.mutable_desc_segment_confirm()->set_task_id(task_id);
        response.mutable_desc_segment_confirm()->set_err(zq_pb::CB_FAILED);
        break;
    }
    return response;
}

} // namespace

void Clipboard::handle_file_desc_list_request(int32_t request_id,
                                              const zq_pb::ClipboardFileDescriptorListRequest &request) {
    send_response(request_id, failed_file_response(zq_pb::ClipboardRequest::kFileDescListRequest, request.task_id()));
}

void Clipboard::handle_file_desc_list_response(int32_t, const zq_pb::ClipboardFileDescriptorListResponse &) {}

void Clipboard::handle_desc_segment_request(int32_t request_id, const zq_pb::ClipboardFileDescriptorSegment &request) {
    send_response(request_id, failed_file_response(zq_pb::ClipboardRequest::kDescSegment, request.task_id()));
}

void Clipboard::handle_file_contents_request(int32_t request_id, const zq_pb::ClipboardFileContentsRequest &request) {
    send_response(request_id, failed_file_response(zq_pb::ClipboardRequest::kFileContentsRequest, request.task_id()));
}

void Clipboard::handle_file_contents_response(int32_t, const zq_pb::ClipboardFileContentsResponse &) {}

void Clipboard::handle_file_cancel_request(int32_t request_id, const zq_pb::ClipboardFileCancelRequest &request) {
    send_response(request_id, failed_file_response(zq_pb::ClipboardRequest::kCancelRequest, request.task_id()));
}

void Clipboard::handle_file_cancel_response(int32_t, const zq_pb::ClipboardFileCancelResponse &) {}

void Clipboard::stop_transfers() {}

void Clipboard::perform_auto_save_files(const std::u16string &) {
    LOG_INFO(LogModule::Clipboard) << "automatic saving is not available";
}

void Clipboard::send_drag_drop_paste_ipc(int32_t, double, double) {}
