// Format lists and format data (filled in with the format exchange).
#include "base/log/log.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"

void Clipboard::handle_format_list_request(int32_t request_id, const zq_pb::ClipboardFormatListRequest &) {
    zq_pb::ClipboardResponse response;
    response.mutable_format_list_response();
    send_response(request_id, response);
}

void Clipboard::handle_format_list_response(int32_t request_id, const zq_pb::ClipboardFormatListResponse &) {
    LOG_INFO(LogModule::Clipboard) << "format list response, req_id=" << request_id;
}

void Clipboard::handle_format_data_request(int32_t request_id, const zq_pb::ClipboardFormatDataAsk &request) {
    zq_pb::ClipboardResponse response;
    response.mutable_format_data_confirm()->set_err(zq_pb::CB_FAILED);
    response.mutable_format_data_confirm()->set_block_key(request.block_key());
    send_response(request_id, response);
}

void Clipboard::handle_format_data_response(int32_t, const zq_pb::ClipboardFormatDataConfirm &) {}

void Clipboard::handle_data_block(int32_t request_id, const zq_pb::ClipboardDataBlock &request) {
    zq_pb::ClipboardResponse response;
    auto *confirm = response.mutable_data_block_confirm();
    confirm->set_block_key(request.block_key());
    confirm->set_block_id(request.block_id());
    confirm->set_err(zq_pb::CB_FAILED);
    send_response(request_id, response);
}

uint32_t Clipboard::send_data_request(uint32_t format) {
    paste_format_.store(format);
    return kErrorInternal;
}

void Clipboard::free_rendered_data() {
    std::lock_guard<std::mutex> lock(rendered_mutex_);
    rendered_data_.reset();
}

bool Clipboard::take_rendered_data(std::string &out) {
    std::lock_guard<std::mutex> lock(rendered_mutex_);
    if (!rendered_data_) {
        return false;
    }
    out = std::move(*rendered_data_);
    rendered_data_.reset();
    return true;
}

void Clipboard::send_format_list() {}

void Clipboard::on_clipboard_update() {}

void Clipboard::create_and_set_data_obj() {}

bool Clipboard::is_own_data_object_current() {
    return false;
}
