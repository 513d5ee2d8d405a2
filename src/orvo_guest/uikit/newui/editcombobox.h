#pragma once

// An editable one-line input with up to ten suggestions. Its drop button opens
// a `UiKit::EditComboSuggestContent` window under the box; choosing a row fills
// the input, removing one reports it through `sigDeleteItem`. The window learns
// about presses elsewhere on the screen from the event source given to `init`.
//
//   auto *box = new UiKit::EditComboBox(page);
//   box->init(64, tr("Address"), globalMouseSource);
//   box->addItems(history);
//
// GUI thread only; `init` once before anything else.

#include <QPointer>
#include <QStringList>
#include <QWidget>

class QLineEdit;

namespace Common {
class IRegisterSource;
}

namespace UiKit {

class EditComboSuggestContent;
class SvgPushButton;

class EditComboBox : public QWidget {
    Q_OBJECT
public:
    explicit EditComboBox(QWidget *parent = nullptr);
    ~EditComboBox() override;

    void init(int maxLength, const QString &placeholder, Common::IRegisterSource *registry);
    void addItems(const QStringList &list);
    QString getText() const;
    void setText(const QString &text);
    void setValidatorPattern(const QString &pattern);
    bool isExpanded() const;
    void setExpanded(bool expanded);
    bool isPointInDropButton(const QPoint &globalPos) const;

    int visualState() const { return state; }
    QStringList entries() const { return items; }
    QLineEdit *input() const { return lineEdit; }
    SvgPushButton *clearBtn() const { return clearButton; }
    SvgPushButton *dropBtn() const { return dropButton; }
    EditComboSuggestContent *suggestions() const { return content; }

signals:
    void sigTextChanged(const QString &text);
    void sigDeleteItem(const QString &text);
    void sigClearText();

protected:
    bool eventFilter(QObject *watched, QEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private slots:
    void onClearBtnClicked();
    void onDropBtnClicked();
    void onTextChanged(const QString &text);
    void slotDeleteItem(const QString &text);
    void slotComoboxDropShow(bool show);
    void slotItemChoose(const QString &text);
    void slotContentWindowClose(QObject *obj);

private:
    int state = 0;
    Common::IRegisterSource *registry = nullptr;
    QPointer<EditComboSuggestContent> content;
    QLineEdit *lineEdit = nullptr;
    SvgPushButton *clearButton = nullptr;
    SvgPushButton *dropButton = nullptr;
    QStringList items;
};

} // namespace UiKit
