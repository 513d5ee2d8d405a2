#pragma once

// Whether the program starts when the user signs in: the one writer of the
// desktop's sign-in start entry ($XDG_CONFIG_HOME/autostart/<product key>.desktop,
// which stands in for the per-user Run value), and the one place that tells the
// service about it.
//
//   app->getSettingModel()->setAutoRun(true);   // writes the value, sends command 13
//
// Used on the GUI thread. The first read of the entry happens once per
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
    // Writes or removes the entry, which starts the launcher with "--auto-run".
    // A write that fails keeps the previous state; the service is told the
    // resulting state every time.
    void setAutoRun(bool enable);

    // Sends the receive folder to the service (command 14).
    static void setFileRecvPath(const std::u16string &folder);

    // The parent of the running program's folder.
    static std::u16string getLauncherDir();
    // The launcher the entry starts: the argument after "--lite-launcher-path",
    // else this program's own file (empty when unknown).
    static QString getLauncherPath();
    static QString launcherPathFrom(const QStringList &arguments, const QString &applicationFile);
    // Tests replace where the launcher path comes from.
    static void setLauncherPathSource(std::function<QString()> source);
    // Forgets the once-per-process read of the entry.
    static void resetForTesting();

private:
    bool autoRun_ = true;
};
