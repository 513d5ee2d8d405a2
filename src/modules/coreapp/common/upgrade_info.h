#pragma once

#include <QString>
#include <QStringList>

namespace Upgrade {

// One upgrade offer as the program keeps it: filled once, then only read.
// The local configuration holds one in memory; the upgrade data keeps one per
// version record.
struct UpgradeInfo {
    // Change-log lines beyond this count are dropped when an offer is stored.
    static constexpr int kMaxChangeLogLines = 34;

    bool isSet = false;
    QString firstText;
    QString secondText; // stored trimmed
    QString version;
    QString fourthText;
    QString fifthText;
    int number = 0;
    QStringList changeLogLines;
    QString sixthText;
};

} // namespace Upgrade
