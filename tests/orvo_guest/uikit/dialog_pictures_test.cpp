// Pictures of the kit's message frames, dialog forms, switches, buttons,
// wrapping texts, menus, time input and badges (see kit_picture.h for a look).
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "kit_picture.h"
#include "orvo_guest/common/global_press_source.h"
#include "orvo_guest/common/url_config.h"
#include "orvo_guest/uikit/auto_wrap_widgets.h"
#include "orvo_guest/uikit/device_status_widget.h"
#include "orvo_guest/uikit/error_message_box.h"
#include "orvo_guest/uikit/icon_button.h"
#include "orvo_guest/uikit/input_message_box.h"
#include "orvo_guest/uikit/newui/common_content_box.h"
#include "orvo_guest/uikit/newui/global_message_frame.h"
#include "orvo_guest/uikit/newui/lineeditwidget.h"
#include "orvo_guest/uikit/newui/modal_box_frame.h"
#include "orvo_guest/uikit/newui/toggle_switch.h"
#include "orvo_guest/uikit/number_time_input.h"
#include "orvo_guest/uikit/round_menu.h"
#include "orvo_guest/uikit/shadow_frames.h"
#include "orvo_guest/uikit/svg_check_buttons.h"
#include "orvo_guest/uikit/triangle_menu.h"
#include "orvo_guest/uikit/triple_command_box.h"
#include "orvo_guest/uikit/vrel_radio_widget.h"

namespace {

using namespace UiKit;
using quillon::test::kitPicture;

// A white card holding the form (which it takes), as a host would show it.
std::unique_ptr<QWidget> card(QWidget *form) {
    auto box = std::make_unique<QWidget>();
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet("background:white;");
    // The card becomes the form's parent and destroys it along with itself. Callers pass
    // card(form).get() straight to kitPicture, so the temporary card lives until that statement
    // ends, and the form pointer must not be used afterwards.
    form->setParent(box.get());
    // The card takes the form's size once, so the form has to be filled and laid out before it is
    // handed over.
    box->setFixedSize(form->size());
    return box;
}

// Content that asks for a confirmation before quitting. Answering true in needQuitConfirm() is
// what turns a close request on the frame into a question, and quitQuestionTexts() fills that
// question through its reference parameters.
class AskingContent : public ModalContentBase {
public:
    explicit AskingContent(QWidget *parent = nullptr) : ModalContentBase(parent) {
        setFixedSize(560, 300);
        auto *text = new QLabel("Choose the computer that receives the files.", this);
        text->setGeometry(24, 16, 352, 24);
        text->setStyleSheet("font:14px \"Microsoft YaHei UI\";color:rgba(0,0,0,230);");
    }
    bool needQuitConfirm() override { return true; }
    void quitQuestionTexts(QString &title, QString &content, QString &okText) override {
        title = "Stop sending?";
        content = "The files that are not sent yet stay on this computer.";
        okText = "Stop";
    }
};

TEST(DialogPictures, ErrorInputAndTripleForms) {
    auto *error = new ErrorMessageBox;
    error->setMessage("Rename failed", "The device name is already used by another computer in your list.");
    EXPECT_TRUE(kitPicture(card(error).get(), "error_message_box"));

    auto *input = new InputMessageBox;
    input->setInputContent("Rename the device", "Office PC", 40, "Save");
    EXPECT_TRUE(kitPicture(card(input).get(), "input_message_box"));
    auto *saving = new InputMessageBox;
    saving->setInputContent("Rename the device", "Office PC", 40, "Save");
    // Return submits and puts the box into its saving state. This works because the field already
    // holds text; with an empty one the picture would show the ordinary form.
    QTest::keyClick(saving, Qt::Key_Return);
    EXPECT_TRUE(kitPicture(card(saving).get(), "input_message_box_saving"));

    auto *triple = new TripleCommandBox;
    // The optional parts and title rules come first and setContent last, so the form has its final
    // size when card() reads it.
    triple->setSubContent("You can change this later in the settings.");
    triple->setCheckBoxText("Do the same for the other files");
    triple->setCheckBoxVisible(true);
    triple->setMultiLineTitle(true);
    // The file name has to match the title exactly and occur in it once, otherwise the title would
    // be left at full length.
    triple->setTitleElidePart("quarterly-report-final-version-2.xlsx");
    triple->setTitleMaxLines(2);
    triple->setContent("Replace quarterly-report-final-version-2.xlsx in the download folder of the other computer?",
                       "A file with this name exists there already.", "Replace", "Keep both");
    EXPECT_TRUE(kitPicture(card(triple).get(), "triple_command_box"));
}

TEST(DialogPictures, ModalFrameWithMessageAndQuestion) {
    QWidget parent;
    // Larger than the frame in both directions, so that the host has room around it.
    parent.resize(900, 800);
    auto *content = new AskingContent;
    auto *frame = new ModalBoxFrame;
    // The content goes in before the host is made, because the host is given frame->size() and the
    // frame has to know its content by then.
    frame->setContentWidget(content);
    content->showBackButton(true);
    auto *host = new GlobalMessageFrame(true, false, frame->size(), &parent);
    host->setContentWidget(frame, true, false);
    EXPECT_TRUE(kitPicture(host, "modal_box_frame"));

    auto *error = new ErrorMessageBox;
    error->setMessage("Sending failed", "The other computer went offline.");
    content->showMessageWindow(error, false, 0);
    EXPECT_TRUE(kitPicture(host, "modal_box_frame_message"));
    // The error message is taken down first, so the next picture shows the quit question without
    // it.
    content->closeMessageWindow();

    // Calls the close slot by name through the meta-object. Both sides are in the same thread, so
    // the call is direct and the question is up when it returns.
    QMetaObject::invokeMethod(frame, "onClose");
    EXPECT_TRUE(kitPicture(host, "modal_box_frame_quit_question"));
    host->close();
}

TEST(DialogPictures, ShadowFrames) {
    auto *form = new QLabel("A framed card");
    form->setAlignment(Qt::AlignCenter);
    form->setFixedSize(448, 170);
    ShawdowContainerFrame frame;
    // With this attribute on, a close would make Qt delete the frame, which is valid for heap
    // objects but not for this local one.
    frame.setAttribute(Qt::WA_DeleteOnClose, false); // on the stack here
    frame.setContentWidget(form);
    EXPECT_TRUE(kitPicture(&frame, "shadow_container_frame"));

    auto *content = new AskingContent;
    ModalBoxFrameWithoutTitle titleless;
    titleless.setContentWidget(content);
    EXPECT_TRUE(kitPicture(&titleless, "modal_box_frame_without_title"));
}

TEST(DialogPictures, SwitchesChecksAndIconButtons) {
    QWidget row;
    row.setAttribute(Qt::WA_StyledBackground);
    row.setStyleSheet("background:white;");
    auto *layout = new QHBoxLayout(&row);
    // New switches start switched on, so this one and disabledOn need no setOn() call.
    auto *on = new ToggleSwitch;
    auto *off = new ToggleSwitch;
    off->setOn(false);
    auto *disabledOn = new ToggleSwitch;
    disabledOn->setSwitchEnabled(false);
    auto *disabledOff = new ToggleSwitch;
    // Switched off before being disabled, so the picture shows the two states combined.
    disabledOff->setOn(false);
    disabledOff->setSwitchEnabled(false);
    auto *ticked = new SvgCheckButton;
    ticked->setFixedSize(16, 16);
    ticked->setChecked(true);
    auto *unticked = new SvgCheckButtonEx;
    unticked->setFixedSize(16, 16);
    IconButton::Style style;
    style.height = 32;
    style.minWidth = 80;
    style.maxWidth = 180;
    style.font = Common::getDefaultFont();
    style.font.setPixelSize(14);
    style.text = "Upload log";
    style.textColor = QColor(0, 0, 0, 230);
    style.normalBackground = Qt::white;
    style.hoverBackground = QColor("#E9ECF1");
    style.pressedBackground = QColor("#E0E2E7");
    // One faint border colour serves the three states. The picture shows the resting state; hover
    // and pressed colours are set but not triggered here.
    style.normalBorder = style.hoverBorder = style.pressedBorder = QColor(0, 0, 0, 40);
    style.iconPath = ":/OrvoGuest/resource/images/ic_simple_log.svg";
    style.iconSize = QSize(16, 16);
    auto *iconButton = new IconButton(style);
    // The style is otherwise unchanged, so this longer text meets the same maximum width of 180
    // and has to be shortened.
    style.text = "Upload the complete diagnostic log of this computer";
    auto *elided = new IconButton(style);
    for (QWidget *w :
         std::initializer_list<QWidget *>{on, off, disabledOn, disabledOff, ticked, unticked, iconButton, elided}) {
        layout->addWidget(w);
    }
    EXPECT_TRUE(kitPicture(&row, "switches_checks_icon_buttons"));
}

TEST(DialogPictures, WrappingTexts) {
    QWidget panel;
    panel.setAttribute(Qt::WA_StyledBackground);
    panel.setStyleSheet("background:white;");
    // The narrow fixed width is what forces the three long texts to wrap; in a panel free to grow
    // they could stay on one line.
    panel.setFixedWidth(260);
    auto *layout = new QVBoxLayout(&panel);
    QFont font = Common::getDefaultFont();
    font.setPixelSize(14);
    auto *check =
        new AutoWrapCheckBox({"Start the assistant automatically when this computer starts", font, QSize(16, 16)});
    check->setChecked(true);
    // Passes an invalid QSize where the check box gives 16 by 16, so the two buttons cover both
    // kinds of argument.
    auto *radio = new AutoWrapRadioButton({"Ask me each time before the other side takes control", font, QSize()});
    auto *label = new AutoWrapLabel({"Files that arrive while you are away are kept in the download folder.", font,
                                     Qt::AlignLeft, "#040B18", 236, 20});
    layout->addWidget(check);
    layout->addWidget(radio);
    layout->addWidget(label);
    EXPECT_TRUE(kitPicture(&panel, "auto_wrap_widgets"));
}

TEST(DialogPictures, Menus) {
    // The triangle menu is given this object's address, so the source has to outlive it; the menu
    // is therefore deleted explicitly before the test ends.
    Common::GlobalPressSource source;
    auto *round = new RoundMenuWidget;
    round->setMenuItems({{"ic_simple_log", "Upload log", false, true},
                         {"remoteassist/copied", "Copy the code", false, true},
                         {"ic_simple_log", "Not now", true, true}});
    round->popup(QPoint(40, 40), nullptr);
    EXPECT_TRUE(kitPicture(round, "round_menu"));
    round->close();

    auto *menu = new TriangleMenuWidget(true, &source);
    menu->setMenuItems({{"ic_simple_log", "Share", false, true},
                        {"remoteassist/copied", "Send to", false, true},
                        {"ic_simple_log", "Delete", true, true}});
    // The index counts from 0, so the second menu belongs to "Send to". The items have to be set
    // before one of them can be given a submenu.
    menu->setSecondMenu(1, {{"", "Phone", false, true}, {"", "Laptop", false, true}});
    // The menu takes its final size first, then its background is updated, and then it is placed
    // on screen.
    menu->adjustSize();
    menu->updateBackground();
    menu->popup(QPoint(300, 100), nullptr);
    EXPECT_TRUE(kitPicture(menu, "triangle_menu"));
    menu->items()[1]->setHighlighted(true);
    // Opens the second menu as if its item had become active, passing the item's index and the
    // global position of its top left corner. The menu must have popped up already, since
    // mapToGlobal() depends on where it stands.
    QMetaObject::invokeMethod(menu, "onSecondMenuActive", Q_ARG(int, 1),
                              Q_ARG(int, menu->items()[1]->mapToGlobal(QPoint()).x()),
                              Q_ARG(int, menu->items()[1]->mapToGlobal(QPoint()).y()));
    // Stops the test if no second menu opened, because the next line takes a picture of it.
    ASSERT_NE(menu->openSecondMenu(), nullptr);
    EXPECT_TRUE(kitPicture(menu->openSecondMenu(), "triangle_second_menu"));
    delete menu;
}

TEST(DialogPictures, TimeInputBadgesAndRadio) {
    VrelTimeSettingWidget time;
    time.setFixedWidth(360);
    time.setTimeValue(90);
    time.setHourText("Hours");
    time.setMinuteText("Minutes");
    EXPECT_TRUE(kitPicture(&time, "time_setting_widget"));

    QWidget badges;
    auto *layout = new QHBoxLayout(&badges);
    // One badge for each status value, from 1 on the left to 4 on the right, so a changed look can
    // be traced to its value.
    for (int status : {1, 2, 3, 4}) {
        auto *badge = new DeviceStatusWidget;
        badge->setStatus(status);
        layout->addWidget(badge);
    }
    auto *radio = new VrelRadioWidget("Every day");
    radio->setChecked(true);
    layout->addWidget(radio);
    // The second radio stays unchecked, so one picture holds both states. Like the badges, it is
    // owned by the badges widget once the layout has taken it.
    layout->addWidget(new VrelRadioWidget("Once"));
    EXPECT_TRUE(kitPicture(&badges, "status_badges_radio"));
}

} // namespace
