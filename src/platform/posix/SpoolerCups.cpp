// CUPS backend of Spooler.h.
//
// libcups keeps its default server, its last error and its default
// connection per thread, so a worker thread that never set them would talk to
// the compiled-in default. Each printer handle therefore owns its own
// connection (http_t), opened to the server that CUPS_SERVER (or the client
// configuration) names, and reads cupsLastError() only right after a call it
// made on the same thread.
#include "../Spooler.h"

#include <cups/cups.h>
#include <cups/http.h>
#include <cups/ipp.h>

#include <cstring>

namespace platform {

namespace {

// An operation that makes no progress for this long fails instead of
// blocking its caller for good on a hung server.
const double kNoProgressTimeoutSec = 30.0;
const int kConnectTimeoutMs = 30000;

// CUPS queue names: at most 127 bytes, no control characters, no blank and
// none of / \ ? ' " #.
bool IsPossiblePrinterName(const std::string& name) {
  if (name.empty() || name.size() > 127) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' ||
        c == '#')
      return false;
  }
  return true;
}

// job-name is an IPP name: at most 255 bytes of valid UTF-8. The scheduler
// refuses the whole job otherwise, so the title is made fit: control
// characters and bytes that are not UTF-8 become '?', and it is cut at a
// character boundary.
std::string IppSafeTitle(const std::string& title) {
  const size_t kMax = 255;
  std::string out;
  size_t i = 0;
  const size_t n = title.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(title[i]);
    size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    bool valid = len > 0 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(title[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
    }
    if (valid && len >= 3) {
      unsigned char c1 = static_cast<unsigned char>(title[i + 1]);
      // Overlong forms, UTF-16 surrogates and code points above U+10FFFF.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
          (c == 0xF4 && c1 >= 0x90))
        valid = false;
    }
    std::string piece;
    if (!valid) {
      piece = "?";
      len = 1;
    } else if (len == 1 && (c < 0x20 || c == 0x7F)) {
      piece = "?";
    } else {
      piece = title.substr(i, len);
    }
    if (out.size() + piece.size() > kMax) break;
    out += piece;
    i += len;
  }
  return out;
}

std::string OneLine(const char* text) {
  std::string s = text ? text : "";
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

SpoolerErrorKind_t KindOf(ipp_status_t status) {
  switch (status) {
    case IPP_STATUS_ERROR_NOT_FOUND: return kSpoolerErrorInvalidPrinterName;
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE: return kSpoolerErrorServerUnreachable;
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS: return kSpoolerErrorNotAcceptingJobs;
    default: return kSpoolerErrorOther;
  }
}

// The text is the status keyword, then the message when it says more.
void SetError(SpoolerError* error, SpoolerErrorKind_t kind, ipp_status_t status,
              const std::string& message) {
  if (error == nullptr) return;
  error->kind = kind;
  error->code = static_cast<int>(status);
  std::string keyword = ippErrorString(status);
  std::string msg = OneLine(message.c_str());
  error->text = (msg.empty() || msg == keyword) ? keyword : keyword + ": " + msg;
}

// The failure libcups recorded on this thread for the call just made.
void SetLastCupsError(SpoolerError* error) {
  ipp_status_t status = cupsLastError();
  if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) status = IPP_STATUS_ERROR_INTERNAL;
  SetError(error, KindOf(status), status, OneLine(cupsLastErrorString()));
}

void ClearError(SpoolerError* error) {
  if (error == nullptr) return;
  error->kind = kSpoolerErrorNone;
  error->code = 0;
  error->text.clear();
}

bool OutOfOrder(SpoolerError* error, const char* what) {
  SetError(error, kSpoolerErrorOther, IPP_STATUS_ERROR_NOT_POSSIBLE, what);
  return false;
}

// A connection to the print server that could not be made.
void SetUnreachable(SpoolerError* error, const char* server) {
  ipp_status_t status = cupsLastError();
  if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) status = IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  SetError(error, kSpoolerErrorServerUnreachable, status,
           std::string("cannot connect to print server ") + server + ": " + OneLine(cupsLastErrorString()));
}

// The timeout callback: a request that stalls is given up.
int AbortOnTimeout(http_t*, void*) { return 0; }

}  // namespace

struct SpoolerPrinter {
  enum State_t {
    kIdle,          // no job
    kJobCreated,    // Create-Job done, no document yet
    kSending,       // Send-Document under way
    kSendFailed,    // a write failed; the document must not be completed
    kDocumentDone,  // the scheduler accepted the document
    kDocumentFailed // the document was not accepted
  };

  http_t* http = nullptr;
  std::string name;
  int jobId = 0;
  State_t state = kIdle;
  // The last request was cut off mid-way: the connection must be made again
  // before the next one.
  bool connectionSpoilt = false;
};

namespace {

bool Reconnect(SpoolerPrinter* p, SpoolerError* error) {
  if (httpReconnect2(p->http, kConnectTimeoutMs, nullptr) != 0) {
    SetUnreachable(error, cupsServer());
    return false;
  }
  p->connectionSpoilt = false;
  return true;
}

// Cancels the job of the handle; the handle is idle afterwards in any case.
bool CancelJob(SpoolerPrinter* p, SpoolerError* error) {
  int job = p->jobId;
  p->state = SpoolerPrinter::kIdle;
  if (job <= 0) return true;
  if (p->connectionSpoilt && !Reconnect(p, error)) return false;
  if (cupsCancelJob2(p->http, p->name.c_str(), job, 0) != IPP_STATUS_OK) {
    ipp_status_t status = cupsLastError();
    // A job that already ended or vanished needs no cancelling.
    if (status == IPP_STATUS_ERROR_NOT_POSSIBLE || status == IPP_STATUS_ERROR_NOT_FOUND) return true;
    SetLastCupsError(error);
    return false;
  }
  return true;
}

}  // namespace

bool SpoolerOpenPrinter(const std::string& name, SpoolerAccess_t access, SpoolerPrinter** printer,
                        SpoolerError* error) {
  (void)access;  // CUPS has no per-open access rights
  ClearError(error);
  if (printer == nullptr) return OutOfOrder(error, "no place for the printer handle");
  *printer = nullptr;
  if (!IsPossiblePrinterName(name)) {
    SetError(error, kSpoolerErrorInvalidPrinterName, IPP_STATUS_ERROR_NOT_FOUND,
             "\"" + IppSafeTitle(name) + "\" cannot be the name of a printer");
    return false;
  }

  const char* server = cupsServer();
  http_t* http = httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              kConnectTimeoutMs, nullptr);
  if (http == nullptr) {
    SetUnreachable(error, server);
    return false;
  }
  httpSetTimeout(http, kNoProgressTimeoutSec, AbortOnTimeout, nullptr);

  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", name.c_str());
  static const char* const kWanted[] = {"printer-name", "printer-is-accepting-jobs",
                                        "printer-state-message"};
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof(kWanted) / sizeof(kWanted[0])), nullptr, kWanted);
  ipp_t* response = cupsDoRequest(http, request, "/");  // frees request
  ipp_status_t status = cupsLastError();
  if (response == nullptr || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) status = IPP_STATUS_ERROR_INTERNAL;
    SetError(error, KindOf(status), status, OneLine(cupsLastErrorString()));
    if (status == IPP_STATUS_ERROR_NOT_FOUND && error) {
      error->text += " (printer \"" + name + "\")";
    }
    ippDelete(response);
    httpClose(http);
    return false;
  }
  ipp_attribute_t* accepting =
      ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
  if (accepting != nullptr && !ippGetBoolean(accepting, 0)) {
    std::string message = "printer \"" + name + "\" is not accepting jobs";
    ipp_attribute_t* stateMessage = ippFindAttribute(response, "printer-state-message", IPP_TAG_TEXT);
    const char* reason = stateMessage ? ippGetString(stateMessage, 0, nullptr) : nullptr;
    if (reason != nullptr && *reason != '\0') message += std::string(" (") + reason + ")";
    SetError(error, kSpoolerErrorNotAcceptingJobs, IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS, message);
    ippDelete(response);
    httpClose(http);
    return false;
  }
  ippDelete(response);

  SpoolerPrinter* p = new SpoolerPrinter();
  p->http = http;
  p->name = name;
  *printer = p;
  return true;
}

bool SpoolerClosePrinter(SpoolerPrinter* printer, SpoolerError* error) {
  ClearError(error);
  if (printer == nullptr) return OutOfOrder(error, "no printer handle");
  bool ok = true;
  if (printer->state != SpoolerPrinter::kIdle && printer->state != SpoolerPrinter::kDocumentDone) {
    if (printer->state == SpoolerPrinter::kSending || printer->state == SpoolerPrinter::kSendFailed)
      printer->connectionSpoilt = true;  // the document request is left unfinished
    ok = CancelJob(printer, error);
  }
  httpClose(printer->http);
  delete printer;
  return ok;
}

bool SpoolerStartDocument(SpoolerPrinter* printer, const std::string& title, int* jobId,
                          SpoolerError* error) {
  ClearError(error);
  if (jobId) *jobId = 0;
  if (printer == nullptr) return OutOfOrder(error, "no printer handle");
  if (printer->state != SpoolerPrinter::kIdle && printer->state != SpoolerPrinter::kDocumentDone)
    return OutOfOrder(error, "a job is already under way on this printer handle");
  printer->state = SpoolerPrinter::kIdle;
  printer->jobId = 0;
  if (printer->connectionSpoilt && !Reconnect(printer, error)) return false;

  std::string safeTitle = IppSafeTitle(title);
  int job = cupsCreateJob(printer->http, printer->name.c_str(), safeTitle.c_str(), 0, nullptr);
  if (job <= 0) {
    ipp_status_t status = cupsLastError();
    SetLastCupsError(error);
    // libcups reports a lost connection as an internal error. The scheduler
    // may have closed an idle connection or restarted since the printer was
    // opened: a new connection tells which, and is worth one more try.
    if (status != IPP_STATUS_ERROR_INTERNAL && status != IPP_STATUS_ERROR_SERVICE_UNAVAILABLE)
      return false;
    if (!Reconnect(printer, error)) return false;
    job = cupsCreateJob(printer->http, printer->name.c_str(), safeTitle.c_str(), 0, nullptr);
    if (job <= 0) {
      SetLastCupsError(error);
      return false;
    }
  }
  printer->jobId = job;
  printer->state = SpoolerPrinter::kJobCreated;
  if (jobId) *jobId = job;
  return true;
}

bool SpoolerStartPage(SpoolerPrinter* printer, SpoolerError* error) {
  ClearError(error);
  if (printer == nullptr) return OutOfOrder(error, "no printer handle");
  if (printer->state != SpoolerPrinter::kJobCreated)
    return OutOfOrder(error, "no job without document on this printer handle");
  http_status_t status = cupsStartDocument(printer->http, printer->name.c_str(), printer->jobId,
                                           nullptr, CUPS_FORMAT_RAW, 1);
  if (status != HTTP_STATUS_CONTINUE) {
    SetLastCupsError(error);
    printer->connectionSpoilt = true;
    printer->state = SpoolerPrinter::kDocumentFailed;
    return false;
  }
  printer->state = SpoolerPrinter::kSending;
  return true;
}

bool SpoolerWrite(SpoolerPrinter* printer, const void* data, size_t length, size_t* written,
                  SpoolerError* error) {
  ClearError(error);
  if (written) *written = 0;
  if (printer == nullptr) return OutOfOrder(error, "no printer handle");
  if (printer->state != SpoolerPrinter::kSending)
    return OutOfOrder(error, "no document is being sent on this printer handle");
  if (length == 0) return true;
  if (data == nullptr) return OutOfOrder(error, "no data");
  http_status_t status =
      cupsWriteRequestData(printer->http, static_cast<const char*>(data), length);
  if (status != HTTP_STATUS_CONTINUE) {
    SetLastCupsError(error);
    printer->state = SpoolerPrinter::kSendFailed;
    printer->connectionSpoilt = true;
    return false;
  }
  if (written) *written = length;
  return true;
}

bool SpoolerEndPage(SpoolerPrinter* printer, SpoolerError* error) {
  ClearError(error);
  if (printer == nullptr) return OutOfOrder(error, "no printer handle");
  if (printer->state == SpoolerPrinter::kSendFailed) {
    // Completing the request would hand the scheduler a truncated document
    // to print. Cut the connection instead; EndDocument cancels the job.
    httpShutdown(printer->http);
    printer->connectionSpoilt = true;
    printer->state = SpoolerPrinter::kDocumentFailed;
    SetError(error, kSpoolerErrorOther, IPP_STATUS_ERROR_INTERNAL,
             "the document was not delivered whole and is discarded");
    return false;
  }
  if (printer->state != SpoolerPrinter::kSending)
    return OutOfOrder(error, "no document is being sent on this printer handle");
  ipp_status_t status = cupsFinishDocument(printer->http, printer->name.c_str());
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    SetLastCupsError(error);
    printer->connectionSpoilt = true;
    printer->state = SpoolerPrinter::kDocumentFailed;
    return false;
  }
  printer->state = SpoolerPrinter::kDocumentDone;
  return true;
}

bool SpoolerEndDocument(SpoolerPrinter* printer, SpoolerError* error) {
  ClearError(error);
  if (printer == nullptr) return OutOfOrder(error, "no printer handle");
  switch (printer->state) {
    case SpoolerPrinter::kDocumentDone:
      printer->state = SpoolerPrinter::kIdle;
      return true;
    case SpoolerPrinter::kIdle:
      return OutOfOrder(error, "no job is under way on this printer handle");
    case SpoolerPrinter::kSending:
    case SpoolerPrinter::kSendFailed:
      // The document request was never completed: abandon it.
      httpShutdown(printer->http);
      printer->connectionSpoilt = true;
      return CancelJob(printer, error);
    case SpoolerPrinter::kJobCreated:
    case SpoolerPrinter::kDocumentFailed:
      return CancelJob(printer, error);
  }
  return false;
}

}  // namespace platform
