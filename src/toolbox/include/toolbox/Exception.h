#ifndef TOOLBOX_EXCEPTION_H
#define TOOLBOX_EXCEPTION_H

#include <string>

#include "toolbox/Export.h"

namespace mdw {

class TOOLBOX_API Exception {
 public:
  explicit Exception(const std::string& what, const char* file = "", int line = 0)
      : _what(what), _file(file ? file : ""), _line(line) {}
  virtual ~Exception() {}
  // The exception's text; with `withLocation`, where it was raised as well.
  virtual std::string dumpStack(bool withLocation) const;

 private:
  std::string _what;
  std::string _file;
  int _line;
};

}  // namespace mdw

#endif
