#include "LocalGrammarResolver.h"

#include <cctype>
#include <memory>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>
#include <xercesc/util/XMLString.hpp>

#include "TVK/Log.h"
#include "TVK/LogSettings.h"
#include "XmlText.h"
#include "platform/Platform.h"

namespace TVK {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so "%2541" becomes "%41" and is not decoded again. A '%' without two hex
// digits after it is kept as it is.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

const char* Kind(xercesc::XMLResourceIdentifier::ResourceIdentifierType type) {
  switch (type) {
    case xercesc::XMLResourceIdentifier::SchemaGrammar:
    case xercesc::XMLResourceIdentifier::SchemaImport:
    case xercesc::XMLResourceIdentifier::SchemaInclude:
    case xercesc::XMLResourceIdentifier::SchemaRedefine:
      return "grammar";
    case xercesc::XMLResourceIdentifier::ExternalEntity:
      return "DTD or external entity";
    default:
      return "resource";
  }
}

bool IsGrammar(xercesc::XMLResourceIdentifier::ResourceIdentifierType type) {
  return type == xercesc::XMLResourceIdentifier::SchemaGrammar;
}

bool sInstalledOverridden = false;
std::string sInstalledOverride;

}  // namespace

std::string LocalGrammarResolver::InstalledGrammar() {
  if (sInstalledOverridden) return sInstalledOverride;
  const toolbox::OString up = LogSettings::joinPath(LogSettings::executableDirectory(), "..");
  for (const char* dir : {"share/tarvik", "conf"}) {
    const std::string path = LogSettings::joinPath(LogSettings::joinPath(up, dir), "tarvik_conf.xsd").str();
    if (platform::IsAccessible(path)) return path;
  }
  return std::string();
}

void LocalGrammarResolver::SetInstalledGrammarForTesting(const std::string* path) {
  sInstalledOverridden = path != nullptr;
  sInstalledOverride = path ? *path : std::string();
}

bool LocalGrammarResolver::LocalPath(const std::string& systemId, std::string* path) {
  // A scheme is two or more characters before the first colon, so that a
  // drive letter ("C:") does not count as one.
  size_t colon = systemId.find(':');
  bool hasScheme = colon != std::string::npos && colon >= 2 && std::isalpha(static_cast<unsigned char>(systemId[0]));
  for (size_t i = 1; hasScheme && i < colon; ++i) {
    char c = systemId[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') hasScheme = false;
  }
  if (!hasScheme) {
    *path = systemId;
    return true;
  }
  std::string scheme = systemId.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "file") return false;
  std::string rest = systemId.substr(colon + 1);
  if (rest.compare(0, 2, "//") == 0) {
    size_t slash = rest.find('/', 2);
    std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    if (!host.empty() && host != "localhost") return false;
    rest = slash == std::string::npos ? std::string("/") : rest.substr(slash);
  }
  *path = PercentDecode(rest);
  // A Windows file URI names the drive after the slash (file:///C:/conf/...).
  if (platform::PathSeparator() == '\\' && path->size() >= 3 && (*path)[0] == '/' &&
      std::isalpha(static_cast<unsigned char>((*path)[1])) && (*path)[2] == ':') {
    path->erase(0, 1);
  }
  return true;
}

xercesc::InputSource* LocalGrammarResolver::resolveEntity(xercesc::XMLResourceIdentifier* resource) {
  if (resource == nullptr || resource->getSystemId() == nullptr) return nullptr;
  const std::string systemId = Transcode(resource->getSystemId());
  const char* kind = Kind(resource->getResourceIdentifierType());
  std::string path;
  if (!LocalPath(systemId, &path)) {
    throw GrammarRefused{std::string("The ") + kind + " " + systemId +
                         " is not a local file; only local files are read, nothing is fetched"};
  }
  XMLCh* xmlPath = xercesc::XMLString::transcode(path.c_str());
  std::unique_ptr<xercesc::LocalFileInputSource> source;
  try {
    const XMLCh* base = resource->getBaseURI();
    if (base != nullptr && *base != 0) {
      std::string basePath;
      if (LocalPath(Transcode(base), &basePath)) {
        XMLCh* xmlBase = xercesc::XMLString::transcode(basePath.c_str());
        try {
          source.reset(new xercesc::LocalFileInputSource(xmlBase, xmlPath));
        } catch (...) {
          xercesc::XMLString::release(&xmlBase);
          throw;
        }
        xercesc::XMLString::release(&xmlBase);
      }
    }
    if (!source) source.reset(new xercesc::LocalFileInputSource(xmlPath));
  } catch (...) {
    xercesc::XMLString::release(&xmlPath);
    throw GrammarRefused{std::string("The ") + kind + " " + systemId + " cannot be located"};
  }
  xercesc::XMLString::release(&xmlPath);
  const std::string resolved = Transcode(source->getSystemId());
  if (!platform::IsAccessible(resolved)) {
    const std::string installed = IsGrammar(resource->getResourceIdentifierType()) ? InstalledGrammar() : "";
    if (installed.empty()) {
      throw GrammarRefused{std::string("The ") + kind + " " + systemId + " (" + resolved + ") does not exist"};
    }
    TVK_WARNING("The grammar " << systemId << " (" << resolved << ") does not exist; validating against the "
                               << "installed grammar " << installed << " instead");
    XMLCh* xmlInstalled = xercesc::XMLString::transcode(installed.c_str());
    try {
      source.reset(new xercesc::LocalFileInputSource(xmlInstalled));
    } catch (...) {
      xercesc::XMLString::release(&xmlInstalled);
      throw GrammarRefused{std::string("The installed grammar ") + installed + " cannot be located"};
    }
    xercesc::XMLString::release(&xmlInstalled);
  }
  return source.release();
}

}  // namespace TVK
