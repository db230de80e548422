#pragma once

// Parser of the metaconfiguration language: application definitions with their id, configuration files and
// components with their sections. It hands each component to its owner the moment the component has been read and
// keeps no result of its own. Not thread-safe: one owner calls it from its reload, one file after the other.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>

class amc_parser_t {
 public:
  // (application name, application id, configuration files, component name, sections)
  typedef boost::function<void(const std::string&, uint32_t, const std::vector<std::string>&, const std::string&,
                               const std::vector<std::string>&)>
      component_callback_t;
  typedef boost::function<void(const std::string&)> error_callback_t;

  virtual ~amc_parser_t() = default;

  // Parses one whole file content. A syntax error goes to the error callback (when set) as
  // "[Metaconfig data] Parse error: Expected <...>", then std::runtime_error "Not the whole file was parsed"
  // (or "Parse failed due to syntax errors" for an empty content). Exceptions of the component callback pass through.
  virtual void parse(const std::string& content) = 0;
  // Forgets the working values of the last definition.
  virtual void reset() = 0;
};

std::unique_ptr<amc_parser_t> create_amc_parser(const amc_parser_t::component_callback_t& on_component,
                                                const amc_parser_t::error_callback_t& on_error);
