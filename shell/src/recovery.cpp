/*
 * Decides whether a page whose process died may be loaded again, and builds the two HTML pages
 * shown in place of one that cannot be. The death count and the crash page's text use the same
 * limit and span, so the words stay true when those constants change. Both pages go through one
 * template, which inserts its arguments raw: addresses have to be escaped before they reach it.
 */
#include "shell/recovery.hpp"

namespace shell {
namespace {

// Builds a new string in one pass, so the ampersand of an entity just added is never escaped
// again: "?a=1&b=2" becomes "?a=1&amp;b=2". Single quotes stay as they are, so an attribute
// holding the result needs double quotes.
std::string escaped(std::string_view text) {
  std::string out;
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
      default:
        // Bytes of multi-byte UTF-8 characters all land here, so such characters pass through
        // whole.
        out += c;
    }
  }
  return out;
}

// One small page in the window's size, in French like the application, readable without its
// styles. `background` tells the two pages apart at a glance (and in a screenshot).
std::string shell_page(std::string_view title, std::string_view background, std::string body) {
  return std::string(R"(<!doctype html>
<html lang="fr">
<head>
<meta charset="utf-8">
<title>)") +
         std::string(title) +
         R"(</title>
<style>
  html { background: )" +
         std::string(background) + R"(; color: #e8ecf4; height: 100%; }
  body { margin: 0; padding: 48px 32px; font: 15px/1.5 system-ui, sans-serif; }
  h1 { font-size: 20px; margin: 0 0 16px; }
  code { background: #ffffff1a; padding: 1px 5px; border-radius: 4px; white-space: nowrap; }
  a.button { display: inline-block; margin-top: 12px; padding: 10px 20px; border-radius: 8px;
             background: #8fa0ff; color: #0a0e16; font-weight: 600; text-decoration: none; }
  a.button:focus { outline: 3px solid #e8ecf4; outline-offset: 2px; }
</style>
</head>
<body>
)" + body +
         "</body>\n</html>\n";
}

}  // namespace

// Records a death at `now` and says whether to reload. Times must not go backwards, since expiry
// looks only at the front; a death exactly `kSpan` old no longer counts.
bool ProcessDeaths::reload_after(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kSpan) recent_.pop_front();
  recent_.push_back(now);
  // The death just added counts too: with a limit of 3, the first two within the span reload and
  // the third does not.
  return recent_.size() < static_cast<size_t>(kLimit);
}

// The page has no script or refresh of its own, so whoever shows it must do the retrying its text
// promises.
std::string waiting_page(std::string_view dev_url) {
  const std::string address = escaped(dev_url);
  return shell_page(
      "En attente du serveur de développement", "#17223b",
      "<h1>En attente du serveur de développement</h1>\n"
      "<p>Cette fenêtre affiche la page servie par le serveur de développement à l’adresse <code>" +
          address +
          "</code>, et il ne répond pas.</p>\n"
          "<p>Démarrez-le depuis le dossier du projet avec <code>scripts/run</code> (le serveur et "
          "l’application) ou <code>npx vite</code>.</p>\n"
          "<p>La fenêtre réessaie chaque seconde et affichera la page dès que le serveur "
          "répondra.</p>\n");
}

// The count is printed beside the word "secondes", so `kSpan` has to be in whole seconds.
std::string crashed_page(std::string_view page_url) {
  return shell_page("La page s’est arrêtée", "#3a1822",
                    "<h1>La page s’est arrêtée</h1>\n"
                    "<p>Le processus qui affiche la page s’est arrêté " +
                        std::to_string(ProcessDeaths::kLimit) + " fois en moins de " +
                        std::to_string(ProcessDeaths::kSpan.count()) +
                        " secondes\u202f; la fenêtre ne la recharge plus d’elle-même.</p>\n"
                        // The page's one control has the focus as it appears: Enter retries,
                        // and a screen reader reads the button at once.
                        "<p><a class=\"button\" autofocus href=\"" +
                        escaped(page_url) + "\">Réessayer</a></p>\n");
}

}  // namespace shell
