#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlanti {

// The sandbox's web pages for a device sign-in. Every text from outside (a code, a computer's name) is
// escaped, so a name cannot add markup to the page.

// Asks whether to link the computer, showing its code, with Approve and Deny buttons.
std::string decisionPage(std::string_view userCode, std::string_view computerName);

// Asks for the code the helper shows, with an optional note above the field.
std::string entryPage(const std::optional<std::string>& note);

// A page that only says something.
std::string noticePage(std::string_view message);

// Text made safe to stand inside HTML, attribute values included.
std::string escapedHtml(std::string_view text);

} // namespace vorlanti
