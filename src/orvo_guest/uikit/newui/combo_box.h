#pragma once

// A one-line input for a nine-digit number with a list of earlier entries:
// the field of `UiKit::LineEditWidget` (four-state background, clear button)
// plus a drop button that opens a `UiKit::ComboxContent` under it. Choosing an
// entry fills the input; removing one reports it through `sigDeleteItem`.
//
//   auto *box = new UiKit::ComboBox(page);
//   box->init(300, 9, tr("Device code"));
//   box->setItemList(history);
//   connect(box, &UiKit::ComboBox::sigDeleteItem, page, &Page::forget);
//
// GUI thread only; `init` once before anything else.

#include <QSize>
#include <QStringList>
#include <QWidget>

class QLineEdit;

namespace UiKit {

class ComboxContent;
class SvgPushButton;

class ComboBox : public QWidget {
    Q_OBJECT
public:
    explicit ComboBox(QWidget *parent = nullptr);
    ~ComboBox() override;

    void init(int width, int maxLength, const QString &placeholder);
    void setItemList(const QStringList &items);
    QString getText() const;
    void setText(const QString &text);
    void setValidatorPattern(const QString &pattern);
    void setEditEnabled(bool enabled);
    void showContent(bool show);

    int visualState() const { return state; }
    QLineEdit *input() const { return lineEdit; }
    SvgPushButton *clearBtn() const { return clearButton; }
    SvgPushButton *dropBtn() const { return dropButton; }
    ComboxContent *list() const { return content; }

signals:
    void sigTextChanged(const QString &text);
    void sigDeleteItem(const QString &text);
    void sigClearText();

protected:
    bool event(QEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private slots:
    void onClearBtnClicked();
    void onDropBtnClicked();
    void onTextChanged(const QString &text);
    void onResize(const QSize &newSize);
    void slotComoboxDropShow(bool show);
    void slotItemChoose(const QString &text);

private:
    void setState(int newState);

    int state = 0;
    QLineEdit *lineEdit = nullptr;
    SvgPushButton *clearButton = nullptr;
    SvgPushButton *dropButton = nullptr;
    QWidget *frameWidget = nullptr;
    ComboxContent *content = nullptr;
};

} // namespace UiKit
