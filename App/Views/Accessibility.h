#pragma once

// What screen readers learn of the window's own pieces that Qt's stock
// accessibility does not describe: the profile list and its rows (name,
// status, selection), the segmented controls and each of their segments
// (a radio button, checked when current), the status capsule, the tabs and
// the language list. Buttons, text fields (named by their labels) and
// texts keep Qt's own descriptions. Main thread only.

namespace tavro::app {

// installAccessibility registers the descriptions with Qt; once per
// process, before any window is shown (later calls do nothing).
void installAccessibility();

} // namespace tavro::app
