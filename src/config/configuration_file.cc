// Reading the configuration file line by line. Problems with a line are
// warnings; the line is skipped and reading goes on.

#include "config/configuration_file.h"

#include <cstdint>

#include "config/ascii.h"
#include "config/decimal.h"
#include "config/settings.h"
#include "diag/diagnostics.h"
#include "platform/files.h"

namespace zedvarn {
namespace {

bool isSeparator(char byte) {
  switch (byte) {
    case ' ':
    case '\a':
    case '\b':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return true;
    default:
      return false;
  }
}

// A token and what follows the one separator that ended it. `rest` is empty
// when the token ended at the end of the text or nothing follows that
// separator.
struct Token {
  bool found;
  std::string_view text;
  std::string_view rest;
};

Token nextToken(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && isSeparator(text[start])) {
    ++start;
  }
  if (start == text.size()) {
    return {false, {}, {}};
  }
  std::size_t end = start;
  while (end < text.size() && !isSeparator(text[end])) {
    ++end;
  }
  std::string_view rest = end < text.size() ? text.substr(end + 1) : "";
  return {true, text.substr(start, end - start), rest};
}

void parseLinkLine(LinkTable* table, std::string_view rest) {
  Token path = nextToken(rest);
  Token protocol = path.found ? nextToken(path.rest) : Token{};
  if (!protocol.found || protocol.rest.empty()) {
    reportWarning(3, "link");
    return;
  }
  if (!equalsIgnoringAsciiCase(protocol.text, "tcp")) {
    reportWarning(5, std::string(protocol.text).c_str());
    return;
  }
  Token host = nextToken(protocol.rest);
  Token port = host.found ? nextToken(host.rest) : Token{};
  if (!port.found) {
    reportWarning(3, "link");
    return;
  }
  std::string portText(port.text);
  std::uint32_t portNumber = 0;
  if (!parseDecimal32(portText, &portNumber) || portNumber > 65535) {
    reportWarning(6, portText.c_str());
    return;
  }
  addLink(table, std::string(path.text).c_str(), kProtocolTcp,
          std::string(host.text).c_str(),
          static_cast<std::uint16_t>(portNumber));
}

void parseSwitchLine(const char* keyword, int* value, std::string_view rest) {
  Token word = nextToken(rest);
  if (!word.found) {
    reportWarning(3, keyword);
    return;
  }
  int parsed = parseBoolean(word.text);
  if (parsed < 0) {
    reportWarning(2, std::string(word.text).c_str(), keyword);
    parsed = 0;
  }
  *value = parsed;
}

}  // namespace

int parseBoolean(std::string_view word) {
  for (const char* on : {"true", "on", "1", "+"}) {
    if (equalsIgnoringAsciiCase(word, on)) {
      return 1;
    }
  }
  for (const char* off : {"false", "off", "0", "-"}) {
    if (equalsIgnoringAsciiCase(word, off)) {
      return 0;
    }
  }
  return -1;
}

void parseConfigLine(LinkTable* table, std::string_view line) {
  Token keyword = nextToken(line);
  if (!keyword.found) {
    return;
  }
  if (keyword.rest.empty()) {
    reportWarning(4, std::string(keyword.text).c_str());
    return;
  }
  if (equalsIgnoringAsciiCase(keyword.text, "link")) {
    parseLinkLine(table, keyword.rest);
  } else if (equalsIgnoringAsciiCase(keyword.text, "debug")) {
    parseSwitchLine("debug", &settings.debugEnabled, keyword.rest);
  } else if (equalsIgnoringAsciiCase(keyword.text, "terseErrors")) {
    parseSwitchLine("terseErrors", &settings.terseErrors, keyword.rest);
  } else {
    reportWarning(1, std::string(keyword.text).c_str());
  }
}

std::string textModeView(std::string_view fileBytes) {
  std::string text;
  text.reserve(fileBytes.size());
  for (std::size_t i = 0; i < fileBytes.size(); ++i) {
    char byte = fileBytes[i];
    if (byte == '\x1a') {
      break;
    }
    if (byte == '\r' && i + 1 < fileBytes.size() && fileBytes[i + 1] == '\n') {
      continue;
    }
    text.push_back(byte);
  }
  return text;
}

LinkTable* parseConfiguration(std::string_view fileBytes) {
  LinkTable* table = newLinkTable();
  std::string text = textModeView(fileBytes);
  std::string_view remaining = text;
  while (!remaining.empty()) {
    std::size_t pieceLength = remaining.size() < kConfigPieceLimit
                                  ? remaining.size()
                                  : kConfigPieceLimit;
    std::size_t lineFeed = remaining.substr(0, pieceLength).find('\n');
    if (lineFeed != std::string_view::npos) {
      pieceLength = lineFeed + 1;
    }
    std::string_view piece = remaining.substr(0, pieceLength);
    remaining.remove_prefix(pieceLength);

    // A zero byte ends the content, and so does the first "#".
    piece = piece.substr(0, piece.find('\0'));
    piece = piece.substr(0, piece.find('#'));
    if (!piece.empty()) {
      parseConfigLine(table, piece);
    }
  }
  return table;
}

LinkTable* readConfiguration() {
  std::string fileBytes;
  if (!readWholeFile(kConfigurationFileName, &fileBytes)) {
    reportError(2, kConfigurationFileName);
  }
  return parseConfiguration(fileBytes);
}

}  // namespace zedvarn
