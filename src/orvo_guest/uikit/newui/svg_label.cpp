#include "orvo_guest/uikit/newui/svg_label.h"
#include "orvo_guest/uikit/newui/image_prefix.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QSvgWidget>

#include "orvo_guest/common/help.h"

namespace UiKit {

Svglabel::Svglabel(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void Svglabel::createChild(const QString &path, const QMargins &margins) {
    svg_ = new QSvgWidget(this);
    load(path);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(margins);
    layout->addWidget(svg_);
}

void Svglabel::load(const QString &path) {
    if (svg_) {
        svg_->load(path);
        shown_ = path;
    }
}

void Svglabel::setImage(const QString &name, bool hover, const QMargins &margins) {
    hoverEnabled_ = hover;
    images_ << kImagePrefix + name + ".svg";
    if (hover) {
        hoverImages_ << kImagePrefix + name + "_hover.svg";
    }
    createChild(kImagePrefix + name + ".svg", margins);
}

void Svglabel::setImages(const QStringList &names, bool hover) {
    if (names.isEmpty()) {
        return;
    }
    hoverEnabled_ = hover;
    for (const QString &name : names) {
        images_ << kImagePrefix + name + ".svg";
        if (hover) {
            hoverImages_ << kImagePrefix + name + "_hover.svg";
        }
    }
    createChild(kImagePrefix + names.first() + ".svg", QMargins());
}

void Svglabel::setStateImages(const QString &name) {
    images_.clear();
    for (const char *state : {"_normal.svg", "_hover.svg", "_clicked.svg", "_disabled.svg"}) {
        images_ << kImagePrefix + name + state;
    }
    createChild(images_.first(), QMargins());
}

void Svglabel::changeStateImages(const QString &name) {
    if (!svg_) {
        setStateImages(name);
        return;
    }
    images_.clear();
    for (const char *state : {"_normal.svg", "_hover.svg", "_clicked.svg", "_disabled.svg"}) {
        images_ << kImagePrefix + name + state;
    }
    load(images_.first());
    if (layout()) {
        layout()->setContentsMargins(0, 0, 0, 0);
    }
}

void Svglabel::changeImage(const QString &name, const QMargins &margins) {
    if (!svg_) {
        setImage(name, false, margins);
        return;
    }
    const QString path = kImagePrefix + name + ".svg";
    if (images_.size() == 1 && images_.first() == path) {
        return;
    }
    images_ = QStringList{path};
    load(path);
    if (layout()) {
        layout()->setContentsMargins(margins);
    }
}

void Svglabel::setCurrentIndex(int index) {
    if (index < 0 || index >= images_.size() || index == currentIndex_) {
        return;
    }
    currentIndex_ = index;
    load(images_[index]);
}

void Svglabel::showImageAt(int index) {
    // The index comes from the caller: an image that is not in the list is not shown.
    if (index >= 0 && index < images_.size()) {
        load(images_[index]);
    }
}

void Svglabel::toggleImage() {
    if (images_.size() < 2) {
        return;
    }
    currentIndex_ = (currentIndex_ + 1) % 2;
    load(images_[currentIndex_]);
}

void Svglabel::mousePressEvent(QMouseEvent *e) {
    if (clickable_ && e->button() == Qt::LeftButton) {
        emit clicked(currentIndex_);
        return;
    }
    QWidget::mousePressEvent(e);
}

void Svglabel::enterEvent(QEvent *e) {
    if (!hoverEnabled_) {
        QWidget::enterEvent(e);
        return;
    }
    emit sendHover(true, currentIndex_);
    // After changeImage the index may point past the hover list.
    if (currentIndex_ >= 0 && currentIndex_ < hoverImages_.size()) {
        load(hoverImages_[currentIndex_]);
    }
}

void Svglabel::leaveEvent(QEvent *e) {
    if (!hoverEnabled_) {
        QWidget::leaveEvent(e);
        return;
    }
    emit sendHover(false, currentIndex_);
    if (currentIndex_ >= 0 && currentIndex_ < images_.size()) {
        load(images_[currentIndex_]);
    }
}

PngLabel::PngLabel(QWidget *parent) : QLabel(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void PngLabel::setImage(const QString &path) {
    updatePixmap(path);
}

void PngLabel::updatePixmap(const QString &path) {
    const double dpr = Common::getDevicePixelRatio(this, true);
    QPixmap loaded(path);
    if (loaded.isNull()) {
        pixmap_ = QPixmap();
        return;
    }
    pixmap_ = loaded.scaled(static_cast<int>(width() * dpr), static_cast<int>(height() * dpr), Qt::IgnoreAspectRatio,
                            Qt::SmoothTransformation);
    pixmap_.setDevicePixelRatio(dpr);
}

void PngLabel::setImageSize(int width, int height) {
    setFixedSize(width, height);
    update();
}

void PngLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    if (!pixmap_.isNull()) {
        painter.drawPixmap(QRect(0, 0, width(), height()), pixmap_);
    }
}

} // namespace UiKit
