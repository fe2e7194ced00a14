// Text key/value options that travel with one write request to a driver.
#ifndef TVK_PROPERTIES_H
#define TVK_PROPERTIES_H

#include <map>
#include <ostream>
#include <string>

#include "TVK/Export.h"

namespace TVK {

class TVK_CONF_API Properties {
 public:
  Properties() {}
  Properties(const Properties& o) : _map(o._map) {}
  Properties& operator=(const Properties& o) {
    if (this != &o) _map = o._map;
    return *this;
  }
  // Out of line: a class with a virtual member and nothing else defined in
  // tarvik-conf would leave its vtable to every user, and a DLL that imports
  // the class would look for one that nobody exports.
  virtual ~Properties();

  void addProperty(const std::string& key, const std::string& value) { _map[key] = value; }
  // A missing key is inserted with an empty value, hence not const.
  std::string getProperty(const std::string& key) { return _map[key]; }
  const std::map<std::string, std::string>& all() const { return _map; }

 private:
  std::map<std::string, std::string> _map;
};

// Properties are not printed in the log.
inline std::ostream& operator<<(std::ostream& os, const Properties&) { return os; }

}  // namespace TVK

#endif
