// Reading the configuration file piece by piece. Problems with a line are
// warnings; the line is skipped and reading goes on.

#include "config/configuration_file.h"

#include <stdint.h>
#include <string.h>

#include "diag/messages.h"
#include "diag/report.h"
#include "platform/files.h"
#include "platform/net.h"
#include "util/ascii.h"
#include "util/decimal.h"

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
  TextView text;
  TextView rest;
};

Token nextToken(TextView text) {
  size_t start = 0;
  while (start < text.size() && isSeparator(text[start])) {
    ++start;
  }
  if (start == text.size()) {
    return {false, {}, {}};
  }
  size_t end = start;
  while (end < text.size() && !isSeparator(text[end])) {
    ++end;
  }
  TextView rest = end < text.size() ? text.substr(end + 1) : TextView();
  return {true, text.substr(start, end - start), rest};
}

// A token as a C string. Tokens come from one piece, so they fit.
struct TokenText {
  char text[kConfigPieceLimit + 1];
};

TokenText terminated(TextView token) {
  TokenText copy;
  size_t length =
      token.size() < kConfigPieceLimit ? token.size() : kConfigPieceLimit;
  if (length > 0) {
    memcpy(copy.text, token.data(), length);
  }
  copy.text[length] = '\0';
  return copy;
}

struct Parser {
  Configuration* configuration;
  WarningSink sink;
  void* context;
  int line;
};

// The statements: the first token of a line, matched ignoring ASCII case.
// Warnings name a statement as written here, not as the file writes it.
struct StatementRow {
  const char* keyword;
  void (*handle)(Parser* parser, const StatementRow& row, TextView rest);
  int* (*switchField)(Configuration* configuration);  // switches only
};

// `second` is for warnings with two placeholders only.
void warn(Parser* parser, long code, TextView first,
          const TextView* second = nullptr) {
  TokenText firstText = terminated(first);
  TokenText secondText{};
  if (second != nullptr) {
    secondText = terminated(*second);
  }
  ConfigurationWarning warning{
      parser->line,
      code,
      {firstText.text, second != nullptr ? secondText.text : nullptr}};
  parser->sink(parser->context, warning);
}

// Which options a link line set itself, bit i for row i of the option table;
// the others take the file's defaults once the whole file is read.
struct LinkOptionsRead {
  LinkOptions options;
  uint32_t setMask;
};

// Tokens after a link's last argument: `name=value` sets an option, any
// token without "=" is ignored, as it always was.
LinkOptionsRead parseLinkOptions(Parser* parser, TextView rest) {
  LinkOptionsRead read{LinkOptions{}, 0};
  for (Token token = nextToken(rest); token.found;
       token = nextToken(token.rest)) {
    size_t equals = token.text.find('=');
    if (equals == TextView::npos) {
      continue;
    }
    TextView name = token.text.substr(0, equals);
    TextView value = token.text.substr(equals + 1);
    const LinkOptionRow* row = findLinkOption(name);
    if (row == nullptr) {
      warn(parser, kWarningInvalidOption, token.text);
      continue;
    }
    if (!row->parse(value, &(read.options.*row->field))) {
      TextView option = row->name;
      warn(parser, kWarningInvalidOptionValue, value, &option);
      continue;
    }
    read.setMask |= uint32_t{1} << (row - kLinkOptionRows);
  }
  return read;
}

// Appends the link a line gives, with that line's number.
void addParsedLink(Parser* parser, TextView path, int32_t protocol,
                   TextView host, uint16_t port,
                   const LinkOptionsRead& options) {
  LinkTable* links = parser->configuration->links;
  addLink(links, terminated(path).text, protocol, terminated(host).text, port,
          options.options, options.setMask);
  links->last->line = parser->line;
}

// tcp: a host and a port, then options.
void parseTcpArguments(Parser* parser, TextView path, TextView remainder) {
  Token host = nextToken(remainder);
  Token port = host.found ? nextToken(host.rest) : Token{};
  if (!port.found) {
    warn(parser, kWarningNotEnoughParameters, "link");
    return;
  }
  uint32_t portNumber = 0;
  if (!parseDecimal32(port.text, &portNumber) || portNumber > 65535) {
    warn(parser, kWarningBadPort, port.text);
    return;
  }
  addParsedLink(parser, path, kProtocolTcp, host.text,
                static_cast<uint16_t>(portNumber),
                parseLinkOptions(parser, port.rest));
}

// unix: the socket's path, then options. The record's port is 0.
void parseUnixArguments(Parser* parser, TextView path, TextView remainder) {
  Token socketPath = nextToken(remainder);
  if (!socketPath.found) {
    warn(parser, kWarningNotEnoughParameters, "link");
    return;
  }
  addParsedLink(parser, path, kProtocolUnix, socketPath.text, 0,
                parseLinkOptions(parser, socketPath.rest));
}

bool alwaysAvailable() { return true; }

// The protocol words. Each reads its own arguments: what a route needs
// depends on how its server is reached. A protocol the platform cannot use
// is an invalid word there, as if it had no row.
struct ProtocolRow {
  const char* word;
  void (*parseArguments)(Parser* parser, TextView path, TextView remainder);
  bool (*available)();
};

constexpr ProtocolRow kProtocolRows[] = {
    {"tcp", parseTcpArguments, alwaysAvailable},
    {"unix", parseUnixArguments, localSocketsSupported},
};

void handleLink(Parser* parser, const StatementRow&, TextView rest) {
  Token path = nextToken(rest);
  Token protocol = path.found ? nextToken(path.rest) : Token{};
  if (!protocol.found || protocol.rest.empty()) {
    warn(parser, kWarningNotEnoughParameters, "link");
    return;
  }
  for (const ProtocolRow& row : kProtocolRows) {
    if (equalsIgnoringAsciiCase(protocol.text, row.word) && row.available()) {
      row.parseArguments(parser, path.text, protocol.rest);
      return;
    }
  }
  warn(parser, kWarningInvalidProtocol, protocol.text);
}

// A switch takes a boolean word; an invalid one is warning 2 and turns the
// switch off.
void handleSwitch(Parser* parser, const StatementRow& row, TextView rest) {
  Token word = nextToken(rest);
  if (!word.found) {
    warn(parser, kWarningNotEnoughParameters, row.keyword);
    return;
  }
  int parsed = parseBoolean(word.text);
  if (parsed < 0) {
    TextView name = row.keyword;
    warn(parser, kWarningInvalidValue, word.text, &name);
    parsed = 0;
  }
  *row.switchField(parser->configuration) = parsed;
}

// A link option's default for every link, by the same rules as a switch: an
// invalid value is warning 2 and gives 0, none.
void handleLinkDefault(Parser* parser, const StatementRow& statement,
                       TextView rest) {
  Token word = nextToken(rest);
  if (!word.found) {
    warn(parser, kWarningNotEnoughParameters, statement.keyword);
    return;
  }
  const LinkOptionRow* option = findLinkOption(statement.keyword);
  uint32_t value = 0;
  if (!option->parse(word.text, &value)) {
    TextView name = statement.keyword;
    warn(parser, kWarningInvalidValue, word.text, &name);
    value = 0;
  }
  parser->configuration->linkDefaults.*option->field = value;
}

int* debugSwitch(Configuration* configuration) {
  return &configuration->settings.debugEnabled;
}

int* terseErrorsSwitch(Configuration* configuration) {
  return &configuration->settings.terseErrors;
}

int* traceRequestIdSwitch(Configuration* configuration) {
  return &configuration->settings.traceRequestId;
}

int* failoverSwitch(Configuration* configuration) {
  return &configuration->failover;
}

constexpr StatementRow kStatementRows[] = {
    {"link", handleLink, nullptr},
    {"debug", handleSwitch, debugSwitch},
    {"terseErrors", handleSwitch, terseErrorsSwitch},
    {"failover", handleSwitch, failoverSwitch},
    {"traceRequestId", handleSwitch, traceRequestIdSwitch},
    {"connectTimeout", handleLinkDefault, nullptr},
    {"ioTimeout", handleLinkDefault, nullptr},
};

void parseConfigLine(Parser* parser, TextView line) {
  Token keyword = nextToken(line);
  if (!keyword.found) {
    return;
  }
  if (keyword.rest.empty()) {
    warn(parser, kWarningNoParameters, keyword.text);
    return;
  }
  for (const StatementRow& row : kStatementRows) {
    if (equalsIgnoringAsciiCase(keyword.text, row.keyword)) {
      row.handle(parser, row, keyword.rest);
      return;
    }
  }
  warn(parser, kWarningInvalidKeyword, keyword.text);
}

// Options a link did not set itself take the file's defaults.
void applyLinkDefaults(Configuration* configuration) {
  for (Link* link = configuration->links->first; link != nullptr;
       link = link->next) {
    for (size_t i = 0; i < kLinkOptionCount; ++i) {
      const LinkOptionRow& row = kLinkOptionRows[i];
      if ((link->optionsSetMask & (uint32_t{1} << i)) == 0) {
        link->options.*row.field = configuration->linkDefaults.*row.field;
      }
    }
  }
}

// The boolean words and their values.
struct BooleanRow {
  const char* word;
  int value;
};

constexpr BooleanRow kBooleanRows[] = {
    {"true", 1},  {"on", 1},  {"1", 1}, {"+", 1},
    {"false", 0}, {"off", 0}, {"0", 0}, {"-", 0},
};

}  // namespace

int parseBoolean(TextView word) {
  for (const BooleanRow& row : kBooleanRows) {
    if (equalsIgnoringAsciiCase(word, row.word)) {
      return row.value;
    }
  }
  return -1;
}

Configuration* parseConfiguration(TextView fileBytes, WarningSink sink,
                                  void* context) {
  LinkOptions defaults;
  for (size_t i = 0; i < kLinkOptionCount; ++i) {
    defaults.*kLinkOptionRows[i].field = kLinkOptionRows[i].defaultValue;
  }
  Configuration* configuration =
      new Configuration{newLinkTable(), Settings{}, 0, defaults};
  Parser parser{configuration, sink, context, 1};
  size_t next = 0;
  bool ended = false;
  while (!ended && next < fileBytes.size()) {
    // One piece of the text-mode view: CR LF read as LF, 0x1A the end.
    char piece[kConfigPieceLimit];
    size_t length = 0;
    bool lineFeed = false;
    while (length < kConfigPieceLimit && next < fileBytes.size()) {
      char byte = fileBytes[next];
      if (byte == '\x1a') {
        ended = true;
        break;
      }
      ++next;
      if (byte == '\r' && next < fileBytes.size() && fileBytes[next] == '\n') {
        continue;
      }
      piece[length++] = byte;
      if (byte == '\n') {
        lineFeed = true;
        break;
      }
    }
    // A zero byte ends the content, and so does the first "#".
    TextView content(piece, length);
    content = content.substr(0, content.find('\0'));
    content = content.substr(0, content.find('#'));
    if (!content.empty()) {
      parseConfigLine(&parser, content);
    }
    if (lineFeed) {
      ++parser.line;
    }
  }
  applyLinkDefaults(configuration);
  return configuration;
}

void writeWarningLines(void* context, const ConfigurationWarning& warning) {
  const WarningLines* lines = static_cast<const WarningLines*>(context);
  writeWarningLine(lines->errors, lines->programName, warning.code,
                   warning.arguments[0], warning.arguments[1]);
}

Configuration* readConfigurationFile(const char* path, WarningSink sink,
                                     void* context) {
  FileContents file;
  if (!readWholeFile(path, &file)) {
    return nullptr;
  }
  Configuration* configuration =
      parseConfiguration(TextView(file.data, file.size), sink, context);
  delete[] file.data;
  return configuration;
}

void deleteConfiguration(Configuration* configuration) {
  if (configuration == nullptr) {
    return;
  }
  deleteLinkTable(configuration->links);
  delete configuration;
}

}  // namespace zedvarn
