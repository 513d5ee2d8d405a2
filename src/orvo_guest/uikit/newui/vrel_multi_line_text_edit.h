#pragma once

// A read-only text edit that grows to the height of its wrapped text and never
// scrolls; the message boxes use it for titles that wrap over several lines.
//
//   edit->setTextFont(font);
//   edit->setTextWidth(400);
//   edit->setContentText(edit->elideEmbeddedText(font, 4, title, name, 400, 2));

#include <QTextEdit>

namespace UiKit {

class VrelMultiLineTextEdit : public QTextEdit {
public:
    explicit VrelMultiLineTextEdit(QWidget *parent = nullptr);

    void setTextFont(const QFont &font) { setFont(font); }
    void setTextWidth(int width);
    void setContentText(const QString &text);
    // The text with its embedded part shortened to fit `maxLines` lines, laid out by this edit.
    QString elideEmbeddedText(const QFont &font, int wrapMode, const QString &text, const QString &embedded, int width,
                              int maxLines);
};

} // namespace UiKit
