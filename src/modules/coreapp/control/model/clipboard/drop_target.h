#pragma once

// A drop target that takes files dragged from the shell: it tells whether a
// drag carries files, answers copy or none, and hands the dropped paths to its
// owner.
//
//   DropTarget *target = nullptr;
//   if (DropTarget::Register(window, [](const std::vector<std::u16string> &paths, platform::POINTL) { ... },
//                            &target) == platform::S_OK) {
//       target->accept_files_ = supported;
//   }
//   ...
//   DropTarget::Revoke(window, &target);
//
// Threading rule: called on the thread that registered the window, one call
// at a time; only the reference count is atomic.
#include <functional>
#include <string>
#include <vector>

#include "platform/com_object.h"
#include "platform/native_window.h"
#include "platform/ole.h"

class DropTarget : public platform::ComObject<platform::IDropTarget> {
public:
    using DropFunction = std::function<void(const std::vector<std::u16string> &, platform::POINTL)>;

    static platform::HRESULT Register(platform::NativeWindow window, DropFunction on_drop, DropTarget **out);
    static void Revoke(platform::NativeWindow window, DropTarget **target);

    platform::HRESULT QueryInterface(const platform::Iid &iid, void **out) override;
    platform::HRESULT DragEnter(platform::IDataObject *data, uint32_t key_state, platform::POINTL point,
                                uint32_t *effect) override;
    platform::HRESULT DragOver(uint32_t key_state, platform::POINTL point, uint32_t *effect) override;
    platform::HRESULT DragLeave() override;
    platform::HRESULT Drop(platform::IDataObject *data, uint32_t key_state, platform::POINTL point,
                           uint32_t *effect) override;

    bool has_files_ = false;
    bool accept_files_ = true;
    DropFunction on_drop_;
    std::function<void(bool)> on_drag_enter_;
    std::function<void()> on_drag_leave_;

    explicit DropTarget(DropFunction on_drop) : on_drop_(std::move(on_drop)) {}

protected:
    ~DropTarget() override = default;
};
