/*
 * Keeps a parsed configuration that can be loaded again while references to it stay valid. Both
 * managers forward to a conf_mgr_impl_t, which loads into a temporary config_t and then exchanges
 * the entries. The path starts empty, so it must be set before the first reload.
 */
#include "agent/config_mgr.h"

#include "agent/config_parser.h"
#include "kern/logger.h"
#include "quelt_paths.h"

const char ccmgr_name[] = "Common config manager";

namespace {

void log_config_warning(const std::string& text) {
  // The fixed "%s" format keeps percent signs in the text from being read as conversions.
  if (if_logger_t::Log && if_logger_t::Log->is_enabled(2)) if_logger_t::Log->warning("%s", text.c_str());
}

}  // namespace

conf_mgr_impl_t::conf_mgr_impl_t() { config_.set_warning_handler(&log_config_warning); }

void conf_mgr_impl_t::reload() {
  config_t fresh;
  parse_config_file(fresh, path_);
  // Applied after parsing, because set_param replaces what the file gave for the same key.
  for (const auto& item : overrides_) fresh.set_param(item.first, item.second.first, item.second.second);
  // Only the entries are exchanged, so config_ keeps its warning handler, which fresh never had.
  config_.entries().swap(fresh.entries());
}

void conf_mgr_impl_t::set_override(const std::string& key, const std::string& source, const std::string& value) {
  overrides_[key] = std::make_pair(source, value);
  config_.set_param(key, source, value);
}

agent_config_mgr_t::agent_config_mgr_t() : impl_(new conf_mgr_impl_t) {}

void agent_config_mgr_t::set_file(const std::string& path) { impl_->set_path(path); }

void agent_config_mgr_t::reload() { impl_->reload(); }

void agent_config_mgr_t::set_override(const std::string& key, const std::string& source, const std::string& value) {
  impl_->set_override(key, source, value);
}

const config_t& agent_config_mgr_t::config() const { return impl_->config(); }

common_config_mgr_t::common_config_mgr_t() : impl_(new conf_mgr_impl_t) {}

void common_config_mgr_t::configure(const config_t&) {
  if (!is_started()) impl_->set_path(QUELT_COMMON_INI);
  impl_->reload();
}

const config_t& common_config_mgr_t::config() const { return impl_->config(); }

common_config_mgr_t* create_common_config_mgr(agent_t*) { return new common_config_mgr_t; }
