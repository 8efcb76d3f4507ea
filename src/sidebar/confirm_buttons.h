#pragma once
// The buttons of the sidebar page's confirm() questions. The page asks in
// its own language; each of its questions gets answers that say what they
// do, in the question's language.

#include <string>

#include "platform/web_view.h"

namespace lumaret::sidebar {

// `vietnamese`: the interface language, for a question the page does not ask.
platform::ConfirmButtons confirm_buttons(const std::string& question, bool vietnamese);

}  // namespace lumaret::sidebar
