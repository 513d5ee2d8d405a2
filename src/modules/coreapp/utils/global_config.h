#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QSize>

class QWindow;

// Folder, file, screen and launch helpers of the core application. Paths are
// UTF-16 texts. Nothing here throws: failures are logged and reported through
// the result.
class GlobalConfig {
public:
    // The folder of the running program, without a final separator; empty when unknown.
    static std::u16string getExeDir();
    // <program folder or its parent>/log[/subFolder], created when missing.
    static std::u16string getLogDir(const std::u16string &subFolder, bool useParent);
    // True when the folder exists afterwards.
    static bool makeSureDirExist(const std::u16string &dir);
    // Appends the full paths of the files below the folder, skipping folders
    // named "webviewcache" in any case. Links to folders are not followed.
    static void enumTotalFile(const std::u16string &dir, std::vector<std::u16string> &files);
    static bool checkFileSize(const std::u16string &path, uint64_t size, bool log);
    // Every ".exe" and ".dll" file of the source has a copy of the same size in the target.
    static bool checkDirValid(const std::u16string &sourceDir, const std::u16string &targetDir);
    // Copies the tree; files already in the target stay as they are. False when
    // anything could not be copied. Links are copied as links, never followed.
    static bool copyFolder(const std::u16string &sourceDir, const std::u16string &targetDir);
    // The pixel size of the screen that shows the window; 0x0 on failure.
    static QSize getNativeResolution(const QWindow *window);
    // Starts the program with these arguments (the program itself comes first
    // in the child's argument vector; nothing goes through a command line).
    // On failure `error` receives "exec program error: " and the code.
    static bool launchProcess(const std::u16string &program, const std::vector<std::u16string> &arguments,
                              std::string &error);
};
