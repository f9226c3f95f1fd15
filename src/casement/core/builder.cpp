/*
 * Collects scripts, handlers and services into one spec, then checks it together with the
 * configuration and hands it over. Scripts and services accumulate in call order, while the
 * dispatcher, page-load handler and setup step each have one slot where the last call wins.
 * Registration itself reports no errors; duplicates and empty names surface in into_spec, which
 * moves the spec out and so leaves the builder spent after a success.
 */
#include "casement/core/builder.hpp"

#include <algorithm>
#include <set>

#include "casement/core/deep_link_schemes.hpp"
#include "foundation/url/url.hpp"

namespace casement {

namespace {

Error build_error(std::string_view reason) {
  return Error{ErrorKind::Invalid,
               "error while building casement application: " + std::string(reason)};
}

}  // namespace

Builder& Builder::append_init_script(std::string script) {
  m_spec.init_scripts.push_back(std::move(script));
  return *this;
}

Builder& Builder::set_dispatcher(Dispatcher dispatcher) {
  m_spec.dispatcher = std::move(dispatcher);
  return *this;
}

Builder& Builder::set_page_load_handler(PageLoadHandler handler) {
  m_spec.page_load_handler = std::move(handler);
  return *this;
}

Builder& Builder::set_setup(SetupStep setup) {
  m_spec.setup = std::move(setup);
  return *this;
}

Builder& Builder::add_service(ServiceEntry entry) {
  m_spec.services.push_back(std::move(entry));
  return *this;
}

// The braces fill ServiceEntry by position, here and in the other add methods, so reordering its
// fields means changing them all.
Builder& Builder::add_single_instance(SingleInstanceCallback callback) {
  return add_service(
      {ServiceKind::SingleInstance, "single-instance", std::move(callback), {}, {}, {}});
}

Builder& Builder::add_deep_link() {
  return add_service({ServiceKind::DeepLink, "deep-link", {}, {}, {}, {}});
}

Builder& Builder::add_dialog() {
  return add_service({ServiceKind::Dialog, "dialog", {}, {}, {}, {}});
}

Builder& Builder::add_opener(OpenerOptions options) {
  return add_service({ServiceKind::Opener, "opener", {}, options, {}, {}});
}

Builder& Builder::add_process() {
  return add_service({ServiceKind::Process, "process", {}, {}, {}, {}});
}

Builder& Builder::add_updater(std::shared_ptr<Updater> updater) {
  return add_service({ServiceKind::Updater, "updater", {}, {}, std::move(updater), {}});
}

Builder& Builder::add_plugin(std::string name, PluginInit init) {
  return add_service({ServiceKind::Plugin, std::move(name), {}, {}, {}, std::move(init)});
}

std::expected<AppSpec, Error> Builder::into_spec(AppConfig config) && {
  if (config.identifier.empty())
    return std::unexpected(build_error("the identifier is empty"));
  const auto origin = config.app_origin.origin();
  if (origin == "null" || config.app_origin.href() != origin + "/") {
    return std::unexpected(build_error("the app origin \"" + config.app_origin.href() +
                                       "\" is not a serialized origin (scheme://host[:port])"));
  }
  std::set<std::string> names;
  for (const auto& service : m_spec.services) {
    if (service.name.empty())
      return std::unexpected(build_error("a plugin has no name"));
    // Built-in services and plugins share one set of names, so a plugin called "dialog" collides
    // with add_dialog, as does calling add_dialog twice.
    if (!names.insert(service.name).second) {
      return std::unexpected(build_error("the service `" + service.name + "` is registered twice"));
    }
  }
  std::set<std::string> labels;
  for (const auto& window : config.windows) {
    if (window.label.empty())
      return std::unexpected(build_error("a window has no label"));
    if (!labels.insert(window.label).second) {
      return std::unexpected(build_error("the window label `" + window.label + "` is used twice"));
    }
  }
  // Texts supplied by the caller are kept; an empty app name is the sign that none were, and the
  // whole set is then replaced.
  if (config.client_texts.app_name.empty())
    config.client_texts = ClientTexts::named(config.product_name);
  // The configured list is replaced by the names DeepLinkSchemes yields from it, and this must
  // happen before config is moved into the spec.
  config.deep_link_schemes = DeepLinkSchemes(config.deep_link_schemes).names();
  m_spec.config = std::move(config);
  return std::move(m_spec);
}

}  // namespace casement
