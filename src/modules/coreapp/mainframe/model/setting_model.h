#pragma once

// Whether the program starts when the user signs in: the one writer of the
// per-user Run value, and the one place that tells the service about it.
//
//   app->getSettingModel()->setAutoRun(true);   // writes the value, sends command 13
//
// Used on the GUI thread. The first read of the Run value happens once per
// process, whichever SettingModel asks first.

#include <functional>
#include <string>

#include <QString>
#include <QStringList>

class SettingModel {
public:
    SettingModel();
    ~SettingModel();
    SettingModel(const SettingModel &) = delete;
    SettingModel &operator=(const SettingModel &) = delete;

    bool isAutoRunEnabled();
    // Writes or removes the Run value. A write that fails keeps the previous
    // state; the service is told the resulting state every time.
    void setAutoRun(bool enable);

    // Sends the receive folder to the service (command 14).
    static void setFileRecvPath(const std::u16string &folder);

    // The parent of the running program's folder.
    static std::u16string getLauncherDir();
    // The launcher the Run value starts: the argument after
    // "--lite-launcher-path", else "QuillonLite.exe" in the application folder
    // when it exists, else empty.
    static QString getLauncherPath();
    static QString launcherPathFrom(const QStringList &arguments, const QString &applicationDir);
    // Tests replace where the launcher path comes from.
    static void setLauncherPathSource(std::function<QString()> source);
    // Forgets the once-per-process read of the Run value.
    static void resetForTesting();

private:
    bool autoRun_ = true;
};
