#include "modules/coreapp/mainframe/model/log_archive.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timestamp.h>
#include <Poco/Zip/Compress.h>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "modules/coreapp/mainframe/model/mainmodel.h"
#include "platform/path_case.h"
#include "xbase/string_conv.h"
#include "xbase/system_util.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned int kUtf8 = 65001;

std::string utf8(const std::u16string &text) {
    return xbase::toNarrowString(text, kUtf8);
}

struct LogFolder {
    const char *tag;
    const char *component; // tested as a folder; empty: always taken
    const char *logs;      // archived
};

// In archive order. The program's own log folder is always taken.
const LogFolder kLogFolders[] = {
    {"ZqLiteLog", "", "log/client/log"},
    {"ServerLog", "log/server", "log/server/log"},
    {"UpgradeLog", "log/Upgrade", "log/Upgrade/log"},
    {"ServiceLog", "log/service", "log/service/Log"},
    {"LauncherLog", "log/launcher", "log/launcher/log"},
    {"TarnixPluginLog", "plugins/log/tarnix_helper_plugin", "plugins/log/tarnix_helper_plugin/log"},
};

bool isDirectory(const fs::path &path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// The install root, refused when it names the file-system root: collecting
// from there would sweep the whole machine into the upload.
fs::path installRoot() {
    const fs::path root = fs::path(MainModel::getInstallRootDir()).lexically_normal();
    if (root.empty() || root == root.root_path() || root.relative_path().empty()) {
        return {};
    }
    return root;
}

// Adds `folder` under the top entry `tag`: sub-folders as directory entries,
// regular files deflated. Links and special files are left out.
void addFolder(Poco::Zip::Compress &zip, const fs::path &folder, const std::string &tag) {
    auto modified = [](const fs::path &p) { return Poco::DateTime(Poco::File(p.string()).getLastModified()); };
    zip.addDirectory(Poco::Path(tag + "/", Poco::Path::PATH_UNIX), modified(folder));
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::file_status status = it->symlink_status(ec);
        if (ec) {
            break;
        }
        const std::string name = tag + "/" + it->path().lexically_relative(folder).generic_string();
        if (fs::is_symlink(status)) {
            LOG_INFO(LogModule::Global) << "log archive skips link: " << name;
        } else if (fs::is_directory(status)) {
            zip.addDirectory(Poco::Path(name + "/", Poco::Path::PATH_UNIX), modified(it->path()));
        } else if (fs::is_regular_file(status)) {
            zip.addFile(Poco::Path(it->path().string()), Poco::Path(name, Poco::Path::PATH_UNIX),
                        Poco::Zip::ZipCommon::CM_DEFLATE, Poco::Zip::ZipCommon::CL_NORMAL);
        }
    }
    if (ec) {
        throw Poco::FileException("cannot list " + folder.string(), ec.message());
    }
}

void logArchiveError(const std::string &message, const std::string &displayText) {
    LOG_ERROR(LogModule::Global) << "upload log error: " << message << ", displayText: " << displayText;
}

void startOnDefaultPool(Poco::Runnable *task) {
    try {
        Poco::ThreadPool::defaultPool().start(*task);
    } catch (const Poco::Exception &e) {
        LOG_ERROR(LogModule::Global) << "log task not started: " << e.displayText();
        delete task;
    }
}

// Runs the upload's answer handling only while the model lives.
void onUploaded(const std::weak_ptr<xbase::WeakFlag> &model, const std::u16string &fileName,
                const std::string &collectId, const std::string &userDeviceId, const std::string &deviceId,
                const UploadToFilepickerResponse &response) {
    if (model.expired()) {
        return;
    }
    if (response.httpStatusCode != 200) {
        LOG_INFO(LogModule::Global) << "UploadToFilepicker failed!";
        return;
    }
    LOG_INFO(LogModule::Global) << "UploadToFilepicker res.httpCode: " << response.httpStatusCode;
    std::map<std::string, std::string> extra{{"collect_id", collectId}, {"device_id", deviceId}, {"url", response.url}};
    if (!userDeviceId.empty()) {
        extra.emplace("user_device_id", userDeviceId);
    }
    VrelBusinessFacade::reportEvent("client_upload_log", 0, "ok", extra);
    startOnDefaultPool(new DeleteZipHandle(fileName));
}

} // namespace

std::u16string logArchiveFolder() {
    const fs::path root = installRoot();
    if (root.empty()) {
        return {};
    }
    const fs::path found = platform::findPathIgnoringCase(root, "log/client");
    return ((found.empty() ? root / "log" / "client" : found) / "").u16string();
}

int createLogZipFile(const std::u16string &fileName, std::u16string *path) {
    const fs::path root = installRoot();
    if (root.empty()) {
        logArchiveError("the install root is unknown", "refused to collect from the file-system root");
        return 1;
    }
    const fs::path archive = fs::path(logArchiveFolder()) / fs::path(fileName);
    if (path) {
        *path = archive.u16string();
    }
    try {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(archive, ec))) {
            Poco::File(archive.string()).remove();
        }
        Poco::FileOutputStream out(archive.string(), std::ios::out | std::ios::binary | std::ios::trunc);
        Poco::Zip::Compress zip(out, true);
        for (const LogFolder &folder : kLogFolders) {
            if (*folder.component && !isDirectory(platform::findPathIgnoringCase(root, folder.component))) {
                continue;
            }
            const fs::path logs = platform::findPathIgnoringCase(root, folder.logs);
            if (!isDirectory(logs)) {
                if (!*folder.component) {
                    throw Poco::FileNotFoundException((root / folder.logs).string());
                }
                // A component that never ran has no logs; the others still go.
                LOG_INFO(LogModule::Global) << "log folder missing, skipped: " << (root / folder.logs).string();
                continue;
            }
            addFolder(zip, logs, folder.tag);
        }
        const fs::path installer = platform::findPathIgnoringCase(fs::path(xbase::getTempDir()), "QuillonLite");
        if (isDirectory(installer)) {
            LOG_INFO(LogModule::Global) << "upload installLog log: " << installer.string();
            addFolder(zip, installer, "InstallLog");
        }
        zip.close();
        out.close();
    } catch (const Poco::Exception &e) {
        logArchiveError(e.message(), e.displayText());
        return 1;
    } catch (const std::exception &e) {
        logArchiveError(e.what(), e.what());
        return 1;
    }
    return 0;
}

bool readLogArchive(const std::u16string &path, std::string &bytes) {
    bytes.clear();
    std::error_code ec;
    const uintmax_t size = fs::file_size(fs::path(path), ec);
    std::ifstream in(fs::path(path), std::ios::binary);
    if (ec || !in) {
        return false;
    }
    // One buffer of the file's size: reading through a growing string would
    // hold the archive twice at its peak.
    bytes.resize(static_cast<size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (static_cast<uintmax_t>(in.gcount()) != size) {
        bytes.clear();
        return false;
    }
    return true;
}

void uploadLogFilePicker(const std::weak_ptr<xbase::WeakFlag> &model, const std::string &collectId,
                         const std::string &userDeviceId, const std::string &deviceId, const std::string &token,
                         const std::string &url) {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    const std::u16string fileName =
        u"log_file_picker_" + xbase::toWideString(std::to_string(now.count()), kUtf8) + u".zip";
    LOG_INFO(LogModule::Global) << "UploadLogFilePicker fileName:" << utf8(fileName);
    std::u16string archive;
    if (createLogZipFile(fileName, &archive) != 0) {
        LOG_INFO(LogModule::Global) << "UploadLogFilePicker createLogZipFile failed!";
        return;
    }
    LOG_INFO(LogModule::Global) << "UploadLogFilePicker createLogZipFile path:" << utf8(archive)
                                << " uploadUrl:" << url;
    std::error_code ec;
    const fs::file_status status = fs::status(fs::path(archive), ec);
    if (ec || !fs::exists(status)) {
        LOG_ERROR(LogModule::Global) << "The createLogZipFile is not existed";
        return;
    }
    UploadToFilepickerRequest request;
    if (!readLogArchive(archive, request.data)) {
        LOG_ERROR(LogModule::Global) << "UploadLogFilePicker cannot read the archive: " << utf8(archive);
        return;
    }
    request.authorization = token;
    request.url = url;
    VrelBusinessFacade::uploadToFilepicker(
        request, [model, fileName, collectId, userDeviceId, deviceId](const UploadToFilepickerResponse &response) {
            onUploaded(model, fileName, collectId, userDeviceId, deviceId, response);
        });
}

void DeleteZipHandle::run() {
    const std::u16string folder = logArchiveFolder();
    // Only a plain name inside the client log folder is ever removed.
    const fs::path name(fileName_);
    if (!folder.empty() && !fileName_.empty() && name.filename() == name && name != "." && name != "..") {
        const fs::path archive = fs::path(folder) / name;
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(archive, ec))) {
            if (!fs::remove(archive, ec)) {
                LOG_ERROR(LogModule::Global) << "log archive not deleted: " << archive.string() << ", " << ec.message();
            }
        }
    }
    delete this;
}
