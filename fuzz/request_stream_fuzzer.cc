// Fuzzes the request stream and the send buffer under it. The input is
// taken apart as follows:
//
//   byte 0         low four bits: number of scripted sends, S;
//                  high four bits: E, the body is its last part repeated
//                  2 to the power E times (at most 100000 bytes)
//   2 * S bytes    one scripted send each, first byte 0xFF: the send fails
//                  with the second byte as its error code; otherwise the
//                  two bytes, most significant first, are how many bytes the
//                  send takes (0: none, which is the server closing early)
//   the rest       environment entries separated by zero bytes; the part
//                  after the last zero byte is the body
//
// writeRequestStream and bufferSendAll run against the scripted socket
// layer. The bytes that reached the socket are then decoded by a reader
// written here and compared with the entries and the body field by field;
// the sends themselves are compared with a model of the send buffer; and a
// send that fails must end the run with the right error after a prefix of
// the stream.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/environment.h"
#include "diag/error_page.h"
#include "diag/report.h"
#include "fuzz/captured_output.h"
#include "fuzz/escaped_text.h"
#include "link/request_stream.h"
#include "link/send_buffer.h"
#include "platform/testing/scripted_net.h"
#include "util/testing/string_streams.h"

namespace {

using zedvarn::fuzz::escapedText;

constexpr char kProgram[] = "zedvarn-fuzz";
constexpr zedvarn::SocketHandle kSocket = 7;
constexpr std::size_t kBufferSize = 30000;
// Enough for a body that leaves in several full sends.
constexpr std::size_t kBodyLimit = 100000;

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "request_stream_fuzzer: %s\n", what.c_str());
  std::abort();
}

std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

struct Record {
  std::string name;
  std::string value;
};

// One run's input, taken apart.
struct Request {
  std::vector<zedvarn::testing::ScriptedSend> sends;
  // Each entry in a block of its own, exactly its length plus a NUL, as the
  // process environment holds them, so that reading past one is caught.
  std::vector<std::unique_ptr<char[]>> entryStorage;
  std::vector<zedvarn::TextView> entries;
  zedvarn::EnvironmentList environment;  // over `entries`
  std::string body;
  // The body once more, in a block of exactly its length.
  std::unique_ptr<unsigned char[]> bodyBlock;
};

Request takeApart(const std::uint8_t* data, std::size_t size) {
  Request request;
  std::size_t at = 0;
  unsigned sendCount = 0;
  unsigned repeatExponent = 0;
  if (size > 0) {
    sendCount = data[0] & 0x0f;
    repeatExponent = data[0] >> 4;
    at = 1;
  }
  for (unsigned i = 0; i < sendCount && at + 2 <= size; ++i, at += 2) {
    if (data[at] == 0xff) {
      request.sends.push_back({-1, data[at + 1]});
    } else {
      request.sends.push_back({(long{data[at]} << 8) | data[at + 1], 0});
    }
  }
  std::string_view rest(reinterpret_cast<const char*>(data) + at, size - at);
  std::size_t zero;
  while ((zero = rest.find('\0')) != std::string_view::npos) {
    std::string_view entry = rest.substr(0, zero);
    auto storage = std::make_unique<char[]>(entry.size() + 1);
    std::memcpy(storage.get(), entry.data(), entry.size());
    storage[entry.size()] = '\0';
    request.entries.emplace_back(storage.get(), entry.size());
    request.entryStorage.push_back(std::move(storage));
    rest.remove_prefix(zero + 1);
  }
  if (!rest.empty()) {
    std::size_t repeats = std::size_t{1} << repeatExponent;
    if (repeats * rest.size() > kBodyLimit) {
      repeats = kBodyLimit / rest.size();
      if (repeats == 0) {
        repeats = 1;
      }
    }
    // Doubling; `repeats` is a power of two unless the limit cut it.
    std::size_t length = repeats * rest.size();
    request.body.reserve(length);
    request.body.assign(rest);
    while (request.body.size() * 2 <= length) {
      request.body.append(request.body);
    }
    request.body.append(request.body.data(), length - request.body.size());
    request.bodyBlock =
        std::make_unique_for_overwrite<unsigned char[]>(request.body.size());
    std::memcpy(request.bodyBlock.get(), request.body.data(),
                request.body.size());
  }
  request.environment = {request.entries.data(), request.entries.size()};
  return request;
}

// The key records the stream must carry, the content key last.
std::vector<Record> expectedRecords(const Request& request) {
  std::vector<Record> records;
  for (zedvarn::TextView view : request.entries) {
    std::string_view entry(view.data(), view.size());
    if (entry.empty()) {
      continue;
    }
    std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      records.push_back({std::string(entry), ""});
    } else {
      records.push_back({std::string(entry.substr(0, equals)),
                         std::string(entry.substr(equals + 1))});
    }
  }
  records.push_back({"XGANTREL_CONTENT_DATA", request.body});
  return records;
}

// The stream as a list of writes, in the order the send buffer gets them.
std::vector<std::string> expectedWrites(const std::vector<Record>& records) {
  std::vector<std::string> writes = {
      std::string("\x09\x23\x19\x63", 4), be32(1), be32(0),
      be32(static_cast<std::uint32_t>(records.size()))};
  for (const Record& record : records) {
    writes.push_back(be32(static_cast<std::uint32_t>(record.name.size())));
    writes.push_back(record.name);
    writes.push_back(be32(static_cast<std::uint32_t>(record.value.size())));
    writes.push_back(record.value);
  }
  return writes;
}

// The send buffer as described: which sends it makes, of how many bytes
// each, for a given list of write sizes and a given script.
struct SendModel {
  const std::vector<zedvarn::testing::ScriptedSend>* script;
  std::vector<std::size_t> offered;
  std::size_t fill = 0;
  bool ended = false;

  void flush() {
    std::size_t index = offered.size();
    offered.push_back(fill);
    long take = index < script->size() ? (*script)[index].take
                                       : zedvarn::testing::kTakeAll;
    if (take <= 0) {
      ended = true;
      return;
    }
    fill -= std::min(fill, static_cast<std::size_t>(take));
  }

  void sendAll() {
    while (fill > 0 && !ended) {
      flush();
    }
  }

  void write(std::size_t count) {
    while (fill + count > kBufferSize && fill != 0 && !ended) {
      flush();
    }
    if (ended) {
      return;
    }
    if (fill + count <= kBufferSize) {
      fill += count;
      return;
    }
    while (count > kBufferSize) {
      fill = kBufferSize;
      sendAll();
      if (ended) {
        return;
      }
      count -= kBufferSize;
    }
    fill = count;
  }
};

// A reader of the stream, independent of the writer.
struct StreamReader {
  std::string_view bytes;
  std::size_t at = 0;

  std::uint32_t number(const char* what) {
    if (bytes.size() - at < 4) {
      fault(std::string("stream ends inside ") + what + " at offset " +
            std::to_string(at));
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    at += 4;
    return value;
  }

  std::string_view field(const char* what) {
    std::uint32_t length = number(what);
    if (bytes.size() - at < length) {
      fault(std::string("stream ends inside ") + what + " of " +
            std::to_string(length) + " bytes at offset " + std::to_string(at));
    }
    std::string_view value = bytes.substr(at, length);
    at += length;
    return value;
  }
};

void checkDecoded(std::string_view sent, const std::vector<Record>& records) {
  StreamReader reader{sent};
  if (sent.substr(0, 4) != std::string_view("\x09\x23\x19\x63", 4)) {
    fault("no magic cookie");
  }
  reader.at = 4;
  if (reader.number("major version") != 1 ||
      reader.number("minor version") != 0) {
    fault("version is not 1.0");
  }
  std::uint32_t count = reader.number("key count");
  if (count != records.size()) {
    fault("key count " + std::to_string(count) + ", expected " +
          std::to_string(records.size()));
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string_view name = reader.field("a name");
    std::string_view value = reader.field("a value");
    if (name != records[i].name) {
      fault("record " + std::to_string(i) + " has the name of " +
            std::to_string(name.size()) + " bytes '" + escapedText(name) +
            "', expected '" + escapedText(records[i].name) + "'");
    }
    if (value != records[i].value) {
      fault("record " + std::to_string(i) + " ('" +
            escapedText(records[i].name) + "') has a value of " +
            std::to_string(value.size()) + " bytes, expected " +
            std::to_string(records[i].value.size()) +
            (value.size() == records[i].value.size() ? " (contents differ)"
                                                     : ""));
    }
  }
  if (reader.at != sent.size()) {
    fault(std::to_string(sent.size() - reader.at) +
          " bytes after the content key");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zedvarn::fuzz::prepareOutputCapture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Request request = takeApart(data, size);
  std::vector<Record> records = expectedRecords(request);
  std::vector<std::string> writes = expectedWrites(records);
  std::string stream;
  SendModel model{&request.sends, {}, 0, false};
  for (const std::string& piece : writes) {
    stream += piece;
    model.write(piece.size());
  }
  model.sendAll();

  // Tracing stays off: a trace line would go to a file.
  zedvarn::testing::resetScriptedNet();
  zedvarn::testing::scriptSends(request.sends);
  // The buffer of one request, as the request owns it; on the heap, which
  // shows a read beyond its end.
  auto buffer = std::make_unique<zedvarn::SendBuffer>();
  zedvarn::RequestOutcome outcome;
  {
    zedvarn::fuzz::CapturedOutput outputCapture(1);
    zedvarn::fuzz::CapturedOutput errorCapture(2);
    outcome = zedvarn::writeRequestStream(
        buffer.get(), kSocket, request.environment, zedvarn::TextView(),
        request.bodyBlock.get(),
        static_cast<std::uint32_t>(request.body.size()), zedvarn::Trace{});
    if (!outcome.failed()) {
      outcome = zedvarn::bufferSendAll(buffer.get(), kSocket);
    }
    if (!outputCapture.finish().empty() || !errorCapture.finish().empty()) {
      fault("writing the stream wrote to a standard stream");
    }
  }
  // A failure as the CGI program reports it: its line, then its page.
  bool ended = outcome.failed();
  int status = ended ? 1 : 0;
  zedvarn::testing::StringSink outputSink;
  zedvarn::testing::StringSink errorSink;
  if (ended) {
    zedvarn::writeErrorLine(errorSink.sink(), kProgram, outcome);
    zedvarn::TextOutput page =
        zedvarn::makeTextOutput(outputSink.sink(), zedvarn::Escaping::kHtml);
    zedvarn::writeErrorPage(&page, outcome,
                            {kProgram, false, request.environment});
    zedvarn::textFlush(&page);
  }
  const std::string& output = outputSink.bytes;
  const std::string& errors = errorSink.bytes;

  const std::vector<zedvarn::testing::SendCall>& calls =
      zedvarn::testing::sendCalls();
  if (calls.size() != model.offered.size()) {
    fault(std::to_string(calls.size()) + " sends, expected " +
          std::to_string(model.offered.size()));
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].offered != model.offered[i]) {
      fault("send " + std::to_string(i) + " offered " +
            std::to_string(calls[i].offered) + " bytes, expected " +
            std::to_string(model.offered[i]));
    }
  }
  std::string sent = zedvarn::testing::allSentBytes();
  if (ended != model.ended) {
    fault(ended ? "the run ended though no send failed"
                : "a send failed and the run went on");
  }
  if (ended) {
    const zedvarn::testing::ScriptedSend& last =
        request.sends[calls.size() - 1];
    std::string line =
        last.take < 0 ? std::string(kProgram) +
                            ": error 10: Error sending data on socket: " +
                            std::to_string(kSocket) + ", errno " +
                            std::to_string(last.error) + ".\n"
                      : std::string(kProgram) +
                            ": error 15: Server prematurely closed socket " +
                            std::to_string(kSocket) + ".\n";
    if (status != 1 || errors != line) {
      fault("fatal send gave status " + std::to_string(status) +
            " and the line '" + escapedText(errors) + "', expected '" +
            escapedText(line) + "'");
    }
    if (output.rfind("Status: 500 Error\n", 0) != 0) {
      fault("fatal send without an error page");
    }
    if (sent.size() > stream.size() ||
        std::string_view(stream).substr(0, sent.size()) != sent) {
      fault("before the failed send, the socket got " +
            std::to_string(sent.size()) +
            " bytes that do not begin the stream");
    }
    return 0;
  }

  if (buffer->fill != 0) {
    fault("bytes left in the send buffer");
  }
  checkDecoded(sent, records);
  if (sent != stream) {
    fault("the stream decodes but differs from the one expected");
  }
  return 0;
}
