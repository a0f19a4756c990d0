// The steps of one request, in the order that fixes which error a broken
// set-up reports first: configuration, link, CONTENT_LENGTH, body, then the
// transaction's own.

#include "driver/request.h"

#include <stdio.h>

#include "cgi/request_id.h"
#include "diag/error_page.h"
#include "diag/report.h"
#include "diag/text_format.h"
#include "diag/trace.h"
#include "platform/process.h"

namespace zedvarn {
namespace {

Trace requestTrace(Request* request) {
  // With debug off the empty trace is returned before any sink is chosen, so traceFile is not
  // called.
  if (request->settings.debugEnabled == 0) {
    return Trace{};
  }
  Trace trace = request->traceSink.write != nullptr
                    ? Trace{request->traceSink, nullptr}
                    : traceFile();
  if (request->settings.traceRequestId != 0) {
    // The first id found wins: the caller's, then the web server's, then the process's. The last
    // is printed into the request's own buffer because the trace keeps a pointer to it after this
    // function returns; 24 bytes hold the longest 64-bit number, 20 characters and the null.
    trace.prefix = request->requestId;
    if (trace.prefix == nullptr) {
      trace.prefix = givenRequestId(request->environment);
    }
    if (trace.prefix == nullptr) {
      snprintf(request->processIdText, sizeof request->processIdText, "%ld",
               processId());
      trace.prefix = request->processIdText;
    }
  }
  return trace;
}

// The body, then the transaction of the link's protocol.
RequestOutcome forwardRequest(Request* request, const Link& link,
                              bool failover) {
  // The body is read in full before any connection is made, so one that ends early sends nothing
  // to the server. With 10 bytes announced and "four" as input, the outcome carries 4 and 10.
  RequestBody& body = request->body;
  switch (body.read(request->environment, request->streams.input)) {
    case RequestBody::Status::kRead:
      break;
    case RequestBody::Status::kBadLength:
      return errorOutcome(kErrorBadContentLength, body.lengthText());
    case RequestBody::Status::kNoMemory:
      return errorOutcome(kErrorOutOfMemory);
    case RequestBody::Status::kShort:
      return errorOutcome(kErrorShortBody,
                          static_cast<unsigned long>(body.received()),
                          static_cast<unsigned long>(body.length()));
    case RequestBody::Status::kFailed:
      return errorOutcome(kErrorReadingBody,
                          static_cast<unsigned long>(body.received()));
  }

  // Checked only after the body, so a bad length or a short body is still reported as an error for
  // such a link.
  if (link.protocol != kProtocolTcp && link.protocol != kProtocolUnix) {
    writeWarningLine(request->streams.errors, request->programName,
                     kWarningProtocolWithoutTransaction,
                     static_cast<long>(link.protocol));
    return {};
  }
  LinkSession& session = request->link;
  // The session points into the request's environment and body instead of owning them, so both
  // must stay in place until the transaction ends.
  session.environment = request->environment;
  session.addedEntry = body.addedLengthEntry();
  session.content = body.data();
  session.contentLength = body.length();
  session.output = request->streams.output;
  session.trace = requestTrace(request);
  session.watch = request->watch;
  session.closeLater = request->serverSocketLeftOpen;
  return runTransaction(&session, link, failover);
}

}  // namespace

RequestOutcome serveRequest(Request* request) {
  // Set first, so that each early return below leaves the caller with kNoSocket and not an old
  // handle.
  if (request->serverSocketLeftOpen != nullptr) {
    *request->serverSocketLeftOpen = kNoSocket;
  }
  const Configuration* configuration = request->configuration;
  if (configuration == nullptr) {
    WarningLines warnings{request->streams.errors, request->programName};
    // Kept in the request, whose destructor deletes it, because the link picked from it is used
    // until the transaction is over.
    request->ownConfiguration = readConfigurationFile(
        kConfigurationFileName, writeWarningLines, &warnings);
    if (request->ownConfiguration == nullptr) {
      return errorOutcome(kErrorConfigurationUnreadable,
                          kConfigurationFileName);
    }
    configuration = request->ownConfiguration;
  }
  // Copied before the link is looked up, so that the page for a missing link already follows
  // terseErrors. When the configuration could not be read, the defaults stand.
  request->settings = configuration->settings;

  const char* pathInfo = lookupEnvironment(request->environment, "PATH_INFO");
  // A missing PATH_INFO is looked up as an empty path, and error 8 then quotes an empty text.
  if (pathInfo == nullptr) {
    pathInfo = "";
  }
  const Link* link = findLink(configuration->links, pathInfo);
  if (link == nullptr) {
    return errorOutcome(kErrorNoLink, pathInfo);
  }
  return forwardRequest(request, *link, configuration->failover != 0);
}

namespace {

void writeFailure(Request* request, const RequestOutcome& outcome,
                  bool bodyFirst) {
  // The line goes first, since it needs neither the input nor the output to work.
  writeErrorLine(request->streams.errors, request->programName, outcome);
  // The output failed: nobody can read a page.
  if (outcome.code == kErrorWritingOutput) {
    return;
  }
  if (bodyFirst) {
    // Takes only what read has left: with CONTENT_LENGTH=3 and "abcdef" as input, three bytes are
    // taken in all, whether the request failed before the body was read or after.
    request->body.drain(request->environment, request->streams.input);
  }
  // Escaped as HTML, since an outcome can carry text from the request, such as the PATH_INFO of
  // error 8.
  TextOutput page = makeTextOutput(request->streams.output, Escaping::kHtml);
  writeErrorPage(&page, outcome,
                 {request->programName, request->settings.terseErrors != 0,
                  request->environment});
  textFlush(&page);
}

}  // namespace

void writeRequestFailure(Request* request, const RequestOutcome& outcome) {
  // The web server may still be writing the body; it reads the page only
  // once it has written it all.
  writeFailure(request, outcome, true);
}

void writeRequestFailureBeforeBody(Request* request,
                                   const RequestOutcome& outcome) {
  writeFailure(request, outcome, false);
}

}  // namespace zedvarn
