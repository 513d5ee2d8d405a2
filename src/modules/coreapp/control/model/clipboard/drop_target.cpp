/*
 * Answers the OLE drag calls for one window and turns a CF_HDROP drop into a list of paths for a
 * callback. DragEnter inspects the data and keeps the answer in has_files_, which DragOver and
 * Drop combine with accept_files_; DragLeave and a Drop that reads the data reset it. Register
 * leaves one reference with the caller and Revoke gives it back, so the two belong in pairs.
 */
#include "modules/coreapp/control/model/clipboard/drop_target.h"

#include <new>

#include "base/log/log.h"
#include "platform/drop_target_host.h"
#include "platform/clipboard/desktop_clipboard.h"
#include "platform/shell_formats.h"

namespace {

// Shared by DragEnter and Drop, so that the format asked about is exactly the one fetched later;
// -1 means the whole content.
platform::FORMATETC hdrop_format() {
    return platform::FORMATETC{platform::kCfHdrop, std::nullopt, platform::DVASPECT_CONTENT, -1,
                               platform::TYMED_HGLOBAL};
}

} // namespace

// The two early returns leave *out as it was. The caller should start it at null, because Revoke
// releases whatever it finds there.
platform::HRESULT DropTarget::Register(platform::NativeWindow window, DropFunction on_drop, DropTarget **out) {
    if (!window || !out) {
        return platform::E_INVALIDARG;
    }
    auto *target = new (std::nothrow) DropTarget(std::move(on_drop));
    if (!target) {
        return platform::E_OUTOFMEMORY;
    }
    const platform::HRESULT hr = platform::registerDragDrop(window, target);
    if (hr != platform::S_OK) {
        LOG_ERROR(LogModule::Clipboard) << "RegisterDragDrop failed, hr=" << hr;
        // The destructor is protected, so giving up the reference is the way to free the target.
        target->Release();
        *out = nullptr;
        return hr;
    }
    *out = target;
    LOG_INFO(LogModule::Clipboard) << "RegisterDragDrop succeeded for hwnd=" << window;
    return platform::S_OK;
}

// The window is unregistered before the caller's reference goes. Clearing the pointer keeps a
// second call from releasing twice, and a null window skips only the unregistering.
void DropTarget::Revoke(platform::NativeWindow window, DropTarget **target) {
    if (window) {
        platform::revokeDragDrop(window);
        LOG_INFO(LogModule::Clipboard) << "RevokeDragDrop for hwnd=" << window;
    }
    if (target && *target) {
        (*target)->Release();
        *target = nullptr;
    }
}

platform::HRESULT DropTarget::QueryInterface(const platform::Iid &iid, void **out) {
    if (!out) {
        return platform::E_INVALIDARG;
    }
    return platform::queryInterfaceOf<platform::IDropTarget>(this, iid, out, platform::IID_IDropTarget);
}

platform::HRESULT DropTarget::DragEnter(platform::IDataObject *data, uint32_t, platform::POINTL, uint32_t *effect) {
    const platform::FORMATETC format = hdrop_format();
    // Asks whether the format is offered without fetching it; null data counts as no files.
    has_files_ = data && data->QueryGetData(&format) == platform::S_OK;
    if (has_files_ && accept_files_) {
        *effect = platform::DROPEFFECT_COPY;
        LOG_INFO(LogModule::Clipboard) << "DragEnter: accepting CF_HDROP (feature enabled)";
    } else {
        *effect = platform::DROPEFFECT_NONE;
        if (has_files_) {
            LOG_INFO(LogModule::Clipboard) << "DragEnter: has CF_HDROP but feature disabled, rejecting drop";
        }
    }
    // Reports whether the drag has files, not whether they are accepted: with accept_files_ off it
    // still passes true.
    if (on_drag_enter_) {
        on_drag_enter_(has_files_);
    }
    return platform::S_OK;
}

// This call carries no data object, hence the remembered has_files_. A change of accept_files_ in
// mid-drag shows at the next move.
platform::HRESULT DropTarget::DragOver(uint32_t, platform::POINTL, uint32_t *effect) {
    *effect = has_files_ && accept_files_ ? platform::DROPEFFECT_COPY : platform::DROPEFFECT_NONE;
    return platform::S_OK;
}

// OLE ends a drag with either this or Drop, so on_drag_leave_ does not fire after a drop.
platform::HRESULT DropTarget::DragLeave() {
    has_files_ = false;
    if (on_drag_leave_) {
        on_drag_leave_();
    }
    return platform::S_OK;
}

platform::HRESULT DropTarget::Drop(platform::IDataObject *data, uint32_t, platform::POINTL point, uint32_t *effect) {
    // A refused target takes nothing, whatever the last answer was.
    if (!has_files_ || !data || !accept_files_) {
        *effect = platform::DROPEFFECT_NONE;
        return platform::S_OK;
    }
    // Copy is reported only once the list could be read.
    *effect = platform::DROPEFFECT_NONE;
    const platform::FORMATETC format = hdrop_format();
    platform::STGMEDIUM medium;
    const platform::HRESULT hr = data->GetData(&format, &medium);
    if (hr != platform::S_OK) {
        LOG_ERROR(LogModule::Clipboard) << "GetData failed, hr=" << hr;
        platform::releaseStgMedium(&medium);
        has_files_ = false;
        // The failure reaches the source as an effect of none, not as an error code.
        return platform::S_OK;
    }
    const auto paths = medium.hGlobal ? platform::decodeDropFiles(*medium.hGlobal) : std::nullopt;
    // The paths are already decoded, so the medium can go before they are used.
    platform::releaseStgMedium(&medium);
    if (!paths) {
        LOG_ERROR(LogModule::Clipboard) << "GlobalLock failed";
        has_files_ = false;
        return platform::S_OK;
    }
    *effect = platform::DROPEFFECT_COPY;
    LOG_INFO(LogModule::Clipboard) << "file count=" << paths->size();
    std::vector<std::u16string> list;
    for (const auto &path : *paths) {
        if (!path.empty()) {
            list.push_back(path);
        }
    }
    // Empty names were left out: of "a", "", "b" the callback gets two, though the count logged
    // above is three. If none remain it is not called, yet the effect stays copy.
    if (!list.empty() && on_drop_) {
        LOG_INFO(LogModule::Clipboard) << "invoking callback with " << list.size() << " files";
        on_drop_(list, point);
    }
    has_files_ = false;
    return platform::S_OK;
}
