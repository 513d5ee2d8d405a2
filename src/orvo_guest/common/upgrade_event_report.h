#pragma once

// Hands the upgrade's usage events to the usage-report client: installed once
// where the application starts its reporting, after which
// Upgrade::UpgradeDataManager::reportUpgradeEvent reports under the daily
// limits on both channels. Any thread.
namespace Upgrade {

void installUpgradeEventReporting();

} // namespace Upgrade
