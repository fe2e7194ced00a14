// Lets the XML reader open grammars, DTDs and external entities from local
// files only. A remote name (any URI scheme but file:, or a file: URI with a
// host) or a missing local file stops the parse with a GrammarRefused that
// says why; nothing is ever fetched. A local grammar that is missing is
// replaced, with a warning, by the grammar installed with the service (an
// example copied into place names "tarvik_conf.xsd" beside itself).
#ifndef TVK_CONF_LOCALGRAMMARRESOLVER_H
#define TVK_CONF_LOCALGRAMMARRESOLVER_H

#include <string>

#include <xercesc/util/XMLEntityResolver.hpp>

namespace TVK {

class LocalGrammarResolver : public xercesc::XMLEntityResolver {
 public:
  struct GrammarRefused {
    std::string reason;
  };

  xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* resource) override;

  // The local path that a system id names, or false when it is not local.
  // A relative id is returned as it is.
  static bool LocalPath(const std::string& systemId, std::string* path);

  // The grammar installed with the service, "" when there is none: the
  // share/tarvik or conf directory beside the parent of the executable's
  // directory (an installed tree, a build tree).
  static std::string InstalledGrammar();
  // Tests put another file (or "": none) in its place.
  static void SetInstalledGrammarForTesting(const std::string* path);
};

}  // namespace TVK

#endif
