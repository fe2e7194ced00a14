// tarvik-docsim: drives the document reader stand-in inside a running
// tarvikd from the command line. The words given are sent as one control
// command; the stand-in's answer is printed.
//
//   tarvik-docsim place codeline='P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<' remove
//   tarvik-docsim swipe track1=%B4000123412341234^DOE/JOHN^2912?  track2=';4000123412341234=2912?'
//
// The socket is --socket PATH, else $TARVIK_DOCSIM_SOCKET, else the demo's
// /tmp/tarvik-demo/docsim.sock.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kDefaultSocket = "/tmp/tarvik-demo/docsim.sock";

void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: tarvik-docsim [--socket PATH] COMMAND [WORDS...]\n"
               "\n"
               "Drives the simulated document reader of a tarvikd that loaded the SDK stand-in.\n"
               "\n"
               "Commands:\n"
               "  place [codeline=TEXT] [checksum=N] [barcode=SYMBOLOGY:TEXT]... [remove]\n"
               "                       a document on the window: its barcodes, then its code line,\n"
               "                       then (when given) the code line's checksum record; 'remove'\n"
               "                       also takes it off. SYMBOLOGY: pdf417 aztec qr datamatrix\n"
               "                       ind2of5 int2of5 iata2of5 code39 code128 code93 upcean, or a\n"
               "                       data type number\n"
               "  remove               the document is taken off the window\n"
               "  swipe [track1=T] [track2=T] [track3=T] [length=N]\n"
               "                       a card swiped (missing tracks are empty; length=N cuts\n"
               "                       the record to its first N bytes)\n"
               "  error CODE [TEXT]    the reader reports an error (122: transient, only logged)\n"
               "  event CODE           the reader sends an event\n"
               "  data TYPE [HEX]      a raw data record of any type\n"
               "  lost | back          the reader is unplugged | plugged in again\n"
               "  fail FUNCTION CODE [TIMES]  the next TIMES calls (default 1, 0: until\n"
               "                       cleared with CODE 0) of an SDK function return CODE\n"
               "  burst N              N meaningless events 10 ms apart (keeps callbacks busy)\n"
               "  habit NAME on|off    a habit of real SDKs: callback-lock, inline-callbacks,\n"
               "                       restart-threads, late-checksum, late-data, short-swipe\n"
               "  slow MS [FUNCTION]   every SDK call (or FUNCTION) takes MS ms more; 0 ends it\n"
               "  hang FUNCTION [off]  FUNCTION does not return until switched off\n"
               "  drain [MS]           waits until the callbacks queued so far are delivered\n"
               "  status               the reader's state, the settings last applied, the habits\n"
               "                       and the SDK calls under way\n"
               "\n"
               "In TEXT, \\xHH stands for the byte HH; blanks inside a word are sent as \\x20.\n"
               "TARVIK_DOCSIM_HABITS (read by the stand-in when tarvikd loads it) switches\n"
               "habits on for the whole run: a comma-separated list, or 'all'.\n"
               "The socket is --socket PATH, else $TARVIK_DOCSIM_SOCKET, else %s.\n"
               "Exit status: 0 the command was done, 1 the stand-in refused it, 2 bad usage,\n"
               "3 no connection.\n",
               kDefaultSocket);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  const char* env = std::getenv("TARVIK_DOCSIM_SOCKET");
  path = env != nullptr && *env != '\0' ? env : kDefaultSocket;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    }
    if (a == "--socket") {
      if (i + 1 >= argc) {
        Usage(stderr);
        return 2;
      }
      path = argv[++i];
      continue;
    }
    break;
  }
  if (i >= argc) {
    Usage(stderr);
    return 2;
  }
  std::string line;
  for (int k = i; k < argc; ++k) {
    if (k > i) line += ' ';
    for (const char* c = argv[k]; *c; ++c) {
      if (*c == ' ') {
        line += "\\x20";
      } else if (*c == '\n' || *c == '\r') {
        line += *c == '\n' ? "\\x0A" : "\\x0D";
      } else {
        line += *c;
      }
    }
  }
  line += '\n';

  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "tarvik-docsim: socket path too long: %s\n", path.c_str());
    return 2;
  }
  std::strcpy(addr.sun_path, path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "tarvik-docsim: cannot connect to %s: %s (is tarvikd running with the stand-in?)\n",
                 path.c_str(), std::strerror(errno));
    return 3;
  }
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "tarvik-docsim: cannot send the command: %s\n", std::strerror(errno));
    return 3;
  }
  std::string reply;
  char chunk[512];
  while (reply.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 120000) <= 0) {
      std::fprintf(stderr, "tarvik-docsim: no answer from %s\n", path.c_str());
      return 3;
    }
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      std::fprintf(stderr, "tarvik-docsim: connection closed by %s\n", path.c_str());
      return 3;
    }
    reply.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  reply.erase(reply.find('\n'));
  std::printf("%s\n", reply.c_str());
  return reply.compare(0, 2, "OK") == 0 ? 0 : 1;
}
