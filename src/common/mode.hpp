// Process-wide debug mode: set once at start-up from the command line.
#pragma once

namespace hallorn {

bool DebugMode();
void SetDebugMode(bool on);

}  // namespace hallorn
