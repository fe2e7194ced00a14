// Opens a serial port through the platform layer, as tarvikd does, and prints
// its modem lines: "present=1 dsr=1 cts=0". The preload test runs it as a
// child with the interposer loaded the way a tarvikd child would be.
#include <cstdio>

#include "platform/SerialPort.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  platform::SerialPort* port = nullptr;
  platform::SerialError error;
  platform::SerialModemLines lines;
  if (!platform::SerialOpen(argv[1], &port, &error) || !platform::SerialGetModemLines(port, &lines, &error)) {
    fprintf(stderr, "%s\n", error.text.c_str());
    return 1;
  }
  printf("present=%d dsr=%d cts=%d\n", lines.present, lines.dsr, lines.cts);
  platform::SerialClose(port, &error);
  return 0;
}
