// Drag-and-drop transfers: starting one towards the peer, and the peer's
// automatic save or drop on this side.
#include "base/log/log.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"

void Clipboard::initiate_drag_drop_transfer(const std::vector<std::u16string> &, const std::string &, bool, bool,
                                            double, double, int32_t) {}

void Clipboard::perform_auto_save_files(const std::u16string &) {
    LOG_INFO(LogModule::Clipboard) << "automatic saving is not available";
}

void Clipboard::send_drag_drop_paste_ipc(int32_t, double, double) {}

void Clipboard::report_paste_files(uint32_t) {}
