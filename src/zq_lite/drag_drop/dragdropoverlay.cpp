/*
 * Paints the drop area and turns the callbacks of a registered drop target into Qt signals.
 * prepare() has to receive the window handle before any drop can arrive, because that is where the
 * target is registered. From then on, enter, leave and drop callbacks move a three-value drag
 * state, each change of it schedules a repaint, and paintEvent() picks frame, picture and caption
 * from it. The supported flag is kept here and mirrored into the target, and it decides which
 * state an entering file drag leads to.
 */
#include "zq_lite/drag_drop/dragdropoverlay.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "base/log/log.h"
#include "modules/coreapp/control/model/clipboard/drop_target.h"
#include "orvo_guest/uikit/newui/image_prefix.h"
#include "zq_lite/drag_drop/dragdroplogo.h"

DragDropOverlay::DragDropOverlay(const NotifyCenter::NotifyBoxInfo &, QWidget *parent)
    : NotifyCenter::NotifyContentBase(parent) {
    // The size is fixed because paintEvent() draws at absolute coordinates worked out for 364 x
    // 201.
    setFixedSize(364, 201);
    normalPixmap_ = QPixmap(QString(UiKit::kImagePrefix) + "drag/drag_normal.png");
    notSupportPixmap_ = QPixmap(QString(UiKit::kImagePrefix) + "drag/drag_not_support.png");
    logoPixmap_ = renderDragDropLogo();
    if (normalPixmap_.isNull()) {
        LOG_WARN(LogModule::DragDrop) << "Failed to load drag_normal.png from resources";
    }
}

DragDropOverlay::~DragDropOverlay() {
    revokeOleDropTarget();
}

bool DragDropOverlay::isSameNotify(const NotifyCenter::NotifyBoxInfo &info) {
    return info.notifyBoxType == NotifyCenter::kNotifyDragDropOverlay;
}

void DragDropOverlay::prepare(platform::NativeWindow handle) {
    if (!handle) {
        LOG_ERROR(LogModule::DragDrop) << "DragDropOverlay::prepare() called with null HWND";
        return;
    }
    windowHandle_ = handle;
    // The message filter of the window's integrity level has no counterpart here.
    initOleDropTarget(handle);
    LOG_INFO(LogModule::DragDrop) << "DragDropOverlay prepared, frameHwnd=" << handle;
}

void DragDropOverlay::initOleDropTarget(platform::NativeWindow handle) {
    if (dropTarget_ || !handle) {
        return;
    }
    // The callback captures this overlay, so the target must be revoked before the overlay goes;
    // the destructor does that.
    const platform::HRESULT hr = DropTarget::Register(
        handle, [this](const std::vector<std::u16string> &paths, platform::POINTL) { onDrop(paths); }, &dropTarget_);
    if (hr < 0) {
        LOG_ERROR(LogModule::DragDrop) << "DropTarget::Register failed, hr=" << hr;
        dropTarget_ = nullptr;
        return;
    }
    // setSupported() may have run before there was a target, when it could only store the flag;
    // the stored value is handed over here.
    dropTarget_->accept_files_ = supported_;
    dropTarget_->on_drag_enter_ = [this](bool hasFiles) { onOleDragEnter(hasFiles); };
    dropTarget_->on_drag_leave_ = [this] { onOleDragLeave(); };
}

void DragDropOverlay::revokeOleDropTarget() {
    if (dropTarget_ && windowHandle_) {
        // The callbacks name this overlay: they go before it does.
        dropTarget_->on_drop_ = nullptr;
        dropTarget_->on_drag_enter_ = nullptr;
        dropTarget_->on_drag_leave_ = nullptr;
        DropTarget::Revoke(windowHandle_, &dropTarget_);
        windowHandle_ = nullptr;
    }
}

void DragDropOverlay::setSupported(bool supported) {
    supported_ = supported;
    if (dropTarget_) {
        dropTarget_->accept_files_ = supported;
    }
}

void DragDropOverlay::setDragState(DragState state) {
    if (state == dragState_) {
        return;
    }
    dragState_ = state;
    update();
}

// A drag without files changes nothing. An unsupported one changes the picture but emits no
// dragEnteredOverlay(), although leaving emits dragLeftOverlay() in either case.
void DragDropOverlay::onOleDragEnter(bool hasFiles) {
    if (!hasFiles) {
        return;
    }
    if (supported_) {
        setDragState(kDragAccept);
        emit dragEnteredOverlay();
    } else {
        setDragState(kDragNotSupport);
    }
}

void DragDropOverlay::onOleDragLeave() {
    setDragState(kDragIdle);
    emit dragLeftOverlay();
}

void DragDropOverlay::onDrop(const std::vector<std::u16string> &paths) {
    QStringList list;
    for (const auto &path : paths) {
        list << QString::fromStdU16String(path);
    }
    LOG_INFO(LogModule::DragDrop) << "Files dropped on overlay: count=" << list.size();
    // Back to idle before the signal, so a directly connected slot already finds the drag
    // finished; this path emits no dragLeftOverlay().
    setDragState(kDragIdle);
    emit filesDropped(list);
}

void DragDropOverlay::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    if (!logoPixmap_.isNull()) {
        painter.drawPixmap(QRect(12, 6, 94, 32), logoPixmap_);
    }
    // The half-pixel origin centres the 1-pixel pen on whole pixels, which keeps the straight
    // edges sharp under antialiasing.
    const QRectF frame(16.5, 45.5, 329, 139);
    if (dragState_ == kDragAccept) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 8));
        painter.drawRoundedRect(frame, 4, 4);
        // save() and restore() confine the clip to the glow. If it stayed set, the blue border
        // drawn afterwards would lose the outer half of its line.
        painter.save();
        QPainterPath clip;
        clip.addRoundedRect(frame, 4, 4);
        painter.setClipPath(clip);
        painter.setBrush(Qt::NoBrush);
        // Ten nested 1-pixel outlines make a glow that fades inwards. At k = 0 the inset is 0.5,
        // alpha 127 and radius 3.85; at k = 9 they are 9.5, 13 (12.7 rounded) and 1.15.
        for (int k = 0; k < 10; ++k) {
            const double c = k + 0.5;
            const int alpha = static_cast<int>(std::lround((1270 - 127 * k) / 10.0));
            painter.setPen(QPen(QColor(189, 225, 255, alpha), 1));
            const double radius = std::max(4 - 0.3 * c, 0.0);
            painter.drawRoundedRect(QRectF(16.5 + c, 45.5 + c, 329 - 2 * c, 139 - 2 * c), radius, radius);
        }
        painter.restore();
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(58, 123, 252, 255), 1));
        painter.drawRoundedRect(frame, 4, 4);
    } else {
        painter.setBrush(QColor(0, 0, 0, 8));
        painter.setPen(QPen(QColor(0, 0, 0, 26), 1));
        painter.drawRoundedRect(frame, 4, 4);
    }
    // Idle and accept share the normal picture; only the frame tells them apart. The picture is
    // centred across the widget: 142 + 80 / 2 = 182, half of 364.
    const QPixmap &image = dragState_ == kDragNotSupport ? notSupportPixmap_ : normalPixmap_;
    if (!image.isNull()) {
        painter.drawPixmap(QRect(142, 55, 80, 80), image);
    }
    QFont font(QStringLiteral("Microsoft YaHei UI"));
    font.setPixelSize(14);
    font.setWeight(50);
    painter.setFont(font);
    painter.setPen(QColor(0, 0, 0, 89));
    const QString caption = dragState_ == kDragNotSupport ? QStringLiteral("暂不支持拖拽发送文件，请先更新主控端")
                                                          : QStringLiteral("拖拽到此处直接发送给主控端");
    painter.drawText(QRect(0, 143, 364, 36), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, caption);
}
