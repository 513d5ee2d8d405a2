#pragma once

// The telephone area-code selector: the code (default "+86") followed by a
// phone icon that follows the mouse; a left release inside reports a click.

#include <QWidget>

class QLabel;
class QSvgWidget;

namespace UiKit {

class AreaCodeButton : public QWidget {
    Q_OBJECT
public:
    explicit AreaCodeButton(QWidget *parent = nullptr);

    void setAreaCode(const QString &code);
    bool isDefaultAreaCode() const;
    QLabel *codeLabel() const { return codeLabel_; }
    QString shownImage() const { return shown_; }

signals:
    void btnClicked();

protected:
    bool event(QEvent *e) override;

private:
    void load(const QString &path);

    QLabel *codeLabel_ = nullptr;
    QSvgWidget *phoneIcon_ = nullptr;
    QString normalImage_;
    QString hoverImage_;
    QString clickedImage_;
    QString shown_;
};

} // namespace UiKit
