// Helpers for the configuration tests: a log capture, temporary files with the
// grammar beside them, a configuration the test owns, and a parse that skips
// the grammar so the parser's own tolerance can be shown.
#ifndef TVK_TESTS_CONF_CONFTESTSUPPORT_H
#define TVK_TESTS_CONF_CONFTESTSUPPORT_H

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "ConfigurationParser.h"
#include "LogCapture.h"
#include "TVK/Configuration.h"
#include "TVK/Log.h"
#include "platform/Platform.h"

namespace conftest {

// has() and count() here look for the text anywhere in a line.
using LogCapture = tvktest::SubstringLogCapture;

// A configuration of the test's own, beside the process-wide one.
class TestConfiguration : public TVK::Configuration {
 public:
  TestConfiguration() {}
  ~TestConfiguration() override { clear(); }
};

inline std::string SourceDir() { return TVK_SOURCE_DIR; }
inline std::string GrammarPath() { return SourceDir() + "/conf/tarvik_conf.xsd"; }

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter(0);
    std::ostringstream name;
    name << "tvk-conf-" << platform::ProcessId() << "-" << counter++;
    _path = (std::filesystem::temp_directory_path() / name.str()).string();
    std::filesystem::remove_all(_path);
    std::filesystem::create_directories(_path);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }
  const std::string& path() const { return _path; }
  std::string write(const std::string& name, const std::string& text) const {
    std::string file = _path + "/" + name;
    std::ofstream out(file, std::ios::binary);
    out << text;
    return file;
  }
  // Writes a configuration file with the grammar copied beside it.
  std::string writeConfig(const std::string& name, const std::string& text) const {
    std::filesystem::copy_file(GrammarPath(), _path + "/tarvik_conf.xsd",
                               std::filesystem::copy_options::overwrite_existing);
    return write(name, text);
  }

 private:
  std::string _path;
};

// Sets an environment variable for one scope, restoring it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : _name(name), _had(platform::GetEnv(name, &_old)) {
    platform::SetEnv(name, value);
  }
  ~ScopedEnv() {
    if (_had) {
      platform::SetEnv(_name.c_str(), _old.c_str());
    } else {
      platform::UnsetEnv(_name.c_str());
    }
  }

 private:
  std::string _name;
  std::string _old;
  bool _had;
};

// A complete document naming the grammar beside it, around `devices`.
inline std::string Document(const std::string& devices, const std::string& rootAttributes = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<configuration xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
         "               xsi:noNamespaceSchemaLocation=\"tarvik_conf.xsd\" tcp-port=\"9000\"" +
         rootAttributes + ">\n" + devices + "</configuration>\n";
}

// Runs the parser over `xml` with validation off, so that input the grammar
// refuses reaches the parser's own checks. Returns the parser's verdict.
inline bool ParseWithoutGrammar(const std::string& xml, TVK::Configuration& configuration) {
  xercesc::XMLPlatformUtils::Initialize();
  bool valid;
  {
    TVK::ConfigurationParser parser(configuration);
    std::unique_ptr<xercesc::SAX2XMLReader> reader(xercesc::XMLReaderFactory::createXMLReader());
    reader->setFeature(xercesc::XMLUni::fgSAX2CoreNameSpaces, true);
    reader->setFeature(xercesc::XMLUni::fgSAX2CoreValidation, false);
    reader->setFeature(xercesc::XMLUni::fgXercesLoadExternalDTD, false);
    reader->setContentHandler(&parser);
    reader->setErrorHandler(&parser);
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(xml.data()), xml.size(), "test");
    reader->parse(source);
    valid = parser.isConfigurationValid();
  }
  xercesc::XMLPlatformUtils::Terminate();
  return valid;
}

// `body` inside a bare root element, for ParseWithoutGrammar.
inline std::string Bare(const std::string& body, const std::string& rootAttributes = "") {
  return "<configuration tcp-port=\"9000\"" + rootAttributes + ">" + body + "</configuration>";
}

}  // namespace conftest

#endif
