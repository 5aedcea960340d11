// Signals delivered while a program runs.
#pragma once

namespace tarvo {

// Makes long runs check for pending signals: called once from module
// initialisation.
void install_signal_poll() noexcept;

}  // namespace tarvo
