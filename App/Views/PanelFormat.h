#pragma once

// Number and version texts of the panels: a rate split into value and unit
// for the overview's tiles, and the version shown in the sidebar's pill.
// Pure functions except appVersion, which reads the running bundle once.

#include "App/Bundle.h"

#include <QString>

namespace tavro::app {

// A rate in bytes per second as its tile shows it: at or above 1048576 the
// MB/s value with one decimal ("%.1f"), below it the KB/s value with none
// ("%.0f"). A rate that is not a finite number shows as 0.
QString rateVal(double bytesPerSecond);
// "MB/s" at or above 1048576 bytes per second, else "KB/s".
QString rateUnit(double bytesPerSecond);

// The version text of a bundle: the short version, then "." and the build
// when there is one; "dev" without a short version. An empty text counts
// as absent.
QString appVersionText(const BundleInfo& info);

// appVersionText of the Info.json of `bundle` or, without one there, of
// `programDir`'s: the build writes it beside the program, the install at
// the bundle's top.
QString appVersionOf(const QString& bundle, const QString& programDir);

// appVersionOf the running bundle (the install directory above the
// executable's) and the executable's directory, read once and kept for the
// life of the process; "dev" when neither holds a readable Info.json.
// Main thread only.
QString appVersion();

} // namespace tavro::app
