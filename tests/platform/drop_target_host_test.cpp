// The files a drag brings to a window, as another program's "text/uri-list"
// names them: the same rules as the clipboard's file lists decide which are
// local files the peer may be given, and by which name.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QMimeData>
#include <QStringList>
#include <QVariant>

#include <gtest/gtest.h>

#include "platform/clipboard/desktop_clipboard.h"
#include "platform/drop_target_host.h"
#include "platform/local_names.h"
#include "platform/ole.h"
#include "platform/shell_formats.h"

namespace {

// A drag of another program, as the desktop delivers it: the list's bytes as
// that program sent them (QMimeData::setData would parse them into URLs).
class OtherProgramsDrag : public QMimeData {
public:
    explicit OtherProgramsDrag(std::string uriList) : uriList_(std::move(uriList)) {}
    QStringList formats() const override { return {QStringLiteral("text/uri-list")}; }

protected:
    QVariant retrieveData(const QString &mimeType, QVariant::Type) const override {
        return mimeType == QStringLiteral("text/uri-list") ? QVariant(QByteArray::fromStdString(uriList_)) : QVariant();
    }

private:
    std::string uriList_;
};

// The CF_HDROP list the drop's data object gives, or nothing when it offers none.
std::optional<std::vector<std::u16string>> droppedFiles(const std::string &uriList) {
    OtherProgramsDrag mime(uriList);
    platform::ComPtr<platform::IDataObject> object =
        platform::ComPtr<platform::IDataObject>::adopt(platform::createMimeDataObject(&mime));
    platform::FORMATETC format{platform::kCfHdrop, std::nullopt, platform::DVASPECT_CONTENT, -1,
                               platform::TYMED_HGLOBAL};
    if (object->QueryGetData(&format) != platform::S_OK) {
        return std::nullopt;
    }
    platform::STGMEDIUM medium;
    std::optional<std::vector<std::u16string>> files;
    if (object->GetData(&format, &medium) == platform::S_OK && medium.hGlobal) {
        files = platform::decodeDropFiles(*medium.hGlobal);
    }
    platform::releaseStgMedium(&medium);
    return files;
}

struct DroppedUri {
    const char *name;
    std::string uriList;
    std::vector<std::string> files; // the local paths' bytes; none: nothing is dropped
};

const DroppedUri kDroppedUris[] = {
    {"AFile", "file:///home/user/a.txt\r\n", {"/home/user/a.txt"}},
    {"AFileOfLocalhost", "file://localhost/home/user/a.txt\r\n", {"/home/user/a.txt"}},
    {"AFolderWithATrailingSlash", "file:///home/user/docs/\r\n", {"/home/user/docs"}},
    {"EscapedBytesThatAreNotUtf8", "file:///home/user/%FF.bin\r\n", {"/home/user/\xFF.bin"}},
    {"EscapedUtf8", "file:///home/user/%E4%B8%AD.txt\r\n", {"/home/user/\xE4\xB8\xAD.txt"}},
    {"AFileOfAnotherHost", "file://elsewhere/home/user/a.txt\r\n", {}},
    {"TheParentElement", "file:///home/user/..\r\n", {}},
    {"TheParentElementWithASlash", "file:///home/user/../\r\n", {}},
    {"TheParentElementInside", "file:///home/user/../a.txt\r\n", {}},
    {"TheCurrentElement", "file:///home/user/.\r\n", {}},
    {"TheCurrentElementInside", "file:///home/./a.txt\r\n", {}},
    {"ADoubledSlashAtTheEnd", "file:///home/user//\r\n", {}},
    {"ADoubledSlashInside", "file:///home//a.txt\r\n", {}},
    {"TheRoot", "file:///\r\n", {}},
    {"NotAbsolute", "file:a.txt\r\n", {}},
    {"RawBytesThatAreNotUtf8", "file:///home/user/\xFF.bin\r\n", {}},
    {"AnEscapedNul", "file:///home/user/a%00b\r\n", {}},
    {"NotAFileUri", "https://example.invalid/a.txt\r\n", {}},
    {"ACommentAndAFile", "# a comment\r\nfile:///home/user/a.txt\r\n", {"/home/user/a.txt"}},
    {"TheRefusedLeftOutOthersKept",
     "file:///home/user/..\r\nfile:///home/user/a.txt\r\nfile:///home//b.txt\r\nfile:///home/user/c/\r\n",
     {"/home/user/a.txt", "/home/user/c"}},
};

TEST(DropTargetHostTest, ADropNamesOnlyLocalFilesByTheClipboardListsRules) {
    for (const DroppedUri &uri : kDroppedUris) {
        SCOPED_TRACE(uri.name);
        const std::optional<std::vector<std::u16string>> dropped = droppedFiles(uri.uriList);
        if (uri.files.empty()) {
            EXPECT_FALSE(dropped) << dropped->size() << " files dropped";
            continue;
        }
        std::vector<std::u16string> expected;
        for (const std::string &file : uri.files) {
            expected.push_back(platform::localPathToUtf16(file));
        }
        ASSERT_TRUE(dropped);
        EXPECT_EQ(expected, *dropped);
    }
}

} // namespace
