// config_file.h - a configuration file beside the test program, where
// port_config_load looks for it, removed again when the object goes.
#ifndef VANTREL_CONFIG_FILE_H
#define VANTREL_CONFIG_FILE_H

#include <string>

namespace vt {

class ConfigFile {
 public:
  // Writes `contents` to a file of a name unique to this process in the
  // directory of the running executable.
  explicit ConfigFile(const std::string &contents);
  ~ConfigFile();
  ConfigFile(const ConfigFile &) = delete;
  ConfigFile &operator=(const ConfigFile &) = delete;
  // The name as port_config_load and port_trace_init take it.
  const std::string &name() const { return name_; }

 private:
  std::string name_;
  std::string path_;
};

}  // namespace vt

#endif  // VANTREL_CONFIG_FILE_H
