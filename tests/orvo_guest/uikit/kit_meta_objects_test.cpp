/*
 * Compares the Qt meta-objects of the kit's classes with a table of expected interfaces, then
 * tries name-based access on live objects. kitInterfaces() holds the expected rows, keyed by class
 * name, and landedClasses() holds the meta-objects to check. One test walks from classes to rows
 * and fails on a difference; another walks from rows to classes and skips if a class is absent.
 * Both lists are built on first use and only read, so test order does not matter. The remaining
 * tests build widgets and reach their casts, properties and slots by name.
 */
#include <map>

#include <QAbstractAnimation>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "orvo_guest/uikit/VerifyCodeEdit.h"
#include "orvo_guest/uikit/animationleafitem.h"
#include "orvo_guest/uikit/auto_wrap_widgets.h"
#include "orvo_guest/uikit/basic_window/BasicMainWindow.h"
#include "orvo_guest/uikit/circlelabel.h"
#include "orvo_guest/uikit/clickablelabel.h"
#include "orvo_guest/uikit/contentscene.h"
#include "orvo_guest/uikit/customlinklabel.h"
#include "orvo_guest/uikit/customscrollarea.h"
#include "orvo_guest/uikit/device_status_widget.h"
#include "orvo_guest/uikit/error_message_box.h"
#include "orvo_guest/uikit/groupiconwidget.h"
#include "orvo_guest/uikit/horizontalscrollbar.h"
#include "orvo_guest/uikit/icon_button.h"
#include "orvo_guest/uikit/imageview.h"
#include "orvo_guest/uikit/input_message_box.h"
#include "orvo_guest/uikit/menuex.h"
#include "orvo_guest/uikit/newui/area_code_button.h"
#include "orvo_guest/uikit/newui/background_frame.h"
#include "orvo_guest/uikit/newui/circular_arrow_button.h"
#include "orvo_guest/uikit/newui/combo_box.h"
#include "orvo_guest/uikit/newui/combo_box2.h"
#include "orvo_guest/uikit/newui/combox_content.h"
#include "orvo_guest/uikit/newui/combox_content_item.h"
#include "orvo_guest/uikit/newui/command_message_box.h"
#include "orvo_guest/uikit/newui/common_content_box.h"
#include "orvo_guest/uikit/newui/desktop_status_toast.h"
#include "orvo_guest/uikit/newui/editcombobox.h"
#include "orvo_guest/uikit/newui/editcombosuggestcontent.h"
#include "orvo_guest/uikit/newui/editcomboxcontentitem.h"
#include "orvo_guest/uikit/newui/global_message_frame.h"
#include "orvo_guest/uikit/newui/icon_text_button.h"
#include "orvo_guest/uikit/newui/line_edit.h"
#include "orvo_guest/uikit/newui/lineeditwidget.h"
#include "orvo_guest/uikit/newui/loading_toast_widget.h"
#include "orvo_guest/uikit/newui/mask_frame.h"
#include "orvo_guest/uikit/newui/message_content_widget.h"
#include "orvo_guest/uikit/newui/modal_box_frame.h"
#include "orvo_guest/uikit/newui/spin_icon_widget.h"
#include "orvo_guest/uikit/newui/svg_label.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"
#include "orvo_guest/uikit/newui/svg_push_button_ex.h"
#include "orvo_guest/uikit/newui/svg_select_button.h"
#include "orvo_guest/uikit/newui/text_push_button.h"
#include "orvo_guest/uikit/newui/toggle_switch.h"
#include "orvo_guest/uikit/newui/tool_tip.h"
#include "orvo_guest/uikit/newui/vrel_toast_widget.h"
#include "orvo_guest/uikit/number_time_input.h"
#include "orvo_guest/uikit/round_menu.h"
#include "orvo_guest/uikit/scaleanimationwidget.h"
#include "orvo_guest/uikit/shadow_frames.h"
#include "orvo_guest/uikit/svg_check_buttons.h"
#include "orvo_guest/uikit/tinybackgroundframe.h"
#include "orvo_guest/uikit/toastwidget.h"
#include "orvo_guest/uikit/toastwidget2.h"
#include "orvo_guest/uikit/triangle_menu.h"
#include "orvo_guest/uikit/trianglemessagewidget.h"
#include "orvo_guest/uikit/triple_command_box.h"
#include "orvo_guest/uikit/verticalscrollarea.h"
#include "orvo_guest/uikit/verticalscrollbar.h"
#include "orvo_guest/uikit/vrel_radio_widget.h"
#include "orvo_guest/uikit/vrelwindoweffect.h"
#include "support/meta_description.h"

namespace {

// The Qt interface of each kit class, as the windows built on the kit connect
// to it: the direct base, then own signals and slots in declaration order
// ("<kind> <access> [<return> ]<name>(<type> <name>, ...)"), then own
// properties. A class that lands adds its meta-object to landedClasses().
struct KitClass {
    // The name that className() reports for the direct base, namespace included:
    // "UiKit::BackgroundFrame" for a toast that derives from another kit class, plain "QWidget"
    // for a class built straight on Qt.
    QString base;
    // Order counts, because the list is joined into one text and compared as a whole. Moving a
    // signal above another in a header therefore needs the same move here. Inherited entries are
    // left out: the ModalBoxFrame row has no sigCloseWindow(), which sits in the row of its base,
    // MessageContentWidget.
    QStringList methods;
    // An entry gives the type, the name and then the accessors present, so "bool checked READ
    // WRITE NOTIFY toggled" has a notify signal and "int stripLength READ WRITE" has none. An
    // empty list claims that the class adds no property of its own.
    QStringList properties;
};

// Puts kind and access in front of a signature, so sig("clicked()") gives "signal public
// clicked()". Signals need just this one helper because Qt's signals section expands to public,
// while slots have one helper for each access level.
QString sig(const char *s) {
    return QStringLiteral("signal public ") + s;
}
// The argument starts with a return type only where the slot returns something, as in prot("bool
// event(QEvent* event)"). For a void slot the name follows the access directly:
// pub("showFullScreen()") gives "slot public showFullScreen()".
QString pub(const char *s) {
    return QStringLiteral("slot public ") + s;
}
// Overridden event handlers are listed too when a class declares them in a slots section, as the
// ToggleSwitch row shows with paintEvent and event. Moving such a handler out of that section
// changes the meta-object and so the row.
QString prot(const char *s) {
    return QStringLiteral("slot protected ") + s;
}
// Private slots belong to the checked interface because C++ access does not stop Qt from calling a
// slot by name or through a string-based connection. Renaming one can break such a caller at run
// time without any compile error.
QString priv(const char *s) {
    return QStringLiteral("slot private ") + s;
}

// Returning a reference to one static map matters to the callers: they take find() and end() from
// separate calls, and those iterators can only be compared if both come from the same container.
const std::map<QString, KitClass> &kitInterfaces() {
    // Keys must equal className() exactly, with "UiKit::" for classes in that namespace and no
    // prefix for the global ones. Types are spelled as Qt's meta-object system stores them: a
    // const QString & parameter reads QString, and an unnamed parameter shows its type alone, as
    // in "itemRemove(QString)". Give each class one row, since a map built from a list keeps a
    // single entry for equal keys and drops the rest silently.
    static const std::map<QString, KitClass> table = {
        // Windows, frames and effects
        {"BasicMainWindow",
         {"QWidget",
          {pub("showFullScreen()"), pub("onHandleScreenAdded(QScreen* screen)"),
           pub("onPrimaryScreenChanged(QScreen* newPrimary)"), priv("onTitleBarDestroyed()"),
           priv("onScreenChanged(QScreen* screen)"), priv("onDpiChanged()")},
          {}}},
        {"BasicWindowToolButton", {"QObject", {}, {}}},
        {"BasicModelWinBackWidget", {"QWidget", {}, {}}},
        {"UiKit::BackgroundFrame", {"QWidget", {}, {}}},
        {"UiKit::BackgroundMessageBox", {"UiKit::BackgroundFrame", {}, {}}},
        {"UiKit::DesktopStatusToast", {"UiKit::BackgroundFrame", {}, {}}},
        {"UiKit::TinyBackgroundFrame", {"QWidget", {}, {}}},
        {"UiKit::ShawdowContainerFrame", {"QWidget", {}, {}}},
        {"UiKit::MaskFrame", {"QWidget", {}, {}}},
        {"UiKit::MaskFrameEx", {"QWidget", {}, {}}},
        {"UiKit::VrelWindowEffect", {"QWidget", {}, {}}},
        {"UiKit::ContentScene", {"QWidget", {priv("onAnimationFinished()")}, {}}},
        // Message boxes and modal frames
        {"UiKit::MessageContentWidget", {"QWidget", {sig("sigCloseWindow()"), sig("sigBlockMove(bool block)")}, {}}},
        {"UiKit::CommonContentBox", {"UiKit::MessageContentWidget", {}, {}}},
        {"UiKit::ModalContentBase", {"QWidget", {sig("sigCloseWindow()"), sig("sigBackBtnVisible(bool visible)")}, {}}},
        {"UiKit::ModalBoxFrame",
         {"UiKit::MessageContentWidget",
          {sig("sigWindowMoved()"), prot("onClose()"), prot("onBack()"), prot("onQuitQuestionBoxClose()"),
           prot("onConfirmQuitWindow()"), prot("setBackBtnVisible(bool visible)"),
           prot("onEnterKeyPressed(int param)")},
          {}}},
        {"UiKit::ModalBoxFrameWithoutTitle", {"UiKit::MessageContentWidget", {priv("onClose()")}, {}}},
        {"UiKit::CommandMessageBox",
         {"QWidget",
          {sig("sigCloseWindow()"), sig("sigConfirmClicked()"), sig("sigCancelClicked()"), priv("onOkClicked()"),
           priv("onCancelClicked()")},
          {}}},
        {"UiKit::ErrorMessageBox", {"QWidget", {sig("sigCloseWindow()"), priv("onCancelClicked()")}, {}}},
        {"UiKit::InputMessageBox",
         {"QWidget",
          {sig("sigCloseWindow()"), sig("sigInputedText(QString text)"), priv("onTextChanged(QString text)"),
           priv("keyPressEvent(QKeyEvent* event)"), priv("onOkClicked()"), priv("onCancelClicked()")},
          {}}},
        {"UiKit::QuitQuestionBox",
         {"QWidget",
          {sig("sigCloseWindow()"), sig("sigConfirmClicked()"), priv("onCancelClicked()"), priv("onConfirmClicked()")},
          {}}},
        {"UiKit::TripleCommandBox",
         {"QWidget",
          {sig("sigCloseWindow()"), sig("sigConfirmClicked()"), sig("sigDoneClicked()"), sig("sigCancelClicked()"),
           sig("sigCheckBoxtoggled(bool checked)"), priv("onOkClicked()"), priv("onDoneClicked()"),
           priv("onCancelClicked()")},
          {}}},
        {"UiKit::GlobalMessageFrame",
         {"QWidget",
          {sig("sigTimeOutClose()"), sig("sigOkBtnClicked(int param)"), sig("sigCloseWindow()"),
           sig("sigWebViewVisible(bool visible)"), sig("sigWindowDestroyed()"), priv("onTimer()"),
           priv("onSetBlockMove(bool block)"), pub("onRefreshPosition()")},
          {}}},
        {"UiKit::TriangleMessageWidget", {"QWidget", {}, {}}},
        // Toasts and tooltip
        {"UiKit::ToastWidget", {"UiKit::BackgroundFrame", {priv("toastTimeout()")}, {}}},
        {"UiKit::ToastWidget2",
         {"UiKit::BackgroundFrame", {sig("sendBtnClicked()"), pub("toastTimeout()"), pub("onParentMoved()")}, {}}},
        {"UiKit::LoadingToastWidget", {"QWidget", {sig("sendTimerOut()"), priv("onTimer()")}, {}}},
        {"UiKit::VrelToastWidget", {"QWidget", {sig("sigClose()"), sig("sigConfirm()")}, {}}},
        {"UiKit::ToolTip", {"QLabel", {}, {}}},
        // Buttons, check boxes and switches
        {"UiKit::TextPushButton", {"QPushButton", {}, {}}},
        {"UiKit::VrelPushButton", {"QPushButton", {}, {}}},
        {"UiKit::IconButton", {"QPushButton", {}, {}}},
        {"UiKit::IconTextButton", {"QWidget", {sig("sigButtonClicked()")}, {}}},
        {"UiKit::VrelImageTextButton", {"QWidget", {sig("buttonClicked()")}, {}}},
        {"UiKit::SvgPushButton", {"QWidget", {sig("btnClicked()"), sig("sendHover(bool bHover)")}, {}}},
        {"UiKit::SvgPushButtonEx", {"QPushButton", {sig("btnClicked()"), sig("sendHover(bool bHover)")}, {}}},
        {"UiKit::SvgPushTextButton", {"UiKit::SvgPushButtonEx", {}, {}}},
        {"UiKit::SvgSelectButton", {"QWidget", {sig("btnClicked()")}, {}}},
        {"UiKit::SvgSelectChangeButton", {"QWidget", {sig("btnClicked()")}, {}}},
        {"UiKit::SvgCheckButton", {"QWidget", {sig("btnClicked()")}, {}}},
        {"UiKit::SvgCheckButtonCommon", {"QWidget", {sig("checkBoxClicked(bool check)")}, {}}},
        {"UiKit::SvgCheckButtonEx", {"QWidget", {sig("btnClicked(bool is_checked)")}, {}}},
        {"UiKit::TogglePushButton", {"QWidget", {sig("btnClicked(bool bCheck)")}, {}}},
        {"UiKit::ToggleSwitch",
         {"QPushButton",
          {sig("valueChanged(bool isOn)"), sig("sigTurnOnClick()"), sig("sigSwitchClick(bool willState)"),
           prot("paintEvent(QPaintEvent*)"), prot("bool event(QEvent* event)"), prot("onTimeout()"),
           prot("onFreezeTimeOut()")},
          {}}},
        {"UiKit::AreaCodeButton", {"QWidget", {sig("btnClicked()")}, {}}},
        {"UiKit::CircularArrowButton", {"QGraphicsView", {sig("buttonClicked()")}, {}}},
        {"UiKit::VrelRadioWidget",
         {"QWidget", {sig("toggled(bool checked)"), sig("clicked()")}, {"bool checked READ WRITE NOTIFY toggled"}}},
        {"UiKit::AutoWrapCheckBox", {"QCheckBox", {}, {}}},
        // Labels and images
        {"UiKit::Svglabel", {"QWidget", {sig("clicked(int index)"), sig("sendHover(bool on, int index)")}, {}}},
        {"UiKit::PngLabel", {"QLabel", {}, {}}},
        {"UiKit::AutoWrapLabel", {"QLabel", {}, {}}},
        {"UiKit::ClickableLabel", {"QLabel", {sig("clicked()"), sig("countDownFinished()")}, {}}},
        {"UiKit::CircleLabel", {"QLabel", {sig("btnClicked()"), priv("onTimer()")}, {}}},
        {"UiKit::CustomLinkLabel", {"QLabel", {sig("customLinkHovered(QString link)")}, {}}},
        {"UiKit::SpinIconLabel", {"QLabel", {priv("onTimer()")}, {}}},
        {"UiKit::ImageView",
         {"QWidget", {sig("fetechPixmapFinished(QPixmap pixmap)"), pub("slotReplyPixmapLoad(QNetworkReply*)")}, {}}},
        {"UiKit::DeviceStatusWidget", {"QWidget", {}, {}}},
        // Text inputs
        {"UiKit::LineEdit", {"QWidget", {}, {}}},
        {"UiKit::LineEditWidget",
         {"QWidget",
          {sig("sigTextChanged(QString text)"), priv("onClearBtnClicked()"), priv("onTextChanged(QString text)")},
          {}}},
        {"UiKit::CodeLineEdit",
         {"QLineEdit", {sig("pressBackspace(QString text)"), sig("sigPaste(QString text)")}, {}}},
        {"UiKit::VerifyCodeEdit",
         {"QWidget",
          {sig("codeInputFinished(QString text)"), sig("sigDeleteCode()"), priv("onPasteText(QString text)")},
          {}}},
        {"UiKit::VrelNumberInputWidget",
         {"QWidget", {sig("focusChanged(bool hasFocus)"), sig("valueChanged(int newValue)")}, {}}},
        {"UiKit::VrelTimeSettingWidget",
         {"QWidget",
          {sig("timeValueChanged(int32_t value)"), pub("hourInputFocus(bool isFocus)"),
           pub("minuteInputFocus(bool isFocus)"), pub("timeValueChangedSlot(int32_t value)")},
          {}}},
        // Combo boxes
        {"UiKit::ComboBox",
         {"QWidget",
          {sig("sigTextChanged(QString text)"), sig("sigDeleteItem(QString text)"), sig("sigClearText()"),
           priv("onClearBtnClicked()"), priv("onDropBtnClicked()"), priv("onTextChanged(QString text)"),
           priv("onResize(QSize newSize)"), priv("slotComoboxDropShow(bool show)"),
           priv("slotItemChoose(QString text)")},
          {}}},
        {"UiKit::ComboxContent",
         {"QWidget",
          {sig("sizeChanged(QSize newSize)"), sig("sigDeleteItem(QString text)"), sig("sigItemChanged(bool empty)"),
           sig("sigItemChoose(QString text)"), priv("onItemRemove()")},
          {}}},
        {"UiKit::ComboxContentItem", {"QWidget", {sig("itemRemove(QString)"), sig("itemClicked(QString)")}, {}}},
        {"UiKit::EditComboBox",
         {"QWidget",
          {sig("sigTextChanged(QString text)"), sig("sigDeleteItem(QString text)"), sig("sigClearText()"),
           priv("onClearBtnClicked()"), priv("onDropBtnClicked()"), priv("onTextChanged(QString text)"),
           priv("slotDeleteItem(QString text)"), priv("slotComoboxDropShow(bool show)"),
           priv("slotItemChoose(QString text)"), priv("slotContentWindowClose(QObject* obj)")},
          {}}},
        {"UiKit::EditComboSuggestContent",
         {"QWidget",
          {sig("sizeChanged(QSize newSize)"), sig("sigDeleteItem(QString text)"), sig("sigItemChanged(bool empty)"),
           sig("sigItemChoose(QString text)"), priv("onItemRemove()")},
          {}}},
        {"UiKit::EditComboxContentItem", {"QWidget", {sig("itemRemove(QString)"), sig("itemClicked(QString)")}, {}}},
        {"UiKit::ComboBox2",
         {"QComboBox",
          {sig("currentIndexChanged(int index)"), sig("sizeChange()"), priv("onItemPressed(QModelIndex index)")},
          {}}},
        {"UiKit::ComboBox2List", {"QListView", {sig("focusOut()")}, {}}},
        {"UiKit::ComboBox2ListDelegate", {"QStyledItemDelegate", {}, {}}},
        // Menus
        {"UiKit::MenuEx",
         {"QWidget",
          {sig("clicked(MenuItemEx* pItem)"), sig("triggered(QAction* action)"), sig("willClose()"),
           priv("onClicked(MenuItemEx* pItem)"), priv("onPressed(MenuItemEx* pItem)"),
           priv("onEnter(MenuItemEx* pItem)"), priv("onLeave(MenuItemEx* pItem)")},
          {}}},
        {"UiKit::MenuItemEx",
         {"QWidget",
          {sig("clicked(MenuItemEx* pItem)"), sig("pressed(MenuItemEx* pItem)"), sig("enter(MenuItemEx* pItem)"),
           sig("leave(MenuItemEx* pItem)")},
          {}}},
        {"UiKit::RoundMenuWidget", {"QWidget", {sig("clicked(int index)")}, {}}},
        {"UiKit::RoundMenuItem", {"QWidget", {sig("clicked(int index)")}, {}}},
        {"UiKit::TriangleMenuWidget",
         {"QWidget",
          {sig("clicked(int index)"), sig("sendClose()"),
           priv("onSecondMenuActive(int index, int globalX, int globalY)"),
           priv("onSecondMenuWidgetHover(int firstMenuIndex)"), priv("onMenuItemMouseLeave(int index)"),
           priv("onMenuItemMouseRelease(int index)")},
          {}}},
        {"UiKit::TriangleMenuItem",
         {"QWidget",
          {sig("clicked(int index)"), sig("sendMenuActive(int index, int globalX, int globalY)"),
           sig("sendMenuMouseLeave(int index)"), sig("sendMenuMouseRelease(int index)")},
          {}}},
        {"UiKit::SecondMenuWidget",
         {"QWidget", {sig("clicked(int index)"), sig("sendActive(int parentMenuIndex)")}, {}}},
        // Scrolling
        {"UiKit::CustomScrollArea", {"QScrollArea", {priv("onTimerOut()")}, {}}},
        {"UiKit::VerticalScrollArea", {"QScrollArea", {priv("onTimerOut()")}, {}}},
        {"UiKit::VerticalScrollBar", {"QWidget", {sig("sendVerticalScroll(double scrollRatio)")}, {}}},
        {"UiKit::VerticalScrollSlider", {"QWidget", {sig("sendVerticalScroll(double scrollRatio)")}, {}}},
        {"UiKit::HorizontalScrollBar", {"QWidget", {sig("sendHorizontalScroll(double scrollRatio)")}, {}}},
        {"UiKit::HorizontalScrollSlider", {"QWidget", {sig("sendHorizontalScroll(double scrollRatio)")}, {}}},
        // Animated widgets
        {"UiKit::AnimationLeafItem",
         {"QWidget",
          {sig("sigAnimationStart()"), sig("sigAnimationEnd()"), sig("sigStatusChanged(WindowMouseStatus status)"),
           sig("sigDbClicked()"), pub("onAnimationChanged(QAbstractAnimation* current)"), pub("onAnimationFinished()")},
          {"int stripLength READ WRITE"}}},
        {"UiKit::GroupIconWidget", {"QWidget", {sig("sigAnimationFinished(bool bExpand)"), priv("onTimer()")}, {}}},
        {"UiKit::RotateIconWidget", {"QWidget", {}, {"double rotation READ WRITE"}}},
        {"UiKit::SpinIconWidget", {"QWidget", {}, {"double rotation READ WRITE"}}},
        {"UiKit::ScaleAnimationWidget", {"QWidget", {pub("onAnimationFinished()")}, {}}},
    };
    return table;
}

// The kit classes that exist; each must match its row above.
const std::vector<const QMetaObject *> &landedClasses() {
    using namespace UiKit;
    // Holding bare pointers is fine because each staticMetaObject is a static member that lives as
    // long as the program. The using directive lets UiKit classes and the global Basic classes be
    // named alike here, but className() still reports the full name. A new entry needs a row in
    // kitInterfaces() as well, or the first test fails for it.
    static const std::vector<const QMetaObject *> classes = {
        &BasicMainWindow::staticMetaObject,
        &BasicWindowToolButton::staticMetaObject,
        &BasicModelWinBackWidget::staticMetaObject,
        &BackgroundFrame::staticMetaObject,
        &BackgroundMessageBox::staticMetaObject,
        &DesktopStatusToast::staticMetaObject,
        &ShawdowContainerFrame::staticMetaObject,
        &MaskFrame::staticMetaObject,
        &MaskFrameEx::staticMetaObject,
        &MessageContentWidget::staticMetaObject,
        &CommonContentBox::staticMetaObject,
        &ModalContentBase::staticMetaObject,
        &ModalBoxFrame::staticMetaObject,
        &ModalBoxFrameWithoutTitle::staticMetaObject,
        &CommandMessageBox::staticMetaObject,
        &ErrorMessageBox::staticMetaObject,
        &InputMessageBox::staticMetaObject,
        &QuitQuestionBox::staticMetaObject,
        &TripleCommandBox::staticMetaObject,
        &GlobalMessageFrame::staticMetaObject,
        &LoadingToastWidget::staticMetaObject,
        &VrelToastWidget::staticMetaObject,
        &ToolTip::staticMetaObject,
        &TextPushButton::staticMetaObject,
        &VrelPushButton::staticMetaObject,
        &IconButton::staticMetaObject,
        &IconTextButton::staticMetaObject,
        &VrelImageTextButton::staticMetaObject,
        &SvgPushButton::staticMetaObject,
        &SvgPushButtonEx::staticMetaObject,
        &SvgPushTextButton::staticMetaObject,
        &SvgSelectButton::staticMetaObject,
        &SvgSelectChangeButton::staticMetaObject,
        &SvgCheckButton::staticMetaObject,
        &SvgCheckButtonCommon::staticMetaObject,
        &SvgCheckButtonEx::staticMetaObject,
        &TogglePushButton::staticMetaObject,
        &ToggleSwitch::staticMetaObject,
        &AreaCodeButton::staticMetaObject,
        &CircularArrowButton::staticMetaObject,
        &AutoWrapCheckBox::staticMetaObject,
        &Svglabel::staticMetaObject,
        &PngLabel::staticMetaObject,
        &AutoWrapLabel::staticMetaObject,
        &SpinIconLabel::staticMetaObject,
        &LineEdit::staticMetaObject,
        &LineEditWidget::staticMetaObject,
        &CodeLineEdit::staticMetaObject,
        &VerifyCodeEdit::staticMetaObject,
        &ComboBox::staticMetaObject,
        &ComboxContent::staticMetaObject,
        &ComboxContentItem::staticMetaObject,
        &EditComboBox::staticMetaObject,
        &EditComboSuggestContent::staticMetaObject,
        &EditComboxContentItem::staticMetaObject,
        &ComboBox2::staticMetaObject,
        &ComboBox2List::staticMetaObject,
        &ComboBox2ListDelegate::staticMetaObject,
        &RotateIconWidget::staticMetaObject,
        &SpinIconWidget::staticMetaObject,
        &RoundMenuWidget::staticMetaObject,
        &RoundMenuItem::staticMetaObject,
        &TriangleMenuWidget::staticMetaObject,
        &TriangleMenuItem::staticMetaObject,
        &SecondMenuWidget::staticMetaObject,
        &VrelNumberInputWidget::staticMetaObject,
        &VrelTimeSettingWidget::staticMetaObject,
        &DeviceStatusWidget::staticMetaObject,
        &VrelRadioWidget::staticMetaObject,
        &TinyBackgroundFrame::staticMetaObject,
        &VrelWindowEffect::staticMetaObject,
        &ContentScene::staticMetaObject,
        &TriangleMessageWidget::staticMetaObject,
        &ToastWidget::staticMetaObject,
        &ToastWidget2::staticMetaObject,
        &ClickableLabel::staticMetaObject,
        &CircleLabel::staticMetaObject,
        &CustomLinkLabel::staticMetaObject,
        &ImageView::staticMetaObject,
        &MenuEx::staticMetaObject,
        &MenuItemEx::staticMetaObject,
        &CustomScrollArea::staticMetaObject,
        &VerticalScrollArea::staticMetaObject,
        &VerticalScrollBar::staticMetaObject,
        &VerticalScrollSlider::staticMetaObject,
        &HorizontalScrollBar::staticMetaObject,
        &HorizontalScrollSlider::staticMetaObject,
        &AnimationLeafItem::staticMetaObject,
        &GroupIconWidget::staticMetaObject,
        &ScaleAnimationWidget::staticMetaObject,
    };
    return classes;
}

// Looks up each landed class by its reported name and compares base, methods and properties with
// the row. It uses EXPECT checks throughout, so one run reports the differences of all classes
// instead of stopping at the first.
TEST(KitMetaObjects, EveryLandedClassDeclaresItsInterfaceExactly) {
    for (const QMetaObject *meta : landedClasses()) {
        // The name comes from the meta-object and not from the C++ expression in the list, which
        // is how a class that carries its base's meta-object is noticed.
        const QString name = QString::fromLatin1(meta->className());
        // Adds the class name to each failure below. Without it the loop would report the same
        // source line for different classes with no hint which one differs.
        SCOPED_TRACE(name.toStdString());
        const auto row = kitInterfaces().find(name);
        if (row == kitInterfaces().end()) {
            // A class without Q_OBJECT has no staticMetaObject of its own, so the expression in
            // the list resolves to the inherited one. For a class derived directly from QWidget
            // the name is then "QWidget", which has no row.
            ADD_FAILURE() << "not a class of the kit's interface table (a missing Q_OBJECT?)";
            // The row is end() here and must not be dereferenced, so the comparisons below are
            // left out for this class and the loop goes on with the next.
            continue;
        }
        // superClass() is null only for a meta-object at the root, such as QObject's. The table
        // has no row for QObject, so a class that gets this far has a base to name.
        EXPECT_EQ(QString::fromLatin1(meta->superClass()->className()), row->second.base);
        // Joining with newlines turns a list into one text, so a mismatch is printed as readable
        // lines. It also makes the comparison strict: an extra, missing, renamed or reordered
        // method changes the text and fails.
        EXPECT_EQ(quillon::test::ownMethods(*meta).join('\n').toStdString(),
                  row->second.methods.join('\n').toStdString());
        // Compared as lists, so the number of properties and their order must agree as well as the
        // text of each entry. For most rows this means that no property is declared at all.
        EXPECT_EQ(quillon::test::ownProperties(*meta), row->second.properties);
        // The count includes inherited entries, while the offset is the index of the first entry
        // the class adds. Their difference is the class's own number: a count of 3 with an offset
        // of 3 gives 0. Zero here means that the class declares no Q_CLASSINFO.
        EXPECT_EQ(meta->classInfoCount() - meta->classInfoOffset(), 0);
        // The same subtraction for enumerators. It leaves out enums that QWidget or another base
        // registers and fails as soon as a kit class adds a Q_ENUM or Q_FLAG of its own.
        EXPECT_EQ(meta->enumeratorCount() - meta->enumeratorOffset(), 0);
        // No offset is subtracted because constructors are not inherited. The number covers
        // constructors marked Q_INVOKABLE, so ordinary public constructors do not affect it.
        EXPECT_EQ(meta->constructorCount(), 0);
    }
}

// Checks the opposite direction to the test above: a row whose class is not in landedClasses() is
// reported by name. That ends in a skip and not a failure, so rows can be written before their
// classes exist.
TEST(KitMetaObjects, ClassesStillToLand) {
    QStringList missing;
    // The map iterates in key order, so the reported names come out sorted and not in the order in
    // which the table is written.
    for (const auto &[name, row] : kitInterfaces()) {
        bool found = false;
        for (const QMetaObject *meta : landedClasses()) {
            // Once true, the flag stays true, because the old value is or-ed in. A later class
            // with another name cannot reset it.
            found = found || name == QLatin1String(meta->className());
        }
        if (!found) {
            missing << name;
        }
    }
    // An empty list passes the test. Otherwise GTEST_SKIP returns from the test body and marks the
    // test as skipped, with the names joined by commas.
    if (!missing.isEmpty()) {
        GTEST_SKIP() << "not built yet: " << missing.join(", ").toStdString();
    }
}

// Checks the string-based cast behind qobject_cast and inherits() style lookups for a class with
// two bases. The moc-generated qt_metacast answers for the class itself and its further bases,
// then passes other names on to the first base.
TEST(KitMetaObjects, SecondBaseIsReachableByName) {
    UiKit::EditComboSuggestContent suggestions(QStringList{}, nullptr, nullptr);
    // The static_cast is needed for a fair comparison. The second base is a separate part of the
    // object and normally has another address than its start, so comparing with plain &suggestions
    // would test the wrong pointer.
    EXPECT_EQ(suggestions.qt_metacast("Common::IRegisterConsumer"),
              static_cast<Common::IRegisterConsumer *>(&suggestions));
    // The class's own name must give the start of the object, without the shift that applies to
    // the second base.
    EXPECT_EQ(suggestions.qt_metacast("UiKit::EditComboSuggestContent"), &suggestions);
    // This name is not the class's own, so the answer comes from the call passed on to the QWidget
    // side of the inheritance.
    EXPECT_EQ(suggestions.qt_metacast("QWidget"), static_cast<QWidget *>(&suggestions));
}

// Drives the widget through the property name alone, as an animation does, and reads the result
// back through the getter. A property that is renamed or loses its WRITE accessor would leave
// rotation() unchanged by the animation.
TEST(KitMetaObjects, RotationIsAnimatedThroughItsProperty) {
    UiKit::SpinIconWidget spin;
    // Declared after the widget, so it is destroyed first and never outlives its target.
    QPropertyAnimation animation(&spin, "rotation");
    animation.setStartValue(0.0);
    animation.setEndValue(90.0);
    animation.setDuration(100);
    // Must come before setCurrentTime(): a stopped QPropertyAnimation computes values but does not
    // write them to its target.
    animation.start();
    // Jumps to the middle directly instead of waiting, so the result does not depend on timers.
    // With the default linear easing the value is 0 + (90 - 0) * 50 / 100 = 45.
    animation.setCurrentTime(50);
    EXPECT_DOUBLE_EQ(spin.rotation(), 45.0);
}

// Runs the cancel or close slot of three boxes by name and counts what every signal of the box
// does in response. Exactly one sigCloseWindow() is allowed, so a box that also reported a
// confirmation or an entered text on cancel would fail.
TEST(KitMetaObjects, CloseSlotsInvokedByNameEmitOnlyTheirCloseSignal) {
    UiKit::ErrorMessageBox error;
    UiKit::InputMessageBox input;
    UiKit::ModalBoxFrameWithoutTitle titleless;
    // The boxes share no kit base class, so they are handled as QObject pointers. The list only
    // borrows them; they live on the stack until the test ends.
    for (QObject *object : std::initializer_list<QObject *>{&error, &input, &titleless}) {
        SCOPED_TRACE(object->metaObject()->className());
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        const QMetaObject *meta = object->metaObject();
        // Starts at 0 and not at methodOffset() so that inherited signals are watched too.
        // ModalBoxFrameWithoutTitle needs this, because its sigCloseWindow() is declared in
        // MessageContentWidget.
        for (int i = 0; i < meta->methodCount(); ++i) {
            // The method table mixes signals with slots and invokable methods, and a spy can only
            // be attached to a signal.
            if (meta->method(i).methodType() == QMetaMethod::Signal) {
                // QSignalSpy is a QObject and cannot be copied or moved, so the vector stores
                // pointers to the spies. They must all exist before the slot runs, or early
                // signals would go uncounted.
                spies.push_back(std::make_unique<QSignalSpy>(object, meta->method(i)));
            }
        }
        const char *slot = object == &titleless ? "onClose" : "onCancelClicked";
        // Calls a private slot, which works because the lookup goes by name. It returns false if
        // no such slot exists, and the counts below would then mean nothing, hence ASSERT. The
        // object lives in the calling thread, so the slot has finished when the call returns and
        // no event loop is needed.
        ASSERT_TRUE(QMetaObject::invokeMethod(object, slot));
        // Reset for each box, so a second close signal from one cannot make up for a missing one
        // from another.
        int closes = 0;
        int others = 0;
        for (const auto &spy : spies) {
            (spy->signal() == "sigCloseWindow()" ? closes : others) += spy->count();
        }
        // One and not "at least one": a slot that emitted the signal twice would give 2 and fail.
        EXPECT_EQ(closes, 1);
        // Covers Qt's own signals as well, such as a changed window title, since the spies include
        // those of the base classes.
        EXPECT_EQ(others, 0);
    }
}

} // namespace
