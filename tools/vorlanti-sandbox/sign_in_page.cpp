/*
 * Builds complete HTML pages for a device sign-in as strings, without I/O or shared state. Each
 * page function assembles a body, escaping the caller's text as it goes, then passes it to one
 * frame that adds the head, styles and heading. The entry form sends the typed code to /activate
 * by GET; the decision form posts the code and the chosen answer to the same path.
 */
#include "sign_in_page.h"

namespace vorlanti {

namespace {

// Escapes the title but inserts content verbatim, so callers must escape outside text before
// building content.
std::string framed(std::string_view title, const std::string& content) {
    std::string page = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";
    page += escapedHtml(title);
    page += R"( - Vorlanti</title>
<style>
body { font-family: system-ui, sans-serif; max-width: 32rem; margin: 4rem auto; padding: 0 1rem; color: #222; }
.code { font-family: ui-monospace, monospace; font-size: 2.2rem; letter-spacing: 0.2em; margin: 1.5rem 0; }
button { font-size: 1rem; padding: 0.5rem 1.4rem; margin-right: 0.6rem; }
input { font-size: 1.2rem; padding: 0.4rem; font-family: ui-monospace, monospace; }
</style>
</head>
<body>
<h1>)";
    page += escapedHtml(title);
    page += "</h1>\n";
    page += content;
    page += "</body>\n</html>\n";
    return page;
}

} // namespace

std::string escapedHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // A single pass never rereads its own output, but a second call would escape again: R&D
    // becomes R&amp;D, then R&amp;amp;D.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        // Bytes of multi-byte UTF-8 characters match no case above, so they pass through intact.
        default:
            out += c;
        }
    }
    return out;
}

std::string decisionPage(std::string_view userCode, std::string_view computerName) {
    // Escaped once for both the visible text and the hidden field; the browser decodes the
    // attribute, so the original code is posted.
    const std::string code = escapedHtml(userCode);
    std::string content = "<p>Link <strong>" + escapedHtml(computerName) +
                          "</strong> to your Vorlanti account? Check that the helper shows this code:</p>\n";
    content += "<p class=\"code\">" + code + "</p>\n";
    content += "<form method=\"post\" action=\"/activate\">\n";
    content += "<input type=\"hidden\" name=\"user_code\" value=\"" + code + "\">\n";
    // Both buttons share one name, and the browser submits only the clicked one's value.
    content += "<button type=\"submit\" name=\"decision\" value=\"approve\">Approve</button>\n";
    content += "<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button>\n";
    content += "</form>\n";
    return framed("Sign in to Vorlanti", content);
}

std::string entryPage(const std::optional<std::string>& note) {
    std::string content;
    // An empty string still adds an empty paragraph; only nullopt omits it.
    if (note)
        content += "<p>" + escapedHtml(*note) + "</p>\n";
    content += "<form method=\"get\" action=\"/activate\">\n";
    content +=
        "<p><label>Code shown by the helper: <input name=\"user_code\" autocomplete=\"off\"></label></p>\n";
    content += "<button type=\"submit\">Continue</button>\n";
    content += "</form>\n";
    return framed("Sign in to Vorlanti", content);
}

std::string noticePage(std::string_view message) {
    return framed("Vorlanti", "<p>" + escapedHtml(message) + "</p>\n");
}

} // namespace vorlanti
