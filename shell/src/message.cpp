// Reading the page-side script's message: one string per call, so the web view converts one value
// per call and the key is checked before anything of the page's is parsed.

#include <optional>
#include <string_view>

#include "shell/bridge.hpp"

namespace shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit a "\uXXXX" escape at `at` stands for; -1 if there is none there.
int escaped_unit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (char c : text.substr(at + 2, 4)) {
    const int digit = hex_value(c);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// JSON.stringify writes a lone surrogate as its escape, which no UTF-8 reader takes. Each one
// becomes "\ufffd" in place (the same length); pairs and every other escape stay as they are.
void replace_lone_surrogate_escapes(std::string& text) {
  for (size_t at = text.find('\\'); at != text.npos; at = text.find('\\', at)) {
    const int unit = escaped_unit(text, at);
    if (unit < 0xd800 || unit > 0xdfff) {
      at += 2;  // any other escape, "\\" included, is two characters or starts with them
      continue;
    }
    const int next = escaped_unit(text, at + 6);
    if (unit <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) {
      at += 12;
      continue;
    }
    text.replace(at + 2, 4, "fffd");
    at += 6;
  }
}

bool take(std::string_view& text, std::string_view expected) {
  if (!text.starts_with(expected)) return false;
  text.remove_prefix(expected.size());
  return true;
}

// A JSON string token at the start of `text`: its length up to and with the closing quote.
std::optional<size_t> string_token_length(std::string_view text) {
  if (!text.starts_with('"')) return std::nullopt;
  for (size_t at = 1; at < text.size(); ++at) {
    if (text[at] == '\\')
      ++at;
    else if (text[at] == '"')
      return at + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Message> read_message(std::string text) {
  replace_lone_surrogate_escapes(text);
  std::string_view rest = text;
  Message message;

  if (!take(rest, R"({"key":")")) return std::nullopt;
  const size_t key_end = rest.find('"');
  if (key_end == rest.npos) return std::nullopt;
  message.key = rest.substr(0, key_end);
  rest.remove_prefix(key_end + 1);

  if (!take(rest, R"(,"name":)")) return std::nullopt;
  const auto name_length = string_token_length(rest);
  if (!name_length) return std::nullopt;
  const Json name = Json::parse(rest.substr(0, *name_length), nullptr, false);
  if (!name.is_string()) return std::nullopt;
  message.name = name.get<std::string>();
  rest.remove_prefix(*name_length);

  if (!rest.ends_with('}')) return std::nullopt;
  rest.remove_suffix(1);
  if (take(rest, R"(,"args":)")) {
    message.args_json = rest;
  } else if (take(rest, R"(,"bytes":)")) {
    // Base64 has no character JSON escapes, so the token's inside is the text itself; anything
    // else fails to decode and is refused as such.
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
      rest = rest.substr(1, rest.size() - 2);
    message.bytes_base64 = rest;
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  return message;
}

}  // namespace shell
