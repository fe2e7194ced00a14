#include "XmlFaults.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include <xercesc/framework/XMLAttDefList.hpp>
#include <xercesc/validators/common/Grammar.hpp>
#include <xercesc/validators/schema/SchemaElementDecl.hpp>
#include <xercesc/validators/schema/SchemaGrammar.hpp>

#include "XmlText.h"

namespace TVK {

namespace {

// The quoted pieces of a message, in order: "attribute 'a' is not declared
// for element 'e'" gives a, e.
std::vector<std::string> Quoted(const std::string& message) {
  std::vector<std::string> pieces;
  size_t at = 0;
  for (;;) {
    const size_t open = message.find('\'', at);
    if (open == std::string::npos) return pieces;
    const size_t close = message.find('\'', open + 1);
    if (close == std::string::npos) return pieces;
    pieces.push_back(message.substr(open + 1, close - open - 1));
    at = close + 1;
  }
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Edits from one word to the other: a letter added, dropped or changed, or
// two neighbours swapped (optimal string alignment distance).
size_t Distance(const std::string& a, const std::string& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

}  // namespace

std::string XmlFaults::Nearest(const std::string& word, const std::set<std::string>& candidates) {
  // Names are short: one edit in a short one, two in a longer one, is a
  // slip; more is another word.
  const std::string lower = Lower(word);
  const size_t allowed = lower.size() <= 4 ? 1 : lower.size() <= 12 ? 2 : 3;
  std::string best;
  size_t bestDistance = allowed + 1;
  for (const std::string& candidate : candidates) {
    if (candidate == word) continue;
    const size_t distance = Distance(lower, Lower(candidate));
    // Candidates come sorted: the first of equally near ones wins.
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

const XmlFaults::Names& XmlFaults::names() {
  if (_haveNames || _reader == nullptr) return _names;
  _haveNames = true;
  xercesc::Grammar* grammar = _reader->getRootGrammar();
  if (grammar == nullptr || grammar->getGrammarType() != xercesc::Grammar::SchemaGrammarType) return _names;
  // Every element the grammar declares, local ones included, with the
  // attributes of its type.
  xercesc::RefHash3KeysIdPoolEnumerator<xercesc::SchemaElementDecl> elements =
      static_cast<xercesc::SchemaGrammar*>(grammar)->getElemEnumerator();
  while (elements.hasMoreElements()) {
    xercesc::SchemaElementDecl& element = elements.nextElement();
    std::set<std::string>& attributes = _names[Transcode(element.getBaseName())];
    if (!element.hasAttDefs()) continue;
    xercesc::XMLAttDefList& list = element.getAttDefList();
    for (XMLSize_t i = 0; i < list.getAttDefCount(); ++i) attributes.insert(Transcode(list.getAttDef(i).getFullName()));
  }
  return _names;
}

bool XmlFaults::admit(const std::string& message, unsigned long line, unsigned long column, std::string* text) {
  const std::string where = Where(line, column);
  if (!_reported.insert(where + message).second) return false;
  *text = message;
  const std::vector<std::string> quoted = Quoted(message);
  if (StartsWith(message, "no declaration found for element '") && !quoted.empty()) {
    const std::string& element = quoted[0];
    _undeclared.insert(element);
    std::set<std::string> known;
    for (const auto& entry : names()) known.insert(entry.first);
    const std::string nearest = Nearest(element, known);
    if (!nearest.empty()) *text += "; did you mean '" + nearest + "'?";
    return true;
  }
  if (StartsWith(message, "attribute '") && message.find("' is not declared for element '") != std::string::npos &&
      quoted.size() >= 2) {
    // The attributes of an unknown element: its one report said it all.
    if (_undeclared.count(quoted[1]) != 0) return false;
    const Names& known = names();
    const auto element = known.find(quoted[1]);
    if (element != known.end()) {
      const std::string nearest = Nearest(quoted[0], element->second);
      if (!nearest.empty()) {
        *text += "; did you mean '" + nearest + "'?";
        _attributes.insert(where + nearest);
      }
    }
    return true;
  }
  if (StartsWith(message, "missing required attribute '") && !quoted.empty()) {
    // Missing because misspelt: the suggestion said it.
    if (!_attributes.insert(where + quoted[0]).second) return false;
    return true;
  }
  // The unknown element once more, where the enclosing element ends.
  if (StartsWith(message, "element '") && message.find("' is not allowed for content model") != std::string::npos &&
      !quoted.empty() && _undeclared.count(quoted[0]) != 0)
    return false;
  return true;
}

}  // namespace TVK
