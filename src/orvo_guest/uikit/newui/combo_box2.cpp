/*
 * Replaces the popup animation of QComboBox with its own and holds back the report of a choice
 * until the popup has closed. A press on a row goes to onItemPressed, which selects the row at
 * once, starts the shrinking and emits the signals from the callback at its end. The list view
 * holds the hovered and selected rows, and its delegate reads them through its parent when
 * painting. Row texts are kept twice, in the model for drawing and in a string list for width and
 * text queries, so entries have to be added through addItem.
 */
#include "orvo_guest/uikit/newui/combo_box2.h"

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QStandardItemModel>
#include <QSvgRenderer>
#include <QTimer>
#include <QWheelEvent>

#include "orvo_guest/uikit/newui/input_field_helpers.h"

namespace UiKit {

namespace {

// Opens or closes the popup container: geometry and opacity animated together.
void animateContainer(QComboBox *owner, QWidget *container, const QRect &from, const QRect &to, double fromOpacity,
                      double toOpacity, int duration, const std::function<void()> &finished) {
    auto *group = new QParallelAnimationGroup(owner);
    auto *geometry = new QPropertyAnimation(container, "geometry", group);
    geometry->setDuration(duration);
    geometry->setEasingCurve(QEasingCurve::OutQuad);
    geometry->setStartValue(from);
    geometry->setEndValue(to);
    auto *opacity = new QPropertyAnimation(container, "windowOpacity", group);
    opacity->setDuration(duration);
    opacity->setStartValue(fromOpacity);
    opacity->setEndValue(toOpacity);
    group->addAnimation(geometry);
    group->addAnimation(opacity);
    // Calling an empty std::function throws, so it is not connected.
    if (finished) {
        QObject::connect(group, &QAbstractAnimation::finished, owner, finished);
    }
    group->start(QAbstractAnimation::KeepWhenStopped);
}

} // namespace

ComboBox2List::ComboBox2List(QWidget *parent) : QListView(parent) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setFrameShape(QFrame::NoFrame);
    setItemDelegate(new ComboBox2ListDelegate(this));
    // Without tracking, moves arrive only while a button is held, and the hovered row would not
    // follow the pointer.
    setMouseTracking(true);
    setSpacing(3);
}

ComboBox2List::~ComboBox2List() = default;

// A row outside the model is still stored, so -1 leaves no row marked while the view's current
// index stays as it was.
void ComboBox2List::setSelectedRow(int row) {
    selectedRow_ = row;
    if (model() && row >= 0 && row < model()->rowCount()) {
        setCurrentIndex(model()->index(row, 0));
    }
}

void ComboBox2List::mouseMoveEvent(QMouseEvent *event) {
    QListView::mouseMoveEvent(event);
    const QModelIndex index = indexAt(event->pos());
    // A point that lies on no row gives -1. The repaint waits for a change of row, as moves within
    // one row leave the look unchanged.
    const int row = index.isValid() ? index.row() : -1;
    if (row != hoverRow_) {
        hoverRow_ = row;
        viewport()->update();
    }
}

void ComboBox2List::focusOutEvent(QFocusEvent *event) {
    QAbstractItemView::focusOutEvent(event);
    emit focusOut();
}

void ComboBox2List::enterEvent(QEvent *event) {
    QListView::enterEvent(event);
    // The event carries no position here, so the cursor is asked and mapped to the viewport
    // coordinates that indexAt expects.
    const QModelIndex index = indexAt(viewport()->mapFromGlobal(QCursor::pos()));
    hoverRow_ = index.isValid() ? index.row() : -1;
    viewport()->update();
}

void ComboBox2List::leaveEvent(QEvent *event) {
    QListView::leaveEvent(event);
    hoverRow_ = -1;
    viewport()->update();
}

ComboBox2ListDelegate::~ComboBox2ListDelegate() = default;

QSize ComboBox2ListDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const {
    return QSize(option.rect.width(), 26);
}

void ComboBox2ListDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                  const QModelIndex &index) const {
    // The base class does not paint; fill, marker and text are all drawn here. Saving and
    // restoring keeps pen, brush and font from leaking into the next row drawn with the same
    // painter.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(Qt::NoPen);
    const auto *list = qobject_cast<const ComboBox2List *>(parent());
    const bool selected = list && index.row() == list->selectedRow();
    QColor fill(0, 0, 0, 0);
    if (list) {
        // Selection wins over hover, so the current row keeps its fainter tint under the mouse.
        fill = selected                          ? QColor(0, 0, 0, 8)
               : index.row() == list->hoverRow() ? QColor(0, 0, 0, 15)
                                                 : QColor(250, 250, 250, 250);
    }
    painter->setBrush(fill);
    painter->drawRoundedRect(option.rect, 3, 3);
    if (selected) {
        QSvgRenderer marker(QString(":/OrvoGuest/resource/images/settings/combobox_selector.svg"));
        // A 16 px marker in a 26 px row is centred by an offset of 5. The text starts at 9, clear
        // of the marker's 3 px width.
        marker.render(painter, QRectF(option.rect.x(), option.rect.y() + 5, 3, 16));
    }
    painter->setPen(QColor(0, 0, 0, 250));
    QFont font("Microsoft YaHei UI");
    font.setPixelSize(12);
    painter->setFont(font);
    painter->drawText(option.rect.adjusted(9, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                      index.data(Qt::DisplayRole).toString());
    painter->restore();
}

ComboBox2::ComboBox2(QWidget *parent) : QComboBox(parent) {
    initAttributes();
    initStyleSheet();
    initListView();
}

ComboBox2::~ComboBox2() = default;

void ComboBox2::initAttributes() {
    setEditable(false);
    setMouseTracking(true);
}

void ComboBox2::initStyleSheet() {
    setStyleSheet(
        "QComboBox{border-image:url(\":/OrvoGuest/resource/images/uikit/combobox_bg_normal.svg\");padding-left:12px;"
        "font:12px \"Microsoft YaHei UI\";color:rgba(0,0,0,0.9);}"
        "QComboBox:hover{border-image:url(\":/OrvoGuest/resource/images/uikit/combobox_bg_hover.svg\");}"
        "QComboBox:pressed{border-image:url(\":/OrvoGuest/resource/images/uikit/combobox_bg_clicked.svg\");}"
        "QComboBox::drop-down{width:20px;height:20px;border:none;padding-left:6px;padding-right:8px;padding-top:2px;"
        "background:transparent;image:url(\":/OrvoGuest/resource/images/uikit/combobox_drop_down@2x.png\");}"
        "QComboBox::down-arrow{image:none;}"
        "QAbstractItemView{border-radius:8px;outline:0;padding:2px;background:rgba(250, 250, 250, 0.98);"
        "border:1px solid rgba(0, 0, 0, 0.1);}");
}

void ComboBox2::initListView() {
    listView = new ComboBox2List(this);
    model = new QStandardItemModel(listView);
    setModel(model);
    setView(listView);
    connect(listView, &QAbstractItemView::pressed, this, &ComboBox2::onItemPressed);
    connect(listView, &ComboBox2List::focusOut, this, [this] { hidePopup(); });
}

void ComboBox2::addItem(const QString &text) {
    model->appendRow(new QStandardItem(text));
    items.append(text);
}

QString ComboBox2::currentItemText() const {
    const int i = currentIndex();
    return i >= 0 && i < items.size() ? items[i] : currentText();
}

void ComboBox2::adjustWidth() {
    QFont font("Microsoft YaHei UI");
    font.setPointSize(12);
    const int textWidth = QFontMetrics(font).horizontalAdvance(currentItemText()) + 16;
    // With the default minimum, a text 90 px wide needs 106 and gets 120, while one of 150 gets
    // 166. A value given to setMinWidth takes effect at the next call.
    setFixedWidth(std::max(textWidth, minWidth));
    emit sizeChange();
}

void ComboBox2::selectRow(int row) {
    // The index changes first because adjustWidth measures the current entry. The change is
    // reported by the signal of QComboBox; the currentIndexChanged declared in this class is
    // emitted only by onItemPressed.
    setCurrentIndex(row);
    listView->setSelectedRow(row);
    adjustWidth();
}

void ComboBox2::showPopup() {
    if (listView) {
        listView->setSelectedRow(currentIndex());
    }
    const bool animate = QApplication::isEffectEnabled(Qt::UI_AnimateCombo);
    // This switch is application-wide, so Qt's own combo animation is off for this call only and
    // put back as it was found.
    QApplication::setEffectEnabled(Qt::UI_AnimateCombo, false);
    QWidget *container = view()->parentWidget();
    if (container) {
        // setWindowFlags hides the widget it is called on, so it has to come before the base class
        // shows the container.
        container->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                  Qt::NoDropShadowWindowHint);
        container->setAttribute(Qt::WA_TranslucentBackground);
        const QPoint g = mapToGlobal(QPoint(0, 0));
        const int i = currentIndex();
        const int n = model->rowCount();
        // The popup starts with no height at the box's top and grows to 32 px a row plus 6, moved
        // up by the rows above the current one. With the box at y = 500, four entries and row 2
        // current, it ends at 500 - 64 - 3 = 433 with height 134, and the slot of row 2 begins at
        // 433 + 3 + 64 = 500.
        animateContainer(this, container, QRect(g.x(), g.y(), width(), 0),
                         QRect(g.x(), g.y() - 32 * i - 3, width(), 32 * n + 6), 0.0, 1.0, animationDuration, [this] {
                             listView->setHoverRow(-1);
                             listView->viewport()->update();
                         });
    }
    QComboBox::showPopup();
    QApplication::setEffectEnabled(Qt::UI_AnimateCombo, animate);
}

void ComboBox2::hidePopup() {
    hidePopup(std::function<void()>());
}

void ComboBox2::hidePopup(const std::function<void()> &callback) {
    if (listView) {
        listView->setHoverRow(-1);
        listView->viewport()->update();
    }
    QWidget *container = view() ? view()->parentWidget() : nullptr;
    if (!container) {
        QComboBox::hidePopup();
        if (callback) {
            callback();
        }
        return;
    }
    const QPoint g = mapToGlobal(QPoint(0, 0));
    animateContainer(this, container, container->geometry(), QRect(g.x(), g.y(), width(), 0), 1.0, 0.0,
                     animationDuration, nullptr);
    // The real hide waits as long as the animation, since hiding now would cut it off. The timer
    // is bound to this box and does nothing if the box is gone by then. The callback is captured
    // by value because the caller's object may not live that long.
    QTimer::singleShot(animationDuration, this, [this, callback] {
        QComboBox::hidePopup();
        // Refresh the hover look of the box under the cursor.
        const QPoint global = QCursor::pos();
        QMouseEvent move(QEvent::MouseMove, mapFromGlobal(global), global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(this, &move);
        if (callback) {
            callback();
        }
    });
}

void ComboBox2::onItemPressed(const QModelIndex &index) {
    const int row = index.row();
    // The box shows the new entry at once, while the signals wait for the popup to close. They are
    // emitted even if the pressed row was already current.
    selectRow(row);
    hidePopup([this, row] {
        emit activated(row);
        emit currentIndexChanged(row);
    });
}

void ComboBox2::wheelEvent(QWheelEvent *event) {
    // An ignored wheel event leaves the choice alone and passes on to the parent, which may be a
    // page that scrolls.
    event->ignore();
}

} // namespace UiKit
