// One report per fault in a configuration file. The XML library reports a
// misspelt element once for the element, once for each of its attributes
// and once more where the enclosing element ends; only the first says what
// is wrong, and it is all an administrator needs. XmlFaults keeps that one,
// adds the nearest name the grammar knows ("did you mean ..."), and drops
// the rest and any message repeated at the same place.
#ifndef TVK_CONF_XMLFAULTS_H
#define TVK_CONF_XMLFAULTS_H

#include <map>
#include <set>
#include <string>

#include <xercesc/sax2/SAX2XMLReader.hpp>


namespace TVK {

class XmlFaults {
 public:
  // Element names, each with the attribute names it may carry.
  typedef std::map<std::string, std::set<std::string>> Names;

  XmlFaults() : _reader(nullptr), _haveNames(false) {}

  // The reader whose grammar names the known elements and attributes; they
  // are read at the first message that needs them (the grammar is loaded by
  // then). Tests give the names directly instead.
  void setReader(xercesc::SAX2XMLReader* reader) { _reader = reader; }
  void setNames(const Names& names) {
    _names = names;
    _haveNames = true;
  }

  // The text to report for one message of the XML library at (line,
  // column), or false when the message only follows from a fault already
  // reported.
  bool admit(const std::string& message, unsigned long line, unsigned long column, std::string* text);

  // True when a fault of the attribute `name` (missing, or misspelt as
  // something near it) was reported at (line, column): a reading of the
  // absent value there would only repeat it.
  bool attributeReported(const std::string& name, unsigned long line, unsigned long column) const {
    return _attributes.count(Where(line, column) + name) != 0;
  }

  // The candidate nearest to `word` (case, one or two letters off, two
  // letters swapped), or "" when none is near enough to be meant.
  static std::string Nearest(const std::string& word, const std::set<std::string>& candidates);

 private:
  const Names& names();
  static std::string Where(unsigned long line, unsigned long column) {
    return std::to_string(line) + ":" + std::to_string(column) + ":";
  }

  xercesc::SAX2XMLReader* _reader;
  bool _haveNames;
  Names _names;
  std::set<std::string> _undeclared;  // elements reported as unknown
  std::set<std::string> _reported;    // "line:column:message" of every report
  std::set<std::string> _attributes;  // "line:column:name" of attributes reported missing or misspelt
};

}  // namespace TVK

#endif
