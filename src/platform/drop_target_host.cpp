/*
 * Turns Qt drag events on a window into calls on a COM-style drop target. registerDragDrop() hangs
 * an adapter on the window as child and event filter; the adapter wraps the event's MIME data in a
 * data object, calls the target and turns the effect it answers into accept or ignore. The
 * window's child list is the only record of a registration, so registering twice and revoking
 * without one are both detected by searching it.
 */
#include "platform/drop_target_host.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QObject>
#include <QString>

#include <spdlog/spdlog.h>

#include "platform/clipboard/emulated_clipboard.h"
#include "platform/clipboard/file_uris.h"
#include "platform/shell_formats.h"

namespace platform {
namespace {

// Offers a drag's files in a single format, CF_HDROP in global memory. The paths are extracted in
// the constructor and the MIME pointer is not kept, so an object that a target holds on to does
// not depend on the event's data.
class MimeDataObject : public ComObject<IDataObject> {
public:
    explicit MimeDataObject(const QMimeData *mime) {
        if (!mime || !mime->hasUrls()) {
            return;
        }
        // The list's own bytes, read by the clipboard's file-list rules: the
        // parsed URLs would carry U+FFFD for a byte that is not UTF-8 (another
        // file, or none), and "..", "." or an empty element would reach the
        // peer as a file of that name.
        const QByteArray list = mime->data(QString::fromLatin1(kUriListTarget));
        FileUriParse parse = parseUriList(std::string(list.constData(), static_cast<size_t>(list.size())));
        for (const std::string &reason : parse.refused) {
            if (auto logger = spdlog::default_logger()) {
                logger->warn("[CLIPBOARD] [drop_target_host.cpp] [MimeDataObject] drop: refused {}", reason);
            }
        }
        paths_ = std::move(parse.paths);
    }
    HRESULT QueryInterface(const Iid &iid, void **out) override {
        return queryInterfaceOf<IDataObject>(this, iid, out, IID_IDataObject);
    }
    HRESULT GetData(const FORMATETC *format, STGMEDIUM *medium) override {
        if (!format || !medium) {
            return E_INVALIDARG;
        }
        // The same test answers both calls, so GetData() delivers exactly what QueryGetData()
        // promises and leaves the medium untouched when it refuses.
        const HRESULT hr = QueryGetData(format);
        if (hr != S_OK) {
            return hr;
        }
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = encodeDropFiles(paths_);
        return S_OK;
    }
    HRESULT GetDataHere(const FORMATETC *, STGMEDIUM *) override { return E_NOTIMPL; }
    HRESULT QueryGetData(const FORMATETC *format) override {
        if (!format) {
            return E_INVALIDARG;
        }
        // tymed is a bit mask, so a request that lists other media besides global memory still
        // matches. With no usable path the format is refused, and the target sees a drag without
        // files, not an empty list.
        return format->cfFormat == kCfHdrop && (format->tymed & TYMED_HGLOBAL) != 0 && !paths_.empty() ? S_OK
                                                                                                       : DV_E_FORMATETC;
    }
    HRESULT GetCanonicalFormatEtc(const FORMATETC *, FORMATETC *) override { return E_NOTIMPL; }
    HRESULT SetData(const FORMATETC *, STGMEDIUM *, bool) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(uint32_t, IEnumFORMATETC **out) override {
        if (out) {
            *out = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT DAdvise(const FORMATETC *, uint32_t, IUnknown *, uint32_t *) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT DUnadvise(uint32_t) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT EnumDAdvise(IUnknown **) override { return OLE_E_ADVISENOTSUPPORTED; }

private:
    std::vector<std::u16string> paths_;
};

// Lives as a child of the window, so it goes with it (and releases the target).
class DropAdapter : public QObject {
public:
    DropAdapter(IDropTarget *target, QObject *window) : QObject(window), target_(target) {
        // adapterOf() finds the adapter by this name, so the two strings must stay equal.
        setObjectName(QStringLiteral("platform-drop-target"));
        window->installEventFilter(this);
        window->setProperty("acceptDrops", true);
    }

    bool eventFilter(QObject *, QEvent *event) override {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop: {
            // Qt derives the enter and move events from QDropEvent, so one cast serves all three
            // cases.
            auto *drag = static_cast<QDropEvent *>(event);
            const QPoint global = drag->pos();
            const POINTL point{global.x(), global.y()};
            uint32_t effect = DROPEFFECT_NONE;
            if (event->type() == QEvent::DragMove) {
                // DragOver() carries no data object: a target that needs the files during the move
                // must remember them from DragEnter().
                target_->DragOver(0, point, &effect);
            } else {
                // Built anew for enter and for drop, and the adapter's reference ends with this
                // block; a target that wants the object longer must take its own.
                ComPtr<IDataObject> data = ComPtr<IDataObject>::adopt(new MimeDataObject(drag->mimeData()));
                if (event->type() == QEvent::DragEnter) {
                    target_->DragEnter(data.get(), 0, point, &effect);
                } else {
                    target_->Drop(data.get(), 0, point, &effect);
                }
            }
            // The effect starts as none, so a target that leaves it alone refuses the drag. Just a
            // plain copy accepts; a move or a combination of effects is ignored.
            if (effect == DROPEFFECT_COPY) {
                drag->setDropAction(Qt::CopyAction);
                drag->accept();
            } else {
                drag->ignore();
            }
            // The event stops here, so the window's own drag handlers do not see it as well.
            return true;
        }
        case QEvent::DragLeave:
            target_->DragLeave();
            return true;
        default:
            return false;
        }
    }

private:
    ComPtr<IDropTarget> target_;
};

// DropAdapter declares no Q_OBJECT, so the type alone would match any QObject child and the name
// does the selecting. Only direct children count, or an adapter on a nested widget would pass for
// the window's own.
DropAdapter *adapterOf(QObject *window) {
    return window->findChild<DropAdapter *>(QStringLiteral("platform-drop-target"), Qt::FindDirectChildrenOnly);
}

} // namespace

HRESULT registerDragDrop(NativeWindow window, IDropTarget *target) {
    if (!target) {
        return E_INVALIDARG;
    }
    if (!isWindowAlive(window)) {
        return DRAGDROP_E_INVALIDHWND;
    }
    auto *object = static_cast<QObject *>(window);
    if (adapterOf(object)) {
        return DRAGDROP_E_ALREADYREGISTERED;
    }
    // Not leaked: the window is its parent and deletes it.
    new DropAdapter(target, object);
    return S_OK;
}

HRESULT revokeDragDrop(NativeWindow window) {
    if (!isWindowAlive(window)) {
        return DRAGDROP_E_INVALIDHWND;
    }
    auto *object = static_cast<QObject *>(window);
    DropAdapter *adapter = adapterOf(object);
    if (!adapter) {
        return DRAGDROP_E_NOTREGISTERED;
    }
    object->removeEventFilter(adapter);
    // Deleted at once, not later, so the target is released before the call returns and the window
    // can be registered again immediately.
    delete adapter;
    return S_OK;
}

IDataObject *createMimeDataObject(const QMimeData *mime) {
    return new MimeDataObject(mime);
}

} // namespace platform
